// wire.cpp: the benchmarks' end of the line: a client loop that loads, saves
// and lists through the real server, and a relay that carries bytes between
// two pseudo-terminals at the pace of a 115200 bit/s wire.
//
//   vantord_wire get LINE NAME BLOCK       load NAME from channel 0 in BLOCK-byte reads
//   vantord_wire put LINE NAME BLOCK FILE  save FILE as NAME on channel 1 in BLOCK-byte writes
//   vantord_wire list LINE BLOCK           the program-style listing, opened, read and closed
//   vantord_wire relay                     prints "A <pty>" and "B <pty>", relays until
//                                          stdin closes, then prints its own pacing
//
// LINE is fd:N (an inherited descriptor, the master of the server's pty) or
// a device path (the relay's far end). Every request is CRC-framed. Each command prints one line of
// name=value figures; times are taken inside the loop, from the open request
// to the close reply.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "link/link.h"

namespace {

using bytes = std::vector<uint8_t>;

int64_t nowns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "vantord_wire: %s%s%s\n", what, errno ? ": " : "", errno ? strerror(errno) : "");
    exit(1);
}

void makeraw(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

// A wire carries a byte the moment it is sent, and an 8-bit client notices a
// reply by polling its UART in a loop. The relay and a client on the relay's
// line therefore spin instead of sleeping, so that what they add to each
// turn of the line is a few microseconds, not the host's wake-up latency
// (tens of microseconds in a virtual machine, more once a CPU has gone
// idle). They spin at normal priority: a real-time thread that never sleeps
// is throttled by the kernel for 50 ms a second. A client on a plain pty
// waits as any other program does, as sz and rz do.
bool spinning = false;

// The line as a raw descriptor: blocking, or non-blocking for a spinning client.
int openline(const char *target)
{
    int fd;
    if (strncmp(target, "fd:", 3) == 0) {
        fd = atoi(target + 3);
    } else {
        fd = open(target, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            die("cannot open the line");
        spinning = true;
    }
    makeraw(fd);
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, spinning ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
    return fd;
}

void put(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r <= 0)
            die("write to the line");
        p += r;
        n -= static_cast<size_t>(r);
    }
}

// Exactly n bytes, or the end of the program when the server falls silent.
void take(int fd, uint8_t *p, size_t n)
{
    int64_t end = nowns() + 10000000000LL;
    while (n > 0) {
        if (!spinning) {
            pollfd q{fd, POLLIN, 0};
            int k = poll(&q, 1, 10000);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                die("no reply within 10 s");
        } else if (nowns() > end) {
            die("no reply within 10 s");
        }
        ssize_t r = read(fd, p, n);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            end = nowns() + 10000000000LL;
            continue;
        }
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        die("read from the line");
    }
}

uint8_t crcof(const uint8_t *p, size_t n, uint8_t c = 0)
{
    for (size_t i = 0; i < n; i++)
        c = crcstep(c, p[i]);
    return c;
}

// Adds the CRC bit, the CRC byte and the trailer byte.
bytes framed(bytes req)
{
    req[0] |= CMD_CRC;
    req.push_back(crcof(req.data(), req.size()));
    req.push_back(0);
    return req;
}

uint8_t request(int fd, const bytes &req)
{
    put(fd, req.data(), req.size());
    uint8_t r = 0;
    take(fd, &r, 1);
    return r;
}

uint8_t opench(int fd, int ch, const std::string &name)
{
    bytes req = {CMD_OPEN, static_cast<uint8_t>(ch)};
    req.insert(req.end(), name.begin(), name.end());
    req.push_back(0);
    return request(fd, framed(req));
}

void closech(int fd, int ch) { request(fd, framed({CMD_CLOSE, static_cast<uint8_t>(ch)})); }

// One read request; appends the block and gives back the end flag.
int readblock(int fd, int ch, unsigned count, bytes &out)
{
    bytes req = framed({CMD_READ, static_cast<uint8_t>(ch), static_cast<uint8_t>(count & 0xFF),
                        static_cast<uint8_t>(count >> 8)});
    put(fd, req.data(), req.size());
    uint8_t head[3];
    take(fd, head, 3);
    if (head[0] != 0)
        die("no acknowledge byte");
    unsigned n = 0xFFFF - (head[1] | (head[2] << 8));
    size_t len = n ? n : 65536;
    size_t at = out.size();
    out.resize(at + len + 2);
    take(fd, out.data() + at, len + 2);
    uint8_t c = n ? crcof(head + 1, 2) : 0;
    if (crcof(out.data() + at, len, c) != out[at + len])
        die("bad block CRC");
    int end = out[at + len + 1];
    out.resize(at + len);
    return end;
}

