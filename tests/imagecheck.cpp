// imagecheck.cpp: an independent consistency checker for D64, D71 and D81 images:
// free counts against bitmaps, legal loop-free chains of the right length, no
// sector used twice, the BAM allocated exactly where something is used.
#include "imagecheck.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace {

// Turns a track/sector pair into a byte offset for one image kind, treating the image as one flat
// run of 256-byte sectors. Tracks count from 1 and sectors from 0.
struct geometry {
    int kind;
    int tracks;
    int spt(int t) const
    {
        if (kind == 81)
            return 40;
        // The second side of a D71 repeats the zones of the first, so track 53 is looked up as
        // track 18 and has 19 sectors.
        int z = t > 35 ? t - 35 : t;
        return z < 18 ? 21 : z < 25 ? 19 : z < 31 ? 18 : 17;
    }
    // Sums the sectors of every earlier track: 18/0 on a D64 is 17 * 21 = 357 sectors in, byte
    // 0x16500. It checks no range, so call ok() first on anything read from the image.
    long at(int t, int s) const
    {
        long n = 0;
        for (int i = 1; i < t; i++)
            n += spt(i);
        return (n + s) * 256;
    }
    bool ok(int t, int s) const { return t >= 1 && t <= tracks && s >= 0 && s < spt(t); }
};

// A sector the server reserved ahead for a save: an empty end of chain with
// its mark in the data area, and nothing else.
bool reservedsector(const uint8_t *p)
{
    static const uint8_t mark[16] = {0x52, 0x45, 0x53, 0x45, 0x52, 0x56, 0x45, 0x44,
                                     0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0};
    if (p[0] != 0 || p[1] != 1 || memcmp(p + 2, mark, sizeof mark) != 0)
        return false;
    // Bytes 18 to 255 must be zero too, so a sector that merely begins with the mark is not taken
    // for a reservation.
    for (int i = 2 + static_cast<int>(sizeof mark); i < 256; i++)
        if (p[i])
            return false;
    return true;
}

std::string ts(int t, int s)
{
    return std::to_string(t) + "/" + std::to_string(s);
}

} // namespace

std::vector<uint8_t> slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

