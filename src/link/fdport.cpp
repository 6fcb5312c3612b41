// fdport.cpp: moving bytes over one descriptor under deadlines, shared by the
// server's own pty and its TCP connection.
#include "link/fdport.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>

#include "link/log.h"
#include "link/port.h"
#include "link/sysops.h"

namespace {

// A queue that is not empty yet is looked at again after this long, and so
// is a full buffer whose line said it had room and then took nothing.
constexpr int RETRY_MS = 1;
// A wait for room is looked at again this often even when the line has not
// said that it has room: a pty's word on room is not certain to come (a
// wake-up the kernel drops would otherwise hold a reply up for its whole
// deadline).
constexpr int ROOM_RECHECK_MS = 5;
// The most one write hands a pty. The kernel passes a pty's bytes on to the
// reader a few KiB at a time, and the pieces of a large write wait for the
// reader to come back for each; small writes keep that flow going while the
// reader still reads in the same large pieces. Measured for 4 MiB loads
// through the server's pty: 256 bytes a write took a median 53 ms, 64 KiB
// writes 86 ms, 1 KiB 86 ms and 64 bytes 145 ms (the syscalls dominate).
constexpr size_t PTY_WRITE_MAX = 256;
// A pty's or socket's buffer that stays full means that the client, a
// process on this machine or behind the network, has not come back to read
// yet: on a busy machine it may be kept off its processor for far longer
// than a byte's time, and a reply cut off then would cost the client its
// transfer. A full buffer is waited on this long at least; a hung-up line
// has no reader to wait for, and keeps the caller's deadline.
constexpr int FULL_WAIT_MS = 1000;

int64_t nowus()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void gone(fdline &l, int e)
{
    if (l.losterr < 0)
        l.losterr = e;
}

// Reads what has come, at most max bytes, into to: the count read, 0 for
// nothing yet, -1 when the line has gone.
ssize_t fill(fdline &l, unsigned char *to, size_t max)
{
    for (;;) {
        ssize_t r = read(l.fd, to, max);
        if (r > 0)
            return r;
        if (r == 0) { // a closed connection; a pty reads EIO instead
            gone(l, 0);
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return 0;
        gone(l, errno == EIO ? 0 : errno); // EIO: the pty's other side has closed
        return -1;
    }
}

} // namespace

int64_t fd_after(int ms) { return nowus() + static_cast<int64_t>(ms) * 1000; }

int fd_msleft(int64_t deadline)
{
    int64_t left = deadline - nowus();
    return left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
}

void fd_close(fdline &l)
{
    if (l.fd < 0)
        return;
    fd_drain(l, 1000);
    close(l.fd);
    l.fd = -1;
}

bool fd_nap(fdline &l, int ms)
{
    pollfd p{l.wakefd, POLLIN, 0};
    int n = poll(&p, 1, ms);
    return !(n > 0 && (p.revents & POLLIN));
}

size_t fd_recv(fdline &l, unsigned char *b, size_t max, int timeout_ms)
{
    if (l.losterr >= 0 || l.fd < 0 || max == 0)
        return 0;
    int64_t deadline = fd_after(timeout_ms);
    for (;;) {
        // What has been read ahead is handed over at once, as much as fits.
        if (l.inpos < l.inlen) {
            size_t n = std::min(max, l.inlen - l.inpos);
            memcpy(b, l.in + l.inpos, n);
            l.inpos += n;
            return n;
        }
        // A long run (a block's data) is read straight where it goes, in
        // as few reads as it comes in; what is short of the read-ahead
        // buffer goes through it, and the rest of what came waits there.
        bool straight = max >= sizeof l.in;
        ssize_t r = straight ? fill(l, b, max) : fill(l, l.in, sizeof l.in);
        if (r > 0 && straight)
            return static_cast<size_t>(r);
        if (r > 0) {
            l.inpos = 0;
            l.inlen = static_cast<size_t>(r);
            continue;
        }
        if (r < 0)
            return 0;
        bool flushfirst = timeout_ms < 0 && logpending();
        int wait = flushfirst ? static_cast<int>(LOGIDLE_US / 1000) : timeout_ms < 0 ? -1 : fd_msleft(deadline);
        if (wait == 0)
            return 0;
        if (l.tcp) {
            // A client that sends one byte per segment without TCP_NODELAY
            // waits for our acknowledgement before it sends the next byte,
            // and a delayed one (up to 40 ms) would break the 10 ms between
            // two bytes of a request: before each wait for more, what has
            // come is acknowledged at once (the kernel also leaves
            // quick-acknowledgement mode on its own after a while). Bytes
            // that are answered without a wait have their acknowledgement
            // ride on the reply.
            int one = 1;
            setsockopt(l.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
        pollfd p[3] = {{l.fd, POLLIN, 0}, {l.wakefd, POLLIN, 0}, {l.refusefd, POLLIN, 0}};
        int n = poll(p, l.refusefd >= 0 ? 3 : 2, wait);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            gone(l, errno);
            return 0;
        }
        if (n == 0 && flushfirst) {
            fflush(lf);
            continue;
        }
        if (n == 0 || (p[1].revents & POLLIN))
            return 0;
        // Waiting input is read first, even from a line that has just gone,
        // and a line that has gone is noticed before a newcomer is turned away.
        if (p[0].revents & POLLIN)
            continue;
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            gone(l, 0);
            return 0;
        }
        if (l.refusefd >= 0 && (p[2].revents & POLLIN))
            l.refuse(l.refusefd);
    }
}

size_t fd_send(fdline &l, const unsigned char *p, size_t n, int timeout_ms)
{
    if (l.losterr >= 0 || l.fd < 0)
        return 0;
    // The deadline restarts with every byte the kernel takes: a time-out is
    // timeout_ms in which the line took nothing (FULL_WAIT_MS while a reader
    // may still come).
    const int64_t allow_us = static_cast<int64_t>(std::max(timeout_ms, FULL_WAIT_MS)) * 1000;
    const int64_t short_us = static_cast<int64_t>(timeout_ms) * 1000;
    int64_t now = sys->now_us();
    int64_t deadline = now + allow_us, hupdeadline = now + short_us;
    size_t done = 0;
    bool watch = true; // whether the line's word on room is worth waiting for
    while (done < n) {
        ssize_t r = l.tcp ? sys->send(l.fd, p + done, n - done, MSG_NOSIGNAL)
                          : sys->write(l.fd, p + done, std::min(n - done, PTY_WRITE_MAX));
        if (r > 0) {
            done += static_cast<size_t>(r);
            l.undrained = true;
            now = sys->now_us();
            deadline = now + allow_us;
            hupdeadline = now + short_us;
            watch = true;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN) {
            gone(l, errno == EIO ? 0 : errno);
            return done;
        }
        // A full kernel buffer. A pty and a socket say as soon as they have
        // room again, so the write is tried again then and not a nap later:
        // a long reply goes out as fast as the client reads it.
        now = sys->now_us();
        int64_t left = deadline - now;
        if (left <= 0)
            return done;
        // Past the caller's deadline the reader is late, not a moment away:
        // a line that took nothing after saying it had room is looked at
        // again less often too.
        int nap = watch || now >= hupdeadline ? ROOM_RECHECK_MS : RETRY_MS;
        pollfd q[2] = {{l.fd, static_cast<short>(watch ? POLLOUT : 0), 0}, {l.wakefd, POLLIN, 0}};
        int k = sys->ppoll(q, 2, std::min<int64_t>(left, nap * 1000));
        if (k < 0 && errno != EINTR) {
            gone(l, errno);
            return done;
        }
        if (k <= 0)
            continue;
        if (q[1].revents & POLLIN)
            return done;
        // A line that says it has room and then takes nothing is not asked
        // again until it has taken something: the next wait is a plain nap.
        if (q[0].revents & POLLOUT) {
            watch = false;
            continue;
        }
        // A pty whose client has closed its end reports that at once, and
        // no room ever: the send runs out its deadline as any stuck line
        // does (the next receive finds the line gone), without spinning.
        if (q[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            int64_t hupleft = hupdeadline - sys->now_us();
            if (hupleft > 0) {
                pollfd w{l.wakefd, POLLIN, 0};
                sys->ppoll(&w, 1, hupleft);
            }
            return done;
        }
    }
    return done;
}

bool fd_drain(fdline &l, int timeout_ms)
{
    if (l.losterr >= 0 || l.fd < 0 || !l.undrained)
        return true;
    int64_t deadline = fd_after(timeout_ms);
    for (;;) {
        // A socket counts what it has not sent yet (not what is unacknowledged:
        // the client's delayed acknowledgements must not hold the server up).
        int queued = 0;
        if (ioctl(l.fd, l.tcp ? SIOCOUTQNSD : TIOCOUTQ, &queued) < 0 || queued == 0) {
            l.undrained = false;
            return true;
        }
        int left = fd_msleft(deadline);
        if (left == 0 || !fd_nap(l, std::min(left, RETRY_MS)))
            return false;
    }
}

void fd_forget(fdline &l) { l.inpos = l.inlen = 0; }

bool fd_wakeable(fdline &l)
{
    if (l.wakefd < 0)
        l.wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return l.wakefd >= 0;
}

void fd_wake(fdline &l)
{
    if (l.wakefd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(l.wakefd, &one, sizeof one);
        (void)r;
    }
}
