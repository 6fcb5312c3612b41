// lineedges_test.cpp: the line at its edges, with the real server: a reader
// far slower than the line, and a request whose sender is gone before the
// server reads it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
    int fd;
    if (tcp) {
        unsigned port = static_cast<unsigned>(std::stoul(where.substr(where.rfind(':') + 1)));
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    } else {
        fd = openline(where);
        ASSERT_GE(fd, 0);
    }
    const bytes req = {0x4F, 0x0F, 'S', ':', 'X', 0x00};
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    close(fd);
    EXPECT_TRUE(waitlog(s, "Rm \"x,prg\"")) << readlog(s);
    EXPECT_EQ(filetext(s.dir + "/x,prg"), "");
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    cleanup(s);
}

INSTANTIATE_TEST_SUITE_P(LineEdges, SenderGone, ::testing::Values("tcp:0", "pty"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param) == "pty" ? std::string("Pty") : std::string("Tcp");
                         });
