// memory.cpp: memory read and write, answered without any drive memory.
#include "disk/memory.h"

#include <cstdio>

#include "channels/channels.h"
#include "link/log.h"

namespace {

// Where the parameters stand after "M-R" and "M-W": the address low and high
// byte, then the count. A command too short to hold one gets its default.
constexpr unsigned ADDRLO = 3, ADDRHI = 4, COUNT = 5;

// The largest answer a count byte asks for: the byte counts down from 1, so
// 0 wraps round to 256 on a drive.
constexpr unsigned MAXREAD = 256;

unsigned param(const unsigned char *cmd, unsigned len, unsigned at, unsigned dflt)
{
    return at < len ? cmd[at] : dflt;
}

unsigned address(const unsigned char *cmd, unsigned len)
{
    return param(cmd, len, ADDRLO, 0) | param(cmd, len, ADDRHI, 0) << 8;
}

} // namespace

void do_memory(const unsigned char *cmd, unsigned len)
{
    unsigned char op = len > 2 ? cmd[2] : 0;
    if (op == 'R') {
        // There is no drive memory to show: the answer is zeros, and a program
        // that probes for a drive it knows falls back to the standard routines.
        unsigned n = param(cmd, len, COUNT, 1);
        if (n == 0)
            n = MAXREAD;
        static const unsigned char zeros[MAXREAD] = {};
        setreply(zeros, n);
        fprintf(lf, "Memory read $%04X, %u bytes\n", address(cmd, len), n);
    } else if (op == 'W') {
        // Nothing runs what a client would put there, so it is kept nowhere.
        seterror(ST_OK, 0);
        fprintf(lf, "Memory write $%04X, %u bytes\n", address(cmd, len), param(cmd, len, COUNT, 0));
    } else {
        // Executing code in the drive cannot be done: M-E and the rest are unknown.
        seterror(ST_UNKNOWN, 0);
    }
}
