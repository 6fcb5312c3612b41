// live.cpp: the block of the server's present state and its sequence counter.
#include "link/live.h"

#include <atomic>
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
};
block live;

constexpr auto RLX = std::memory_order_relaxed;

void begin()
{
    live.seq.store(live.seq.load(RLX) + 1, RLX);
    std::atomic_thread_fence(std::memory_order_release);
}

void end() { live.seq.store(live.seq.load(RLX) + 1, std::memory_order_release); }

// At most 8 * words - 1 bytes of s; the rest of the words are zero.
void puttext(std::atomic<uint64_t> *w, int words, const char *s)
{
    size_t n = s ? strnlen(s, 8 * static_cast<size_t>(words) - 1) : 0;
    for (int i = 0; i < words; i++) {
        uint64_t v = 0;
        for (size_t j = 0; j < 8; j++) {
            size_t k = 8 * static_cast<size_t>(i) + j;
            if (k < n)
                v |= static_cast<uint64_t>(static_cast<unsigned char>(s[k])) << (8 * j);
        }
        w[i].store(v, RLX);
    }
}

void gettext(const std::atomic<uint64_t> *w, int words, char *out)
{
    for (int i = 0; i < words; i++) {
        uint64_t v = w[i].load(RLX);
        for (int j = 0; j < 8; j++)
            out[8 * i + j] = static_cast<char>((v >> (8 * j)) & 0xFF);
    }
    out[8 * words - 1] = 0;
}

} // namespace

void live_port(int state)
{
    begin();
    live.port.store(state, RLX);
    end();
}

void live_open(int ch, const char *name)
{
    ch &= CHANNELS - 1;
    begin();
    puttext(live.name[ch], NAMEWORDS, name);
    live.done[ch].store(0, RLX);
    live.total[ch].store(0, RLX);
    live.kind.store(LIVE_OPEN, RLX);
    live.ch.store(ch, RLX);
    live.requests.store(live.requests.load(RLX) + 1, RLX);
    end();
}

void live_total(int ch, uint64_t total)
{
    begin();
    live.total[ch & (CHANNELS - 1)].store(total, RLX);
    end();
}

void live_request(int kind, int ch, unsigned n)
{
    ch &= CHANNELS - 1;
    begin();
    live.done[ch].store(live.done[ch].load(RLX) + n, RLX);
    live.kind.store(kind, RLX);
    live.ch.store(ch, RLX);
    live.requests.store(live.requests.load(RLX) + 1, RLX);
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
    live.port.store(LIVE_SERVING, RLX);
    live.kind.store(LIVE_NONE, RLX);
    live.ch.store(0, RLX);
    live.requests.store(0, RLX);
    for (int c = 0; c < CHANNELS; c++) {
        puttext(live.name[c], NAMEWORDS, "");
        live.done[c].store(0, RLX);
        live.total[c].store(0, RLX);
    }
    puttext(live.image, IMAGEWORDS, "");
    end();
}

bool live_read(livesnap &s)
{
    // A writer holds the counter odd for a few stores only; after enough
    // tries the reader gives up rather than spin on.
    for (int tries = 0; tries < 1000; tries++) {
        uint32_t before = live.seq.load(std::memory_order_acquire);
        s.port = live.port.load(RLX);
        s.kind = live.kind.load(RLX);
        s.ch = live.ch.load(RLX) & (CHANNELS - 1);
        s.requests = live.requests.load(RLX);
        s.done = live.done[s.ch].load(RLX);
        s.total = live.total[s.ch].load(RLX);
        gettext(live.name[s.ch], NAMEWORDS, s.name);
        gettext(live.image, IMAGEWORDS, s.image);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!(before & 1) && live.seq.load(RLX) == before)
            return true;
    }
    return false;
}
