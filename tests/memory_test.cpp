// memory_test.cpp: memory read and write, and how their answer takes the status
// line's place on channel 15.
#include <gtest/gtest.h>

#include <cstring>

#include "channels/channels.h"
#include "disk/interp.h"
#include "fakeport.h"
#include "fixture.h"
#include "link/link.h"

namespace {

using bytes = std::vector<uint8_t>;

// Runs a command of binary bytes as a write to channel 15 hands it over. The
// buffer past the command's zero byte holds other bytes, so that a parameter
// taken from beyond the command shows.
void runcounted(const std::string &cmd)
{
    char buf[256];
    memset(buf, 0xEE, sizeof buf);
    memcpy(buf, cmd.data(), cmd.size());
    buf[cmd.size()] = 0;
    commandchannel(buf, static_cast<unsigned>(cmd.size()));
}

// Sends data to channel 15 in a plain write request.
void wirewrite(const std::string &data)
{
    unsigned n = static_cast<unsigned>(data.size());
    fake::feed({0x57, 0x0F, static_cast<int>(n & 0xFF), static_cast<int>(n >> 8), 0x00});
    fake::feedtext(data);
    fake::feed({0x00});
}

const std::string M_R = "M-R";

} // namespace

class Memory : public ServerTest {
protected:
    // Reads up to count bytes of channel 15 in a plain read request and gives
    // back the data and the end flag.
    static std::pair<std::string, int> wireread(unsigned count)
    {
        fake::clearsent();
        fake::feed({0x52, 0x0F, static_cast<int>(count & 0xFF), static_cast<int>(count >> 8), 0x00});
        runloop();
        const bytes &s = fake::sent();
        if (s.size() < 4)
            return {"", -1};
        return {std::string(s.begin() + 3, s.end() - 1), s.back()};
    }
};

TEST_F(Memory, CommandsAndTheirParameterBytes)
{
    struct {
        std::string cmd, answer, log;
    } cases[] = {
        {M_R + "\xC6\xE5", std::string(1, '\0'), "Memory read $E5C6, 1 bytes\n"},
        {M_R + "\xC6\xE5\x01", std::string(1, '\0'), "Memory read $E5C6, 1 bytes\n"},
        {M_R + std::string("\0\0\xFF", 3), std::string(255, '\0'), "Memory read $0000, 255 bytes\n"},
        {M_R + std::string("\0\xC0\0", 3), std::string(256, '\0'), "Memory read $C000, 256 bytes\n"},
        {M_R + std::string("\0\x80\x0D", 3), std::string(13, '\0'), "Memory read $8000, 13 bytes\n"},
        {M_R + std::string("\x10\x20\x02trailing"), std::string(2, '\0'), "Memory read $2010, 2 bytes\n"},
        // Too short to hold its parameters: the defaults, nothing read past the command.
        {M_R + "\x34", std::string(1, '\0'), "Memory read $0034, 1 bytes\n"},
        {M_R, std::string(1, '\0'), "Memory read $0000, 1 bytes\n"},
        {"M-W" + std::string("\0\x05\x02\xA9\x00", 5), OK, "Memory write $0500, 2 bytes\n"},
        {"M-W", OK, "Memory write $0000, 0 bytes\n"},
        {"M-E" + std::string("\0\x05", 2), UNKNOWN, ""},
        {"M-", UNKNOWN, ""},
        {"M-X", UNKNOWN, ""},
        {"M", UNKNOWN, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log.empty() ? c.cmd : c.log);
        // What the slot held before must not show through the answer.
        memset(buffer[CMDCHANNEL], 0xAA, 512);
        seterror(ST_NOPATH, 0);
        clearlog();
        runcounted(c.cmd);
        EXPECT_EQ(status(), c.answer);
        EXPECT_EQ(log(), c.log);
    }
}

TEST_F(Memory, AnswerIsReadOnceThenTheStatusLineIsBack)
{
    channelmode[CMDCHANNEL] = MODE_COMMAND;
    // Three bytes asked for, read two and then the rest.
    wirewrite(M_R + std::string("\0\xC0\x03\r", 4));
    runloop();
    EXPECT_EQ(wireread(2), std::make_pair(std::string(2, '\0'), 0x00));
    EXPECT_EQ(wireread(255), std::make_pair(std::string(1, '\0'), 0x42));
    EXPECT_EQ(wireread(255), std::make_pair(OK, 0x42));

    // A count byte of 13 at the end of a write is its line end, as in every
    // written command; with a line end after it, it counts.
    wirewrite(M_R + std::string("\0\xC0\x0D", 3));
    runloop();
    EXPECT_EQ(wireread(255).first, std::string(1, '\0'));
    wirewrite(M_R + std::string("\0\xC0\x0D\r", 4));
    runloop();
    EXPECT_EQ(wireread(255).first, std::string(13, '\0'));

    // The next command replaces an answer not yet read, as on a drive.
    wirewrite(M_R + std::string("\0\xC0\x05", 3));
    wirewrite("I");
    runloop();
    EXPECT_EQ(wireread(255).first, OK);

    // Closing channel 15 keeps it; the command of the next open replaces it.
    wirewrite(M_R + std::string("\0\xC0\x05", 3));
    fake::feed({0x43, 0x0F, 0x00});
    runloop();
    EXPECT_EQ(status(), std::string(5, '\0'));
    fake::feed({0x4F, 0x0F, 'X', 0x00});
    runloop();
    EXPECT_EQ(wireread(255).first, UNKNOWN);
}

TEST_F(Memory, AnOpenNameEndsAtItsZeroByte)
{
    // A zero byte ends the name of an open on the wire, so the address and
    // count can come only before one; the command still gets its defaults.
    fake::feed({0x4F, 0x0F, 'M', '-', 'R', 0x34, 0x12, 0x02, 0x00});
    runloop();
    EXPECT_EQ(wireread(255).first, std::string(2, '\0'));
    fake::feed({0x4F, 0x0F, 'M', '-', 'R', 0x00});
    runloop();
    EXPECT_EQ(wireread(255).first, std::string(1, '\0'));
    EXPECT_NE(log().find("Memory read $0000, 1 bytes\n"), std::string::npos);
}
