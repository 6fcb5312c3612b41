// image_read_test.cpp: entering and leaving images, listings and loads inside
// D64, D71 and D81 images made by cc1541 and cbmconvert.
#include <sys/stat.h>

#include "imagetest.h"

namespace fs = std::filesystem;

namespace {

// One image of each format, all holding ALL.
const struct {
    const char *image;
    // Handed to both buildimage and checkimage, so the image is built and judged as the same
    // format.
    int kind;
} FORMATS[] = {{"t.d64", 64}, {"t.d71", 71}, {"t.d81", 81}};

} // namespace

using ImageRead = ImageTest;

TEST_F(ImageRead, ListingOfAFixtureAsADriveShowsIt)
{
    ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, {"hello.prg", "big.prg", "notes.seq"}));
    ASSERT_EQ(command("CD:T"), OK);
    const unsigned char want[] = {
        0x01, 0x04, 0x01, 0x01, 0x00, 0x00, 0x12, 0x22, 0x54, 0x45, 0x53, 0x54, 0x20, 0x44, 0x49, 0x53,
        0x4B, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x22, 0x20, 0x41, 0x42, 0x20, 0x32, 0x41, 0x00,
        0x01, 0x01, 0x01, 0x00, 0x20, 0x20, 0x20, 0x22, 0x48, 0x45, 0x4C, 0x4C, 0x4F, 0x22, 0x20, 0x20,
        0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x50, 0x52, 0x47, 0x20, 0x20, 0x00,
        0x01, 0x01, 0x77, 0x00, 0x20, 0x22, 0x42, 0x49, 0x47, 0x22, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
        0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x50, 0x52, 0x47, 0x20, 0x20, 0x20, 0x20, 0x00,
        0x01, 0x01, 0x01, 0x00, 0x20, 0x20, 0x20, 0x22, 0x4E, 0x4F, 0x54, 0x45, 0x53, 0x22, 0x20, 0x20,
        0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x53, 0x45, 0x51, 0x20, 0x20, 0x00,
        0x01, 0x01, 0x1F, 0x02, 0x42, 0x4C, 0x4F, 0x43, 0x4B, 0x53, 0x20, 0x46, 0x52, 0x45, 0x45, 0x2E,
        0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00,
    };
    // The expected bytes hold zeros, so the string is built with an explicit length; built from
    // the pointer alone it would end at the first zero.
    EXPECT_EQ(load("$"), std::string(reinterpret_cast<const char *>(want), sizeof want));
    EXPECT_EQ(status(), OK);
    // Patterns select as on the host: one letter stands for the type.
    std::string seq = load("$0:*=S");
    // Three lines of 32 bytes each: the header, the one matching entry and the closing line. The
    // entry therefore sits at offset 32 here, while in the full listing it is the fourth line, at
    // offset 96.
    ASSERT_EQ(seq.size(), 3u * 32);
    EXPECT_EQ(seq.substr(32, 32), std::string(reinterpret_cast<const char *>(want) + 96, 32));
    EXPECT_EQ(load("$0:B*").size(), 3u * 32);
}

// Compares two independent counts of the free blocks, the one the listing prints and the one
// checkimage takes from the raw file, for each format in turn.
TEST_F(ImageRead, BlocksFreeAgreeWithTheChecker)
{
    for (const auto &c : FORMATS) {
        SCOPED_TRACE(c.image);
        ASSERT_TRUE(buildimage(tmpdir, c.image, c.kind, ALL));
        imagereport r = checkimage(slurp(tmpdir + "/" + c.image), c.kind);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        ASSERT_EQ(command("CD:" + client(c.image)), OK);
        std::string l = load("$");
        // ALL gives five entries; with the header and the closing line that makes seven lines, so
        // the closing line starts at 6 * 32.
        ASSERT_EQ(l.size(), 7u * 32);
        // The number is stored low byte first: 0x1F, 0x02 gives 0x1F + 0x200 = 543. The casts keep
        // a byte of 0x80 or more from being sign-extended where char is signed.
        unsigned freeblocks = static_cast<unsigned char>(l[6 * 32 + 2]) | static_cast<unsigned char>(l[6 * 32 + 3]) << 8;
        EXPECT_EQ(static_cast<long>(freeblocks), r.blocksfree);
        EXPECT_EQ(l.substr(6 * 32 + 4, 12), "BLOCKS FREE.");
        // Goes back to the host directory, since the next round's CD names an image that lies
        // there.
        ASSERT_EQ(command("CD:_"), OK);
    }
}

