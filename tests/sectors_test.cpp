// sectors_test.cpp: sector access inside an entered image: '#' channels, the
// block read and write commands, the buffer pointer and the BAM commands,
// checked against the image's own bytes.
#include <sys/stat.h>

#include "imagetest.h"

namespace {

// Tracks 1 to 17 hold 21 sectors each, so 18/0 starts at 17 * 21 * 256 = 91392 bytes.
constexpr size_t BAMAT = 0x16500; // 18/0 in a D64

// A track's BAM entry is four bytes at 4 * t: the free count, then a bitmap with the lowest bit
// for sector 0 and a set bit for a free sector. For 17/20 that is byte 4 * 17 + 1 + 2 = 71, bit 4.
// The sum fits tracks 1 to 35 only.
bool bamfree(const std::string &img, int t, int s)
{
    return img[BAMAT + 4 * static_cast<size_t>(t) + 1 + static_cast<size_t>(s / 8)] & (1 << (s % 8));
}

} // namespace

class SectorAccess : public ImageTest {
protected:
    // The order matters: '#' opens a buffer channel only inside an entered image, so CD comes
    // before the open. The tests then use channel 2 as that buffer.
    void SetUp() override
    {
        ImageTest::SetUp();
        ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, {"hello.prg", "notes.seq"}));
        ASSERT_EQ(command("CD:T"), OK);
        ASSERT_EQ(openplain(2, "#"), 0x00);
        path = tmpdir + "/t.d64";
    }
    // Reads the file anew on each call, so a test compares what has reached the disk and not what
    // the server holds in memory.
    std::string image()
    {
        auto b = slurp(path);
        return std::string(b.begin(), b.end());
    }
    // The length is given because a sector may hold zero bytes, which would end a plain C string.
    std::string sector(int ch) { return std::string(reinterpret_cast<const char *>(buffer[ch]), 256); }
    // A read request of count bytes on ch, as the client sends it: the data.
    std::string readch(int ch, int count)
    {
        fake::reset();
        fake::feed({0x52, ch, count & 0xFF, count >> 8, 0x00});
        runloop();
        const auto &b = fake::sent();
        // A reply too short for a header, one data byte or a trailer gives "?", which differs from
        // the empty string of a read without data.
        if (b.size() < 4)
            return "?";
        // The reply carries its length as 0xFFFF minus the count, low byte first: FB FF stands for
        // 4 bytes.
        unsigned n = 0xFFFF - (b[1] | (b[2] << 8));
        // The smaller of the two lengths keeps a wrong count from reading past the reply; what
        // follows the data is left out.
        return std::string(b.begin() + 3, b.begin() + 3 + std::min<size_t>(n, b.size() - 3));
    }
    std::string path;
};

