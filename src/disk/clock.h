// clock.h: the clock commands, which read the host's local time.
#pragma once

#include <ctime>

// Where the clock commands take the time from; false when the host cannot
// tell it. Tests point it at a fixed time.
extern bool (*clocknow)(tm &t);

// The host's local time as the source of the clock again.
void clock_reset();

// cmd holds len bytes and begins with "T-".
void do_clock(const unsigned char *cmd, unsigned len);