imagereport checkimage(const std::vector<uint8_t> &img, int kind)
{
    imagereport r;
    geometry g{kind, kind == 64 ? 35 : kind == 71 ? 70 : 80};
    // The last track's start plus its length is the full size, 683 * 256 = 174848 bytes for a D64.
    // With that much present, every position ok() accepts can be read; bytes beyond it are
    // ignored.
    if (img.size() < static_cast<size_t>(g.at(g.tracks, 0) + g.spt(g.tracks) * 256)) {
        r.faults.push_back("short image");
        return r;
    }
    auto sec = [&](int t, int s) { return &img[static_cast<size_t>(g.at(t, s))]; };
    int dirt = kind == 81 ? 40 : 18;

    // Where each track's count and bitmap live.
    auto count = [&](int t) -> int {
        // Each D81 track has six bytes, the count and then five of bitmap, from byte 16 on. Tracks
        // 41 to 80 start over in 40/2, so track 41 is at byte 16 there.
        if (kind == 81)
            return t <= 40 ? sec(40, 1)[16 + 6 * (t - 1)] : sec(40, 2)[16 + 6 * (t - 41)];
        if (t <= 35)
            return sec(18, 0)[4 * t];
        // Second-side counts are single bytes at the end of 18/0, track 36 at 0xDD and track 70 at
        // 0xFF. Their bitmaps are in 53/0, three bytes a track with no count between.
        return sec(18, 0)[0xDD + t - 36];
    };
    auto isfree = [&](int t, int s) -> bool {
        const uint8_t *b;
        if (kind == 81)
            b = t <= 40 ? sec(40, 1) + 17 + 6 * (t - 1) : sec(40, 2) + 17 + 6 * (t - 41);
        else if (t <= 35)
            b = sec(18, 0) + 4 * t + 1;
        else
            b = sec(53, 0) + 3 * (t - 36);
        // A set bit means free. Sector 10 is bit 2 of the second bitmap byte.
        return (b[s >> 3] >> (s & 7)) & 1;
    };

    std::set<long> used;
    // Claims a sector by its byte offset. A second claim is a fault, but the caller carries on, so
    // one pass reports each shared sector. What is claimed here is later compared with the BAM.
    auto use = [&](int t, int s, const std::string &who) {
        if (!used.insert(g.at(t, s)).second)
            r.faults.push_back(ts(t, s) + " used twice (" + who + ")");
    };
    // Follows a chain; gives its length, or -1 when it is illegal or loops.
    auto chain = [&](int t, int s, const std::string &who, int &last) -> int {
        std::set<long> seen;
        int n = 0;
        while (true) {
            if (!g.ok(t, s)) {
                r.faults.push_back(who + ": illegal link " + ts(t, s));
                return -1;
            }
            // This set belongs to one chain, while the claims span the whole image. Running into
            // another file's sectors is therefore reported and followed to its end; only coming
            // back to its own sectors stops the walk.
            if (!seen.insert(g.at(t, s)).second) {
                r.faults.push_back(who + ": loop at " + ts(t, s));
                return -1;
            }
            use(t, s, who);
            n++;
            const uint8_t *p = sec(t, s);
            // Track 0 marks the final sector, whose second byte is then the index of its last used
            // byte. The caller's last is set only here, so it means nothing after a -1.
            if (p[0] == 0) {
                last = p[1];
                return n;
            }
            t = p[0];
            s = p[1];
        }
    };

    // No chain leads to these sectors, as the directory chain starts after them, so they are
    // claimed by hand. Otherwise they would count as leaks.
    if (kind == 81) {
        use(40, 0, "header");
        use(40, 1, "bam");
        use(40, 2, "bam");
    } else {
        use(18, 0, "bam");
        if (kind == 71)
            use(53, 0, "bam");
    }
    // A relative file's side sectors (and a D81's super side sector): their
    // numbers, record length and group lists, and the data blocks they index,
    // which must begin with the file's chain. Pointers past the chain's end
    // are an index written ahead of a growth a crash cut short: those sectors
    // count as used. Gives the side sectors (and super side sector) counted.
    auto sidesectors = [&](const uint8_t *e, const std::string &name) -> int {
        std::vector<std::pair<int, int>> data, sides;
        std::set<long> walked;
        // The caller has already claimed this chain, so it is walked again without use(), only to
        // keep its blocks in order for comparison with the index.
        for (int t = e[3], s = e[4]; g.ok(t, s) && walked.insert(g.at(t, s)).second;) {
            data.push_back({t, s});
            const uint8_t *q = sec(t, s);
            t = q[0];
            s = q[1];
            if (!t)
                break;
        }
        std::string who = name + " side sectors";
        int t = e[0x15], s = e[0x16], extra = 0;
        if (e[0x17] < 1 || e[0x17] > 254)
            r.faults.push_back(name + ": record length " + std::to_string(e[0x17]));
        if (kind == 81) {
            if (!g.ok(t, s)) {
                r.faults.push_back(who + ": illegal super side sector " + ts(t, s));
                return 0;
            }
            use(t, s, who);
            extra = 1;
            const uint8_t *sp = sec(t, s);
            if (sp[2] != 0xFE && sp[2] != 0xFF)
                r.faults.push_back(who + ": super side sector mark " + std::to_string(sp[2]));
            // The super side sector's own link leads to the first side sector; from here both
            // layouts are handled alike.
            t = sp[0];
            s = sp[1];
        }
        std::set<long> seen;
        while (true) {
            if (!g.ok(t, s) || !seen.insert(g.at(t, s)).second) {
                r.faults.push_back(who + ": bad link " + ts(t, s));
                return extra + static_cast<int>(sides.size());
            }
            use(t, s, who);
            sides.push_back({t, s});
            const uint8_t *q = sec(t, s);
            if (!q[0])
                break;
            t = q[0];
            s = q[1];
        }
        // A D81 has up to 126 groups of six, 756 side sectors; the other formats have a single
        // group.
        if (sides.size() > (kind == 81 ? 6u * 126 : 6u))
            r.faults.push_back(who + ": " + std::to_string(sides.size()) + " of them");
        size_t indexed = 0;
        for (size_t j = 0; j < sides.size(); j++) {
            const uint8_t *q = sec(sides[j].first, sides[j].second);
            std::string at = who + " " + std::to_string(j);
            // Numbers restart in each group: side sector 7 carries number 1.
            if (q[2] != j % 6 || q[3] != e[0x17])
                r.faults.push_back(at + ": number " + std::to_string(q[2]) + ", record length " +
                                   std::to_string(q[3]));
            // The group's list; a later one may be missing while the group grows.
            for (size_t m = 0; m < 6; m++) {
                size_t k = j / 6 * 6 + m;
                int lt = q[4 + 2 * m], ls = q[5 + 2 * m];
                // Entries up to and including this side sector must match the chain, later ones
                // may still have track 0, and those past the last side sector must be 0/0. For j =
                // 7 and m = 2, k is 8, the third of the second group.
                bool right = k < sides.size() ? (lt == sides[k].first && ls == sides[k].second) || (k > j && !lt)
                                              : !lt && !ls;
                if (!right)
                    r.faults.push_back(at + ": lists " + ts(lt, ls) + " as side sector " + std::to_string(k));
            }
            int pointers = 120;
            if (!q[0]) {
                // In the last side sector this byte is the index of the last byte in use. Pointers
                // are pairs from byte 16 on, so it is odd: 15 means none, 17 one and 255 all 120.
                if (q[1] < 15 || (q[1] & 1) == 0)
                    r.faults.push_back(at + ": last byte " + std::to_string(q[1]));
                pointers = (q[1] - 15) / 2;
            }
            // The block number runs on across side sectors, so the second one's first pointer is
            // block 120.
            for (int b = 0; b < pointers; b++, indexed++) {
                int pt = q[16 + 2 * b], ps = q[17 + 2 * b];
                if (indexed < data.size()) {
                    if (pt != data[indexed].first || ps != data[indexed].second)
                        r.faults.push_back(at + ": block " + std::to_string(indexed) + " is " + ts(pt, ps) +
                                           ", the chain has " + ts(data[indexed].first, data[indexed].second));
                } else if (!g.ok(pt, ps)) {
                    r.faults.push_back(at + ": block " + std::to_string(indexed) + " " + ts(pt, ps));
                } else {
                    use(pt, ps, who + " (ahead)");
                }
            }
        }
        if (indexed < data.size())
            r.faults.push_back(who + " index " + std::to_string(indexed) + " of " + std::to_string(data.size()) +
                               " blocks");
        if (kind == 81) {
            const uint8_t *sp = sec(e[0x15], e[0x16]);
            for (size_t gi = 0; gi < 126; gi++) {
                int lt = sp[3 + 2 * gi], ls = sp[4 + 2 * gi];
                size_t k = gi * 6;
                // Entry gi names the first side sector of its group, number 6 * gi. The first
                // group must be listed; a later one may still have track 0.
                bool right = k < sides.size() ? (lt == sides[k].first && ls == sides[k].second) || (gi && !lt)
                                              : !lt && !ls;
                if (!right)
                    r.faults.push_back(who + ": super side sector lists " + ts(lt, ls) + " for group " +
                                       std::to_string(gi));
            }
        }
        // The caller adds this to the chain's length, because a relative file's block count
        // includes its side sectors.
        return extra + static_cast<int>(sides.size());
    };

    int last = 0;
    int dt = dirt, ds = kind == 81 ? 3 : 1;
    // Without a legal directory the files cannot be found and every sector of theirs would look
    // like a leak, so the BAM is not compared and blocksfree stays -1.
    if (chain(dt, ds, "directory", last) < 0)
        return r;
    // Entries, following the directory chain again.
    std::set<long> seen;
    while (g.ok(dt, ds) && seen.insert(g.at(dt, ds)).second) {
        const uint8_t *p = sec(dt, ds);
        for (int i = 0; i < 8; i++) {
            const uint8_t *e = p + 32 * i;
            uint8_t type = e[2];
            // An empty entry claims nothing, so sectors it left allocated turn up as leaks.
            if (type == 0)
                continue;
            std::string name(reinterpret_cast<const char *>(e + 5), 16);
            // Names are padded with 0xA0. A full 16-character name has none, and find's npos then
            // keeps it whole.
            name = name.substr(0, name.find('\xA0'));
            unsigned blocks = e[30] | e[31] << 8;
            // A partition's sectors hold no chain of its own to follow, so the entry's block count
            // sets the length and the range runs on from one track into the next.
            if ((type & 7) == 5) { // a partition: a linear range
                int t = e[3], s = e[4];
                for (unsigned b = 0; b < blocks && g.ok(t, s); b++) {
                    use(t, s, name);
                    if (++s == g.spt(t))
                        s = 0, t++;
                }
                continue;
            }
            bool closed = type & 0x80;
            // An unclosed file still claims its sectors, but its length and last byte are not held
            // against it.
            r.splats += !closed;
            int n = chain(e[3], e[4], name, last);
            if (n >= 0 && (type & 7) == 4) {
                n += sidesectors(e, name);
                if (closed && static_cast<unsigned>(n) != blocks)
                    r.lagging.push_back(name);
                continue;
            }
            if (n >= 0 && closed && static_cast<unsigned>(n) != blocks)
                r.faults.push_back(name + ": " + std::to_string(n) + " sectors, entry says " +
                                   std::to_string(blocks));
            // Data starts at byte 2, so a smaller index means a final sector without any.
            if (n >= 0 && closed && last < 2)
                r.faults.push_back(name + ": last byte pointer " + std::to_string(last));
            // While a file is being replaced, the entry also points to the new chain. Claiming it
            // keeps those sectors from counting as leaks.
            if ((type & 0x20) && e[0x1C])
                chain(e[0x1C], e[0x1D], name + " (replacement)", last);
        }
        if (p[0] == 0)
            break;
        dt = p[0];
        ds = p[1];
    }

    int lastbam = kind == 64 ? 35 : g.tracks;
    r.blocksfree = 0;
    for (int t = 1; t <= lastbam; t++) {
        int bits = 0;
        for (int s = 0; s < g.spt(t); s++) {
            bool f = isfree(t, s);
            bits += f;
            bool u = used.count(g.at(t, s)) != 0;
            if (f && u)
                r.faults.push_back(ts(t, s) + " used but free in the BAM");
            // The second side's directory track may hold free sectors.
            if (!f && !u && !(kind == 71 && t == 53))
                (reservedsector(sec(t, s)) ? r.reserved : r.leaks)++;
        }
        // A count in another sector than its bitmap cannot change with it:
        // one below it only hides free sectors until a validate recounts.
        if (kind == 71 && t > 35 && count(t) < bits)
            r.lags++;
        else if (bits != count(t))
            r.faults.push_back("track " + std::to_string(t) + ": count " + std::to_string(count(t)) +
                               ", bitmap " + std::to_string(bits));
        // Directory tracks are left out, so an empty D64 gives 683 - 19 = 664. The sum takes the
        // stored counts, not the bitmaps, so a lagging D71 count lowers it.
        if (t != dirt && !(kind == 71 && t == 53))
            r.blocksfree += count(t);
    }
    return r;
}

