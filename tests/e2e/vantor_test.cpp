// vantor_test.cpp: the host-side client against the real server: saving and
// loading byte for byte, listings, disk commands, exit statuses and the
// progress line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "client.h"
#include "imagecheck.h"
#include "version.h"

namespace fs = std::filesystem;

namespace {

// Runs the real vantor client as a child process and checks its exit status, its output and the
// files it leaves on both sides. The fixture starts a server on a pty, links that pty into a
// temporary directory, and runs the client there with the link as its device. A test then compares
// the client's directory with the server's own, s.dir. Each run is a new client process, so what
// carries over from one run to the next, such as the current directory or the pending status line,
// is held by the server. The order of the runs within a test therefore matters.
struct outcome {
    int status = -1;
    std::string out, err;
};

// Appends whatever can be read now. On the non-blocking descriptors used here the loop ends when
// nothing is waiting, at end of file or on an error, and the caller cannot tell which; the end of
// the client is learned from waitpid instead.
void drainfd(int fd, std::string &to)
{
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        to.append(buf, static_cast<size_t>(n));
}

// Runs vantor with args in cwd; stderr goes to a terminal when ttyerr is set.
outcome runvantor(const std::vector<std::string> &args, const std::string &cwd, bool ttyerr = false)
{
    outcome o;
    std::vector<std::string> argv = {VANTOR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto av = cstrings(argv);
    int po[2], pe[2];
    // Close-on-exec applies to the original pipe ends. The copies that dup2 puts on 1 and 2 do not
    // carry the flag, so the client keeps just those two.
    if (pipe2(po, O_CLOEXEC) < 0 || pipe2(pe, O_CLOEXEC) < 0)
        return o;
    int errmaster = -1;
    std::string errslave;
    if (ttyerr && (errmaster = newpty(errslave)) < 0)
        return o;
    pid_t pid = fork();
    if (pid == 0) {
        // O_NOCTTY keeps the pty from becoming the child's controlling terminal; it is there just
        // to make stderr a terminal.
        int e = ttyerr ? open(errslave.c_str(), O_RDWR | O_NOCTTY) : pe[1];
        dup2(po[1], 1);
        dup2(e, 2);
        // A failed chdir or execv ends in 127, which no test expects, so it cannot pass for one of
        // the client's own results 0, 1 and 2. _exit leaves the test runner's copied buffers and
        // exit handlers alone.
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        execv(av[0], av.data());
        _exit(127);
    }
    close(po[1]);
    close(pe[1]);
    int readerr = ttyerr ? errmaster : pe[0];
    // Both streams are drained on every turn, ready or not. A blocking read on a silent one would
    // hold up the other stream and the deadline check as well.
    fcntl(po[0], F_SETFL, O_NONBLOCK);
    fcntl(readerr, F_SETFL, O_NONBLOCK);
    // Read while it runs: a full pipe or pty would stop the client mid-transfer.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int st = 0;
    for (;;) {
        pollfd p[2] = {{po[0], POLLIN, 0}, {readerr, POLLIN, 0}};
        // The result is not needed: the call just paces the loop, and its 5 ms limit makes sure
        // the exit and the deadline are looked at even when the client is silent.
        poll(p, 2, 5);
        drainfd(po[0], o.out);
        drainfd(readerr, o.err);
        // The client may write between the drain above and its exit, so what it wrote last is
        // still in the pipe here and is fetched by the drains after the loop.
        if (waitpid(pid, &st, WNOHANG) == pid)
            break;
        // A client that hangs is killed after 20 s, and the blocking waitpid then reaps it. Death
        // by a signal is no normal exit, so the status comes out as -1.
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
    }
    drainfd(po[0], o.out);
    drainfd(readerr, o.err);
    close(po[0]);
    close(pe[0]);
    if (errmaster >= 0)
        close(errmaster);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

class Vantor : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(startlinked(s, local, device)) << readlog(s);
    }
    void TearDown() override
    {
        cleanup(s);
        std::error_code ec;
        fs::remove_all(local, ec);
    }

    // Runs vantor on the server's pty, through its link, in the local directory.
    outcome vantor(std::vector<std::string> args, bool ttyerr = false)
    {
        // The device option goes in front, so a test's own list may start with options or with the
        // command.
        args.insert(args.begin(), {"-d", device});
        return runvantor(args, local, ttyerr);
    }

    server s;
    std::string device; // the link to the server's pty
    std::string local;  // the client's own working directory
};

} // namespace

// Checks the served file between the put and the get, so a fault in saving is not hidden by a
// matching fault in loading. All cases save to the same name, which is why put needs -f from the
// second one on.
TEST_F(Vantor, PutAndGetByteForByte)
{
    // The sizes are chosen against the block: 3000 at 1000 is exactly three blocks, 65534 * 2 + 7
    // = 131075 is two of the largest blocks and 7 bytes more, and 300 at 1 takes 300 blocks.
    struct transfer {
        size_t size;
        std::vector<std::string> options;
    } cases[] = {
        {70000, {}},                         // blocks of the default size and a short one
        {3000, {"--block", "1000"}},         // ends exactly at a block
        {0, {}},                             // nothing to read: the server's empty block
        {65534 * 2 + 7, {"--block", "65534", "--plain"}},
        {300, {"--plain", "--block", "1"}},  // one byte a request
    };
    // A new seed for each case makes the contents differ, so a blob or copy.bin left over from the
    // case before cannot pass for the new one.
    unsigned seed = 1;
    for (const transfer &c : cases) {
        std::string label = "size " + std::to_string(c.size);
        for (auto &o : c.options)
            label += " " + o;
        SCOPED_TRACE(label);
        const std::string data = noisetext(c.size, seed++);
        spit(local + "/data.bin", data);
        std::vector<std::string> put = c.options, get = c.options;
        put.insert(put.end(), {"put", "-f", "data.bin", "blob"});
        get.insert(get.end(), {"get", "blob", "copy.bin"});
        outcome p = vantor(put);
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_TRUE(filetext(s.dir + "/blob,prg") == data);
        outcome g = vantor(get);
        ASSERT_EQ(g.status, 0) << g.err;
        EXPECT_TRUE(filetext(local + "/copy.bin") == data);
        EXPECT_EQ(p.err + g.err, "") << "no progress line when stderr is no terminal";
    }
    // To stdout, and with the default local name.
    outcome g = vantor({"get", "blob", "-"});
    // The blob is still the one from the last case, 300 bytes; with "-" nothing but the file's
    // bytes may reach stdout.
    EXPECT_EQ(g.status, 0);
    EXPECT_TRUE(g.out == filetext(s.dir + "/blob,prg"));
    // No local name is given, so it is made from the remote one: "0:blob,p" loses its drive prefix
    // and its type and becomes "blob".
    EXPECT_EQ(vantor({"get", "0:blob,p"}).status, 0);
    EXPECT_TRUE(fs::exists(local + "/blob"));
}

