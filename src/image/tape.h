// tape.h: T64 tape containers entered like disk images, read-only: their
// directory, the listings and the loads.
#pragma once

#include <cstddef>
#include <cstdio>

#include "image/format.h"
#include "image/image.h"

// The largest tape file served; a bigger one stays a plain host file.
constexpr size_t TAPEMAX = 4u << 20;
// Directory slots looked at; a tape of more entries is served up to here.
constexpr int TAPEENTRIES = 1024;
constexpr int TAPEHEAD = 0x40;   // the container header, before the first slot
constexpr int TAPENAME = 24;     // the tape's name in the header

// A used entry that fits the container.
struct tapeentry {
    char name[IMAGENAME + 1]; // without its padding
    unsigned start;           // load address, sent ahead of the data
    size_t offset;            // of the data in the container
    size_t length;            // of the data, without the load address
};

struct tapedir {
    unsigned char name[TAPENAME]; // as stored, padded
    int n;                        // entries in e, in directory order
    tapeentry e[TAPEENTRIES];
};

// Whether the host name has the tape extension (any case).
bool tape_named(const char *path);
// Whether a host file of that name and size is entered as a tape.
bool tape_accepted(const char *host, size_t size);
// Parses a container of size bytes into dir. False when it is no tape (no
// signature); otherwise the entries that fit, and why names the first entry
// left out or empty when none was.
bool tape_parse(const unsigned char *data, size_t size, tapedir &dir, char *why, size_t whysize);

// The requests inside a tape, each given where image_locate found the
// request's text to lead (where is not LOC_HOST), as the image's are.
// The open of a file and of a listing: a reply byte, or REPLY_SENT.
int tape_openfile(int ch, int where, const imageloc &loc);
int tape_list(int ch, int where, const imageloc &loc);
// Scratch and MD: a tape is never changed (26).
void tape_scratch(bool dirs, int where, const imageloc &loc);
void tape_mkdir(int where, const imageloc &loc);
// The first entry matching name (a pattern, with an optional ",type") in the
// tape at path as a stream of its start address and data; nullptr with the
// status set (62 when none). type gets "PRG".
FILE *tape_readstream(const char *path, const char *name, char (&type)[4], long &size);
// Whether an entry of that name is on the tape.
bool tape_hasname(const char *path, const char *name);
