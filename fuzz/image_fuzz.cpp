// image_fuzz.cpp: libFuzzer target that serves a short script of requests
// inside a disk image (D64, D71 or D81) over the same in-memory port as the
// line fuzzer, and checks that the server never breaks a sound image.
//
// Input:
//   byte 0   bits 0-2 the image format (FORMATS below); bit 3 the image file
//            is read-only; bit 4 the run starts outside the image (the script
//            must enter it)
//   byte 1   the script's length L
//   L bytes  the script: operations of one to three bytes (see OPS)
//   the rest the image's sectors that are not all zeros, each as its index
//            in the file (two bytes, low first) and its 256 bytes; the error
//            bytes count as sectors too. The image, the format's exact size
//            with every other sector zero, is stored as img.d64, img.d71 or
//            img.d81 two directories below the base, where the run starts.
//            (Whole images would make every input 175 KB to 800 KB, and
//            libFuzzer keeps its corpus in memory.)
//
// Names in the script come from the image's own directory (so that loads,
// replaces and scratches meet files) or from a small pool of fixed ones. The
// custom mutator keeps this layout: it mutates the script, the directory
// track, the BAM or any sector, and makes structural changes a byte flip
// rarely finds (relinked directory sectors, the last directory sector moved
// off its track, entries pointed at other chains, side sectors that lie:
// another number or record length, a block in the BAM, a loop), then often
// makes the BAM agree with the chains again, so that writes get past the
// server's check.
//
// After the run, in a writable image (a 35-track D64, a D71, a D81): if the
// tests' independent checker found the image sound before, it must find it
// sound after, and when the script does not scratch, every file closed
// before must still load the same bytes or, where a replace of it was closed,
// what that replace wrote, and every closed file that was not there before
// must be a save the client closed; every closed relative file must still be
// there with its record length (its records are the script's to change). Any
// other image (a 40-track D64, or a read-only file) must be left byte for
// byte as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "imagecheck.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxsize);

