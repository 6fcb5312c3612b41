// portloss_test.cpp: the command loop when the line goes away and comes back,
// and a save whose data phase is cut short by a time-out or by the loss.
#include <gtest/gtest.h>

#include "channels/channels.h"
#include "fakeport.h"
#include "fixture.h"
#include "link/link.h"

namespace {

class PortLoss : public ServerTest {};

} // namespace

TEST_F(PortLoss, IdleLossIsWaitedOutAndServedAgain)
{
    fake::feed({0x00, fake::LOST, 0x41});
    runloop();
    EXPECT_EQ(fake::recoveries(), 1);
    EXPECT_EQ(log(), "ready.\nready.\nUnknown command 41\nready.\n");
    // The idle loop blocks on the port; it never polls it with a deadline.
    ASSERT_EQ(fake::recvs().size(), 4u);
    for (int ms : fake::recvs())
        EXPECT_EQ(ms, PORT_WAIT);
}

TEST_F(PortLoss, ShutdownDuringTheWait)
{
    fake::feed({fake::LOST, 0x41});
    fake::failrecover();
    runloop();
    EXPECT_EQ(log(), "ready.\n");
    EXPECT_EQ(fake::pending(), 1u) << "nothing is read once the wait has ended";
}

// The client re-sends a save that got no reply; the block must reach the file
// once, and only whole.
TEST_F(PortLoss, SaveCutShortWritesNothingAndIsResent)
{
    const std::vector<int> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<int> request = {0x57, 0x01, 10, 0x00, 0x00};
    for (int cut : {fake::SILENCE, fake::LOST}) {
        SCOPED_TRACE(cut == fake::LOST ? "port lost" : "time-out");
        ASSERT_EQ(openplain(1, cut == fake::LOST ? "LOST" : "SILENT"), 0x04);
        const char *host = cut == fake::LOST ? "lost,prg" : "silent,prg";
        fake::reset();
        clearlog();
        fake::feed(request);
        fake::feed({1, 2, 3, 4, 5, cut});
        fake::feed(request);
        fake::feed(data);
        fake::feed({0x00});
        runloop();
        EXPECT_EQ(fake::sent(), (std::vector<uint8_t>{0x00, 0x00, 0x00}));
        EXPECT_EQ(channelmode[1], MODE_FILE) << "the channel keeps its state across the loss";
        EXPECT_EQ(gethost(host), std::string("\1\2\3\4\5\6\7\10\11\12"));
        std::string cutline = cut == fake::LOST ? "" : "Timeout.\n";
        EXPECT_EQ(log().substr(0, 28 + cutline.size()), "ready.\nWrite [1] 10 bytes\n" + cutline + "re");
        EXPECT_EQ(fake::recoveries(), cut == fake::LOST ? 1 : 0);
    }
}
