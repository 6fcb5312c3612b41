// line.cpp: the client's end of the line: a serial device, a pty or a TCP
// connection, moved in whole runs of bytes under deadlines.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "link/devhint.h"
#include "link/holder.h"
#include "link/serial.h"

bool verbose = false;
int linewait_ms = 2000;
std::string lineerror;
std::string lineorigin;

namespace {

int linefd = -1;
bool linetcp = false;
// The socket's receive low-water mark as last set (1 when connected).
int lowat = 1;
// The most a low-water mark asks for: a block and its reply's tail.
constexpr size_t LOWAT_MAX = 65536 + 2;
// Whether the open line is a pty: -1 not looked at yet.
int linepty = -1;
std::string linedevice;

// The server takes a request byte within 10 ms of the one before; a line that
// takes nothing for this long is stuck (no reader, or held off for good).
constexpr int SEND_MS = 3000;
// On a pty or TCP the server is a process on a machine that may be busy with
// other work, and a server kept off its processor for seconds is late, not
// gone (a server that has gone closes a TCP line). Every wait there is at
// least this long; the server itself waits 5 s for a byte of a request.
constexpr int NOWIRE_MS = 20000;
// The most one write hands a pty: the kernel passes a pty's bytes on to the
// reader a few KiB at a time, and small writes keep that flow going (4 MiB
// saved through the server's pty: 256 bytes a write a median 75 ms, one
// write a block 126 ms).
constexpr size_t PTY_WRITE_MAX = 256;
// Bytes shown per run with -v before the rest is counted instead.
constexpr size_t SHOWN = 24;
// How often a path that is not there yet is looked for.
constexpr int POLL_MS = 20;

using clock_type = std::chrono::steady_clock;

int msleft(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void show(char dir, const uint8_t *p, size_t n)
{
    if (!verbose)
        return;
    fprintf(stderr, "%c", dir);
    for (size_t i = 0; i < n && i < SHOWN; i++)
        fprintf(stderr, " %02X", p[i]);
    if (n > SHOWN)
        fprintf(stderr, " ... (%zu bytes)", n);
    fputc('\n', stderr);
}

bool fail(const char *what)
{
    lineerror = what;
    return false;
}

bool failerrno(const char *what)
{
    lineerror = std::string(what) + ": " + strerror(errno);
    return false;
}

// tcp:HOST:PORT, tcp:[V6ADDR]:PORT or tcp:PORT.
bool opentcp(const char *target)
{
    std::string s = target;
    std::string host = "127.0.0.1", portname;
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) {
        portname = s;
    } else {
        host = s.substr(0, colon);
        portname = s.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
    }
    if (host.empty() || portname.empty())
        return fail("tcp: wants tcp:HOST:PORT or tcp:PORT");
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int r = getaddrinfo(host.c_str(), portname.c_str(), &hints, &res);
    if (r != 0)
        return fail((std::string(target) + ": " + gai_strerror(r)).c_str());
    errno = ECONNREFUSED;
    for (addrinfo *a = res; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            linefd = fd;
            break;
        }
        int saved = errno;
        close(fd);
        errno = saved;
    }
    freeaddrinfo(res);
    if (linefd < 0)
        return failerrno(target);
    // Requests go out in one run each; Nagle's algorithm would hold the next
    // one back until the reply to this one is acknowledged.
    int one = 1;
    setsockopt(linefd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(linefd, F_SETFL, fcntl(linefd, F_GETFL) | O_NONBLOCK);
    linetcp = true;
    lowat = 1;
    return true;
}

// What a path is, for the refusal of anything but a terminal.
const char *kindof(mode_t mode)
{
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISBLK(mode))
        return "a block device";
    return "a device but no terminal";
}

bool notaterminal(const char *path, mode_t mode)
{
    lineerror = std::string(path) + ": " + kindof(mode) +
                ", not a serial port or pty; -d takes a terminal device or tcp:HOST:PORT";
    return false;
}

