// serial_test.cpp: what a pseudo-terminal cannot show: the line settings asked
// for, the mapping of device names, and the receive, send, drain and reopen
// loops against scripted system calls (EINTR, EAGAIN on a full buffer, EIO in
// the middle of a request, short writes, hang-ups, a slow kernel buffer), and
// the sends of the server's own pty and TCP connection on a full buffer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio_ext.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

#include "link/fdport.h"
#include "link/link.h"
#include "link/log.h"
#include "link/serial.h"
#include "link/sysops.h"

TEST(Serial, LineSettings)
{
    termios t;
    memset(&t, 0xFF, sizeof t); // whatever the port reported
    linesettings(t);
    readtimeouts(t);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & PARENB) << "no parity";
    EXPECT_FALSE(t.c_cflag & CSTOPB) << "one stop bit";
    EXPECT_TRUE(t.c_cflag & CRTSCTS) << "RTS/CTS in both directions";
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_FALSE(t.c_cflag & HUPCL) << "DTR stays on until the port is closed";
    // Every byte value passes unchanged: no XON/XOFF, no CR/NL mapping, no
    // stripping, no break or parity marking, no output processing, no echo.
    for (tcflag_t bit : {IXON, IXOFF, IXANY, ISTRIP, ICRNL, INLCR, IGNCR, PARMRK, BRKINT, INPCK})
        EXPECT_FALSE(t.c_iflag & bit) << bit;
    EXPECT_FALSE(t.c_oflag & OPOST);
    for (tcflag_t bit : {ICANON, ECHO, ISIG, IEXTEN})
        EXPECT_FALSE(t.c_lflag & bit) << bit;
    EXPECT_EQ(t.c_cc[VMIN], 1) << "an empty line gives EAGAIN, a hung-up one 0 bytes";
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(Serial, DeviceNames)
{
    struct {
        const char *given, *path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"},       {"COM2", "/dev/ttyS1"},       {"COM256", "/dev/ttyS255"},
        {"COM257", "COM257"},         {"COM0", "COM0"},             {"COM01", "COM01"},
        {"COM1x", "COM1x"},           {"com1", "com1"},             {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/pts/3", "/dev/pts/3"},
    };
    for (const auto &c : cases) {
        char out[64];
        devicepath(c.given, out, sizeof out);
        EXPECT_STREQ(out, c.path) << c.given;
    }
}

namespace {

// ---- Scripted system calls ---------------------------------------------------

constexpr int PORTFD = 7, WAKEFD = 9;
constexpr const char *DEVICE = "/nonexistent/ttyUSB7";

// Input script items: a byte, a read error, a point in time before which
// nothing more arrives, a hang-up (reads give 0 bytes), and a hang-up that
// only poll reports.
enum inkind { IN_BYTE, IN_ERR, IN_AT, IN_ATUS, IN_HUP, IN_POLLHUP };
struct initem {
    inkind k;
    int v; // byte, errno, or time in ms (IN_ATUS: in microseconds)
};

struct fakestate {
    int64_t clock = 0; // microseconds
    std::deque<initem> in;
    int64_t base = 0; // IN_AT times count from here
    bool hup = false, pollhup = false, woken = false;
    int pollintr = 0; // polls of the port still to fail with EINTR
    // The kernel's output buffer: cap bytes, drained at rate bytes/s except
    // while CTS holds it up, reported writable under lowwater queued bytes.
    double queued = 0;
    int cap = 4096;
    double rate = 11520;
    int lowwater = 256;
    int64_t holdfrom = -1, holdto = -1; // microseconds
    int64_t synced = 0;
    size_t maxrun = SIZE_MAX;
    std::deque<int> writeerr; // errno of the next writes, 0 for none
    std::vector<uint8_t> out;
    int writes = 0;
    std::vector<int64_t> polltimeouts; // of the polls that watch the port, in microseconds
    long calls = 0;                // reads and polls, to stop a loop that spins
    int ppolls = 0, outqs = 0;     // every wait, and every look at the output queue
    // A nap that watches nothing ends this late, as a real one does; and
    // when the last one was meant to end.
    int64_t napover = 0, napend = -1;
    // Opening.
    std::deque<int> openerr; // errno of the next opens, 0 for success
    int hungopens = 0;       // opens still to give a line that is already gone
    int openfds = 0;
    std::vector<int64_t> opentimes;
    int flockerr = 0;
    int tcsets = 0, tcsetfail = 0; // the tcsetfail-th tcsetattr fails
    termios applied{};
    bool hasserial = true;
    int serialflags = ASYNC_SKIP_TEST;
    std::vector<int> setserial; // flags of every TIOCSSERIAL
    double queuedatclose = -1;
    bool exclusive = false, exclusiveatclose = false;
    // What the device is: its device number, and the symbolic link it is
    // given by (inode 0: given by no link), replaced by another at repointat.
    dev_t rdev = makedev(188, 7);
    ino_t linkino = 0;
    int64_t repointat = -1;
    // When shutdown wakes the port by itself (-1: never).
    int64_t wakeat = -1;
};
fakestate fs;

void sync()
{
    int64_t from = fs.synced, to = fs.clock;
    int64_t held = 0;
    if (fs.holdfrom >= 0)
        held = std::max<int64_t>(0, std::min(to, fs.holdto) - std::max(from, fs.holdfrom));
    fs.queued = std::max(0.0, fs.queued - static_cast<double>(to - from - held) * fs.rate / 1e6);
    fs.synced = to;
}

int queuedbytes() { return static_cast<int>(std::ceil(fs.queued - 1e-9)); }

// When a time item of the script comes due, -1 for other items.
int64_t due(const initem &i)
{
    if (i.k == IN_AT)
        return fs.base + static_cast<int64_t>(i.v) * 1000;
    if (i.k == IN_ATUS)
        return fs.base + i.v;
    return -1;
}

// Takes the script items that the clock has reached.
void settle()
{
    while (!fs.in.empty()) {
        initem &i = fs.in.front();
        if (due(i) >= 0 && fs.clock >= due(i)) {
            fs.in.pop_front();
        } else if (i.k == IN_POLLHUP) {
            fs.pollhup = true;
            fs.in.pop_front();
        } else {
            break;
        }
    }
}

short portevents()
{
    settle();
    short ev = 0;
    if (fs.hup)
        ev |= POLLIN | POLLHUP | POLLERR;
    if (fs.pollhup)
        ev |= POLLHUP | POLLERR;
    if (!fs.in.empty() && due(fs.in.front()) < 0)
        ev |= POLLIN;
    sync();
    if (queuedbytes() < fs.lowwater)
        ev |= POLLOUT;
    return ev;
}

// A loop that spins on the port is stopped with an error instead of hanging
// the suite; the tests see it in the number of polls.
bool spinning()
{
    if (++fs.calls < 100000)
        return false;
    errno = ENOSYS;
    return true;
}

int fpoll(pollfd *fds, unsigned long n, int64_t timeout_us)
{
    if (spinning())
        return -1;
    fs.ppolls++;
    if (n == 0 && timeout_us >= 0) {
        fs.napend = fs.clock + timeout_us;
        timeout_us += fs.napover;
    }
    bool port = false, out = false;
    for (unsigned long i = 0; i < n; i++) {
        port |= fds[i].fd == PORTFD;
        out |= fds[i].fd == PORTFD && (fds[i].events & POLLOUT);
    }
    if (port) {
        fs.polltimeouts.push_back(timeout_us);
        if (fs.pollintr > 0) {
            fs.pollintr--;
            errno = EINTR;
            return -1;
        }
    }
    // Time passes in steps of at most 1 ms, each ending early at the next
    // scripted arrival; a wait without end gives up after a minute of fake
    // time, which no test expects.
    for (int64_t waited = 0;;) {
        int ready = 0;
        for (unsigned long i = 0; i < n; i++) {
            bool woken = fs.woken || (fs.wakeat >= 0 && fs.clock >= fs.wakeat);
            short ev = fds[i].fd == PORTFD ? portevents() : (woken ? POLLIN : 0);
            fds[i].revents = static_cast<short>(ev & (fds[i].events | POLLHUP | POLLERR | POLLNVAL));
            ready += fds[i].revents != 0;
        }
        if (ready)
            return ready;
        if ((timeout_us >= 0 && waited >= timeout_us) || waited >= 60000000)
            return 0;
        // Room in the output buffer is looked for more finely.
        int64_t step = out ? 10 : 1000;
        if (timeout_us >= 0)
            step = std::min(step, timeout_us - waited);
        if (!fs.in.empty() && due(fs.in.front()) > fs.clock)
            step = std::min(step, due(fs.in.front()) - fs.clock);
        fs.clock += step;
        waited += step;
    }
}

ssize_t fread_(int, void *buf, size_t n)
{
    if (spinning())
        return -1;
    settle();
    if (fs.hup)
        return 0;
    if (fs.in.empty() || due(fs.in.front()) >= 0) {
        errno = EAGAIN;
        return -1;
    }
    initem i = fs.in.front();
    if (i.k == IN_BYTE) {
        // What has arrived, up to n bytes.
        size_t got = 0;
        auto *p = static_cast<unsigned char *>(buf);
        while (got < n && !fs.in.empty() && fs.in.front().k == IN_BYTE) {
            p[got++] = static_cast<unsigned char>(fs.in.front().v);
            fs.in.pop_front();
            settle();
        }
        return static_cast<ssize_t>(got);
    }
    fs.in.pop_front();
    switch (i.k) {
    case IN_ERR: errno = i.v; return -1;
    default: fs.hup = true; return 0;
    }
}

ssize_t fwrite_(int fd, const void *buf, size_t n)
{
    if (fd == WAKEFD) {
        fs.woken = true;
        return static_cast<ssize_t>(n);
    }
    fs.writes++;
    if (!fs.writeerr.empty()) {
        int e = fs.writeerr.front();
        fs.writeerr.pop_front();
        if (e) {
            errno = e;
            return -1;
        }
    }
    sync();
    int room = fs.cap - queuedbytes();
    if (room <= 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t take = std::min({n, static_cast<size_t>(room), fs.maxrun});
    const auto *p = static_cast<const uint8_t *>(buf);
    fs.out.insert(fs.out.end(), p, p + take);
    fs.queued += static_cast<double>(take);
    return static_cast<ssize_t>(take);
}

ssize_t fsend_(int fd, const void *buf, size_t n, int) { return fwrite_(fd, buf, n); }

int fioctl(int, unsigned long req, void *arg)
{
    switch (req) {
    case TIOCOUTQ:
        fs.outqs++;
        if (fs.hup) {
            errno = EIO;
            return -1;
        }
        sync();
        *static_cast<int *>(arg) = queuedbytes();
        return 0;
    case TIOCGSERIAL:
        if (!fs.hasserial) {
            errno = ENOTTY;
            return -1;
        }
        static_cast<serial_struct *>(arg)->flags = fs.serialflags;
        return 0;
    case TIOCSSERIAL: fs.setserial.push_back(static_cast<serial_struct *>(arg)->flags); return 0;
    case TIOCEXCL: fs.exclusive = true; return 0;
    case TIOCNXCL: fs.exclusive = false; return 0;
    default: return 0;
    }
}

int fopen_(const char *, int)
{
    fs.opentimes.push_back(fs.clock);
    int e = 0;
    if (!fs.openerr.empty()) {
        e = fs.openerr.front();
        fs.openerr.pop_front();
    }
    if (e) {
        errno = e;
        return -1;
    }
    fs.openfds++;
    fs.in.clear();
    fs.hup = fs.hungopens > 0;
    fs.hungopens -= fs.hup;
    fs.pollhup = false;
    return PORTFD;
}

int fclose_(int fd)
{
    if (fd == PORTFD) {
        sync();
        fs.queuedatclose = fs.queued;
        fs.exclusiveatclose = fs.exclusive;
        fs.exclusive = false;
        fs.openfds--;
    }
    return 0;
}

int fflock(int, int)
{
    if (fs.flockerr) {
        errno = fs.flockerr;
        return -1;
    }
    return 0;
}

int ftcget(int, termios *t)
{
    *t = fs.applied;
    return 0;
}

int ftcset(int, int, const termios *t)
{
    if (++fs.tcsets == fs.tcsetfail) {
        errno = ENOTTY;
        return -1;
    }
    fs.applied = *t;
    return 0;
}

int ffstat(int, struct stat *st)
{
    *st = {};
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = fs.rdev;
    return 0;
}

int flstat(const char *, struct stat *st)
{
    if (!fs.linkino)
        return ffstat(PORTFD, st);
    *st = {};
    st->st_mode = S_IFLNK | 0777;
    st->st_ino = fs.linkino + (fs.repointat >= 0 && fs.clock >= fs.repointat);
    return 0;
}

int feventfd() { return WAKEFD; }
int64_t fnow() { return fs.clock; }

const sysops fakesys = {fopen_, fclose_, fread_, fwrite_, fsend_, fpoll,    fioctl,
                        fflock,  ftcget, ftcset, ffstat, flstat,  feventfd, fnow};

int elapsedms(int64_t since) { return static_cast<int>((fs.clock - since) / 1000); }

class SerialLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs = fakestate{};
        sys = &fakesys;
        lf = tmpfile();
        char tmpl[] = "/tmp/vantord-sysfs-XXXXXX";
        root = mkdtemp(tmpl);
        sysfsroot = root.c_str();
        ASSERT_EQ(serial_open(DEVICE), SERIAL_OK);
    }
    void TearDown() override
    {
        serial_close();
        sys = &realsys;
        sysfsroot = "/sys";
        fclose(lf);
        lf = nullptr;
        std::filesystem::remove_all(root);
    }
    std::string log()
    {
        fflush(lf);
        rewind(lf);
        std::string s;
        for (int c; (c = fgetc(lf)) != EOF;)
            s += static_cast<char>(c);
        return s;
    }
    // Fills the kernel buffer with n bytes at once.
    void queue(size_t n)
    {
        std::vector<unsigned char> b(n, 0x55);
        ASSERT_EQ(serial_send(b.data(), b.size(), BYTE_MS), n);
    }
    std::string root;
};

} // namespace

