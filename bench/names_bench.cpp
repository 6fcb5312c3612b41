// names_bench.cpp: a full-miss path resolution in a directory of 10,000
// entries, beside `ls -l` on the same directory (target: within 1.5x).
//
//     ninja -C BUILD vantord_bench && BUILD/vantord_bench --benchmark_filter=Names
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "link/log.h"
#include "names/path.h"

namespace {

constexpr int ENTRIES = 10000;

// The directory, made once per process and removed at exit.
const std::string &benchdir()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/vantord-bench-XXXXXX";
        std::string d = mkdtemp(tmpl);
        for (int i = 0; i < ENTRIES; i++) {
            char name[64];
            snprintf(name, sizeof name, "%s/file%05d.prg", d.c_str(), i);
            int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) {
                if (write(fd, name, 16) != 16) {
                }
                close(fd);
            }
        }
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(benchdir(), ec);
        });
        return d;
    }();
    return dir;
}

// Searches the whole directory for a directory NOSUCH, finds none.
void NamesResolveFullMiss(benchmark::State &state)
{
    if (!lf)
        lf = tmpfile();
    std::string old = std::filesystem::current_path();
    if (chdir(benchdir().c_str()) != 0) {
        state.SkipWithError("chdir");
        return;
    }
    char out[PATHMAX];
    for (auto _ : state) {
        char path[256] = "0:NOSUCH/X";
        int r = resolv_path(path, out, 0);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out);
    }
    state.counters["entries/s"] =
        benchmark::Counter(static_cast<double>(ENTRIES + 2) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    if (chdir(old.c_str()) != 0) {
    }
}
BENCHMARK(NamesResolveFullMiss)->Unit(benchmark::kMillisecond)->UseRealTime();

// `ls -l` on the same directory, as a user would run it (fork and exec included).
void NamesLsLSameDirectory(benchmark::State &state)
{
    std::string cmd = "ls -l " + benchdir() + " > /dev/null";
    for (auto _ : state) {
        int r = system(cmd.c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(NamesLsLSameDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