// Follows failures from the server's status line to the client's stderr and exit status 1, and
// checks that the file which was to be overwritten is still the old one, on the server as well as
// locally.
TEST_F(Vantor, FailuresReportTheStatusLine)
{
    spit(local + "/a.txt", "first");
    ASSERT_EQ(vantor({"put", "a.txt", "note"}).status, 0);
    spit(local + "/a.txt", "second");
    outcome o = vantor({"put", "a.txt", "note"});
    EXPECT_EQ(o.status, 1);
    // Both names appear because the saved name differs from the local one; where they are the
    // same, the message has no "as" part.
    EXPECT_EQ(o.err, "vantor: put a.txt as note: 63, FILE EXISTS,000,000,000,000\n"
                     "vantor: use put -f to replace it\n");
    EXPECT_EQ(filetext(s.dir + "/note,prg"), "first");
    // -r is recursive, as in every copy tool: it must not replace.
    o = vantor({"put", "-r", "a.txt", "note"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(filetext(s.dir + "/note,prg"), "first");
    ASSERT_EQ(vantor({"put", "-f", "a.txt", "note"}).status, 0);
    EXPECT_EQ(filetext(s.dir + "/note,prg"), "second");
    spit(local + "/a.txt", "third");
    ASSERT_EQ(vantor({"put", "--replace", "a.txt", "note"}).status, 0);
    EXPECT_EQ(filetext(s.dir + "/note,prg"), "third");

    spit(local + "/kept", "old");
    o = vantor({"get", "nosuch", "kept"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vantor: get nosuch: 62, FILE NOT FOUND,000,000,000,000\n");
    EXPECT_EQ(filetext(local + "/kept"), "old") << "a failed load leaves the local file alone";
    // A fifth entry would be a partial or temporary file left behind by the failed get.
    EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator{}), 4)
        << "a.txt, kept, the link and its lock";

    // A status line that reports an error goes to stderr with the command in front, and stdout
    // stays empty; a good one goes to stdout, as "cmd i" shows in the next test.
    o = vantor({"cmd", "x"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vantor: cmd x: 31, UNKNOWN COMMAND,000,000,000,000\n");
    EXPECT_EQ(o.out, "");
    // Reading the status line to its end resets it, as on the client.
    o = vantor({"status"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "00, OK,000,000,000,000\n");
    // 01 is also the code of a successful scratch, so the code alone does not decide: the count
    // after the text is 000, and that makes it a failure.
    o = vantor({"rm", "nosuch"});
    EXPECT_EQ(o.status, 1) << "a scratch that removes nothing fails";
    EXPECT_EQ(o.err, "vantor: rm nosuch: 01, FILES SCRATCHED,000,000,000,000\n"
                     "vantor: nothing was removed\n");
}

// Walks through one directory's life. The cd outlasts the client run that sent it, so the steps
// between "cd games" and "cd .." act inside games.
TEST_F(Vantor, DirectoriesAndCommands)
{
    outcome o = vantor({"cmd", "i"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "00, OK,000,000,000,000\n");
    EXPECT_EQ(vantor({"md", "games"}).status, 0);
    EXPECT_TRUE(fs::is_directory(s.dir + "/games"));
    EXPECT_EQ(vantor({"cd", "games"}).status, 0);
    spit(local + "/x", "x");
    ASSERT_EQ(vantor({"put", "x", "inside"}).status, 0);
    EXPECT_TRUE(fs::exists(s.dir + "/games/inside,prg"));
    // Rename and copy go as the text of a command.
    EXPECT_EQ(vantor({"cmd", "c:spare=inside"}).out, "00, OK,000,000,000,000\n");
    // The new name stands before the equals sign: inside is copied to spare, then spare is renamed
    // to gone. Removing gone leaves inside, which is what makes the later rd fail as not empty.
    EXPECT_EQ(vantor({"cmd", "r:gone=spare"}).out, "00, OK,000,000,000,000\n");
    EXPECT_EQ(filetext(s.dir + "/games/gone,prg"), "x");
    EXPECT_EQ(vantor({"rm", "gone"}).status, 0);
    EXPECT_EQ(vantor({"rd", "games"}).status, 1) << "not from inside: no such entry here";
    EXPECT_EQ(vantor({"cd", ".."}).status, 0);
    o = vantor({"rd", "games"});
    EXPECT_EQ(o.status, 1) << "not empty";
    EXPECT_NE(o.err.find("vantor: "), std::string::npos);
    // The path before the colon reaches into games from its parent, so the last file can go
    // without another cd; after that rd succeeds.
    EXPECT_EQ(vantor({"rm", "/games/:inside"}).status, 0);
    EXPECT_EQ(vantor({"rd", "games"}).status, 0);
    EXPECT_FALSE(fs::exists(s.dir + "/games"));
}

// The client turns \xNN in its argument into a byte and prints answers that are not plain text the
// same way, so binary commands can be sent and checked as text.
TEST_F(Vantor, MemoryReadAndTheClock)
{
    // A zero byte in the address goes over as a write to channel 15.
    outcome o = vantor({"cmd", "m-r\\x00\\xc0\\x03"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The address goes low byte first, so 00 C0 is $C000, and 03 is the count. Each byte prints as
    // four characters, so three bytes make 12 and a newline; the 13-byte answer below comes to 53.
    EXPECT_EQ(o.out, "\\x00\\x00\\x00\n");
    EXPECT_EQ(vantor({"status"}).out, "00, OK,000,000,000,000\n") << "the answer is read once";
    // A count of 13 is no line end: the client ends the write with one of its own.
    EXPECT_EQ(vantor({"cmd", "m-r\\x00\\xc0\\x0d"}).out.size(), 13 * 4 + 1);
    // Without a count one byte is read; C6 E5 is address $E5C6.
    o = vantor({"cmd", "m-r\\xc6\\xe5"});
    EXPECT_EQ(o.out, "\\x00\n");
    EXPECT_EQ(vantor({"cmd", "m-w\\x00\\x05\\x01\\xea"}).out, "00, OK,000,000,000,000\n");
    o = vantor({"cmd", "m-e\\x00\\x05"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vantor: cmd m-e\\x00\\x05: 31, UNKNOWN COMMAND,000,000,000,000\n");
    // The log shows the addresses as the server understood them, which the zero bytes in the
    // answers could not prove.
    EXPECT_TRUE(waitlog(s, "Memory read $C000, 3 bytes\n")) << readlog(s);
    EXPECT_TRUE(waitlog(s, "Memory read $E5C6, 1 bytes\n")) << readlog(s);
    EXPECT_TRUE(waitlog(s, "Memory write $0500, 1 bytes\n")) << readlog(s);

    // The time itself cannot be known beforehand, so the patterns check form and ranges. Four
    // backslashes in the source are one literal backslash in the output. The last two forms are
    // eight bytes each: t-rd allows any hex digits in the middle six, while t-rb has decimal
    // digits there.
    struct {
        const char *cmd, *pattern;
    } clocks[] = {
        {"t-ra", "[A-Z]{3}\\. \\d\\d/\\d\\d/\\d\\d (0[1-9]|1[0-2]):[0-5]\\d:[0-6]\\d [AP]M\n"},
        {"t-ri", "20\\d\\d-\\d\\d-\\d\\dT[0-2]\\d:[0-5]\\d:[0-6]\\d [A-Z]{3}\n"},
        {"t-rd", "\\\\x0[0-6](\\\\x[0-9A-F]{2}){6}\\\\x0[01]\n"},
        {"t-rb", "\\\\x0[0-6]\\\\x\\d\\d\\\\x[01]\\d\\\\x[0-3]\\d\\\\x[01]\\d\\\\x[0-5]\\d\\\\x[0-6]\\d\\\\x0[01]\n"},
    };
    for (const auto &c : clocks) {
        SCOPED_TRACE(c.cmd);
        o = vantor({"cmd", c.cmd});
        EXPECT_EQ(o.status, 0) << o.err;
        // regex_match has to cover the whole output, newline included, so extra text before or
        // after the clock fails.
        EXPECT_TRUE(std::regex_match(o.out, std::regex(c.pattern))) << o.out;
    }
    o = vantor({"cmd", "t-wa"});
    EXPECT_EQ(o.status, 1) << "the server never sets the host's clock";

    // One hex digit after \x is too few. The client rejects that itself, hence status 2 and not
    // the 1 of a command the server refused.
    o = vantor({"cmd", "m-r\\x0"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("a backslash is followed by"), std::string::npos) << o.err;
}

TEST_F(Vantor, Listings)
{
    // 1000 bytes fall just short of four 254-byte blocks (1016), so the listing rounds them up to
    // 4.
    spit(s.dir + "/hello,prg", std::string(1000, 'x'));
    spit(s.dir + "/ReadMe.txt", "r");
    fs::create_directory(s.dir + "/Sub");
    outcome o = vantor({"ls", "h*"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "1 \"                \" win32\n"
                     "4    \"hello\"            prg\n"
                     "4 blocks used.\n");
    // Host capitals come back as they are, through the server's own tables.
    o = vantor({"--plain", "ls", "*=b"});
    // The "=b" part of the pattern picks out directories: Sub is listed and the program file is
    // not.
    EXPECT_NE(o.out.find("0    \"Sub\"              dir\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("hello"), std::string::npos);

    // The pattern asks for an "e" in second place and at least five characters, so hello and
    // ReadMe match and Sub does not.
    o = vantor({"ls", "--raw", "?e???*"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::istringstream lines(o.out);
    std::string header, head, hello, readme, rest;
    std::getline(lines, header);
    std::getline(lines, head);
    std::getline(lines, hello);
    std::getline(lines, readme);
    // There must be exactly four lines, the header, the column heads and two rows; a fifth would
    // be a file the pattern should have kept out.
    EXPECT_FALSE(std::getline(lines, rest)) << o.out;
    EXPECT_EQ(head.substr(0, 10), "head  ----");
    // The order is the host's; sort the two rows by name.
    if (hello.find("hello") == std::string::npos)
        std::swap(hello, readme);
    // Columns are compared by position, and what lies between 27 and 46 is left unchecked. A row
    // shorter than 46 characters makes substr throw, which also fails the test.
    EXPECT_EQ(hello.substr(0, 27), "file  -rw- F1       1000 20") << hello;
    EXPECT_EQ(hello.substr(46), "prg   \"hello\"");
    EXPECT_EQ(readme.substr(46), "txt   \"ReadMe\"") << readme;
    o = vantor({"ls", "--raw", "*=t*"});
    // Three line ends are the header, the column heads and the one row of type txt.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 3) << o.out;
    EXPECT_NE(o.out.find("\"ReadMe\""), std::string::npos);
}

// Runs the same kind of transfer with stderr on a pty and on a pipe; the progress line may appear
// only on the pty.
TEST_F(Vantor, ProgressOnlyOnATerminal)
{
    spit(local + "/big", noisetext(100000, 7));
    // At 8192 a block, 100000 bytes take 13 blocks, so there are states before the last in which a
    // remaining time can show. 100000 / 1024 is 97.66, printed as 97.7 KiB.
    outcome p = vantor({"--block", "8192", "put", "big"}, true);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.err.find("\r97.7 KiB / 97.7 KiB  100%  "), std::string::npos) << p.err;
    EXPECT_NE(p.err.find(" left"), std::string::npos);
    outcome g = vantor({"--block", "8192", "get", "big", "back"}, true);
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_NE(g.err.find("\r97.7 KiB / 97.7 KiB  100%  "), std::string::npos) << "the size comes from a raw listing";
    EXPECT_EQ(vantor({"get", "big", "again"}).err, "");
    EXPECT_TRUE(filetext(local + "/back") == filetext(local + "/big"));
}

TEST_F(Vantor, VerboseShowsEveryExchange)
{
    outcome o = vantor({"-v", "status"});
    // The 25 characters compared end after the first hex digit of the read request, so the rest of
    // that request is left open.
    EXPECT_EQ(o.status, 0);
    // The open of channel 15 with an empty name and its reply, the read, the close.
    EXPECT_EQ(o.err.substr(0, 25), "> CF 0F 00 14 00\n< 02\n> D") << o.err;
    EXPECT_NE(o.err.find("> C3 0F A0 00\n< 00\n"), std::string::npos) << o.err;
}

// Needs no server, so it uses no fixture. Status 2 means the command line was wrong, 1 that a
// proper command failed.
TEST(VantorUsage, ExitStatusTwo)
{
    // The limits tried here, 0 and 65535, lie just outside the smallest and largest block that the
    // transfer test uses, 1 and 65534.
    struct usecase {
        std::vector<std::string> args;
        const char *why;
    } cases[] = {
        {{}, "no command"},
        {{"frob"}, "unknown command"},
        {{"--frob", "ls"}, "unknown option"},
        {{"ls", "-d"}, "option without its value"},
        {{"--block", "0", "ls"}, "block too small"},
        {{"--block", "65535", "ls"}, "block too large"},
        {{"--block", "12x", "ls"}, "block not a number"},
        {{"--raw", "get", "a"}, "option of another command"},
        {{"get"}, "too few arguments"},
        {{"cd", "a", "b"}, "too many arguments"},
        {{"get", "a*"}, "a pattern needs a FILE"},
        {{"get", "a", "b", "nosuchdir"}, "several names need a local directory last"},
        {{"-f", "ls"}, "replace given to ls"},
        {{"get", "-r", "a", "tmp"}, "recursive given to get"},
        {{"md", ""}, "an empty argument"},
    };
    // The device does not exist: a usage error must be found before it is opened.
    for (const usecase &c : cases) {
        SCOPED_TRACE(c.why);
        // Were the device opened first, its failure would end the run with status 1, as the last
        // check of this test shows, and the comparison with 2 would catch it.
        std::vector<std::string> args = {"-d", "/nonexistent/tty"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        outcome o = runvantor(args, "/");
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find("vantor"), std::string::npos);
    }
    outcome h = runvantor({"--help"}, "/");
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("put [-f] FILE [NAME]"), std::string::npos);
    EXPECT_NE(h.out.find("put [-f] [-r] FILE..."), std::string::npos);
    EXPECT_NE(h.out.find("get PATTERN... DIR"), std::string::npos);
    outcome v = runvantor({"--version"}, "/");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "vantor " VANTORD_VERSION "\n");
    std::string dout, derr;
    runvantord({"--version"}, "/", dout, derr);
    // Comparing from the first space on leaves out the program's name, so just the version has to
    // agree.
    EXPECT_EQ(dout.substr(dout.find(' ')), " " VANTORD_VERSION "\n") << "the server's version is the client's";
    outcome d = runvantor({"--wait", "0", "-d", "/nonexistent/tty", "status"}, "/");
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "vantor: /nonexistent/tty: No such file or directory\n");
}

// Removes the same file twice: the code is 01 both times, and the count, 001 and then 000, decides
// between success and failure.
TEST_F(Vantor, ScratchInAnImageCountsItsFiles)
{
    putsources(s.dir);
    ASSERT_TRUE(buildimage(s.dir, "t.d64", 64, {"hello.prg", "notes.seq"}));
    ASSERT_EQ(vantor({"cd", "t.d64"}).status, 0);
    // The image reports "01, FILES SCRATCHED,001": one file went.
    outcome o = vantor({"rm", "hello"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    o = vantor({"ls"});
    EXPECT_EQ(o.out.find("hello"), std::string::npos) << o.out;
    o = vantor({"rm", "hello"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vantor: rm hello: 01, FILES SCRATCHED,000,000,000,000\n"
                     "vantor: nothing was removed\n");
}

TEST_F(Vantor, RefusedBlockReportsTheStatusLine)
{
    // A D64 holds 664 blocks of 254 bytes: 200,000 bytes do not fit.
    ASSERT_TRUE(buildimage(s.dir, "t.d64", 64, {}));
    ASSERT_EQ(vantor({"cd", "t.d64"}).status, 0);
    // 664 * 254 is 168,656 bytes. At 4096 a block, 41 blocks make 167,936 and a 42nd would pass
    // the limit, so the refusal comes in the middle of a transfer that began well.
    spit(local + "/greeting", noisetext(200000, 3));
    outcome o = vantor({"--block", "4096", "put", "greeting"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vantor: put greeting: 72, PARTITION FULL,000,000,000,000\n");
}

TEST_F(Vantor, SavedNamesTypesAndCuts)
{
    // Each file holds its own name, so contents saved under a wrong name would show.
    for (const char *f : {"game.prg", "notes.SEQ", "data.usr", "readme.txt", "averyveryverylongfilename.txt"})
        spit(local + "/" + f, f);
    outcome o = vantor({"put", "game.prg", "notes.SEQ", "data.usr", "readme.txt", "averyveryverylongfilename.txt"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The cut is reported but is no failure. It also takes the .txt away, and the file is saved
    // with type prg.
    EXPECT_EQ(o.err, "vantor: saved averyveryverylongfilename.txt as averyveryverylon (a name holds 16 characters)\n");
    EXPECT_EQ(filetext(s.dir + "/game,prg"), "game.prg");
    // prg, seq and usr endings, in either case, become the file's type and leave the name; another
    // ending such as .txt stays in the name and the type is prg.
    EXPECT_EQ(filetext(s.dir + "/notes,seq"), "notes.SEQ");
    EXPECT_EQ(filetext(s.dir + "/data,usr"), "data.usr");
    EXPECT_EQ(filetext(s.dir + "/readme.txt,prg"), "readme.txt");
    EXPECT_EQ(filetext(s.dir + "/averyveryverylon,prg"), "averyveryverylongfilename.txt");
    o = vantor({"ls", "*=s"});
    EXPECT_NE(o.out.find("\"notes\"            seq"), std::string::npos) << o.out;
    // A NAME given keeps its say, and the second argument is no local file.
    o = vantor({"put", "game.prg", "other,s"});
    // The ",s" in the given name outweighs the local .prg ending.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(filetext(s.dir + "/other,seq"), "game.prg");
}

TEST_F(Vantor, SeveralFilesGoOnPastAFailure)
{
    spit(local + "/one", "1");
    spit(local + "/two", "22");
    spit(s.dir + "/two,prg", "old");
    outcome o = vantor({"put", "one", "missing", "two", "three"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vantor: put missing: No such file or directory\n"
                     "vantor: put two: 63, FILE EXISTS,000,000,000,000\n"
                     "vantor: use put -f to replace it\n"
                     "vantor: put three: No such file or directory\n");
    EXPECT_EQ(filetext(s.dir + "/one,prg"), "1");
    EXPECT_EQ(filetext(s.dir + "/two,prg"), "old");
    EXPECT_FALSE(fs::exists(s.dir + "/two.part,prg")) << "nothing is left of the refused save";
    // Saved together, a file whose partial name a put cut off earlier left
    // is told so and the rest are saved; that file is left alone.
    spit(local + "/four", "4");
    spit(local + "/five", "5");
    spit(s.dir + "/four.part,prg", "cut");
    o = vantor({"put", "four", "five"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vantor: put four: 63, FILE EXISTS,000,000,000,000\n"
                     "vantor: four.part is left from a put that was cut off; vantor rm removes it\n");
    EXPECT_EQ(filetext(s.dir + "/five,prg"), "5");
    EXPECT_EQ(filetext(s.dir + "/four.part,prg"), "cut");
    EXPECT_FALSE(fs::exists(s.dir + "/four,prg"));
    spit(local + "/three", "333");
    o = vantor({"put", "-f", "one", "two", "three"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "") << "no progress when stderr is no terminal";
    EXPECT_EQ(filetext(s.dir + "/two,prg"), "22");
    EXPECT_EQ(filetext(s.dir + "/three,prg"), "333");
    // A line that fails ends the run: every further request would fail too.
    // A directory is no line; what is said of it is said once.
    outcome one = runvantor({"-d", local, "put", "-f", "one"}, local);
    o = runvantor({"-d", local, "put", "-f", "one", "two", "three"}, local);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(one.err, "");
    EXPECT_EQ(o.err, one.err);
        // A directory without -r is reported and the rest still go.
    fs::create_directory(local + "/adir");
    o = vantor({"put", "-f", "adir", "one"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vantor: put adir: a directory (put -r saves a tree)\n");
}

TEST_F(Vantor, TreesGoOverAsTheyAre)
{
    fs::create_directories(local + "/tree/sub/deeper");
    fs::create_directories(local + "/tree/empty");
    spit(local + "/tree/top.txt", "t");
    spit(local + "/tree/sub/game.prg", "g");
    spit(local + "/tree/sub/deeper/notes.seq", "n");
    fs::create_directories(local + "/tree/averyveryverylongdirname");
    spit(local + "/tree/averyveryverylongdirname/in", "l");
    ASSERT_EQ(vantor({"md", "into"}).status, 0);
    // Working below the top directory shows that the tree lands in the current directory.
    ASSERT_EQ(vantor({"cd", "into"}).status, 0);
    outcome o = vantor({"put", "-r", "tree"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "vantor: saved tree/averyveryverylongdirname as averyveryverylon (a name holds 16 characters)\n")
        << "and the files inside go into the directory as it was cut";
    const std::string at = s.dir + "/into/tree";
    EXPECT_EQ(filetext(at + "/top.txt,prg"), "t");
    EXPECT_EQ(filetext(at + "/sub/game,prg"), "g");
    EXPECT_EQ(filetext(at + "/sub/deeper/notes,seq"), "n");
    EXPECT_EQ(filetext(at + "/averyveryverylon/in,prg"), "l");
    EXPECT_TRUE(fs::is_directory(at + "/empty"));
    // Four directories (sub, sub/deeper, empty and the shortened one) and four files make 8, so
    // nothing else was created.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(at), fs::recursive_directory_iterator{}), 8);
    // Again: the directories are there and take the files; only a file that
    // exists fails, unless it is replaced.
    spit(local + "/tree/sub/game.prg", "G");
    o = vantor({"put", "--recursive", "tree"});
    EXPECT_EQ(o.status, 1);
    // The path in the message starts at the current directory: /tree/sub/ here is into/tree/sub on
    // the server. A search is used because the other files of the tree exist too and are reported
    // as well.
    EXPECT_NE(o.err.find("put tree/sub/game.prg as /tree/sub/:game,prg: 63, FILE EXISTS"), std::string::npos) << o.err;
    // The slash after tree must not change the names; stderr is a terminal here so that the name
    // in the progress line can be checked.
    o = vantor({"put", "-r", "-f", "tree/"}, true);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("] tree/sub/game.prg  "), std::string::npos) << o.err;
    EXPECT_EQ(filetext(at + "/sub/game,prg"), "G");
}

// Files matched in different server directories land side by side in the local one, under their
// names without types. A pattern that matches nothing gives status 1 but does not hold back the
// others.
TEST_F(Vantor, PatternsIntoADirectory)
{
    spit(s.dir + "/hello,prg", "h");
    spit(s.dir + "/help,seq", "hp");
    spit(s.dir + "/other,prg", "o");
    fs::create_directories(s.dir + "/sub");
    spit(s.dir + "/sub/inner,prg", "i");
    fs::create_directory(local + "/got");
    outcome o = vantor({"get", "he*", "/sub/:*", "nothing*", "got"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vantor: get nothing*: no file matches\n");
    EXPECT_EQ(filetext(local + "/got/hello"), "h");
    EXPECT_EQ(filetext(local + "/got/help"), "hp");
    EXPECT_EQ(filetext(local + "/got/inner"), "i");
    EXPECT_EQ(std::distance(fs::directory_iterator(local + "/got"), fs::directory_iterator{}), 3);
    // Two files that would share a local name both keep their types; one
    // matched twice comes once.
    spit(s.dir + "/same,prg", "p");
    spit(s.dir + "/same,seq", "s");
    fs::create_directory(local + "/two");
    o = vantor({"get", "same", "sam*", "two"}, true);
    EXPECT_EQ(o.status, 0) << o.err;
    // The two patterns overlap, so a total of 2 shows that repeated matches were dropped before
    // the files were counted.
    EXPECT_NE(o.err.find("\rall 2 files  "), std::string::npos) << o.err;
    EXPECT_EQ(filetext(local + "/two/same.prg"), "p");
    EXPECT_EQ(filetext(local + "/two/same.seq"), "s");
    EXPECT_EQ(std::distance(fs::directory_iterator(local + "/two"), fs::directory_iterator{}), 2);
    // One NAME into a directory is a pattern too; the type narrows it.
    fs::create_directory(local + "/one");
    o = vantor({"get", "he*,s", "one"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(filetext(local + "/one/help"), "hp");
    EXPECT_FALSE(fs::exists(local + "/one/hello"));
}

// The totals are worked out from bytes: 30000 / 1024 gives 29.3, 10000 / 1024 gives 9.8, and 40000
// / 1024 = 39.06 gives 39.1.
TEST_F(Vantor, ProgressPerFileAndInAll)
{
    spit(local + "/a", noisetext(30000, 1));
    spit(local + "/b", noisetext(10000, 2));
    outcome o = vantor({"--block", "4096", "put", "a", "b"}, true);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("\r[1/2] a  29.3 KiB / 29.3 KiB  100%  "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\r[2/2] b  9.8 KiB / 9.8 KiB  100%  "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("| all 39.1 KiB 100%"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\rall 2 files  39.1 KiB / 39.1 KiB  100%  "), std::string::npos) << o.err;
    fs::create_directory(local + "/back");
    o = vantor({"--block", "4096", "get", "a", "b", "back"}, true);
    ASSERT_EQ(o.status, 0) << o.err;
    // On a get the label is the local path being written, back/b, and not the remote name.
    EXPECT_NE(o.err.find("\r[2/2] back/b  9.8 KiB / 9.8 KiB  100%  "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\rall 2 files  39.1 KiB / 39.1 KiB  100%  "), std::string::npos) << o.err;
    EXPECT_TRUE(filetext(local + "/back/a") == filetext(local + "/a"));
    EXPECT_EQ(vantor({"get", "a", "b", "back"}).err, "");
}

TEST_F(Vantor, ReadsAheadAndStaysInStep)
{
    // On a pty each read goes out before the block ahead of it has come: a
    // file that ends exactly at a block has one read answered past its end,
    // which must be taken before the close, or every later reply is off by
    // one. A long file has several reads in flight by its end, all answered.
    // Several files in one session show it, and a second session too.
    struct file {
        const char *name;
        size_t size;
    } files[] = {{"exact", 3000},      {"short", 2500},       {"empty", 0},        {"one", 1000},
                 {"long", 80 * 1000}, {"longer", 80 * 1000 + 7}, {"last", 3000}};
    unsigned seed = 7;
    std::vector<std::string> get = {"--block", "1000", "get"};
    for (const file &f : files) {
        spit(s.dir + "/" + f.name + ",prg", noisetext(f.size, seed++));
        get.push_back(f.name);
    }
    fs::create_directory(local + "/back");
    get.push_back("back");
    outcome o = vantor(get);
    ASSERT_EQ(o.status, 0) << o.err;
    for (const file &f : files)
        EXPECT_TRUE(filetext(local + "/back/" + f.name) == filetext(s.dir + "/" + f.name + ",prg")) << f.name;
    o = vantor({"ls"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("\"exact\""), std::string::npos) << o.out;
}

// The blocks of a load are written while the next ones come: a local write
// that fails on the way (here the file size limit, its signal ignored), early
// or in the last block, after every block has come, ends the load as failed,
// leaves no file, whole or part, and the line in step.
TEST_F(Vantor, ALocalWriteThatFailsEndsTheLoad)
{
    constexpr rlim_t SIZE = 1 << 20;
    spit(s.dir + "/big,prg", noisetext(SIZE, 11));
    for (rlim_t limit : {rlim_t{300000}, SIZE - 1000}) {
        SCOPED_TRACE(limit);
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = limit;
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &old);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        outcome o = vantor({"get", "big", "back.bin"});
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &old, nullptr);
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find("File too large"), std::string::npos) << o.err;
        for (const auto &e : fs::directory_iterator(local))
            EXPECT_EQ(e.path().filename().string().rfind("back.bin", 0), std::string::npos)
                << "left behind: " << e.path();
    }
    outcome o = vantor({"get", "big", "back.bin"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(filetext(local + "/back.bin") == filetext(s.dir + "/big,prg"));
}

TEST_F(Vantor, TapeListsLoadsAndRefusesChanges)
{
    // One entry whose end address is wrong, as tape writers often leave it:
    // the file runs to the end of the container.
    std::string data = noisetext(600, 9);
    std::string t(64 + 32, '\0');
    memcpy(&t[0], "C64 tape image file", 19);
    t[0x20] = 0x01;
    t[0x21] = 0x01;
    t[0x22] = 1;
    t[0x24] = 1;
    std::string name = "DEMO TAPE";
    name.resize(24, ' ');
    t.replace(0x28, 24, name);
    const unsigned char slot[16] = {0x01, 0x82, 0x01, 0x08, 0xC6, 0xC3, 0, 0, 0x60, 0, 0, 0, 0, 0, 0, 0};
    t.replace(64, 16, reinterpret_cast<const char *>(slot), 16);
    t.replace(64 + 16, 16, "INTRO           ");
    spit(s.dir + "/demo.t64", t + data);
    ASSERT_EQ(vantor({"cd", "demo.t64"}).status, 0);
    outcome o = vantor({"ls"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "0 \"demo tape       \"\n"
                     "3    \"intro\"            prg\n"
                     "0 blocks free.\n");
    o = vantor({"get", "intro", "-"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::string("\x01\x08", 2) + data);
    spit(local + "/new", "x");
    o = vantor({"put", "new"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vantor: put new: 26, WRITE PROTECT ON,000,000,000,000\n");
    o = vantor({"rm", "intro"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vantor: rm intro: 26, WRITE PROTECT ON,000,000,000,000\n");
    EXPECT_EQ(filetext(s.dir + "/demo.t64"), t + data);
    EXPECT_EQ(vantor({"cd", ".."}).status, 0);
    EXPECT_NE(vantor({"ls"}).out.find("\"demo\""), std::string::npos);
}

TEST_F(Vantor, NewDiskAndValidate)
{
    // The client's own text: lower case is what the client's keyboard sends unshifted.
    outcome o = vantor({"cmd", "n:work.d64,01"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "00, OK,000,000,000,000\n");
    // 174848 is 683 sectors of 256 bytes. The 19 sectors of the directory track are not counted as
    // free, which leaves the 664 checked below.
    ASSERT_EQ(fs::file_size(s.dir + "/work.d64"), 174848u);
    imagereport r = checkimage(slurp(s.dir + "/work.d64"), 64);
    EXPECT_EQ(r.faults, std::vector<std::string>{});
    EXPECT_EQ(r.blocksfree, 664);
    EXPECT_EQ(validate(s.dir + "/work.d64"), "");
    o = vantor({"cmd", "n:work.d64,01"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("63, FILE EXISTS"), std::string::npos) << o.err;
    // Here, outside an image, a name without .d64 is refused; the cd that follows does find the
    // image without its ending.
    EXPECT_NE(vantor({"cmd", "n:work,01"}).err.find("31, UNKNOWN COMMAND"), std::string::npos);

    ASSERT_EQ(vantor({"cd", "work"}).status, 0);
    spit(local + "/x", "x");
    ASSERT_EQ(vantor({"put", "x", "inside"}).status, 0);
    // Inside an image the same command formats the image itself: the file just saved is gone from
    // the listing, and the header carries the new name, padded to 16 characters, and the new id.
    o = vantor({"cmd", "n:fresh,99"});
    EXPECT_EQ(o.out, "00, OK,000,000,000,000\n") << o.err;
    o = vantor({"ls"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "0 \"fresh           \" 99 2a\n"
                     "664 blocks free.\n");
    EXPECT_EQ(vantor({"cmd", "v"}).out, "00, OK,000,000,000,000\n");
    // Reads the image from the host's side, so the result does not rest on the server's own OK.
    EXPECT_EQ(checkimage(slurp(s.dir + "/work.d64"), 64).faults, std::vector<std::string>{});
}

TEST_F(Vantor, LocalStyleNamesFindWhatPutSaved)
{
    for (const char *f : {"game.prg", "notes.seq", "x.USR", "readme.txt"})
        spit(local + "/" + f, std::string("content of ") + f);
    ASSERT_EQ(vantor({"put", "game.prg", "notes.seq", "x.USR", "readme.txt"}).status, 0);
    // A whole host file with another extension: found as the file it is.
    spit(s.dir + "/test.d64", "an image");
    struct {
        const char *name, *content;
    } loads[] = {{"game.prg", "content of game.prg"}, {"game.PRG", "content of game.prg"},
                 {"x.usr", "content of x.USR"},       {"readme.txt", "content of readme.txt"},
                 {"test.d64", "an image"}};
    for (auto &l : loads) {
        SCOPED_TRACE(l.name);
        outcome o = vantor({"get", l.name, "loaded"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(filetext(local + "/loaded"), l.content);
    }
    outcome o = vantor({"ls", "notes.seq"});
    EXPECT_NE(o.out.find("\"notes\"            seq"), std::string::npos) << o.out;
    o = vantor({"ls", "--raw", "test.d64"});
    EXPECT_NE(o.out.find("d64   \"test\""), std::string::npos) << o.out;
    o = vantor({"ls", "readme.txt"});
    EXPECT_NE(o.out.find("\"readme.txt\""), std::string::npos) << o.out;

    o = vantor({"rm", "game.prg"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(fs::exists(s.dir + "/game,prg"));
    o = vantor({"rm", "test.d64"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(fs::exists(s.dir + "/test.d64"));
    o = vantor({"cmd", "s:notes.seq"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "00, OK,000,000,000,000\n");
    EXPECT_FALSE(fs::exists(s.dir + "/notes,seq"));
    o = vantor({"cmd", "r:y.usr=x.usr"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(filetext(s.dir + "/y,usr"), "content of x.USR");
    o = vantor({"rm", "readme.txt"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(fs::exists(s.dir + "/readme.txt,prg"));
}

TEST_F(Vantor, NamesKeepWhatTheClientHasAndSayWhatWasReplaced)
{
    spit(local + "/grüße.txt", "gruss");
    spit(local + "/€-Ärger.txt", "euro");
    spit(local + "/überlänge-dateiname.txt", "lang");
    outcome o = vantor({"put", "grüße.txt", "€-Ärger.txt", "überlänge-dateiname.txt"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "vantor: saved €-Ärger.txt as _-Arger.txt (€ Ä: not in the client's characters)\n"
                     "vantor: saved überlänge-dateiname.txt as überlänge-datein (a name holds 16 characters)\n");
    EXPECT_EQ(filetext(s.dir + "/grüße.txt,prg"), "gruss");
    EXPECT_EQ(filetext(s.dir + "/_-Arger.txt,prg"), "euro");
    EXPECT_EQ(filetext(s.dir + "/überlänge-datein,prg"), "lang");
    // A replace and a new directory are named the same way.
    spit(local + "/€-Ärger.txt", "euro again");
    o = vantor({"put", "-f", "€-Ärger.txt"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(filetext(s.dir + "/_-Arger.txt,prg"), "euro again");
    o = vantor({"md", "Ärger"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_directory(s.dir + "/Arger"));
    // Listed as they are, and found again by the names they were saved from.
    o = vantor({"ls"});
    EXPECT_NE(o.out.find("\"grüße.txt\""), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"überlänge-datein\""), std::string::npos) << o.out;
    o = vantor({"get", "grüße.txt", "back"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(filetext(local + "/back"), "gruss");
    // A host file whose name holds characters past U+00FF is found by them.
    spit(s.dir + "/日本.seq", "nihon");
    o = vantor({"get", "日本.seq", "jp"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(filetext(local + "/jp"), "nihon");
    fs::create_directory(local + "/all");
    o = vantor({"get", "*", "all"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(filetext(local + "/all/日本"), "nihon");
    EXPECT_EQ(filetext(local + "/all/grüße.txt"), "gruss");
}

namespace {

// Sets or (with nullptr) unsets an environment variable for the vantor runs
// of one test, and puts the old value back at the end.
struct envguard {
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::string> unset;
    void set(const char *name, const char *value)
    {
        const char *old = getenv(name);
        if (old)
            saved.emplace_back(name, old);
        else
            unset.emplace_back(name);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~envguard()
    {
        for (auto &[n, v] : saved)
            setenv(n.c_str(), v.c_str(), 1);
        for (auto &n : unset)
            unsetenv(n.c_str());
    }
};

} // namespace

// Without -d the line is VANTOR_DEVICE's, else the configuration file's
// device, and pwd says where the server stands, which it keeps from one
// run to the next.
TEST_F(Vantor, TheLineWithoutDAndWhereTheServerStands)
{
    const std::string xdg = local + "/xdg", home = local + "/home";
    fs::create_directories(xdg + "/vantor");
    fs::create_directories(home + "/.config/vantor");
    fs::create_directory(s.dir + "/games");
    const std::string nowhere = local + "/nosuchline";
    struct linecase {
        const char *what;
        const char *env, *xdghome; // nullptr: unset
        std::string xdgfile, homefile; // "": no file
        std::vector<std::string> args;
        int status;
        std::string said; // the start of stderr when it fails
    } cases[] = {
        {"VANTOR_DEVICE", device.c_str(), nullptr, "", "device = " + nowhere + "\n", {"pwd"}, 0, ""},
        {"-d before VANTOR_DEVICE", nowhere.c_str(), nullptr, "", "", {"-d", device, "pwd"}, 0, ""},
        {"the file under XDG_CONFIG_HOME", nullptr, xdg.c_str(),
         "# the server's pty\n\n  device = \"" + device + "\"  \n", "device = " + nowhere + "\n", {"pwd"}, 0, ""},
        {"the file under HOME", nullptr, nullptr, "", "device=" + device + "\n", {"pwd"}, 0, ""},
        {"a relative XDG_CONFIG_HOME is not set", nullptr, "xdg", "device = " + nowhere + "\n",
         "device = " + device + "\n", {"pwd"}, 0, ""},
        {"VANTOR_DEVICE before the file", device.c_str(), xdg.c_str(), "device = " + nowhere + "\n", "", {"pwd"},
         0, ""},
        {"the file's device is said", nullptr, xdg.c_str(), "device = " + nowhere + "\n", "", {"--wait", "0", "pwd"},
         1, "vantor: " + nowhere + ": No such file or directory (named in " + xdg + "/vantor/config)\n"},
        {"an unknown setting", nullptr, xdg.c_str(), "device = " + device + "\ncolour = red\n", "", {"pwd"}, 2,
         "vantor: " + xdg + "/vantor/config:2: unknown setting 'colour' (vantor knows device)\n"},
        {"no setting", nullptr, xdg.c_str(), "/dev/ttyUSB0\n", "", {"pwd"}, 2,
         "vantor: " + xdg + "/vantor/config:1: not a setting (name = value)\n"},
    };
    for (const linecase &c : cases) {
        SCOPED_TRACE(c.what);
        envguard env;
        env.set("VANTOR_DEVICE", c.env);
        env.set("XDG_CONFIG_HOME", c.xdghome);
        env.set("HOME", home.c_str());
        fs::remove(xdg + "/vantor/config");
        fs::remove(home + "/.config/vantor/config");
        if (!c.xdgfile.empty())
            spit(xdg + "/vantor/config", c.xdgfile);
        if (!c.homefile.empty())
            spit(home + "/.config/vantor/config", c.homefile);
        outcome o = runvantor(c.args, local);
        EXPECT_EQ(o.status, c.status) << o.err;
        if (c.status == 0) {
            EXPECT_EQ(o.out, s.dir + "\n");
        } else {
            EXPECT_EQ(o.err, c.said);
        }
    }
    ASSERT_EQ(vantor({"cd", "games"}).status, 0);
    outcome o = vantor({"pwd"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, s.dir + "/games\n") << "kept from one run to the next";
}

// A relative file made from whole records and got back end to end, in an
// image and (the server's --x00 absent) refused on the host.
TEST_F(Vantor, RelativeFilesPutAndGetWholeRecords)
{
    putsources(s.dir);
    ASSERT_TRUE(buildimage(s.dir, "t.d81", 81, {"hello.prg"}));
    ASSERT_EQ(vantor({"cd", "t.d81"}).status, 0);
    std::string records = noisetext(40 * 300, 5);
    for (size_t i = 0; i < 300; i++)
        records.replace(i * 40 + 30, 10, 10, '\0'); // zeros at the end of each record are its own
    spit(local + "/recs.bin", records);
    outcome p = vantor({"put", "--rel", "40", "recs.bin", "data"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(vantor({"put", "--rel", "40", "recs.bin", "data"}).status, 1) << "a name that is taken";
    EXPECT_EQ(vantor({"put", "--rel", "41", "recs.bin", "odd"}).status, 1) << "no whole records";
    outcome g = vantor({"get", "data"});
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_TRUE(filetext(local + "/data.rel") == records);
    EXPECT_EQ(g.err, "vantor: data: a relative file, 300 records of 40 bytes\n");
    spit(local + "/few.bin", std::string(20, 'x'));
    p = vantor({"put", "-f", "--rel", "10", "few.bin", "data"});
    ASSERT_EQ(p.status, 0) << p.err;
    g = vantor({"get", "data", "-"});
    EXPECT_EQ(g.out, std::string(20, 'x'));
    ASSERT_EQ(vantor({"cd", ".."}).status, 0);
    p = vantor({"put", "--rel", "10", "few.bin", "data"});
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find("79, RELATIVE FILES NEED X00"), std::string::npos) << p.err;
}
