// loop_fuzz.cpp: libFuzzer target that feeds one byte stream through the command
// loop, with every handler, over an in-memory port.
//
// Input: a flags byte, then the bytes the client sends.
//   bit 0  serve as with --crc-only
//   bit 1  two more bytes (low first): the index of the first reply byte the
//          port refuses, as when the client holds the line with CTS
//   bit 2  one more byte: the drain (1 = the first) that misses its deadline
//   bit 3  one more byte: the input position at which the line is unplugged;
//          it is plugged in again when the loop waits for it
// The stream running dry is a silent line: the request under way times out
// and the idle loop ends the run.
//
// Disk commands act on the real file system, so the runner starts the fuzzer
// as an unprivileged user in a directory of its own. Each fuzzing process
// makes its base two levels down (parallel workers must not share one), under
// a level that it then makes read-only, so that a fuzzed scratch one
// directory up deletes nothing, not even the base; each run starts in the
// base again with it emptied. Where the kernel can restrict a process, the
// fuzzer may change files only beneath the directory above the one it was
// started in (which holds its corpus and its findings too): a command that
// wanders further, to /tmp say, leaves nothing there.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "channels/channels.h"
#include "commands/commands.h"
#include "link/link.h"
#include "link/log.h"
#include "link/port.h"
#include "shell/shell.h"

namespace {

const uint8_t *in = nullptr;
size_t inlen = 0, inpos = 0;
long sentcount = 0, failsend = -1;
int draincount = 0, faildrain = 0;
// The line goes away once when the input reaches this position (an unplug),
// and comes back when the loop asks for it (a replug).
size_t loseat = SIZE_MAX;
bool gone = false;
char basedir[4096];

size_t recv(unsigned char *p, size_t n, int timeout_ms)
{
    if (inpos == loseat) {
        loseat = SIZE_MAX;
        gone = true;
    }
    if (gone)
        return 0;
    if (inpos >= inlen) {
        if (timeout_ms == PORT_WAIT)
            linkstop = true;
        return 0;
    }
    // What has arrived: up to the unplug, if one is to come.
    size_t got = std::min(n, inlen - inpos);
    if (loseat > inpos)
        got = std::min(got, loseat - inpos);
    memcpy(p, in + inpos, got);
    inpos += got;
    return got;
}

size_t send(const unsigned char *, size_t n, int)
{
    size_t taken = 0;
    while (!gone && taken < n && sentcount != failsend) {
        sentcount++;
        taken++;
    }
    return taken;
}

bool drain(int)
{
    return ++draincount != faildrain;
}

bool lost() { return gone; }

bool recover()
{
    gone = false;
    return !linkstop;
}

const portops fuzzops = {recv, send, drain, lost, recover};

// What no request may break, whatever the bytes.
void checktable()
{
    if (channelmode[CMDCHANNEL] == MODE_FILE || channelmode[CMDCHANNEL] == MODE_BUFFER)
        __builtin_trap();
    for (int c = 0; c < NCHANNELS; c++)
        if (channelmode[c] == MODE_FILE && !files[c])
            __builtin_trap();
}

void emptybase()
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(basedir, ec))
        std::filesystem::remove_all(e.path(), ec);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char cwd[2048];
    if (!getcwd(cwd, sizeof cwd))
        abort();
    char guard[2100];
    snprintf(guard, sizeof guard, "%s/loop-XXXXXX", cwd);
    if (!mkdtemp(guard))
        abort();
    snprintf(basedir, sizeof basedir, "%s/base", guard);
    if (mkdir(basedir, 0755) != 0 || chmod(guard, 0555) != 0)
        abort();
    lf = fopen("/dev/null", "w");
    if (!lf)
        abort();
    std::string above = std::filesystem::path(cwd).parent_path().string();
    if (!confine_changes(above.c_str()))
        fprintf(stderr, "loop_fuzz: changes outside %s cannot be refused: %s\n", above.c_str(), strerror(errno));
    port = &fuzzops;
    commandtable = handlers{openfile, readfile, writefile, closefile};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t at = 1;
    int flags = data[0];
    failsend = -1;
    faildrain = 0;
    if ((flags & 2) && at + 2 <= size) {
        failsend = data[at] | (data[at + 1] << 8);
        at += 2;
    }
    if ((flags & 4) && at < size)
        faildrain = data[at++];
    loseat = SIZE_MAX;
    gone = false;
    if ((flags & 8) && at < size)
        loseat = data[at++];
    in = data + at;
    inlen = size - at;
    inpos = 0;
    sentcount = 0;
    draincount = 0;

    // A fuzzed remove-directory command may have taken the (empty) base away.
    if (chdir(basedir) != 0 && (mkdir(basedir, 0755) != 0 || chdir(basedir) != 0))
        abort();
    emptybase();
    crconly = flags & 1;
    channels_reset();
    seterror(ST_IDENTIFY, 0);
    linkstop = false;
    tout = TOUT_IDLE;
    TavrelLoop(nullptr);
    checktable();
    channels_closeall();
    return 0;
}
