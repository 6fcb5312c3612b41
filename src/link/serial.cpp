// serial.cpp: all termios calls: opening, configuring, moving bytes, noticing
// a line that has gone and opening it again.
#include "link/serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/log.h"
#include "link/sysops.h"

namespace {

int sysopen(const char *path, int flags) { return ::open(path, flags); }
int sysclose(int fd) { return ::close(fd); }
ssize_t sysread(int fd, void *buf, size_t n) { return ::read(fd, buf, n); }
ssize_t syswrite(int fd, const void *buf, size_t n) { return ::write(fd, buf, n); }
int syspoll(pollfd *fds, unsigned long n, int ms) { return ::poll(fds, static_cast<nfds_t>(n), ms); }
int sysioctl(int fd, unsigned long req, void *arg) { return ::ioctl(fd, req, arg); }
int sysflock(int fd, int op) { return ::flock(fd, op); }
int systcget(int fd, termios *t) { return ::tcgetattr(fd, t); }
int systcset(int fd, int when, const termios *t) { return ::tcsetattr(fd, when, t); }
int syseventfd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
int64_t sysnow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

const sysops realsys = {sysopen, sysclose, sysread, syswrite, syspoll, sysioctl,
                        sysflock, systcget, systcset, syseventfd, sysnow};
const sysops *sys = &realsys;
const char *sysfsroot = "/sys";

namespace {

int commhandle = -1;
int wakefd = -1;
char portpath[4096];
// -1 while the line is there; once it has gone, 0 for a hang-up or the errno
// of the call that failed.
int losterr = -1;
int openerr = 0;
char warning[2 * PATH_MAX + 256];

// How long a full kernel buffer is left alone before the write is tried again.
constexpr int RETRY_MS = 1;
// How often a lost port is tried again.
constexpr int REOPEN_MS = 1000;
// Latency timers above this hold received bytes close to the 10 ms byte deadline.
constexpr int LATENCY_MAX_MS = 4;

int64_t now() { return sys->now_us(); }

// Milliseconds to the deadline, rounded up so that a wait never ends early.
int msleft(int64_t deadline)
{
    int64_t left = deadline - now();
    return left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
}

int64_t after(int ms) { return now() + static_cast<int64_t>(ms) * 1000; }

// Waits ms (-1: without end); false when shutdown has woken the port.
bool nap(int ms)
{
    pollfd p{wakefd, POLLIN, 0};
    int n = sys->poll(&p, 1, ms);
    return !(n > 0 && (p.revents & POLLIN));
}

void gone(int e)
{
    if (losterr < 0)
        losterr = e;
}

bool serialrecv(unsigned char &b, int timeout_ms)
{
    if (losterr >= 0)
        return false;
    int64_t deadline = after(timeout_ms);
    for (;;) {
        ssize_t r = sys->read(commhandle, &b, 1);
        if (r == 1)
            return true;
        // With the read rule of readtimeouts only a hung-up line reads 0 bytes.
        if (r == 0) {
            gone(0);
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            gone(errno);
            return false;
        }
        int wait = timeout_ms < 0 ? -1 : msleft(deadline);
        if (wait == 0)
            return false;
        pollfd p[2] = {{commhandle, POLLIN, 0}, {wakefd, POLLIN, 0}};
        int n = sys->poll(p, 2, wait);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            gone(errno);
            return false;
        }
        if (n == 0 || (p[1].revents & POLLIN))
            return false;
        // Waiting input is read first, even from a line that has just gone.
        if (p[0].revents & POLLIN)
            continue;
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            gone(0);
            return false;
        }
    }
}

bool serialsend(unsigned char b, int timeout_ms) { return serial_send(&b, 1, timeout_ms); }

// The output queue is watched because tcdrain cannot be bounded. Only the
// drains of the command loop may be cut short by shutdown; the one before
// the port is closed must run to its end.
bool drainq(int timeout_ms, bool wakeable)
{
    int64_t deadline = after(timeout_ms);
    for (;;) {
        int queued = 0;
        if (sys->ioctl(commhandle, TIOCOUTQ, &queued) < 0 || queued == 0)
            return true;
        int left = msleft(deadline);
        if (left == 0)
            return false;
        int ms = std::min(left, RETRY_MS);
        if (wakeable) {
            if (!nap(ms))
                return false;
        } else {
            sys->poll(nullptr, 0, ms);
        }
    }
}

bool serialdrain(int timeout_ms) { return drainq(timeout_ms, true); }

bool seriallost() { return losterr >= 0; }

// The latency timer in sysfs of the device path (through any symbolic link,
// as udev's by-id names are); -1 when it has none.
int latencytimer(const char *path, char *file, size_t size)
{
    char real[PATH_MAX];
    const char *p = realpath(path, real) ? real : path;
    const char *slash = strrchr(p, '/');
    int n = snprintf(file, size, "%s/class/tty/%s/device/latency_timer", sysfsroot, slash ? slash + 1 : p);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    FILE *f = fopen(file, "re");
    if (!f)
        return -1;
    int ms = -1;
    if (fscanf(f, "%d", &ms) != 1)
        ms = -1;
    fclose(f);
    return ms;
}

// USB adapters pass received bytes on only when their latency timer runs out;
// the low-latency flag makes the common drivers set it to 1 ms.
void lowlatency(int fd)
{
    serial_struct ss{};
    if (sys->ioctl(fd, TIOCGSERIAL, &ss) < 0)
        return; // a pseudo-terminal answers ENOTTY
    ss.flags |= ASYNC_LOW_LATENCY;
    sys->ioctl(fd, TIOCSSERIAL, &ss);
}

