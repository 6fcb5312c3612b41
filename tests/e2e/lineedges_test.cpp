// lineedges_test.cpp: the line at its edges, with the real server: a reader
// far slower than the line, and a request whose sender is gone before the
// server reads it.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client.h"

TEST(LineEdges, ASlowReaderOfALongReplyGetsEveryByte)
{
    // About 20 kB/s on a pty of the server's own: the reply takes seconds,
    // far longer than the line may stay stuck, but the kernel takes some of
    // it all the time. (A serial port keeps the byte deadline its client's
    // pace fits in.)
    server s;
    std::string where;
    ASSERT_TRUE(startowned(s, "pty", where)) << readlog(s);
    s.master = openline(where);
    ASSERT_GE(s.master, 0);
    const std::string blob = noisetext(65535, 3);
    spit(s.dir + "/blob", blob);
    sendbytes(s, openreq(0, "BLOB", true));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x00});
    sendbytes(s, readreq(0, 65535, true));
    const size_t whole = 3 + blob.size() + 2;
    bytes got;
    while (got.size() < whole) {
        bytes part = readn(s.master, std::min<size_t>(512, whole - got.size()), 3000);
        if (part.empty())
            break;
        got.insert(got.end(), part.begin(), part.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(got.size(), whole) << readlog(s);
    EXPECT_EQ(got[0], 0x00);
    EXPECT_EQ(0xFFFF - (got[1] | got[2] << 8), 65535);
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), got.begin() + 3, [](char a, uint8_t b) {
        return static_cast<uint8_t>(a) == b;
    }));
    EXPECT_EQ(got[3 + blob.size()], crc8of(bytes(got.begin() + 3, got.end() - 2), crc8of({got[1], got[2]})));
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    EXPECT_EQ(readlog(s).find("Timeout"), std::string::npos) << readlog(s);
    cleanup(s);
}

namespace {

// A client's end of the server's own line: its pty, or a connection to the
// address it listens on.
int connectline(const std::string &where, bool tcp)
{
    return tcp ? connecttcp(where) : openline(where);
}

} // namespace

class SenderGone : public ::testing::TestWithParam<const char *> {};

TEST_P(SenderGone, ARequestWhoseSenderHasGoneIsStillCarriedOut)
{
    // A scratch sent as plain bytes, and the line closed at once: the server
    // still has the whole request, and does it.
    server s;
    std::string where;
    const bool tcp = std::string(GetParam()) == "tcp:0";
    ASSERT_TRUE(startowned(s, GetParam(), where)) << readlog(s);
    spit(s.dir + "/x,prg", "x");
    int fd = connectline(where, tcp);
    ASSERT_GE(fd, 0);
    const bytes req = {0x4F, 0x0F, 'S', ':', 'X', 0x00};
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    close(fd);
    EXPECT_TRUE(waitlog(s, "Rm \"x,prg\"")) << readlog(s);
    EXPECT_EQ(filetext(s.dir + "/x,prg"), "");
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    cleanup(s);
}

class LateSender : public ::testing::TestWithParam<const char *> {};

