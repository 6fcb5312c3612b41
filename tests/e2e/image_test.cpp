// image_test.cpp: saving into D64, D71 and D81 images with the real server
// over a pseudo-terminal, and what the image holds after SIGKILL and SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <random>

#include "client.h"
#include "imagecheck.h"

namespace {

const std::string OK = "00, OK,000,000,000,000\r";

class Image : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(startserver(s)) << readlog(s);
        putsources(s.dir);
        ASSERT_TRUE(buildimage(s.dir, "t.d64", 64, {"hello.prg", "big.prg", "notes.seq"}));
        ASSERT_EQ(command("CD:T"), OK);
    }
    void TearDown() override { cleanup(s); }

    int open(int ch, const std::string &name)
    {
        sendbytes(s, openreq(ch, name, true));
        bytes r = recvbytes(s, 1);
        return r.size() == 1 ? r[0] : -1;
    }

    // Sends one write request with its data phase; wait: read its two reply bytes.
    bool write(int ch, const bytes &b, bool wait = true)
    {
        sendbytes(s, writewhole(ch, b));
        return !wait || recvbytes(s, 2) == (bytes{0x00, 0x00});
    }

    bytes load(int ch) { return readall(s, ch); }

    std::string command(const std::string &text)
    {
        if (open(15, text) != 0x02)
            return "no reply";
        bytes b = load(15);
        return std::string(b.begin(), b.end());
    }

    bool close(int ch)
    {
        sendbytes(s, closereq(ch, true));
        return recvbytes(s, 1) == bytes{0x00};
    }

    std::vector<uint8_t> image() { return slurp(s.dir + "/t.d64"); }

    // The image is sound by the checker and by cc1541, with no unclosed file
    // and no sector left reserved.
    void expectsoundandclosed()
    {
        imagereport r = checkimage(image(), 64);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        EXPECT_EQ(r.leaks, 0);
        EXPECT_EQ(r.reserved, 0);
        EXPECT_EQ(r.splats, 0);
        EXPECT_EQ(validate(s.dir + "/t.d64"), "");
    }

    server s;
};

bytes noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

std::string text(const bytes &b)
{
    return std::string(b.begin(), b.end());
}

} // namespace

TEST_F(Image, SaveLoadAndListOverTheLine)
{
    const bytes data = noise(20000, 1);
    ASSERT_EQ(open(1, "GAME"), 0x04);
    for (size_t at = 0; at < data.size(); at += 254)
        ASSERT_TRUE(write(1, bytes(data.begin() + static_cast<long>(at),
                                   data.begin() + static_cast<long>(std::min(data.size(), at + 254)))));
    ASSERT_TRUE(close(1));
    ASSERT_EQ(open(0, "GAME"), 0x00);
    EXPECT_TRUE(load(0) == data);
    ASSERT_TRUE(close(0));
    ASSERT_EQ(open(0, "$"), 0x00);
    bytes l = load(0);
    ASSERT_EQ(l.size(), 6u * 32);
    EXPECT_EQ(text(bytes(l.begin() + 4 * 32 + 6, l.begin() + 4 * 32 + 12)), "\"GAME\"");
    imagereport r = checkimage(image(), 64);
    EXPECT_EQ(r.faults, std::vector<std::string>{});
    EXPECT_EQ(r.leaks, 0);
    EXPECT_EQ(validate(s.dir + "/t.d64"), "");
    auto files = extract(s.dir + "/t.d64");
    EXPECT_TRUE(files["game.prg"] == text(data));
    EXPECT_TRUE(files["big.prg"] == sources().at("big.prg"));
}

TEST_F(Image, SigkillMidSaveLeavesASoundImage)
{
    // A new file and a replacement, each cut off with one block in flight.
    const bytes data = noise(254 * 12, 2);
    ASSERT_EQ(open(1, "NEW"), 0x04);
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(write(1, bytes(data.begin() + 254 * i, data.begin() + 254 * (i + 1))));
    ASSERT_EQ(open(2, "@0:BIG,P,W"), 0x04);
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(write(2, bytes(data.begin() + 254 * i, data.begin() + 254 * (i + 1))));
    write(1, bytes(data.begin() + 254 * 10, data.end()), false);
    stopserver(s, SIGKILL);

    auto img = image();
    imagereport r = checkimage(img, 64);
    EXPECT_EQ(r.faults, std::vector<std::string>{});
    EXPECT_EQ(r.splats, 1);
    // Every acknowledged block is in the unclosed file; the one in flight may be.
    bool closed = true;
    unsigned blocks = 0;
    std::string got = chainbytes(img, 64, "NEW", closed, blocks);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(got.size() == 254 * 10 || got.size() == 254 * 12) << got.size();
    // The unclosed entry's count keeps up with its chain (a crash may catch it one step behind).
    EXPECT_TRUE(blocks == 10 || blocks == 12) << blocks;
    EXPECT_TRUE(got == text(data).substr(0, got.size()));
    // The old file is whole.
    EXPECT_TRUE(chainbytes(img, 64, "BIG", closed, blocks) == sources().at("big.prg"));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(extract(s.dir + "/t.d64")["big.prg"] == sources().at("big.prg"));
}