TEST_F(SectorAccess, BlockReadFillsTheBufferWhateverTheSeparators)
{
    const std::string img = image();
    struct {
        const char *cmd;
        int t, s;
    } cases[] = {
        {"U1:2,0,18,0", 18, 0}, {"U1 2 0 18 0", 18, 0},  {"U1:2 0 18 0", 18, 0}, {"UA:2,0,18,1", 18, 1},
        {"U1:2,0,1,3", 1, 3}, {"U1:2 0 17 20", 17, 20}, {"U1:2 0 35 16", 35, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        // The filler and the odd pointer make sure that a command which answers OK but reads
        // nothing, or leaves the pointer alone, fails the checks below.
        memset(buffer[2], 0x55, 256);
        buffp[2] = 7;
        ASSERT_EQ(command(c.cmd), OK);
        EXPECT_TRUE(sector(2) == img.substr(d64at(c.t, c.s), 256));
        EXPECT_EQ(buffp[2], 0);
    }
    // Reads of the channel hand the sector out from its pointer.
    ASSERT_EQ(command("U1:2 0 18 0"), OK);
    // The U1 before it set the pointer to 0, so the four bytes are the first of the sector.
    EXPECT_TRUE(readch(2, 4) == img.substr(BAMAT, 4));
    ASSERT_EQ(command("B-P:2 144"), OK);
    EXPECT_TRUE(readch(2, 5) == img.substr(BAMAT + 144, 5)) << "the disk name";
}

TEST_F(SectorAccess, WritesGoInAtThePointerAndBlockWriteStoresThem)
{
    const std::string before = image();
    // Both sectors must be free, or the writes below would destroy a file's data and the final
    // check of both files would fail.
    ASSERT_TRUE(bamfree(before, 35, 0) && bamfree(before, 35, 1));
    ASSERT_EQ(command("U1:2 0 35 0"), OK);
    ASSERT_EQ(command("B-P 2 10"), OK);
    fake::reset();
    fake::feed({0x57, 0x02, 0x03, 0x00, 0x00, 'a', 'b', 'c', 0x00});
    runloop();
    EXPECT_EQ(fake::sent(), (std::vector<uint8_t>{0x00, 0x00}));
    // Three bytes from position 10 leave the pointer at 13.
    EXPECT_EQ(buffp[2], 13);
    ASSERT_EQ(command("U2:2,0,35,0"), OK);
    std::string after = image();
    std::string want = before.substr(d64at(35, 0), 256);
    want.replace(10, 3, "abc");
    EXPECT_TRUE(after.substr(d64at(35, 0), 256) == want);
    // With the old sector put back, any difference that remains lies outside 35/0.
    after.replace(d64at(35, 0), 256, before.substr(d64at(35, 0), 256));
    EXPECT_TRUE(after == before) << "only that sector changed";
    // The pointer runs round the sector.
    ASSERT_EQ(command("B-P:2 255"), OK);
    fake::reset();
    fake::feed({0x57, 0x02, 0x02, 0x00, 0x00, 'y', 'z', 0x00});
    runloop();
    EXPECT_EQ(buffer[2][255], 'y');
    EXPECT_EQ(buffer[2][0], 'z');
    // From 255, 'y' fills the last byte, 'z' wraps to byte 0 and the pointer ends at 1.
    EXPECT_EQ(buffp[2], 1);
    ASSERT_EQ(command("B-W:2 0 35 1"), OK);
    // Byte 0 is not compared with 'z': B-W stores the count there, which is 0 for a pointer at 1.
    EXPECT_EQ(image()[d64at(35, 1) + 255], 'y');
    sound("t.d64", 64, {{"hello.prg", sources().at("hello.prg")}, {"notes.seq", sources().at("notes.seq")}});
}

// B-R and B-W take byte 0 as the count of the bytes after it, as the DOS
// does; U1 and U2 (above) move the whole sector.
TEST_F(SectorAccess, BlockReadAndWriteCountByteZeroAsTheDosDoes)
{
    struct {
        const char *cmd;
        int count;       // byte 0 of 35/2
        size_t reads;    // bytes the channel then gives, from byte 1 on
    } reads[] = {
        {"B-R:2 0 35 2", 10, 10}, {"BLOCK-READ:2,0,35,2", 1, 1}, {"B-R 2 0 35 2", 255, 255},
        {"B-R:2,0,35,2", 0, 255}, // a count of 0 reads on to the end
    };
    for (const auto &c : reads) {
        SCOPED_TRACE(c.cmd);
        std::string sec = noise(256, static_cast<unsigned>(c.count));
        sec[0] = static_cast<char>(c.count);
        {
            // Opening for both input and output keeps the rest of the image, and the inner block
            // closes the stream so the bytes are in the file before the command reads it.
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(d64at(35, 2)));
            f.write(sec.data(), 256);
        }
        ASSERT_EQ(command(c.cmd), OK);
        EXPECT_TRUE(sector(2) == sec);
        EXPECT_EQ(buffp[2], 1);
        // Asks for more than a sector can give after its count byte, so the length that comes back
        // is the server's own limit.
        std::string got = readch(2, 256);
        EXPECT_TRUE(got == sec.substr(1, c.reads)) << got.size();
        // The fake's record is cleared only before a request, so it still holds the reply to the
        // read above.
        EXPECT_EQ(fake::sent().back(), 0x42) << "a short block: the end";
        EXPECT_EQ(readch(2, 1), "") << "nothing after the end";
    }

    // Taken after the loop above has rewritten 35/2 by hand, so those changes don't count as
    // differences below.
    const std::string before = image();
    struct {
        const char *cmd;
        int pointer;
        std::string data;
        // B-W stores the pointer minus one, modulo 256: "XYZ" written from 1 leaves the pointer at
        // 4 and stores 3, while a pointer at 0 stores 255.
        int stored; // byte 0 afterwards
    } writes[] = {
        {"B-W:2 0 35 3", 1, "XYZ", 0x03},       // the manual's example: 03 58 59 5A
        {"BLOCK-WRITE:2,0,35,3", 1, "", 0x00},
        {"B-W 2 0 35 3", 200, "", 199},
        {"B-W:2 0 35 3", 0, std::string(256, 'w'), 0xFF}, // the pointer ran round to 0
        {"U2:2 0 35 3", 1, "XYZ", 0x55},      // U2 leaves byte 0 as the buffer holds it
    };
    for (const auto &c : writes) {
        SCOPED_TRACE(c.cmd);
        memset(buffer[2], 0x55, 256);
        ASSERT_EQ(command("B-P:2 " + std::to_string(c.pointer)), OK);
        // Without data no write request is sent, and the pointer stays where B-P put it.
        if (!c.data.empty()) {
            fake::reset();
            // The count goes low byte first, so 256 bytes are sent as 00 01.
            fake::feed({0x57, 0x02, static_cast<int>(c.data.size() & 0xFF), static_cast<int>(c.data.size() >> 8), 0x00});
            fake::feedtext(c.data);
            fake::feed({0x00});
            runloop();
        }
        ASSERT_EQ(command(c.cmd), OK);
        std::string want(256, 0x55);
        for (size_t i = 0; i < c.data.size(); i++)
            want[(static_cast<size_t>(c.pointer) + i) & 0xFF] = c.data[i];
        // Set after the data, since the run of 256 bytes also covers byte 0 and the stored count
        // must win.
        want[0] = static_cast<char>(c.stored);
        std::string after = image();
        EXPECT_TRUE(after.substr(d64at(35, 3), 256) == want);
        after.replace(d64at(35, 3), 256, before.substr(d64at(35, 3), 256));
        EXPECT_TRUE(after == before) << "only that sector changed";
    }
    // What B-W stored, B-R gives back.
    ASSERT_EQ(command("B-P:2 1"), OK);
    fake::reset();
    fake::feed({0x57, 0x02, 0x03, 0x00, 0x00, 'X', 'Y', 'Z', 0x00});
    runloop();
    ASSERT_EQ(command("B-W:2 0 35 3"), OK);
    EXPECT_EQ(image().substr(d64at(35, 3), 4), "\x03XYZ");
    ASSERT_EQ(command("B-R:2 0 35 3"), OK);
    // Of the 254 bytes asked for only three come, because the count in byte 0 ends the channel's
    // data there.
    EXPECT_EQ(readch(2, 254), "XYZ");
    sound("t.d64", 64, {{"hello.prg", sources().at("hello.prg")}, {"notes.seq", sources().at("notes.seq")}});
}

