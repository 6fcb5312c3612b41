// link.cpp: the byte transport in runs, the time-out routine, the command loop and
// its wait for a port that has gone.
#include "link/link.h"

#include <sys/time.h>

#include <cstring>

#include "link/live.h"
#include "link/log.h"
#include "link/port.h"
#include "link/turn.h"

uint8_t tout = TOUT_IDLE;
std::atomic<bool> linkstop{false};
bool crconly = false;
handlers commandtable{};
const portops *port = nullptr;
int bytems = BYTE_MS;

namespace {

bool virtualline = false;
// What the request in hand still brings by its sound header, and what runs
// when it is cut off in those bytes.
size_t expected = 0;
void (*oncut)() = nullptr;
// After a cut on a virtual line: the rest of the request, dropped as it
// comes (owed bytes, then cutreply), or with an unknown length (unsynced)
// everything until the line is quiet.
size_t owed = 0;
void (*cutreply)() = nullptr;
bool unsynced = false;

bool stopping() { return linkstop.load(std::memory_order_relaxed); }

// The time-out routine proper; a drain that has just run out of time is not
// retried, so a held-up line costs one deadline, not two.
void expire(bool drain)
{
    fprintf(lf, "Timeout.\n");
    if (drain && !stopping() && !port->lost())
        port->drain(DRAIN_MS);
    tout = TOUT_TIMEDOUT;
}

} // namespace

// CRC-8/MAXIM, entry i being the CRC of the single byte i from 0.
constexpr uint8_t crc8[256] = {
    0x00, 0x5E, 0xBC, 0xE2, 0x61, 0x3F, 0xDD, 0x83,
    0xC2, 0x9C, 0x7E, 0x20, 0xA3, 0xFD, 0x1F, 0x41,
    0x9D, 0xC3, 0x21, 0x7F, 0xFC, 0xA2, 0x40, 0x1E,
    0x5F, 0x01, 0xE3, 0xBD, 0x3E, 0x60, 0x82, 0xDC,
    0x23, 0x7D, 0x9F, 0xC1, 0x42, 0x1C, 0xFE, 0xA0,
    0xE1, 0xBF, 0x5D, 0x03, 0x80, 0xDE, 0x3C, 0x62,
    0xBE, 0xE0, 0x02, 0x5C, 0xDF, 0x81, 0x63, 0x3D,
    0x7C, 0x22, 0xC0, 0x9E, 0x1D, 0x43, 0xA1, 0xFF,
    0x46, 0x18, 0xFA, 0xA4, 0x27, 0x79, 0x9B, 0xC5,
    0x84, 0xDA, 0x38, 0x66, 0xE5, 0xBB, 0x59, 0x07,
    0xDB, 0x85, 0x67, 0x39, 0xBA, 0xE4, 0x06, 0x58,
    0x19, 0x47, 0xA5, 0xFB, 0x78, 0x26, 0xC4, 0x9A,
    0x65, 0x3B, 0xD9, 0x87, 0x04, 0x5A, 0xB8, 0xE6,
    0xA7, 0xF9, 0x1B, 0x45, 0xC6, 0x98, 0x7A, 0x24,
    0xF8, 0xA6, 0x44, 0x1A, 0x99, 0xC7, 0x25, 0x7B,
    0x3A, 0x64, 0x86, 0xD8, 0x5B, 0x05, 0xE7, 0xB9,
    0x8C, 0xD2, 0x30, 0x6E, 0xED, 0xB3, 0x51, 0x0F,
    0x4E, 0x10, 0xF2, 0xAC, 0x2F, 0x71, 0x93, 0xCD,
    0x11, 0x4F, 0xAD, 0xF3, 0x70, 0x2E, 0xCC, 0x92,
    0xD3, 0x8D, 0x6F, 0x31, 0xB2, 0xEC, 0x0E, 0x50,
    0xAF, 0xF1, 0x13, 0x4D, 0xCE, 0x90, 0x72, 0x2C,
    0x6D, 0x33, 0xD1, 0x8F, 0x0C, 0x52, 0xB0, 0xEE,
    0x32, 0x6C, 0x8E, 0xD0, 0x53, 0x0D, 0xEF, 0xB1,
    0xF0, 0xAE, 0x4C, 0x12, 0x91, 0xCF, 0x2D, 0x73,
    0xCA, 0x94, 0x76, 0x28, 0xAB, 0xF5, 0x17, 0x49,
    0x08, 0x56, 0xB4, 0xEA, 0x69, 0x37, 0xD5, 0x8B,
    0x57, 0x09, 0xEB, 0xB5, 0x36, 0x68, 0x8A, 0xD4,
    0x95, 0xCB, 0x29, 0x77, 0xF4, 0xAA, 0x48, 0x16,
    0xE9, 0xB7, 0x55, 0x0B, 0x88, 0xD6, 0x34, 0x6A,
    0x2B, 0x75, 0x97, 0xC9, 0x4A, 0x14, 0xF6, 0xA8,
    0x74, 0x2A, 0xC8, 0x96, 0x15, 0x4B, 0xA9, 0xF7,
    0xB6, 0xE8, 0x0A, 0x54, 0xD7, 0x89, 0x6B, 0x35,
};