namespace {

// ---------------------------------------------------------------- formats

struct format {
    const char *host;    // the host file's name
    const char *ext;     // its extension as the client types it
    size_t size;
    int kind;            // 64, 71 or 81, as the checker names them
    int tracks;
    bool writable;       // the server writes into it
};

const format FORMATS[8] = {
    {"img.d64", "D64", 174848, 64, 35, true},
    {"img.d64", "D64", 175531, 64, 35, true},
    {"img.d64", "D64", 196608, 64, 40, false},
    {"img.d64", "D64", 197376, 64, 40, false},
    {"img.d71", "D71", 349696, 71, 70, true},
    {"img.d71", "D71", 351062, 71, 70, true},
    {"img.d81", "D81", 819200, 81, 80, true},
    {"img.d81", "D81", 822400, 81, 80, true},
};

constexpr int H_FORMAT = 7, H_READONLY = 8, H_OUTSIDE = 16;

int spt(const format &f, int t)
{
    if (f.kind == 81)
        return 40;
    // The D71's second side repeats the first side's zones; a 40-track
    // D64's extra tracks are all in the last zone.
    int z = f.kind == 71 && t > 35 ? t - 35 : t;
    return z <= 17 ? 21 : z <= 24 ? 19 : z <= 30 ? 18 : 17;
}

bool legalts(const format &f, int t, int s)
{
    return t >= 1 && t <= f.tracks && s >= 0 && s < spt(f, t);
}

size_t offsetof_ts(const format &f, int t, int s)
{
    size_t n = 0;
    for (int i = 1; i < t; i++)
        n += static_cast<size_t>(spt(f, i));
    return (n + static_cast<size_t>(s)) * 256;
}

int dirtrack(const format &f) { return f.kind == 81 ? 40 : 18; }
int firstdir(const format &f) { return f.kind == 81 ? 3 : 1; }

// The directory chain, each sector once, at most 800 sectors.
std::vector<std::pair<int, int>> dirchain(const format &f, const uint8_t *img)
{
    std::vector<std::pair<int, int>> out;
    std::vector<bool> seen(4000);
    int t = dirtrack(f), s = firstdir(f);
    while (legalts(f, t, s) && out.size() < 800) {
        size_t at = offsetof_ts(f, t, s);
        if (seen[at / 256])
            break;
        seen[at / 256] = true;
        out.push_back({t, s});
        t = img[at];
        s = img[at + 1];
    }
    return out;
}

// ---------------------------------------------------------------- input

struct input {
    unsigned header = 0;
    const uint8_t *script = nullptr;
    size_t scriptlen = 0;
    const uint8_t *image = nullptr;
    size_t imagelen = 0;
};

// Sector records of the input.
constexpr size_t RECORD = 2 + 256;

// Writes the image's sectors given by the input into img (f.size bytes, zero).
void decode(const input &in, std::vector<uint8_t> &img)
{
    for (size_t at = 0; at + RECORD <= in.imagelen; at += RECORD) {
        size_t k = in.image[at] | in.image[at + 1] << 8;
        if (k * 256 >= img.size())
            continue;
        memcpy(img.data() + k * 256, in.image + at + 2, std::min<size_t>(256, img.size() - k * 256));
    }
}

// The sector records of img; out gets them after what it holds.
void encode(const std::vector<uint8_t> &img, std::vector<uint8_t> &out)
{
    for (size_t k = 0; k * 256 < img.size(); k++) {
        size_t n = std::min<size_t>(256, img.size() - k * 256);
        const uint8_t *p = img.data() + k * 256;
        if (std::all_of(p, p + n, [](uint8_t b) { return b == 0; }))
            continue;
        out.push_back(static_cast<uint8_t>(k));
        out.push_back(static_cast<uint8_t>(k >> 8));
        out.insert(out.end(), p, p + n);
        out.insert(out.end(), 256 - n, 0);
    }
}

input split(const uint8_t *data, size_t size)
{
    input in;
    if (size >= 1)
        in.header = data[0];
    size_t l = size >= 2 ? data[1] : 0;
    size_t at = std::min<size_t>(2, size);
    in.script = data + at;
    in.scriptlen = std::min(l, size - at);
    at += in.scriptlen;
    in.image = data + at;
    in.imagelen = size - at;
    return in;
}

// ---------------------------------------------------------------- requests

std::vector<uint8_t> wire;

// What the script's saves may leave in the image, by the name each open
// names (as the image keeps it: without its drive, path or type, at most 16
// characters). Only a client's close ends a save: a replacement closed so may
// give its file the blocks that went through its channel (those the server
// took, so any of them in order), and nothing else may; a save never closed
// leaves no closed file.
struct channelsave {
    bool open = false;
    bool replace = false;
    std::vector<std::string> names; // every way the server may read the name
    std::vector<std::string> blocks;
};
channelsave channelsaves[16];
std::map<std::string, std::vector<std::vector<std::string>>> replacedwith;
std::map<std::string, bool> closedbyclient;

// A name taken from a fuzzed directory may hold the separators itself: every
// reading of it counts, so that the checks never blame the server for the
// one the model did not take.
std::vector<std::string> storednames(const std::string &name)
{
    std::vector<std::string> out;
    for (size_t from = 0; from != std::string::npos;) {
        std::string rest = name.substr(from);
        out.push_back(rest.substr(0, 16));
        out.push_back(rest.substr(0, rest.find(',')).substr(0, 16));
        size_t colon = name.find(':', from);
        from = colon == std::string::npos ? colon : colon + 1;
    }
    return out;
}

void modelopen(int ch, const std::string &name)
{
    channelsave &c = channelsaves[ch & 15];
    c = channelsave{};
    if (ch == 15 || name.empty() || name[0] == '$' || name[0] == '#')
        return;
    c.open = true;
    c.replace = name[0] == '@' && name.find(':') != std::string::npos;
    c.names = storednames(name[0] == '@' ? name.substr(1) : name);
}

void modelwrite(int ch, size_t at, unsigned n)
{
    channelsave &c = channelsaves[ch & 15];
    if (c.open)
        c.blocks.emplace_back(wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + n));
}

void modelclose(int ch)
{
    channelsave &c = channelsaves[ch & 15];
    for (const std::string &name : c.names) {
        closedbyclient[name] = true;
        if (c.replace)
            replacedwith[name].push_back(c.blocks);
    }
    c = channelsave{};
}

void modelreset()
{
    for (channelsave &c : channelsaves)
        c = channelsave{};
    replacedwith.clear();
    closedbyclient.clear();
}