TEST_F(SectorAccess, AllocateAndFreeChangeTheBam)
{
    ASSERT_TRUE(bamfree(image(), 1, 5));
    ASSERT_EQ(command("B-A:0 1 5"), OK);
    EXPECT_FALSE(bamfree(image(), 1, 5));
    EXPECT_EQ(log(), "Block allocate 1/5\n");
    // A sector in use: the next free one after it, the directory track left out.
    EXPECT_EQ(command("B-A 0 1 5"), "65, NO BLOCK,001,006,000,000\r");
    // 18/0 is in use, and the answer passes over the rest of track 18 to 19/0.
    EXPECT_EQ(command("B-A:0 18 0"), "65, NO BLOCK,019,000,000,000\r");
    ASSERT_EQ(command("B-F:0 1 5"), OK);
    EXPECT_TRUE(bamfree(image(), 1, 5));
    // Freeing a free sector changes nothing and is no error.
    const std::string same = image();
    ASSERT_EQ(command("B-F:0 1 5"), OK);
    EXPECT_TRUE(image() == same);
    sound("t.d64", 64, {{"hello.prg", sources().at("hello.prg")}, {"notes.seq", sources().at("notes.seq")}});
}

TEST_F(SectorAccess, NextFreeSectorLeavesTheSecondBamTrackOut)
{
    // cbmconvert leaves 53/1-18 of a D71 marked free; they are never handed out.
    ASSERT_TRUE(buildimage(tmpdir, "s.d71", 71, {"hello.prg"}));
    // Leaves the D64 that SetUp entered, so that the next CD finds the D71 beside it.
    ASSERT_EQ(command("CD:_"), OK);
    ASSERT_EQ(command("CD:S"), OK);
    ASSERT_EQ(openplain(2, "#"), 0x00);
    // 52/20 is the last sector of its track, so once it is taken the search must go on into track
    // 53, the second BAM track, and pass it by to 54/0.
    ASSERT_EQ(command("B-A:0 52 20"), OK);
    EXPECT_EQ(command("B-A:0 52 20"), "65, NO BLOCK,054,000,000,000\r");
    ASSERT_EQ(command("B-F:0 52 20"), OK);
}

