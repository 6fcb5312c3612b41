// wrapped.h: host files that carry a 26-byte header with the name the client knows them by.
//
// A wrapped file is a regular host file named NAME.P00 (S00, U00, R00, any
// case, and the numbered forms .P01 to .P99 that keep apart two files whose
// host names would clash) whose first 26 bytes are the signature "C64File"
// and a zero byte, the client's name of the file (16 bytes of PETSCII,
// padded with 0xA0 or 0x00), a zero byte and a record length. Served as
// wrapped files, such an entry is listed and found by that name, with the
// type its extension's letter gives (PRG, SEQ, USR, REL) and its size
// without the header; a load starts after the header. A file whose header
// does not hold is an ordinary host file.
#pragma once

#include <sys/stat.h>

#include <cstdio>

#include "names/petscii.h"

// Off by default: host listings look as they always did.
extern bool wrapped_on;

constexpr int WRAPHEADER = 26;

// The letter of the extension (P, S, U or R, upper case) when wrapped files
// are served and hostname ends like a wrapped file's name, 0 otherwise.
char wrappedkind(const char *hostname);

// The type the extension of a wrapped file's name gives ("PRG", "SEQ",
// "USR", "REL"); "" for any other name.
const char *wrappedtype(const char *hostname);

// Whether the first n bytes of a file make a wrapped file's header.
bool wrappedheader(const unsigned char *h, size_t n);

// For the entry hostname of the directory open as dirfd, whose lstat status
// is st: when it is a wrapped file, puts its inner name, type and size into
// the record that createdirentry made and returns true; rec stays as it was
// otherwise. A header is read again only when the file's status changed.
bool wrappedentry(int dirfd, const char *hostname, const struct stat &st, unsigned char rec[DIRENTRY]);

// Forgets every header read so far.
void wrapped_reset();
// How many headers have been read from their files, for the tests of when
// one is read again.
extern unsigned long wrapped_headerreads;

// What opening the wrapped file means for a load.
enum : int { WRAP_NONE = 0, WRAP_DATA = 1, WRAP_REL = 2 };

// For the stream f just opened for reading on the host file path: WRAP_DATA
// with f placed after the header, WRAP_REL for a wrapped relative file, which
// cannot be read as a stream, WRAP_NONE for any other file (f untouched).
int wrappedopen(FILE *f, const char *path);

// Whether the host file path is a wrapped file.
bool wrappedfile(const char *path);