// Whether bytes is some of the blocks, in their order, one after another,
// or the single carriage return of a save that stored none.
bool madeofblocks(const std::string &bytes, const std::vector<std::string> &blocks)
{
    if (bytes == "\r")
        return true;
    std::vector<bool> reach(bytes.size() + 1);
    reach[0] = true;
    for (const std::string &b : blocks)
        for (size_t at = bytes.size() + 1; at-- > 0;)
            if (reach[at] && at + b.size() <= bytes.size() && bytes.compare(at, b.size(), b) == 0)
                reach[at + b.size()] = true;
    return reach[bytes.size()];
}

void put(std::initializer_list<int> bytes)
{
    for (int b : bytes)
        wire.push_back(static_cast<uint8_t>(b));
}

void putstr(const std::string &s)
{
    wire.insert(wire.end(), s.begin(), s.end());
}

void openreq(int ch, const std::string &name)
{
    modelopen(ch, name.substr(0, 255));
    put({0x4F, ch});
    putstr(name.substr(0, 255));
    put({0});
}

void readreq(int ch, unsigned n)
{
    put({0x52, ch, static_cast<int>(n & 0xFF), static_cast<int>(n >> 8), 0});
}

void writereq(int ch, unsigned n, unsigned seed)
{
    put({0x57, ch, static_cast<int>(n & 0xFF), static_cast<int>(n >> 8), 0});
    size_t at = wire.size();
    for (unsigned i = 0; i < n; i++)
        wire.push_back(static_cast<uint8_t>(seed + i * 7));
    modelwrite(ch, at, n);
    put({0});
}

// A command written to channel 15 as its data, so that it may hold zero bytes.
void commandwrite(const std::string &cmd)
{
    put({0x57, 15, static_cast<int>(cmd.size()), 0, 0});
    putstr(cmd);
    put({0});
}

void closereq(int ch)
{
    modelclose(ch);
    put({0x43, ch, 0});
}

// A read length from one script byte: small, a block's worth, or everything.
unsigned readlen(uint8_t b)
{
    return b >= 0xF0 ? 0xFFFF : b * 4u + 1;
}

// A write length: up to eight blocks, so that saves span sectors.
unsigned writelen(uint8_t b)
{
    return b * 8u;
}

const char *const POOL[8] = {"A", "NEW", "*", "?", "B*", "", "X,S", "ABCDEFGHIJKLMNOPQ"};

// The name a script byte stands for: below 0xC0 an entry of the image's
// directory (bits 0-5, with bits 6-7 choosing the name, its first letter and
// a star, or the name with its type), else a pool name.
std::string nameof(uint8_t b, const std::vector<std::string> &names, const std::vector<std::string> &types)
{
    if (b >= 0xC0 || names.empty())
        return POOL[b & 7];
    size_t i = (b & 0x3F) % names.size();
    switch (b >> 6) {
    case 1: return names[i].substr(0, 1) + "*";
    case 2: return names[i] + "," + types[i].substr(0, 1);
    default: return names[i];
    }
}

// What a script may do to the image, to tell which checks hold after it.
// What a script may have done beyond saving: scratches and replaces remove
// files, and raw sector writes, BAM changes and formats may leave anything.
enum : unsigned { DID_SCRATCH = 1, DID_REPLACE = 2, DID_RAW = 4 };

// The run starts this many directories below the base, and a script leaves
// at most this often: however it climbs, it stays inside the base.
constexpr int DEPTH = 2;
const char *const STARTDIR = "x/y";

// The operations, by the script byte modulo their count.
enum : int {
    OP_ENTER, OP_LISTING, OP_RAWLIST, OP_LOAD, OP_SAVE, OP_REPLACE, OP_SCRATCH, OP_INIT,
    OP_VALIDATE, OP_LEAVE, OP_OPENSAVE, OP_WRITE, OP_READ, OP_CLOSE, OP_STATUS, OP_OPENANY,
    OP_OPENREAD, OP_OPENREPLACE, OP_SECTOROPEN, OP_SECTORREAD, OP_SECTORWRITE, OP_POINTER, OP_BAMCHANGE,
    OP_FORMAT, OP_RELOPEN, OP_POSITION, OP_RELWRITE, OPS
};