namespace {

// The image a killed server left, for the next server's directory.
std::vector<uint8_t> leftover;

void putleftover(const std::string &dir)
{
    std::ofstream(dir + "/t.d64", std::ios::binary)
        .write(reinterpret_cast<const char *>(leftover.data()), static_cast<std::streamsize>(leftover.size()));
}

} // namespace

TEST_F(Image, TheNextServerFinishesWhatAKilledOneLeft)
{
    const bytes data = noise(254 * 6, 4);
    ASSERT_EQ(open(1, "NEW"), 0x04);
    ASSERT_TRUE(write(1, bytes(data.begin(), data.begin() + 254 * 3)));
    ASSERT_EQ(open(2, "@0:BIG,P,W"), 0x04);
    ASSERT_TRUE(write(2, bytes(data.begin(), data.begin() + 254 * 3)));
    stopserver(s, SIGKILL);
    leftover = image();
    ASSERT_EQ(checkimage(leftover, 64).splats, 1);

    server next;
    next.prepare = putleftover;
    ASSERT_TRUE(startserver(next)) << readlog(next);
    s = std::move(next);
    ASSERT_EQ(command("CD:T"), OK);
    // The unfinished replacement is dropped and BIG replaced anew; the
    // unclosed NEW takes no plain save, but a replacement.
    ASSERT_EQ(open(3, "@0:BIG,P,W"), 0x04);
    ASSERT_TRUE(write(3, data));
    ASSERT_TRUE(close(3));
    ASSERT_EQ(open(3, "NEW,P,W"), 0x06);
    EXPECT_EQ(command(""), "63, FILE EXISTS,000,000,000,000\r");
    ASSERT_EQ(open(3, "@:NEW,P,W"), 0x04);
    ASSERT_TRUE(write(3, bytes{'n', 'e', 'w'}));
    ASSERT_TRUE(close(3));
    EXPECT_TRUE(waitlog(s, "an unfinished replacement dropped"));

    expectsoundandclosed();
    auto files = extract(s.dir + "/t.d64");
    EXPECT_TRUE(files["big.prg"] == text(data));
    EXPECT_EQ(files["new.prg"], "new");
    EXPECT_TRUE(files["hello.prg"] == sources().at("hello.prg"));
}

TEST_F(Image, TwoServersOnOneImageLeaveEachOthersSavesAlone)
{
    // A second server on the same files (a TCP server beside the pty of an
    // emulator, say): its validate, and its tidy-up before a replace, must not
    // free what the first one's open saves hold, so those go on and close
    // whole. What a killed server held is freed by the next validate, as ever.
    server b;
    b.serves = s.dir;
    ASSERT_TRUE(startserver(b)) << readlog(b);
    auto other = [&b](const std::string &cmd) {
        sendbytes(b, openreq(15, cmd, true));
        if (recvbytes(b, 1) != bytes{0x02})
            return std::string("no reply");
        return text(readall(b, 15));
    };
    ASSERT_EQ(other("CD:T"), OK);
    const bytes data = noise(254 * 40, 7);
    auto blocks = [&data](int from, int to) {
        return bytes(data.begin() + 254 * from, data.begin() + 254 * to);
    };
    ASSERT_EQ(open(1, "NEW"), 0x04);
    ASSERT_TRUE(write(1, blocks(0, 3)));
    ASSERT_EQ(open(2, "@0:BIG,P,W"), 0x04);
    ASSERT_TRUE(write(2, blocks(0, 3)));
    EXPECT_EQ(other("V"), OK);
    sendbytes(b, openreq(3, "@0:HELLO,P,W", true));
    ASSERT_EQ(recvbytes(b, 1), bytes{0x04});
    bytes req = writereq(3, {'h', 'i'}, true);
    req.insert(req.end(), {'h', 'i', crc8of({'h', 'i'}), 0x00});
    sendbytes(b, req);
    ASSERT_EQ(recvbytes(b, 2), (bytes{0x00, 0x00}));
    sendbytes(b, closereq(3, true));
    ASSERT_EQ(recvbytes(b, 1), bytes{0x00});
    EXPECT_EQ(other("V"), OK);
    for (int i = 3; i < 40; i++)
        ASSERT_TRUE(write(1, blocks(i, i + 1))) << i << readlog(s);
    ASSERT_TRUE(write(2, blocks(3, 20)));
    ASSERT_TRUE(close(1)) << readlog(s);
    ASSERT_TRUE(close(2)) << readlog(s);
    EXPECT_EQ(command(""), OK);
    EXPECT_EQ(readlog(s).find("is gone"), std::string::npos) << readlog(s);
    // The other server's tidy-up before its replace logs what it freed.
    ASSERT_TRUE(waitlog(b, "Close [3]\n")) << readlog(b);
    const std::string blog = readlog(b);
    EXPECT_EQ(blog.find("reserved sector"), std::string::npos) << blog;
    EXPECT_EQ(blog.find("unfinished replacement"), std::string::npos) << blog;
    expectsoundandclosed();
    auto files = extract(s.dir + "/t.d64");
    EXPECT_TRUE(files["new.prg"] == text(data));
    EXPECT_TRUE(files["big.prg"] == text(blocks(0, 20)));
    EXPECT_EQ(files["hello.prg"], "hi");

    ASSERT_EQ(open(1, "LEFT"), 0x04);
    ASSERT_TRUE(write(1, blocks(0, 3)));
    stopserver(s, SIGKILL);
    EXPECT_EQ(other("V"), OK);
    expectsoundandclosed();
    EXPECT_EQ(extract(s.dir + "/t.d64").count("left.prg"), 0u);
    cleanup(b);
}

