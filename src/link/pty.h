// pty.h: a pseudo-terminal of the server's own, served like a serial port.
#pragma once

#include "link/port.h"

// The port operations of the server's own pty.
extern const portops ptyops;

// Creates the pty with the line settings of a real port and, when link is
// not null, the symbolic link link to its slave. 0 on success; 1 with errno
// in pty_errno() (EEXIST: something at link that this server could not have
// made, which it leaves alone; EBUSY: a live server holds link).
int pty_open(const char *link);
// The slave's device path (/dev/pts/N), or on failure the path that failed.
const char *pty_path();
int pty_errno();
// The link made, as an absolute path, or nullptr when there is none.
const char *pty_link();
// After a failed pty_open: the line that says which live server holds the
// link (ending in a newline), or nullptr.
const char *pty_refusal();
// Closes the pty and removes the link, if it still leads to this pty.
void pty_close();
// Wakes every wait on the pty, for shutdown; safe from any thread.
void pty_wake();
// Only a test build sets it: how long the server stays between its look at
// the slave after a client has gone and what it does there, so that a test
// can open the slave in the moment between.
extern int pty_recoverpause_ms;
