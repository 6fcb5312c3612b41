// line_test.cpp: vantor's end of the line against the real server: waiting for
// a link still to be made, refusing what is no terminal, the lock on a held
// line, a reply damaged on the way, IPv6 and the advice on a refused device.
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
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pid_t gone = waitpid(early.pid, nullptr, WNOHANG);
    if (gone == early.pid)
        early.pid = -1; // reaped here: never to be waited for or killed again
    EXPECT_EQ(gone, 0) << "it gave up before the link was made";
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
    EXPECT_TRUE(filetext(local.path + "/notes.txt") == notes) << "the file must stay byte for byte";
    char b;
    EXPECT_LT(read(fifo, &b, 1), 1) << "nothing may be written into the FIFO";
    close(fifo);
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path), fs::directory_iterator{}), 4);
}

TEST(VantorLine, SecondClientOnAHeldLineIsBusy)
{
    localdir local;
    ASSERT_FALSE(local.path.empty());
    const std::string link = local.path + "/line";
    server s;
    std::string where;
    ASSERT_TRUE(startowned(s, "pty:" + link, where)) << readlog(s);
    ASSERT_TRUE(waitlog(s, "ready.\n")) << readlog(s);
    // Far more than a pipe holds: the first client stops on its full stdout,
    // in the middle of the load, holding the line, until we read.
    const std::string data = noisetext(1 << 20, 11);
    spit(s.dir + "/big,prg", data);
    vantorrun first;
    ASSERT_TRUE(spawnvantor(first, {"-d", link, "--block", "8192", "get", "big", "-"}, local.path));
    const int full = fcntl(first.out, F_GETPIPE_SZ);
    ASSERT_LT(full, static_cast<int>(data.size() / 2)) << "a pipe that holds the whole load proves nothing";
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    int waiting = 0;
    while (waiting < full && clock_type::now() < deadline) {
        ioctl(first.out, FIONREAD, &waiting);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(waiting, full) << "the first client never filled its stdout";

    result second = vantor({"-d", link, "status"}, local.path);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "vantor: " + link + ": busy: another vantor or program holds the line\n");
    EXPECT_EQ(second.out, "");
    // Root passes exclusive mode, and meets the lock; any other user is kept
    // out by exclusive mode before that.
    ASSERT_EQ(chown(where.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(local.path.c_str(), 0755), 0);
    second = vantor({"-d", link, "status"}, "/", 65534);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "vantor: " + link + ": busy: another program holds the line in exclusive mode\n");
    EXPECT_EQ(second.out, "");

    std::string out, err;
    EXPECT_EQ(finishvantor(first, out, err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_TRUE(out == data) << "the first client's load must come through whole: " << out.size() << " bytes";
}

namespace {

// Stands between the client and a TCP server: takes one connection on its
// own port, passes every byte both ways, and flips one bit of the server's
// reply stream (or with toserver, of the client's requests) at byte flipat.
// Ends when either side closes, or when told to.
struct relay {
    int listenfd = -1;
    unsigned port = 0;
    size_t flipat = 0;
    bool toserver = false;
    std::atomic<bool> stop{false};
    std::thread worker;

    bool start(unsigned serverport, size_t at)
    {
        flipat = at;
        listenfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listenfd < 0 || bind(listenfd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
            listen(listenfd, 1) < 0 || getsockname(listenfd, reinterpret_cast<sockaddr *>(&a), &len) < 0)
            return false;
        port = ntohs(a.sin_port);
        worker = std::thread([this, serverport] { run(serverport); });
        return true;
    }

    void run(unsigned serverport)
    {
        pollfd l{listenfd, POLLIN, 0};
        while (!stop && poll(&l, 1, 50) == 0) {
        }
        if (stop)
            return;
        int client = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
        int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(serverport));
        if (client >= 0 && srv >= 0 && connect(srv, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            pump(client, srv);
        if (client >= 0)
            close(client);
        if (srv >= 0)
            close(srv);
    }

    void pump(int client, int srv)
    {
        size_t flowed = 0; // bytes so far in the direction that gets the flip
        uint8_t buf[65536];
        while (!stop) {
            pollfd p[2] = {{client, POLLIN, 0}, {srv, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; i++) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0)
                    return;
                if ((i == 1) != toserver) {
                    if (flipat >= flowed && flipat < flowed + static_cast<size_t>(n))
                        buf[flipat - flowed] ^= 0x10;
                    flowed += static_cast<size_t>(n);
                }
                if (send(i == 0 ? srv : client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    return;
            }
        }
    }

    ~relay()
    {
        stop = true;
        if (worker.joinable())
            worker.join();
        if (listenfd >= 0)
            close(listenfd);
    }
};

// What a save dropped after a refusal leaves: a replace's old file whole, and
// no file under the name or the partial name of a new one.
void droppedsave(server &s, bool replace, const std::string &old)
{
    if (replace) {
        EXPECT_TRUE(waitlog(s, "Unfinished replace of \"blob,prg\" dropped; the file is as it was.\n")) << readlog(s);
        EXPECT_TRUE(filetext(s.dir + "/blob,prg") == old) << "a failed replace leaves the old file whole";
    } else {
        EXPECT_TRUE(waitlog(s, "Rm \"blob.part,prg\"\n")) << readlog(s);
        EXPECT_FALSE(fs::exists(s.dir + "/blob,prg")) << "nothing may stay under the name";
        EXPECT_FALSE(fs::exists(s.dir + "/blob.part,prg")) << "nor under the partial name";
    }
}

} // namespace

TEST(VantorLine, GetCutByACrcErrorKeepsTheLocalFile)
{
    server s;
    std::string where;
    ASSERT_TRUE(startowned(s, "tcp:0", where)) << readlog(s);
    spit(s.dir + "/blob,prg", noisetext(20000, 5));
    // The reply stream of a load whose stderr is no terminal: the open's
    // reply byte, then per block of 1024 the count (3 bytes), the data, the
    // CRC and the end flag. The flip lands in the data of the fifth block,
    // so that the line stays in step and the close still gets its reply.
    const size_t block = 3 + 1024 + 2;
    relay r;
    ASSERT_TRUE(r.start(static_cast<unsigned>(std::stoul(portof(where))), 1 + 4 * block + 3 + 500));

    localdir local;
    ASSERT_FALSE(local.path.empty());
    const std::string mine = "the user's own copy, older than the server's\n";
    spit(local.path + "/kept", mine);
    result g = vantor({"-d", "tcp:127.0.0.1:" + std::to_string(r.port), "--block", "1024", "get", "blob", "kept"},
                      local.path);
    EXPECT_EQ(g.status, 1);
    EXPECT_EQ(g.err, "vantor: CRC error in a read reply\n");
    EXPECT_TRUE(filetext(local.path + "/kept") == mine) << "a cut load must leave the local file alone";
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path), fs::directory_iterator{}), 1)
        << "no temporary file may be left";
}

TEST(VantorLine, PutCutByACrcErrorSendsTheBlockAgainAndLeavesNoHole)
{
    // On TCP each block goes out before the reply to the one before it. The
    // flip lands in the data of the fourth block: the server refuses it, and
    // the fifth, already on its way, must not be stored behind the third.
    // vantor sends both again from the fourth's place.
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "put -f" : "put");
        server s;
        std::string where;
        ASSERT_TRUE(startowned(s, "tcp:0", where)) << readlog(s);
        const std::string old = noisetext(5000, 9);
        if (replace)
            spit(s.dir + "/blob,prg", old);
        // The request stream before the first block: for a new file the
        // question whether the name is free ("R:blob=blob" on channel 15:
        // open, read and close, 16, 6 and 4 bytes), the question whether the
        // server takes positioned writes (7, 6 and 4 bytes), then the open of
        // "blob.part" or "@:blob" (14 or 11 bytes). Each block is its 10-byte
        // header, 1024 data bytes, the CRC and the trailer.
        const size_t before = (replace ? 11 : 16 + 6 + 4 + 14) + 7 + 6 + 4, block = 10 + 1024 + 2;
        relay r;
        r.toserver = true;
        ASSERT_TRUE(r.start(static_cast<unsigned>(std::stoul(portof(where))), before + 3 * block + 10 + 500));
        localdir local;
        ASSERT_FALSE(local.path.empty());
        const std::string data = noisetext(20000, 6);
        spit(local.path + "/data.bin", data);
        std::vector<std::string> args = {"-d", "tcp:127.0.0.1:" + std::to_string(r.port), "--block", "1024", "put"};
        if (replace)
            args.push_back("-f");
        args.insert(args.end(), {"data.bin", "blob"});
        result p = vantor(args, local.path);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_TRUE(waitlog(s, "Out of order: the file holds 3072 bytes.\n")) << readlog(s);
        EXPECT_TRUE(filetext(s.dir + "/blob,prg") == data) << "the file is whole, without a hole";
        EXPECT_FALSE(fs::exists(s.dir + "/blob.part,prg"));
    }
}

