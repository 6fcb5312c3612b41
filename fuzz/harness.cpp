// harness.cpp: the fuzz targets' in-memory port, base directory and loop run.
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
#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "channels/channels.h"
#include "commands/commands.h"
#include "image/image.h"
#include "link/link.h"
#include "link/log.h"
#include "link/port.h"
#include "shell/shell.h"

char basedir[4096];

namespace {

const uint8_t *in = nullptr;
size_t inlen = 0, inpos = 0;
long sentcount = 0, failsend = -1;
int draincount = 0, faildrain = 0;
// The line goes away once when the input reaches this position (an unplug),
// and comes back when the loop asks for it (a replug).
size_t loseat = SIZE_MAX;
bool gone = false;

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

} // namespace

void harness_init(const char *tag)
{
    char cwd[2048];
    if (!getcwd(cwd, sizeof cwd))
        abort();
    char guard[2100];
    snprintf(guard, sizeof guard, "%s/%s-XXXXXX", cwd, tag);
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
        fprintf(stderr, "%s_fuzz: changes outside %s cannot be refused: %s\n", tag, above.c_str(), strerror(errno));
    port = &fuzzops;
    commandtable = handlers{openfile, readfile, writefile, closefile, writefileat};
}

void harness_enterbase()
{
    // A fuzzed remove-directory command may have taken the (empty) base away.
    if (chdir(basedir) != 0 && (mkdir(basedir, 0755) != 0 || chdir(basedir) != 0))
        abort();
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(basedir, ec))
        std::filesystem::remove_all(e.path(), ec);
}

void harness_run(const uint8_t *p, size_t n, const portfaults &faults, bool crc)
{
    in = p;
    inlen = n;
    inpos = 0;
    sentcount = 0;
    draincount = 0;
    failsend = faults.failsend;
    faildrain = faults.faildrain;
    loseat = faults.loseat;
    gone = false;
    crconly = crc;
    channels_reset();
    // Every run starts outside any image, whatever the last one entered.
    image_reset();
    seterror(ST_IDENTIFY, 0);
    linkstop = false;
    tout = TOUT_IDLE;
    TavrelLoop(nullptr);
    checktable();
    channels_closeall();
}