// Turns the script into the client's bytes; returns what it may have done.
unsigned buildwire(const input &in, const format &f, const std::vector<std::string> &names,
                   const std::vector<std::string> &types)
{
    wire.clear();
    modelreset();
    unsigned did = 0;
    int leaves = 0;
    std::string img = "IMG";
    if (!(in.header & H_OUTSIDE))
        openreq(15, "CD:" + img);
    size_t i = 0;
    auto next = [&]() -> uint8_t { return i < in.scriptlen ? in.script[i++] : 0; };
    while (i < in.scriptlen) {
        int op = next() % OPS;
        uint8_t a = next();
        switch (op) {
        case OP_ENTER: {
            const std::string how[3] = {"CD:" + img, "CD:I*", "CD:" + img + "." + f.ext};
            openreq(15, how[a % 3]);
            break;
        }
        case OP_LISTING:
            openreq(0, (a & 1) ? "$:" + nameof(next(), names, types) : "$");
            readreq(0, readlen(a));
            closereq(0);
            break;
        case OP_RAWLIST:
            openreq(2 + a % 3, "$");
            readreq(2 + a % 3, readlen(static_cast<uint8_t>(a | 0xF0)));
            closereq(2 + a % 3);
            break;
        case OP_LOAD:
            openreq(0, nameof(next(), names, types));
            readreq(0, readlen(a));
            closereq(0);
            break;
        case OP_SAVE:
            openreq(1, nameof(next(), names, types));
            writereq(1, writelen(a), a);
            closereq(1);
            break;
        case OP_REPLACE:
            did |= DID_REPLACE;
            openreq(1, "@0:" + nameof(next(), names, types));
            writereq(1, writelen(a), a);
            closereq(1);
            break;
        case OP_SCRATCH:
            did |= DID_SCRATCH;
            openreq(15, ((a & 1) ? "S0:" : "S:") + nameof(next(), names, types));
            break;
        case OP_INIT: openreq(15, "I"); break;
        case OP_VALIDATE: openreq(15, "V"); break;
        case OP_LEAVE: {
            const char *how[3] = {"CD\x5f", "CD:\x5f", "CD:.."};
            if (leaves++ < DEPTH)
                openreq(15, how[a % 3]);
            break;
        }
        case OP_OPENSAVE:
            openreq(2 + a % 3, nameof(next(), names, types) + ",S,W");
            break;
        case OP_WRITE:
            writereq(1 + a % 4, writelen(next()), a);
            break;
        case OP_READ: {
            int ch = a % 6 == 5 ? 15 : a % 6;
            readreq(ch, readlen(next()));
            break;
        }
        case OP_CLOSE: closereq(a % 6 == 5 ? 15 : a % 6); break;
        case OP_STATUS: readreq(15, 255); break;
        case OP_OPENANY:
            openreq(a % 15, nameof(next(), names, types));
            break;
        case OP_OPENREAD:
            openreq(2 + a % 3, nameof(next(), names, types) + ",S,R");
            break;
        case OP_OPENREPLACE:
            did |= DID_REPLACE;
            openreq(2 + a % 3, "@:" + nameof(next(), names, types) + ",S,W");
            break;
        // Sector access: tracks and sectors past every disk's end among them,
        // with the separators a client may use.
        case OP_SECTOROPEN: openreq(2 + a % 3, (a & 8) ? "#" : "#1"); break;
        case OP_SECTORREAD: {
            const char *how[3] = {"U1:", "B-R ", "UA:"};
            openreq(15, how[a % 3] + std::to_string(2 + next() % 4) + " 0 " + std::to_string(next() % 90) + "," +
                            std::to_string(next() % 45));
            break;
        }
        case OP_SECTORWRITE:
            did |= DID_RAW;
            openreq(15, ((a & 1) ? "U2:" : "B-W:") + std::to_string(2 + next() % 4) + ",0," +
                            std::to_string(next() % 90) + "," + std::to_string(next() % 45));
            break;
        case OP_POINTER: openreq(15, "B-P:" + std::to_string(2 + a % 4) + " " + std::to_string(next())); break;
        case OP_BAMCHANGE:
            did |= DID_RAW;
            openreq(15, ((a & 1) ? "B-A:0 " : "B-F:0 ") + std::to_string(next() % 90) + " " +
                            std::to_string(next() % 45));
            break;
        case OP_FORMAT:
            did |= DID_RAW;
            openreq(15, (a & 1) ? "N:FUZZ,ZZ" : "N:FUZZ");
            break;
        // Relative files: opened or made with a record length (none, zero,
        // any byte), positioned by P with records up to 65535 and any byte in
        // the record, and written a record at a time.
        case OP_RELOPEN: {
            std::string name = nameof(next(), names, types);
            uint8_t len = next();
            openreq(2 + a % 3, name + (a & 0x80 ? ",L" : ",L," + std::string(1, static_cast<char>(len))));
            break;
        }
        case OP_POSITION: {
            uint8_t lo = next(), hi = next(), pos = next();
            std::string p = {'P', static_cast<char>(96 + 2 + a % 3), static_cast<char>(lo),
                             static_cast<char>(a & 0x40 ? hi : hi % 4), static_cast<char>(pos)};
            commandwrite(a & 0x80 ? p.substr(0, 2 + a % 4) : p);
            break;
        }
        case OP_RELWRITE: writereq(2 + a % 3, 1 + next() % 64u, a); break;
        }
    }
    return did;
}

