// port.h: the only door to the serial line, a small table of operations.
#pragma once

#include <cstddef>

// Waits "forever" in recv: until a byte comes or the port is woken for shutdown.
constexpr int PORT_WAIT = -1;

// Bytes move in runs, so that a whole reply is one system call and a block
// arriving at once is one read. What the link promises the client is still
// counted byte by byte: a deadline restarts with every byte that moves.
struct portops {
    // Up to n bytes in, as many as have arrived (the caller can use all n);
    // gives back how many came, 0 when none came within timeout_ms (or the
    // port failed). While fewer than n have come and they trickle in at the
    // line's pace, it may wait a moment (a millisecond or two) for more, so
    // that a slow line costs one wake-up per several bytes.
    size_t (*recv)(unsigned char *p, size_t n, int timeout_ms);
    // Hands a run of n bytes to the port; gives back how many it took. Fewer
    // than n when for timeout_ms it took none (it gives up timeout_ms after
    // the last byte it took), or when the line has gone.
    size_t (*send)(const unsigned char *p, size_t n, int timeout_ms);
    // Waits until every byte written so far has left; false when the deadline passed.
    bool (*drain)(int timeout_ms);
    // True once the line has gone (unplugged, hung up): every recv and send
    // fails at once until recover has brought it back.
    bool (*lost)();
    // Closes the lost port, logs why, and waits, costing no CPU, until the same
    // device can be opened again (true) or shutdown wakes the port (false).
    bool (*recover)();
};

// main() points it at the serial port, unit tests at a fake.
extern const portops *port;
