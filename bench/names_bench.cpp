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
//     that the directories keep their size;
//   - the same open right after another program (here: a plain open(2)
//     outside the clock) made a file in the directory, which it removes again
//     before the next (target: within 2x of the one-file directory);
//   - a pattern with a fixed start (FILE01234*, ten matches) in a directory
//     of 1,000,000 empty files beside the one-file directory (target: within
//     2x), with the index's memory per entry by its own count and by the
//     process's resident set.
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
constexpr int HUGE = 1000000;

// A directory of count files named prefixNNNNNN.prg, made once per process
// and removed at exit; each holds 16 bytes, or none when empty.
std::string makedir(const char *prefix, int count, bool empty = false)
{
    char tmpl[] = "/tmp/vantord-bench-XXXXXX";
    std::string d = mkdtemp(tmpl);
    for (int i = 0; i < count; i++) {
        char name[96];
        snprintf(name, sizeof name, "%s/%s%06d.prg", d.c_str(), prefix, i);
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (!empty && write(fd, name, 16) != 16) {
            }
            close(fd);
        }
    }
    return d;
}

void removeatexit(const std::string &d)
{
    static std::string dirs[4];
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

const lookupdir &hugedir()
{
    static lookupdir l = [] {
        std::string d = makedir("file", HUGE, true);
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

// Opens name for reading on channel 0 and closes it again; false when it is
// not found.
bool openclose(const std::string &name)
{
    char n[OPENNAME];
    snprintf(n, sizeof n, "%s", name.c_str());
    bool found = filebranch(0, n) == REPLY_OK;
    if (found)
        fclose(files[0]);
    channelmode[0] = MODE_CLOSED;
    rewind(lf);
    return found;
}

// The first open builds the index; the figure is what every later one costs.
void warmup(const std::string &name)
{
    for (int i = 0; i < 2; i++) {
        openclose(name);
        settle();
    }
}

// Opens the host's last file by its exact name and closes it again.
void openlast(benchmark::State &state, const lookupdir &dir)
{
    std::string old;
    if (!enter(state, dir.path, old))
        return;
    warmup(dir.last);
    for (auto _ : state) {
        if (!openclose(dir.last)) {
            state.SkipWithError("not found");
            break;
        }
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

// The resident set of the process, in bytes.
double rssbytes()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Opens the host's last file right after another program made a new file
// beside it; the new file is removed again outside the clock, and that
// removal too is seen by the next open.
void openafteradd(benchmark::State &state, const lookupdir &dir)
{
    std::string old;
    if (!enter(state, dir.path, old))
        return;
    warmup(dir.last);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        char added[64];
        snprintf(added, sizeof added, "outside%d.seq", n++ % 2);
        unlink(added);
        close(open(added, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        state.ResumeTiming();
        if (!openclose(dir.last)) {
            state.SkipWithError("not found");
            break;
        }
    }
    unlink("outside0.seq");
    unlink("outside1.seq");
    leave(old);
}

// Opens by a pattern of the last file's name with its last character a '*'.
void openpattern(benchmark::State &state, const lookupdir &dir, int entries)
{
    std::string pattern = dir.last.substr(0, dir.last.size() - 1) + "*";
    double before = rssbytes();
    std::string old;
    if (!enter(state, dir.path, old))
        return;
    warmup(pattern);
    // Taken at the first run only: memory freed by later runs stays with the
    // allocator and would hide what a rebuild takes.
    static double grown[2] = {-1, -1};
    double &grew = grown[&dir == &hugedir() ? 1 : 0];
    if (grew < 0 && state.range(0))
        grew = rssbytes() - before;
    for (auto _ : state) {
        if (!openclose(pattern)) {
            state.SkipWithError("not found");
            break;
        }
    }
    state.counters["index_bytes/entry"] = static_cast<double>(dirindex_memory()) / (entries + 2);
    if (state.range(0))
        state.counters["rss_bytes/entry"] = grew / (entries + 2);
    leave(old);
}

void NamesOpenLastOf100000(benchmark::State &s) { openlast(s, largedir()); }
void NamesOpenAfterAddIn100000(benchmark::State &s) { openafteradd(s, largedir()); }
void NamesOpenAfterAddIn1(benchmark::State &s) { openafteradd(s, onefiledir()); }
void NamesPatternOf1000000(benchmark::State &s) { openpattern(s, hugedir(), HUGE); }
void NamesPatternOf1(benchmark::State &s) { openpattern(s, onefiledir(), 1); }
void NamesOpenOnlyOf1(benchmark::State &s) { openlast(s, onefiledir()); }
void NamesSaveNewIn100000(benchmark::State &s) { savenew(s, largedir()); }
void NamesSaveNewIn1(benchmark::State &s) { savenew(s, onefiledir()); }

BENCHMARK(NamesOpenLastOf100000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(NamesOpenOnlyOf1)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(NamesSaveNewIn100000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(NamesSaveNewIn1)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(NamesOpenAfterAddIn100000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(NamesOpenAfterAddIn1)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The index is built first (/1), so that the resident set it adds is its own.
BENCHMARK(NamesPatternOf1000000)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(NamesPatternOf1)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
