// hostrecords.h: relative files in host directories, kept as wrapped files
// (NAME.R00) when wrapped files are served (--x00).
#pragma once

#include "names/wrapped.h"

// The header of a new wrapped relative file: the signature, the client's
// name (zero bytes after it) and the record length.
void relheader(const char *name, unsigned reclen, unsigned char (&h)[WRAPHEADER]);

// Opens the wrapped relative file at path on channel ch: the open's reply byte.
int host_relopen(int ch, const char *path);
// Makes the new relative file name (the client's name) in the host directory
// dir as NAME.R00 with one empty record, and opens it; refused (79) when
// wrapped files are not served. The open's reply byte.
int host_relcreate(int ch, const char *dir, const char *name);