void timeout() { expire(true); }

namespace {

// A receive that fell short: inside a request the first missing byte is a
// time-out; while idle, after an untested failed write, for a line that has
// gone (logged by the loop) and at shutdown it is only tout = 1.
void recvfailed()
{
    if (tout != TOUT_OK || stopping() || port->lost()) {
        tout = TOUT_TIMEDOUT;
        return;
    }
    timeout();
    if (!virtualline)
        return;
    // The client is late, not gone (that the line would have told): what it
    // still sends of this request must not be read as requests.
    if (expected > 0) {
        owed = expected;
        cutreply = oncut;
    } else {
        unsynced = true;
    }
    expected = 0;
    oncut = nullptr;
}

} // namespace

size_t getrun(uint8_t *p, size_t n)
{
    size_t got = 0;
    while (got < n && !stopping()) {
        // While idle nothing is lost by blocking until a byte arrives: the
        // client only ever starts a request, and shutdown wakes the port.
        int ms = tout == TOUT_IDLE ? PORT_WAIT : bytems;
        size_t r = port->recv(p + got, n - got, ms);
        if (r == 0)
            break;
        tout = TOUT_OK;
        got += r;
        expected -= r < expected ? r : expected;
    }
    if (got < n)
        recvfailed();
    return got;
}

int getb()
{
    uint8_t b = 0;
    return getrun(&b, 1) == 1 ? b : 0;
}

namespace {

// The replies of a run of pipelined saves: one or two bytes each.
constexpr size_t HELDMAX = 4096;
bool holding = false;
uint8_t held[HELDMAX];
size_t nheld = 0;

} // namespace

void (*replies_due)() = nullptr;

void replies_hold() { holding = true; }

bool replies_held() { return holding; }

size_t replies_mark() { return nheld; }

void replies_patch(size_t at, uint8_t b)
{
    if (at < nheld)
        held[at] = b;
}

void replies_release()
{
    holding = false;
    size_t n = nheld;
    nheld = 0;
    sendrun(held, n);
}

namespace {

void settleheld()
{
    if (holding && replies_due)
        replies_due();
    holding = false;
    nheld = 0;
}

// The same between two requests: the replies and the syncs they wait for
// are the line's work, which a host request never comes in the middle of.
void settleheldturn()
{
    if (!holding)
        return;
    turn_worker_take();
    settleheld();
    turn_worker_give();
}

} // namespace

size_t putrun(const uint8_t *p, size_t n, timeval *last)
{
    if (holding && nheld + n > HELDMAX)
        settleheld();
    if (holding) {
        memcpy(held + nheld, p, n);
        nheld += n;
        if (last)
            gettimeofday(last, nullptr);
        return n;
    }
    timeval begin{};
    if (last)
        gettimeofday(&begin, nullptr);
    size_t taken = n == 0 || stopping() ? 0 : port->send(p, n, bytems);
    if (last) {
        gettimeofday(last, nullptr);
        // A port that stalled gave up a whole byte deadline after the last
        // byte it took (a fake port that fails at once gave up at once).
        if (taken < n && !port->lost() && !stopping()) {
            int64_t at = static_cast<int64_t>(last->tv_sec) * 1000000 + last->tv_usec - static_cast<int64_t>(bytems) * 1000;
            int64_t from = static_cast<int64_t>(begin.tv_sec) * 1000000 + begin.tv_usec;
            at = at > from ? at : from;
            last->tv_sec = static_cast<time_t>(at / 1000000);
            last->tv_usec = static_cast<suseconds_t>(at % 1000000);
        }
    }
    return taken;
}

void sendfailed()
{
    // Neither a line that has gone nor a send cut short by shutdown is a time-out.
    if (port->lost() || stopping())
        tout = TOUT_TIMEDOUT;
    else
        timeout();
}

size_t sendrun(const uint8_t *p, size_t n)
{
    size_t taken = putrun(p, n);
    if (taken < n)
        sendfailed();
    return taken;
}

void sendb(int x)
{
    uint8_t b = static_cast<uint8_t>(x & 0xFF);
    sendrun(&b, 1);
}

void link_virtual(bool on)
{
    virtualline = on;
    bytems = on ? VIRTUAL_BYTE_MS : BYTE_MS;
}

