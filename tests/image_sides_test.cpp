// image_sides_test.cpp: saving, replacing, scratching, formatting and
// validating inside D71 and D81 images: where the sectors go, what cbmconvert
// and the independent checker read back, and every state a power cut leaves.
#include <algorithm>
#include <random>
#include <sstream>

#include "image/store.h"
#include "imagetest.h"

namespace {

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The geometry of a D71 (kind 71) or a D81 (81), from the formats' layout.
int spt(int kind, int t)
{
    if (kind == 81)
        return 40;
    int z = t > 35 ? t - 35 : t;
    return z <= 17 ? 21 : z <= 24 ? 19 : z <= 30 ? 18 : 17;
}

size_t at(int kind, int t, int s)
{
    size_t n = 0;
    for (int i = 1; i < t; i++)
        n += static_cast<size_t>(spt(kind, i));
    return (n + static_cast<size_t>(s)) * 256;
}

// The t/s of every sector of the file named name, or with "$" the directory
// sectors after the first.
std::vector<std::string> chainof(const std::vector<uint8_t> &img, int kind, const std::string &name)
{
    std::vector<std::string> out;
    for (int dt = kind == 81 ? 40 : 18, ds = kind == 81 ? 3 : 1, n = 0; dt && n < 40; n++) {
        const uint8_t *p = &img[at(kind, dt, ds)];
        for (int i = 0; i < 8; i++) {
            const uint8_t *e = p + 32 * i;
            std::string en(reinterpret_cast<const char *>(e + 5), 16);
            if (!e[2] || en.substr(0, en.find('\xA0')) != name)
                continue;
            for (int t = e[3], s = e[4]; t && out.size() < 3200;) {
                out.push_back(std::to_string(t) + "/" + std::to_string(s));
                const uint8_t *q = &img[at(kind, t, s)];
                t = q[0];
                s = q[1];
            }
        }
        if (name == "$" && p[0])
            out.push_back(std::to_string(p[0]) + "/" + std::to_string(p[1]));
        dt = p[0];
        ds = p[1];
    }
    return out;
}

const struct kindcase {
    int kind;
    std::string image;
} KINDS[] = {{71, "t.d71"}, {81, "t.d81"}};

} // namespace

class ImageSides : public ImageTest {
protected:
    // image built from the sources given, entered.
    void fixture(const kindcase &k, const std::vector<std::string> &files)
    {
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        std::filesystem::remove(tmpdir + "/" + k.image);
        ASSERT_TRUE(buildimage(tmpdir, k.image, k.kind, files));
        ASSERT_EQ(command("CD:" + client(k.image)), OK);
    }
    // Fills the image built with hello.prg up to two sectors, the first two
    // of the first track a file is given, so that the next file runs from
    // there through every track below the directory track and then on to
    // the first one above it (a D71's second side, a D81's second BAM sector).
    void nearlyfull(const kindcase &k)
    {
        ASSERT_EQ(save(1, "LOW", noise(2 * 254, 6)), 0x04);
        ASSERT_EQ(save(1, "FILL", noise(FILL(k) * 254, 3), 65024), 0x04);
        ASSERT_EQ(command("S:LOW"), "01, FILES SCRATCHED,001,000,000,000\r");
    }
    // Blocks free below the crossing with hello.prg saved, but two.
    static size_t FILL(const kindcase &k) { return k.kind == 71 ? 661 : 1558; }
};

TEST_F(ImageSides, SavesReplacesAndScratchesReadBackEverywhere)
{
    for (const auto &k : KINDS) {
        SCOPED_TRACE(k.image);
        fixture(k, ALL);
        auto expected = sources();
        const std::string odd = noise(7777, 1), fresh = noise(3000, 2);
        ASSERT_EQ(save(1, "ODD", odd, 1000), 0x04);
        expected["odd.prg"] = odd;
        sound(k.image, k.kind, expected);
        ASSERT_EQ(save(5, "EMPTY,S,W", ""), 0x04);
        expected["empty.seq"] = "\r";
        sound(k.image, k.kind, expected);
        ASSERT_EQ(save(1, "@0:BIG", fresh), 0x04);
        expected["big.prg"] = fresh;
        sound(k.image, k.kind, expected);
        EXPECT_EQ(command("S:B25*"), "01, FILES SCRATCHED,002,000,000,000\r");
        expected.erase("b254.prg");
        expected.erase("b255.prg");
        sound(k.image, k.kind, expected);
        EXPECT_TRUE(load("ODD") == odd);
        EXPECT_TRUE(load("BIG") == fresh);
        // A sector allocated and used by nothing: validate frees it.
        ASSERT_EQ(command("B-A:0 1 5"), OK);
        EXPECT_EQ(checkimage(slurp(tmpdir + "/" + k.image), k.kind).leaks, 1);
        EXPECT_EQ(command("V"), OK);
        sound(k.image, k.kind, expected);
        EXPECT_EQ(command("N:FRESH,42"), OK);
        imagereport r = checkimage(slurp(tmpdir + "/" + k.image), k.kind);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        EXPECT_EQ(r.leaks, 0);
        EXPECT_EQ(r.blocksfree, k.kind == 71 ? 1328 : 3160);
        EXPECT_EQ(extract(tmpdir + "/" + k.image).size(), 0u);
        ASSERT_EQ(save(1, "AFTER", odd), 0x04);
        sound(k.image, k.kind, {{"after.prg", odd}});
    }
}

