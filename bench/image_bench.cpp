// image_bench.cpp: listing, loading and saving inside D64 and D81 images beside
// the same work on host files, through the open branches the client reaches.
//
//     ninja -C BUILD vantord_bench && BUILD/vantord_bench --benchmark_filter=Image
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "channels/channels.h"
#include "commands/commands.h"
#include "disk/interp.h"
#include "image/image.h"
#include "link/log.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t BLOCKS100 = 100 * 254;

// full.d64 and full.d81 with full directories and a 100-block BIG, save.d64,
// save.d71 and save.d81 with BIG only (save.d71's first side all allocated,
// so that saves go to its second side, whose BAM spans two sectors), and
// host64 and host81 with the same files as host files; made once per process
// and removed at exit.
struct benchdirs {
    std::string root;
    bool ok = false;
};

const benchdirs &dirs()
{
    static benchdirs d = [] {
        benchdirs b;
        char tmpl[] = "/tmp/vantord-ibench-XXXXXX";
        b.root = mkdtemp(tmpl);
        std::string src = b.root + "/src";
        fs::create_directories(src);
        fs::create_directories(b.root + "/host64");
        fs::create_directories(b.root + "/host81");
        std::string big(BLOCKS100, 'x');
        std::ofstream(src + "/big.prg", std::ios::binary) << big;
        std::ofstream(b.root + "/host64/big.prg", std::ios::binary) << big;
        std::ofstream(b.root + "/host81/big.prg", std::ios::binary) << big;
        // Full directories: 144 entries on a D64, 296 on a D81.
        std::string c64 = "cd " + src + " && cc1541 -q -m -n full -i '01 2a' -f big -w big.prg";
        std::string c81 = "cd " + src + " && cbmconvert -D8 ../full.d81 -n big.prg";
        for (int i = 1; i < 296; i++) {
            char name[32];
            snprintf(name, sizeof name, "f%03d.prg", i);
            std::ofstream(src + "/" + name) << name;
            std::ofstream(b.root + "/host81/" + name) << name;
            if (i < 144) {
                std::ofstream(b.root + "/host64/" + name) << name;
                c64 += std::string(" -f ") + std::string(name, 4) + " -w " + name;
            }
            c81 += std::string(" ") + name;
        }
        c64 += " ../full.d64";
        // Saves go into an image with room in its directory.
        c64 += " && cc1541 -q -n save -i '02 2a' -f big -w big.prg ../save.d64";
        std::string c71 = "cd " + src + " && cbmconvert -D7 ../save.d71 -n big.prg && cbmconvert -D8 ../save.d81 -n big.prg";
        b.ok = system((c64 + " >/dev/null 2>&1").c_str()) == 0 && system((c81 + " >/dev/null 2>&1").c_str()) == 0 &&
               system((c71 + " >/dev/null 2>&1").c_str()) == 0;
        if (b.ok) {
            // Tracks 1-35 but 18: free count and bitmap in 18/0 (0x16500) all zero.
            std::fstream f(b.root + "/save.d71", std::ios::in | std::ios::out | std::ios::binary);
            for (int t = 1; t <= 35; t++) {
                if (t == 18)
                    continue;
                f.seekp(0x16500 + 4 * t);
                f.write("\0\0\0\0", 4);
            }
            b.ok = f.good();
        }
        atexit([] {
            std::error_code ec;
            fs::remove_all(dirs().root, ec);
        });
        return b;
    }();
    return d;
}

// Enters the directory or image the benchmark works in.
bool enter(benchmark::State &state, const std::string &where)
{
    if (!lf)
        lf = tmpfile();
    channels_reset();
    image_reset();
    if (!dirs().ok || chdir(dirs().root.c_str()) != 0) {
        state.SkipWithError("fixtures (cc1541, cbmconvert)");
        return false;
    }
    char cmd[256];
    snprintf(cmd, sizeof cmd, "CD:%s", where.c_str());
    commandchannel(cmd);
    return true;
}

// A fresh listing log each time keeps the log file from growing without end.
void quietlog()
{
    rewind(lf);
}

void listing(benchmark::State &state, const std::string &where)
{
    if (!enter(state, where))
        return;
    for (auto _ : state) {
        char name[OPENNAME] = "$";
        int r = listbranch(0, name);
        benchmark::DoNotOptimize(r);
        quietlog();
    }
}

void loading(benchmark::State &state, const std::string &where)
{
    if (!enter(state, where))
        return;
    static char block[254];
    for (auto _ : state) {
        char name[OPENNAME] = "BIG";
        if (filebranch(0, name) != REPLY_OK) {
            state.SkipWithError("no BIG");
            return;
        }
        // As the read command takes it: 254-byte blocks to the end.
        while (fread(block, 1, sizeof block, files[0]) == sizeof block) {
        }
        fclose(files[0]);
        channelmode[0] = MODE_CLOSED;
        quietlog();
    }
}

void saving(benchmark::State &state, const std::string &where)
{
    if (!enter(state, where))
        return;
    static char block[254];
    memset(block, 'y', sizeof block);
    for (auto _ : state) {
        char name[OPENNAME] = "NEW";
        if (filebranch(1, name) != REPLY_WRITING) {
            state.SkipWithError("cannot save");
            return;
        }
        // As the write command passes it on: each block written and flushed.
        for (int i = 0; i < 100; i++) {
            fwrite(block, 1, sizeof block, files[1]);
            fflush(files[1]);
        }
        fclose(files[1]);
        channelmode[1] = MODE_CLOSED;
        state.PauseTiming();
        char cmd[256] = "S:NEW";
        commandchannel(cmd);
        quietlog();
        state.ResumeTiming();
    }
}

void ImageListFullD64(benchmark::State &s) { listing(s, "FULL.D64"); }
void HostListSameEntries64(benchmark::State &s) { listing(s, "HOST64"); }
void ImageListFullD81(benchmark::State &s) { listing(s, "FULL.D81"); }
void HostListSameEntries81(benchmark::State &s) { listing(s, "HOST81"); }
void ImageLoad100BlocksD64(benchmark::State &s) { loading(s, "FULL.D64"); }
void ImageLoad100BlocksD81(benchmark::State &s) { loading(s, "FULL.D81"); }
void HostLoad100Blocks(benchmark::State &s) { loading(s, "HOST64"); }
void ImageSave100BlocksD64(benchmark::State &s) { saving(s, "SAVE.D64"); }
void ImageSave100BlocksD71SideTwo(benchmark::State &s) { saving(s, "SAVE.D71"); }
void ImageSave100BlocksD81(benchmark::State &s) { saving(s, "SAVE.D81"); }
void HostSave100Blocks(benchmark::State &s) { saving(s, "HOST64"); }

BENCHMARK(ImageListFullD64)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(HostListSameEntries64)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ImageListFullD81)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(HostListSameEntries81)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ImageLoad100BlocksD64)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ImageLoad100BlocksD81)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(HostLoad100Blocks)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ImageSave100BlocksD64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ImageSave100BlocksD71SideTwo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ImageSave100BlocksD81)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HostSave100Blocks)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
