// turn.h: requests from the host side of the server (the control socket, the
// window's buttons) take their turn between two requests of the line.
//
// The worker holds the turn while it serves a request of the line, from its
// command byte to the drain that ends it, and lets it go while it waits for
// the next. A host request that wants the turn waits for that gap and never
// cuts into a request; the worker, once it has one, lets a waiting host
// request go first, so that a busy line cannot starve the host. While no host
// request waits, the worker's cost is one uncontended lock per request.
#pragma once

#include <atomic>

// The worker's side, around each request of the line.
void turn_worker_take();
void turn_worker_give();
// The host side: waits for the turn; false when stop was set first (the
// server is ending and the worker may never give it).
bool turn_host_take(const std::atomic<bool> &stop);
void turn_host_give();