// ---------------------------------------------------------------- checks

// The directory's names and types as the client types them (cut at the first
// 0xA0 or zero byte), in directory order, at most 64.
void listnames(const format &f, const std::vector<uint8_t> &img, std::vector<std::string> &names,
               std::vector<std::string> &types)
{
    static const char *const TYPES[8] = {"DEL", "SEQ", "PRG", "USR", "REL", "CBM", "???", "???"};
    for (auto [t, s] : dirchain(f, img.data())) {
        const uint8_t *p = &img[offsetof_ts(f, t, s)];
        for (int e = 0; e < 8 && names.size() < 64; e++) {
            const uint8_t *slot = p + 32 * e;
            if (!slot[2])
                continue;
            std::string n;
            for (int k = 0; k < 16 && slot[5 + k] != 0xA0 && slot[5 + k] != 0; k++)
                n += static_cast<char>(slot[5 + k]);
            names.push_back(n);
            types.push_back(TYPES[slot[2] & 7]);
        }
    }
}

// Every closed file with a legal, loop-free chain, by its 16-byte name field;
// names that occur twice are left out.
std::map<std::string, std::string> closedfiles(const format &f, const std::vector<uint8_t> &img)
{
    std::map<std::string, std::string> out;
    std::map<std::string, int> count;
    for (auto [t, s] : dirchain(f, img.data())) {
        const uint8_t *p = &img[offsetof_ts(f, t, s)];
        for (int e = 0; e < 8; e++) {
            const uint8_t *slot = p + 32 * e;
            if (!slot[2])
                continue;
            std::string name(reinterpret_cast<const char *>(slot + 5), 16);
            if (++count[name] > 1 || !(slot[2] & 0x80) || (slot[2] & 7) == 0 || (slot[2] & 7) > 3)
                continue;
            std::string bytes;
            std::vector<bool> seen(4000);
            int ct = slot[3], cs = slot[4];
            bool ok = false;
            while (legalts(f, ct, cs)) {
                size_t at = offsetof_ts(f, ct, cs);
                if (seen[at / 256])
                    break;
                seen[at / 256] = true;
                const uint8_t *q = &img[at];
                int end = q[0] ? 256 : q[1] + 1;
                bytes.append(reinterpret_cast<const char *>(q) + 2, end > 2 ? end - 2 : 0);
                if (!q[0]) {
                    ok = q[1] >= 2;
                    break;
                }
                ct = q[0];
                cs = q[1];
            }
            if (ok)
                out[name] = bytes;
        }
    }
    for (auto &[name, n] : count)
        if (n > 1)
            out.erase(name);
    return out;
}

// Every closed relative file by its 16-byte name field, with its record length.
std::map<std::string, int> relfiles(const format &f, const std::vector<uint8_t> &img)
{
    std::map<std::string, int> out;
    for (auto [t, s] : dirchain(f, img.data())) {
        const uint8_t *p = &img[offsetof_ts(f, t, s)];
        for (int e = 0; e < 8; e++) {
            const uint8_t *slot = p + 32 * e;
            if ((slot[2] & 0x87) == 0x84)
                out[std::string(reinterpret_cast<const char *>(slot + 5), 16)] = slot[0x17];
        }
    }
    return out;
}

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    fprintf(stderr, "image_fuzz: %s: %s\n", what, detail.c_str());
    __builtin_trap();
}