TEST(VantorLine, APutWhoseBlocksFailTheirCrcAgainAndAgainIsDropped)
{
    // From the fourth block on every block fails: vantor gives up after a few
    // tries. A save that fails so is dropped, not closed: a replace's old file
    // stays whole, and a new file's partial one is scratched.
    for (const char *line : {"tcp:0", "pty"}) {
        for (bool replace : {false, true}) {
            SCOPED_TRACE(std::string(line) + (replace ? " put -f" : " put"));
            server s;
            s.binary = VANTORD_TESTHOOKS_BINARY;
            std::string where;
            ASSERT_TRUE(startowned(s, line, where, {}, {"VANTORD_TEST_BADBLOCK=4+"})) << readlog(s);
            const std::string old = noisetext(5000, 9);
            if (replace)
                spit(s.dir + "/blob,prg", old);
            localdir local;
            ASSERT_FALSE(local.path.empty());
            spit(local.path + "/data.bin", noisetext(20000, 6));
            std::string device = where[0] == '/' ? where : "tcp:" + where;
            std::vector<std::string> args = {"-d", device, "--block", "1024", "put"};
            if (replace)
                args.push_back("-f");
            args.insert(args.end(), {"data.bin", "blob"});
            result p = vantor(args, local.path);
            EXPECT_EQ(p.status, 1);
            EXPECT_EQ(p.err, "vantor: put data.bin as blob: 23, CRC ERROR,000,000,000,000\n");
            droppedsave(s, replace, old);
        }
    }
}

