// spine_test.cpp: the real server on a pseudo-terminal: start-up, command
// exchanges, time-outs, options and the orderly end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "client.h"
#include "imagecheck.h"
#include "version.h"

namespace {

class Spine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(startserver(s)) << readlog(s); }
    void TearDown() override { cleanup(s); }
    server s;
};

std::string text(const bytes &b) { return std::string(b.begin(), b.end()); }

} // namespace

TEST_F(Spine, LogStartsWithVersionAndOneReady)
{
    EXPECT_TRUE(silent(s, 100));
    EXPECT_EQ(readlog(s), "zazerez " VANTORD_VERSION "\nready.\n");
}

// logrotate's copytruncate copies the log and empties it in place while the
// server runs: the next line must start the emptied file, not follow a hole
// of zero bytes as long as the log was.
TEST_F(Spine, LogEmptiedInPlaceGoesOnAtItsStart)
{
    sendbytes(s, openreq(15, "I", true));
    EXPECT_EQ(recvbytes(s, 1), bytes{0x02});
    ASSERT_TRUE(waitlog(s, "Initialize\nready.\n"));
    ASSERT_EQ(truncate(s.logpath.c_str(), 0), 0);
    sendbytes(s, openreq(15, "UI", true));
    EXPECT_EQ(recvbytes(s, 1), bytes{0x02});
    EXPECT_TRUE(waitlog(s, "Identify device\nready.\n"));
    EXPECT_EQ(readlog(s), "Open [15]: \"UI\": Identify device\nready.\n");
}

TEST_F(Spine, OpenCommandChannelAndReadStatus)
{
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "CRC framing" : "plain");
        sendbytes(s, openreq(15, "I", crc));
        EXPECT_EQ(recvbytes(s, 1), bytes{0x02});
        sendbytes(s, readreq(15, 255, crc));
        bytes data;
        int end = -1;
        ASSERT_TRUE(readreply(s, data, end, crc));
        EXPECT_EQ(text(data), "00, OK,000,000,000,000\r");
        EXPECT_EQ(end, 0x42);
    }
    EXPECT_TRUE(waitlog(s, "Open [15]: \"I\": Initialize\nready.\nRead [15] 255 bytes\n"));
}

TEST_F(Spine, StatusLineReadInTwoParts)
{
    sendbytes(s, readreq(15, 10, false));
    EXPECT_EQ(recvbytes(s, 1), bytes{0x00}) << "a closed channel 15 still acknowledges";
    EXPECT_EQ(recvbytes(s, 3), (bytes{0x00, 0x00, 0x00}));
    sendbytes(s, openreq(15, "", false));
    EXPECT_EQ(recvbytes(s, 1), bytes{0x02});
    bytes a, b;
    int e1 = -1, e2 = -1;
    sendbytes(s, readreq(15, 10, true));
    ASSERT_TRUE(readreply(s, a, e1, true));
    sendbytes(s, readreq(15, 29, true));
    ASSERT_TRUE(readreply(s, b, e2, true));
    EXPECT_EQ(text(a) + text(b), "73, VANTOR " VANTORD_VERSION " TAVREL,000,000,000,000\r");
    EXPECT_EQ(e1, 0x00);
    EXPECT_EQ(e2, 0x40);
}

TEST_F(Spine, TimeoutInsideRequestThenRecovery)
{
    // A read request cut off after its channel byte: the server gives up.
    sendbytes(s, {0x52, 0x0F});
    EXPECT_TRUE(silent(s, 100));
    // The rest arrives late and is taken as command bytes: 0x10 is no command,
    // zero bytes are skipped.
    sendbytes(s, {0x10, 0x00, 0x00});
    EXPECT_TRUE(waitlog(s, "Timeout.\nready.\nUnknown command 10\nready.\n"));
    EXPECT_TRUE(silent(s, 50));
    sendbytes(s, openreq(15, "UI", true));
    EXPECT_EQ(recvbytes(s, 1), bytes{0x02});
    sendbytes(s, readreq(15, 255, false));
    bytes data;
    int end = -1;
    ASSERT_TRUE(readreply(s, data, end, false));
    EXPECT_EQ(text(data), "73, VANTOR " VANTORD_VERSION " TAVREL,000,000,000,000\r");
}