TEST_F(ImageRead, LoadsEveryFileOfEveryFormat)
{
    for (const auto &c : FORMATS) {
        SCOPED_TRACE(c.image);
        ASSERT_TRUE(buildimage(tmpdir, c.image, c.kind, ALL));
        ASSERT_EQ(command("CD:" + client(c.image)), OK);
        for (const auto &[host, bytes] : sources()) {
            // The client name is the host name without its extension, in upper case, and a
            // sequential file also gets its type: "hello.prg" is loaded as HELLO, "notes.seq" as
            // NOTES,S.
            std::string name = host.substr(0, host.find('.'));
            for (auto &ch : name)
                ch = static_cast<char>(toupper(ch));
            SCOPED_TRACE(name);
            std::string got = load(name + (host.ends_with(".seq") ? ",S" : ""));
            // Compared inside EXPECT_TRUE so that a mismatch reports just the length received and
            // does not dump up to 30,000 binary bytes.
            EXPECT_TRUE(got == bytes) << got.size() << " bytes";
            EXPECT_EQ(status(), OK);
        }
        int reply;
        // A type pattern, a wildcard, and the first match in directory order.
        EXPECT_TRUE(load(0, "NOTES", reply) == sources().at("notes.seq"));
        // Both B254 and B255 match; B254 comes first in the directory, so its bytes are the ones
        // expected.
        EXPECT_TRUE(load(0, "B2*", reply) == sources().at("b254.prg"));
        // The name exists but as a PRG, so asking for type S must fail just as a missing name
        // does.
        EXPECT_EQ(load(0, "HELLO,S", reply), "");
        EXPECT_EQ(reply, 0x06);
        EXPECT_EQ(status(), NOTFOUND);
        EXPECT_EQ(load(0, "NONE", reply), "");
        EXPECT_EQ(status(), NOTFOUND);
        ASSERT_EQ(command("CD:_"), OK);
    }
}

TEST_F(ImageRead, RawListingHasExactLengths)
{
    ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, ALL));
    // The entry flags checked below depend on this: with write permission left on the image they
    // would not show the files as unwritable.
    chmod((tmpdir + "/t.d64").c_str(), 0444);
    ASSERT_EQ(command("CD:T"), OK);
    int reply;
    std::string raw = load(2, "$", reply);
    // Channel 2 gets fixed records in place of the BASIC-style lines: one lead byte, then 32 bytes
    // for the header and for each of the five files, with no closing record. That is 1 + 6 * 32 =
    // 193 bytes.
    ASSERT_EQ(raw.size(), 1u + 6 * 32);
    EXPECT_EQ(raw.substr(0, 17), "ITEST DISK       ");
    EXPECT_EQ(static_cast<unsigned char>(raw[1 + 24]), 0x03);
    const char *names[] = {"HELLO", "B254", "B255", "BIG", "NOTES"};
    long sizes[] = {122, 254, 255, 30000, 19};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(names[i]);
        // Record 0 is the header, so file i is record i + 1: HELLO starts at 1 + 32 = 33.
        std::string rec = raw.substr(1 + 32 * (i + 1), 32);
        // File names are padded with zero bytes up to 16, unlike the disk name in the header,
        // which is padded with spaces.
        EXPECT_EQ(rec.substr(0, 16), std::string(names[i]) + std::string(16 - strlen(names[i]), '\0'));
        // The exact length in bytes, low byte first, not a block count: 30000 is 0x7530, stored as
        // 0x30, 0x75.
        long size = static_cast<unsigned char>(rec[16]) | static_cast<unsigned char>(rec[17]) << 8;
        EXPECT_EQ(size, sizes[i]);
        // Closed, readable, kind 1; not writable in a protected image.
        EXPECT_EQ(static_cast<unsigned char>(rec[24]), 0xA1);
        EXPECT_EQ(rec.substr(25, 3), i == 4 ? "SEQ" : "PRG");
    }
}