TEST(VantorLine, PutWithoutPositionedWritesSendsOneBlockAtATime)
{
    // A server that answers XW with 31 takes no positioned writes: vantor
    // sends each block after the reply to the one before.
    for (const char *line : {"tcp:0", "pty"}) {
        SCOPED_TRACE(line);
        server s;
        s.binary = VANTORD_TESTHOOKS_BINARY;
        std::string where;
        ASSERT_TRUE(startowned(s, line, where, {}, {"VANTORD_TEST_NOPOSITIONED=1"})) << readlog(s);
        localdir local;
        ASSERT_FALSE(local.path.empty());
        const std::string data = noisetext(200000, 7);
        spit(local.path + "/data.bin", data);
        std::string device = where[0] == '/' ? where : "tcp:" + where;
        result p = vantor({"-d", device, "put", "data.bin", "blob"}, local.path);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_TRUE(filetext(s.dir + "/blob,prg") == data);
        EXPECT_EQ(stopserver(s, SIGTERM), 0);
        EXPECT_EQ(readlog(s).find("Unknown command"), std::string::npos) << readlog(s);
        EXPECT_EQ(readlog(s).find("Positioned writes"), std::string::npos) << readlog(s);
    }
}

TEST(VantorLine, PutOnALostLineLeavesNothingUnderTheName)
{
    // The connection goes while the blocks flow: nothing is under the name
    // afterwards, and a replace's old file is whole.
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "put -f" : "put");
        server s;
        std::string where;
        ASSERT_TRUE(startowned(s, "tcp:0", where)) << readlog(s);
        const std::string old = "the old file";
        if (replace)
            spit(s.dir + "/blob,prg", old);
        relay r;
        ASSERT_TRUE(r.start(static_cast<unsigned>(std::stoul(portof(where))), SIZE_MAX));
        localdir local;
        ASSERT_FALSE(local.path.empty());
        spit(local.path + "/data.bin", noisetext(8 << 20, 12));
        std::vector<std::string> args = {"-d", "tcp:127.0.0.1:" + std::to_string(r.port), "--block", "1024", "put"};
        if (replace)
            args.push_back("-f");
        args.insert(args.end(), {"data.bin", "blob"});
        vantorrun v;
        ASSERT_TRUE(spawnvantor(v, args, local.path));
        std::string out, err;
        auto deadline = clock_type::now() + std::chrono::seconds(10);
        while (readlog(s).find("Write [1] 1024 bytes") == std::string::npos && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        r.stop = true;
        EXPECT_EQ(finishvantor(v, out, err), 1);
        // How the loss shows depends on which call meets it (a close, a reset, a broken pipe).
        EXPECT_TRUE(err.rfind("vantor: ", 0) == 0 && std::count(err.begin(), err.end(), '\n') == 1) << err;
        if (replace)
            EXPECT_TRUE(filetext(s.dir + "/blob,prg") == old) << "a replace cut off keeps the old file";
        else
            EXPECT_FALSE(fs::exists(s.dir + "/blob,prg")) << "nothing may stay under the name";
    }
}

