// names_bench.cpp: lookups of names in large directories, each run twice in
// the same process: with the directory index (/1) and reading the directory
// at every lookup as it was done before the index (/0).
//
//   - a full-miss path resolution in a directory of 10,000 entries, beside
//     `ls -l` on the same directory;
//   - opening for reading, by its exact name, the file that comes last in the
//     host's order of a directory of 100,000 files, beside the same open in a
//     directory of one file (target: within 2x);
//   - saving a new name (open for writing, 254 bytes, close) in the same two
//     directories; each new file is scratched again outside the clock, so
//     that the directories keep their size.
//
//     ninja -C BUILD vantord_bench && BUILD/vantord_bench --benchmark_filter=Names
//
// (--benchmark_repetitions=5 --benchmark_report_aggregates_only=true for medians.)
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "channels/channels.h"
#include "commands/commands.h"
#include "disk/interp.h"
#include "link/log.h"
#include "names/index.h"
#include "names/path.h"

namespace {

constexpr int ENTRIES = 10000;
constexpr int LARGE = 100000;

// A directory of count files named prefixNNNNNN.prg, made once per process
// and removed at exit.
std::string makedir(const char *prefix, int count)
{
    char tmpl[] = "/tmp/vantord-bench-XXXXXX";
    std::string d = mkdtemp(tmpl);
    for (int i = 0; i < count; i++) {
        char name[96];
        snprintf(name, sizeof name, "%s/%s%06d.prg", d.c_str(), prefix, i);
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (write(fd, name, 16) != 16) {
            }
            close(fd);
        }
    }
    return d;
}

void removeatexit(const std::string &d)
{
    static std::string dirs[3];
    static int n = 0;
    dirs[n++] = d;
    if (n == 1)
        atexit([] {
            for (const std::string &x : dirs) {
                std::error_code ec;
                if (!x.empty())
                    std::filesystem::remove_all(x, ec);
            }
        });
}

const std::string &benchdir()
{
    static std::string dir = [] {
        std::string d = makedir("file", ENTRIES);
        removeatexit(d);
        return d;
    }();
    return dir;
}

// The large and the one-file directory, with the client name of the file the
// host delivers last.
struct lookupdir {
    std::string path;
    std::string last;
};

lookupdir withlast(std::string path)
{
    lookupdir l{path, ""};
    DIR *d = opendir(path.c_str());
    while (const dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] != '.')
            l.last = e->d_name;
    }
    if (d)
        closedir(d);
    // "file012345.prg" is the client's FILE012345 of type PRG.
    l.last = l.last.substr(0, l.last.find('.'));
    for (char &c : l.last)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return l;
}

const lookupdir &largedir()
{
    static lookupdir l = [] {
        std::string d = makedir("file", LARGE);
        removeatexit(d);
        return withlast(d);
    }();
    return l;
}

const lookupdir &onefiledir()
{
    static lookupdir l = [] {
        std::string d = makedir("file", 1);
        removeatexit(d);
        return withlast(d);
    }();
    return l;
}

// Enters dir with the index on or off, and leaves the old working directory
// to come back to; false (the benchmark skipped) when dir cannot be entered.
bool enter(benchmark::State &state, const std::string &dir, std::string &old)
{
    if (!lf)
        lf = tmpfile();
    channels_reset();
    dirindex_reset();
    dirindex_on = state.range(0) != 0;
    old = std::filesystem::current_path();
    if (chdir(dir.c_str()) != 0) {
        state.SkipWithError("chdir");
        return false;
    }
    return true;
}

// The index of a directory changed within the last timestamp tick is read
// again at its next use: the figures are taken once it has settled.
void settle()
{
    usleep(50000);
}

void leave(const std::string &old)
{
    dirindex_on = true;
    rewind(lf);
    if (chdir(old.c_str()) != 0) {
    }
}

// Searches the whole directory for a directory NOSUCH, finds none.
void NamesResolveFullMiss(benchmark::State &state)
{
    std::string old;
    if (!enter(state, benchdir(), old))
        return;
    char out[PATHMAX];
    for (int i = 0; i < 2; i++) {
        char warm[256] = "0:NOSUCH/X";
        resolv_path(warm, out, PATH_FILE);
        settle();
    }
    for (auto _ : state) {
        char path[256] = "0:NOSUCH/X";
        int r = resolv_path(path, out, PATH_FILE);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out);
    }
    state.counters["entries/s"] =
        benchmark::Counter(static_cast<double>(ENTRIES + 2) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    leave(old);
}
BENCHMARK(NamesResolveFullMiss)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// Opens the host's last file by its exact name and closes it again.
void openlast(benchmark::State &state, const lookupdir &dir)
{
    std::string old;
    if (!enter(state, dir.path, old))
        return;
    // The first open builds the index; the figure is what every later one costs.
    char first[OPENNAME];
    snprintf(first, sizeof first, "%s", dir.last.c_str());
    for (int i = 0; i < 2; i++) {
        if (filebranch(0, first) == REPLY_OK)
            fclose(files[0]);
        channelmode[0] = MODE_CLOSED;
        snprintf(first, sizeof first, "%s", dir.last.c_str());
        settle();
    }
    for (auto _ : state) {
        char name[OPENNAME];
        snprintf(name, sizeof name, "%s", dir.last.c_str());
        if (filebranch(0, name) != REPLY_OK) {
            state.SkipWithError("not found");
            break;
        }
        fclose(files[0]);
        channelmode[0] = MODE_CLOSED;
        rewind(lf);
    }
    state.counters["index_bytes/entry"] =
        static_cast<double>(dirindex_memory()) / static_cast<double>(&dir == &largedir() ? LARGE + 2 : 3);
    leave(old);
}

// Saves a name that does not exist yet; scratches it outside the clock.
void savenew(benchmark::State &state, const lookupdir &dir)
{
    std::string old;
    if (!enter(state, dir.path, old))
        return;
    static char block[254];
    memset(block, 'y', sizeof block);
    for (int i = 0; i < 2; i++) {
        char first[OPENNAME] = "NEWNAME";
        filebranch(0, first); // builds the index, finds nothing
        settle();
    }
    for (auto _ : state) {
        char name[OPENNAME] = "NEWNAME";
        if (filebranch(1, name) != REPLY_WRITING) {
            state.SkipWithError("cannot save");
            break;
        }
        fwrite(block, 1, sizeof block, files[1]);
        fclose(files[1]);
        channelmode[1] = MODE_CLOSED;
        state.PauseTiming();
        char cmd[256] = "S:NEWNAME";
        commandchannel(cmd);
        rewind(lf);
        state.ResumeTiming();
    }
    leave(old);
}

void NamesOpenLastOf100000(benchmark::State &s) { openlast(s, largedir()); }
void NamesOpenOnlyOf1(benchmark::State &s) { openlast(s, onefiledir()); }
void NamesSaveNewIn100000(benchmark::State &s) { savenew(s, largedir()); }
void NamesSaveNewIn1(benchmark::State &s) { savenew(s, onefiledir()); }

BENCHMARK(NamesOpenLastOf100000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(NamesOpenOnlyOf1)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(NamesSaveNewIn100000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(NamesSaveNewIn1)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