uint64_t fnv(const bytes &b)
{
    uint64_t h = 1469598103934665603ULL;
    for (uint8_t x : b)
        h = (h ^ x) * 1099511628211ULL;
    return h;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int get(const char *line, const char *name, unsigned block)
{
    int fd = openline(line);
    bytes data;
    std::vector<double> waits; // request to end flag, microseconds
    int64_t t0 = nowns();
    if (opench(fd, 0, name) != 0)
        die("open for reading refused");
    for (;;) {
        int64_t r0 = nowns();
        int end = readblock(fd, 0, block, data);
        waits.push_back(static_cast<double>(nowns() - r0) / 1e3);
        if (end != 0)
            break;
    }
    closech(fd, 0);
    double s = static_cast<double>(nowns() - t0) / 1e9;
    std::vector<double> sorted = waits;
    std::sort(sorted.begin(), sorted.end());
    printf("bytes=%zu seconds=%.6f requests=%zu median_us=%.1f p90_us=%.1f hash=%016llx\n", data.size(), s,
           waits.size(), median(waits), sorted[sorted.size() * 9 / 10],
           static_cast<unsigned long long>(fnv(data)));
    return 0;
}

int putfile(const char *line, const char *name, unsigned block, const char *path)
{
    FILE *f = fopen(path, "rbe");
    if (!f)
        die("cannot read the file to save");
    bytes data;
    uint8_t buf[65536];
    for (size_t r; (r = fread(buf, 1, sizeof buf, f)) > 0;)
        data.insert(data.end(), buf, buf + r);
    fclose(f);
    int fd = openline(line);
    int64_t t0 = nowns();
    if (opench(fd, 1, name) != 0x04)
        die("open for writing refused");
    for (size_t off = 0; off < data.size(); off += block) {
        size_t n = std::min<size_t>(block, data.size() - off);
        bytes req = framed({CMD_WRITE, 1, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)});
        if (request(fd, req) != 0)
            die("write request refused");
        bytes body(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + n));
        body.push_back(crcof(body.data(), n));
        body.push_back(0);
        put(fd, body.data(), body.size());
        uint8_t r = 0;
        take(fd, &r, 1);
        if (r != 0)
            die("block refused");
    }
    closech(fd, 1);
    double s = static_cast<double>(nowns() - t0) / 1e9;
    printf("bytes=%zu seconds=%.6f hash=%016llx\n", data.size(), s, static_cast<unsigned long long>(fnv(data)));
    return 0;
}

int list(const char *line, unsigned block)
{
    int fd = openline(line);
    bytes data;
    int64_t t0 = nowns();
    if (opench(fd, 0, "$") != 0)
        die("listing refused");
    while (readblock(fd, 0, block, data) == 0) {
    }
    closech(fd, 0);
    printf("bytes=%zu seconds=%.6f\n", data.size(), static_cast<double>(nowns() - t0) / 1e9);
    return 0;
}

// ---- The relay ---------------------------------------------------------------

// One byte on a 115200 bit/s line with one start and one stop bit.
constexpr int64_t BYTE_NS = 1000000000LL * 10 / 115200;

std::atomic<bool> stop{false};

struct pacing {
    const char *name;
    int from, to;
    long bytes = 0;
    // Bytes passed back to back (each already waiting when the one before
    // left), and the real time they took: the rate the relay achieved.
    long runbytes = 0;
    int64_t runns = 0;
    int64_t lateness = 0, latest = 0; // behind the byte's slot, in ns
};

// Takes what the source holds, as a line's driver empties its port into a
// buffer of its own: a pty cannot hold a reply back at the line's pace (it
// finds room again only in large steps), so the pace is kept here. One read
// per turn of the loop: a writer that trickles bytes in as fast as they are
// read must not hold the line's pace up.
void slurp(int fd, std::deque<uint8_t> &q)
{
    uint8_t buf[65536];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0)
        q.insert(q.end(), buf, buf + r);
}

