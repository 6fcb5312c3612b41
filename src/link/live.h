// live.h: what the server is doing right now, written by the worker as it
// serves and read a few times a second by the status window's thread.
//
// Every writer is a handful of atomic stores (plain moves on x86) into one
// fixed block under a sequence counter: no lock, no allocation and no call
// into the kernel, so that a transfer runs as fast with a reader as without
// one. Only the worker writes; a reader retries while a write is under way.
#pragma once

#include <cstdint>

// The line as the last loss or return left it.
enum : int { LIVE_SERVING, LIVE_LOST, LIVE_BACK };
// The last request.
enum : int { LIVE_NONE, LIVE_OPEN, LIVE_READ, LIVE_WRITE, LIVE_CLOSE };
// The last thing done that a user would name: a channel closed after it was
// read or written, or a disk command.
enum : int { DONE_NONE, DONE_LOADED, DONE_SAVED, DONE_SAVEFAILED, DONE_LISTED, DONE_COMMAND };

constexpr int LIVE_NAME = 32;  // a channel's name as opened, zero included
constexpr int LIVE_IMAGE = 64; // the entered image's name, zero included

void live_port(int state);
// An open of channel ch by name; its byte count starts again at 0. An open
// of the command channel with a name is a disk command: the last thing done.
void live_open(int ch, const char *name);
// How many bytes the channel's transfer will move; 0 when not known.
void live_total(int ch, uint64_t total);
// A read, write or close of channel ch that moved n bytes.
void live_request(int kind, int ch, unsigned n);
// The end of channel ch's close, ok when it was answered success: what the
// channel did since its open becomes the last thing done, when it moved
// anything.
void live_closed(int ch, bool ok);
// The image the client has entered, "" when it is in a host directory.
void live_image(const char *name);
// Forgets everything (the unit-test fixture and a fresh start).
void live_reset();

// One consistent picture of the block.
struct livesnap {
    int port;
    int kind;
    int ch;
    char name[LIVE_NAME]; // channel ch's name, bytes as the client sent them
    uint64_t done;        // bytes the channel has moved since its open
    uint64_t total;       // 0: not known
    char image[LIVE_IMAGE];
    uint32_t requests;    // requests so far, so that a repeat shows as new
    // The last thing done (DONE_...), its channel's name and its bytes.
    int finished;
    char finishedname[LIVE_NAME];
    uint64_t finishedbytes;
};
// False when the worker was writing at every try: s is then no picture, and
// the reader keeps the one it had.
bool live_read(livesnap &s);