// Worked examples of the placement rule on an empty disk: the first block
// next to the directory track, then the drive's interleave (D71 6, D81 1)
// and the next track away; directory sectors at interleave 3 (D81 1).
TEST_F(ImageSides, SectorsArePlacedAsTheDriveDoes)
{
    const struct {
        kindcase k;
        size_t blocks;
        std::string a, b, dir;
    } cases[] = {
        {KINDS[0], 25,
         "17/0 17/6 17/12 17/18 17/2 17/8 17/14 17/20 17/4 17/10 17/16 17/1 17/7 17/13 17/19 17/3 17/9 "
         "17/15 17/5 17/11 17/17 16/1 16/7 16/13 16/19",
         "19/0 19/6 19/12", "18/4 18/7"},
        {KINDS[1], 45,
         "39/0 39/1 39/2 39/3 39/4 39/5 39/6 39/7 39/8 39/9 39/10 39/11 39/12 39/13 39/14 39/15 39/16 39/17 "
         "39/18 39/19 39/20 39/21 39/22 39/23 39/24 39/25 39/26 39/27 39/28 39/29 39/30 39/31 39/32 39/33 "
         "39/34 39/35 39/36 39/37 39/38 39/39 38/0 38/1 38/2 38/3 38/4",
         "41/0 41/1 41/2", "40/4 40/5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.k.image);
        fixture(c.k, {"hello.prg"});
        ASSERT_EQ(command("S:HELLO"), "01, FILES SCRATCHED,001,000,000,000\r");
        ASSERT_EQ(save(1, "A", noise(c.blocks * 254, 1), 254 * 10), 0x04);
        ASSERT_EQ(save(1, "B", noise(3 * 254, 2)), 0x04);
        auto img = slurp(tmpdir + "/" + c.k.image);
        EXPECT_EQ(chainof(img, c.k.kind, "A"), split(c.a));
        EXPECT_EQ(chainof(img, c.k.kind, "B"), split(c.b));
        for (int i = 0; i < 15; i++)
            ASSERT_EQ(save(1, "F" + std::to_string(i), "x"), 0x04);
        img = slurp(tmpdir + "/" + c.k.image);
        EXPECT_EQ(chainof(img, c.k.kind, "$"), split(c.dir));
        imagereport r = checkimage(img, c.k.kind);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        EXPECT_EQ(r.leaks, 0);
    }
}

// A D71's second side is never given track 53, and a full first side goes on
// to track 36; a D81 that runs out below its directory track goes on at 41.
TEST_F(ImageSides, AFullSideGoesOnToTheNext)
{
    const struct {
        kindcase k;
        std::string at; // where the next file's third block goes
    } cases[] = {{KINDS[0], "36/0"}, {KINDS[1], "41/1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.k.image);
        fixture(c.k, {"hello.prg"});
        nearlyfull(c.k);
        ASSERT_EQ(save(1, "NEXT", noise(3 * 254, 4), 254 * 3), 0x04);
        auto next = chainof(slurp(tmpdir + "/" + c.k.image), c.k.kind, "NEXT");
        ASSERT_EQ(next.size(), 3u);
        EXPECT_EQ(next[2], c.at);
        // The rest of the disk, up to the last block.
        size_t rest = (c.k.kind == 71 ? 1328 : 3160) - 1 - FILL(c.k) - 3;
        ASSERT_EQ(save(1, "REST", noise(rest * 254, 5), 65024), 0x04);
        auto img = slurp(tmpdir + "/" + c.k.image);
        auto all = chainof(img, c.k.kind, "REST");
        if (c.k.kind == 71) {
            EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string &ts) { return ts.rfind("53/", 0) == 0; }),
                      0);
        }
        imagereport r = checkimage(img, c.k.kind);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        EXPECT_EQ(r.leaks, 0);
        EXPECT_EQ(r.blocksfree, 0);
        EXPECT_EQ(openplain(1, "MORE"), 0x06);
        EXPECT_EQ(status(), FULL);
    }
}

