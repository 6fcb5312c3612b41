// link.h: byte transport with time-outs, CRC-8 framing and the command loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct timeval;

// Link flag: 0 inside a request, 1 after a time-out, 2 while the loop polls.
enum : uint8_t { TOUT_OK = 0, TOUT_TIMEDOUT = 1, TOUT_IDLE = 2 };
extern uint8_t tout;

// Set by the shell to stop the worker: every later byte in or out times out.
extern std::atomic<bool> linkstop;

// Command bytes; bit 7 set asks for CRC framing.
enum : uint8_t {
    CMD_OPEN = 0x4F, CMD_READ = 0x52, CMD_WRITE = 0x57, CMD_CLOSE = 0x43,
    // A write that names where its block goes in the file ('P', put at): a
    // client may send the next block before the reply to this one, and a
    // block that does not follow the last one stored is refused, so a
    // refused block leaves no hole.
    CMD_WRITEAT = 0x50,
    CMD_CRC = 0x80,
};

// Set by --crc-only: the plain command bytes are refused, since a single
// flipped bit 7 turns a CRC-framed request into a plain one that nothing checks.
extern bool crconly;

// Deadlines of the link, in milliseconds.
constexpr int BYTE_MS = 10;        // one byte in or out
constexpr int DRAIN_MS = 1000;     // the drain that ends a request
constexpr int COUNTDRAIN_MS = 3000; // the drain after a read reply's count
constexpr int QUIET_MS = 20;       // a refused request's rest: dropped until the line is this quiet
// The byte deadline on the server's own pty and TCP connection. Their client
// is a process on a machine that may be busy with other work: kept off its
// processor for a second or more, it would have its request cut by a gap of
// 10 ms, and the rest taken for new requests. Every byte still comes, as it
// was sent; only the client's death (which the line reports) ends a request
// early.
constexpr int VIRTUAL_BYTE_MS = 5000;

// The deadline for one byte in or out: BYTE_MS, or VIRTUAL_BYTE_MS once the
// shell has said that the line is virtual. The drains wait at least as long.
extern int bytems;
// Whether the line is the server's own pty or a TCP connection: then a
// request cut off all the same is never read on as requests. Its rest is
// dropped as it comes, exactly as long as its sound header says; a request
// whose length is not known yet is dropped with whatever follows until the
// line has been quiet for bytems.
void link_virtual(bool on);
// Told by a handler whose header is sound: the request still brings n bytes.
// When it is cut off in them, cut runs once its rest has come and been
// dropped (a write answers its failure then: its client waits for that reply
// and learns that the block was not taken).
void link_expect(size_t n, void (*cut)() = nullptr);

// CRC-8/MAXIM: polynomial 0x31 reflected (0x8C), initial value 0, no final XOR.
extern const uint8_t crc8[256];
inline uint8_t crcstep(uint8_t c, uint8_t b) { return crc8[c ^ b]; }
// The CRC from c over a run of n bytes, as crcstep byte by byte gives it, in
// steps of 64 or 8 bytes: a 64 KiB block's CRC is on the path of every read and write.
uint8_t crcrun(uint8_t c, const uint8_t *p, size_t n);

// One received byte, or 0 with tout set when none came within 10 ms.
int getb();
// Receives n bytes into p in as few reads as their arrival allows; gives back
// how many came before a time-out, which sets tout as getb does at that byte.
size_t getrun(uint8_t *p, size_t n);
// Sends the low byte of x; a failure shows only in tout.
void sendb(int x);
// Sends a run of n bytes, as few writes as the port takes; gives back how many
// it took. A shortfall is the failure of sendb at the first byte not taken.
size_t sendrun(const uint8_t *p, size_t n);
// Hands a run to the port and gives back how many bytes it took, leaving tout
// alone, for a caller with something to do between the shortfall and its
// consequence; sendfailed then has the effect sendrun would have had. With
// last, also when the port took the last byte that it took.
size_t putrun(const uint8_t *p, size_t n, timeval *last = nullptr);
void sendfailed();
// Replies held back: while on, what is sent waits here in its order, to go
// out at replies_release (the syncs the closes among them answer for come
// first). A reply too large to wait runs replies_due, which settles them.
void replies_hold();
bool replies_held();
// Where the next byte held goes, and a byte held there changed.
size_t replies_mark();
void replies_patch(size_t at, uint8_t b);
void replies_release();
// Settles the held replies; the command loop runs it when no request
// follows at once, and before it gives up a port or stops.
extern void (*replies_due)();
// Logs "Timeout.\n", drains the port and sets tout to 1.
void timeout();
// Drains the port under a deadline; a deadline that passes runs timeout().
void drainwatch(int timeout_ms);

// The channel command handlers, installed by the shell before the loop starts.
using handler = void (*)(int crc);
struct handlers {
    handler open, read, write, close, writeat;
};
extern handlers commandtable;

// Worker thread routine: announces, polls, dispatches and waits out a port
// that has gone, until linkstop is set.
void TavrelLoop(void *parameter);
