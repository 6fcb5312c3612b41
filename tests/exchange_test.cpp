// exchange_test.cpp: open of channel 15, read, write and close as byte exchanges
// through the fake port, with CRC failures and time-outs.
#include <gtest/gtest.h>

#include <cstring>

#include "channels/channels.h"
#include "commands/commands.h"
#include "disk/interp.h"
#include "fakeport.h"
#include "fixture.h"
#include "link/link.h"

namespace {

using bytes = std::vector<uint8_t>;

// A request with its CRC byte (from the command byte on) and a trailer byte.
std::vector<int> framed(std::vector<int> req)
{
    req.push_back(crcof(req));
    req.push_back(0x00);
    return req;
}

const bytes &sentbytes() { return fake::sent(); }

// Attaches channel ch to a host file, as the file branch of open would.
void attach(int ch, const std::string &path, const char *mode)
{
    files[ch] = fopen(path.c_str(), mode);
    ASSERT_NE(files[ch], nullptr);
    channelmode[ch] = MODE_FILE;
}

} // namespace

class Exchange : public ServerTest {};

TEST_F(Exchange, OpenCommandChannel)
{
    struct {
        std::vector<int> req;
        bytes reply;
        std::string status, log;
    } cases[] = {
        {{0x4F, 0x0F, 'I', 0x00}, {0x02}, "00, OK,000,000,000,000\r", "Open [15]: \"I\": Initialize\n"},
        {{0xCF, 0x0F, 'I', 0x00, 0xD5, 0x77}, {0x02}, "00, OK,000,000,000,000\r", "Open [15]: \"I\": Initialize\n"},
        {{0x4F, 0x1F, 0x00}, {0x02}, IDENTIFY, "Open [15]: \"\": \n"},
        {{0x4F, 0x0F, 'X', 0x00}, {0x02}, "31, UNKNOWN COMMAND,000,000,000,000\r", "Open [15]: \"X\": ready.\n"},
        {{0xCF, 0x0F, 'I', 0x00, 0xD4, 0x00}, {}, "23, CRC ERROR,000,000,000,000\r",
         "CRC error 5E: CF 0F 49 00 D4 00\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        fake::reset();
        channels_reset();
        seterror(ST_IDENTIFY, 0);
        clearlog();
        fake::feed(c.req);
        runloop();
        EXPECT_EQ(sentbytes(), c.reply);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(log(), "ready.\n" + c.log + (c.log.ends_with("ready.\n") ? "" : "ready.\n"));
        EXPECT_EQ(channelmode[15], c.reply.empty() ? MODE_CLOSED : MODE_COMMAND);
    }
}

TEST_F(Exchange, OpenNameLengthLimit)
{
    std::string name255(255, 'N');
    fake::feed({0x4F, 0x0F});
    fake::feedtext(name255);
    fake::feed({0x00});
    runloop();
    EXPECT_EQ(sentbytes(), bytes{0x02});
    EXPECT_NE(log().find("Open [15]: \"" + name255 + "\": "), std::string::npos);

    // Byte 256 and the zero byte after it reach the loop: 'Z' is no command.
    fake::reset();
    clearlog();
    fake::feed({0x4F, 0x0F});
    fake::feedtext(name255 + "Z");
    fake::feed({0x00});
    runloop();
    EXPECT_EQ(sentbytes(), bytes{0x02});
    EXPECT_NE(log().find("ready.\nUnknown command 5A\nready.\n"), std::string::npos);
}

TEST_F(Exchange, TimeoutInTheMiddleOfAnOpen)
{
    channelmode[15] = MODE_CLOSED;
    fake::feed({0x4F, 0x0F, 'I', fake::SILENCE});
    runloop();
    EXPECT_TRUE(sentbytes().empty());
    EXPECT_EQ(log(), "ready.\nTimeout.\nready.\n");
    EXPECT_EQ(channelmode[15], MODE_CLOSED);
    EXPECT_EQ(status(), IDENTIFY);
}

TEST_F(Exchange, ReadCommandChannelBlocksAndEndFlags)
{
    channelmode[15] = MODE_COMMAND;
    seterror(ST_OK, 0);
    const std::string line = "00, OK,000,000,000,000\r";
    // 255 of 23 bytes: short block, then the line is back at position 0.
    fake::feed(framed({0xD2, 0x0F, 0xFF, 0x00}));
    runloop();
    bytes want = {0x00, 0xE8, 0xFF};
    want.insert(want.end(), line.begin(), line.end());
    uint8_t c = crcof({0xE8, 0xFF});
    for (unsigned char ch : line)
        c = crcstep(c, ch);
    want.push_back(c);
    want.push_back(0x42);
    EXPECT_EQ(sentbytes(), want);
    EXPECT_EQ(buffp[15], 0);
    EXPECT_NE(log().find("Read [15] 255 bytes\n"), std::string::npos);

    // 10 then 13 bytes: 0x00 and then 0x40, which resets the line.
    fake::reset();
    seterror(ST_NOPATH, 0);
    fake::feed({0x52, 0x0F, 10, 0, 0x00});
    runloop();
    EXPECT_EQ(sentbytes().back(), 0x00);
    EXPECT_EQ(buffp[15], 10);
    fake::reset();
    fake::feed({0x52, 0x0F, 25, 0, 0x00});
    runloop();
    EXPECT_EQ(sentbytes().back(), 0x40);
    EXPECT_EQ(std::string(sentbytes().begin() + 3, sentbytes().end() - 1),
              std::string("39, PATH NOT FOUND,000,000,000,000\r").substr(10));
    EXPECT_EQ(status(), line);
}

TEST_F(Exchange, ReadClosedChannelAndCrcFailure)
{
    fake::feed({0x52, 0x05, 0x10, 0x00, 0x00});
    runloop();
    EXPECT_EQ(sentbytes(), (bytes{0x00, 0x00, 0x00, 0x00}));
    fake::reset();
    fake::feed(framed({0xD2, 0x05, 0x10, 0x00}));
    runloop();
    EXPECT_EQ(sentbytes(), (bytes{0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(fake::drains(), std::vector<int>{1000}) << "a closed channel needs no drain of its own";

    fake::reset();
    clearlog();
    fake::feed({0xD2, 0x0F, 0xFF, 0x00, 0xD9, 0x00}); // D8 would be right
    runloop();
    EXPECT_TRUE(sentbytes().empty());
    EXPECT_EQ(status(), "23, CRC ERROR,000,000,000,000\r");
    EXPECT_EQ(log(), "ready.\nCRC error\nready.\n");
}

TEST_F(Exchange, ReadFileBlocks)
{
    std::string data(300, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7);
    puthost("f", data);
    attach(3, tmpdir + "/f", "rb");
    fake::feed({0x52, 0x03, 0x00, 0x01, 0x00}); // 256
    fake::feed({0x52, 0x03, 0x00, 0x01, 0x00});
    runloop();
    const bytes &out = sentbytes();
    ASSERT_EQ(out.size(), 3u + 256 + 1 + 3 + 44 + 1);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xFE);
    EXPECT_EQ(out[3 + 256], 0x00);
    EXPECT_EQ(out[3 + 256 + 1 + 1], 0xD3); // 0xFFFF - 44
    EXPECT_EQ(out.back(), 0x42);
    EXPECT_EQ(std::string(out.begin() + 3, out.begin() + 259) + std::string(out.begin() + 263, out.end() - 1),
              data);
    EXPECT_EQ(fake::drains(), (std::vector<int>{3000, 1000, 1000, 3000, 1000, 1000}));
    EXPECT_NE(log().find("Read 256 bytes at "), std::string::npos);

    // Exactly at the end: 0x40, and the stream stays where it was, EOF clear.
    fake::reset();
    puthost("g", std::string(256, 'g'));
    attach(4, tmpdir + "/g", "rb");
    fake::feed({0x52, 0x04, 0x00, 0x01, 0x00});
    runloop();
    EXPECT_EQ(sentbytes().back(), 0x40);
    EXPECT_EQ(ftell(files[4]), 256);
    EXPECT_FALSE(feof(files[4]));
}

TEST_F(Exchange, ReadOfZeroSendsAFullBlockWithNothingStale)
{
    // Fill channel 6's slot with leftovers from "another file".
    memset(buffer[6], 0xAA, SLOTSIZE);
    puthost("small", "hello");
    attach(6, tmpdir + "/small", "rb");
    fake::feed(framed({0xD2, 0x06, 0x00, 0x00}));
    runloop();
    const bytes &out = sentbytes();
    ASSERT_EQ(out.size(), 3u + 5 + 2);
    EXPECT_EQ(out[1], 0xFA); // 0xFFFF - 5
    EXPECT_EQ(std::string(out.begin() + 3, out.begin() + 8), "hello");
    // Read again at the end of the file: 65536 bytes, all zero.
    fake::reset();
    fake::feed(framed({0xD2, 0x06, 0x00, 0x00}));
    runloop();
    ASSERT_EQ(sentbytes().size(), 3u + 65536 + 2);
    EXPECT_EQ(std::count(sentbytes().begin() + 3, sentbytes().end() - 2, 0), 65536);
    EXPECT_EQ(sentbytes().back(), 0x42);

    // A buffer channel with nothing left: the count reads 0xFFFF and 65536 zero bytes follow.
    fake::reset();
    memset(buffer[7], 0xAA, SLOTSIZE);
    channelmode[7] = MODE_BUFFER;
    buffbytes[7] = buffp[7] = 100;
    fake::feed(framed({0xD2, 0x07, 0x10, 0x00}));
    runloop();
    const bytes &o2 = sentbytes();
    ASSERT_EQ(o2.size(), 3u + 65536 + 2);
    EXPECT_EQ(o2[1], 0xFF);
    EXPECT_EQ(o2[2], 0xFF);
    for (size_t i = 3; i < 3 + 65536; i++)
        ASSERT_EQ(o2[i], 0) << i;
    EXPECT_EQ(o2[3 + 65536], 0x00) << "the CRC of zero bytes";
    EXPECT_EQ(o2.back(), 0x42);

    // An empty file read with a count: all 65536 bytes are zero too.
    fake::reset();
    memset(buffer[8], 0xAA, SLOTSIZE);
    puthost("empty", "");
    attach(8, tmpdir + "/empty", "rb");
    fake::feed({0x52, 0x08, 0x10, 0x00, 0x00});
    runloop();
    const bytes &o3 = sentbytes();
    ASSERT_EQ(o3.size(), 3u + 65536 + 1);
    EXPECT_EQ(std::count(o3.begin() + 3, o3.end() - 1, 0), 65536);
}

TEST_F(Exchange, ReadHeldUpByTheClient)
{
    channelmode[15] = MODE_COMMAND;
    seterror(ST_OK, 0);
    fake::failsendat(10); // a CTS hold-up at the seventh data byte
    fake::feed({0x52, 0x0F, 0xFF, 0x00, 0x00});
    runloop();
    EXPECT_EQ(sentbytes().size(), 10u);
    EXPECT_NE(log().find("Read [15] 255 bytes\nTimeout.\nready.\n"), std::string::npos);
    EXPECT_EQ(buffp[15], 0) << "the block is served again from its start";

    // A drain after the count that misses its three seconds abandons the read.
    fake::reset();
    seterror(ST_OK, 0);
    fake::faildrain(1);
    fake::feed({0x52, 0x0F, 0xFF, 0x00, 0x00});
    runloop();
    EXPECT_EQ(sentbytes().size(), 3u);
    EXPECT_EQ(fake::drains()[0], 3000);
}

TEST_F(Exchange, WriteCommands)
{
    channelmode[15] = MODE_COMMAND;
    struct {
        std::string data;
        bool crc;
        std::string status;
    } cases[] = {
        {"I\r", false, "00, OK,000,000,000,000\r"},
        {"I\r", true, "00, OK,000,000,000,000\r"},
        {"", true, "39, PATH NOT FOUND,000,000,000,000\r"}, // an empty command sets nothing
        {"X\r\r", false, "31, UNKNOWN COMMAND,000,000,000,000\r"},
        {std::string(300, 'V'), true, "00, OK,000,000,000,000\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data.size());
        fake::reset();
        clearlog();
        seterror(ST_NOPATH, 0);
        unsigned n = static_cast<unsigned>(c.data.size());
        std::vector<int> head = {c.crc ? 0xD7 : 0x57, 0x0F, static_cast<int>(n & 0xFF), static_cast<int>(n >> 8)};
        fake::feed(c.crc ? framed(head) : (head.push_back(0), head));
        fake::feedtext(c.data);
        if (c.crc) {
            std::vector<int> first(c.data.begin(), c.data.begin() + std::min<size_t>(n, 255));
            fake::feed({crcof(first), 0x00});
        } else {
            fake::feed({0x00});
        }
        runloop();
        EXPECT_EQ(sentbytes(), (bytes{0x00, 0x00}));
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(fake::pending(), 0u);
    }
}

TEST_F(Exchange, WriteCrcFailuresAndRefusals)
{
    channelmode[15] = MODE_COMMAND;
    // Header CRC wrong: one 0x02, no acknowledge, no data phase read.
    fake::feed({0xD7, 0x0F, 0x01, 0x00, 0x00, 0x00});
    runloop();
    EXPECT_EQ(sentbytes(), bytes{0x02});
    EXPECT_EQ(status(), "23, CRC ERROR,000,000,000,000\r");
    // Data CRC wrong: acknowledge, then 0x02, no command run.
    fake::reset();
    seterror(ST_NOPATH, 0);
    fake::feed(framed({0xD7, 0x0F, 0x01, 0x00}));
    fake::feed({'I', 0x00, 0x00});
    runloop();
    EXPECT_EQ(sentbytes(), (bytes{0x00, 0x02}));
    EXPECT_EQ(status(), "23, CRC ERROR,000,000,000,000\r");
    // A listing channel and a closed channel refuse.
    for (int mode : {MODE_BUFFER, MODE_CLOSED}) {
        fake::reset();
        clearlog();
        channelmode[2] = mode;
        fake::feed({0x57, 0x02, 0x05, 0x00, 0x00});
        runloop();
        EXPECT_EQ(sentbytes(), bytes{0x02});
        EXPECT_EQ(log(), "ready.\nWrite [2] 5 bytes\nNot writeable.\nready.\n");
    }
}

TEST_F(Exchange, WriteFileData)
{
    attach(1, tmpdir + "/out", "wb");
    std::vector<int> data;
    for (int i = 0; i < 254; i++)
        data.push_back((i * 13) & 0xFF);
    fake::feed(framed({0xD7, 0x01, 254, 0x00}));
    fake::feed(data);
    fake::feed({crcof(data), 0x00});
    // A bad data CRC: nothing reaches the file.
    fake::feed(framed({0xD7, 0x01, 0x02, 0x00}));
    fake::feed({'x', 'y', 0x00, 0x00});
    // A count of 0 writes nothing and succeeds.
    fake::feed(framed({0xD7, 0x01, 0x00, 0x00}));
    fake::feed({0x00, 0x00});
    runloop();
    EXPECT_EQ(sentbytes(), (bytes{0x00, 0x00, 0x00, 0x02, 0x00, 0x00}));
    std::string got = gethost("out");
    ASSERT_EQ(got.size(), 254u) << "each block reaches the host as soon as it is answered";
    for (int i = 0; i < 254; i++)
        ASSERT_EQ(static_cast<uint8_t>(got[i]), data[i]);

    // A stream opened for reading takes the data phase and then answers 0x02.
    fake::reset();
    puthost("ro", "abc");
    attach(2, tmpdir + "/ro", "rb");
    fake::feed({0x57, 0x02, 0x02, 0x00, 0x00, 'x', 'y', 0x00});
    runloop();
    EXPECT_EQ(sentbytes(), (bytes{0x00, 0x02}));
    EXPECT_EQ(gethost("ro"), "abc");
}

TEST_F(Exchange, PositionedWritesLeaveNoHole)
{
    // A client that sends each block before the reply to the one before it
    // names where each belongs: after a refused block, the one sent behind
    // it is refused too (its data taken, the status left as the refusal set
    // it), and both stored once they come again in order.
    attach(1, tmpdir + "/out", "wb");
    auto block = [](int at, char c, bool goodcrc) {
        std::vector<int> data(10, c);
        std::vector<int> req = framed({0xD0, 0x01, 10, 0x00, at, 0, 0, 0});
        req.insert(req.end(), data.begin(), data.end());
        req.push_back(goodcrc ? crcof(data) : crcof(data) ^ 1);
        req.push_back(0x00);
        return req;
    };
    // A block stored leaves the status line alone, as any write does.
    struct step {
        int at;
        char c;
        bool goodcrc;
        uint8_t reply;
        const char *status;
        const char *outoforder; // the log line of a block refused for its place
    } steps[] = {
        {0, 'a', true, 0x00, "00, OK", nullptr},
        {10, 'b', false, 0x02, "23, CRC ERROR", nullptr},
        {20, 'c', true, 0x02, "23, CRC ERROR", "Out of order: the file holds 10 bytes.\n"},
        {10, 'b', true, 0x00, "23, CRC ERROR", nullptr},
        {20, 'c', true, 0x00, "23, CRC ERROR", nullptr},
        {20, 'c', true, 0x02, "23, CRC ERROR", "Out of order: the file holds 30 bytes.\n"},
    };
    seterror(ST_OK, 0);
    for (const step &st : steps) {
        fake::reset();
        clearlog();
        fake::feed(block(st.at, st.c, st.goodcrc));
        runloop();
        EXPECT_EQ(sentbytes(), (bytes{0x00, st.reply})) << st.at << st.c;
        EXPECT_EQ(status().substr(0, strlen(st.status)), st.status) << st.at << st.c;
        EXPECT_EQ(log().find("Write [1] 10 bytes\n"), 7u) << log();
        EXPECT_EQ(log().find("Out of order"), st.outoforder ? log().find(st.outoforder) : std::string::npos) << log();
        EXPECT_EQ(st.outoforder != nullptr, log().find("Out of order") != std::string::npos) << log();
        EXPECT_EQ(log().find("Unknown"), std::string::npos) << "the data phase is taken: " << log();
    }
    EXPECT_EQ(gethost("out"), std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c'));
    // A plain write counts as well: the next positioned block follows it.
    fake::reset();
    fake::feed(framed({0xD7, 0x01, 0x02, 0x00}));
    fake::feed({'d', 'd', crcof({'d', 'd'}), 0x00});
    fake::feed(block(32, 'e', true));
    runloop();
    EXPECT_EQ(sentbytes(), (bytes{0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(gethost("out").substr(30), "dd" + std::string(10, 'e'));
}

TEST_F(Exchange, ServerSaysItTakesPositionedWrites)
{
    char cmd[256] = "XW";
    commandchannel(cmd);
    EXPECT_EQ(status(), "00, OK,000,000,000,000\r");
    EXPECT_EQ(log(), "Positioned writes\n");
    // Only the command itself: anything longer is unknown, as before.
    char longer[256] = "XWX";
    commandchannel(longer);
    EXPECT_EQ(status(), "31, UNKNOWN COMMAND,000,000,000,000\r");
}

TEST_F(Exchange, WriteToAFullDiskIsAnsweredFailure)
{
    FILE *full = fopen("/dev/full", "wb");
    if (!full)
        GTEST_SKIP() << "/dev/full is not available";
    files[3] = full;
    channelmode[3] = MODE_FILE;
    fake::feed({0x57, 0x03, 0x04, 0x00, 0x00, 'd', 'a', 't', 'a', 0x00});
    runloop();
    EXPECT_EQ(sentbytes(), (bytes{0x00, 0x02}));
}

TEST_F(Exchange, Close)
{
    attach(2, tmpdir + "/c", "wb");
    fputs("buffered", files[2]);
    fake::feed({0xC3, 0x02, 0x5D, 0x99});
    fake::feed({0x43, 0x09, 0x00});            // already closed
    fake::feed({0xC3, 0x0F, 0x00, 0x00});       // wrong CRC
    fake::feed({0x43, 0x05, fake::SILENCE});     // trailer never comes
    channelmode[5] = MODE_BUFFER;
    channelmode[15] = MODE_COMMAND;
    runloop();
    EXPECT_EQ(sentbytes(), (bytes{0x00, 0x00}));
    EXPECT_EQ(channelmode[2], MODE_CLOSED);
    EXPECT_EQ(gethost("c"), "buffered");
    EXPECT_EQ(channelmode[15], MODE_COMMAND);
    EXPECT_EQ(channelmode[5], MODE_BUFFER);
    EXPECT_EQ(status(), "23, CRC ERROR,000,000,000,000\r");
    EXPECT_EQ(log(), "ready.\nClose [2]\nready.\nClose [9]\nready.\nCRC error\nready.\nTimeout.\nready.\n");
}

TEST_F(Exchange, CloseCommandChannelKeepsTheStatusLine)
{
    channelmode[15] = MODE_COMMAND;
    fake::feed({0x43, 0x0F, 0x00});
    fake::feed({0x52, 0x0F, 0xFF, 0x00, 0x00});
    runloop();
    EXPECT_EQ(sentbytes(), (bytes{0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(status(), IDENTIFY);
}

TEST_F(Exchange, LoopSkipsZeroBytesAndLogsUnknownOnes)
{
    fake::feed({0x00, 0x00, 0x41, 0x00, 0x63, 0x6F, 0x72, 0x77});
    runloop();
    EXPECT_TRUE(sentbytes().empty());
    EXPECT_EQ(log(), "ready.\nUnknown command 41\nready.\nUnknown command 63\nready.\n"
                     "Unknown command 6F\nready.\nUnknown command 72\nready.\nUnknown command 77\nready.\n");
}

// On the server's own pty or TCP line a client on a busy machine can be late
// by more than any gap; a request cut off all the same must not have its rest
// read as requests. Here the rest would open and close channel 1 with the
// name X, which creates a file.
TEST_F(Exchange, TheRestOfARequestCutOffOnAVirtualLineIsNoRequest)
{
    struct virtualline {
        virtualline() { link_virtual(true); }
        ~virtualline() { link_virtual(false); }
    } on;
    EXPECT_EQ(bytems, VIRTUAL_BYTE_MS);
    const std::vector<int> rest = {0x4F, 0x01, 'X', 0x00, 0x43, 0x01};
    std::vector<int> data = {1, 2, 3, 4};
    data.insert(data.end(), rest.begin(), rest.end());
    struct {
        const char *what;
        std::vector<int> before, after; // around the client's pause
        bytes reply;                    // to the cut request and then the close
        std::string dropped;
    } cases[] = {
        // Its header told its length: its rest is dropped, and then the block
        // is refused as one that failed its CRC, for the client to send again.
        {"a write cut in its data phase", {0xD7, 0x02, 10, 0x00, crcof({0xD7, 0x02, 10, 0x00}), 0x00, 1, 2, 3, 4},
         {0x4F, 0x01, 'X', 0x00, 0x43, 0x01, crcof(data), 0x00},
         {0x00, 0x02, 0x00},
         "Dropped 8 bytes of a request cut off.\nCRC error\n"},
        // A header cut off: everything until the line is quiet.
        {"a read cut in its header", {0xD2, 0x0F}, {0xFF, 0x00, 0x4F, 0x01, 'X', 0x00, 0x43, 0x01, 0x00}, {0x00},
         "Dropped 9 bytes of a request cut off.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        clearlog();
        channels_reset();
        attach(2, tmpdir + "/out", "wb");
        fake::feed(c.before);
        fake::feed({fake::SILENCE});
        fake::feed(c.after);
        fake::feed({fake::SILENCE});
        fake::feed(framed({0xC3, 0x02}));
        runloop();
        EXPECT_EQ(sentbytes(), c.reply);
        EXPECT_NE(log().find("Timeout.\n" + c.dropped + "ready.\n"), std::string::npos) << log();
        EXPECT_EQ(log().find("Unknown command"), std::string::npos) << log();
        EXPECT_EQ(log().find("Open"), std::string::npos) << log();
        EXPECT_FALSE(std::filesystem::exists(tmpdir + "/x,prg"));
        EXPECT_EQ(gethost("out"), "");
        EXPECT_EQ(channelmode[2], MODE_CLOSED);
    }
}
