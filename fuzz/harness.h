// harness.h: what the libFuzzer targets share: an in-memory port that plays
// the client's bytes, a base directory of the fuzzer's own, and one run of
// the command loop.
#pragma once

#include <cstddef>
#include <cstdint>

// The directory every run starts in, emptied before it.
extern char basedir[4096];

// How the port misbehaves during one run.
struct portfaults {
    long failsend = -1;        // index of the first reply byte the port refuses
    int faildrain = 0;         // the drain (1 = the first) that misses its deadline
    size_t loseat = SIZE_MAX;  // input position at which the line is unplugged
};

// Makes the base (two levels down, under a read-only level, named after tag),
// confines changes to the directory above the one the fuzzer was started in,
// sends the log to /dev/null and installs the port and the handlers.
void harness_init(const char *tag);
// Enters the base, making it again if a fuzzed command removed it, and empties it.
void harness_enterbase();
// Serves the client bytes p[0..n) until they run dry, then checks the channel
// table and closes every channel.
void harness_run(const uint8_t *p, size_t n, const portfaults &faults, bool crc);