TEST_F(SerialLoop, Receive)
{
    struct rcase {
        const char *what;
        std::vector<initem> script;
        int pollintr;
        int timeout;
        bool ok;
        int byte;
        bool lost;
        int ms; // fake time the receive takes
    } cases[] = {
        {"a waiting byte", {{IN_BYTE, 0x41}}, 0, BYTE_MS, true, 0x41, false, 0},
        {"EINTR from read is retried", {{IN_ERR, EINTR}, {IN_BYTE, 0x42}}, 0, BYTE_MS, true, 0x42, false, 0},
        {"EINTR from poll is retried", {{IN_AT, 3}, {IN_BYTE, 0x43}}, 1, BYTE_MS, true, 0x43, false, 3},
        {"a byte 5 ms later", {{IN_AT, 5}, {IN_BYTE, 0x44}}, 0, BYTE_MS, true, 0x44, false, 5},
        {"nothing for 10 ms", {}, 0, BYTE_MS, false, 0, false, 10},
        {"a byte too late", {{IN_AT, 11}, {IN_BYTE, 0x45}}, 0, BYTE_MS, false, 0, false, 10},
        {"EIO in a request", {{IN_ERR, EIO}}, 0, BYTE_MS, false, 0, true, 0},
        {"a hung-up line reads 0 bytes", {{IN_AT, 2}, {IN_HUP, 0}}, 0, BYTE_MS, false, 0, true, 2},
        {"a hang-up only poll reports", {{IN_AT, 2}, {IN_POLLHUP, 0}}, 0, BYTE_MS, false, 0, true, 2},
        {"input before a hang-up comes first", {{IN_BYTE, 0x46}, {IN_HUP, 0}}, 0, BYTE_MS, true, 0x46, false, 0},
        {"idle: a byte 3 s later", {{IN_AT, 3000}, {IN_BYTE, 0x47}}, 0, PORT_WAIT, true, 0x47, false, 3000},
        {"idle: a hang-up", {{IN_AT, 700}, {IN_HUP, 0}}, 0, PORT_WAIT, false, 0, true, 700},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(serial_open(DEVICE), SERIAL_OK);
        fs.in.assign(c.script.begin(), c.script.end());
        fs.base = fs.clock;
        fs.pollintr = c.pollintr;
        fs.polltimeouts.clear();
        fs.calls = 0;
        int64_t t0 = fs.clock;
        unsigned char b = 0;
        EXPECT_EQ(serialops.recv(&b, 1, c.timeout), c.ok ? 1u : 0u);
        if (c.ok) {
            EXPECT_EQ(b, c.byte);
        }
        EXPECT_EQ(serialops.lost(), c.lost);
        EXPECT_EQ(elapsedms(t0), c.ms);
        // A wait never spins: one poll per wait, plus one for an EINTR.
        EXPECT_LE(fs.polltimeouts.size(), static_cast<size_t>(1 + c.pollintr));
        if (c.timeout == PORT_WAIT && !fs.polltimeouts.empty()) {
            EXPECT_EQ(fs.polltimeouts[0], -1) << "the idle receive blocks";
        }
        if (c.lost) {
            EXPECT_EQ(serialops.send(&b, 1, BYTE_MS), 0u) << "a lost port sends nothing";
        }
    }
}

