// live.cpp: the block of the server's present state and its sequence counter.
#include "link/live.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr int CHANNELS = 16;
constexpr int NAMEWORDS = LIVE_NAME / 8;
constexpr int IMAGEWORDS = LIVE_IMAGE / 8;

// Text is kept in words of eight bytes, so that every byte a reader may
// meet half-written is still an atomic's.
struct block {
    std::atomic<uint32_t> seq; // odd while a write is under way
    std::atomic<int> port, kind, ch;
    std::atomic<uint32_t> requests;
    std::atomic<uint64_t> done[CHANNELS], total[CHANNELS];
    std::atomic<uint64_t> name[CHANNELS][NAMEWORDS];
    std::atomic<uint64_t> image[IMAGEWORDS];
    // Whether each channel was read or written since its open (LIVE_READ,
    // LIVE_WRITE), and the last thing done.
    std::atomic<int> way[CHANNELS];
    std::atomic<int> finished;
    std::atomic<uint64_t> finishedname[NAMEWORDS];
    std::atomic<uint64_t> finishedbytes;
};
block live;

// The writer's own loads are relaxed. Every other store releases and every
// other load acquires, so that a reader that meets a value of a write also
// meets the odd counter before it, and a counter read after the values is
// never read before them (no fences: the thread checker does not follow them,
// and on x86 these orders cost what a relaxed access costs).
constexpr auto RLX = std::memory_order_relaxed;
constexpr auto REL = std::memory_order_release;
constexpr auto ACQ = std::memory_order_acquire;

void begin() { live.seq.store(live.seq.load(RLX) + 1, RLX); }

void end() { live.seq.store(live.seq.load(RLX) + 1, REL); }

// At most 8 * words - 1 bytes of s; the rest of the words are zero.
void puttext(std::atomic<uint64_t> *w, int words, const char *s)
{
    size_t n = s ? strnlen(s, 8 * static_cast<size_t>(words) - 1) : 0;
    for (int i = 0; i < words; i++) {
        unsigned char b[8] = {};
        size_t from = 8 * static_cast<size_t>(i);
        if (from < n)
            memcpy(b, s + from, std::min<size_t>(8, n - from));
        uint64_t v = 0;
        for (size_t j = 0; j < 8; j++)
            v |= static_cast<uint64_t>(b[j]) << (8 * j);
        w[i].store(v, REL);
    }
}

void gettext(const std::atomic<uint64_t> *w, int words, char *out)
{
    for (int i = 0; i < words; i++) {
        uint64_t v = w[i].load(ACQ);
        for (int j = 0; j < 8; j++)
            out[8 * i + j] = static_cast<char>((v >> (8 * j)) & 0xFF);
    }
    out[8 * words - 1] = 0;
}

// A rename of the file just saved leaves the save as the last thing done,
// under the file's new name: a client (vantor put) saves under a partial name
// and renames the whole file into place, and its user saved a file. cmd is a
// command "R...:NEW=OLD" whose OLD is the name the save was opened with,
// after its path.
bool renamedsave(const char *cmd)
{
    const char *eq = strchr(cmd, '=');
    if (cmd[0] != 'R' || !eq || live.finished.load(RLX) != DONE_SAVED)
        return false;
    const char *colon = nullptr;
    for (const char *c = cmd; c < eq; c++)
        if (*c == ':')
            colon = c;
    char saved[LIVE_NAME];
    gettext(live.finishedname, NAMEWORDS, saved);
    const char *base = strrchr(saved, ':');
    if (!colon || strcmp(base ? base + 1 : saved, eq + 1) != 0)
        return false;
    char fresh[LIVE_NAME];
    snprintf(fresh, sizeof fresh, "%.*s", static_cast<int>(eq - colon - 1), colon + 1);
    puttext(live.finishedname, NAMEWORDS, fresh);
    return true;
}

} // namespace

void live_port(int state)
{
    begin();
    live.port.store(state, REL);
    end();
}

