// files_test.cpp: opening host files for loading and saving, through the open request.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <vector>

#include "channels/channels.h"
#include "commands/commands.h"
#include "fakeport.h"
#include "fixture.h"
#include "host/replace.h"

namespace fs = std::filesystem;

// The stream for a new file is made with fdopen, which fails only when memory
// runs out; the test binary's own fdopen stands in so that it can be made to fail.
namespace {
bool failfdopen = false;
}

extern "C" FILE *fdopen(int fd, const char *mode) noexcept
{
    using fn = FILE *(*)(int, const char *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "fdopen"));
    if (failfdopen) {
        errno = ENOMEM;
        return nullptr;
    }
    return real(fd, mode);
}

namespace {

const std::string NOMEM = "80, UNKNOWN ERROR,012,000,000,000\r";
const std::string OLD = "old contents";

bool samefile(FILE *f, const std::string &path)
{
    struct stat a, b;
    return fstat(fileno(f), &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
           a.st_dev == b.st_dev;
}

} // namespace

class Files : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        oldmask = umask(022);
    }
    void TearDown() override
    {
        failfdopen = false;
        umask(oldmask);
        ServerTest::TearDown();
    }

    int open(int ch, const std::string &name) { return openplain(ch, name); }

    mode_t oldmask = 0;
};

