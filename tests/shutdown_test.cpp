// shutdown_test.cpp: the orderly end, with a worker that has stopped and with
// one that is stuck holding stream locks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "channels/channels.h"
#include "fixture.h"
#include "link/log.h"
#include "shell/shell.h"

namespace {

class Shutdown : public ServerTest {
protected:
    // The log as a named file, so that it can be read after it is closed.
    void namedlog()
    {
        fclose(lf);
        logpath = tmpdir + "/test.log";
        lf = fopen(logpath.c_str(), "w");
        ASSERT_NE(lf, nullptr);
        logfd = fileno(lf);
        fputs("ready.\n", lf);
    }
    std::string logpath;
};

} // namespace

TEST_F(Shutdown, ClosesEveryFileChannel)
{
    ASSERT_EQ(openplain(1, "KEEP"), 0x04);
    ASSERT_EQ(openplain(2, "MORE,S,W"), 0x04);
    namedlog();
    // Data still in the streams' buffers.
    fputs("kept", files[1]);
    fputs("more", files[2]);
    int fd1 = fileno(files[1]), fd2 = fileno(files[2]);
    finish(true);
    EXPECT_EQ(lf, nullptr);
    EXPECT_EQ(fcntl(fd1, F_GETFD), -1) << "channel 1's file is still open";
    EXPECT_EQ(fcntl(fd2, F_GETFD), -1) << "channel 2's file is still open";
    for (int c = 0; c < NCHANNELS; c++)
        EXPECT_EQ(channelmode[c], MODE_CLOSED) << c;
    EXPECT_EQ(gethost("keep,prg"), "kept");
    EXPECT_EQ(gethost("more,seq"), "more");
    EXPECT_EQ(gethost("test.log"), "ready.\nTerminated.\n");
}

TEST_F(Shutdown, StuckWorkerTakesNoStreamLock)
{
    ASSERT_EQ(openplain(1, "BUSY"), 0x04);
    namedlog();
    fflush(lf);
    // The stuck worker holds the log's lock and that of a file channel.
    std::atomic<bool> locked{false}, release{false};
    std::thread worker([&] {
        flockfile(lf);
        flockfile(files[1]);
        locked = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        funlockfile(files[1]);
        funlockfile(lf);
    });
    while (!locked)
        std::this_thread::yield();
    auto done = std::async(std::launch::async, [] { finish(false); });
    bool prompt = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    release = true;
    worker.join();
    done.wait();
    EXPECT_TRUE(prompt) << "the end waited on a lock the stuck worker holds";
    EXPECT_EQ(gethost("test.log"), "ready.\nTerminated.\n");
}
