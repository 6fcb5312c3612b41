// store.h: writing into an image file in place, in an order that keeps it consistent.
#pragma once

#include "image/format.h"

// Scratches every closed or unclosed, unlocked entry that name and type
// patterns select in the image at path; sets the status and logs.
void scratchinimage(const char *path, const char *name, const char *type);

// The first sector of a new file: the free sector nearest the directory
// track, lowest on its track. False when the disk is full.
bool firstblock(const diskimage &img, int &t, int &s);
// The sector after t/s in a file (interleave, then tracks away from the
// directory track). False when the disk is full.
bool nextblock(const diskimage &img, int &t, int &s);
// A new directory sector after the one at s on the directory track.
bool nextdirblock(const diskimage &img, int &s);