// A power cut keeps every write before the last barrier and any selection of
// the writes after it. A save whose blocks cross a D71's sides (or a D81's
// two BAM sectors), its replacement and its scratch: every such state is
// sound by the checker and by the server's own check, and the file is a
// prefix of what was sent (a new one) or the old file or the new one whole.
TEST_F(ImageSides, EveryPowerCutAcrossTheBamSectorsLeavesASoundImage)
{
    const imagesyscalls real = imagesys;
    for (const auto &k : KINDS) {
        SCOPED_TRACE(k.image);
        fixture(k, {"hello.prg"});
        nearlyfull(k);
        // Saves, and commands with their status; a leaked sector above the
        // crossing for the validate to free.
        const struct {
            std::string open;
            size_t size, chunk;
            std::string status;
        } steps[] = {
            {"CROSS", 254 * 5, 254 * 3, ""},   // 2 blocks below the crossing, then 3 above
            {"@0:CROSS", 254 * 2, 254 * 2, ""}, // frees the old chain on both sides
            {"V", 0, 0, OK},
            {"S:CROSS", 0, 0, "01, FILES SCRATCHED,001,000,000,000\r"},
            {"CROSS", 254 * 5, 254 * 3, ""},
            {"N:FRESH", 0, 0, OK},
        };
        std::string path = tmpdir + "/" + k.image;
        unsigned seed = 20;
        for (const auto &c : steps) {
            SCOPED_TRACE(c.open);
            if (c.open == "V") {
                ASSERT_EQ(command("B-A:0 60 5"), OK);
            }
            std::vector<uint8_t> before = slurp(path);
            bool closed = false;
            unsigned blocks = 0;
            std::string old = chainbytes(before, k.kind, "CROSS", closed, blocks);
            bool replace = c.open[0] == '@', cmd = !c.status.empty();
            std::string data = noise(c.size, seed++);
            journal.clear();
            imagesys.pwrite = journalwrite;
            imagesys.fdatasync = journalsync;
            if (cmd)
                EXPECT_EQ(command(c.open), c.status);
            else
                EXPECT_EQ(save(1, c.open, data, c.chunk), 0x04);
            imagesys = real;
            if (c.open == "CROSS") {
                EXPECT_EQ(chainof(slurp(path), k.kind, "CROSS"),
                          split(k.kind == 71 ? "17/0 17/6 36/0 36/6 36/12" : "39/0 39/1 41/1 41/2 41/3"));
            }
            int lagging = 0;
            std::mt19937 rng(seed);
            int states = eachcrashstate(before, rng, [&](std::vector<uint8_t> &img, size_t i, size_t) {
                imagereport rep = checkimage(img, k.kind);
                ASSERT_EQ(rep.faults, std::vector<std::string>{}) << "after entry " << i;
                ASSERT_LE(rep.splats, 1);
                lagging += rep.lags > 0;
                diskimage d{imageformatof(k.image.c_str(), img.size()), img.size(), img.data()};
                char why[80] = {};
                ASSERT_TRUE(imagesound(d, why, sizeof why)) << why;
                closed = false;
                std::string got = chainbytes(img, k.kind, "CROSS", closed, blocks);
                if (replace)
                    ASSERT_TRUE(closed && (got == old || got == data)) << "after entry " << i;
                else if (cmd)
                    ASSERT_TRUE(got == "" || got == old) << "after entry " << i;
                else
                    ASSERT_TRUE(got == (closed ? data : data.substr(0, got.size()))) << "after entry " << i;
            });
            if (HasFatalFailure())
                return;
            EXPECT_GT(states, 2);
            // Only the D71 keeps counts apart from their bitmaps; the end state has them in step.
            EXPECT_EQ(lagging > 0, k.kind == 71);
            imagereport end = checkimage(slurp(path), k.kind);
            EXPECT_EQ(end.lags, 0);
            EXPECT_EQ(end.leaks, 0);
        }
    }
}

// A D71 whose second-side counts are below their bitmaps (what a crash may
// leave, and what cc1541 writes: it leaves 18/0's counts at zero) is taken as
// it is, and the next change takes the counts from the bitmaps.
TEST_F(ImageSides, CountsBelowTheirBitmapsArePutRightByTheNextChange)
{
    ASSERT_EQ(quiet("cd " + tmpdir + " && cc1541 -q -n 'test disk' -i 'ab 2a' -f hello -w hello.prg t.d71"), 0);
    std::string path = tmpdir + "/t.d71";
    imagereport r = checkimage(slurp(path), 71);
    ASSERT_EQ(r.faults, std::vector<std::string>{});
    ASSERT_EQ(r.lags, 35);
    ASSERT_EQ(command("CD:T.D71"), OK);
    ASSERT_EQ(save(1, "NEW", "new"), 0x04);
    EXPECT_EQ(status(), OK);
    sound("t.d71", 71, {{"hello.prg", sources().at("hello.prg")}, {"new.prg", "new"}});
    r = checkimage(slurp(path), 71);
    EXPECT_EQ(r.lags, 0);
    EXPECT_EQ(r.blocksfree, 1328 - 2);
    // One above its bitmap offers sectors that are not there: refused.
    auto img = slurp(path);
    const size_t count = at(71, 18, 0) + 0xDD + 4; // track 40
    img[count] = static_cast<uint8_t>(img[count] + 1);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(img.data()), img.size());
    EXPECT_EQ(checkimage(img, 71).faults.size(), 1u);
    EXPECT_EQ(openplain(1, "MORE"), 0x06);
    EXPECT_EQ(status(), DIRERROR);
}

