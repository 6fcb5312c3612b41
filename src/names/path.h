// path.h: resolution of client paths to host directories.
#pragma once

#include <climits>

// Host directory paths hold at most 999 characters and a zero byte.
constexpr int PATHMAX = 1000;
// A host directory path followed by one host name of the host's maximum length,
// or by a fallback text of up to 255 characters with ',' and a type.
constexpr int FULLPATH = PATHMAX + (NAME_MAX > 260 ? NAME_MAX : 260) + 1;

// What the last component of a client path names: a file (the other
// components are directories), or, for a change of directory, a directory too.
enum pathend : int { PATH_FILE = 0, PATH_DIR = 1 };

// Resolves the client path in place into out (at least PATHMAX bytes); flag
// PATH_DIR when every component is a directory. Returns 1 on success, 0 on failure.
// out always ends up terminated, at most 999 characters, "" or ending in '/'.
// With PATH_FILE and success, path holds just the last component and what follows
// it (e.g. "NAME,S,W"), or is empty. Sets a status (errtochannel15) and logs
// only when a directory on the way cannot be opened; a miss sets nothing.
// Only directories are searched for (symbolic links are never entered by name).
int resolv_path(char *path, char *out, pathend flag);