// The image file as the run left it; empty when it is gone. (The tests'
// stream reader takes a byte at a time, which costs more than the run.)
std::vector<uint8_t> readback(const char *path, size_t max)
{
    std::vector<uint8_t> out(max + 1);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    size_t got = 0;
    ssize_t n;
    while (got < out.size() && (n = read(fd, out.data() + got, out.size() - got)) > 0)
        got += static_cast<size_t>(n);
    close(fd);
    out.resize(got);
    return out;
}

} // namespace

// What the fuzzer judges is what lands in the image, not whether it reached
// the disk: syncing every step of every save would leave a few runs a second.
extern "C" int fdatasync(int) { return 0; }
extern "C" int fsync(int) { return 0; }

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    harness_init("image");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in = split(data, size);
    const format &f = FORMATS[in.header & H_FORMAT];
    std::vector<uint8_t> before(f.size, 0);
    decode(in, before);

    std::vector<std::string> names, types;
    listnames(f, before, names, types);
    unsigned did = buildwire(in, f, names, types);

    harness_enterbase();
    if (mkdir("x", 0755) != 0 || mkdir(STARTDIR, 0755) != 0 || chdir(STARTDIR) != 0)
        abort();
    {
        std::ofstream out(f.host, std::ios::binary);
        out.write(reinterpret_cast<const char *>(before.data()), static_cast<std::streamsize>(before.size()));
        if (!out)
            return 0;
    }
    bool readonly = in.header & H_READONLY;
    if (readonly)
        chmod(f.host, 0444);
    harness_run(wire.data(), wire.size(), portfaults{}, false);

    std::vector<uint8_t> after = readback(f.host, f.size);
    // A fuzzed scratch outside the image may have deleted it.
    if (after.empty())
        return 0;
    if (after.size() != before.size())
        fail("size changed", std::to_string(before.size()) + " -> " + std::to_string(after.size()));
    if (!f.writable || readonly) {
        if (after != before)
            fail("an image the server does not write changed", f.host);
        return 0;
    }
    // Raw sector writes and BAM changes are the client's to answer for.
    if (did & DID_RAW)
        return 0;
    imagereport was = checkimage(before, f.kind);
    if (!was.faults.empty())
        return 0;
    imagereport now = checkimage(after, f.kind);
    if (!now.faults.empty())
        fail("a sound image was left unsound", now.faults.front());
    if (did & DID_SCRATCH)
        return 0;
    // A relative file stays, with its record length, whatever its records became.
    std::map<std::string, int> oldrel = relfiles(f, before), currel = relfiles(f, after);
    for (auto &[name, len] : oldrel)
        if (!currel.count(name) || currel[name] != len)
            fail("a relative file vanished or changed its record length", name.substr(0, name.find('\xA0')));
    std::map<std::string, std::string> old = closedfiles(f, before), cur = closedfiles(f, after);
    for (auto &[name, bytes] : old) {
        std::string shown = name.substr(0, name.find('\xA0'));
        auto it = cur.find(name);
        if (it == cur.end())
            fail("a closed file vanished", shown);
        if (it->second == bytes)
            continue;
        // A replaced file holds its old bytes or what a closed replace of it
        // wrote, never a mix, and never what a dropped one wrote.
        bool whole = false;
        for (const auto &blocks : replacedwith[shown])
            whole = whole || madeofblocks(it->second, blocks);
        if (!whole)
            fail((did & DID_REPLACE) ? "a replaced file holds what no closed replace wrote" : "a closed file changed",
                 shown);
    }
    for (auto &[name, bytes] : cur) {
        std::string shown = name.substr(0, name.find('\xA0'));
        if (!old.count(name) && !closedbyclient[shown])
            fail("a save that no close ended left a closed file", shown);
    }
    return 0;
}

// ---------------------------------------------------------------- mutator

