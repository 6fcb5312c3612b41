// store.h: writing into an image file in place, in an order that keeps it consistent.
#pragma once

#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include "image/format.h"

// Scratches every closed or unclosed, unlocked entry that any of the n
// name and type patterns selects in the image at path; sets the status and
// logs. An unsound image lets it through only when the scratch makes it sound.
struct splitname;
void scratchinimage(const char *path, const splitname *names, int n);

// The first sector of a new file: the free sector nearest the directory
// track, lowest on its track. False when the disk is full.
bool firstblock(const diskimage &img, int &t, int &s);
// The sector after t/s in a file (interleave, then tracks away from the
// directory track). False when the disk is full.
bool nextblock(const diskimage &img, int &t, int &s);
// A new directory sector after the one at s on the directory track.
bool nextdirblock(const diskimage &img, int &s);

// The entry named name (exactly, any type, closed or not) for eachslot, the
// first free slot and the last directory sector, for a new entry.
struct namectx {
    const char *name;
    unsigned char *slot;
    int t, s, i;
    unsigned char *freeslot;
    int ft, fs, fi;
    int lastt, lasts;
};
bool namedentry(unsigned char *slot, int t, int s, int i, void *p);
// Where a new entry goes, once namedentry has walked the directory: with no
// free slot, a new directory sector ds (else -1), allocated in img; false
// with status 72 when the directory track is full. Then the slot itself
// (the new sector cleared, its slot 0) and its place; and, after the barrier
// that follows the entry's own sectors and the BAM, the write that makes it
// part of the directory: the entry's sector, or the link to the new sector.
bool newentrysector(const diskimage &img, const namectx &c, int &ds);
unsigned char *newentryslot(const diskimage &img, const namectx &c, int ds, int &et, int &es, int &ei);
bool putentry(int fd, const diskimage &img, const namectx &c, int ds, int et, int es);

// An image file open for writing.
struct imagefile {
    int fd = -1;
    ~imagefile()
    {
        if (fd >= 0)
            close(fd); // also drops any lock
    }
};

// Holds the image against other writers that lock it, for one step of a change.
// Each step takes it anew: a save open on one channel must not shut out
// another channel of this same server.
struct steplock {
    int fd;
    bool held = false;
    explicit steplock(int d) : fd(d)
    {
        // Another program holding it for long gets a second, then is ignored.
        for (int i = 0; fd >= 0 && i < 100 && !held; i++) {
            held = flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (!held)
                usleep(10000);
        }
    }
    ~steplock()
    {
        if (held)
            flock(fd, LOCK_UN);
    }
};

// The system calls that read and change an image file, one door for all of
// them, so that a test can see how many there are and in what order.
struct imagesyscalls {
    ssize_t (*pread)(int, void *, size_t, off_t);
    ssize_t (*pwrite)(int, const void *, size_t, off_t);
    int (*fdatasync)(int);
};
extern imagesyscalls imagesys;

// Opens the image for writing: 0, 26 when it is protected, 74 when it is no
// image any more, -1 for a host error in errno.
int openrw(const char *path, imagefile &file, const imageformat *&fmt);
// The image in fd into img, in the one buffer every request shares. The file
// is read again only when it is another file or has changed since it was last
// read or written here (inode, size, mtime and ctime to the nanosecond); a
// change another program makes between two requests is seen at the next.
bool readall(int fd, diskimage &img, const imageformat *f);
// Reads the image for a change and checks it may be changed: 0 or a status
// code as openrw's. The buffer is the caller's to change from now on and is
// read afresh next time, unless the caller settles it.
int readsound(int fd, diskimage &img, const imageformat *fmt, const char *path);
// Reads the image for a change that rebuilds what it needs (a format, a
// validate), so an unsound BAM is no reason to refuse: 0, 26 when the DOS
// version byte protects it, 74 or -1 as readsound.
int readforchange(int fd, diskimage &img, const imageformat *fmt);
// The change is written whole: the buffer is the file again (and still sound,
// as every change here keeps it) until the file changes.
void settled(int fd);
// The shared buffer is no longer the file's: the next read reads it again.
void forgetimage();
// Sets the status for a code of openrw or readsound.
void report(int code);

// One step of a change of the image at path: opened for writing, held
// against other writers for the step, and read for the change (sound: as a
// save needs it; else only that it may be written). code is 0 or a status
// code as openrw's.
struct imagestep {
    imagefile file;
    const imageformat *fmt = nullptr;
    int code;
    steplock lock;
    diskimage img;
    imagestep(const char *path, bool sound) : code(openrw(path, file, fmt)), lock(file.fd)
    {
        if (!code)
            code = sound ? readsound(file.fd, img, fmt, path) : readforchange(file.fd, img, fmt);
    }
};
// Writes sector t/s of img to the image file.
bool put(int fd, const diskimage &img, int t, int s);
// Writes every BAM sector of img (on a D71 with barriers of its own between
// them, and the second side's counts taken from its bitmaps); a barrier must
// follow before anything refers to a sector it allocates.
bool putbam(int fd, const diskimage &img);
// Makes what was written so far durable before the next step.
bool syncimage(int fd);
// Slot i of directory sector t/s.
unsigned char *slotat(const diskimage &img, int t, int s, int i);
// Frees the legal sectors of the chain from t/s that nothing in the directory still uses.
void freechain(const diskimage &img, int t, int s);
// Frees the n sectors listed that nothing in the directory still uses.
void freesectors(const diskimage &img, const unsigned char (*ts)[2], int n);
// Marks as gone every save this process has open on the image dev/ino whose
// file img no longer holds as the save made it (scratched, formatted away),
// so that nothing is kept for it.
void savesmeet(const diskimage &img, dev_t dev, ino_t ino);
// Whether a save this process has open on the image dev/ino holds t/s: a
// sector of its chain, or one reserved ahead for its next blocks, which no
// chain reaches yet but is no less in use.
bool savingowns(dev_t dev, ino_t ino, const imageformat *f, int t, int s);
// Drops the replacements in img (read from fd) that no live save has open
// (in this process or another server), which an earlier process left
// unfinished: each entry keeps its old file, the unfinished chain's blocks
// are freed; and frees the sectors a killed save reserved ahead and left
// unused. 0, or -1 for a host error.
int dropunfinished(int fd, const diskimage &img, const char *path);

// Whether slot i of directory sector t/s in the image open as fd is the entry
// of a save open in this process or another server.
bool saveopenat(int fd, const imageformat *f, int t, int s, int i);
// Whether a save open on another descriptor of the image (another server's)
// holds t/s, which its lock on the sector's bytes tells.
bool sectorheld(int fd, const imageformat *f, int t, int s);