TEST_F(ImageRead, EnteringAndLeaving)
{
    ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, {"hello.prg"}));
    fs::create_directories(tmpdir + "/sub/deeper");
    fs::copy_file(tmpdir + "/t.d64", tmpdir + "/sub/game.d64");
    fs::copy_file(tmpdir + "/t.d64", tmpdir + "/sub/deeper/Other.D64");
    // The name fits an image but the 12 bytes of content do not, so CD:SHORT must be refused.
    std::ofstream(tmpdir + "/short.d64") << "not an image";
    // Each case starts in from: empty is tmpdir, "sub" is that host directory, and anything else
    // means t.d64 is entered first. dir is the host directory expected afterwards, relative to
    // tmpdir, and inside tells whether an image is then entered.
    struct {
        std::string from, cmd, status, dir, log;
        bool inside;
    } cases[] = {
        {"", "CD:T", OK, "", "Chdir to \"t.d64/\".\n", true},
        {"", "CD:T.D64", OK, "", "Chdir to \"t.d64/\".\n", true},
        {"", "CD:?.D*", OK, "", "Chdir to \"t.d64/\".\n", true},
        {"", "CD/SUB/:GAME", OK, "sub", "Chdir to \"sub/game.d64/\".\n", true},
        {"", "CD:SUB/DEEPER/?THER.?64", OK, "sub/deeper", "Chdir to \"sub/deeper/Other.D64/\".\n", true},
        {"sub", "CD//" + client(tmpdir.substr(1)) + "/:T", OK, "", "Chdir to \"" + tmpdir + "/t.d64/\".\n", true},
        {"", "CD:SHORT", NOPATH, "", "No such directory called \"short/\".\n", false},
        // Leaving: left arrow with and without a colon, "..", and an absolute path.
        {"t.d64", "CD_", OK, "", "Chdir \"..\"\n", false},
        {"t.d64", "CD:_", OK, "", "Chdir \"..\"\n", false},
        {"t.d64", "CD:..", OK, "", "Chdir \"..\"\n", false},
        {"t.d64", "CD:../SUB/:GAME", OK, "sub", "Chdir to \"sub/game.d64/\".\n", true},
        {"t.d64", "CD//" + client(tmpdir.substr(1)) + "/:SUB", OK, "sub", "Chdir to \"" + tmpdir + "/sub/\".\n", false},
        // These disks have no sub-directories.
        {"t.d64", "CD:SUB", NOPATH, "", "No such directory called \":SUB\".\n", true},
        {"t.d64", "CD:", NOPATH, "", "No such directory called \":\".\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        // Drops the image the case before may have left entered; chdir alone resets just the host
        // directory.
        image_reset();
        if (c.from == "sub") {
            ASSERT_EQ(chdir("sub"), 0);
        } else if (!c.from.empty()) {
            ASSERT_EQ(command("CD:T"), OK);
        }
        EXPECT_EQ(command(c.cmd), c.status);
        EXPECT_EQ(log(), c.log);
        // Entering an image moves the host directory to the one that holds the image file, so
        // CD/SUB/:GAME ends in "sub".
        EXPECT_EQ(cwd(), c.dir.empty() ? "." : c.dir);
        // Inside an image the header's line number is 0, on the host 1.
        EXPECT_EQ(load("$").substr(4, 1), c.inside ? std::string(1, '\0') : "\x01");
    }
}

