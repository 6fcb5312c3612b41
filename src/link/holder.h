// holder.h: which live server a pty belongs to, told from the lock file beside
// its link and from the process that holds the pty's master.
#pragma once

#include <cstddef>

// What a server's `-d pty:LINK` keeps beside LINK while it serves: the lock
// file LINK.lock, locked for the server's life, with its pid inside.
constexpr const char *LOCKSUFFIX = ".lock";

enum class linkstate {
    none,   // no symbolic link, or no lock file beside it: nothing to tell
    live,   // a live server holds the lock, and made the link after taking it
    behind, // a live server holds the lock but has not pointed the link yet
    stale,  // nobody holds the lock: the server that made the link is gone
};
// The state of the link at path and the pid its lock file names (0 when it
// names none). Looking takes the lock for a moment when nobody holds it; a
// server taking it then tries again.
linkstate linkholder(const char *path, long &pid);
// The pid of a server (a process named vantord...) that holds the master of
// the pty whose slave path names (links followed); 0 when there is none or it
// cannot be told (another user's processes are not readable).
long ptyowner(const char *path);
// "vantord, pid N" for the process, or "pid N" when its name cannot be read.
void processname(long pid, char *out, size_t size);