TEST_F(Files, OutcomesOfOpen)
{
    struct {
        std::vector<std::string> before;
        int ch;
        std::string name;
        int reply;
        std::string status, log; // the log between the command loop's "ready." lines
        std::string opened;      // the host file the channel's stream is on
        std::vector<std::string> made;
    } cases[] = {
        // Saving on channel 1: type PRG by default, never over an existing file.
        {{}, 1, "HELLO", 0x04, OK, "Open [1]: \"hello,prg\": ", "hello,prg", {"hello,prg"}},
        {{"hello,prg"}, 1, "HELLO", 0x06, EXISTS, "Open [1]: \"hello,prg\": ", "", {}},
        {{}, 1, "HELLO,S,R", 0x04, OK, "Open [1]: \"hello,seq\": ", "hello,seq", {"hello,seq"}},
        {{}, 1, "ABCDEFGHIJKLMNOPQRS", 0x04, OK, "Open [1]: \"abcdefghijklmnop,prg\": ", "abcdefghijklmnop,prg",
         {"abcdefghijklmnop,prg"}},
        // Replacing: '@' with a ':' anywhere; the match keeps its own host name,
        // and nothing changes on the host before the close.
        {{"hello.prg"}, 1, "@0:HELLO", 0x04, OK, "Open [1]: \"hello.prg\": ", "hello.prg", {}},
        {{}, 1, "@:HELLO", 0x04, OK, "Open [1]: \"hello,prg\": ", "hello,prg", {}},
        {{"hello,prg"}, 1, "@HELLO", 0x04, OK, "Open [1]: \"@hello,prg\": ", "@hello,prg", {"@hello,prg"}},
        {{"@hello,prg"}, 1, "0:@HELLO", 0x06, EXISTS, "Open [1]: \"@hello,prg\": ", "", {}},
        // Channels 2 to 14 follow the mode letter; only 'W' writes.
        {{}, 2, "DATA,S,W", 0x04, OK, "Open [2]: \"data,seq\": ", "data,seq", {"data,seq"}},
        {{"data,seq"}, 2, "DATA,S,W", 0x06, EXISTS, "Open [2]: \"data,seq\": ", "", {}},
        {{"data,seq"}, 2, "DATA,S,R", 0x00, OK, "Open [2]: \"data,seq\": ", "data,seq", {}},
        {{"data,seq"}, 2, "DATA,S", 0x00, OK, "Open [2]: \"data,seq\": ", "data,seq", {}},
        {{"data,seq"}, 14, "DATA,S,A", 0x00, OK, "Open [14]: \"data,seq\": ", "data,seq", {}},
        {{}, 2, "DATA,S", 0x06, NOTFOUND, "Open [2]: \"data,seq\": ", "", {}},
        // Channel 0 always reads, whatever the mode letter says.
        {{"hello,seq"}, 0, "HELLO,P,W", 0x06, NOTFOUND, "Open [0]: \"hello,prg\": ", "", {}},
        {{"hello,prg"}, 0, "HELLO,P,W", 0x00, OK, "Open [0]: \"hello,prg\": ", "hello,prg", {}},
        {{"sub/", "only.txt"}, 0, "*", 0x00, OK, "Open [0]: \"only.txt\": ", "only.txt", {}},
        {{"abcdefghijklmnopqrst"}, 0, "ABCDEFGHIJKLMNOP", 0x00, OK, "Open [0]: \"abcdefghijklmnopqrst\": ",
         "abcdefghijklmnopqrst", {}},
        {{"sub/", "sub/pacman,prg"}, 0, "/SUB/:PAC*", 0x00, OK, "Open [0]: \"sub/pacman,prg\": ", "sub/pacman,prg", {}},
        {{}, 0, "NOSUCH", 0x06, NOTFOUND, "Open [0]: \"nosuch,*\": ", "", {}},
        // Names the host could not hold, or that are empty.
        {{}, 2, "DATA,,W", 0x06, BADNAME, "Open [2]: \"data,*\": ", "", {}},
        {{}, 1, "A*", 0x06, BADNAME, "Open [1]: \"a*,prg\": ", "", {}},
        {{"abc,prg"}, 1, "A*", 0x06, EXISTS, "Open [1]: \"abc,prg\": ", "", {}},
        {{}, 1, "A=B", 0x06, BADNAME, "Open [1]: \"a=b,prg\": ", "", {}},
        {{}, 3, "0:", 0x06, NONAME, "Open [3]: \",*\": ", "", {}},
        // Only regular files match; creating over something else fails in open.
        {{"hello,prg/"}, 0, "HELLO", 0x06, NOTFOUND, "Open [0]: \"hello,*\": ", "", {}},
        {{"hello,prg/"}, 1, "HELLO", 0x06, EXISTS, "Open [1]: \"hello,prg\": ", "", {}},
        {{"target", "hello,prg->target"}, 0, "HELLO", 0x06, NOTFOUND, "Open [0]: \"hello,*\": ", "", {}},
        // A directory that cannot be opened is answered at once, without an open line.
        {{}, 0, "0:NOSUCH/FILE", 0x02, NOTFOUND, "Couldn't open the directory \"nosuch/file/\".\n", "", {}},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.ch) + " " + c.name);
        fs::path dir = casedir(i++);
        build(c.before, OLD);
        std::set<std::string> want = tree();
        want.insert(c.made.begin(), c.made.end());
        EXPECT_EQ(open(c.ch, c.name), c.reply);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(log(), "ready.\n" + c.log + "ready.\n");
        EXPECT_EQ(tree(dir), want);
        bool attached = c.reply == 0x00 || c.reply == 0x04;
        EXPECT_EQ(channelmode[c.ch], attached ? MODE_FILE : MODE_CLOSED);
        if (!attached)
            continue;
        bool replacing = c.name[0] == '@' && c.name.find(':') != std::string::npos;
        if (replacing) {
            EXPECT_FALSE(samefile(files[c.ch], c.opened)) << "a replace writes aside";
            EXPECT_EQ(fs::exists(c.opened) ? gethost(dir.filename().string() + "/" + c.opened) : OLD, OLD);
            ASSERT_EQ(endstream(c.ch, files[c.ch], streamend::keep), END_OK);
            EXPECT_EQ(fs::file_size(c.opened), 0u) << "the replace takes effect at the close";
            EXPECT_EQ(fs::status(c.opened).permissions(), fs::perms(0644));
            channelmode[c.ch] = MODE_CLOSED;
            continue;
        }
        EXPECT_TRUE(samefile(files[c.ch], c.opened));
        if (c.reply == 0x00) {
            EXPECT_EQ(gethost(dir.filename().string() + "/" + c.opened), OLD) << "read leaves the file alone";
        } else {
            EXPECT_EQ(fs::file_size(c.opened), 0u) << "a new file starts empty";
            EXPECT_EQ(fs::status(c.opened).permissions(), fs::perms(0644));
        }
        fclose(files[c.ch]);
        channelmode[c.ch] = MODE_CLOSED;
    }
}

TEST_F(Files, SaveThenLoadThroughTheChannels)
{
    // A block is written on channel 1, closed, and read back on channel 2.
    ASSERT_EQ(open(1, "DATA,S"), 0x04);
    const std::string data("\x01\x08hello\x00world", 13);
    fake::reset();
    std::vector<int> req = {0x57, 0x01, static_cast<int>(data.size()), 0x00, 0x00};
    fake::feed(req);
    fake::feedtext(data);
    fake::feed({0x00, 0x43, 0x01, 0x00});
    runloop();
    EXPECT_EQ(fake::sent(), (std::vector<uint8_t>{0x00, 0x00, 0x00}));
    EXPECT_EQ(gethost("data,seq"), data);

    ASSERT_EQ(open(2, "DATA,S,R"), 0x00);
    fake::reset();
    fake::feed({0x52, 0x02, 0xFF, 0x00, 0x00});
    runloop();
    std::vector<uint8_t> want = {0x00, static_cast<uint8_t>(0xFF - data.size()), 0xFF};
    want.insert(want.end(), data.begin(), data.end());
    want.push_back(0x42);
    EXPECT_EQ(fake::sent(), want);
}

