// port.h: the only door to the serial line, a small table of operations.
#pragma once

#include <cstddef>

// Waits "forever" in recv: until a byte comes or the port is woken for shutdown.
constexpr int PORT_WAIT = -1;

struct portops {
    // One byte in; false when none came within timeout_ms (or the port failed).
    bool (*recv)(unsigned char &b, int timeout_ms);
    // One byte out; false when it could not be handed to the port within timeout_ms.
    bool (*send)(unsigned char b, int timeout_ms);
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
