// line_test.cpp: vantor's end of the line against the real server: waiting for
// a link still to be made, refusing what is no terminal and the advice on a
// refused device.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "client.h"

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

std::string noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (auto &c : s)
        c = static_cast<char>(rng());
    return s;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}

struct result {
    int status = -1;
    std::string out, err;
};

result vantor(const std::vector<std::string> &args, const std::string &cwd, int uid = -1)
{
    result r;
    vantorrun v;
    if (spawnvantor(v, args, cwd, uid))
        r.status = finishvantor(v, r.out, r.err);
    return r;
}

long elapsedms(clock_type::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

// A temporary directory of the client's own, removed with the test.
struct localdir {
    localdir()
    {
        char tmpl[] = "/tmp/vantor-line-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~localdir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

// The port a TCP listener got, from the server's "Serving on HOST:PORT".
std::string portof(const std::string &where) { return where.substr(where.rfind(':') + 1); }

} // namespace

TEST(VantorLine, WaitsForALinkStillToBeMade)
{
    localdir local;
    ASSERT_FALSE(local.path.empty());
    const std::string link = local.path + "/line";
    // Started first, as a script that starts the server in the background and
    // the client right after it does.
    vantorrun early;
    ASSERT_TRUE(spawnvantor(early, {"-d", link, "status"}, local.path));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(waitpid(early.pid, nullptr, WNOHANG), 0) << "it gave up before the link was made";
    server s;
    std::string where;
    ASSERT_TRUE(startowned(s, "pty:" + link, where)) << readlog(s);
    std::string out, err;
    EXPECT_EQ(finishvantor(early, out, err), 0) << err;
    EXPECT_EQ(out.substr(0, 4), "73, ") << out;

    // No wait at all, and a wait that ends: the same plain message, which
    // says how long it waited.
    const std::string missing = local.path + "/nosuch";
    auto start = clock_type::now();
    result r = vantor({"--wait", "0", "-d", missing, "status"}, local.path);
    EXPECT_LT(elapsedms(start), 2000) << "--wait 0 must not wait the default 2 s";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantor: " + missing + ": No such file or directory\n");
    start = clock_type::now();
    r = vantor({"--wait", "0.3", "-d", missing, "status"}, local.path);
    EXPECT_GE(elapsedms(start), 300);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantor: " + missing + ": No such file or directory (waited 0.3 s for it)\n");
}

TEST(VantorLine, RefusesAnythingButATerminalUnwritten)
{
    localdir local;
    ASSERT_FALSE(local.path.empty());
    const std::string notes = "Dear diary, this must survive.\n";
    spit(local.path + "/notes.txt", notes);
    ASSERT_EQ(symlink("notes.txt", (local.path + "/tolink").c_str()), 0);
    fs::create_directory(local.path + "/dir");
    ASSERT_EQ(mkfifo((local.path + "/fifo").c_str(), 0600), 0);
    // Our end of the FIFO shows whether anything was written into it.
    int fifo = open((local.path + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    struct refusal {
        std::string device, kind;
    } cases[] = {
        {"notes.txt", "a regular file"},
        {"tolink", "a regular file"}, // the link is followed
        {"dir", "a directory"},
        {"fifo", "a FIFO"},
        {"/dev/null", "a device but no terminal"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.device);
        result r = vantor({"-d", c.device, "ls"}, local.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vantor: " + c.device + ": " + c.kind +
                             ", not a serial port or pty; -d takes a terminal device or tcp:HOST:PORT\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(slurp(local.path + "/notes.txt") == notes) << "the file must stay byte for byte";
    char b;
    EXPECT_LT(read(fifo, &b, 1), 1) << "nothing may be written into the FIFO";
    close(fifo);
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path), fs::directory_iterator{}), 4);
}

TEST(VantorLine, RefusedDeviceNamesItsGroup)
{
    std::string slave;
    int m = newpty(slave);
    ASSERT_GE(m, 0);
    // A slave of root's, mode 0620 group tty: no group to join would help.
    result r = vantor({"-d", slave, "status"}, "/", 65534);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantor: " + slave + ": Permission denied; only root may open it\n");
    if (const group *dialout = getgrnam("dialout")) {
        ASSERT_EQ(chown(slave.c_str(), 0, dialout->gr_gid), 0);
        ASSERT_EQ(chmod(slave.c_str(), 0660), 0);
        r = vantor({"-d", slave, "status"}, "/", 65534);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vantor: " + slave +
                             ": Permission denied; the user must be in the dialout group "
                             "(sudo usermod -aG dialout $USER, then log in again)\n");
    }
    close(m);
}