TEST_F(SectorAccess, RefusalsLeaveTheImageAlone)
{
    const std::string before = image();
    // The bad addresses lie just outside a 35-track image: track 36, track 0, sector 19 of track
    // 18 (0 to 18) and sector 17 of track 31 (0 to 16). Channel 3 was never opened, and the syntax
    // cases lack arguments.
    struct {
        const char *cmd;
        std::string status;
    } cases[] = {
        {"U1:2 0 36 0", "66, ILLEGAL TRACK OR SECTOR,036,000,000,000\r"},
        {"U1:2 0 18 19", "66, ILLEGAL TRACK OR SECTOR,018,019,000,000\r"},
        {"U2:2 0 0 0", "66, ILLEGAL TRACK OR SECTOR,000,000,000,000\r"},
        {"B-A:0 31 17", "66, ILLEGAL TRACK OR SECTOR,031,017,000,000\r"},
        {"U1:3 0 18 0", "70, NO CHANNEL,000,000,000,000\r"},
        {"B-P:3 1", "70, NO CHANNEL,000,000,000,000\r"},
        {"U1:2 0 18", "30, SYNTAX ERROR,000,000,000,000\r"},
        {"B-F:0", "30, SYNTAX ERROR,000,000,000,000\r"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(command(c.cmd), c.status) << c.cmd;
    // The image was entered while it could still be written, so the protection has to be noticed
    // by each command and not just at CD.
    chmod(path.c_str(), 0444);
    for (const char *cmd : {"U2:2 0 1 0", "B-W:2 0 1 0", "B-A:0 1 0", "B-F:0 18 0"})
        EXPECT_EQ(command(cmd), "26, WRITE PROTECT ON,000,000,000,000\r") << cmd;
    EXPECT_EQ(command("U1:2 0 18 0"), OK) << "reading a protected image is fine";
    EXPECT_TRUE(image() == before);
}

TEST_F(SectorAccess, HostDirectoriesKeepTheirAnswers)
{
    ASSERT_EQ(command("CD:_"), OK);
    for (const char *cmd : {"U1:2 0 18 0", "U2:2 0 18 0", "B-R:2 0 18 0", "B-P:2 1", "B-A:0 1 1", "B-F:0 1 1"})
        EXPECT_EQ(command(cmd), "31, UNKNOWN COMMAND,000,000,000,000\r") << cmd;
    // '#' is a file name there, as ever.
    EXPECT_NE(openplain(3, "#"), 0x00);
    // The failed open must not leave the channel marked as a buffer either.
    EXPECT_NE(channelmode[3], MODE_BUFFER);
}

TEST_F(SectorAccess, SaveAfterRawChangesChecksTheImageAgain)
{
    // A sector a file uses, freed by hand: the next save must not take it.
    ASSERT_EQ(save(1, "FIRST", "first"), 0x04);
    const std::string before = image();
    // Directory entries are 32 bytes long, and the two files from SetUp take the first two, so
    // FIRST has the third. Within it the type is at byte 2 of the entry, here slot, followed by
    // track, sector and name.
    const size_t slot = d64at(18, 1) + 2 + 2 * 32;
    // Confirms the slot before its track and sector are trusted for the B-F below.
    ASSERT_EQ(before.substr(slot + 3, 5), "FIRST");
    // The casts keep byte values above 127 from turning negative.
    const int t = static_cast<unsigned char>(before[slot + 1]), s = static_cast<unsigned char>(before[slot + 2]);
    ASSERT_EQ(command("B-F:0 " + std::to_string(t) + " " + std::to_string(s)), OK);
    // 0x04 is the answer of a save that worked, as for FIRST above.
    EXPECT_NE(save(1, "SECOND", "second"), 0x04);
    EXPECT_EQ(status(), "71, DIR ERROR,000,000,000,000\r");
    EXPECT_EQ(load("FIRST"), "first");
}

TEST_F(SectorAccess, AGoneImageIsNotReady)
{
    const std::string bytes = image();
    // The server is still inside the image in both rounds: first the file is missing, then a file
    // of 1000 bytes, far short of a D64, stands in its place.
    for (bool removed : {true, false}) {
        for (const char *cmd : {"U1:2 0 18 0", "U2:2 0 1 0", "B-A:0 1 0", "B-F:0 1 0"}) {
            SCOPED_TRACE(std::string(cmd) + (removed ? " removed" : " resized"));
            if (removed)
                unlink(path.c_str());
            else
                puthost("t.d64", bytes.substr(0, 1000));
            EXPECT_EQ(command(cmd), "74, DRIVE NOT READY,000,000,000,000\r");
        }
    }
}
