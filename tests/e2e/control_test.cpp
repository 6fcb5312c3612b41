// control_test.cpp: the control socket of the real server, driven by the real
// vantor while the test plays the client on the line: status, mount and
// unmount, the swap walk, the refusal while a file is open, who may connect,
// the socket's life, bad requests and the place remembered.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "client.h"
#include "game.h"
#include "imagecheck.h"

namespace {

namespace fs = std::filesystem;

// Compared whole with what command() returns, so the closing carriage return is part of the match.
const std::string OK = "00, OK,000,000,000,000\r";

// status holds what finishvantor returned, or -2 when the client could not be started, a value no
// test expects.
struct answer {
    int status;
    std::string out, err;
};

// Runs one client to its end before returning, so a test may look at the server's disk or log
// right after it. Only the test of a foreign user passes a uid; the default -1 goes to spawnvantor
// as it stands.
answer vantorat(const std::string &cwd, const std::vector<std::string> &args, int uid = -1)
{
    vantorrun r;
    answer a{-2, "", ""};
    if (!spawnvantor(r, args, cwd, uid))
        return a;
    a.status = finishvantor(r, a.out, a.err);
    return a;
}

} // namespace

// Outside the unnamed namespace, so it has external linkage and its name must stay unique among
// the sources linked together.
void putgame(const std::string &dir)
{
    putsources(dir);
    buildimage(dir, "game1.d64", 64, {"hello.prg"});
    buildimage(dir, "game2.d64", 64, {"notes.seq"});
    buildimage(dir, "game3.d64", 64, {"big.prg"});
    // The images hold copies by now. With the loose sources gone, a load of HELLO, NOTES or BIG
    // can succeed only from inside an image, which is what disk() relies on.
    for (const auto &[name, text] : sources())
        fs::remove(dir + "/" + name);
    fs::create_directory(dir + "/saves");
    spit(dir + "/AutoSwap.Lst", "# the game's disks\ngame1.d64\n\n  game2.d64  \nmissing.d64\nsaves\ngame3.d64\r\n");
}

namespace {

// Gives each test a fresh server and two ways to it: ctl() runs the real client against the
// control socket, while the other helpers speak the line's protocol in this process. The tests
// change the disk by one way and observe it by the other.
class Control : public ::testing::Test {
protected:
    void SetUp() override
    {
        s.prepare = putgame;
        // The socket's name is relative and comes to lie in the server's own directory, where sock
        // then points.
        ASSERT_TRUE(startserver(s, {"--control", "ctl.sock"})) << readlog(s);
        sock = s.dir + "/ctl.sock";
    }
    void TearDown() override { cleanup(s); }

    answer ctl(const std::vector<std::string> &words)
    {
        std::vector<std::string> args = {"--control", sock};
        args.insert(args.end(), words.begin(), words.end());
        return vantorat(s.dir, args);
    }

    // Gives back the reply byte, or -1 when none came. The tests expect 0x00 for a file to be
    // read, 0x04 for a new file to be written and 0x02 for a command on channel 15. Just one byte
    // is taken, so what follows is still there for readall().
    int open(int ch, const std::string &name)
    {
        sendbytes(s, openreq(ch, name, true));
        bytes r = recvbytes(s, 1);
        return r.size() == 1 ? r[0] : -1;
    }
    // The request, the data, its CRC-8 and a zero byte go out in one send. Success is exactly two
    // zero bytes back; a short reply counts as failure.
    bool write(int ch, const bytes &b)
    {
        bytes req = writereq(ch, b, true);
        req.insert(req.end(), b.begin(), b.end());
        req.push_back(crc8of(b));
        req.push_back(0x00);
        sendbytes(s, req);
        return recvbytes(s, 2) == (bytes{0x00, 0x00});
    }
    // Hides the system's close() within the fixture's tests, so a file descriptor has to be closed
    // there as ::close.
    bool close(int ch)
    {
        sendbytes(s, closereq(ch, true));
        return recvbytes(s, 1) == bytes{0x00};
    }
    // The text travels as the name in an open of channel 15, and the reply is read from that
    // channel. An empty text changes nothing and just fetches the drive's last status.
    std::string command(const std::string &text)
    {
        if (open(15, text) != 0x02)
            return "no reply";
        bytes b = readall(s, 15);
        return std::string(b.begin(), b.end());
    }
    // The whole file the client loads by name, or "none" when it is not there.
    std::string load(const std::string &name)
    {
        // After a refused open the status is fetched and dropped, so that the failure is not left
        // waiting for a later command.
        if (open(0, name) != 0x00) {
            command("");
            return "none";
        }
        // The channel must be closed again after reading: a file still open would make the server
        // refuse the next swap, mount or unmount.
        bytes b = readall(s, 0);
        close(0);
        return std::string(b.begin(), b.end());
    }
    // Which disk the client stands in, by the file only that disk holds.
    std::string disk()
    {
        // Contents are compared, not just presence. In game3 the first two loads give "none",
        // which matches neither source, and the third one decides.
        if (load("HELLO") == sources().at("hello.prg"))
            return "game1";
        if (load("NOTES") == sources().at("notes.seq"))
            return "game2";
        if (load("BIG") == sources().at("big.prg"))
            return "game3";
        return "none";
    }

