// tape_fuzz.cpp: libFuzzer target that enters a tape container made of the
// input, lists it both ways, loads its entries, tries every change, and
// checks that every entry the parser keeps lies inside the container and that
// the tape file is never changed.
//
// The input is the container itself. The parser's entries are checked first
// (data inside the file and past the directory, no two on the same data, no
// load past the top of memory), then the same file is served over the same
// in-memory port as the line fuzzer.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"
#include "image/tape.h"

namespace {

std::vector<uint8_t> wire;

void put(std::initializer_list<int> bytes)
{
    for (int b : bytes)
        wire.push_back(static_cast<uint8_t>(b));
}

void openreq(int ch, const std::string &name)
{
    put({0x4F, ch});
    wire.insert(wire.end(), name.begin(), name.begin() + static_cast<long>(std::min<size_t>(name.size(), 255)));
    put({0});
}

// Reads the channel to its end (two requests of the largest block cover
// any load) and closes it.
void drain(int ch)
{
    for (int i = 0; i < 2; i++)
        put({0x52, ch, 0xFF, 0xFF, 0});
    put({0x43, ch, 0});
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "tape_fuzz: %s\n", what);
    abort();
}

tapedir dir;

void checkparse(const uint8_t *data, size_t size)
{
    char why[80];
    if (!tape_parse(data, size, dir, why, sizeof why))
        return;
    if (dir.n < 0 || dir.n > TAPEENTRIES)
        fail("entry count out of range");
    for (int k = 0; k < dir.n; k++) {
        const tapeentry &e = dir.e[k];
        if (e.offset < TAPEHEAD || e.offset >= size || e.length > size - e.offset)
            fail("an entry's data outside the container");
        if (e.length == 0 || e.length > 0x10000 - e.start)
            fail("an entry's length out of range");
        for (int j = 0; j < k; j++)
            if (dir.e[j].offset == e.offset)
                fail("two entries on the same data");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    harness_init("tape");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkparse(data, size);

    wire.clear();
    openreq(15, "CD:T");
    drain(15);
    openreq(0, "$");
    drain(0);
    openreq(3, "$");
    drain(3);
    openreq(0, "*");
    drain(0);
    for (int k = 0; k < dir.n && k < 4; k++) {
        openreq(0, dir.e[k].name);
        drain(0);
    }
    openreq(1, "NEW");
    put({0x57, 1, 1, 0, 0, 'x', 0});
    put({0x43, 1, 0});
    for (const char *change : {"S:*", "R:X=*", "C:X=*", "N:X,01", "V", "MD:X", "U1:2 0 1 0"})
        openreq(15, change);
    openreq(15, "CD:_");

    harness_enterbase();
    {
        std::ofstream out("t.t64", std::ios::binary);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        if (!out)
            return 0;
    }
    harness_run(wire.data(), wire.size(), portfaults{}, false);
    std::ifstream in("t.t64", std::ios::binary);
    std::vector<uint8_t> after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && !in)
        return 0;
    if (after.size() != size || !std::equal(after.begin(), after.end(), data))
        fail("the tape changed");
    return 0;
}
