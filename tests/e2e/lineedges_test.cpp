// lineedges_test.cpp: the line at its edges, with the real server: a reader
// far slower than the line, and a request whose sender is gone before the
// server reads it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
    if (!tcp)
        return openline(where);
    unsigned port = static_cast<unsigned>(std::stoul(where.substr(where.rfind(':') + 1)));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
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
