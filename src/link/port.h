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
};

// main() points it at the serial port, unit tests at a fake.
extern const portops *port;
