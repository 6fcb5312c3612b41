// hostfs.h: the one door to the host file system for every path a request names.
//
// Serving the whole host, each call is the system call of the same name on the
// path as given, relative to the working directory (the client's current
// directory). Serving one tree (hostfs_root), every path is taken relative to
// that tree: "/" is its top, ".." at its top stays there, and the kernel
// resolves what is left beneath the tree's descriptor, so that no symbolic
// link leads out of it. A place outside the tree fails with ENOENT, as a
// missing one does. Read-only, every call that would change something fails
// with EROFS before it reaches the kernel.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// Serves only the tree at dir from now on. False with errno set when dir
// cannot be opened as a directory.
bool hostfs_root(const char *dir);
// Moves the working directory to the top of the served tree.
int hostfs_top();
// Refuses every change from now on.
void hostfs_readonly();
// Serves the whole host again, writable (the unit-test fixture calls it).
void hostfs_reset();
// The descriptor of the served tree, -1 when the whole host is served.
int hostfs_rootfd();
bool hostfs_isreadonly();
// Whether one tree is served with all of the server's own checks.
bool hostfs_confined();
// Whether the kernel itself keeps paths beneath the tree's descriptor (openat2).
bool hostfs_kernelbeneath();

// How much of the confinement stands. 2 all of it, 1 the kernel's resolution
// beneath the tree without the path's own clean-up, 0 plain system calls on
// the path as given (only the kernel's file-system restriction of the process
// remains). Only the test build can lower it; in every other build it is a
// constant, so that the weakened branches are not compiled in at all.
#ifdef VANTORD_TESTHOOKS
extern int hostfs_checks;
#else
constexpr int hostfs_checks = 2;
#endif

// The working directory relative to the served tree: "" at its top, else
// ending in '/'.
const char *hostfs_cwd();
// The path relative to the served tree that path names from the directory
// cwd ("" or ending in '/'): "." and empty components vanish, ".." takes one
// away and stays at the top. "" is the top itself. False when it would not
// fit size bytes. above, when given, tells whether a ".." met the top.
bool hostfs_clean(const char *cwd, const char *path, char *out, size_t size, bool *above = nullptr);

int hostopen(const char *path, int flags, mode_t mode = 0);
FILE *hostfopen(const char *path, const char *mode);
DIR *hostopendir(const char *path);
int hostlstat(const char *path, struct stat *st);
int hoststat(const char *path, struct stat *st);
// lstat of one entry of an open directory; ".." at the top of the served
// tree is the top itself.
int hostentrystat(int dirfd, const char *name, struct stat *st);
int hostmkdir(const char *path, mode_t mode);
int hostrmdir(const char *path);
int hostunlink(const char *path);
// Never replaces what has the name to (EEXIST), on file systems that can promise
// it. Serving one tree, a rename of the working directory or of one above it
// keeps the working directory where it is.
int hostrename(const char *from, const char *to);
int hostchdir(const char *path);

// Calls on one name within a directory that hostopen opened (O_PATH and
// O_DIRECTORY). Serving one tree, a name that holds a '/' or is ".." fails
// as a missing one, and hoststatat follows a symbolic link only while it stays
// beneath dirfd. hostlinkat's source is the server's own (an O_TMPFILE
// descriptor, or its /proc/self/fd name) and is not checked.
int hostopenat(int dirfd, const char *name, int flags, mode_t mode = 0);
int hoststatat(int dirfd, const char *name, struct stat *st);
int hostlinkat(int fromfd, const char *from, int dirfd, const char *name, int flags);
int hostrenameat(int fromdir, const char *from, int todir, const char *to);
int hostunlinkat(int dirfd, const char *name, int flags);

// The calls that put what was written on stable storage, in a table so that
// unit tests can see when they run against the replies and make them fail.
struct syncops {
    int (*datasync)(int fd); // a file's data and what reading it back needs (fdatasync)
    int (*fullsync)(int fd); // all of a file or a directory (fsync)
};
extern const syncops realsyncs;
// What the server uses; unit tests point it at a fake.
extern const syncops *syncs;

int hostdatasync(int fd);
int hostfsync(int fd);
// Puts the entries of the directory dirfd (O_PATH will do) on stable storage.
int hostsyncdir(int dirfd);

// Adds the directory open as dirfd to the inotify instance inotifyfd with the
// events of mask; the watch descriptor, or -1 with errno set. The directory is
// named by its descriptor, so nothing is resolved that its opening did not.
int hostwatch(int inotifyfd, int dirfd, unsigned mask);