TEST_F(Files, NoFileChannelWithoutAStream)
{
    build({"old,prg"}, OLD);
    failfdopen = true;
    EXPECT_EQ(open(1, "NEW"), 0x06);
    EXPECT_EQ(status(), NOMEM);
    EXPECT_EQ(channelmode[1], MODE_CLOSED);
    EXPECT_FALSE(fs::exists("new,prg")) << "the file this open created is gone again";

    EXPECT_EQ(open(1, "@0:OLD"), 0x06);
    EXPECT_EQ(status(), NOMEM);
    EXPECT_EQ(channelmode[1], MODE_CLOSED);
    EXPECT_TRUE(fs::exists("old,prg")) << "a file being replaced is not removed";

    failfdopen = false;
    EXPECT_EQ(open(1, "NEW"), 0x04);
    EXPECT_EQ(status(), OK);
}

// Permission bits stop nothing for root, so these run in a child that drops
// to an unprivileged user first.
// A replace of something that is no regular file opens it in place; a pipe
// with no reader must not hold the server's one worker for good (the child
// that runs the open is ended after 5 s if it does).
TEST_F(Files, ReplaceOfAPipeWithNoReaderIsRefused)
{
    ASSERT_EQ(mkfifo("pipe,prg", 0644), 0);
    childrun r = inchild(false, [this] {
        alarm(5);
        EXPECT_EQ(open(1, "@0:PIPE"), 0x06);
        alarm(0);
        EXPECT_EQ(status(), "80, UNKNOWN ERROR,006,000,000,000\r") << "ENXIO";
        EXPECT_EQ(channelmode[1], MODE_CLOSED);
        return true;
    });
    EXPECT_EQ(r, CHILD_PASSED);
    // With a reader there, the replace writes into it.
    int reader = ::open("pipe,prg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(open(1, "@0:PIPE"), 0x04);
    fake::reset();
    fake::feed({0x57, 0x01, 0x02, 0x00, 0x00, 'o', 'k', 0x00});
    runloop();
    EXPECT_EQ(fake::sent(), (std::vector<uint8_t>{0x00, 0x00}));
    char got[4] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 2);
    EXPECT_STREQ(got, "ok");
    fake::reset();
    fake::feed({0x43, 0x01, 0x00});
    runloop();
    close(reader);
}

TEST_F(Files, AccessDenied)
{
    if (geteuid() == 0 && chown(tmpdir.c_str(), NOBODY, NOBODY) != 0)
        GTEST_SKIP() << "running as root and cannot hand the test directory to uid " << NOBODY;
    childrun r = inchild(true, [this] {
        build({"ro/", "nor/", "nor/f", "secret", "locked,prg"}, OLD);
        chmod("ro", 0555);
        chmod("nor", 0300);
        chmod("secret", 0200);
        // A file its owner may not write is not replaced behind its back,
        // though its directory would take the new file.
        chmod("locked,prg", 0444);
        struct {
            int ch;
            std::string name;
            int reply;
            std::string log;
        } cases[] = {
            {1, "/RO/:NEW", 0x06, "Open [1]: \"ro/new,prg\": "},
            {0, "/NOR/:F", 0x02, "Couldn't open the directory \"nor/\".\n"},
            {0, "SECRET", 0x06, "Open [0]: \"secret\": "},
            {1, "@0:LOCKED", 0x06, "Open [1]: \"locked,prg\": "},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(open(c.ch, c.name), c.reply);
            EXPECT_EQ(status(), ACCESS);
            EXPECT_EQ(log(), "ready.\n" + c.log + "ready.\n");
            EXPECT_EQ(channelmode[c.ch], MODE_CLOSED);
        }
        EXPECT_EQ(gethost("locked,prg"), OLD);
        return true;
    });
    if (r == CHILD_NOTRUN)
        GTEST_SKIP() << "could not drop to uid " << NOBODY;
    EXPECT_EQ(r, CHILD_PASSED) << "a case failed in the unprivileged child (its output is above)";
}