int failed(int fd, int e, int code)
{
    if (fd >= 0)
        sys->close(fd);
    openerr = e;
    return code;
}

// One attempt at opening the device as at start-up; SERIAL_OK with *out set.
int openport(const char *path, int *out)
{
    int fd = sys->open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failed(-1, errno, SERIAL_NOPORT);
    // A second opener must fail while we hold the port: the advisory lock
    // keeps out cooperating tools, TIOCEXCL other opens (but not root's).
    if (sys->flock(fd, LOCK_EX | LOCK_NB) < 0)
        return failed(fd, errno == EWOULDBLOCK ? EBUSY : errno, SERIAL_NOPORT);
    if (sys->ioctl(fd, TIOCEXCL, nullptr) < 0)
        return failed(fd, errno, SERIAL_NOPORT);
    termios t{};
    sys->tcgetattr(fd, &t);
    linesettings(t);
    if (sys->tcsetattr(fd, TCSANOW, &t) < 0)
        return failed(fd, errno, SERIAL_NOPORT);
    readtimeouts(t);
    if (sys->tcsetattr(fd, TCSANOW, &t) < 0)
        return failed(fd, errno, SERIAL_NOTIMEOUTS);
    int bits = TIOCM_DTR | TIOCM_RTS;
    sys->ioctl(fd, TIOCMBIS, &bits); // a pseudo-terminal has no modem lines
    lowlatency(fd);
    warning[0] = 0;
    char file[PATH_MAX];
    int ms = latencytimer(path, file, sizeof file);
    if (ms > LATENCY_MAX_MS
        && snprintf(warning, sizeof warning,
                 "Warning: the latency timer %s is %d ms, so requests may time out; "
                 "lower it as root with: echo 1 > %s\n",
                 file, ms, file) >= static_cast<int>(sizeof warning))
        warning[0] = 0;
    *out = fd;
    return SERIAL_OK;
}

// A node that opens on a line that is already gone is no port back.
bool hungup(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return sys->poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

bool serialrecover()
{
    if (commhandle >= 0)
        sys->close(commhandle);
    commhandle = -1;
    fprintf(lf, "Port lost: %s.\n", losterr > 0 ? strerror(losterr) : "hang-up");
    fflush(lf);
    while (nap(REOPEN_MS)) {
        int fd = -1;
        if (openport(portpath, &fd) != SERIAL_OK)
            continue;
        if (hungup(fd)) {
            sys->close(fd);
            continue;
        }
        commhandle = fd;
        losterr = -1;
        fprintf(lf, "Port back: %s.\n", portpath);
        if (warning[0]) {
            fputs(warning, lf);
            fputs(warning, stderr);
        }
        fflush(lf);
        return true;
    }
    return false;
}

} // namespace

const portops serialops = {serialrecv, serialsend, serialdrain, seriallost, serialrecover};

bool serial_send(const unsigned char *p, size_t n, int timeout_ms)
{
    if (losterr >= 0)
        return false;
    // The deadline restarts with every byte the kernel takes: a time-out is
    // timeout_ms in which the port took nothing.
    int64_t deadline = after(timeout_ms);
    while (n > 0) {
        ssize_t r = sys->write(commhandle, p, n);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            deadline = after(timeout_ms);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN) {
            gone(errno); // EIO: the line has gone
            return false;
        }
        // A full kernel buffer. A tty reports room (POLLOUT) only once it has
        // all but emptied, which takes far longer than the deadline, so the
        // write is simply tried again shortly.
        int left = msleft(deadline);
        if (left == 0 || !nap(std::min(left, RETRY_MS)))
            return false;
    }
    return true;
}

void devicepath(const char *device, char *out, size_t size)
{
    if (strncmp(device, "COM", 3) == 0 && device[3] >= '1' && device[3] <= '9') {
        char *end = nullptr;
        long n = strtol(device + 3, &end, 10);
        if (*end == 0 && n >= 1 && n <= 256 && end - (device + 3) <= 3) {
            snprintf(out, size, "/dev/ttyS%ld", n - 1);
            return;
        }
    }
    snprintf(out, size, "%s", device);
}

void linesettings(termios &t)
{
    cfmakeraw(&t);
    t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNBRK | BRKINT | PARMRK | IGNPAR | ICRNL | INLCR | IGNCR);
    t.c_oflag &= ~OPOST;
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | HUPCL);
    t.c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS;
    t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
}

void readtimeouts(termios &t)
{
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

int serial_open(const char *device)
{
    devicepath(device, portpath, sizeof portpath);
    if (wakefd < 0)
        wakefd = sys->eventfd();
    if (wakefd < 0)
        return failed(-1, errno, SERIAL_NOPORT);
    int fd = -1;
    int r = openport(portpath, &fd);
    if (r != SERIAL_OK)
        return r;
    commhandle = fd;
    losterr = -1;
    return SERIAL_OK;
}

const char *serial_path() { return portpath; }
int serial_errno() { return openerr; }
const char *serial_warning() { return warning[0] ? warning : nullptr; }

void serial_close()
{
    if (commhandle < 0)
        return;
    drainq(1000, false);
    sys->close(commhandle);
    commhandle = -1;
}

void serial_wake()
{
    if (wakefd >= 0) {
        uint64_t one = 1;
        ssize_t r = sys->write(wakefd, &one, sizeof one);
        (void)r;
    }
}