TEST_F(Image, SigtermMidSaveKeepsOnlyWhatWasClosed)
{
    // Only the client's close keeps a save: the server's end drops the
    // replacement and the new file that were still open, and keeps the one
    // closed before it.
    const bytes data = noise(254 * 6 + 100, 3);
    ASSERT_EQ(open(1, "@0:HELLO"), 0x04);
    ASSERT_TRUE(write(1, data));
    ASSERT_EQ(open(3, "LATER,S,W"), 0x04);
    ASSERT_TRUE(write(3, bytes{'a', 'b', 'c'}));
    ASSERT_EQ(open(4, "DONE,S,W"), 0x04);
    ASSERT_TRUE(write(4, bytes{'d'}));
    ASSERT_TRUE(close(4));
    EXPECT_EQ(stopserver(s, SIGTERM), 0);

    expectsoundandclosed();
    auto files = extract(s.dir + "/t.d64");
    EXPECT_TRUE(files["hello.prg"] == sources().at("hello.prg"));
    EXPECT_EQ(files.count("later.seq"), 0u);
    EXPECT_EQ(files["done.seq"], "d");
    EXPECT_TRUE(files["notes.seq"] == sources().at("notes.seq"));
}

TEST_F(Image, SectorsAreReadAndWrittenThroughABufferChannel)
{
    // A disk editor's round: the BAM sector into a '#' channel and out again,
    // then its own bytes into a free sector, which the image then holds.
    ASSERT_EQ(open(2, "#"), 0x00);
    ASSERT_EQ(command("U1:2 0 18 0"), OK);
    const std::vector<uint8_t> before = image();
    bytes got = load(2);
    ASSERT_EQ(got.size(), 256u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), before.begin() + 0x16500));
    ASSERT_EQ(command("B-P:2 0"), OK);
    ASSERT_TRUE(write(2, bytes(256, 0xA5)));
    ASSERT_EQ(command("U2 2 0 35 16"), OK);
    std::vector<uint8_t> after = image();
    // 35/16: 17 tracks of 21 sectors, 7 of 19, 6 of 18, 4 of 17, then 16.
    const size_t at = (17 * 21 + 7 * 19 + 6 * 18 + 4 * 17 + 16) * 256;
    EXPECT_TRUE(std::all_of(after.begin() + static_cast<long>(at), after.begin() + static_cast<long>(at) + 256,
                            [](uint8_t b) { return b == 0xA5; }));
    EXPECT_EQ(command("B-A:0 35 16"), OK);
    EXPECT_EQ(command("B-A:0 35 16"), "65, NO BLOCK,000,000,000,000\r") << "no free sector after the last";
    EXPECT_EQ(command("B-F:0 35 16"), OK);
    EXPECT_EQ(command("U1:2 0 36 0"), "66, ILLEGAL TRACK OR SECTOR,036,000,000,000\r");
    EXPECT_TRUE(close(2));
    expectsoundandclosed();
}

