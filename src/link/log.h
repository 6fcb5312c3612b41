// log.h: the plain-text log stream that every subsystem writes its lines to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Opened by the shell at start-up (tests point it at a temporary file) and
// closed by terminate. Every writer uses fprintf(lf, ...) directly.
extern FILE *lf;

// Longest client-derived text a log line quotes; longer text is cut.
constexpr size_t LOGTEXT_MAX = 4096;

// Client text made safe to quote in a log line: a byte below 0x20 or 0x7F
// becomes \xNN and a backslash \\, so a name can neither end a line and
// forge the next one nor send escape sequences to a terminal that follows
// the log. Every other byte passes unchanged.
struct logtext {
    char text[4 * LOGTEXT_MAX + 1];
};
logtext quoted(const char *s);

// A line that has been quiet this long is idle: a port that waits for the
// next command flushes the log then, so that tail -f sees everything so far.
// A client in the middle of a transfer sends its next request sooner, and a
// write to the log per request would be wasted.
constexpr int64_t LOGIDLE_US = 100000;

// Whether the log holds lines that have not been written out yet.
bool logpending();