TEST(SpineEnd, SignalsEndInOrder)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        server s;
        ASSERT_TRUE(startserver(s));
        EXPECT_EQ(stopserver(s, sig), 0);
        std::string log = readlog(s);
        EXPECT_EQ(log, "zazerez " VANTORD_VERSION "\nready.\nTerminated.\n");
        cleanup(s);
    }
}

TEST(SpineEnd, SignalInTheMiddleOfARequest)
{
    server s;
    ASSERT_TRUE(startserver(s));
    sendbytes(s, openreq(15, "", false));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x02});
    // A write to channel 15 whose data never come: the server waits in the request.
    sendbytes(s, writereq(15, bytes(10, 'X'), false));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x00});
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    std::string log = readlog(s);
    ASSERT_GE(log.size(), 12u);
    EXPECT_EQ(log.substr(log.size() - 12), "Terminated.\n");
    cleanup(s);
}

namespace {

// The names of the descriptors a process holds.
std::vector<std::string> fdtargets(pid_t pid)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out.push_back(std::filesystem::read_symlink(e.path(), ec).string());
    return out;
}

// SIGTERM ends the server promptly, with status 0 and the last log line.
void endsinorder(server &s)
{
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    std::string log = readlog(s);
    ASSERT_GE(log.size(), 12u);
    EXPECT_EQ(log.substr(log.size() - 12), "Terminated.\n");
}

bool statusread(server &s, std::string &line)
{
    sendbytes(s, openreq(15, "", true));
    if (recvbytes(s, 1) != bytes{0x02})
        return false;
    sendbytes(s, readreq(15, 255, true));
    bytes data;
    int end = -1;
    if (!readreply(s, data, end, true))
        return false;
    line = text(data);
    return true;
}

} // namespace

// An unplugged adapter: the line hangs up, and the server waits for it to
// come back without costing CPU, whether or not another slave is still open.
class Unplug : public ::testing::TestWithParam<bool> {};

TEST_P(Unplug, CostsNoCpuAndEndsOnSignal)
{
    server s;
    s.holdslave = GetParam();
    ASSERT_TRUE(startserver(s));
    for (const auto &t : fdtargets(s.pid))
        EXPECT_EQ(t.find("ptmx"), std::string::npos) << "the server holds the test's end of the line";
    unplug(s);
    std::string lost = waitlost(s);
    ASSERT_NE(lost, "") << readlog(s);
    long t0 = cputicks(s.pid);
    sleep(3);
    long t1 = cputicks(s.pid);
    EXPECT_LE(t1 - t0, 5) << "CPU ticks in 3 s while unplugged";
    endsinorder(s);
    EXPECT_EQ(readlog(s), "zazerez " VANTORD_VERSION "\nready.\n" + lost + "Terminated.\n");
    cleanup(s);
}

INSTANTIATE_TEST_SUITE_P(SpineEnd, Unplug, ::testing::Bool(),
                         [](const auto &i) { return i.param ? "SlaveHeld" : "NothingHeld"; });

TEST(SpineEnd, ReplugThroughARepointedLink)
{
    server s;
    ASSERT_TRUE(startserver(s));
    // A save under way when the adapter is pulled: the channel stays open.
    sendbytes(s, openreq(1, "KEEP", true));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x04});
    unplug(s);
    std::string lost = waitlost(s);
    ASSERT_NE(lost, "") << readlog(s);
    ASSERT_TRUE(replug(s));
    // The client sends at once; the bytes wait in the new line until the
    // server has opened it. The data phase goes with the header, so that a
    // test descheduled on a busy machine cannot miss the byte deadline.
    auto t0 = std::chrono::steady_clock::now();
    bytes data(100, 0x5A);
    bytes request = writereq(1, data, true);
    request.insert(request.end(), data.begin(), data.end());
    request.push_back(crc8of(data));
    request.push_back(0x00);
    sendbytes(s, request);
    ASSERT_EQ(recvbytes(s, 1, 5000), bytes{0x00}) << readlog(s);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(ms.count(), 3000);
    RecordProperty("replug_to_answer_ms", static_cast<int>(ms.count()));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x00}) << readlog(s);
    EXPECT_TRUE(waitlog(s, lost + "Port back: " + s.link + ".\nready.\nWrite [1] 100 bytes\n")) << readlog(s);
    std::string line;
    ASSERT_TRUE(statusread(s, line));
    EXPECT_EQ(line, "00, OK,000,000,000,000\r");
    long t1 = cputicks(s.pid);
    usleep(1000000);
    EXPECT_LE(cputicks(s.pid) - t1, 1) << "idle again after the replug";
    endsinorder(s);
    EXPECT_EQ(slurp(s.dir + "/keep,prg"), data);
    cleanup(s);
}