void live_open(int ch, const char *name)
{
    ch &= CHANNELS - 1;
    begin();
    puttext(live.name[ch], NAMEWORDS, name);
    live.done[ch].store(0, REL);
    live.total[ch].store(0, REL);
    live.way[ch].store(LIVE_NONE, REL);
    if (ch == 15 && name && name[0] && !renamedsave(name)) {
        live.finished.store(DONE_COMMAND, REL);
        puttext(live.finishedname, NAMEWORDS, name);
        live.finishedbytes.store(0, REL);
    }
    live.kind.store(LIVE_OPEN, REL);
    live.ch.store(ch, REL);
    live.requests.store(live.requests.load(RLX) + 1, REL);
    end();
}

void live_total(int ch, uint64_t total)
{
    begin();
    live.total[ch & (CHANNELS - 1)].store(total, REL);
    end();
}

void live_request(int kind, int ch, unsigned n)
{
    ch &= CHANNELS - 1;
    begin();
    live.done[ch].store(live.done[ch].load(RLX) + n, REL);
    // Stored once a transfer, not at every block: a store the reader's
    // thread must then fetch again costs more than the load.
    if ((kind == LIVE_READ || kind == LIVE_WRITE) && live.way[ch].load(RLX) != kind)
        live.way[ch].store(kind, REL);
    live.kind.store(kind, REL);
    live.ch.store(ch, REL);
    live.requests.store(live.requests.load(RLX) + 1, REL);
    end();
}

void live_closed(int ch, bool ok)
{
    ch &= CHANNELS - 1;
    int way = live.way[ch].load(RLX);
    uint64_t done = live.done[ch].load(RLX);
    if (ch == 15 || way == LIVE_NONE || (way == LIVE_READ && done == 0))
        return;
    begin();
    // The name as the channel was opened, in words, one relaxed load each:
    // only this thread writes them.
    for (int i = 0; i < NAMEWORDS; i++)
        live.finishedname[i].store(live.name[ch][i].load(RLX), REL);
    bool listing = (live.name[ch][0].load(RLX) & 0xFF) == '$';
    int what = way == LIVE_WRITE ? (ok ? DONE_SAVED : DONE_SAVEFAILED) : listing ? DONE_LISTED : DONE_LOADED;
    live.finished.store(what, REL);
    live.finishedbytes.store(done, REL);
    live.way[ch].store(LIVE_NONE, REL);
    end();
}

void live_image(const char *name)
{
    begin();
    puttext(live.image, IMAGEWORDS, name);
    end();
}

void live_reset()
{
    begin();
    live.port.store(LIVE_SERVING, REL);
    live.kind.store(LIVE_NONE, REL);
    live.ch.store(0, REL);
    live.requests.store(0, REL);
    for (int c = 0; c < CHANNELS; c++) {
        puttext(live.name[c], NAMEWORDS, "");
        live.done[c].store(0, REL);
        live.total[c].store(0, REL);
        live.way[c].store(LIVE_NONE, REL);
    }
    live.finished.store(DONE_NONE, REL);
    puttext(live.finishedname, NAMEWORDS, "");
    live.finishedbytes.store(0, REL);
    puttext(live.image, IMAGEWORDS, "");
    end();
}

bool live_read(livesnap &s)
{
    // A writer holds the counter odd for a few stores only; after enough
    // tries the reader gives up rather than spin on.
    for (int tries = 0; tries < 1000; tries++) {
        uint32_t before = live.seq.load(ACQ);
        s.port = live.port.load(ACQ);
        s.kind = live.kind.load(ACQ);
        s.ch = live.ch.load(ACQ) & (CHANNELS - 1);
        s.requests = live.requests.load(ACQ);
        s.done = live.done[s.ch].load(ACQ);
        s.total = live.total[s.ch].load(ACQ);
        gettext(live.name[s.ch], NAMEWORDS, s.name);
        gettext(live.image, IMAGEWORDS, s.image);
        s.finished = live.finished.load(ACQ);
        gettext(live.finishedname, NAMEWORDS, s.finishedname);
        s.finishedbytes = live.finishedbytes.load(ACQ);
        if (!(before & 1) && live.seq.load(RLX) == before)
            return true;
    }
    return false;
}
