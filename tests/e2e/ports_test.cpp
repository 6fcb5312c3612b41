// ports_test.cpp: the ports the server makes itself: its own pty behind a
// link, unplugged and opened again, and a TCP listener with its clients.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client.h"
#include "version.h"

namespace fs = std::filesystem;

namespace {

// A server that is stopped however the test ends.
struct owned {
    server s;
    ~owned() { cleanup(s); }
};

// Runs vantord that is expected to refuse to start: its exit status and its
// stderr, or -1 when it is still running after two seconds (it is then killed).
int startrefused(const std::vector<std::string> &args, const std::string &dir, std::string &err)
{
    std::string errpath = dir + "/stderr";
    std::vector<std::string> argv = {VANTORD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto av = cstrings(argv);
    pid_t pid = fork();
    if (pid == 0) {
        int e = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(e, 2);
        execv(av[0], av.data());
        _exit(127);
    }
    int st = 0;
    for (int i = 0; i < 400 && waitpid(pid, &st, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
    }
    std::ifstream f(errpath);
    std::getline(f, err, '\0');
    unlink(errpath.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Whether the process reads SIGTERM from a descriptor of its own yet (the
// signal is then held for it instead of ending the process).
bool takesterm(pid_t pid)
{
    const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(fdinfo, ec)) {
        std::ifstream f(e.path());
        std::string line;
        while (std::getline(f, line))
            if (line.compare(0, 8, "sigmask:") == 0 && (std::stoull(line.substr(8), nullptr, 16) >> (SIGTERM - 1)) & 1)
                return true;
    }
    return false;
}

// What a server started in dir/srv with args prints on stdout once it
// serves, and its log after SIGTERM; PATH is path. It is ended once it
// has printed lines lines and logged idle. False when it does not serve.
bool startuplines(const std::vector<std::string> &args, const std::string &dir, const std::string &path,
                  size_t lines, const std::string &idle, std::string &out, std::string &log)
{
    std::string outpath = dir + "/out";
    std::vector<std::string> argv = {VANTORD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=" + path};
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "PATH=", 5) != 0 && strncmp(*e, "DISPLAY=", 8) != 0)
            env.emplace_back(*e);
    auto av = cstrings(argv);
    auto ev = cstrings(env);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(devnull, 0);
        dup2(o, 1);
        if (chdir((dir + "/srv").c_str()) != 0)
            _exit(127);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    auto slurp = [](const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    // The log path, to see the server ready: the word after -l, from srv.
    std::string logpath = dir + "/srv/" + *(std::find(args.begin(), args.end(), "-l") + 1);
    bool ready = false;
    for (int i = 0; i < 600 && !ready && waitpid(pid, nullptr, WNOHANG) == 0; i++) {
        out = slurp(outpath);
        ready = static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= lines &&
                slurp(logpath).find(idle) != std::string::npos && takesterm(pid);
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, ready ? SIGTERM : SIGKILL);
    // A server that does not end on SIGTERM fails the test, and is killed.
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; i++) {
        ended = waitpid(pid, nullptr, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    out = slurp(outpath);
    log = slurp(logpath);
    if (!ended)
        out += "(the server did not end within 10 s of SIGTERM)\n";
    return ready && ended;
}

const bytes OPEN_I = openreq(15, "I", true);
const bytes READ_STATUS = readreq(15, 255, true);

// A server listening on a TCP port of its own choice, at where.
class Tcp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(startowned(s, "tcp:0", where)) << readlog(s); }

    owned o;
    server &s = o.s;
    std::string where;
};

} // namespace

// Every kind of port says where it serves, what, where it logs and, when a
// client on this machine can reach it, how; the log is as it always was.
TEST(StartupLines, EveryKindOfPort)
{
    char tmpl[] = "/tmp/vantord-lines-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = fs::canonical(tmpl).string();
    const std::string srv = dir + "/srv";
    fs::create_directories(srv + "/tree");
    const std::string bindir = fs::canonical(VANTORD_BINARY).parent_path().string();
    const std::string beside = bindir + "/vantor";
    std::string slave;
    int m = newpty(slave);
    ASSERT_GE(m, 0);
    // Where is what the server printed first; port is the number after its last colon.
    struct kind {
        const char *what;
        std::vector<std::string> args;
        std::string path;
        std::string directory, log;
        // The client's command, for the ports a client on this machine can reach.
        std::string (*reach)(const std::string &where, const std::string &srv, const std::string &vantor);
    } kinds[] = {
        {"pty", {"-d", "pty", "-l", "x.log"}, "/usr/bin:/bin", srv, srv + "/x.log",
         [](const std::string &w, const std::string &, const std::string &v) { return v + " -d " + w; }},
        {"a relative link, the client on PATH", {"-d", "pty:line", "-l", "../x.log"}, bindir + ":/usr/bin", srv,
         dir + "/x.log",
         [](const std::string &, const std::string &d, const std::string &) { return "vantor -d " + d + "/line"; }},
        {"tcp", {"-d", "tcp:0", "-l", "x.log"}, "/usr/bin", srv, srv + "/x.log",
         [](const std::string &w, const std::string &, const std::string &v) { return v + " -d tcp:" + w; }},
        {"tcp on every address", {"-d", "tcp:0.0.0.0:0", "-l", "x.log"}, "/usr/bin", srv, srv + "/x.log",
         [](const std::string &w, const std::string &, const std::string &v) {
             return v + " -d tcp:127.0.0.1:" + w.substr(w.rfind(':') + 1);
         }},
        {"a serial device, one tree served", {"-d", slave, "-l", "x.log", "--root", "tree"}, "/usr/bin", srv + "/tree",
         srv + "/x.log", nullptr},
    };
    for (const kind &k : kinds) {
        SCOPED_TRACE(k.what);
        std::string out, log;
        // The log's line of a port idle and waiting: none before a TCP client connects.
        std::string idle = k.args[1].compare(0, 4, "tcp:") == 0 ? "" : "ready.\n";
        ASSERT_TRUE(startuplines(k.args, dir, k.path, k.reach ? 4 : 3, idle, out, log)) << out << log;
        const std::string mark = "Serving on ";
        ASSERT_EQ(out.compare(0, mark.size(), mark), 0) << out;
        std::string where = out.substr(mark.size(), out.find('\n') - mark.size());
        std::string want = mark + where + "\nDirectory: " + k.directory + "\nLog: " + k.log + "\n";
        if (k.reach)
            want += "Reach it with: " + k.reach(where, srv, beside) + " ls\n";
        EXPECT_EQ(out, want);
        if (!k.reach) {
            EXPECT_EQ(where, slave);
        }
        // A serial device, whose other end is another machine, adds nothing to the log.
        EXPECT_EQ(log, "zazerez " VANTORD_VERSION "\n" + (k.reach ? mark + where + "\n" : "") + idle + "Terminated.\n");
        fs::remove(k.log);
    }
    close(m);
    fs::remove_all(dir);
}

TEST(PtyLink, RefusesWhatItCouldNotHaveMade)
{
    char tmpl[] = "/tmp/vantor-link-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    struct refusal {
        const char *what;
        void (*make)(const std::string &link);
    } cases[] = {
        {"a regular file", [](const std::string &l) { std::ofstream(l) << "keep me"; }},
        {"a directory", [](const std::string &l) { fs::create_directory(l); }},
        {"a link to no pty", [](const std::string &l) { fs::create_symlink("/dev/null", l); }},
        {"a link to a pty's directory", [](const std::string &l) { fs::create_symlink("/dev/pts/", l); }},
        {"a link to a number elsewhere", [](const std::string &l) { fs::create_symlink("/var/tmp/42", l); }},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        std::string link = dir + "/line";
        c.make(link);
        struct stat before {};
        lstat(link.c_str(), &before);
        std::string err;
        EXPECT_EQ(startrefused({"-d", "pty:" + link, "-l", dir + "/log"}, dir, err), 1);
        EXPECT_EQ(err, "Unable to configure the serial port\n" + link +
                           ": exists and is no symbolic link to a pseudo-terminal; not replaced\n");
        struct stat after {};
        ASSERT_EQ(lstat(link.c_str(), &after), 0);
        EXPECT_EQ(before.st_ino, after.st_ino) << "left alone";
        EXPECT_FALSE(fs::exists(dir + "/log")) << "refused before the log";
        fs::remove_all(link);
    }
    fs::remove_all(dir);
}

TEST(PtyLink, MadeAtStartRemovedAtExit)
{
    // Nothing at the link, and a link left behind by a server that was killed.
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale link" : "no link");
        char tmpl[] = "/tmp/vantor-link-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        std::string link = std::string(tmpl) + "/line";
        if (stale)
            fs::create_symlink("/dev/pts/99999", link);
        owned o;
        server &s = o.s;
        std::string where;
        ASSERT_TRUE(startowned(s, "pty:" + link, where)) << readlog(s);
        EXPECT_EQ(where.compare(0, 9, "/dev/pts/"), 0) << where;
        EXPECT_EQ(fs::read_symlink(link), where);
        EXPECT_TRUE(waitlog(s, "zazerez 0.20\nServing on " + where + "\nready.\n")) << readlog(s);
        EXPECT_TRUE(fs::exists(link + ".lock"));
        EXPECT_EQ(stopserver(s, SIGTERM), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "removed at exit";
        EXPECT_FALSE(fs::exists(link + ".lock")) << "removed at exit";
        fs::remove_all(tmpl);
    }
}

// A second server given a live server's link leaves it to its owner.
TEST(PtyLink, HeldByALiveServer)
{
    owned first;
    std::string where;
    ASSERT_TRUE(startowned(first.s, "pty:line", where)) << readlog(first.s);
    std::string link = first.s.dir + "/line";
    std::string err;
    EXPECT_EQ(startrefused({"-d", "pty:" + link, "-l", first.s.dir + "/second.log"}, first.s.dir, err), 1);
    EXPECT_EQ(err, "Unable to configure the serial port\n" + link + ": in use by a live server (pid " +
                       std::to_string(first.s.pid) + "); not replaced\n");
    EXPECT_FALSE(fs::exists(first.s.dir + "/second.log")) << "refused before the log";
    ASSERT_EQ(fs::read_symlink(link), where) << "the link is left to its server";
    int fd = openline(link);
    ASSERT_GE(fd, 0);
    writeall(fd, OPEN_I);
    EXPECT_EQ(readn(fd, 1), bytes{0x02}) << "the first server is still reached through it";
    close(fd);
    EXPECT_EQ(stopserver(first.s, SIGTERM), 0);
}

// A server that could not take its link away leaves it, and its lock file,
// behind; the next server takes both over.
TEST(PtyLink, StaleLinkOfAKilledServer)
{
    char tmpl[] = "/tmp/vantor-link-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string link = std::string(tmpl) + "/line";
    owned first, second;
    std::string where;
    ASSERT_TRUE(startowned(first.s, "pty:" + link, where)) << readlog(first.s);
    pid_t killed = first.s.pid;
    EXPECT_EQ(stopserver(first.s, SIGKILL), -1);
    ASSERT_TRUE(fs::is_symlink(link));
    std::ifstream lock(link + ".lock");
    std::string pid;
    std::getline(lock, pid);
    ASSERT_EQ(pid, std::to_string(killed)) << "left behind";
    std::string now;
    ASSERT_TRUE(startowned(second.s, "pty:" + link, now)) << readlog(second.s);
    EXPECT_EQ(fs::read_symlink(link), now);
    std::ifstream relock(link + ".lock");
    std::getline(relock, pid);
    EXPECT_EQ(pid, std::to_string(second.s.pid));
    int fd = openline(link);
    ASSERT_GE(fd, 0);
    writeall(fd, OPEN_I);
    EXPECT_EQ(readn(fd, 1), bytes{0x02});
    close(fd);
    EXPECT_EQ(stopserver(second.s, SIGTERM), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(link + ".lock"));
    fs::remove_all(tmpl);
}

// The pty of a killed server goes back to the kernel, which gives its number
// to the next program that asks: the link left behind then leads to a
// stranger's terminal. A client writes nothing there, nor changes its
// settings, and says that the server is gone; it waits for a server that
// takes the link over.
TEST(PtyLink, ClientOfAStaleLinkWritesNothing)
{
    char tmpl[] = "/tmp/vantor-link-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string link = std::string(tmpl) + "/line";
    owned first;
    std::string where;
    ASSERT_TRUE(startowned(first.s, "pty:" + link, where)) << readlog(first.s);
    const std::string killed = std::to_string(first.s.pid);
    ASSERT_EQ(stopserver(first.s, SIGKILL), -1);
    // The stranger: a pty of the test's own, raw, as a terminal program keeps
    // its pty, at the link's number or at another.
    std::string slave;
    int stranger = newpty(slave);
    ASSERT_GE(stranger, 0);
    termios before {};
    tcgetattr(stranger, &before);
    struct {
        const char *what;
        std::string target;
    } cases[] = {{"a stranger's pty", slave}, {"a pty that is gone", "/dev/pts/99999"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(link);
        fs::create_symlink(c.target, link);
        for (const char *wait : {"0", "0.2"}) {
            vantorrun r;
            ASSERT_TRUE(spawnvantor(r, {"--wait", wait, "-d", link, "ls"}, tmpl));
            std::string out, err;
            EXPECT_EQ(finishvantor(r, out, err), 1);
            EXPECT_EQ(err, "vantor: " + link + ": no server is running (its server, pid " + killed + ", is gone)\n");
        }
        bytes got = readn(stranger, 1, 300);
        EXPECT_TRUE(got.empty()) << "a byte reached the stranger's terminal";
        termios after {};
        tcgetattr(stranger, &after);
        EXPECT_EQ(memcmp(&before, &after, sizeof before), 0) << "its settings are left alone";
    }
    // A server started a moment after the client takes the link over, and
    // the client that waited for it is served.
    vantorrun r;
    ASSERT_TRUE(spawnvantor(r, {"-d", link, "cmd", "ui"}, tmpl));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    owned second;
    ASSERT_TRUE(startowned(second.s, "pty:" + link, where)) << readlog(second.s);
    std::string out, err;
    EXPECT_EQ(finishvantor(r, out, err), 0) << err;
    EXPECT_EQ(out, "73, VANTOR 0.20 TAVREL,000,000,000,000\n");
    close(stranger);
    EXPECT_EQ(stopserver(second.s, SIGTERM), 0);
    fs::remove_all(tmpl);
}

// A second server given a live server's pty, by its link or as the pty
// itself, leaves it to the first one's clients.
TEST(PtyLink, ASecondServerLeavesALiveServersPty)
{
    owned first;
    std::string where;
    ASSERT_TRUE(startowned(first.s, "pty:line", where)) << readlog(first.s);
    const std::string link = first.s.dir + "/line";
    for (const std::string &device : {link, where}) {
        SCOPED_TRACE(device);
        std::string err;
        EXPECT_EQ(startrefused({"-d", device, "-l", first.s.dir + "/second.log"}, first.s.dir, err), 1);
        EXPECT_EQ(err, "Unable to configure the serial port\n" + device + ": the pty of a live server (vantord, pid " +
                           std::to_string(first.s.pid) + "), which serves its clients there; reach that server with "
                           "vantor -d " + device + "\n");
        EXPECT_FALSE(fs::exists(first.s.dir + "/second.log")) << "refused before the log";
        int fd = openline(link);
        ASSERT_GE(fd, 0) << "not held by another";
        writeall(fd, OPEN_I);
        EXPECT_EQ(readn(fd, 1), bytes{0x02}) << "the first server is still reached";
        close(fd);
    }
    EXPECT_EQ(stopserver(first.s, SIGTERM), 0);
}

TEST(PtyLink, UnplugAndTheNextOpener)
{
    owned o;
    server &s = o.s;
    std::string where;
    ASSERT_TRUE(startowned(s, "pty", where)) << readlog(s);
    int a = openline(where);
    ASSERT_GE(a, 0);
    writeall(a, OPEN_I);
    EXPECT_EQ(readn(a, 1), bytes{0x02});
    // A request whose reply its client no longer waits for.
    writeall(a, READ_STATUS);
    close(a);
    EXPECT_TRUE(waitlog(s, "Port lost: hang-up.\n")) << readlog(s);

    int b = openline(where);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(readn(b, 1, 200).empty()) << "the reply to the first opener is gone with it";
    writeall(b, READ_STATUS);
    bytes head = readn(b, 3);
    EXPECT_EQ(head, (bytes{0x00, 0xE8, 0xFF})) << "23 bytes of status line";
    EXPECT_TRUE(waitlog(s, "Port lost: hang-up.\nPort back: " + where + ".\nready.\nRead [15] 255 bytes\n"))
        << readlog(s);
    close(b);
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
}

// A target that names no TCP port is refused before anything is touched:
// neither the served tree (which would fail too) nor the old log.
TEST(TcpTarget, RefusedBeforeAnythingElse)
{
    char tmpl[] = "/tmp/vantord-tcp-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl, logpath = dir + "/log";
    std::ofstream(logpath) << "old log\n";
    const std::string range = ": the port must be a number from 0 to 65535 (0: any free port)\n";
    struct target {
        std::string t, why;
    } cases[] = {
        {"99999", range},          {"65536", range},
        {"4294967296", range},     {"", range},
        {"http", range},           {"-1", range},
        {"80x", range},            {"localhost:", range},
        {"[::1]:70000", range},    {"[::1]", range},
        {":6400", ": no host before the port (tcp:PORT or tcp:HOST:PORT)\n"},
    };
    for (const target &c : cases) {
        SCOPED_TRACE("tcp:" + c.t);
        std::string err;
        EXPECT_EQ(startrefused({"--root", "/nonexistent/dir", "-d", "tcp:" + c.t, "-l", logpath}, dir, err), 1);
        EXPECT_EQ(err, "Unable to configure the serial port\ntcp:" + c.t + c.why);
    }
    std::ifstream f(logpath);
    std::string log;
    std::getline(f, log, '\0');
    EXPECT_EQ(log, "old log\n");
    fs::remove_all(dir);
}

// An emulator's serial-over-TCP: one byte per send() and Nagle's algorithm on,
// so each byte waits for the server's acknowledgement of the one before.
TEST_F(Tcp, OneBytePerSendWithoutNodelay)
{
    EXPECT_EQ(where.compare(0, 10, "127.0.0.1:"), 0) << where;
    int fd = connecttcp(where);
    ASSERT_GE(fd, 0);
    auto sendslow = [fd](const bytes &b) {
        for (uint8_t x : b)
            ASSERT_EQ(send(fd, &x, 1, MSG_NOSIGNAL), 1);
    };
    // After a request that got no reply the server has given up on it; what
    // is still on the way is waited out.
    auto resync = [fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (!readn(fd, 1, 50).empty()) {
        }
    };
    const bytes status = {'0', '0', ',', ' ', 'O', 'K', ',', '0', '0', '0', ',', '0',
                          '0', '0', ',', '0', '0', '0', ',', '0', '0', '0', '\r'};
    const bytes cmd = {'I'};
    bytes writehead = writereq(15, cmd, true);
    bytes writedata = {'I', crc8of(cmd), 0x00};
    int drops[4] = {0, 0, 0, 0};
    // The slowest reply is a figure to report, not a pass mark: a loaded
    // machine may be slow for reasons of its own.
    auto slowest = std::chrono::steady_clock::duration::zero();
    auto replied = [&slowest](std::chrono::steady_clock::time_point since) {
        slowest = std::max(slowest, std::chrono::steady_clock::now() - since);
    };
    const char *kinds[4] = {"open", "read", "write", "close"};
    for (int i = 0; i < 100; i++) {
        sendslow(OPEN_I);
        if (readn(fd, 1, 300) != bytes{0x02}) {
            drops[0]++;
            resync();
        }
        sendslow(READ_STATUS);
        auto asked = std::chrono::steady_clock::now();
        bytes reply = readn(fd, 3 + status.size() + 2, 300);
        replied(asked);
        bytes want = {0x00, 0xE8, 0xFF};
        want.insert(want.end(), status.begin(), status.end());
        want.push_back(crc8of(status, crc8of({0xE8, 0xFF})));
        want.push_back(0x42);
        if (reply != want) {
            drops[1]++;
            resync();
        }
        sendslow(writehead);
        bool ok = readn(fd, 1, 300) == bytes{0x00};
        if (ok) {
            sendslow(writedata);
            ok = readn(fd, 1, 300) == bytes{0x00};
        }
        if (!ok) {
            drops[2]++;
            resync();
        }
        sendslow(closereq(15, true));
        if (readn(fd, 1, 300) != bytes{0x00}) {
            drops[3]++;
            resync();
        }
    }
    for (int k = 0; k < 4; k++) {
        printf("%s requests dropped: %d of 100\n", kinds[k], drops[k]);
        RecordProperty(std::string(kinds[k]) + "_dropped", drops[k]);
        EXPECT_EQ(drops[k], 0) << kinds[k];
    }
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() / 1000);
    printf("slowest read reply: %ld ms\n", ms);
    RecordProperty("slowest_read_reply_ms", static_cast<int>(ms));
    close(fd);
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
}

TEST_F(Tcp, OneConnectionAtATime)
{
    int a = connecttcp(where);
    ASSERT_GE(a, 0);
    writeall(a, OPEN_I);
    ASSERT_EQ(readn(a, 1), bytes{0x02});
    // A second client while the first is served is turned away at once.
    int b = connecttcp(where);
    ASSERT_GE(b, 0);
    pollfd p{b, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    uint8_t x;
    EXPECT_EQ(read(b, &x, 1), 0) << "closed by the server";
    close(b);
    writeall(a, READ_STATUS);
    EXPECT_EQ(readn(a, 3), (bytes{0x00, 0xE8, 0xFF})) << "the first is still served";
    readn(a, 25);
    close(a);
    EXPECT_TRUE(waitlog(s, "Connection closed.\n")) << readlog(s);
    // The next connection is served: the client itself.
    std::vector<std::string> argv = {VANTOR_BINARY, "-d", "tcp:" + where, "cmd", "i"};
    auto av = cstrings(argv);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(devnull, 1);
        execv(av[0], av.data());
        _exit(127);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_TRUE(waitlog(s, "Connection closed.\nConnection from 127.0.0.1:")) << readlog(s);
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
}