TEST_F(SerialLoop, ShutdownWakesEveryWait)
{
    unsigned char b = 0;
    serial_wake();
    int64_t t0 = fs.clock;
    EXPECT_EQ(serialops.recv(&b, 1, PORT_WAIT), 0u);
    EXPECT_FALSE(serialops.lost());
    queue(4096);
    fs.holdfrom = fs.clock;
    fs.holdto = INT64_MAX;
    EXPECT_FALSE(serialops.drain(DRAIN_MS));
    fs.in = {{IN_ERR, EIO}};
    EXPECT_EQ(serialops.recv(&b, 1, BYTE_MS), 0u);
    EXPECT_FALSE(serialops.recover());
    EXPECT_EQ(elapsedms(t0), 0);
    EXPECT_EQ(fs.openfds, 0) << "the lost port is closed";
    EXPECT_EQ(log(), "Port lost: Input/output error.\n");
}

// A real UART or USB adapter: 4 KiB of kernel buffer drained at the line's
// 11,520 bytes/s, writable for poll only under 256 queued bytes.
TEST_F(SerialLoop, LongReplyThroughASlowKernelBuffer)
{
    struct scase {
        const char *what;
        int holdms; // CTS holds the line up for this long, 1 s in
        bool whole; // the whole 64 KiB get through
    } cases[] = {
        {"no hold-up", 0, true},
        {"a hold-up of 8 ms", 8, true},
        {"a hold-up of 20 ms", 20, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(serial_open(DEVICE), SERIAL_OK);
        fs.out.clear();
        fs.queued = 0;
        fs.holdfrom = fs.clock + 1000000;
        fs.holdto = fs.holdfrom + c.holdms * 1000;
        int64_t t0 = fs.clock;
        size_t i = 0;
        for (; i < 65536; i++) {
            unsigned char b = static_cast<unsigned char>(i * 7);
            if (serialops.send(&b, 1, BYTE_MS) != 1)
                break;
        }
        EXPECT_FALSE(serialops.lost());
        if (c.whole) {
            EXPECT_EQ(i, 65536u);
            // What does not fit into the buffer leaves at the line's rate.
            EXPECT_GE(elapsedms(t0), (65536 - 4096) * 1000 / 11520);
            EXPECT_LE(elapsedms(t0), (65536 - 4096) * 1000 / 11520 + 50);
        } else {
            EXPECT_LT(i, 65536u);
            // The port took nothing for 10 ms: the send gave up then.
            EXPECT_EQ((fs.clock - fs.holdfrom) / 1000, BYTE_MS);
        }
        ASSERT_EQ(fs.out.size(), i);
        for (size_t k = 0; k < i; k++)
            ASSERT_EQ(fs.out[k], static_cast<uint8_t>(k * 7)) << k;
    }
}

TEST_F(SerialLoop, SendFailures)
{
    unsigned char run[1000];
    for (size_t k = 0; k < sizeof run; k++)
        run[k] = static_cast<unsigned char>(k);
    // Short writes: a run goes out whole and in order.
    fs.maxrun = 7;
    EXPECT_EQ(serial_send(run, sizeof run, BYTE_MS), sizeof run);
    EXPECT_EQ(fs.out, std::vector<uint8_t>(run, run + sizeof run));
    fs.maxrun = SIZE_MAX;
    // EINTR is retried.
    fs.out.clear();
    fs.writeerr = {EINTR};
    EXPECT_EQ(serialops.send(run + 0x33, 1, BYTE_MS), 1u);
    EXPECT_EQ(fs.out, std::vector<uint8_t>{0x33});
    // A buffer that never makes room: a time-out after 10 ms, the port stays.
    fs.rate = 0;
    fs.queued = fs.cap;
    int64_t t0 = fs.clock;
    EXPECT_EQ(serialops.send(run + 0x34, 1, BYTE_MS), 0u);
    EXPECT_EQ(elapsedms(t0), BYTE_MS);
    EXPECT_FALSE(serialops.lost());
    // EIO: the line has gone; no retries, no waiting.
    fs.rate = 11520;
    fs.writes = 0;
    fs.writeerr = {EIO};
    t0 = fs.clock;
    EXPECT_EQ(serialops.send(run + 0x35, 1, BYTE_MS), 0u);
    EXPECT_TRUE(serialops.lost());
    EXPECT_EQ(fs.writes, 1);
    EXPECT_EQ(elapsedms(t0), 0);
}

TEST_F(SerialLoop, DrainWaitsForAnEmptyQueue)
{
    queue(4096);
    int64_t t0 = fs.clock;
    EXPECT_TRUE(serialops.drain(DRAIN_MS));
    EXPECT_EQ(queuedbytes(), 0);
    EXPECT_GE(elapsedms(t0), 4096 * 1000 / 11520);
    EXPECT_LE(elapsedms(t0), 4096 * 1000 / 11520 + 2);
    // Held up for good: the drain gives up at its deadline.
    queue(100);
    fs.holdfrom = fs.clock;
    fs.holdto = INT64_MAX;
    t0 = fs.clock;
    EXPECT_FALSE(serialops.drain(DRAIN_MS));
    EXPECT_EQ(elapsedms(t0), DRAIN_MS);
}

TEST_F(SerialLoop, CloseDrainsFirstEvenAfterTheWake)
{
    queue(4096);
    serial_wake();
    int64_t t0 = fs.clock;
    ASSERT_TRUE(fs.exclusive) << "the port is held alone";
    serial_close();
    EXPECT_EQ(fs.queuedatclose, 0.0) << "closed with bytes still queued";
    EXPECT_FALSE(fs.exclusiveatclose) << "a pty's slave would stay exclusive after the server";
    EXPECT_GE(elapsedms(t0), 4096 * 1000 / 11520);
    EXPECT_EQ(fs.openfds, 0);
    // A line held up for good is closed after a second all the same.
    ASSERT_EQ(serial_open(DEVICE), SERIAL_OK);
    queue(10);
    fs.holdfrom = fs.clock;
    fs.holdto = INT64_MAX;
    t0 = fs.clock;
    serial_close();
    EXPECT_EQ(elapsedms(t0), 1000);
    EXPECT_EQ(fs.openfds, 0);
}

TEST_F(SerialLoop, OpenAsksForLowLatency)
{
    ASSERT_EQ(fs.setserial, std::vector<int>{ASYNC_SKIP_TEST | ASYNC_LOW_LATENCY});
    EXPECT_EQ(fs.applied.c_cc[VMIN], 1);
    EXPECT_EQ(cfgetospeed(&fs.applied), B115200);
    serial_close();
    // A pseudo-terminal answers ENOTTY and is served all the same.
    fs.hasserial = false;
    fs.setserial.clear();
    EXPECT_EQ(serial_open(DEVICE), SERIAL_OK);
    EXPECT_TRUE(fs.setserial.empty());
    EXPECT_STREQ(serial_warning(), nullptr);
}

TEST_F(SerialLoop, OpenFailuresKeepTheirReason)
{
    serial_close();
    struct ocase {
        const char *what;
        int openerr, flockerr, tcsetfail;
        int code, err;
    } cases[] = {
        {"missing", ENOENT, 0, 0, SERIAL_NOPORT, ENOENT},
        {"no permission", EACCES, 0, 0, SERIAL_NOPORT, EACCES},
        {"held by another opener", EBUSY, 0, 0, SERIAL_NOPORT, EBUSY},
        {"lock held by another program", 0, EWOULDBLOCK, 0, SERIAL_NOPORT, EBUSY},
        {"no line settings", 0, 0, 1, SERIAL_NOPORT, ENOTTY},
        {"no read time-outs", 0, 0, 2, SERIAL_NOTIMEOUTS, ENOTTY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs.openerr = {c.openerr};
        fs.flockerr = c.flockerr;
        fs.tcsets = 0;
        fs.tcsetfail = c.tcsetfail;
        EXPECT_EQ(serial_open(DEVICE), c.code);
        EXPECT_EQ(serial_errno(), c.err);
        EXPECT_STREQ(serial_path(), DEVICE);
        EXPECT_EQ(fs.openfds, 0) << "a failed open keeps no descriptor";
    }
    fs.flockerr = 0;
    fs.tcsetfail = 0;
    EXPECT_EQ(serial_open("COM3"), SERIAL_OK);
    EXPECT_STREQ(serial_path(), "/dev/ttyS2");
}

TEST_F(SerialLoop, LatencyTimerWarning)
{
    std::string dir = root + "/class/tty/ttyUSB7/device";
    std::filesystem::create_directories(dir);
    std::string file = dir + "/latency_timer";
    for (const char *value : {"16\n", "4\n"}) {
        SCOPED_TRACE(value);
        std::ofstream(file) << value;
        serial_close();
        ASSERT_EQ(serial_open(DEVICE), SERIAL_OK);
        if (value[0] == '4') {
            EXPECT_STREQ(serial_warning(), nullptr);
            continue;
        }
        ASSERT_NE(serial_warning(), nullptr);
        EXPECT_EQ(std::string(serial_warning()), "Warning: the latency timer " + file +
                                                     " is 16 ms, so requests may time out; "
                                                     "lower it as root with: echo 1 > " +
                                                     file + "\n");
    }
}

TEST_F(SerialLoop, LostPortIsReopenedOnceASecond)
{
    unsigned char b = 0;
    fs.in = {{IN_HUP, 0}};
    EXPECT_EQ(serialops.recv(&b, 1, PORT_WAIT), 0u);
    ASSERT_TRUE(serialops.lost());
    // Gone from /dev for two tries, then back, but on a line that has already
    // hung up once (a slave whose master is closed), then sound.
    fs.openerr = {ENOENT, ENOENT, 0, 0};
    fs.hungopens = 1;
    fs.opentimes.clear();
    fs.polltimeouts.clear();
    fs.setserial.clear();
    int64_t t0 = fs.clock;
    ASSERT_TRUE(serialops.recover());
    EXPECT_FALSE(serialops.lost());
    ASSERT_EQ(fs.opentimes.size(), 4u);
    for (size_t i = 0; i < fs.opentimes.size(); i++)
        EXPECT_EQ((fs.opentimes[i] - t0) / 1000, 1000 * static_cast<int64_t>(i + 1)) << i;
    EXPECT_EQ(fs.openfds, 1);
    EXPECT_EQ(fs.setserial, std::vector<int>(2, ASYNC_SKIP_TEST | ASYNC_LOW_LATENCY))
        << "the same low-latency request as at start, on both lines that opened";
    EXPECT_EQ(log(), "Port lost: hang-up.\nPort back: " + std::string(DEVICE) + ".\n");
    fs.in = {{IN_BYTE, 0x52}};
    EXPECT_EQ(serialops.recv(&b, 1, PORT_WAIT), 1u);
    EXPECT_EQ(b, 0x52);
}

// A pseudo-terminal slave that has hung up is gone for good: its number goes
// to the next program that asks for a pty. It is opened again only once a
// link it was given by has been replaced, never by its number alone.
TEST_F(SerialLoop, LostPtySlaveWaitsForItsLinkToBeRepointed)
{
    struct pathcase {
        const char *what;
        ino_t linkino;        // 0: the device was given as /dev/pts/N itself
        int64_t repointat_ms; // when the link is replaced (-1: never)
        bool back;
        int64_t firstopen_ms; // when the first open after the loss comes
    };
    const pathcase cases[] = {
        {"by its number", 0, -1, false, -1},
        {"by a link left as it was", 40, -1, false, -1},
        {"by a link re-pointed later", 40, 4500, true, 5000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        serial_close();
        fs = fakestate{};
        fs.rdev = makedev(136, 5);
        fs.linkino = c.linkino;
        ASSERT_EQ(serial_open(DEVICE), SERIAL_OK);
        unsigned char b = 0;
        fs.in = {{IN_HUP, 0}};
        EXPECT_EQ(serialops.recv(&b, 1, PORT_WAIT), 0u);
        ASSERT_TRUE(serialops.lost());
        fs.opentimes.clear();
        int64_t t0 = fs.clock;
        if (c.repointat_ms >= 0)
            fs.repointat = t0 + c.repointat_ms * 1000;
        fs.wakeat = t0 + 10000000; // shutdown after 10 s
        EXPECT_EQ(serialops.recover(), c.back);
        if (c.back) {
            ASSERT_EQ(fs.opentimes.size(), 1u);
            EXPECT_EQ((fs.opentimes[0] - t0) / 1000, c.firstopen_ms);
            EXPECT_EQ(log(), "Port lost: hang-up.\nPort back: " + std::string(DEVICE) + ".\n");
        } else {
            EXPECT_TRUE(fs.opentimes.empty()) << "opened " << fs.opentimes.size() << " times";
            EXPECT_EQ(log(), "Port lost: hang-up.\n");
        }
        // A line that is opened again is not seized by its number either.
        if (c.back) {
            fs.in = {{IN_HUP, 0}};
            EXPECT_EQ(serialops.recv(&b, 1, PORT_WAIT), 0u);
            fs.opentimes.clear();
            fs.wakeat = fs.clock + 5000000;
            EXPECT_FALSE(serialops.recover());
            EXPECT_TRUE(fs.opentimes.empty());
        }
        fclose(lf);
        lf = tmpfile();
    }
}

// Bytes one byte time apart (115200 bit/s), as a receive loop of the link
// takes them: in several receives of what has come.
TEST_F(SerialLoop, TrickleIsGatheredAndStillTimesOutAtTheByte)
{
    constexpr int BYTEUS = 87;
    for (int stall : {-1, 100}) {
        SCOPED_TRACE(stall < 0 ? "a whole block" : "a stall after byte 100");
        ASSERT_EQ(serial_open(DEVICE), SERIAL_OK);
        fs.base = fs.clock;
        fs.in.clear();
        for (int i = 0; i < 254 && i != stall; i++) {
            fs.in.push_back({IN_ATUS, (i + 1) * BYTEUS});
            fs.in.push_back({IN_BYTE, (i * 7) & 0xFF});
        }
        int64_t last = fs.base + (stall < 0 ? 254 : stall) * BYTEUS; // the last byte's arrival
        fs.ppolls = 0;
        unsigned char buf[254];
        size_t got = 0;
        int64_t failedat = -1;
        while (got < sizeof buf) {
            size_t r = serialops.recv(buf + got, sizeof buf - got, BYTE_MS);
            if (r == 0) {
                failedat = fs.clock;
                break;
            }
            got += r;
        }
        for (size_t k = 0; k < got; k++)
            ASSERT_EQ(buf[k], static_cast<uint8_t>(k * 7)) << k;
        if (stall < 0) {
            EXPECT_EQ(got, 254u);
            // A wake-up for every 20-odd bytes, not for every byte.
            EXPECT_LE(fs.ppolls, 20);
            EXPECT_LE(fs.clock - last, 2000) << "the block was taken late";
        } else {
            EXPECT_EQ(got, 100u);
            // The time-out is that of the byte deadline, give or take the moment.
            EXPECT_GE(failedat - last, BYTE_MS * 1000);
            EXPECT_LE(failedat - last, BYTE_MS * 1000 + 2000);
        }
    }
}

// The rest of a request trickling in is waited for until it is due: after its
// command byte a header costs one wake-up, and a block its 20-odd bytes a
// wake-up and no more for its end; each is taken as soon as its last byte is there.
TEST_F(SerialLoop, TrickleIsTakenOnceItIsAllDue)
{
    constexpr int64_t BYTENS = 1000000000LL * 10 / 115200; // the line's own pace
    struct tcase {
        const char *what;
        std::vector<size_t> receives; // after the command byte, as the link asks for them
        int waits;                    // at most
    } cases[] = {{"a header", {5}, 1}, {"a block, then its CRC and trailer", {254, 2}, 13}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(serial_open(DEVICE), SERIAL_OK);
        fs.base = fs.clock;
        fs.napover = 30;
        // The end of an earlier request, then the command byte long after it.
        fs.in.assign({{IN_BYTE, 0x00}, {IN_AT, 50}, {IN_BYTE, 0x57}});
        int bytes = 0;
        for (size_t n : c.receives)
            bytes += static_cast<int>(n);
        for (int i = 0; i < bytes; i++) {
            fs.in.push_back({IN_ATUS, static_cast<int>(50000 + (i + 1) * BYTENS / 1000)});
            fs.in.push_back({IN_BYTE, i & 0xFF});
        }
        int64_t last = fs.base + 50000 + bytes * BYTENS / 1000;
        unsigned char b = 0;
        ASSERT_EQ(serialops.recv(&b, 1, PORT_WAIT), 1u);
        ASSERT_EQ(serialops.recv(&b, 1, PORT_WAIT), 1u);
        fs.ppolls = 0;
        std::vector<unsigned char> buf(static_cast<size_t>(bytes));
        size_t got = 0;
        for (size_t n : c.receives) {
            for (size_t end = got + n; got < end;) {
                size_t r = serialops.recv(buf.data() + got, end - got, BYTE_MS);
                ASSERT_GT(r, 0u);
                got += r;
            }
        }
        for (size_t k = 0; k < buf.size(); k++)
            ASSERT_EQ(buf[k], static_cast<uint8_t>(k)) << k;
        EXPECT_LE(fs.ppolls, c.waits);
        // The last wait is meant to end within a few microseconds of the
        // last byte, however late the naps before it ended: the reads of a
        // long block, each a little after a byte, bound its grid far more
        // closely than the last of them does, and a tail goes on from the
        // block's grid.
        EXPECT_LE(fs.napend - last, 10) << "the request was waited for too long";
        EXPECT_LE(fs.clock - last, 10 + fs.napover) << "the request was taken late";
    }
}

// A pty hands a block over in bursts: each is taken at once, without a moment's wait.
TEST_F(SerialLoop, BurstsAreTakenAtOnce)
{
    fs.base = fs.clock;
    fs.in.clear();
    for (int burst = 0; burst < 4; burst++) {
        fs.in.push_back({IN_ATUS, burst * 100});
        for (int i = 0; i < 1024; i++)
            fs.in.push_back({IN_BYTE, 0x5A});
    }
    std::vector<unsigned char> buf(4096);
    size_t got = 0;
    while (got < buf.size()) {
        size_t r = serialops.recv(buf.data() + got, buf.size() - got, BYTE_MS);
        ASSERT_GT(r, 0u);
        got += r;
    }
    EXPECT_LE(fs.clock - fs.base, 400) << "a burst was waited on";
}

// A pty says when it has room again (POLLOUT under no threshold): a long run
// goes out as fast as the buffer empties, not in steps of the retry nap.
TEST_F(SerialLoop, FullPtyIsWaitedOnUntilItHasRoom)
{
    fs.cap = 4096;
    fs.lowwater = fs.cap; // writable whenever there is room
    fs.rate = 40e6;
    std::vector<unsigned char> run(65536, 0x33);
    int64_t t0 = fs.clock;
    EXPECT_EQ(serial_send(run.data(), run.size(), BYTE_MS), run.size());
    EXPECT_LE(fs.clock - t0, 65536 * 1000000LL / 40000000 + 200);
}

// The server's own pty and its TCP connection say when they have room again:
// a long reply goes out as fast as the buffer empties, not a nap per refill;
// a buffer that stays full, whose reader may only be kept off its processor,
// is waited on for a second, however short the byte's deadline, and then
// ends the send (also a line that says it has room but takes nothing,
// without spinning); a hung-up pty, which polls at once and has no reader
// to wait for, ends it at the byte's deadline; shutdown ends it at once.
TEST(FdLine, FullBufferIsWaitedOnUntilItHasRoom)
{
    constexpr int TIMEOUT_MS = 10;
    constexpr int FULL_MS = 1000;
    constexpr size_t RUN = 65536;
    const struct {
        const char *what;
        double rate;
        int lowwater; // room is reported under this many queued bytes
        bool woken, hup;
        size_t taken;
        int wait_ms; // how long the full buffer is waited on
    } cases[] = {
        {"room comes", 40e6, 4096, false, false, RUN, -1},
        {"stays full", 0, 4096, false, false, 4096, FULL_MS},
        {"says room, takes none", 0, 4097, false, false, 4096, FULL_MS},
        {"hung up", 0, 4096, false, true, 4096, TIMEOUT_MS},
        {"shutdown", 0, 4096, true, false, 4096, 0},
    };
    for (bool tcp : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (tcp ? ", tcp" : ", pty"));
            fs = fakestate{};
            fs.cap = 4096;
            fs.lowwater = c.lowwater;
            fs.rate = c.rate;
            fs.woken = c.woken;
            fs.pollhup = c.hup;
            sys = &fakesys;
            fdline l;
            l.fd = PORTFD;
            l.wakefd = WAKEFD;
            l.tcp = tcp;
            std::vector<unsigned char> run(RUN, 0x33);
            EXPECT_EQ(fd_send(l, run.data(), run.size(), TIMEOUT_MS), c.taken);
            int64_t most_us = c.wait_ms < 0 ? static_cast<int64_t>(RUN) * 1000000 / 40000000 + 200 : c.wait_ms * 1000 + 100;
            EXPECT_LE(fs.clock, most_us);
            if (c.taken < RUN && !c.woken) {
                EXPECT_GE(fs.clock, c.wait_ms * 1000) << "gave up before the deadline";
            }
            // A look every 5 ms at most while the wait goes on.
            EXPECT_LT(fs.ppolls, 10 + static_cast<int>(c.taken / 64) + std::max(c.wait_ms, 0) / 5) << "spins";
            EXPECT_EQ(l.losterr, -1);
            EXPECT_EQ(fs.out.size(), c.taken);
            sys = &realsys;
        }
    }
}

TEST_F(SerialLoop, DrainWaitsAsLongAsTheQueueNeeds)
{
    queue(4096);
    fs.outqs = 0;
    EXPECT_TRUE(serialops.drain(DRAIN_MS));
    // Once for the queue's time on the line, once more for its last bytes.
    EXPECT_LE(fs.outqs, 4);
}

// The idle wait writes out what the log holds once the line has been quiet for
// a moment, and only then: a request that follows at once finds it unwritten.
TEST_F(SerialLoop, IdleWaitFlushesTheLogWhenTheLineIsQuiet)
{
    const struct {
        int byteat_ms;
        bool flushed;
    } cases[] = {{static_cast<int>(LOGIDLE_US / 1000) + 50, true}, {static_cast<int>(LOGIDLE_US / 1000) - 50, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.byteat_ms);
        fprintf(lf, "ready.\n");
        fs.base = fs.clock;
        fs.in = {{IN_AT, c.byteat_ms}, {IN_BYTE, 0x41}};
        fs.polltimeouts.clear();
        unsigned char b = 0;
        ASSERT_EQ(serialops.recv(&b, 1, PORT_WAIT), 1u);
        EXPECT_EQ(b, 0x41);
        EXPECT_EQ(__fpending(lf) == 0, c.flushed);
        std::vector<int64_t> want = {LOGIDLE_US};
        if (c.flushed)
            want.push_back(-1);
        EXPECT_EQ(fs.polltimeouts, want);
        fflush(lf);
        // Nothing to write out: the wait blocks from the start.
        fs.base = fs.clock;
        fs.in = {{IN_AT, 5}, {IN_BYTE, 0x42}};
        fs.polltimeouts.clear();
        EXPECT_EQ(serialops.recv(&b, 1, PORT_WAIT), 1u);
        EXPECT_EQ(fs.polltimeouts, std::vector<int64_t>{-1});
    }
}