TEST(VantorLine, Ipv6Loopback)
{
    int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (probe >= 0)
        close(probe);
    if (!v6)
        GTEST_SKIP() << "this machine has no IPv6 loopback";

    server s;
    std::string where;
    ASSERT_TRUE(startowned(s, "tcp:[::1]:0", where)) << readlog(s);
    ASSERT_EQ(where.substr(0, 6), "[::1]:") << where;
    const std::string target = "tcp:[::1]:" + portof(where);
    localdir local;
    ASSERT_FALSE(local.path.empty());
    const std::string data = noisetext(70000, 3);
    spit(local.path + "/data.bin", data);
    result p = vantor({"-d", target, "put", "data.bin", "blob"}, local.path);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(filetext(s.dir + "/blob,prg") == data);
    result g = vantor({"-d", target, "get", "blob", "copy.bin"}, local.path);
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_TRUE(filetext(local.path + "/copy.bin") == data);
}

// With no --block, a pty or a TCP connection moves the largest block a
// request can ask for; --block still rules. The server logs every count.
TEST(VantorLine, BlockByTheKindOfLine)
{
    for (const char *device : {"pty", "tcp:0"}) {
        SCOPED_TRACE(device);
        server s;
        std::string where;
        ASSERT_TRUE(startowned(s, device, where)) << readlog(s);
        const std::string target = where[0] == '/' ? where : "tcp:127.0.0.1:" + portof(where);
        localdir local;
        ASSERT_FALSE(local.path.empty());
        spit(local.path + "/data.bin", noisetext(70000, 4));
        const struct {
            std::vector<std::string> options;
            const char *count;
        } cases[] = {{{}, "65534"}, {{"--block", "1000"}, "1000"}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.count);
            std::vector<std::string> put = {"-d", target}, get = put;
            put.insert(put.end(), c.options.begin(), c.options.end());
            get.insert(get.end(), c.options.begin(), c.options.end());
            put.insert(put.end(), {"put", "-f", "data.bin", "blob"});
            get.insert(get.end(), {"get", "blob", "copy.bin"});
            result p = vantor(put, local.path);
            ASSERT_EQ(p.status, 0) << p.err;
            result g = vantor(get, local.path);
            ASSERT_EQ(g.status, 0) << g.err;
            EXPECT_TRUE(waitlog(s, std::string("Write [1] ") + c.count + " bytes\n")) << readlog(s);
            EXPECT_TRUE(waitlog(s, std::string("Read [0] ") + c.count + " bytes\n")) << readlog(s);
        }
        EXPECT_EQ(readlog(s).find("1024 bytes\n"), std::string::npos) << "the serial line's block";
        cleanup(s);
    }
}

TEST(VantorLine, ASerialLineGetsOneRequestAtATime)
{
    // On a pty or TCP a load's next read goes out as soon as the reply's
    // count says a full block comes; on a serial line (here a pty that vantor
    // is told is one, as a bridge to a real port is) never before the whole
    // reply is in. -v shows each run: the count is a run of 3 bytes.
    server s;
    std::string where;
    ASSERT_TRUE(startowned(s, "pty", where)) << readlog(s);
    spit(s.dir + "/blob,prg", noisetext(5000, 8));
    localdir local;
    ASSERT_FALSE(local.path.empty());
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "--serial" : "a pty");
        std::vector<std::string> args = {"-d", where, "-v", "--block", "1024", "get", "blob", "copy.bin"};
        if (serial)
            args.insert(args.begin(), "--serial");
        result g = vantor(args, local.path);
        ASSERT_EQ(g.status, 0) << g.err;
        EXPECT_TRUE(filetext(local.path + "/copy.bin") == noisetext(5000, 8));
        std::istringstream lines(g.err);
        std::string line, before;
        int ahead = 0, reads = 0;
        while (std::getline(lines, line)) {
            if (line.rfind("> D2 00 00 04", 0) == 0) {
                reads++;
                // "< 00 FB FB": the count of a full block of 1024, and nothing after it yet.
                ahead += before.size() == 10 && before[0] == '<';
            }
            before = line;
        }
        EXPECT_EQ(reads, 5) << g.err;
        EXPECT_EQ(ahead, serial ? 0 : 4) << g.err;
    }
    cleanup(s);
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

TEST(VantorLine, WaitWantsSeconds)
{
    // A usage error is found before the line is looked for.
    for (const char *bad : {"-1", "x", "2s", "nan", "inf", "86401", ""}) {
        SCOPED_TRACE(bad);
        result r = vantor({"--wait", bad, "-d", "/nonexistent/tty", "status"}, "/");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("vantor: --wait wants seconds from 0 to 86400, not '") + bad +
                             "'\nTry 'vantor --help'.\n");
    }
}
