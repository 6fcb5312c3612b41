// main.cpp: the entry point of the vantord server.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "shell/shell.h"
#include "shell/window.h"

#ifdef VANTORD_TESTHOOKS
#include <cstdlib>

#include "commands/commands.h"
#include "disk/interp.h"
#include "host/hostfs.h"
#include "link/pty.h"
#endif

namespace {

// ---- What start-up says on stderr, kept for the error box --------------------

// A start-up message is a few lines; a longer one is shown cut.
char said[4096];
size_t saidlen = 0;

// Writes through to the real standard error at once, as the unbuffered
// stream it stands in for would, and keeps what fits.
ssize_t teewrite(void *, const char *p, size_t n)
{
    size_t keep = sizeof said - 1 - saidlen;
    if (keep > n)
        keep = n;
    memcpy(said + saidlen, p, keep);
    saidlen += keep;
    said[saidlen] = 0;
    for (size_t off = 0; off < n;) {
        ssize_t w = write(2, p + off, n - off);
        if (w <= 0)
            return off ? static_cast<ssize_t>(off) : -1;
        off += static_cast<size_t>(w);
    }
    return static_cast<ssize_t>(n);
}

// Every message of start-up goes through stderr, so standing in for it here
// catches them all, whoever prints them.
void teestderr()
{
    cookie_io_functions_t io{};
    io.write = teewrite;
    FILE *tee = fopencookie(nullptr, "w", io);
    if (!tee)
        return;
    setvbuf(tee, nullptr, _IONBF, 0);
    stderr = tee;
}

// An ended start-up shows what it said on stderr in a box as well, when
// asked to: started from a desktop menu, stderr reaches nobody.
int ended(int status, bool box)
{
    if (box && status != 0 && saidlen > 0)
        window_errorbox(said);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
#ifdef VANTORD_TESTHOOKS
    // A test build only: how much of the confinement the traversal suite
    // leaves standing, to show what the kernel holds on its own.
    if (const char *c = getenv("VANTORD_TEST_CHECKS"))
        hostfs_checks = atoi(c);
    // A server without positioned writes, and a data block that fails its
    // CRC, for the client's ways round them.
    if (getenv("VANTORD_TEST_NOPOSITIONED"))
        positioned = false;
    if (const char *b = getenv("VANTORD_TEST_BADBLOCK")) { // "N", or "N+" for N and every one after it
        badblock = atol(b);
        badafter = strchr(b, '+') != nullptr;
    }
    if (const char *p = getenv("VANTORD_TEST_RECOVERPAUSE_MS"))
        pty_recoverpause_ms = atoi(p);
    // And where --desktop looks for adapters, which a test cannot plug in.
    if (const char *d = getenv("VANTORD_TEST_ADAPTERS"))
        adapterdir = d;
#endif
    bool box = errorbox_asked(argc, argv);
    if (box)
        teestderr();
    int status = init(argc, argv);
    if (status != ARGS_SERVE)
        return ended(status, box);
    return ended(serve(), box);
}
