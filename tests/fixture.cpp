// fixture.cpp: set-up and tear-down shared by every unit test.
#include "fixture.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "channels/channels.h"
#include "commands/commands.h"
#include "disk/clock.h"
#include "disk/interp.h"
#include "fakeport.h"
#include "host/hostfs.h"
#include "image/image.h"
#include "link/link.h"
#include "link/live.h"
#include "link/log.h"
#include "names/index.h"
#include "names/wrapped.h"
#include "volume/volume.h"

// Runs the server's command loop inside the test process against a scripted port. SetUp puts the
// shared global state back to a known start and moves into a new temporary directory, and TearDown
// closes the channels before it deletes that directory. In between, a test feeds client bytes,
// runloop lets the loop consume them, and the outcome is read from fake::sent(), status() and
// log(). Relative names, as in build and tree, depend on the process-wide working directory, while
// puthost and gethost start from tmpdir.
timespec testnow;

bool testclock(timespec &now)
{
    now = testnow;
    return true;
}

timespec plusms(timespec t, long ms)
{
    // Whole seconds are carried over: 1.9 s plus 200 ms gives ns = 1100000000, so one second is
    // added and 100000000 ns remain. The sum must not be negative, as / and % round toward zero.
    long long ns = t.tv_nsec + ms * 1000000LL;
    t.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return t;
}

void ServerTest::SetUp()
{
    fake::reset();
    port = &fake::ops;
    linkstop = false;
    tout = TOUT_IDLE;
    commandtable = handlers{::openfile, ::readfile, ::writefile, ::closefile, ::writefileat};
    channels_reset();
    image_reset();
    live_reset();
    hostfs_reset();
    dirindex_reset();
    wrapped_on = false;
    likeadrive = false;
    wrapped_reset();
    // The clock of the timestamp rule as it was before any test set its own.
    static bool (*const realclock)(timespec &) = dirindex_clock;
    // The static is initialised once, at the first SetUp of the process, so later calls restore
    // that clock instead of capturing a test's own.
    dirindex_clock = realclock;
    clock_reset();
    seterror(ST_IDENTIFY, 0);
    lf = tmpfile();
    char cwd[4096];
    olddir = getcwd(cwd, sizeof cwd) ? cwd : "/";
    char tmpl[] = "/tmp/vantord-test-XXXXXX";
    tmpdir = mkdtemp(tmpl);
    ASSERT_EQ(chdir(tmpdir.c_str()), 0);
}

void ServerTest::TearDown()
{
    channels_closeall();
    hostfs_reset();
    if (lf)
        fclose(lf);
    lf = nullptr;
    // Leaves the directory before it is deleted, or the next SetUp would find no valid working
    // directory to remember.
    if (chdir(olddir.c_str()) != 0) {
    }
    std::error_code ec;
    // Tests may leave directories without write permission behind.
    for (auto &e : std::filesystem::recursive_directory_iterator(tmpdir, ec))
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(tmpdir, ec);
}

std::string ServerTest::log()
{
    fflush(lf);
    long end = ftell(lf);
    std::string s(static_cast<size_t>(end), '\0');
    rewind(lf);
    size_t n = fread(s.data(), 1, s.size(), lf);
    s.resize(n);
    // Back to the end, so that later log lines append and the next ftell again measures the whole
    // log.
    fseek(lf, 0, SEEK_END);
    return s;
}

void ServerTest::clearlog()
{
    fclose(lf);
    lf = tmpfile();
}

std::string ServerTest::status()
{
    // Starts at buffp and consumes nothing: with buffp 4 and buffbytes 23 it gives the last 19
    // characters.
    return std::string(reinterpret_cast<const char *>(buffer[CMDCHANNEL]) + buffp[CMDCHANNEL],
                       buffbytes[CMDCHANNEL] - buffp[CMDCHANNEL]);
}

void ServerTest::runloop()
{
    linkstop = false;
    TavrelLoop(nullptr);
    linkstop = false;
}

int ServerTest::openplain(int ch, const std::string &name)
{
    fake::reset();
    clearlog();
    fake::feed({0x4F, ch});
    fake::feedtext(name);
    fake::feed({0x00});
    runloop();
    return fake::sent().size() == 1 ? fake::sent()[0] : -1;
}

void ServerTest::puthost(const std::string &rel, const std::string &contents)
{
    std::ofstream f(tmpdir + "/" + rel, std::ios::binary);
    f << contents;
}

std::string ServerTest::gethost(const std::string &rel)
{
    // A missing file reads as an empty string, just like an empty one.
    std::ifstream f(tmpdir + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::filesystem::path ServerTest::casedir(const std::string &name)
{
    std::filesystem::path p = std::filesystem::path(tmpdir) / name;
    std::filesystem::create_directory(p);
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(chdir(p.c_str()), 0) << p;
    return p;
}

std::filesystem::path ServerTest::casedir(int i)
{
    std::string name = "case";
    name += std::to_string(i);
    return casedir(name);
}

childrun ServerTest::inchild(bool unprivileged, const std::function<bool()> &body)
{
    // Nothing buffered before the fork may be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return CHILD_FAILED;
    }
    if (pid == 0) {
        // setuid comes last, since giving up root first would make the other two calls fail.
        if (unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0))
            _exit(77);
        bool ran = body();
        fflush(nullptr);
        // _exit skips TearDown and destructors, leaving the temporary directory to the parent. A
        // false body gives 77 even if checks failed.
        _exit(!ran ? 77 : HasFailure() ? 1 : 0);
    }
    int ws = 0;
    // A child ended by a signal, such as an expired alarm, lands here and counts as failed.
    if (waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws)) {
        ADD_FAILURE() << "the child did not exit";
        return CHILD_FAILED;
    }
    int code = WEXITSTATUS(ws);
    return code == 0 ? CHILD_PASSED : code == 77 ? CHILD_NOTRUN : CHILD_FAILED;
}

void build(const std::vector<std::string> &entries, const std::string &contents)
{
    namespace fs = std::filesystem;
    for (const auto &e : entries) {
        // For "hello,prg->target" arrow is 9: the link's name is the first 9 characters, its
        // target starts at 11.
        size_t arrow = e.find("->");
        if (e.ends_with("/"))
            fs::create_directories(e);
        else if (arrow != std::string::npos)
            fs::create_symlink(e.substr(arrow + 2), e.substr(0, arrow));
        else if (e.ends_with("|"))
            ASSERT_EQ(mkfifo(e.substr(0, e.size() - 1).c_str(), 0644), 0) << e;
        else
            std::ofstream(e, std::ios::binary) << contents;
    }
}

std::set<std::string> tree(const std::filesystem::path &dir)
{
    namespace fs = std::filesystem;
    std::set<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        std::string rel = e.path().lexically_relative(dir).string();
        // The link itself is examined, so a link to a directory is listed with "@", not "/".
        fs::file_status st = e.symlink_status();
        out.insert(rel + (fs::is_symlink(st) ? "@" : fs::is_directory(st) ? "/" : fs::is_fifo(st) ? "|" : ""));
    }
    return out;
}

void runcommand(const std::string &cmd)
{
    char buf[256] = {};
    // At most 255 bytes are copied, so the zeroed buffer keeps its terminator.
    memcpy(buf, cmd.data(), std::min(cmd.size(), sizeof buf - 1));
    commandchannel(buf);
}
