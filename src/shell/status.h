// status.h: the words of the status window's live area, made from a picture
// of the live block; apart from the window so that they need no display.
#pragma once

#include <cstdint>
#include <string>

#include "link/live.h"

// The line as the area names it. A virtual line (the server's own pty, a
// TCP listener) has clients that come and go, which is no loss of a cable.
struct lineinfo {
    bool isvirtual = false;
    std::string name; // the link or pty a client opens, the address, the device
};

// The area's four lines: the line, the place, what the client is doing or
// did last, and a transfer's count, drawn over its bar.
struct areatext {
    std::string port, place, last, moved;
    uint64_t done = 0, total = 0;
    bool bar = false;
    bool saving = false; // a save, whose size is not known before its end
    bool operator==(const areatext &) const = default;
};

// What the area shows for l, with cwd the server's working directory.
areatext describe(const livesnap &l, const char *cwd, const lineinfo &line);

// n with a comma between each group of three digits: 3,000.
std::string grouped(uint64_t n);