void link_expect(size_t n, void (*cut)())
{
    expected = n;
    oncut = cut;
}

void drainwatch(int timeout_ms)
{
    timeout_ms = timeout_ms > bytems ? timeout_ms : bytems;
    if (stopping()) {
        tout = TOUT_TIMEDOUT;
        return;
    }
    if (port->drain(timeout_ms))
        return;
    if (port->lost() || stopping())
        tout = TOUT_TIMEDOUT;
    else
        expire(false);
}

namespace {

// The rest of a refused request must not start another one: it is dropped
// until the line has been quiet for a while, and the client, which gets no
// reply, sends its request again.
void refuse(int b)
{
    fprintf(lf, "Refused command %02X: only CRC-framed requests are accepted.\n", b);
    unsigned char junk[256];
    // A virtual line's client may be late by more than any short gap.
    int quiet = virtualline ? bytems : QUIET_MS;
    while (!stopping() && port->recv(junk, sizeof junk, quiet) > 0) {
    }
}

// The rest of a request cut off on a virtual line goes as it comes. A rest
// that does not come within bytems is not coming (the client gave up on the
// request), and what comes later is a request again.
void dropcut()
{
    unsigned char junk[4096];
    size_t dropped = 0;
    bool whole = true;
    while (owed > 0 && !stopping()) {
        size_t r = port->recv(junk, owed < sizeof junk ? owed : sizeof junk, bytems);
        if (r == 0) {
            whole = false;
            break;
        }
        owed -= r;
        dropped += r;
    }
    while (unsynced && !stopping()) {
        size_t r = port->recv(junk, sizeof junk, bytems);
        if (r == 0)
            break;
        dropped += r;
    }
    fprintf(lf, "Dropped %zu bytes of a request cut off.\n", dropped);
    owed = 0;
    unsynced = false;
    void (*reply)() = cutreply;
    cutreply = nullptr;
    if (whole && reply && !port->lost() && !stopping()) {
        tout = TOUT_OK;
        reply();
        drainwatch(DRAIN_MS);
    }
}

void dispatch(int b)
{
    int crc = (b & CMD_CRC) ? 1 : 0;
    if (crconly && !crc &&
        (b == CMD_OPEN || b == CMD_READ || b == CMD_WRITE || b == CMD_CLOSE || b == CMD_WRITEAT)) {
        refuse(b);
        return;
    }
    handler h = nullptr;
    switch (b & ~CMD_CRC) {
    case CMD_OPEN: h = commandtable.open; break;
    case CMD_READ: h = commandtable.read; break;
    case CMD_WRITE: h = commandtable.write; break;
    case CMD_CLOSE: h = commandtable.close; break;
    case CMD_WRITEAT: h = commandtable.writeat; break;
    default: break;
    }
    if (h)
        h(crc);
    else
        fprintf(lf, "Unknown command %02X\n", b);
}

} // namespace

void TavrelLoop(void *)
{
    while (!stopping()) {
        // The channels keep their state while the port is away: a client
        // re-sends the request it got no reply to.
        if (port->lost()) {
            // The live block has one writer at a time: a host request that
            // holds the turn may be writing it.
            turn_worker_take();
            settleheld();
            live_port(LIVE_LOST);
            turn_worker_give();
            if (!port->recover())
                return;
            turn_worker_take();
            live_port(LIVE_BACK);
            turn_worker_give();
            // What a client that has gone left unsent is not coming.
            owed = 0;
            unsynced = false;
            cutreply = nullptr;
        }
        // The rest of a request cut off belongs to it, and so does the
        // reply it may still get.
        if (owed > 0 || unsynced) {
            turn_worker_take();
            dropcut();
            turn_worker_give();
        }
        // The port flushes the log once the line has been quiet for a moment.
        fprintf(lf, "ready.\n");
        int b = 0;
        // Held replies wait only while the client's next request is there
        // already: it may close another file whose syncs the same round takes.
        if (holding) {
            uint8_t next = 0;
            tout = TOUT_IDLE;
            if (port->recv(&next, 1, 0) == 1) {
                b = next;
                tout = TOUT_OK;
            } else {
                settleheldturn();
            }
        }
        while (b == 0) {
            tout = TOUT_IDLE;
            b = getb();
            if (stopping()) {
                settleheldturn();
                return;
            }
            if ((tout == TOUT_OK && b != 0) || port->lost())
                break;
            b = 0;
        }
        if (tout != TOUT_OK)
            continue;
        // A request from the host side is served before this one or after
        // it, never inside it.
        turn_worker_take();
        expected = 0;
        oncut = nullptr;
        dispatch(b);
        expected = 0;
        oncut = nullptr;
        tout = TOUT_OK;
        drainwatch(DRAIN_MS);
        turn_worker_give();
    }
    settleheldturn();
}
