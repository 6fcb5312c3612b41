// turn_test.cpp: requests from the host side wait for the gap between two
// requests of the line, and get it before the line's next one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fakeport.h"
#include "fixture.h"
#include "link/link.h"
#include "link/turn.h"

namespace {

std::atomic<int> inside{0};   // the request of the line under way, 0 none
std::atomic<int> served{0};   // requests of the line ended so far
std::atomic<int> hostat{-1};  // what the host saw when it got the turn
std::atomic<bool> stop{false};
std::thread host;

// A request that takes a while: the host asks for the turn in the middle of
// the first one.
void slowrequest(int)
{
    inside = served + 1;
    if (served == 0) {
        host = std::thread([] {
            if (turn_host_take(stop)) {
                // Where the line stood: inside a request, or after how many.
                hostat = inside != 0 ? -100 - inside : served.load();
                turn_host_give();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    getb(); // the request's channel byte
    inside = 0;
    served++;
}

} // namespace

TEST_F(ServerTest, HostTurnComesBetweenTwoRequestsOfTheLine)
{
    fake::reset();
    commandtable.close = slowrequest;
    // Two requests back to back: the second is waiting when the first ends.
    fake::feed({0x43, 0x01, 0x43, 0x02});
    runloop();
    host.join();
    EXPECT_EQ(served, 2);
    // Not inside the first, and before the second.
    EXPECT_EQ(hostat, 1);
}

TEST(Turn, HostThatWaitsLetsGoWhenTheServerEnds)
{
    turn_worker_take();
    std::atomic<bool> ending{false};
    std::atomic<int> got{-1};
    std::thread t([&] { got = turn_host_take(ending) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(got, -1);
    ending = true;
    t.join();
    EXPECT_EQ(got, 0);
    turn_worker_give();
}

TEST(Turn, WorkerWaitsForAHostRequestThatHoldsIt)
{
    std::atomic<bool> ending{false};
    ASSERT_TRUE(turn_host_take(ending));
    std::atomic<bool> serving{false};
    std::thread worker([&] {
        turn_worker_take();
        serving = true;
        turn_worker_give();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(serving);
    turn_host_give();
    worker.join();
    EXPECT_TRUE(serving);
}