// A port given by a relative path is found again after the client has moved
// the server's working directory.
TEST(SpineEnd, ReplugOfARelativePathAfterACd)
{
    server s;
    s.relative = true;
    ASSERT_TRUE(startserver(s));
    ASSERT_EQ(s.device.substr(0, 3), "../");
    ASSERT_EQ(mkdir((s.dir + "/sub").c_str(), 0755), 0);
    sendbytes(s, openreq(15, "CD:SUB", true));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x02});
    std::string line;
    ASSERT_TRUE(statusread(s, line));
    ASSERT_EQ(line, "00, OK,000,000,000,000\r");
    unplug(s);
    ASSERT_NE(waitlost(s), "") << readlog(s);
    ASSERT_TRUE(replug(s));
    ASSERT_TRUE(waitlog(s, "Port back: ", 5000)) << readlog(s);
    ASSERT_TRUE(statusread(s, line)) << readlog(s);
    EXPECT_EQ(line, "00, OK,000,000,000,000\r");
    endsinorder(s);
    cleanup(s);
}

namespace {

struct optioncase {
    std::vector<std::string> args;
    int status;
    std::string out, err; // exact expected texts ("" = empty); "*" = anything
};

} // namespace

TEST(Options, TextsAndExitStatuses)
{
    const std::string help =
        "Usage: vantord [OPTION...]\nBRONWEL 0.9x Tavrel fileserver\n\n  -d SERIALPORT\t     Serial port device "
        "(COM1)\n  -l FILE\t\t     Logfile (zazerez.log)\n      --crc-only\t     Serve only CRC-framed requests\n"
        "      --root DIR\t     Serve only the directory tree DIR\n"
        "      --read-only\t     Refuse every change to the served files\n"
        "      --sync=MODE\t     close: a saved file is on stable storage before\n\t\t\t     its close is answered (the "
        "default); block: each\n\t\t\t     block too, before it is answered\n"
        "      --error-box\t     Show start-up errors in a message box too\n"
        "      --status-area\t     Show the port, directory and transfer in the window\n"
        "      --x00\t\t     List and load .P00/.S00/.U00/.R00 files by the name\n\t\t\t     in their header\n"
        "      --like-a-drive\t     In host directories answer as a drive: a scratch\n\t\t\t     removes every match "
        "and takes several names, $0\n\t\t\t     lists every file, CD:<- is the parent, UI+/UI- are OK\n"
        "      --desktop\t     Serve the first USB serial adapter and log under\n"
        "\t\t\t     ~/.local/state/vantord unless -d, -l say otherwise\n"
        "  -?, --help\t\t     Give this help list\n      "
        "--usage\t     Give a short usage message\n  -V, --version\t     Print program version\n\n\nReport bugs to ";
    const std::string closing = "Try `zazerez --help' or `zazerez --usage' for more information.\n";
    const std::string usage = "Usage: vantord [-dh?V] [-d SERIALPORT] [-l FILE] [--hog] [--help]\n\t    [--usage] "
                              "[--version] [--crc-only] [--root DIR] [--read-only]\n"
                              "\t    [--sync=close|block] [--error-box] [--status-area] [--x00]\n"
                              "\t    [--like-a-drive] [--desktop]\n";
    const std::string nodevice =
        "Unable to configure the serial port\n/nonexistent/tty: No such file or directory\n";
    const optioncase cases[] = {
        {{"--usage"}, 1, usage, ""},
        {{"-V"}, 1, "zazerez " VANTORD_VERSION "\n", ""},
        {{"--version"}, 1, "zazerez " VANTORD_VERSION "\n", ""},
        {{"-d"}, 1, "", "Zazerez: option requires an argument!\n" + closing},
        {{"-l", "x.log", "-l"}, 1, "", "Zazerez: option requires an argument!\n" + closing},
        {{"-dCOM2"}, 1, "", "Usage: vantord [OPTION...]\n" + closing},
        {{"--hel"}, 1, "", "Usage: vantord [OPTION...]\n" + closing},
        {{"-x", "-V"}, 1, "", "Usage: vantord [OPTION...]\n" + closing},
        {{"-V", "-x"}, 1, "zazerez " VANTORD_VERSION "\n", ""},
        {{"-d", "/nonexistent/tty"}, 1, "", nodevice},
        {{"-h", "-d", "-V", "-d", "/nonexistent/tty"}, 1, "", nodevice},
        // Without a display the box has nowhere to go: stderr alone, as before.
        {{"--error-box", "--status-area", "-d", "/nonexistent/tty"}, 1, "", nodevice},
        {{"--x00", "-d", "/nonexistent/tty"}, 1, "", nodevice},
        {{"--like-a-drive", "-d", "/nonexistent/tty"}, 1, "", nodevice},
        {{"--read-only", "--root"}, 1, "", "Zazerez: option requires an argument!\n" + closing},
        // Only the two modes, each spelt in one word.
        {{"--sync=none"}, 1, "", "Usage: vantord [OPTION...]\n" + closing},
        {{"--sync", "block"}, 1, "", "Usage: vantord [OPTION...]\n" + closing},
        {{"--sync="}, 1, "", "Usage: vantord [OPTION...]\n" + closing},
        {{"--sync=block", "--sync=close", "-d", "/nonexistent/tty"}, 1, "", nodevice},
        // The served tree is checked before the port is touched.
        {{"--root", "/nonexistent/dir", "-d", "/nonexistent/tty"}, 1, "",
         "Opening the served directory '/nonexistent/dir': No such file or directory\n"},
        {{"--root", "/etc/passwd"}, 1, "", "Opening the served directory '/etc/passwd': Not a directory\n"},
    };
    char tmpl[] = "/tmp/vantord-opt-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // An existing log must survive every failure before the port is open.
    FILE *f = fopen((dir + "/zazerez.log").c_str(), "w");
    fputs("old log\n", f);
    fclose(f);
    for (const auto &c : cases) {
        std::string joined;
        for (auto &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        std::string out, err;
        EXPECT_EQ(runvantord(c.args, dir, out, err), c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
    std::string out, err;
    for (const char *h : {"-?", "--help"}) {
        EXPECT_EQ(runvantord({h}, dir, out, err), 1);
        EXPECT_EQ(out.substr(0, help.size()), help);
        EXPECT_EQ(out.substr(out.size() - 3), ">.\n");
    }
    FILE *g = fopen((dir + "/zazerez.log").c_str(), "r");
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, g);
    fclose(g);
    EXPECT_EQ(std::string(buf, n), "old log\n");
    std::filesystem::remove_all(dir);
}

namespace {

// Where the desktop start looks for adapters: a directory of udev-like links.
std::string adapters;

void plugadapters(const std::string &dir)
{
    // The first USB adapter in name order is taken; other kinds of link
    // (an on-board port's pci- name sorts first) are no USB adapters.
    std::filesystem::create_symlink(dir + ".port", adapters + "/usb-Maker_A_0001-if00-port0");
    std::filesystem::create_symlink("/dev/null", adapters + "/usb-Maker_B_0002-if00-port0");
    std::filesystem::create_symlink("/dev/null", adapters + "/pci-0000:00:16.3-serial");
}

} // namespace

// Started from the desktop menu: the first USB adapter under the adapters'
// directory, the log in the user's state directory, each made as needed.
TEST(Options, DesktopTakesTheFirstAdapterAndLogsInTheStateDirectory)
{
    char tmpl[] = "/tmp/vantord-desk-XXXXXX";
    const std::string top = mkdtemp(tmpl);
    adapters = top + "/by-id";
    ASSERT_EQ(mkdir(adapters.c_str(), 0755), 0);
    const std::string home = top + "/home";
    struct desk {
        std::string what;
        std::vector<std::string> env;
        std::string log;
    } cases[] = {
        {"XDG_STATE_HOME unset", {"XDG_STATE_HOME"}, home + "/.local/state/vantord/zazerez.log"},
        {"XDG_STATE_HOME relative, so ignored", {"XDG_STATE_HOME=rel"}, home + "/.local/state/vantord/zazerez.log"},
        {"XDG_STATE_HOME set", {"XDG_STATE_HOME=" + top + "/state"}, top + "/state/vantord/zazerez.log"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server s;
        s.binary = VANTORD_TESTHOOKS_BINARY;
        s.bare = true;
        s.barelog = c.log;
        s.prepare = plugadapters;
        std::vector<std::string> env = c.env;
        env.insert(env.end(), {"HOME=" + home, "VANTORD_TEST_ADAPTERS=" + adapters});
        ASSERT_TRUE(startserver(s, {"--desktop"}, env)) << readlog(s);
        // Served on the first adapter's link.
        sendbytes(s, openreq(15, "UI", true));
        EXPECT_EQ(recvbytes(s, 1), bytes{0x02});
        EXPECT_TRUE(waitlog(s, "Identify device\n")) << readlog(s);
        EXPECT_EQ(stopserver(s, SIGTERM), 0);
        EXPECT_EQ(readlog(s).substr(0, 8), "zazerez ");
        struct stat st;
        ASSERT_EQ(stat(std::filesystem::path(c.log).parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "the state directories are the user's alone";
        cleanup(s);
        for (auto &e : std::filesystem::directory_iterator(adapters))
            std::filesystem::remove(e.path());
        std::filesystem::remove_all(home);
        std::filesystem::remove_all(top + "/state");
    }

    // No adapter: the start fails saying so (in the box too, with
    // --error-box); -d and -l still win over what --desktop would choose.
    std::string out, err;
    const std::vector<std::string> env = {"HOME=" + home, "VANTORD_TEST_ADAPTERS=" + adapters};
    EXPECT_EQ(runvantord({"--desktop"}, top, out, err, -1, nullptr, env, VANTORD_TESTHOOKS_BINARY), 1);
    EXPECT_EQ(err, "Unable to configure the serial port\n" + adapters +
                       "/: no USB serial adapter is plugged in; plug one in and start again, or name the port "
                       "with -d\n");
    EXPECT_EQ(runvantord({"--desktop", "-d", "/nonexistent/tty", "-l", top + "/x.log"}, top, out, err, -1, nullptr,
                         env, VANTORD_TESTHOOKS_BINARY),
              1);
    EXPECT_EQ(err, "Unable to configure the serial port\n/nonexistent/tty: No such file or directory\n");
    std::filesystem::remove_all(top);
}

TEST(Options, LogFileThatCannotBeOpened)
{
    server probe;
    // A real port is needed so that the log is reached.
    ASSERT_TRUE(startserver(probe));
    std::string out, err;
    EXPECT_EQ(stopserver(probe, SIGTERM), 0);
    // The port is free again once the first server has ended.
    int st = runvantord({"-d", probe.slave, "-l", "/nonexistent/dir/x.log"}, probe.dir, out, err);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(err, "Opening logfile '/nonexistent/dir/x.log'\n/nonexistent/dir/x.log: No such file or directory\n");
    EXPECT_EQ(out, "") << "no start-up lines for a server that does not serve";
    cleanup(probe);
}

// The second line says why, as a port failure's does.
TEST(Options, LogFileFailuresSayWhy)
{
    char tmpl[] = "/tmp/vantord-opt-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // A user of its own, who may open the port but write nothing in locked.
    const int nobody = 65534;
    ASSERT_EQ(mkdir((dir + "/locked").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/adir").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    struct failure {
        std::string log;
        std::string why;
    } cases[] = {
        {dir + "/locked/x.log", "Permission denied"},
        {dir + "/adir", "Is a directory"},
        {"nothere/x.log", "No such file or directory"},
    };
    for (const failure &c : cases) {
        SCOPED_TRACE(c.log);
        // A line of its own for each: a port once opened stays exclusive
        // while its other end is held.
        std::string slave;
        int m = newpty(slave);
        ASSERT_GE(m, 0);
        ASSERT_EQ(chown(slave.c_str(), nobody, nobody), 0);
        std::string out, err;
        EXPECT_EQ(runvantord({"-d", slave, "-l", c.log}, dir, out, err, nobody), 1);
        EXPECT_EQ(err, "Opening logfile '" + c.log + "'\n" + c.log + ": " + c.why + "\n");
        close(m);
    }
    std::filesystem::remove_all(dir);
}

TEST(Options, SecondOpenerOfThePortFails)
{
    server s;
    ASSERT_TRUE(startserver(s));
    std::string out, err;
    EXPECT_EQ(runvantord({"-d", s.slave, "-l", s.dir + "/second.log"}, s.dir, out, err), 1);
    EXPECT_EQ(err, "Unable to configure the serial port\n" + s.slave + ": busy or in use by another program\n");
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    cleanup(s);
}

TEST(Options, PortFailuresSayWhy)
{
    std::string slave;
    int m = newpty(slave);
    ASSERT_GE(m, 0);
    char tmpl[] = "/tmp/vantord-opt-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    const std::string first = "Unable to configure the serial port\n";
    std::string out, err;
    // A slave of root's, mode 0620 group tty: another user may not open it,
    // and joining the group would not help.
    EXPECT_EQ(runvantord({"-d", slave, "-l", dir + "/x.log"}, dir, out, err, 65534), 1);
    EXPECT_EQ(err, first + slave + ": Permission denied; only root may open it\n");
    // A device of the dialout group, as a serial adapter is on Debian.
    if (const group *dialout = getgrnam("dialout")) {
        ASSERT_EQ(chown(slave.c_str(), 0, dialout->gr_gid), 0);
        ASSERT_EQ(chmod(slave.c_str(), 0660), 0);
        EXPECT_EQ(runvantord({"-d", slave, "-l", dir + "/x.log"}, dir, out, err, 65534), 1);
        EXPECT_EQ(err, first + slave +
                           ": Permission denied; the user must be in the dialout group "
                           "(sudo usermod -aG dialout $USER, then log in again)\n");
    }
    // Another program holds the port's lock.
    int held = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(runvantord({"-d", slave, "-l", dir + "/x.log"}, dir, out, err), 1);
    EXPECT_EQ(err, first + slave + ": busy or in use by another program\n");
    close(held);
    // A file that is no serial port.
    std::string plain = dir + "/plain";
    close(open(plain.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_EQ(runvantord({"-d", plain, "-l", dir + "/x.log"}, dir, out, err), 1);
    EXPECT_EQ(err, first + plain + ": not a serial port (Inappropriate ioctl for device)\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/x.log"));
    close(m);
    std::filesystem::remove_all(dir);
}

TEST(SpineEnd, WrittenDataSurvivesTheEnd)
{
    server s;
    ASSERT_TRUE(startserver(s));
    sendbytes(s, openreq(1, "KEEP", true));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x04});
    bytes data(254);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i);
    sendbytes(s, writereq(1, data, true));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x00});
    bytes phase = data;
    phase.push_back(crc8of(data));
    phase.push_back(0x00);
    sendbytes(s, phase);
    ASSERT_EQ(recvbytes(s, 1), bytes{0x00});
    // The channel is never closed by the client: the end must not lose the data.
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    EXPECT_EQ(slurp(s.dir + "/keep,prg"), data);
    cleanup(s);
}
