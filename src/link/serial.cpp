// serial.cpp: all termios calls: opening, configuring, moving bytes, noticing
// a line that has gone and opening it again.
#include "link/serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/log.h"
#include "link/sysops.h"

const char *sysfsroot = "/sys";

namespace {

int commhandle = -1;
int wakefd = -1;
char portpath[4096];
// The path a lost port is opened again by: a relative one taken from the
// directory the server started in, which the client's CD moves away from.
char reopenpath[4096 + PATH_MAX];
// -1 while the line is there; once it has gone, 0 for a hang-up or the errno
// of the call that failed.
int losterr = -1;
int openerr = 0;
// When the last receive handed bytes back (-1: not yet), and whether they had
// come at the line's pace rather than in a burst.
int64_t lastgot = -1;
bool paced = false;
// When a receive ended because a moment's wait brought nothing, the time the
// last bytes were read: the next receive's byte deadline counts from there.
int64_t quietfrom = -1;
// After a receive whose bytes came at the line's pace, the latest time (in
// nanoseconds) from which the next bytes are one byte time apart if the
// line goes on at once, as a block's tail does; -1 otherwise.
int64_t nextgrid = -1;
char warning[2 * PATH_MAX + 256];
// A pseudo-terminal slave's number goes back to the kernel with its master,
// and the next program that asks for a pty may get it: once the line has
// gone, /dev/pts/N leads to another program's pty. Such a line is opened
// again only when a symbolic link it was given by has been replaced since
// (pointed at a new pty, as the tool that made the new one does), never by
// its number. Whether the open line is a slave, and the link's identity at
// that open (dev, inode and change time, so that a link removed and made
// again in the same inode still counts as new).
bool ptyslave = false;
bool vialink = false;
struct stat linkseen {};

// The device numbers of pseudo-terminal slaves (/dev/pts/N).
constexpr unsigned PTS_MAJOR_FIRST = 136, PTS_MAJOR_LAST = 143;

// One byte on the line: 10 bits (start, 8 data, stop) at 115200 bit/s.
constexpr int64_t BYTE_NS = 1000000000LL * 10 / 115200;
// The longest moment a receive waits for more of a request that trickles in:
// a wake-up per 20-odd bytes at the line's pace, well inside the byte deadline.
constexpr int64_t GATHER_US = 2000;
// How long a full kernel buffer is left alone before the write is tried
// again, unless the port says sooner that it has room: at the line's pace a
// run of 20-odd bytes per wake-up, and a hold-up noticed within as much.
constexpr int64_t SENDNAP_US = 2000;
// Bytes beyond the line's pace that a receive still takes for trickling.
constexpr size_t PACE_SLACK = 4;
// A queue that has not moved (held up by CTS) is looked at no more often than this.
constexpr int64_t HELDUP_US = 1000;
// How often a lost port is tried again.
constexpr int REOPEN_MS = 1000;
// Latency timers above this hold received bytes close to the 10 ms byte deadline.
constexpr int LATENCY_MAX_MS = 4;

int64_t now() { return sys->now_us(); }

int64_t after(int ms) { return now() + static_cast<int64_t>(ms) * 1000; }

// Microseconds that n bytes take on the line.
int64_t linetime(size_t n) { return static_cast<int64_t>(n) * BYTE_NS / 1000; }

// Waits us (-1: without end); false when shutdown has woken the port.
bool nap(int64_t us)
{
    pollfd p{wakefd, POLLIN, 0};
    int n = sys->ppoll(&p, 1, us);
    return !(n > 0 && (p.revents & POLLIN));
}

// Set by serial_wake beside the wake-up descriptor, for the waits that do
// not watch it.
std::atomic<bool> wokenflag{false};

// A moment's wait while a request trickles in, false when shutdown has woken
// the port. It watches no descriptor, which makes each of the many such
// wake-ups cheaper; shutdown is noticed when the moment is over.
bool gathernap(int64_t us)
{
    if (wokenflag.load(std::memory_order_relaxed))
        return false;
    sys->ppoll(nullptr, 0, us);
    return !wokenflag.load(std::memory_order_relaxed);
}

void gone(int e)
{
    if (losterr < 0)
        losterr = e;
}

// Whether the bytes read since the kernel was last seen empty (at waited)
// came no faster than the line carries them: then more follow at that pace.
// Twice the pace and a few bytes more are allowed for, since a wake-up comes
// a little after the byte that caused it; a burst (a pty's whole request, or
// a USB adapter's packet after a pause) is far faster.
// The clock is read once per read of the line (at): a wake-up at the line's
// pace costs little more than its two system calls.
bool atpace(size_t since, int64_t waited, int64_t at)
{
    return waited >= 0 && since > 0 && linetime(since) <= 2 * (at - waited) + linetime(PACE_SLACK);
}

// A receive that hands bytes back notes how they came, for the next one.
size_t handback(size_t got, bool atlinepace)
{
    lastgot = now();
    paced = atlinepace;
    return got;
}

namespace {

// One receive under way: what it asks for and what it has seen so far.
struct receiving {
    unsigned char *p;
    size_t n;
    int64_t deadline;
    int64_t lastread = -1;
    size_t got = 0;
    // Bytes read since the kernel was last seen empty, and when that was:
    // first at the end of the last receive, then at each wait.
    size_t since = 0;
    int64_t waited = -1;
    bool napped = false;
    // Whether a moment's wait has been long enough for the rest to come.
    bool covered = false;
    // The latest time, in nanoseconds, at which the line's grid of byte
    // times can have started for the bytes of this receive.
    int64_t grid = INT64_MAX;
};

// What a receive does after a look at the kernel found it empty.
enum class recvstep { more, done };

// Some bytes are in and the kernel holds no more for now.
recvstep gathered(receiving &rv, size_t &result)
{
    // Bytes that came at the line's pace are followed by more at the
    // same pace: a moment's wait takes several at once. Bytes that
    // came in a burst, or a moment that brought nothing, go back to
    // the caller now, so that its next receive waits for the rest
    // under the whole byte deadline.
    if (rv.since == 0) {
        // The last bytes came at most a moment before they were read.
        quietfrom = rv.lastread;
        result = handback(rv.got, false);
        return recvstep::done;
    }
    if (!atpace(rv.since, rv.waited, rv.lastread)) {
        result = handback(rv.got, false);
        return recvstep::done;
    }
    // The rest is waited for until it is due, a moment at most: a
    // long request costs a wake-up per 20-odd bytes, its end (or a
    // short request) one wake-up once it is all there. Whatever is
    // still missing then is waited for as it comes, so that what the
    // request asks for goes out the moment it is complete.
    // When it is due: the earliest bound the reads of the receive
    // gave is the closest. A line slower than its pace makes the
    // rest come later than that, which costs a wake-up.
    int64_t rest = (rv.grid + static_cast<int64_t>(rv.n) * BYTE_NS) / 1000 - rv.lastread;
    if (rest <= GATHER_US && (rv.covered || rest <= 0)) {
        result = handback(rv.got, false);
        return recvstep::done;
    }
    rv.covered = rest <= GATHER_US;
    rv.since = 0;
    rv.waited = rv.lastread; // the read that fell short saw the kernel empty
    if (!gathernap(std::min(GATHER_US, rest))) {
        result = handback(rv.got, false);
        return recvstep::done;
    }
    return recvstep::more;
}

// Nothing is in yet: waits for the line, the deadline or the wake-up.
recvstep awaitline(receiving &rv, size_t &result)
{
    result = 0;
    int64_t wait = -1;
    bool flushfirst = rv.deadline < 0 && logpending();
    if (flushfirst)
        wait = LOGIDLE_US;
    if (rv.deadline >= 0) {
        wait = rv.deadline - now();
        if (wait <= 0) {
            paced = false;
            return recvstep::done;
        }
    }
    rv.since = 0;
    rv.waited = now();
    // The rest of a request that has been trickling in is a moment away:
    // that moment is waited out before the line is watched byte by byte.
    // An idle line's next byte may be any time away.
    if (!rv.napped && rv.n > 1 && rv.deadline >= 0 && paced && rv.waited - lastgot < GATHER_US) {
        rv.napped = true;
        // Due as the continuation of the last receive's bytes.
        int64_t rest = linetime(rv.n);
        if (nextgrid >= 0)
            rest = std::max<int64_t>(0, (nextgrid + static_cast<int64_t>(rv.n) * BYTE_NS) / 1000 - rv.waited);
        rv.covered = rest <= GATHER_US;
        if (!gathernap(std::min({GATHER_US, rest, wait})))
            return recvstep::done;
        return recvstep::more;
    }
    pollfd q[2] = {{commhandle, POLLIN, 0}, {wakefd, POLLIN, 0}};
    int k = sys->ppoll(q, 2, wait);
    if (k < 0) {
        if (errno == EINTR)
            return recvstep::more;
        gone(errno);
        return recvstep::done;
    }
    if (k == 0 && flushfirst) {
        fflush(lf);
        return recvstep::more;
    }
    if (k == 0 || (q[1].revents & POLLIN)) {
        paced = false;
        return recvstep::done;
    }
    // Waiting input is read first, even from a line that has just gone.
    if (q[0].revents & POLLIN)
        return recvstep::more;
    if (q[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        gone(0);
        return recvstep::done;
    }
    return recvstep::more;
}

} // namespace

size_t serialrecv(unsigned char *p, size_t n, int timeout_ms)
{
    if (losterr >= 0 || n == 0)
        return 0;
    receiving rv{p, n, timeout_ms < 0 ? -1 : after(timeout_ms)};
    if (rv.deadline >= 0 && quietfrom >= 0)
        rv.deadline = quietfrom + static_cast<int64_t>(timeout_ms) * 1000;
    quietfrom = -1;
    rv.waited = lastgot;
    for (;;) {
        ssize_t r = sys->read(commhandle, p + rv.got, n - rv.got);
        if (r > 0) {
            rv.got += static_cast<size_t>(r);
            rv.since += static_cast<size_t>(r);
            rv.lastread = now();
            // Each read bounds when the bytes of the line's grid arrived:
            // the last one read at most then, the next one later.
            rv.grid = std::min(rv.grid, rv.lastread * 1000 - static_cast<int64_t>(rv.got) * BYTE_NS);
            if (rv.got == n) {
                bool atlinepace = atpace(rv.since, rv.waited, rv.lastread);
                nextgrid = atlinepace ? rv.grid + static_cast<int64_t>(rv.got) * BYTE_NS : -1;
                return handback(rv.got, atlinepace);
            }
            // A short read: the kernel held no more than that.
        } else if (r == 0) {
            // With the read rule of readtimeouts only a hung-up line reads 0 bytes.
            gone(0);
            return rv.got;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN) {
            gone(errno);
            return rv.got;
        }
        size_t result;
        if ((rv.got > 0 ? gathered(rv, result) : awaitline(rv, result)) == recvstep::done)
            return result;
    }
}

// The output queue is watched because tcdrain cannot be bounded; each look
// waits about as long as the queued bytes need on the line. Only the drains
// of the command loop may be cut short by shutdown; the one before the port
// is closed must run to its end.
bool drainq(int timeout_ms, bool wakeable)
{
    int64_t deadline = after(timeout_ms);
    int last = -1;
    for (;;) {
        int queued = 0;
        if (sys->ioctl(commhandle, TIOCOUTQ, &queued) < 0 || queued <= 0)
            return true;
        int64_t left = deadline - now();
        if (left <= 0)
            return false;
        int64_t us = linetime(static_cast<size_t>(queued));
        if (queued == last)
            us = std::max(us, HELDUP_US);
        last = queued;
        us = std::min(us, left);
        if (wakeable) {
            if (!nap(us))
                return false;
        } else {
            sys->ppoll(nullptr, 0, us);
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

// Notes what was opened, by path, as fd.
void noteline(const char *path, int fd)
{
    struct stat st {};
    ptyslave = sys->fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= PTS_MAJOR_FIRST
        && major(st.st_rdev) <= PTS_MAJOR_LAST;
    vialink = sys->lstat(path, &linkseen) == 0 && S_ISLNK(linkseen.st_mode);
}

bool sametime(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the path of a lost slave may be opened again: it is a symbolic
// link, and not the one the slave was opened by.
bool repointed()
{
    struct stat st {};
    if (sys->lstat(reopenpath, &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    return !vialink || st.st_dev != linkseen.st_dev || st.st_ino != linkseen.st_ino
        || !sametime(st.st_ctim, linkseen.st_ctim);
}

// A node that opens on a line that is already gone is no port back.
bool hungup(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return sys->ppoll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// Serves fd as the line, with nothing known yet of how its bytes come.
void online(int fd)
{
    commhandle = fd;
    losterr = -1;
    lastgot = -1;
    quietfrom = -1;
    nextgrid = -1;
    paced = false;
}

bool serialrecover()
{
    if (commhandle >= 0)
        sys->close(commhandle);
    commhandle = -1;
    fprintf(lf, "Port lost: %s.\n", losterr > 0 ? strerror(losterr) : "hang-up");
    fflush(lf);
    while (nap(static_cast<int64_t>(REOPEN_MS) * 1000)) {
        if (ptyslave && !repointed())
            continue;
        int fd = -1;
        if (openport(reopenpath, &fd) != SERIAL_OK)
            continue;
        if (hungup(fd)) {
            sys->close(fd);
            continue;
        }
        noteline(reopenpath, fd);
        online(fd);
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

const portops serialops = {serialrecv, serial_send, serialdrain, seriallost, serialrecover};

size_t serial_send(const unsigned char *p, size_t n, int timeout_ms)
{
    if (losterr >= 0)
        return 0;
    // The deadline restarts with every byte the kernel takes: a time-out is
    // timeout_ms in which the port took nothing.
    int64_t deadline = after(timeout_ms);
    size_t done = 0;
    bool watch = true; // whether the port's word on room is worth waiting for
    while (done < n) {
        ssize_t r = sys->write(commhandle, p + done, n - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            deadline = after(timeout_ms);
            watch = true;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN) {
            gone(errno); // EIO: the line has gone
            return done;
        }
        // A full kernel buffer. A pseudo-terminal reports room (POLLOUT) as
        // soon as it has some; a tty only once it has all but emptied, which
        // takes far longer than the deadline, so the write is tried again
        // after a short nap all the same.
        int64_t left = deadline - now();
        if (left <= 0)
            return done;
        pollfd q[2] = {{commhandle, static_cast<short>(watch ? POLLOUT : 0), 0}, {wakefd, POLLIN, 0}};
        int k = sys->ppoll(q, 2, std::min(left, SENDNAP_US));
        if (k > 0 && (q[1].revents & POLLIN))
            return done;
        // A port that says it has room and then takes nothing is not asked
        // again until it has taken something: the next wait is a plain nap.
        if (k > 0 && (q[0].revents & POLLOUT))
            watch = false;
    }
    return done;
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
    char cwd[PATH_MAX];
    if (portpath[0] != '/' && getcwd(cwd, sizeof cwd))
        snprintf(reopenpath, sizeof reopenpath, "%s/%s", cwd, portpath);
    else
        snprintf(reopenpath, sizeof reopenpath, "%s", portpath);
    if (wakefd < 0)
        wakefd = sys->eventfd();
    if (wakefd < 0)
        return failed(-1, errno, SERIAL_NOPORT);
    int fd = -1;
    int r = openport(portpath, &fd);
    if (r != SERIAL_OK)
        return r;
    // The moments a trickling request is waited for end when its bytes are
    // due: the default slack of 50 us would let each end up to 100 us late
    // and hold back the reply by as much. The worker, started later, inherits it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    noteline(portpath, fd);
    online(fd);
    wokenflag.store(false, std::memory_order_relaxed);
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
    // A pty's slave would keep exclusive mode after this last close for as
    // long as its master lives, and lock out its owner's later openers.
    sys->ioctl(commhandle, TIOCNXCL, nullptr);
    sys->close(commhandle);
    commhandle = -1;
}

void serial_wake()
{
    wokenflag.store(true, std::memory_order_relaxed);
    if (wakefd >= 0) {
        uint64_t one = 1;
        ssize_t r = sys->write(wakefd, &one, sizeof one);
        (void)r;
    }
}
