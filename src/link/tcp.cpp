// tcp.cpp: the TCP port: a listener, one connection served at a time as the
// serial line would be, raw bytes both ways, no framing added.
#include "link/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "link/fdport.h"
#include "link/log.h"

namespace {

fdline line;
int listenfd = -1;
char where[256];
char reach[256];
int openerr = 0;
char complaint[512];

constexpr const char *DEFAULT_HOST = "127.0.0.1";

// The address in a, or with loopback put in place of a wildcard address, so
// that a client on this machine can connect to what it says.
void describe(const sockaddr_storage &a, char *out, size_t size, bool loopback = false)
{
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (a.ss_family == AF_INET6) {
        auto &s6 = reinterpret_cast<const sockaddr_in6 &>(a);
        in6_addr addr = s6.sin6_addr;
        if (loopback && IN6_IS_ADDR_UNSPECIFIED(&addr))
            addr = in6addr_loopback;
        inet_ntop(AF_INET6, &addr, host, sizeof host);
        port = ntohs(s6.sin6_port);
        snprintf(out, size, "[%s]:%u", host, port);
    } else {
        auto &s4 = reinterpret_cast<const sockaddr_in &>(a);
        in_addr addr = s4.sin_addr;
        if (loopback && addr.s_addr == htonl(INADDR_ANY))
            addr.s_addr = htonl(INADDR_LOOPBACK);
        inet_ntop(AF_INET, &addr, host, sizeof host);
        port = ntohs(s4.sin_port);
        snprintf(out, size, "%s:%u", host, port);
    }
}

// Splits target into host and port; the reason it cannot be listened on
// (one line ending in a newline) when either is missing or the port is no
// number from 0 to 65535, else nullptr.
const char *split(const char *target, std::string &host, std::string &port)
{
    std::string s = target;
    host = DEFAULT_HOST;
    port = s;
    size_t colon = s.rfind(':');
    if (colon != std::string::npos) {
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
    }
    // The number is read whole: a port beyond 65535 would wrap to another.
    bool number = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
    unsigned n = 0;
    for (char c : port)
        n = std::min(n * 10 + static_cast<unsigned>(c - '0'), 65536u);
    if (!number || n > 65535)
        snprintf(complaint, sizeof complaint,
                 "tcp:%s: the port must be a number from 0 to 65535 (0: any free port)\n", target);
    else if (host.empty())
        snprintf(complaint, sizeof complaint, "tcp:%s: no host before the port (tcp:PORT or tcp:HOST:PORT)\n",
                 target);
    else
        return nullptr;
    return complaint;
}

int failed(const char *target, int e)
{
    snprintf(where, sizeof where, "tcp:%s", target);
    openerr = e;
    if (listenfd >= 0)
        close(listenfd);
    listenfd = -1;
    return 1;
}

// A client that connects while another is served is closed at once: two
// clients on one line would garble each other's requests.
void refuse(int fd)
{
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0)
        close(c);
}

// A peer that vanishes without closing (a machine switched off, a cable or
// a route gone) would hold the line for good, and every other client would be
// turned away. An idle line is probed from KEEPIDLE_S on and given up after
// KEEPCNT unanswered probes; a reply that is never acknowledged is given up
// after as long. A live peer answers the probes, so an idle one keeps the
// line, as an idle serial line does.
constexpr int KEEPIDLE_S = 30;
constexpr int KEEPINTVL_S = 5;
constexpr int KEEPCNT = 6;
constexpr unsigned USERTIMEOUT_MS = (KEEPIDLE_S + KEEPINTVL_S * KEEPCNT) * 1000;

void deadpeer(int fd)
{
    int one = 1, idle = KEEPIDLE_S, intvl = KEEPINTVL_S, cnt = KEEPCNT;
    unsigned user = USERTIMEOUT_MS;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user, sizeof user);
}

size_t tcprecv(unsigned char *p, size_t n, int timeout_ms) { return fd_recv(line, p, n, timeout_ms); }
size_t tcpsend(const unsigned char *p, size_t n, int timeout_ms) { return fd_send(line, p, n, timeout_ms); }
bool tcpdrain(int timeout_ms) { return fd_drain(line, timeout_ms); }
bool tcplost() { return line.fd < 0 || line.losterr >= 0; }

// A closed connection is an unplug; the next connection is the line back.
bool tcprecover()
{
    if (line.fd >= 0) {
        close(line.fd);
        line.fd = -1;
        fprintf(lf, "Connection closed.\n");
        fflush(lf);
    }
    fd_forget(line);
    for (;;) {
        pollfd p[2] = {{listenfd, POLLIN, 0}, {line.wakefd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (p[1].revents & POLLIN)
            return false;
        if (!(p[0].revents & POLLIN))
            continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int c = accept4(listenfd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0)
            continue;
        // Every byte the server sends goes out at once: Nagle's algorithm would
        // hold the second byte of a reply until the client acknowledged the
        // first, and clients delay their acknowledgements.
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(c, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        deadpeer(c);
        line.fd = c;
        line.losterr = -1;
        char from[300];
        describe(peer, from, sizeof from);
        fprintf(lf, "Connection from %s.\n", from);
        fflush(lf);
        return true;
    }
}

} // namespace

const portops tcpops = {tcprecv, tcpsend, tcpdrain, tcplost, tcprecover};

int tcp_open(const char *target)
{
    std::string host, port;
    if (split(target, host, port))
        return failed(target, EINVAL);
    if (!fd_wakeable(line))
        return failed(target, errno);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (r != 0)
        return failed(target, r == EAI_SYSTEM ? errno : EADDRNOTAVAIL);
    int e = EADDRNOTAVAIL;
    for (addrinfo *a = res; a && listenfd < 0; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            e = errno;
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 4) == 0) {
            listenfd = fd;
            break;
        }
        e = errno;
        close(fd);
    }
    freeaddrinfo(res);
    if (listenfd < 0)
        return failed(target, e);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(listenfd, reinterpret_cast<sockaddr *>(&a), &len);
    describe(a, where, sizeof where);
    describe(a, reach, sizeof reach, true);
    line.tcp = true;
    line.refusefd = listenfd;
    line.refuse = refuse;
    line.fd = -1; // no connection yet: the command loop waits for one in recover
    return 0;
}

const char *tcp_check(const char *target)
{
    std::string host, port;
    return split(target, host, port);
}

const char *tcp_path() { return where; }
const char *tcp_reach() { return reach; }
int tcp_errno() { return openerr; }

void tcp_close()
{
    fd_close(line);
    if (listenfd >= 0)
        close(listenfd);
    listenfd = -1;
}

void tcp_wake() { fd_wake(line); }
