// live_bench.cpp: what the status block costs the worker per request, alone
// and with a reader on another thread taking pictures as fast as it can
// (the window takes four a second).
//
//     ninja -C BUILD vantord_bench && BUILD/vantord_bench --benchmark_filter=Live
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "link/live.h"

namespace {

void LiveRequest(benchmark::State &state)
{
    live_reset();
    live_open(0, "GAME");
    std::atomic<bool> stop{false};
    std::thread reader;
    if (state.range(0))
        reader = std::thread([&stop] {
            livesnap s{};
            while (!stop.load(std::memory_order_relaxed))
                live_read(s);
        });
    for (auto _ : state)
        live_request(LIVE_READ, 0, 254);
    stop = true;
    if (reader.joinable())
        reader.join();
}
BENCHMARK(LiveRequest)->Arg(0)->Arg(1)->ArgName("reader");

void LiveRead(benchmark::State &state)
{
    live_reset();
    live_open(0, "GAME");
    livesnap s{};
    for (auto _ : state) {
        live_read(s);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(LiveRead);

} // namespace