// ---------------------------------------------------------------- fixtures

namespace {

// The same seed gives the same bytes on every run, as unsigned arithmetic wraps by definition.
// Seed 1 starts with 0xC6.
std::string noise(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

std::string tempdir()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array. The caller
    // removes the directory.
    char tmpl[] = "/tmp/vantord-img-XXXXXX";
    return mkdtemp(tmpl);
}

} // namespace

const std::map<std::string, std::string> &sources()
{
    // The sizes probe sector edges: 254 bytes fill one sector's data area exactly, 255 spill a
    // single byte into a second, and 30000 take 119 sectors.
    static const std::map<std::string, std::string> s = {
        {"hello.prg", "\x01\x08" + noise(120, 1)},
        {"b254.prg", noise(254, 2)},
        {"b255.prg", noise(255, 3)},
        {"big.prg", noise(30000, 4)},
        {"notes.seq", "SOME NOTES\rAND MORE"},
    };
    return s;
}

void putsources(const std::string &dir)
{
    for (const auto &[name, bytes] : sources())
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

int quiet(const std::string &cmd)
{
    int r = system((cmd + " >/dev/null 2>&1").c_str());
    // A command killed by a signal, or a shell that could not be started, gives -1, which no exit
    // status can equal.
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

bool buildimage(const std::string &dir, const std::string &name, int kind,
                const std::vector<std::string> &files)
{
    // The cd lets image and sources go by bare name. Directory and image name stand in single
    // quotes, so neither may contain one.
    std::string cmd = "cd '" + dir + "' && ";
    if (kind == 64) {
        cmd += "cc1541 -q -n 'test disk' -i 'ab 2a'";
        for (const auto &f : files) {
            std::string base = f.substr(0, f.find('.'));
            cmd += " -f " + base + (f.ends_with(".seq") ? " -T SEQ" : "") + " -w " + f;
        }
        cmd += " '" + name + "'";
    } else {
        cmd += std::string("cbmconvert -D") + (kind == 71 ? "7" : "8") + " '" + name + "' -n";
        for (const auto &f : files)
            cmd += " " + f;
    }
    return quiet(cmd) == 0;
}

std::string validate(const std::string &path)
{
    std::string dir = tempdir();
    // The tool works on a copy, so nothing it does can alter the image under test.
    std::filesystem::copy_file(path, dir + "/copy.d64");
    std::string out = dir + "/out";
    int r = system(("cc1541 -q -V '" + dir + "/copy.d64' >'" + out + "' 2>&1").c_str());
    auto text = slurp(out);
    std::filesystem::remove_all(dir);
    if (WIFEXITED(r) && WEXITSTATUS(r) == 0)
        return "";
    // A failure without output still gives text, since an empty string means sound.
    return text.empty() ? "cc1541 failed" : std::string(text.begin(), text.end());
}

std::map<std::string, std::string> extract(const std::string &path)
{
    std::string dir = tempdir();
    // The command changes directory first, so a relative path would no longer lead to the image.
    std::string abs = std::filesystem::absolute(path);
    quiet("cd '" + dir + "' && cbmconvert -N -d '" + abs + "'");
    std::map<std::string, std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        auto b = slurp(e.path());
        out[e.path().filename()] = std::string(b.begin(), b.end());
    }
    std::filesystem::remove_all(dir);
    return out;
}

// Reads without checking: the image must have its full size, and closed and blocks keep their old
// values when no entry matches.
std::string chainbytes(const std::vector<uint8_t> &img, int kind, const std::string &name, bool &closed,
                       unsigned &blocks)
{
    geometry g{kind, kind == 64 ? 35 : kind == 71 ? 70 : 80};
    auto sec = [&](int t, int s) { return &img[static_cast<size_t>(g.at(t, s))]; };
    int dt = kind == 81 ? 40 : 18, ds = kind == 81 ? 3 : 1;
    // The cap ends a looping directory; even a D81's has only the 37 sectors 40/3 to 40/39.
    for (int n = 0; n < 40 && g.ok(dt, ds); n++) {
        const uint8_t *p = sec(dt, ds);
        for (int i = 0; i < 8; i++) {
            const uint8_t *e = p + 32 * i;
            std::string en(reinterpret_cast<const char *>(e + 5), 16);
            if (!e[2] || en.substr(0, en.find('\xA0')) != name)
                continue;
            closed = e[2] & 0x80;
            blocks = e[30] | e[31] << 8;
            std::string out;
            // 3200 is every sector of a D81, 80 * 40, so a looping chain ends as well.
            for (int t = e[3], s = e[4], k = 0; g.ok(t, s) && k < 3200; k++) {
                const uint8_t *q = sec(t, s);
                // end is one past the last used byte. For the 122 bytes of hello.prg the index is
                // 123, end is 124, and 124 - 2 gives the length back.
                int end = q[0] ? 256 : q[1] + 1;
                out.append(reinterpret_cast<const char *>(q) + 2, end > 2 ? end - 2 : 0);
                if (!q[0])
                    break;
                t = q[0];
                s = q[1];
            }
            return out;
        }
        dt = p[0];
        ds = p[1];
    }
    return "";
}