TEST_F(Image, RenameAndCopyOverTheLine)
{
    EXPECT_EQ(command("R:GREETING=HELLO"), OK);
    EXPECT_EQ(command("C:BOTH=GREETING,NOTES"), OK);
    EXPECT_EQ(command("C/../:OUT=/:BIG"), OK);
    EXPECT_EQ(command("C:BIG=NOTES"), "63, FILE EXISTS,000,000,000,000\r");
    EXPECT_EQ(command("C:X=NONE"), "62, FILE NOT FOUND,000,000,000,000\r");
    {
        std::ofstream(s.dir + "/host,prg") << "from the host";
    }
    EXPECT_EQ(command("C:IN=/../:HOST"), OK);
    ASSERT_EQ(open(0, "BOTH"), 0x00);
    EXPECT_EQ(text(load(0)), sources().at("hello.prg") + sources().at("notes.seq"));
    ASSERT_TRUE(close(0));
    expectsoundandclosed();
    auto files = extract(s.dir + "/t.d64");
    EXPECT_EQ(files.count("hello.prg"), 0u);
    EXPECT_TRUE(files["greeting.prg"] == sources().at("hello.prg"));
    EXPECT_EQ(files["in.prg"], "from the host");
    std::ifstream out(s.dir + "/out,prg", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(out), {}) == sources().at("big.prg"));
    EXPECT_TRUE(waitlog(s, "Rename \"HELLO\" to \"GREETING\"\n")) << readlog(s);
}

namespace {

// The image a killed server left in a D71 or D81 test, and its name.
std::string leftname;

void putleftname(const std::string &dir)
{
    std::ofstream(dir + "/" + leftname, std::ios::binary)
        .write(reinterpret_cast<const char *>(leftover.data()), static_cast<std::streamsize>(leftover.size()));
}

} // namespace

// Each test starts its own servers.
class Sides : public Image {
protected:
    void SetUp() override {}

    // Saves data on ch in requests of at most n bytes; false when one fails.
    bool saveall(int ch, const std::string &name, const bytes &data, size_t n)
    {
        if (open(ch, name) != 0x04)
            return false;
        for (size_t at = 0; at < data.size(); at += n)
            if (!write(ch, bytes(data.begin() + static_cast<long>(at),
                                 data.begin() + static_cast<long>(std::min(data.size(), at + n)))))
                return false;
        return close(ch);
    }
};

// A save killed with its blocks crossing to a D71's second side (a D81's
// second BAM sector) and a replacement open beside it: the image is sound,
// and the next server takes it as it is and finishes what was left.
TEST_F(Sides, SigkillMidSaveAcrossTheSidesAndTheNextServer)
{
    for (int kind : {71, 81}) {
        leftname = kind == 71 ? "t.d71" : "t.d81";
        SCOPED_TRACE(leftname);
        const std::string cd = kind == 71 ? "CD:T.D71" : "CD:T.D81";
        server first;
        ASSERT_TRUE(startserver(first)) << readlog(first);
        s = std::move(first);
        putsources(s.dir);
        ASSERT_TRUE(buildimage(s.dir, leftname, kind, {"hello.prg", "notes.seq"}));
        ASSERT_EQ(command(cd), OK);
        // Every sector below the crossing used but the first two a file gets.
        ASSERT_TRUE(saveall(1, "LOW", noise(254 * 2, 5), 254 * 2));
        // In requests that fit the pty's buffer whole: a larger one goes in
        // pieces, and on a busy machine a piece may come later than the
        // 10 ms the server waits for a request's next byte.
        ASSERT_TRUE(saveall(1, "FILL", noise(254 * (kind == 71 ? 660 : 1558), 6), 254 * 16));
        ASSERT_EQ(command("S:LOW"), "01, FILES SCRATCHED,001,000,000,000\r");

        const bytes data = noise(254 * 8, 7);
        ASSERT_EQ(open(1, "NEW"), 0x04);
        ASSERT_TRUE(write(1, bytes(data.begin(), data.begin() + 254 * 4)));
        ASSERT_EQ(open(2, "@0:HELLO,P,W"), 0x04);
        ASSERT_TRUE(write(2, bytes(data.begin(), data.begin() + 254 * 2)));
        write(1, bytes(data.begin() + 254 * 4, data.end()), false);
        stopserver(s, SIGKILL);
        leftover = slurp(s.dir + "/" + leftname);
        imagereport r = checkimage(leftover, kind);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        EXPECT_EQ(r.splats, 1);
        bool closed = true;
        unsigned blocks = 0;
        std::string got = chainbytes(leftover, kind, "NEW", closed, blocks);
        EXPECT_FALSE(closed);
        EXPECT_TRUE(got.size() == 254 * 4 || got.size() == 254 * 8) << got.size();
        EXPECT_TRUE(got == text(data).substr(0, got.size()));
        EXPECT_TRUE(chainbytes(leftover, kind, "HELLO", closed, blocks) == sources().at("hello.prg"));
        EXPECT_TRUE(closed);

        server next;
        next.prepare = putleftname;
        ASSERT_TRUE(startserver(next)) << readlog(next);
        s = std::move(next);
        ASSERT_EQ(command(cd), OK);
        ASSERT_TRUE(saveall(3, "@0:HELLO,P,W", data, 254 * 3));
        ASSERT_TRUE(saveall(3, "@:NEW,P,W", bytes{'n', 'e', 'w'}, 254));
        EXPECT_EQ(command("V"), OK);
        r = checkimage(slurp(s.dir + "/" + leftname), kind);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        EXPECT_EQ(r.leaks, 0);
        EXPECT_EQ(r.splats, 0);
        EXPECT_EQ(r.lags, 0);
        auto files = extract(s.dir + "/" + leftname);
        EXPECT_TRUE(files["hello.prg"] == text(data));
        EXPECT_EQ(files["new.prg"], "new");
        EXPECT_TRUE(files["notes.seq"] == sources().at("notes.seq"));
        EXPECT_EQ(files.size(), 4u); // and FILL
    }
}

