// transport_test.cpp: requests and replies move as runs through the fake
// port, and a reply held up at any of its bytes still ends as it did byte
// by byte.
#include <gtest/gtest.h>

#include "channels/channels.h"
#include "fakeport.h"
#include "fixture.h"
#include "link/link.h"

namespace {

class Transport : public ServerTest {};

std::vector<int> framed(std::vector<int> req)
{
    req.push_back(crcof(req));
    req.push_back(0x00);
    return req;
}

} // namespace

TEST_F(Transport, ReplyIsTwoRunsAndEachPhaseOneReceive)
{
    channelmode[15] = MODE_COMMAND;
    seterror(ST_OK, 0);
    fake::feed(framed({0xD2, 0x0F, 0xFF, 0x00}));
    channelmode[1] = MODE_FILE;
    files[1] = tmpfile();
    std::vector<int> data(254, 0x61);
    fake::feed(framed({0xD7, 0x01, 254, 0x00}));
    fake::feed(data);
    fake::feed({crcof(data), 0x00});
    runloop();
    // Acknowledge and count; block, CRC and end flag; then the write's
    // acknowledge and its success reply.
    EXPECT_EQ(fake::sendruns(), (std::vector<size_t>{3, 23 + 2, 1, 1}));
    // Command byte, header; command byte, header, data, CRC and trailer.
    EXPECT_EQ(fake::recvruns(), (std::vector<size_t>{1, 5, 1, 5, 254, 2}));
}

// A CTS hold-up at each byte of a reply: the bytes before it went out, a
// rate line only once the block and its CRC are with the port, and the
// block served again from its start.
TEST_F(Transport, HeldUpAtAnyByte)
{
    constexpr int N = 60000; // long enough for the rate line's clock to see it, the CRC folded
    struct hcase {
        const char *what;
        long at; // index of the byte the port does not take
        bool rate;
    } cases[] = {
        {"acknowledge", 0, false}, {"count", 2, false},      {"data", 10, false},
        {"CRC", 3 + N, false},     {"end flag", 3 + N + 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        clearlog();
        channelmode[5] = MODE_BUFFER;
        buffbytes[5] = N;
        buffp[5] = 0;
        fake::failsendat(c.at);
        fake::feed(framed({0xD2, 0x05, N & 0xFF, N >> 8}));
        runloop();
        EXPECT_EQ(fake::sent().size(), static_cast<size_t>(c.at));
        std::string want = "ready.\nRead [5] " + std::to_string(N) + " bytes\n";
        want += c.rate ? "Read " + std::to_string(N) + " bytes at " : "Timeout.\nready.\n";
        EXPECT_EQ(log().substr(0, want.size()), want);
        EXPECT_NE(log().find("Timeout.\nready.\n"), std::string::npos);
        EXPECT_EQ(buffp[5], 0) << "served again from its start";
    }
}
