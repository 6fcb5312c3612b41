// lines_test.cpp: lines left in the server's hands between clients: its own
// pty while nobody holds it, a pty number that goes to another program, and
// the hold vantor keeps on the line it opens.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "client.h"

namespace {

bytes readn(int fd, size_t n, int timeout_ms = 1000)
{
    bytes out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        uint8_t buf[256];
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0)
            break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

void writeall(int fd, const bytes &b)
{
    for (size_t off = 0; off < b.size();) {
        ssize_t w = write(fd, b.data() + off, b.size() - off);
        if (w > 0)
            off += static_cast<size_t>(w);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Opens the pty as a client would: raw, and never inherited.
int openline(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Every time a thread of the process has been put to sleep or taken off the
// CPU so far: each wake-up of a wait counts one.
long wakeups(pid_t pid)
{
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(base.c_str());
    if (!d)
        return -1;
    long sum = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(base + "/" + e->d_name + "/status");
        for (std::string line; std::getline(f, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                sum += std::stol(line.substr(line.find(':') + 1));
    }
    closedir(d);
    return sum;
}

// Whether the process holds a descriptor of path.
bool holds(pid_t pid, const std::string &path)
{
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (std::filesystem::read_symlink(e.path(), ec) == path)
            return true;
    return false;
}

struct owned {
    server s;
    ~owned() { cleanup(s); }
};

const bytes OPEN_I = openreq(15, "I", true);

} // namespace

// Once its first client has come and gone, the server's own pty waits for the
// next opener without waking, serves it at once, and still ends at once on a
// signal while nobody holds it.
class IdlePty : public ::testing::TestWithParam<int> {};

TEST_P(IdlePty, WaitsWithoutWakingServesTheNextAndEndsOnSignal)
{
    owned o;
    server &s = o.s;
    std::string where;
    ASSERT_TRUE(startowned(s, "pty", where)) << readlog(s);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        int a = openline(where);
        ASSERT_GE(a, 0);
        writeall(a, OPEN_I);
        ASSERT_EQ(readn(a, 1), bytes{0x02}) << readlog(s);
        close(a);
        ASSERT_TRUE(waitlog(s, round ? "Port back: " + where + ".\nready.\nOpen [15]: \"I\": Initialize\nready.\nPort lost: hang-up.\n"
                                     : "Port lost: hang-up.\n"))
            << readlog(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long w0 = wakeups(s.pid);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long w1 = wakeups(s.pid);
        ASSERT_GE(w0, 0);
        EXPECT_LE(w1 - w0, 2) << "wake-ups in 1 s with nobody on the line";
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stopserver(s, GetParam(), 1500), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    std::string log = readlog(s);
    ASSERT_GE(log.size(), 12u);
    EXPECT_EQ(log.substr(log.size() - 12), "Terminated.\n");
}

INSTANTIATE_TEST_SUITE_P(Lines, IdlePty, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &i) { return i.param == SIGTERM ? "Sigterm" : "Sigint"; });

// A server given a pty slave by its number: once the pty's owner has closed
// it, the number goes to the next program that asks for a pty, and that
// program's pty is no line of the server's. The server leaves it alone: it
// neither opens it nor takes its lock, and serves nothing on it.
TEST(Lines, LostPtyNumberIsNotSeizedFromTheNextProgram)
{
    server s;
    s.linked = false;
    ASSERT_TRUE(startserver(s)) << readlog(s);
    ASSERT_EQ(s.device, s.slave);
    unplug(s);
    ASSERT_TRUE(waitlog(s, "ready.\nPort lost: hang-up.\n")) << readlog(s);
    // Another program asks for ptys until it has the number (the kernel
    // hands out the lowest free one; other tests may hold some for a while).
    std::vector<int> spare;
    int other = -1;
    std::string path;
    for (int i = 0; i < 200 && other < 0; i++) {
        int m = newpty(path);
        if (m < 0)
            break;
        if (path == s.slave)
            other = m;
        else
            spare.push_back(m);
        if (spare.size() > 32) {
            for (int fd : spare)
                close(fd);
            spare.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    for (int fd : spare)
        close(fd);
    if (other < 0)
        GTEST_SKIP() << "the number " << s.slave << " stayed with another program";
    // The server looks at its path once a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(holds(s.pid, s.slave)) << "the server opened the other program's pty";
    int mine = open(s.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(mine, 0) << strerror(errno);
    EXPECT_EQ(flock(mine, LOCK_EX | LOCK_NB), 0) << "the other program's pty is locked";
    // The other program's bytes get no answer.
    writeall(other, OPEN_I);
    pollfd p{other, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "the server answered on the other program's pty";
    close(mine);
    close(other);
    EXPECT_EQ(readlog(s).find("Port back"), std::string::npos) << readlog(s);
    EXPECT_EQ(stopserver(s, SIGTERM, 1500), 0);
    cleanup(s);
}