TEST_P(LateSender, ARequestWithAPauseInItIsWaitedFor)
{
    // A client kept off its processor for a moment in the middle of a block:
    // on the server's own line the block is still taken whole, where a gap
    // of 10 ms would have cut it and read its rest as requests.
    server s;
    std::string where;
    const bool tcp = std::string(GetParam()) == "tcp:0";
    ASSERT_TRUE(startowned(s, GetParam(), where)) << readlog(s);
    s.master = connectline(where, tcp);
    ASSERT_GE(s.master, 0);
    sendbytes(s, openreq(1, "X", true));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x04});
    // The rest would open channel 2 as Y, which makes a file, and close it.
    const bytes data = {'a', 'b', 'c', 0x4F, 0x02, 'Y', 0x00, 0x43, 0x02, 0x00};
    bytes req = writereq(1, data, true);
    req.insert(req.end(), data.begin(), data.end());
    req.push_back(crc8of(data));
    req.push_back(0x00);
    const size_t cut = req.size() - data.size() - 2 + 3;
    sendbytes(s, bytes(req.begin(), req.begin() + static_cast<long>(cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sendbytes(s, bytes(req.begin() + static_cast<long>(cut), req.end()));
    EXPECT_EQ(recvbytes(s, 2), (bytes{0x00, 0x00})) << readlog(s);
    sendbytes(s, closereq(1, true));
    EXPECT_EQ(recvbytes(s, 1), bytes{0x00});
    EXPECT_EQ(filetext(s.dir + "/x,prg"), std::string(data.begin(), data.end()));
    EXPECT_FALSE(std::filesystem::exists(s.dir + "/y,prg"));
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    EXPECT_EQ(readlog(s).find("Timeout"), std::string::npos) << readlog(s);
    cleanup(s);
}

INSTANTIATE_TEST_SUITE_P(LineEdges, LateSender, ::testing::Values("tcp:0", "pty"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param) == "pty" ? std::string("Pty") : std::string("Tcp");
                         });

INSTANTIATE_TEST_SUITE_P(LineEdges, SenderGone, ::testing::Values("tcp:0", "pty"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param) == "pty" ? std::string("Pty") : std::string("Tcp");
                         });

namespace {

constexpr uid_t NOBODY = 65534;

} // namespace

class KilledClient : public ::testing::TestWithParam<int> {};

TEST_P(KilledClient, LeavesThePtyOpenToTheNextUser)
{
    // A client that took the server's pty in exclusive mode and was killed
    // with SIGKILL cannot take it off; the server, as root or not, puts the
    // line right, and an unprivileged user's next vantor gets in.
    server s;
    s.uid = GetParam();
    std::string where;
    ASSERT_TRUE(startowned(s, "pty:line", where)) << readlog(s);
    const std::string link = s.dir + "/line";
    // A root server's pty is handed to the user, as its group or an
    // administrator would.
    if (s.uid < 0) {
        ASSERT_EQ(chown(where.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
    }
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
            _exit(126);
        int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || ioctl(fd, TIOCEXCL) != 0)
            _exit(1);
        if (write(ready[1], "x", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the client could not take the pty";
    close(ready[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(waitlog(s, "Port lost")) << readlog(s);
    vantorrun v;
    ASSERT_TRUE(spawnvantor(v, {"-d", link, "status"}, "/", NOBODY));
    std::string out, err;
    EXPECT_EQ(finishvantor(v, out, err), 0) << err << readlog(s);
    EXPECT_EQ(out.substr(0, 3), "73,") << out;
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    cleanup(s);
}

INSTANTIATE_TEST_SUITE_P(LineEdges, KilledClient, ::testing::Values(-1, static_cast<int>(NOBODY)),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param < 0 ? "RootServer" : "UnprivilegedServer");
                         });

TEST(LineEdges, TheFirstRequestOfTheNextClientIsKept)
{
    // The next client opens the pty the moment the server has noticed that
    // the last one closed it (the server's own look at the slave, which it
    // makes then and, in a test build, stays at for a moment, is the sign),
    // and writes its first request at once: the server drops what the last
    // client left, never that request.
    server s;
    s.binary = VANTORD_TESTHOOKS_BINARY;
    std::string where;
    ASSERT_TRUE(startowned(s, "pty", where, {}, {"VANTORD_TEST_RECOVERPAUSE_MS=20"})) << readlog(s);
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, where.c_str(), IN_OPEN), 0);
    alignas(inotify_event) char events[4096];
    int fd = openline(where);
    ASSERT_GE(fd, 0);
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        while (read(watch, events, sizeof events) > 0) {
        }
        close(fd);
        pollfd p{watch, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << "the server did not look at the slave";
        fd = open(where.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bytes req = openreq(15, "", true);
        ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        ASSERT_EQ(readn(fd, 1, 2000), bytes{0x02}) << readlog(s);
    }
    close(fd);
    close(watch);
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    cleanup(s);
}