// A server started a moment before may not have made its pty link yet, or
// not yet taken over the link that a killed server left behind: looks every
// POLL_MS until the path is there and leads to a live server's pty (when its
// lock file tells), or linewait_ms have passed. state says what the lock
// file told at the last look.
bool waitfor(const char *path, struct stat &st, linkstate &state, long &pid)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(linewait_ms);
    for (;;) {
        state = linkholder(path, pid);
        bool there = stat(path, &st) == 0;
        int e = errno;
        bool left = msleft(deadline) > 0;
        if (state == linkstate::stale || state == linkstate::behind) {
            if (!left)
                return true;
        } else if (there) {
            return true;
        } else if (e != ENOENT || !left) {
            errno = e;
            return false;
        }
        usleep(static_cast<useconds_t>(std::min(POLL_MS, msleft(deadline))) * 1000);
    }
}

// A link whose server is gone may lead to a pty that the kernel has since
// given to another program (a user's shell): nothing may go there.
bool serverless(const char *path, linkstate state, long pid)
{
    char who[48] = "";
    if (pid > 0)
        snprintf(who, sizeof who, ", pid %ld,", pid);
    if (state == linkstate::behind)
        lineerror = std::string(path) + ": its server (pid " + std::to_string(pid) + ") has not made it lead to its pty";
    else
        lineerror = std::string(path) + ": no server is running (its server" + who + " is gone)";
    return false;
}

// The lock keeps out the programs that take it too; exclusive mode keeps out
// every other opener but root, which would be served as well and take
// replies meant for this client. The signal handlers take it off again.
void exclusive(int fd)
{
    if (ioctl(fd, TIOCEXCL) == 0)
        stop_exclusive(fd);
}

bool opendevice(const char *device)
{
    char path[4096];
    devicepath(device, path, sizeof path);
    struct stat st {};
    linkstate state = linkstate::none;
    long pid = 0;
    if (!waitfor(path, st, state, pid)) {
        bool waited = errno == ENOENT && linewait_ms > 0;
        failerrno(path);
        if (waited) {
            char how[64];
            snprintf(how, sizeof how, " (waited %g s for it)", linewait_ms / 1000.0);
            lineerror += how;
        }
        return false;
    }
    if (state == linkstate::stale || state == linkstate::behind)
        return serverless(path, state, pid);
    // Anything but a terminal is refused before it is opened, so that no
    // request byte can ever land in a user's file, and opening a FIFO wakes
    // no writer.
    if (!S_ISCHR(st.st_mode))
        return notaterminal(path, st.st_mode);
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EBUSY)
        return fail((std::string(path) + ": busy: another program holds the line in exclusive mode").c_str());
    if (fd < 0) {
        bool refused = errno == EACCES;
        failerrno(path);
        char hint[256];
        if (refused && deviceaccesshint(path, hint, sizeof hint))
            lineerror += std::string("; ") + hint;
        return false;
    }
    // The path may have been replaced between the look and the open.
    if (fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) {
        close(fd);
        return notaterminal(path, st.st_mode);
    }
    // And its server may have gone in between: then the line's settings
    // would be another program's terminal's.
    struct stat now {};
    if (state == linkstate::live &&
        ((state = linkholder(path, pid)) != linkstate::live || stat(path, &now) != 0 || now.st_rdev != st.st_rdev)) {
        close(fd);
        return serverless(path, state == linkstate::live ? linkstate::stale : state, pid);
    }
    // Two clients on one line would interleave their requests.
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        close(fd);
        return fail((std::string(path) + ": busy: another vantor or program holds the line").c_str());
    }
    termios t{};
    if (tcgetattr(fd, &t) < 0) {
        close(fd);
        return failerrno(path);
    }
    linesettings(t);
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        close(fd);
        return failerrno(path);
    }
    exclusive(fd);
    int bits = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &bits); // a pseudo-terminal has no modem lines
    // Bytes left over from an earlier session would be taken for replies.
    tcflush(fd, TCIFLUSH);
    linefd = fd;
    return true;
}

} // namespace

void line_device(const char *device)
{
    line_close();
    linedevice = device;
}

bool line_open()
{
    if (linefd >= 0)
        return true;
    const char *device = linedevice.c_str();
    bool opened = strncmp(device, "tcp:", 4) == 0 ? opentcp(device + 4) : opendevice(device);
    if (!opened && !lineorigin.empty())
        lineerror += " (" + lineorigin + ")";
    return opened;
}

