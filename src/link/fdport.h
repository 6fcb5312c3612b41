// fdport.h: moving bytes over one descriptor under deadlines, shared by the
// port kinds that the server makes for itself (its own pty, a TCP connection).
#pragma once

#include <cstddef>
#include <cstdint>

struct fdline {
    int fd = -1;       // the line, non-blocking; -1 while there is none
    int wakefd = -1;   // shutdown's wake-up, for good once written
    int losterr = -1;  // -1 while the line is there; 0 hang-up, else the errno
    bool tcp = false;  // a socket, not a pty
    // Watched while the line waits for bytes: refuse(refusefd) turns away a
    // second client while one is served.
    int refusefd = -1;
    void (*refuse)(int fd) = nullptr;
    // Whether bytes were handed to the line since a drain last saw them all
    // gone: a drain with nothing new to wait for asks the kernel nothing.
    bool undrained = false;
    // Bytes read ahead of the caller: one read call takes what has come.
    unsigned char in[4096];
    size_t inpos = 0, inlen = 0;
};

// Up to max bytes in, as many as have come (at least one); 0 when none came
// within timeout_ms (PORT_WAIT: until one comes), when shutdown woke the
// line, or when the line has gone (losterr).
size_t fd_recv(fdline &l, unsigned char *b, size_t max, int timeout_ms);
// Hands a run of bytes to the line and gives back how many it took: fewer
// than n when for timeout_ms it took none (a full buffer, whose reader may
// only be late, is waited on for a second at least), when shutdown woke the
// line, or when the line has gone.
size_t fd_send(fdline &l, const unsigned char *p, size_t n, int timeout_ms);
// Waits until the kernel has sent every byte (the pty's or socket's queue is
// empty); false when the deadline passed first.
bool fd_drain(fdline &l, int timeout_ms);
// At the end: drains the line (bounded, so a held-up client cannot stop the
// exit) and closes it.
void fd_close(fdline &l);
// Waits ms (-1 without end); false when shutdown has woken the line.
bool fd_nap(fdline &l, int ms);
// Forgets what was read ahead: it belonged to a client that has gone.
void fd_forget(fdline &l);
// Creates the wake-up descriptor once; false when it cannot be made.
bool fd_wakeable(fdline &l);
// Wakes every wait on the line, for good; safe from any thread.
void fd_wake(fdline &l);

// Milliseconds left to a deadline on the monotonic clock, rounded up.
int64_t fd_after(int ms);
int fd_msleft(int64_t deadline);