TEST_F(ImageRead, BrokenAndVanishedImages)
{
    ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, {"hello.prg", "big.prg"}));
    std::vector<uint8_t> img = slurp(tmpdir + "/t.d64");
    // BIG's first sector (track 1 onward with cc1541) links to itself: a loop.
    size_t dir = 0x16600; // 18/1
    int t = img[dir + 32 + 3], s = img[dir + 32 + 4];
    // Counts 21 sectors for each track before t, which holds up to track 18. Track 2, sector 3
    // gives (21 + 3) * 256 = 6144.
    size_t at = (static_cast<size_t>(t - 1) * 21 + static_cast<size_t>(s)) * 256;
    img[at] = static_cast<uint8_t>(t);
    img[at + 1] = static_cast<uint8_t>(s);
    // HELLO becomes an unclosed file: listed with '*', never loaded.
    img[dir + 2] = 0x02;
    std::ofstream(tmpdir + "/t.d64", std::ios::binary).write(reinterpret_cast<const char *>(img.data()), img.size());
    ASSERT_EQ(command("CD:T"), OK);
    int reply;
    // The loop is found before any data goes out: the load gets an error reply and no bytes, not a
    // partial file.
    EXPECT_EQ(load(0, "BIG", reply), "");
    EXPECT_EQ(reply, 0x06);
    EXPECT_EQ(status(), BADCHAIN);
    EXPECT_EQ(load(0, "HELLO", reply), "");
    EXPECT_EQ(status(), NOTFOUND);
    EXPECT_EQ(load("$").substr(32 + 25, 4), "*PRG");
    // A raw listing falls back on the block count for the broken chain.
    std::string raw = load(3, "$", reply);
    // BIG is the second file, so its record starts at 1 + 64. Its 30000 bytes need 119 blocks of
    // 254, and with the chain unreadable the size becomes 119 * 254 = 30226.
    EXPECT_EQ(static_cast<unsigned char>(raw[1 + 64 + 16]) | static_cast<unsigned char>(raw[1 + 64 + 17]) << 8,
              119 * 254);

    // 174848 is 683 sectors of 256 bytes, and one more byte per sector is added. The image was
    // entered while its size was right, so this shows that the size is checked again at a later
    // request.
    fs::resize_file(tmpdir + "/t.d64", 174848 + 683);
    EXPECT_EQ(load(0, "$", reply), "");
    EXPECT_EQ(reply, 0x02);
    EXPECT_EQ(status(), NOTREADY);
    fs::remove(tmpdir + "/t.d64");
    EXPECT_EQ(load(0, "HELLO", reply), "");
    EXPECT_EQ(reply, 0x02);
    EXPECT_EQ(status(), NOTREADY);
    // Leaving must work even though the image file no longer exists, or the client would be stuck
    // inside it.
    EXPECT_EQ(command("CD_"), OK);
    EXPECT_EQ(load(0, "$", reply).substr(0, 4), "\x01\x04\x01\x01");
}

TEST_F(ImageRead, SecondSideOfAD71)
{
    // 200,000 bytes fill side 0 and run on through tracks 36-59, track 53 included.
    std::string huge(200000, '\0');
    // i * 7 alone repeats every 256 bytes; i / 251 grows by one every 251 bytes and breaks that
    // period, so misplaced data is more likely to show.
    for (size_t i = 0; i < huge.size(); i++)
        huge[i] = static_cast<char>(i * 7 + i / 251);
    std::ofstream(tmpdir + "/huge.prg", std::ios::binary) << huge;
    ASSERT_TRUE(buildimage(tmpdir, "two.d71", 71, {"huge.prg", "hello.prg"}));
    imagereport r = checkimage(slurp(tmpdir + "/two.d71"), 71);
    EXPECT_EQ(r.faults, std::vector<std::string>{});
    ASSERT_EQ(command("CD:TWO"), OK);
    // The file takes 788 blocks of 254 bytes, more than the 683 sectors of one side, so this load
    // has to follow the chain across to the second.
    EXPECT_TRUE(load("HUGE") == huge);
    EXPECT_TRUE(load("HELLO") == sources().at("hello.prg"));
    std::string l = load("$");
    ASSERT_EQ(l.size(), 4u * 32);
    EXPECT_EQ(static_cast<long>(static_cast<unsigned char>(l[3 * 32 + 2]) | static_cast<unsigned char>(l[3 * 32 + 3]) << 8),
              r.blocksfree);
}

TEST_F(ImageRead, DotDotInsideAnImageIsTheHostDirectory)
{
    ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, {"hello.prg"}));
    std::ofstream(tmpdir + "/hostonly.seq") << "on the host";
    ASSERT_EQ(command("CD:T"), OK);
    int reply;
    EXPECT_EQ(load(0, "HOSTONLY", reply), "");
    EXPECT_EQ(status(), NOTFOUND);
    // The /../ path reaches the directory holding the image for this one request; the same name
    // without it was looked up inside the image and not found.
    EXPECT_EQ(load(0, "/../:HOSTONLY", reply), "on the host");
    EXPECT_EQ(load(0, "$/../:HOST*", reply).substr(32 + 7, 10), "\"HOSTONLY\"");
    // The image stays entered.
    EXPECT_EQ(load("$").substr(4, 1), std::string(1, '\0'));
}
