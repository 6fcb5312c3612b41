// image.h: disk images entered as directories: the mount, locating a request's
// image, reading it fresh from the host, and the request hooks.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdio>

#include "image/format.h"
#include "names/parse.h"
#include "names/path.h"

// The host name of the image in the working directory that the client has
// entered, or empty; its size when it was entered.
extern char mounted[NAME_MAX + 1];
extern size_t mountedsize;
// Leaves any image (the unit-test fixture calls it).
void image_reset();

// Where a client path leads.
enum : int {
    LOC_HOST,  // nowhere near an image: the host code serves it
    LOC_IMAGE, // into the image at loc.path
    LOC_NODIR, // a directory inside an image, which these formats do not have
    LOC_GONE,  // the entered image vanished or changed its size
};

struct imageloc {
    char path[FULLPATH]; // host path of the image file
    const char *rest;    // the last component and what follows it, in the caller's text
};

// Decides where the client text leads; flag PATH_DIR when every component is
// a directory (CD), PATH_FILE when the last one names a file. Sets no status, logs nothing.
// A leading ".." inside the entered image is taken out of text (it names the
// host directory that holds the image) and *left is set.
int image_locate(char *text, pathend flag, imageloc &loc, bool *left = nullptr);

// Reads the image at path whole into img (one buffer, valid until the next
// read). False with errno set when it cannot be read or is no image.
bool image_read(const char *path, diskimage &img);

// The requests inside an image, each given where image_locate found the
// request's text to lead (where is not LOC_HOST).
// The open branches: a reply byte or REPLY_SENT. replace: "@0:NAME".
int image_openfile(int ch, bool replace, int where, const imageloc &loc);
int image_list(int ch, int where, const imageloc &loc);
// Disk commands. Change directory decides for itself whether the path is the
// image's (it may leave the image); true when it was.
bool image_chdir(char *path);
bool image_leave();
void image_scratch(bool dirs, int where, const imageloc &loc);
void image_mkdir(int where, const imageloc &loc);
// Renames the first file matching oldname (a pattern) to newname.
void image_rename(const char *path, const char *newname, const char *oldname);

// Sector access inside an entered image (sectors.cpp). A channel 2 to 14
// opened as '#' (or '#N') holds one sector: true with the reply byte, false
// when the name or the place is none for it.
bool image_openbuffer(int ch, const char *name, int &reply);
bool image_isbuffer(int ch);
// The channel is opened again or closed: it holds no sector any more.
void image_closebuffer(int ch);
// Writes n bytes into the channel's sector at its pointer, which moves on.
void image_bufferwrite(int ch, const unsigned char *p, unsigned n);
// U1/U2, B-R, B-W, B-P, B-A and B-F inside an image; false when cmd is none
// of them or the client is in a host directory.
bool image_sectorcommand(const char *cmd, unsigned len);
void image_buffers_reset();

// A name after an image's or a tape's path, split into pattern, type and
// mode; a missing type becomes deftype.
struct splitname {
    char pattern[NAMELEN + 1];
    char type[TYPELEN + 1];
    char mode;
};
void splitrest(const char *rest, char sep, const char *deftype, splitname &nm);
// The most names one scratch takes: as many as a command's 255 bytes hold.
constexpr int SCRATCHNAMES = 128;
// A request that reached no usable image or tape (where: LOC_NODIR or
// LOC_GONE): 0x02 and the status, as for a host directory that cannot be
// opened; gives back REPLY_SENT.
int image_refuse(int where);
// What every listing of an image or a tape begins with: the channel made a
// buffer, the log's open line, the name split (a missing pattern lists
// everything). False when the listing ends there (channel 1 takes none; no
// usable image or tape), with the reply byte in reply.
bool image_listbegin(int ch, int where, const imageloc &loc, splitname &nm, int &reply);
// The raw listing's mark and first record: the disk's or tape's 16-byte
// name, shown as a directory.
void image_rawhead(int ch, const unsigned char *name);
// The listing's last line: blocks free.
void image_freeline(int ch, unsigned blocks);
// An entry line's start, as a drive lists it: the link, the count of blocks
// and blanks to the end; the place of the opening quote, which the count's
// width moves.
int image_linestart(unsigned blocks, unsigned char line[32]);

// Opens a file for saving in the image (save.cpp); a reply byte.
int image_openwrite(int ch, const char *path, const char *name, const char *type, bool replace);
// The same save as a stream of the server's own (a copy into the image);
// nullptr with the status set. Closing the stream ends the save; closing it
// with closedropped gives it up, and the new file is removed.
FILE *image_savestream(const char *path, const char *name, const char *type);
// The first closed file matching name (a pattern) in the image at path, read
// whole into a stream; nullptr with the status set (62 when none). type gets
// its type text.
// With reclen given, a relative file is found as well: its records are the
// stream, and *reclen gets its record length (0 for any other file).
FILE *image_readstream(const char *path, const char *name, char (&type)[4], long &size, unsigned *reclen = nullptr);
// Whether an entry of that name (any type) is in the image; blocks free.
bool image_hasname(const char *path, const char *name);
long image_blocksfree(const char *path);
// Whether the image file may be written: its owner write bit, its DOS version
// byte and whether this build writes the format.
bool image_writable(const diskimage &img, const char *path);

// New disk ("N:NAME,ID"): inside an image, formats it (without an ID the old
// one stays and only the directory and the BAM are cleared); in a host
// directory, a name ending in an image kind (".D64", ".D71", ".D81") becomes a
// new empty image file. False when the command is neither: the host directory
// is left alone and the interpreter answers as for any other command.
bool image_newdisk(char *cmd);
// Validate inside the entered image: the BAM rebuilt from the directory's
// chains, unclosed entries removed. False when no image is entered.
bool image_validate();
// Fills out (fmt->size bytes) with an empty formatted image: the disk name
// (at most 16 bytes of name) and the two ID bytes are stored as given.
void image_build(const imageformat *fmt, const char *name, size_t namelen, const char id[2], unsigned char *out);