// Bytes leave one per byte time on a fixed grid while they queue up, so that
// a late turn of the loop does not slow the line down (the bytes it held
// back follow at once); a byte that finds the line idle arrives one byte
// time after it was sent. The loop spins (see spinning above).
void carry(pacing &p)
{
    std::deque<uint8_t> q;
    int64_t free = 0;      // when the line has finished its last byte
    int64_t lastleft = -1; // when the last byte was delivered
    int64_t slot = 0;      // when the next byte is delivered
    bool queued = false;   // whether it was waiting when the one before left
    while (!stop.load(std::memory_order_relaxed)) {
        bool idle = q.empty();
        slurp(p.from, q);
        if (q.empty())
            continue;
        int64_t t = nowns();
        if (idle) {
            slot = std::max(free, t) + BYTE_NS;
            queued = false;
        }
        if (t < slot)
            continue;
        uint8_t b = q.front();
        q.pop_front();
        for (;;) {
            ssize_t w = write(p.to, &b, 1);
            if (w == 1)
                break;
            if (w < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            return;
        }
        int64_t left = nowns();
        p.bytes++;
        p.lateness += left - slot;
        p.latest = std::max(p.latest, left - slot);
        if (queued && lastleft >= 0) {
            p.runbytes++;
            p.runns += left - lastleft;
        }
        lastleft = left;
        free = slot;
        slot = free + BYTE_NS;
        queued = true;
    }
}

// How long a byte written into a pty takes to be seen at its master, the
// part of each turn of the line that the relay cannot take away: the median
// of 200 bytes, in microseconds.
double notice(int slave, int master)
{
    std::vector<double> v;
    uint8_t buf[64];
    for (int i = 0; i < 200; i++) {
        uint8_t b = 0x55;
        int64_t t0 = nowns();
        if (write(slave, &b, 1) != 1)
            die("cannot probe the relay's pty");
        int64_t end = t0 + 1000000000;
        while (read(master, buf, sizeof buf) <= 0) {
            if (nowns() > end)
                die("the relay's pty passes nothing on");
        }
        v.push_back(static_cast<double>(nowns() - t0) / 1e3);
    }
    return median(v);
}

int newpty(std::string &slave)
{
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || grantpt(m) < 0 || unlockpt(m) < 0)
        die("cannot make a pseudo-terminal");
    makeraw(m);
    slave = ptsname(m);
    return m;
}

int relay()
{
    std::string a, b;
    int ma = newpty(a), mb = newpty(b);
    // Held open, so that neither master reads a hang-up before the server
    // and the client have opened their ends.
    int sa = open(a.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int sb = open(b.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (sa < 0 || sb < 0)
        die("cannot open the relay's ptys");
    makeraw(sa);
    makeraw(sb);
    fcntl(ma, F_SETFL, fcntl(ma, F_GETFL) | O_NONBLOCK);
    fcntl(mb, F_SETFL, fcntl(mb, F_GETFL) | O_NONBLOCK);
    double noticeus = (notice(sa, ma) + notice(sb, mb)) / 2;
    printf("A %s\nB %s\n", a.c_str(), b.c_str());
    fflush(stdout);
    pacing ab{"A>B", ma, mb}, ba{"B>A", mb, ma};
    std::thread t1(carry, std::ref(ab)), t2(carry, std::ref(ba));
    char c;
    while (read(0, &c, 1) > 0) {
    }
    stop = true;
    t1.join();
    t2.join();
    for (const pacing *p : {&ab, &ba})
        printf("%s bytes=%ld rate=%.1f late_us=%.1f latest_us=%.1f\n", p->name, p->bytes,
               p->runns ? static_cast<double>(p->runbytes) * 1e9 / static_cast<double>(p->runns) : 0.0,
               p->bytes ? static_cast<double>(p->lateness) / static_cast<double>(p->bytes) / 1e3 : 0.0,
               static_cast<double>(p->latest) / 1e3);
    printf("pty notice_us=%.1f\n", noticeus);
    return 0;
}

} // namespace

// What one look at a quiet line costs this machine's processor: a nap of
// 2 ms that watches nothing (as a receive gathering a trickle naps) and a
// read of a pty that finds nothing, in microseconds of this thread's CPU.
// A receive that keeps the 10 ms byte deadline to within 2 ms looks this
// often while a request trickles in.
int wakecost()
{
    std::string name;
    int master = newpty(name);
    int slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0)
        die("cannot open the pty");
    constexpr int LOOKS = 2000;
    timespec nap{0, 2000000}, c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    for (int i = 0; i < LOOKS; i++) {
        ppoll(nullptr, 0, &nap, nullptr);
        unsigned char b[256];
        ssize_t r = read(slave, b, sizeof b);
        (void)r;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    double us = ((c1.tv_sec - c0.tv_sec) * 1e9 + (c1.tv_nsec - c0.tv_nsec)) / 1e3 / LOOKS;
    printf("look_us=%.2f\n", us);
    close(slave);
    close(master);
    return 0;
}

int main(int argc, char **argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";

    if (cmd == "get" && argc == 5)
        return get(argv[2], argv[3], static_cast<unsigned>(atoi(argv[4])));
    if (cmd == "put" && argc == 6)
        return putfile(argv[2], argv[3], static_cast<unsigned>(atoi(argv[4])), argv[5]);
    if (cmd == "list" && argc == 4)
        return list(argv[2], static_cast<unsigned>(atoi(argv[3])));
    if (cmd == "relay" && argc == 2)
        return relay();
    if (cmd == "wakecost" && argc == 2)
        return wakecost();
    fprintf(stderr, "usage: vantord_wire get LINE NAME BLOCK | put LINE NAME BLOCK FILE | list LINE BLOCK | relay | wakecost\n");
    return 2;
}
