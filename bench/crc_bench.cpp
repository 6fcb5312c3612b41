// crc_bench.cpp: the CRC of a block as each end of a fast line computes it,
// against the byte-by-byte table it must agree with.
//
//     ninja -C BUILD vantord_bench && BUILD/vantord_bench --benchmark_filter=Crc
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "link/link.h"

namespace {

std::vector<uint8_t> noise(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t x = 1;
    for (auto &b : v) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

void CrcRun(benchmark::State &state)
{
    std::vector<uint8_t> block = noise(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crcrun(0, block.data(), block.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void CrcByteByByte(benchmark::State &state)
{
    std::vector<uint8_t> block = noise(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint8_t c = 0;
        for (uint8_t b : block)
            c = crcstep(c, b);
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(CrcRun)->Arg(254)->Arg(65536);
BENCHMARK(CrcByteByByte)->Arg(65536);
