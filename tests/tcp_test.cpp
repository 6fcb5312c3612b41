// tcp_test.cpp: the TCP port's accept path, against a client on loopback:
// what the server asks of the connection it serves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "link/log.h"
#include "link/tcp.h"

namespace {

// The descriptor of this process whose peer is the socket bound to local:
// the connection the server accepted.
int acceptedfor(const sockaddr_in &local)
{
    for (int fd = 0; fd < 1024; fd++) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 && peer.sin_family == AF_INET
            && peer.sin_port == local.sin_port && peer.sin_addr.s_addr == local.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

int intopt(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    return getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

} // namespace

// A peer that vanishes without closing must not hold the line for good: the
// served connection is probed while idle and dropped about a minute after the
// peer stopped answering, whether it was idle or had a reply outstanding.
TEST(TcpAccept, DeadPeerIsNoticedWithinAboutAMinute)
{
    lf = tmpfile();
    ASSERT_EQ(tcp_open("127.0.0.1:0"), 0) << strerror(tcp_errno());
    std::string where = tcp_path();
    unsigned short port = static_cast<unsigned short>(std::stoi(where.substr(where.rfind(':') + 1)));
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_TRUE(tcpops.recover());
    ASSERT_FALSE(tcpops.lost());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(c, reinterpret_cast<sockaddr *>(&local), &len), 0);
    int fd = acceptedfor(local);
    ASSERT_GE(fd, 0) << "the accepted connection is not found";

    EXPECT_EQ(intopt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    int idle = intopt(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    int intvl = intopt(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    int cnt = intopt(fd, IPPROTO_TCP, TCP_KEEPCNT);
    int user = intopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT);
    // Probes start once the line has been idle a while, not at every pause
    // between two requests; the peer is given up well within two minutes.
    EXPECT_GE(idle, 10);
    EXPECT_GT(intvl, 0);
    EXPECT_GT(cnt, 0);
    int dead = idle + intvl * cnt;
    EXPECT_GE(dead, 30);
    EXPECT_LE(dead, 90) << "seconds until an idle dead peer is dropped";
    EXPECT_GE(user, 30000);
    EXPECT_LE(user, 90000) << "milliseconds a reply may stay unacknowledged";
    // The bytes of a request still go out at once.
    EXPECT_EQ(intopt(fd, IPPROTO_TCP, TCP_NODELAY), 1);

    close(c);
    tcp_close();
    fclose(lf);
    lf = nullptr;
}