    server s;
    std::string sock;
};

} // namespace

TEST_F(Control, StatusMountAndUnmount)
{
    struct stat st;
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask takes in the set-id and sticky bits too, so nothing but read and write for the
    // owner passes.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    char real[PATH_MAX];
    // The server reports its directory with links resolved, so the expected text is built from the
    // resolved path and not from s.dir.
    ASSERT_TRUE(realpath(s.dir.c_str(), real));
    answer a = ctl({"status"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_NE(a.out.find("served: the whole host\n"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find(std::string("directory: ") + real + "/\n"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("image: none\n"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("line: " + s.device + ", serving\n"), std::string::npos) << a.out;

    a = ctl({"mount", "game2.d64"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(disk(), "game2");
    // The next listing is the image's.
    ASSERT_EQ(open(0, "$"), 0x00);
    bytes l = readall(s, 0);
    close(0);
    EXPECT_NE(std::string(l.begin(), l.end()).find("\"NOTES\""), std::string::npos);

    // A channel open on the line shows with its bytes so far.
    ASSERT_EQ(open(3, "NOTES"), 0x00);
    a = ctl({"status"});
    EXPECT_NE(a.out.find("image: game2.d64\n"), std::string::npos) << a.out;
    // game2.d64 is the fourth line of the list but disk 2 of 3: comments, blank lines and entries
    // that cannot be mounted are not counted.
    EXPECT_NE(a.out.find("swap: disk 2 of 3 in " + std::string(real) + "/AutoSwap.Lst\n"), std::string::npos)
        << a.out;
    EXPECT_NE(a.out.find("channel 3: file \"notes\" 0 bytes\n"), std::string::npos) << a.out;
    // Has to come before the unmount below, which is refused while a channel has a file open.
    ASSERT_TRUE(close(3));

    a = ctl({"unmount"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(disk(), "none");
    EXPECT_EQ(command("CD:GAME1"), OK);
    EXPECT_EQ(disk(), "game1");

    // Unmount outside an image, and a mount of what is no image, change nothing.
    for (const auto &words : std::vector<std::vector<std::string>>{
             {"mount", "missing.d64"}, {"mount", "saves"}, {"mount", "ctl.sock"}}) {
        // The three names stand for a file that is not there, a directory, and something that
        // exists but is neither, the server's own socket.
        a = ctl(words);
        EXPECT_EQ(a.status, 1) << words[1];
        EXPECT_EQ(disk(), "game1") << words[1];
    }
    ASSERT_EQ(ctl({"unmount"}).status, 0);
    a = ctl({"unmount"});
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.err, "vantor: the client stands in no image\n");
}

TEST_F(Control, SwapWalksTheListAroundAndSaysWhatItSkipped)
{
    // The walk needs a known start: from disk 1 the third "next" wraps from 3 to 1, and the "prev"
    // after it wraps back from 1 to 3.
    ASSERT_EQ(command("CD:GAME1"), OK);
    struct step {
        const char *how;
        const char *to;
        const char *logged;
    } walk[] = {
        {"next", "game2", "Swap to \"game2.d64\" (2 of 3)\n"},
        {"next", "game3", "Swap to \"game3.d64\" (3 of 3)\n"},
        {"next", "game1", "Swap to \"game1.d64\" (1 of 3)\n"},
        {"prev", "game3", "Swap to \"game3.d64\" (3 of 3)\n"},
        {"prev", "game2", "Swap to \"game2.d64\" (2 of 3)\n"},
        {"home", "game1", "Swap to \"game1.d64\" (1 of 3)\n"},
    };
    // The same log line comes up twice in the walk, game2's at the first and fifth steps for
    // example. Searching only past the last match keeps an old line from passing for a new one.
    size_t seen = 0;
    for (const step &w : walk) {
        // The client's last status was a failure; after a swap it reads a ready drive.
        open(0, "NOSUCHFILE");
        answer a = ctl({"swap", w.how});
        EXPECT_EQ(a.status, 0) << w.how << a.err;
        // The numbers count the lines of the file, comment and blank line included, not the
        // entries.
        EXPECT_NE(a.out.find("skipped line 5 \"missing.d64\": missing\n"), std::string::npos) << a.out;
        EXPECT_NE(a.out.find("skipped line 6 \"saves\": a directory\n"), std::string::npos) << a.out;
        // Must be read before disk(), whose failed loads would put their own status in its place.
        EXPECT_EQ(command(""), OK) << w.how;
        std::string log = readlog(s);
        size_t at = log.find(w.logged, seen);
        EXPECT_NE(at, std::string::npos) << w.how << " to " << w.to << "\n" << log;
        // On a miss the position stays, so one failed step does not spoil the search of those
        // after it.
        seen = at == std::string::npos ? seen : at + 1;
        EXPECT_EQ(disk(), w.to) << w.how;
    }
    EXPECT_NE(readlog(s).find("line 5 \"missing.d64\" skipped: missing.\n"), std::string::npos);

    answer a = ctl({"swap", "list"});
    EXPECT_EQ(a.status, 0);
    // The star marks the disk the client stands in, here the first since the walk ended with
    // "home".
    EXPECT_NE(a.out.find("* 1 game1.d64\n  2 game2.d64\n  3 game3.d64\n"), std::string::npos) << a.out;

    // A list given by name replaces the one beside the disks.
    spit(s.dir + "/two.txt", "game3.d64\ngame1.d64\n");
    // game1 comes second in this list, so the client now stands at 2 of 2 without having moved.
    a = ctl({"swap", "list", "two.txt"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_NE(a.out.find("  1 game3.d64\n* 2 game1.d64\n"), std::string::npos) << a.out;
    // No list is named here, yet two.txt still holds: from 2 of 2 the step wraps to game3. By the
    // list beside the disks it would have gone to game2.
    ASSERT_EQ(ctl({"swap", "next"}).status, 0);
    EXPECT_EQ(disk(), "game3");
    EXPECT_NE(readlog(s).find("Swap to \"game3.d64\" (1 of 2)\n"), std::string::npos);

    // Out of every image, there is nothing to swap.
    ASSERT_EQ(ctl({"unmount"}).status, 0);
    a = ctl({"swap", "next"});
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.err, "vantor: the client stands in no image\n");
    EXPECT_EQ(disk(), "none");
}

TEST_F(Control, RefusedWhileAFileIsOpenAndTheSaveEndsWhereItBegan)
{
    ASSERT_EQ(command("CD:GAME1"), OK);
    // The fixed seed gives the same 3000 bytes at each run. They go out in three blocks, with the
    // refusals after the first, so the later two show that the save was not disturbed.
    std::mt19937 rng(7);
    bytes data(3000);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    ASSERT_EQ(open(1, "NEWSAVE"), 0x04);
    ASSERT_TRUE(write(1, bytes(data.begin(), data.begin() + 1000)));
    for (const auto &words : std::vector<std::vector<std::string>>{
             {"swap", "next"}, {"swap", "home"}, {"mount", "game2.d64"}, {"unmount"}}) {
        // "home" is refused as well, although game1 is already the first disk: the open channel
        // decides, not where the request would lead.
        answer a = ctl(words);
        EXPECT_EQ(a.status, 1) << words[0];
        EXPECT_NE(a.err.find("channel 1 has \"newsave\" open"), std::string::npos) << a.err;
    }
    EXPECT_NE(readlog(s).find("Control: swap next refused, channel 1 has \"newsave\" open.\n"), std::string::npos);
    ASSERT_TRUE(write(1, bytes(data.begin() + 1000, data.begin() + 2000)));
    ASSERT_TRUE(write(1, bytes(data.begin() + 2000, data.end())));
    ASSERT_TRUE(close(1));
    EXPECT_EQ(load("NEWSAVE"), std::string(data.begin(), data.end()));
    // Reads the image from the host's side, so the check does not rest on the server's own view of
    // what it saved. The other disk is looked at too, in case part of the save had landed there.
    auto files = extract(s.dir + "/game1.d64");
    EXPECT_TRUE(files["newsave.prg"] == std::string(data.begin(), data.end()));
    EXPECT_EQ(extract(s.dir + "/game2.d64").count("newsave.prg"), 0u);

    // A load under way holds the disk as well, until its close.
    ASSERT_EQ(open(0, "HELLO"), 0x00);
    answer a = ctl({"swap", "next"});
    EXPECT_EQ(a.status, 1);
    EXPECT_NE(a.err.find("channel 0 has \"hello\" open"), std::string::npos) << a.err;
    ASSERT_TRUE(close(0));
    EXPECT_EQ(ctl({"swap", "next"}).status, 0);
    EXPECT_EQ(disk(), "game2");
}

TEST_F(Control, ForeignUserIsRefused)
{
    // Starting the client under another uid takes root; without it the test is skipped and does
    // not fail.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the client as another user";
    // Reachable by anyone, the socket still answers only its own user.
    ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
    // With the directory open to all, the refusal comes from the socket's own mode 0600, when the
    // client connects. The client starts in "/", which does not depend on the test's directory.
    answer a = vantorat("/", {"--control", sock, "status"}, 65534);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.err, "vantor: " + sock + ": Permission denied\n");
    // Now the file mode lets the connection through, so the refusal below has to come from the
    // server's check of the peer's uid.
    ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
    a = vantorat("/", {"--control", sock, "mount", "game2.d64"}, 65534);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.err, "vantor: this server is controlled only by its own user and root\n");
    EXPECT_NE(readlog(s).find("Control: refused a connection of uid 65534.\n"), std::string::npos);
    EXPECT_EQ(disk(), "none");
}

TEST(ControlSocket, StaleOneReplacedLiveOneAndFilesRefused)
{
    server a;
    ASSERT_TRUE(startserver(a, {"--control", "ctl.sock"})) << readlog(a);
    const std::string sock = a.dir + "/ctl.sock";
    std::string out, err;
    // The server under a still runs, so the socket is live and the second start must fail and
    // leave it alone.
    EXPECT_EQ(runvantord({"-d", "pty", "-l", "b.log", "--control", sock}, a.dir, out, err), 1);
    EXPECT_EQ(err, "Unable to make the control socket\n" + sock + ": another server answers there\n");
    // The socket is made before the log is opened, so a start refused here leaves no log file
    // either.
    EXPECT_FALSE(fs::exists(a.dir + "/b.log"));

    // A server killed leaves its socket behind; the next one replaces it.
    kill(a.pid, SIGKILL);
    // The old process has to be gone before the next start, or its socket might still count as
    // live.
    waitexit(a);
    ASSERT_TRUE(fs::exists(sock));
    server b;
    // Replaces the default preparation with nothing, as this server needs no files. It has a
    // directory of its own but uses the socket path in the first one's.
    b.prepare = [](const std::string &) {};
    ASSERT_TRUE(startserver(b, {"--control", sock})) << readlog(b);
    answer st = vantorat(b.dir, {"--control", sock, "status"});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_NE(st.out.find("line: " + b.device), std::string::npos) << st.out;
    // Its orderly end removes it.
    EXPECT_EQ(stopserver(b, SIGTERM), 0);
    // Asserted: a socket left here would let the last start below serve.
    ASSERT_FALSE(fs::exists(sock));
    cleanup(b);

    // A socket deeper than an address can name is still made and reached.
    std::string deep = a.dir + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    // The two directories and "/ctl.sock" add 131 characters to a.dir, while a Unix socket address
    // on Linux has room for 108 bytes. Server and client both have to cope with the longer path.
    fs::create_directories(deep);
    server c;
    c.prepare = [](const std::string &) {};
    ASSERT_TRUE(startserver(c, {"--control", deep + "/ctl.sock"})) << readlog(c);
    EXPECT_EQ(vantorat("/", {"--control", deep + "/ctl.sock", "status"}).status, 0);
    EXPECT_EQ(stopserver(c, SIGTERM), 0);
    EXPECT_FALSE(fs::exists(deep + "/ctl.sock"));
    cleanup(c);

    // A start that fails after the socket was made leaves no socket.
    EXPECT_EQ(runvantord({"-d", "pty", "-l", "/nonexistent/x.log", "--control", "c2.sock"}, a.dir, out, err), 1);
    EXPECT_NE(err.find("Opening logfile"), std::string::npos) << err;
    // The log's directory does not exist, so this start gets as far as making the socket and must
    // take it away again.
    EXPECT_FALSE(fs::exists(a.dir + "/c2.sock"));

    // The path is free after the orderly end above, so this makes a plain file there. A stale
    // socket may be replaced, a file may not, and its text must survive.
    spit(sock, "a user's file");
    EXPECT_EQ(runvantord({"-d", "pty", "-l", "b.log", "--control", sock}, a.dir, out, err), 1);
    EXPECT_EQ(err, "Unable to make the control socket\n" + sock + ": exists and is no socket; not replaced\n");
    EXPECT_EQ(filetext(sock), "a user's file");
    cleanup(a);
}

namespace {

// Returns a connected descriptor that the caller has to close, or -1. The path must fit in
// sun_path, as snprintf cuts what is longer.
int connectto(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends what, then reads until the server closes or ms pass; what came.
std::string talk(const std::string &path, const std::string &what, int ms = 3000)
{
    int fd = connectto(path);
    if (fd < 0)
        return "no connection";
    // MSG_NOSIGNAL turns a connection the server has already closed into an error here; otherwise
    // SIGPIPE would end the whole test program.
    if (!what.empty() && send(fd, what.data(), what.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(what.size())) {
        ::close(fd);
        return "not sent";
    }
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The time left is worked out anew before each poll, so ms limits the whole talk and not
        // each wait.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            // Marks a connection the server did not end in time. It spoils the comparison even
            // when the right answer came first.
            got += "[open]";
            break;
        }
        char b[8192];
        ssize_t r = read(fd, b, sizeof b);
        // End of stream and a read error are treated alike: what came so far is the answer.
        if (r <= 0)
            break;
        got.append(b, static_cast<size_t>(r));
    }
    ::close(fd);
    return got;
}

} // namespace

TEST_F(Control, BadRequestsGetOneLineAndTheConnectionEnds)
{
    // Two cases sit at the limit. 4096 bytes with no newline are refused without waiting for one,
    // and "mount " with 4090 more makes 4096 before its newline, also too long. The last case
    // shows that CR LF is accepted as a line's end.
    struct {
        std::string sent;
        std::string answer;
    } cases[] = {
        {"bogus\n", "error: unknown request\n"},
        {"swap sideways\n", "error: swap takes next, prev, home or list\n"},
        {"status now\n", "error: the request takes no argument\n"},
        {"mount\n", "error: the request needs an argument\n"},
        {"\n", "error: empty request\n"},
        {"mount a\x1b[2Jb\n", "error: control character in the request\n"},
        {std::string(4096, 'x'), "error: request longer than 4096 bytes\n"},
        {"mount " + std::string(4090, 'x') + "\n", "error: request longer than 4096 bytes\n"},
        {"status\r\n", "[status]"},
    };
    for (const auto &c : cases) {
        std::string got = talk(sock, c.sent);
        // The status text varies with the directory and the device, so only its closing "ok" line
        // is compared. A connection left open would end in "[open]" and fail here.
        if (c.answer == "[status]")
            EXPECT_EQ(got.substr(got.size() - 3), "ok\n") << got;
        else
            EXPECT_EQ(got, c.answer) << c.sent.substr(0, 40);
    }
    // A connection that says nothing is dropped after ten seconds; meanwhile
    // the others are served.
    auto start = std::chrono::steady_clock::now();
    int quiet = connectto(sock);
    ASSERT_GE(quiet, 0);
    // Runs while the silent connection is still pending, which shows that it does not hold up
    // others.
    EXPECT_EQ(ctl({"status"}).status, 0);
    std::string got;
    pollfd p{quiet, POLLIN, 0};
    // Waits longer than the server's ten seconds, so a server that never drops the connection
    // fails the checks below instead of hanging the test.
    while (poll(&p, 1, 15000) > 0) {
        char b[256];
        ssize_t r = read(quiet, b, sizeof b);
        if (r <= 0)
            break;
        got.append(b, static_cast<size_t>(r));
    }
    ::close(quiet);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(got, "error: no request within 10 seconds\n");
    // The clock started before the connection was made. Half a second of slack below and three
    // above allow for timer and machine delays.
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 13.0);
}

namespace {

// The served tree is tree/ below the directory: a disk, a link out of the
// tree, and a list that names what lies outside; the game's disks beside it.
void puttree(const std::string &dir)
{
    putgame(dir);
    fs::create_directory(dir + "/tree");
    fs::copy_file(dir + "/game1.d64", dir + "/tree/inside.d64");
    fs::create_symlink("../game2.d64", dir + "/tree/link.d64");
    spit(dir + "/tree/autoswap.lst", "inside.d64\n../game2.d64\n../../game3.d64\nlink.d64\n/inside.d64\n");
}

} // namespace

TEST(ControlRoot, NothingOutsideTheServedTree)
{
    server s;
    s.prepare = puttree;
    ASSERT_TRUE(startserver(s, {"--root", "tree", "--control", "ctl.sock"})) << readlog(s);
    const std::string sock = s.dir + "/ctl.sock";
    auto ctl = [&](const std::vector<std::string> &words) {
        std::vector<std::string> args = {"--control", sock};
        args.insert(args.end(), words.begin(), words.end());
        return vantorat(s.dir, args);
    };
    answer a = ctl({"status"});
    // With a root set, the client's directory is shown from the tree's top, not by its path on the
    // host.
    EXPECT_NE(a.out.find("directory: /\n"), std::string::npos) << a.out;
    struct {
        std::vector<std::string> words;
        std::string err;
    } refused[] = {
        {{"mount", "../game2.d64"}, "vantor: \"../game2.d64\": outside the served tree\n"},
        {{"mount", s.dir + "/game2.d64"}, "vantor: \"" + s.dir + "/game2.d64\": missing\n"},
        {{"mount", "link.d64"}, "vantor: \"link.d64\": no regular file\n"},
        {{"swap", "list", "../tree/../../x"}, "vantor: \"../tree/../../x\": outside the served tree\n"},
        {{"swap", "list", "../AutoSwap.Lst"}, "vantor: \"../AutoSwap.Lst\": outside the served tree\n"},
    };
    // An absolute host path is looked up below the tree's top, so it is "missing", while a path
    // that climbs out with ".." is refused as outside. The link fails for being a link, even
    // though it leads to a real disk.
    for (const auto &r : refused) {
        a = ctl(r.words);
        EXPECT_EQ(a.status, 1) << r.words[1];
        EXPECT_EQ(a.err, r.err);
    }
    // The client has to stand in a disk beside the list, so that the list is found and the star
    // has a place.
    ASSERT_EQ(ctl({"mount", "inside.d64"}).status, 0);
    a = ctl({"swap", "list"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_NE(a.out.find("skipped line 2 \"../game2.d64\": outside the served tree\n"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("skipped line 3 \"../../game3.d64\": outside the served tree\n"), std::string::npos);
    EXPECT_NE(a.out.find("skipped line 4 \"link.d64\": no regular file\n"), std::string::npos) << a.out;
    // "/" is the tree's top: the same disk again.
    EXPECT_NE(a.out.find("* 1 inside.d64\n  2 /inside.d64\n"), std::string::npos) << a.out;
    cleanup(s);
}

TEST(ControlRemember, TheNextStartEntersThePlaceOfTheLastEnd)
{
    server s;
    s.prepare = putgame;
    ASSERT_TRUE(startserver(s, {"--remember"})) << readlog(s);
    sendbytes(s, openreq(15, "CD:GAME2", true));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x02});
    // Reads the command's reply to its end, so the change of disk is done before the server is
    // stopped.
    readall(s, 15);
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    // Takes the log's four-character ending off and puts ".where" in its place: "x.log" would give
    // "x.where".
    std::string state = s.logpath.substr(0, s.logpath.size() - 4) + ".where";
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(s.dir.c_str(), real));
    // The place is kept in two parts, the host directory and the image within it. The server
    // writes it by its orderly end.
    EXPECT_EQ(filetext(state), std::string("directory ") + real + "/\nimage game2.d64\n");

    // The same log and state, a new server in a directory elsewhere.
    server t;
    t.prepare = [](const std::string &) {};
    // This server has another log, so the state file is named outright instead of being derived
    // from the log's path.
    ASSERT_TRUE(startserver(t, {"--remember=" + state})) << readlog(t);
    EXPECT_TRUE(waitlog(t, std::string("Remembered \"") + real + "/game2.d64\".\n")) << readlog(t);
    // NOTES exists only inside game2.d64, so an open that succeeds shows that the server entered
    // the image and did not merely log it.
    sendbytes(t, openreq(0, "NOTES", true));
    EXPECT_EQ(recvbytes(t, 1), bytes{0x00});
    EXPECT_EQ(stopserver(t, SIGTERM), 0);

    // Without the option nothing is remembered or entered.
    server u;
    u.prepare = [](const std::string &) {};
    ASSERT_TRUE(startserver(u)) << readlog(u);
    sendbytes(u, openreq(0, "NOTES", true));
    // The same open as above, but from a plain start, must fail: the state file has no effect
    // unless the option is given.
    EXPECT_NE(recvbytes(u, 1), bytes{0x00});
    EXPECT_EQ(readlog(u).find("Remembered"), std::string::npos);
    cleanup(u);
    cleanup(t);
    cleanup(s);
}

TEST_F(Control, ClientTakesTheSocketFromTheEnvironmentAndRefusesMisuse)
{
    ASSERT_EQ(command("CD:GAME1"), OK);
    // Set in the test's own environment for the client to inherit. It is unset again before the
    // checks, so neither the cases below nor later tests see it.
    setenv("VANTOR_CONTROL", sock.c_str(), 1);
    answer a = vantorat(s.dir, {"swap", "next"});
    // status stays the line's without --control: here a line that is not there.
    answer st = vantorat(s.dir, {"-d", s.dir + "/noline", "--wait", "0", "status"});
    unsetenv("VANTOR_CONTROL");
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_NE(a.out.find("Swap to \"game2.d64\" (2 of 3)\n"), std::string::npos) << a.out;
    EXPECT_EQ(disk(), "game2");
    EXPECT_EQ(st.status, 1);
    EXPECT_NE(st.err.find(s.dir + "/noline"), std::string::npos) << st.err;
    EXPECT_EQ(st.out, "");

    // Status 2 is for a command line the client rejects as misuse, 1 for a proper request that
    // found no socket. The first case relies on VANTOR_CONTROL being unset by now.
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"mount", "game1.d64"}, 2, "mount is a control request: give --control SOCKET or set VANTOR_CONTROL"},
        {{"--control", sock, "swap", "sideways"}, 2, "usage: vantor --control SOCKET swap next|prev|home|list"},
        {{"--control", sock, "status", "now"}, 2, "usage: vantor --control SOCKET status"},
        {{"--control", sock, "-d", s.device, "status"}, 2, "--control takes no line options"},
        {{"--control", sock, "ls"}, 2, "unknown control request 'ls'"},
        {{"--control", s.dir + "/none.sock", "status"}, 1,
         s.dir + "/none.sock: no control socket there (is vantord running with --control?)"},
    };
    for (const auto &c : cases) {
        a = vantorat(s.dir, c.args);
        EXPECT_EQ(a.status, c.status) << c.err;
        EXPECT_NE(a.err.find(c.err), std::string::npos) << a.err;
    }
    // The cases include a mount of game1.d64, so a client still in game2 shows that the refused
    // request had no effect.
    EXPECT_EQ(disk(), "game2");
}