TEST_F(ImageSides, AD71MarkedSingleSidedIsUsedAsOneSide)
{
    // A drive that honours the header's double-sided flag never sees the
    // second side of a disk without it: listings count side 1 alone, saves
    // and validate stay there, and side 2's bytes are never touched.
    fixture(KINDS[0], {"hello.prg"});
    std::string path = tmpdir + "/t.d71";
    auto img = slurp(path);
    img[at(71, 18, 0) + 3] = 0x00;
    // What side 2 holds is no concern of a single-sided disk: noise, left alone.
    for (size_t i = at(71, 36, 0); i < img.size(); i++)
        img[i] = static_cast<uint8_t>(i * 13 + 7);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(img.data()),
                                                static_cast<std::streamsize>(img.size()));
    const std::vector<uint8_t> side2(img.begin() + static_cast<long>(at(71, 36, 0)), img.end());
    // Side 1 of a D71 is laid out as a D64: its soundness is a D64's.
    auto side1 = [&] {
        auto now = slurp(path);
        EXPECT_TRUE(std::equal(side2.begin(), side2.end(), now.begin() + static_cast<long>(at(71, 36, 0))))
            << "side 2 changed";
        EXPECT_EQ(now[at(71, 18, 0) + 3], 0x00) << "the flag changed";
        now.resize(at(71, 36, 0));
        std::ofstream(tmpdir + "/side1.d64", std::ios::binary)
            .write(reinterpret_cast<const char *>(now.data()), static_cast<std::streamsize>(now.size()));
        imagereport r = checkimage(now, 64);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        EXPECT_EQ(r.leaks, 0);
        EXPECT_EQ(validate(tmpdir + "/side1.d64"), "");
        return r.blocksfree;
    };
    auto blocksfree = [&] {
        std::string l = load("$");
        size_t last = l.size() - 32;
        return static_cast<long>(static_cast<unsigned char>(l[last + 2]) | static_cast<unsigned char>(l[last + 3]) << 8);
    };
    EXPECT_EQ(blocksfree(), 663);
    EXPECT_EQ(side1(), 663);

    ASSERT_EQ(save(1, "MANY", noise(600 * 254, 8), 65024), 0x04);
    for (const std::string &ts : chainof(slurp(path), 71, "MANY"))
        EXPECT_LE(std::stoi(ts), 35) << ts;
    EXPECT_EQ(blocksfree(), 63);
    EXPECT_EQ(side1(), 63);
    // What would need the second side does not fit.
    EXPECT_EQ(save(1, "MORE", noise(64 * 254, 9), 65024), -1);
    EXPECT_EQ(status(), FULL);
    // Its close kept what was stored of it: nothing, as the one block an empty file holds.
    EXPECT_EQ(command("S:MORE"), "01, FILES SCRATCHED,001,000,000,000\r");
    EXPECT_EQ(command("V"), OK);
    EXPECT_EQ(blocksfree(), 63);
    EXPECT_EQ(side1(), 63);
    EXPECT_TRUE(load("MANY") == noise(600 * 254, 8));
}

TEST_F(ImageSides, ValidateKeepsTheSecondBamTrackAllocated)
{
    // Track 53 holds the second side's BAM and nothing else: a D71's format
    // leaves it all allocated, and V, which frees every sector no chain
    // uses, must not free it either.
    fixture(KINDS[0], {"hello.prg"});
    EXPECT_EQ(command("V"), OK);
    auto img = slurp(tmpdir + "/t.d71");
    const uint8_t *bits = &img[at(71, 53, 0) + 3 * (53 - 36)];
    EXPECT_EQ(bits[0] | bits[1] | bits[2], 0) << "a sector of track 53 free in 53/0";
    EXPECT_EQ(img[at(71, 18, 0) + 0xDD + (53 - 36)], 0) << "track 53's count in 18/0";
    imagereport r = checkimage(img, 71);
    EXPECT_EQ(r.faults, std::vector<std::string>{});
}
