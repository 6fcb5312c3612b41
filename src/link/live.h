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

constexpr int LIVE_NAME = 32;  // a channel's name as opened, zero included
constexpr int LIVE_IMAGE = 64; // the entered image's name, zero included

void live_port(int state);
// An open of channel ch by name; its byte count starts again at 0.
void live_open(int ch, const char *name);
// How many bytes the channel's transfer will move; 0 when not known.
void live_total(int ch, uint64_t total);
// A read, write or close of channel ch that moved n bytes.
void live_request(int kind, int ch, unsigned n);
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
};
// False when the worker was writing at every try: s is then no picture, and
// the reader keeps the one it had.
bool live_read(livesnap &s);

// Channel ch's name as opened and the bytes it has moved since, for a
// reader that holds the turn (link/turn.h), so that no write is under way.
void live_channel(int ch, char (&name)[LIVE_NAME], uint64_t &done);