void line_close()
{
    if (linefd >= 0) {
        stop_exclusive(-1);
        ioctl(linefd, TIOCNXCL);
        close(linefd);
    }
    linefd = -1;
    linetcp = false;
    linepty = -1;
}

bool ptydevice(dev_t rdev)
{
    // The kernel's pseudo-terminal slaves: /dev/pts/N (majors 136-143) and
    // the old /dev/ttyXY (major 3). Serial ports and USB adapters have others.
    unsigned m = major(rdev);
    return (m >= 136 && m <= 143) || m == 3;
}

bool lineserial = false;

bool line_nowire()
{
    if (lineserial || !line_open())
        return false;
    if (linetcp)
        return true;
    if (linepty < 0) {
        struct stat st {};
        linepty = fstat(linefd, &st) == 0 && S_ISCHR(st.st_mode) && ptydevice(st.st_rdev);
    }
    return linepty > 0;
}

namespace {

int patience(int ms) { return line_nowire() ? std::max(ms, NOWIRE_MS) : ms; }

} // namespace

bool line_send(const uint8_t *p, size_t n)
{
    if (!line_open())
        return false;
    show('>', p, n);
    size_t off = 0;
    size_t most = !linetcp && line_nowire() ? PTY_WRITE_MAX : n;
    // The deadline restarts with every byte the kernel takes; the clock is
    // read only when the line has no room, not after each small write.
    bool took = true;
    auto deadline = clock_type::now();
    while (off < n) {
        ssize_t r = linetcp ? ::send(linefd, p + off, n - off, MSG_NOSIGNAL)
                            : write(linefd, p + off, std::min(n - off, most));
        if (r > 0) {
            off += static_cast<size_t>(r);
            took = true;
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EINTR)
            return failerrno("line");
        if (took) {
            deadline = clock_type::now() + std::chrono::milliseconds(patience(SEND_MS));
            took = false;
        }
        pollfd q{linefd, POLLOUT, 0};
        int wait = msleft(deadline);
        if (wait <= 0 || (poll(&q, 1, wait) < 0 && errno != EINTR))
            return fail("the line takes no more bytes");
        if (q.revents & (POLLERR | POLLNVAL))
            return fail("the line has gone");
    }
    return true;
}

bool line_recv(uint8_t *p, size_t n, int timeout_ms)
{
    if (!line_open())
        return false;
    timeout_ms = patience(timeout_ms);
    size_t off = 0;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    bool ok = true;
    while (off < n) {
        ssize_t r = read(linefd, p + off, n - off);
        if (r > 0) {
            off += static_cast<size_t>(r);
            deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
            continue;
        }
        if (r == 0 && linetcp) {
            ok = fail("the server closed the connection (is another client connected?)");
            break;
        }
        // A pty whose other end is not open reads EIO: wait as for silence.
        if (r < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
            ok = failerrno("line");
            break;
        }
        int wait = msleft(deadline);
        if (wait <= 0) {
            ok = fail("no reply from the server");
            break;
        }
        if (linetcp) {
            // The kernel falls back to delayed acknowledgements after a
            // while: before each wait, what has come is acknowledged at once,
            // so that the server never waits on us for it. Bytes taken
            // without a wait have theirs ride on the next request.
            int one = 1;
            setsockopt(linefd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            // Woken once what is still missing is all there (the kernel
            // caps it), not for every segment of a block: each wake-up
            // costs the server's side of the loopback too.
            int low = static_cast<int>(std::min<size_t>(n - off, LOWAT_MAX));
            if (low != lowat && setsockopt(linefd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low) == 0)
                lowat = low;
        }
        pollfd q{linefd, POLLIN, 0};
        if (poll(&q, 1, wait) < 0 && errno != EINTR) {
            ok = failerrno("line");
            break;
        }
        if ((q.revents & POLLHUP) && !(q.revents & POLLIN))
            usleep(1000); // a hung-up pty polls at once; do not spin on it
    }
    show('<', p, off);
    return ok;
}
