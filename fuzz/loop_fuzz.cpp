// loop_fuzz.cpp: libFuzzer target that feeds one byte stream through the command
// loop, with every handler, over an in-memory port.
//
// Input: a flags byte, then the bytes the client sends.
//   bit 0  serve as with --crc-only
//   bit 1  two more bytes (low first): the index of the first reply byte the
//          port refuses, as when the client holds the line with CTS
//   bit 2  one more byte: the drain (1 = the first) that misses its deadline
//   bit 3  one more byte: the input position at which the line is unplugged;
//          it is plugged in again when the loop waits for it
// The stream running dry is a silent line: the request under way times out
// and the idle loop ends the run. How the fuzzer is kept to its own
// directory is told in harness.cpp.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    harness_init("loop");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t at = 1;
    int flags = data[0];
    portfaults faults;
    if ((flags & 2) && at + 2 <= size) {
        faults.failsend = data[at] | (data[at + 1] << 8);
        at += 2;
    }
    if ((flags & 4) && at < size)
        faults.faildrain = data[at++];
    if ((flags & 8) && at < size)
        faults.loseat = data[at++];
    harness_enterbase();
    harness_run(data + at, size - at, faults, flags & 1);
    return 0;
}
