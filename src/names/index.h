// index.h: the entries of recently searched directories, kept so that a name
// without wildcards is found without reading the whole directory again.
//
//     dirhandle d(dir);                                  // unread
//     char host[NAME_MAX + 1];
//     if (findentry(d, name, pass, &ctx, host)) { ... }  // first entry in directory order
//
// Each directory's index holds, per entry, what a search looks at: the host
// name and its attribute byte (the record's name and type fields are made from
// them), in the order the host delivers the entries, and the entries sorted by
// name field, so that a name, or a pattern's fixed start, is found by a binary
// search. It is built by the first search and checked at every search: its
// device, inode, mtime and ctime (with nanoseconds) are compared, and an
// inotify watch reports every entry made, removed, renamed or changed on this
// machine. On a local file system, where the watch sees every change, each
// event is applied to the index (the entry's status read again), and the
// timestamps those changes left are taken; elsewhere any change has the
// directory read again, as does an overflow of the watch's queue. An index is
// trusted only when the directory's last change lies further back than one
// timestamp tick before the index was read, so that a change made in the
// same tick as the reading is never missed where no watch can see it.
// Entries made by another program take no place in the host's order until the
// directory is read again: a search that more than one entry passes, one of
// them such, reads it. A file this server creates
// itself is added without reading the directory again (its place among the
// others is not known, so a search that needs it reads the directory anew),
// and one it removes is taken out. A directory that holds an entry named like
// a wrapped file (names/wrapped.h) is read at every search, since that
// entry's record comes from its contents.
#pragma once

#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <ctime>

#include "names/petscii.h"
#include "names/scan.h"

// Whether a record is the one a search looks for; ctx is the caller's.
using entrysieve = bool (*)(const unsigned char rec[DIRENTRY], const void *ctx);

// The first entry of the open, unread directory d, in the order the host
// delivers them, whose record passes pass; its host name goes into host. name
// is the name pattern that pass matches the record's name field against:
// when it holds no wildcard, only entries whose name field is exactly name are
// offered, and with a fixed start before its first wildcard only those whose
// name field starts so. The records offered hold the name, type and attribute fields of
// createdirentry's record (size and date are zero). d is left read or unread.
bool findentry(dirhandle &d, const char *name, entrysieve pass, const void *ctx, char (&host)[NAME_MAX + 1]);

// Tells the index of the directory dir ("" the working directory) that this
// server has just created the regular file host there, open as fd.
void index_created(const char *dir, const char *host, int fd);

// Tells the index of the directory dir that this server has just removed its
// entry host (a file or a directory).
void index_removed(const char *dir, const char *host);

// Off: every search reads the directory, as without an index (the benchmarks
// and the tests compare the two). On by default.
extern bool dirindex_on;
// Off: no inotify watch is made, so that the timestamps alone decide.
extern bool dirindex_watch;
// Drops every index and watch.
void dirindex_reset();
// The heap memory that all indexes hold, in bytes.
size_t dirindex_memory();
// How many entries the index of the open directory d holds,
// -1 when it has none that is current.
int dirindex_entries(dirhandle &d);

// Whether an index read at now can be trusted while the directory still shows
// the change time stamp: stamp lies more than one tick before now. A stamp
// without nanoseconds comes from a file system that keeps whole seconds (or
// two), whose tick is taken as two seconds.
bool dirindex_settled(const timespec &stamp, const timespec &now);
// The wall clock that dirindex_settled is asked against, for the index and
// the wrapped files' headers: CLOCK_REALTIME. Tests put a clock of their own
// here, since this machine's fine-grained timestamps seldom leave a change
// within one tick of a reading. False when there is no time.
extern bool (*dirindex_clock)(timespec &now);