namespace {

// Makes the BAM of a D64 agree with the chains it holds: every sector of the
// directory and of each entry's chain (as far as it is legal and new) used,
// all others free, on tracks 1-35.
void fixbam(const format &f, uint8_t *img)
{
    std::vector<bool> used(4000);
    auto mark = [&](int t, int s) {
        size_t k = offsetof_ts(f, t, s) / 256;
        bool was = used[k];
        used[k] = true;
        return !was;
    };
    mark(18, 0);
    for (auto [t, s] : dirchain(f, img)) {
        mark(t, s);
        const uint8_t *p = img + offsetof_ts(f, t, s);
        for (int e = 0; e < 8; e++) {
            const uint8_t *slot = p + 32 * e;
            if (!slot[2] || (slot[2] & 7) == 5)
                continue;
            // A relative file's side sectors are a chain of their own.
            for (int k = 0; k < ((slot[2] & 7) == 4 ? 2 : 1); k++) {
                int ct = slot[k ? 0x15 : 3], cs = slot[k ? 0x16 : 4];
                for (int n = 0; n < 700 && legalts(f, ct, cs) && mark(ct, cs); n++) {
                    const uint8_t *q = img + offsetof_ts(f, ct, cs);
                    ct = q[0];
                    cs = q[1];
                }
            }
        }
    }
    uint8_t *bam = img + offsetof_ts(f, 18, 0);
    for (int t = 1; t <= 35; t++) {
        uint8_t *e = bam + 4 * t;
        e[0] = e[1] = e[2] = e[3] = 0;
        for (int s = 0; s < spt(f, t); s++)
            if (!used[offsetof_ts(f, t, s) / 256]) {
                e[0]++;
                e[1 + s / 8] |= static_cast<uint8_t>(1 << (s % 8));
            }
    }
}

// One structural change: relink a directory sector, move the last one off the
// directory track, or point an entry at another chain or give it another type.
void structural(const format &f, uint8_t *img, std::minstd_rand &rnd)
{
    auto chain = dirchain(f, img);
    if (chain.empty())
        return;
    auto [t, s] = chain[rnd() % chain.size()];
    uint8_t *p = img + offsetof_ts(f, t, s);
    auto randts = [&](int &rt, int &rs) {
        rt = 1 + static_cast<int>(rnd() % f.tracks);
        rs = static_cast<int>(rnd() % spt(f, rt));
    };
    switch (rnd() % 6) {
    case 0: { // relink: to itself, to the first, anywhere, or the end
        int rt, rs;
        randts(rt, rs);
        const int to[4][2] = {{t, s}, {dirtrack(f), firstdir(f)}, {rt, rs}, {0, 0xFF}};
        int k = static_cast<int>(rnd() % 4);
        p[0] = static_cast<uint8_t>(to[k][0]);
        p[1] = static_cast<uint8_t>(to[k][1]);
        break;
    }
    case 1: { // move the last directory sector to a sector off the directory track
        if (chain.size() < 2)
            return;
        auto [lt, ls] = chain.back();
        auto [pt, ps] = chain[chain.size() - 2];
        int nt, ns;
        randts(nt, ns);
        if (nt == dirtrack(f))
            return;
        memcpy(img + offsetof_ts(f, nt, ns), img + offsetof_ts(f, lt, ls), 256);
        memset(img + offsetof_ts(f, lt, ls), 0, 256);
        uint8_t *prev = img + offsetof_ts(f, pt, ps);
        prev[0] = static_cast<uint8_t>(nt);
        prev[1] = static_cast<uint8_t>(ns);
        break;
    }
    case 2: { // point an entry at another entry's chain or at a directory sector
        uint8_t *slot = p + 32 * (rnd() % 8);
        auto [dt, ds] = chain[rnd() % chain.size()];
        const uint8_t *other = img + offsetof_ts(f, dt, ds) + 32 * (rnd() % 8);
        if (rnd() % 2) {
            slot[3] = other[3];
            slot[4] = other[4];
        } else {
            slot[3] = static_cast<uint8_t>(dt);
            slot[4] = static_cast<uint8_t>(ds);
        }
        break;
    }
    case 3: { // another type byte: splat, locked, replacing, deleted, partition
        static const uint8_t TYPES[] = {0x00, 0x02, 0x81, 0x82, 0x83, 0x84, 0x85, 0xA2, 0xC2, 0x80, 0x22};
        uint8_t *slot = p + 32 * (rnd() % 8);
        slot[2] = TYPES[rnd() % sizeof TYPES];
        if (slot[2] & 0x20) {
            int rt, rs;
            randts(rt, rs);
            slot[0x1C] = static_cast<uint8_t>(rt);
            slot[0x1D] = static_cast<uint8_t>(rs);
        }
        break;
    }
    case 4: { // a file chain's link: to itself, to its start, or anywhere
        uint8_t *slot = p + 32 * (rnd() % 8);
        if (!legalts(f, slot[3], slot[4]))
            return;
        uint8_t *q = img + offsetof_ts(f, slot[3], slot[4]);
        int rt, rs;
        randts(rt, rs);
        if (rnd() % 2) {
            q[0] = slot[3];
            q[1] = slot[4];
        } else {
            q[0] = static_cast<uint8_t>(rt);
            q[1] = static_cast<uint8_t>(rs);
        }
        break;
    }
    case 5: { // side sectors that lie, or an entry made relative
        uint8_t *slot = p + 32 * (rnd() % 8);
        int bt = f.kind == 81 ? 40 : 18, bs = f.kind == 81 ? 1 : 0; // a BAM sector
        if ((slot[2] & 7) != 4) {
            slot[2] = 0x84;
            slot[0x15] = rnd() % 2 ? slot[3] : static_cast<uint8_t>(bt);
            slot[0x16] = rnd() % 2 ? slot[4] : static_cast<uint8_t>(bs);
            slot[0x17] = static_cast<uint8_t>(rnd());
            break;
        }
        if (rnd() % 3 == 0) {
            slot[0x17] = static_cast<uint8_t>(rnd()); // another record length in the entry
            break;
        }
        if (!legalts(f, slot[0x15], slot[0x16]))
            return;
        uint8_t *q = img + offsetof_ts(f, slot[0x15], slot[0x16]);
        int k = 16 + 2 * static_cast<int>(rnd() % 120);
        switch (rnd() % 5) {
        case 0: q[2] = static_cast<uint8_t>(rnd() % 8); break; // its number
        case 1: q[3] = static_cast<uint8_t>(rnd()); break;     // its record length
        case 2: q[k] = static_cast<uint8_t>(bt), q[k + 1] = static_cast<uint8_t>(bs); break;
        case 3: q[0] = slot[0x15], q[1] = slot[0x16]; break; // a loop
        case 4: q[1] = static_cast<uint8_t>(rnd()); break;   // its last byte
        }
        break;
    }
    }
}

std::vector<uint8_t> scratchpad, encoded;

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxsize, unsigned seed)
{
    std::minstd_rand rnd(seed ? seed : 1);
    input in = split(data, size);
    unsigned header = in.header;
    std::vector<uint8_t> script(in.script, in.script + in.scriptlen);
    const format &f = FORMATS[header & H_FORMAT];
    scratchpad.assign(f.size, 0);
    decode(in, scratchpad);
    unsigned what = rnd() % 16;
    if (what == 0) {
        header = rnd() % 256;
    } else if (what <= 5) {
        size_t n = script.size();
        script.resize(255);
        n = LLVMFuzzerMutate(script.data(), n, 255);
        script.resize(n);
    } else {
        uint8_t *img = scratchpad.data();
        if (what <= 12) {
            // A sector of the directory track (BAM and directory) twice as
            // often as one anywhere.
            int t, s;
            if (what <= 10) {
                t = what <= 9 ? dirtrack(f) : 1 + static_cast<int>(rnd() % f.tracks);
            } else {
                t = f.kind == 71 ? 53 : f.kind == 81 ? 40 : 18;
            }
            s = static_cast<int>(rnd() % spt(f, t));
            LLVMFuzzerMutate(img + offsetof_ts(f, t, s), 256, 256);
        } else {
            structural(f, img, rnd);
        }
        if (f.kind == 64 && (what >= 13 || rnd() % 2))
            fixbam(f, img);
    }
    encoded.assign({static_cast<uint8_t>(header), static_cast<uint8_t>(script.size())});
    encoded.insert(encoded.end(), script.begin(), script.end());
    encode(scratchpad, encoded);
    if (encoded.size() > maxsize)
        return LLVMFuzzerMutate(data, size, maxsize);
    memcpy(data, encoded.data(), encoded.size());
    return encoded.size();
}
