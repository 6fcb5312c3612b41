// lines_test.cpp: lines left in the server's hands between clients: its own
// pty while nobody holds it, a pty number that goes to another program, and
// the hold vantor keeps on the line it opens.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "client.h"

namespace {

// How often each thread of the process has been put to sleep or taken off
// the CPU so far (each wake-up of a wait counts one), by thread id.
std::map<std::string, long> switches(pid_t pid)
{
    std::map<std::string, long> out;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(base.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string task = base + "/" + e->d_name;
#ifdef VANTORD_SANITIZED
        // The sanitizer's runtime thread wakes on a timer of its own; every
        // wait of the server is a poll.
        std::ifstream w(task + "/wchan");
        std::string wchan;
        if (std::getline(w, wchan) && wchan.find("nanosleep") != std::string::npos) {
            out[e->d_name] = -1;
            continue;
        }
#endif
        std::ifstream f(task + "/status");
        long n = 0;
        for (std::string line; std::getline(f, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                n += std::stol(line.substr(line.find(':') + 1));
        out[e->d_name] = n;
    }
    closedir(d);
    return out;
}

// The wake-ups of the process's threads between two looks.
long wakeups(const std::map<std::string, long> &before, const std::map<std::string, long> &after)
{
    long sum = 0;
    for (const auto &[tid, n] : after) {
        auto b = before.find(tid);
        if (n >= 0 && (b == before.end() || b->second >= 0))
            sum += n - (b == before.end() ? 0 : b->second);
    }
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
        auto w0 = switches(s.pid);
        long t0 = cputicks(s.pid);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto w1 = switches(s.pid);
        long t1 = cputicks(s.pid);
        ASSERT_FALSE(w0.empty());
        EXPECT_LE(wakeups(w0, w1), 2) << "wake-ups in 1 s with nobody on the line";
        // A wait that returns at once without sleeping wakes nothing, but spins.
        EXPECT_LE(t1 - t0, 2) << "CPU ticks in 1 s with nobody on the line";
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
    // Another program asks for ptys until it has the number: the kernel
    // hands out the lowest free one, and the tests running beside this one
    // hold some of them for a while.
    int other = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (other < 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<int> spare;
        std::string path;
        for (int i = 0; i < 64 && other < 0; i++) {
            int m = newpty(path);
            if (m < 0)
                break;
            if (path == s.slave)
                other = m;
            else
                spare.push_back(m);
        }
        for (int fd : spare)
            close(fd);
        if (other < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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

namespace {

// Opens path as another user would (uid 65534: root's opens pass exclusive
// mode); 0 or the errno.
int otheropen(const std::string &path)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        _exit(fd < 0 ? errno : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Starts vantor on device, its output thrown away.
pid_t spawnvantor(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {VANTOR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto av = cstrings(argv);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(av[0], av.data());
        _exit(127);
    }
    return pid;
}

// What comes on the master within timeout_ms, once something has: a master
// whose slave has been closed reads EIO until the next opener, so it is
// looked at in short naps rather than waited on.
bytes arrivals(int m, int timeout_ms)
{
    bytes out;
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        uint8_t buf[256];
        ssize_t r = read(m, buf, sizeof buf);
        if (r > 0) {
            out.insert(out.end(), buf, buf + r);
            timeout_ms = std::min(timeout_ms, waited + 50);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
}

// The exit of pid within timeout_ms: its wait status, or -1 (it is then killed).
int reap(pid_t pid, int timeout_ms)
{
    int st = 0;
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (waitpid(pid, &st, WNOHANG) == pid)
            return st;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

} // namespace

// A second program that opens the line vantor holds (a pty link, as a server
// of its own makes) is turned away, or it would be served too and the replies
// meant for one client would go to the other. vantor gives the line up when
// it ends, by a signal as well: a pty's slave keeps exclusive mode after its
// last close, and would lock every later client out.
TEST(Lines, VantorHoldsItsLineAlone)
{
    for (bool signalled : {false, true}) {
        SCOPED_TRACE(signalled ? "ended by SIGTERM" : "ended on a bad reply");
        std::string slave;
        int m = newpty(slave);
        ASSERT_GE(m, 0);
        ASSERT_EQ(chmod(slave.c_str(), 0666), 0);
        ASSERT_EQ(otheropen(slave), 0) << "a free line opens";
        char tmpl[] = "/tmp/vantor-lines-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        std::string link = std::string(tmpl) + "/line";
        ASSERT_EQ(symlink(slave.c_str(), link.c_str()), 0);
        pid_t pid = spawnvantor({"-d", link, "status"});
        ASSERT_GT(pid, 0);
        ASSERT_EQ(chmod(tmpl, 0755), 0);
        // Its first request shows that it holds the line.
        EXPECT_FALSE(arrivals(m, 3000).empty());
        EXPECT_EQ(otheropen(slave), EBUSY) << "a second program opened the line vantor holds";
        EXPECT_EQ(otheropen(link), EBUSY) << "through the link";
        if (signalled) {
            kill(pid, SIGTERM);
            int st = reap(pid, 3000);
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
        } else {
            // The open is answered; the read that follows gets no acknowledgement.
            writeall(m, bytes{0x02});
            EXPECT_FALSE(arrivals(m, 3000).empty());
            writeall(m, bytes{0x01, 0x00, 0x00});
            int st = reap(pid, 3000);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << st;
        }
        EXPECT_EQ(otheropen(slave), 0) << "the line stays exclusive after vantor has gone";
        close(m);
        std::filesystem::remove_all(tmpl);
    }
}

// The server holds a pty it was given alone too, and lets go of it at the
// end: its owner's later openers are not locked out.
TEST(Lines, ServerLetsGoOfAPtyItWasGiven)
{
    server s;
    ASSERT_TRUE(startserver(s)) << readlog(s);
    ASSERT_EQ(chmod(s.slave.c_str(), 0666), 0);
    EXPECT_EQ(otheropen(s.slave), EBUSY) << "a second program opened the server's line";
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    EXPECT_EQ(otheropen(s.slave), 0) << "the line stays exclusive after the server";
    cleanup(s);
}
