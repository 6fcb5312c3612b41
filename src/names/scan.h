// scan.h: one pass over a host directory, in host order, as 32-byte records.
//
//     dirhandle d(dirpath);                       // "" opens the working directory
//     if (!d) { errtochannel15(1); ...; }         // errno is still opendir's
//     const char *host;
//     unsigned char rec[DIRENTRY];
//     while (nextentry(d, host, rec)) { ... }     // host is valid until the next call
//     errtochannel15(d.close());                  // or let the destructor close it
//
// Each entry is stat'ed with fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW), that is
// lstat relative to the open directory: no full path is built, so no path
// buffer can overflow, and the status is the one lstat(dirpath + name) gives.
// Nothing is allocated per entry.
#pragma once

#include <dirent.h>

#include "names/petscii.h"

class dirhandle {
public:
    // Opens dirpath with opendir, or "." when dirpath is empty; on failure errno is opendir's.
    explicit dirhandle(const char *dirpath);
    // Closes the directory if close() has not; errno is left as it was.
    ~dirhandle();
    dirhandle(const dirhandle &) = delete;
    dirhandle &operator=(const dirhandle &) = delete;

    // True while the directory is open.
    explicit operator bool() const { return dir != nullptr; }
    // Closes now and returns closedir's result (0, or -1 with errno set); 0 if not open.
    int close();

    DIR *dir = nullptr;
};

// Next entry whose lstat succeeds (entries where it fails are skipped): its host
// name (owned by the handle, valid until the next call or close) and its record.
// False at the end of the directory or when the handle is not open.
bool nextentry(dirhandle &d, const char *&hostname, unsigned char rec[DIRENTRY]);

// Matches a record's name and type fields (each ending at its first zero byte
// or its width) against the patterns; "*" as type matches any. The record is
// left as it is.
bool recordmatches(const unsigned char rec[DIRENTRY], const char *name, const char *type);

// Reports a directory that could not be opened: the status from errno and the
// log line naming it.
void dirfailure(const char *dirpath);
