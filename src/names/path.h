// path.h: resolution of client paths to host directories.
#pragma once

#include <climits>

// Host directory paths hold at most 999 characters and a zero byte.
constexpr int PATHMAX = 1000;
// A host directory path followed by one host name of the host's maximum length,
// or by a fallback text of up to 255 characters with ',' and a type.
constexpr int FULLPATH = PATHMAX + (NAME_MAX > 260 ? NAME_MAX : 260) + 1;

// Resolves the client path in place into out (at least PATHMAX bytes); flag 1
// when every component is a directory. Returns 1 on success, 0 on failure.
// out always ends up terminated, at most 999 characters, "" or ending in '/'.
// With flag 0 and success, path holds just the last component and what follows
// it (e.g. "NAME,S,W"), or is empty. Sets a status (errtochannel15) and logs
// only when a directory on the way cannot be opened; a miss sets nothing.
// Only directories are searched for (symbolic links are never entered by name).
int resolv_path(char *path, char *out, int flag);