// What programs written for a drive rely on, over the line: B-W and B-R count
// byte 0, a scratch takes several names, V names a broken link and the
// damaged file can then be scratched, the decimal clock counts from 1900, and
// a copy's source without a path is where the client stands.
TEST_F(Image, DriveAnswersOverTheLine)
{
    ASSERT_EQ(open(2, "#"), 0x00);
    ASSERT_EQ(command("B-P 2 1"), OK);
    ASSERT_TRUE(write(2, bytes{'X', 'Y', 'Z'}));
    ASSERT_EQ(command("B-W 2 0 35 16"), OK);
    const size_t at = (17 * 21 + 7 * 19 + 6 * 18 + 4 * 17 + 16) * 256; // 35/16
    std::vector<uint8_t> img = image();
    EXPECT_EQ(bytes(img.begin() + static_cast<long>(at), img.begin() + static_cast<long>(at) + 4),
              (bytes{0x03, 'X', 'Y', 'Z'}));
    ASSERT_EQ(command("B-R 2 0 35 16"), OK);
    EXPECT_EQ(text(load(2)), "XYZ");
    EXPECT_TRUE(close(2));

    ASSERT_EQ(open(15, "T-RD"), 0x02);
    bytes clock = load(15);
    time_t now = time(nullptr);
    tm lt;
    localtime_r(&now, &lt);
    ASSERT_EQ(clock.size(), 9u);
    EXPECT_EQ(clock[1], lt.tm_year) << "the year from 1900";

    EXPECT_EQ(command("S:HELLO,NOTES"), "01, FILES SCRATCHED,002,000,000,000\r");
    // BIG, the one file left, has its first sector link off the disk.
    img = image();
    size_t first = 0;
    for (int i = 0; i < 8; i++)
        if (img[0x16600 + 32 * i + 2] != 0) {
            for (int t = 1; t < img[0x16600 + 32 * i + 3]; t++)
                first += (t <= 17 ? 21 : t <= 24 ? 19 : t <= 30 ? 18 : 17) * 256u;
            first += img[0x16600 + 32 * i + 4] * 256u;
        }
    ASSERT_NE(first, 0u);
    img[first] = 50;
    {
        std::ofstream(s.dir + "/t.d64", std::ios::binary)
            .write(reinterpret_cast<const char *>(img.data()), static_cast<std::streamsize>(img.size()));
    }
    char want[64];
    snprintf(want, sizeof want, "66, ILLEGAL TRACK OR SECTOR,050,%03d,000,000\r", img[first + 1]);
    EXPECT_EQ(command("V"), want);
    EXPECT_EQ(command("S:BIG"), "01, FILES SCRATCHED,001,000,000,000\r");
    EXPECT_EQ(command("V"), OK);
    expectsoundandclosed();

    {
        std::ofstream(s.dir + "/host,prg") << "from the host";
    }
    EXPECT_EQ(command("CD\x5F"), OK);
    EXPECT_EQ(command("C/T.D64/:IN=HOST"), OK);
    expectsoundandclosed();
    EXPECT_EQ(extract(s.dir + "/t.d64")["in.prg"], "from the host");
}
