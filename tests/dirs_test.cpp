// dirs_test.cpp: change, make and remove directory and scratch, against host directory trees.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "channels/channels.h"
#include "fakeport.h"
#include "fixture.h"
#include "host/hostfs.h"
#include "volume/volume.h"

namespace fs = std::filesystem;

namespace {

// A host name as the client types it: host lower-case letters are the
// client's unshifted letters (ASCII upper case), host upper case its shifted ones.
std::string client(const std::string &host)
{
    // An a (0x61) becomes 0x41 and an A (0x41) becomes 0xC1; digits, slashes and other characters
    // pass unchanged.
    std::string s;
    for (unsigned char c : host)
        s += static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c >= 'A' && c <= 'Z' ? c | 0x80 : c);
    return s;
}

// One case of scratch or remove directory: the entries it removes.
struct removal {
    std::string cmd, status, log;
    // Names as tree() reports them: a directory ends in a slash and a symbolic link in @.
    std::vector<std::string> gone;
};

// What every scratch and remove-directory case starts from.
const std::vector<std::string> REMOVALSET = {
    "file.prg", "file.seq", "dir/", "sub/", "sub/f", "target", "ln->target", "dirln->dir",
    ".hidden",  "pipe|",    "abcdefghijklmnopq",
};

} // namespace

class Dirs : public ServerTest {
protected:
    // Runs after failed tests too. The error_code form of remove_all reports trouble without
    // throwing, so the base class still gets to clean up.
    void TearDown() override
    {
        std::error_code ec;
        if (!rootdir.empty())
            fs::remove_all(rootdir, ec);
        ServerTest::TearDown();
    }

    // A uniquely named directory right under /tmp, for paths from the host
    // root; returns its absolute host path. Removed in TearDown.
    std::string maketmproot()
    {
        // The random part may mix capitals and small letters, so a test has to pass the returned
        // path through client() before putting it into a command.
        char tmpl[] = "/tmp/vdXXXXXX";
        rootdir = mkdtemp(tmpl);
        return rootdir;
    }

    // Sets up, runs cmd and checks status, log and which entries it removed or added.
    void expectcase(int i, const std::vector<std::string> &entries, const std::string &cmd,
                    const std::string &status, const std::string &logtext,
                    const std::vector<std::string> &gone, const std::vector<std::string> &made = {})
    {
        SCOPED_TRACE(cmd);
        fs::path dir = casedir(i);
        build(entries);
        // The expected tree is the one before the command, with the listed changes applied, so any
        // other entry that appears or vanishes also fails the case.
        std::set<std::string> want = tree();
        // Each name must exist beforehand; a misspelt one stops the case here.
        for (const auto &g : gone)
            ASSERT_EQ(want.erase(g), 1u) << g;
        want.insert(made.begin(), made.end());
        // Leaves a status that no case expects, so a command that sets none cannot pass on an old
        // OK.
        seterror(ST_IDENTIFY, 0);
        clearlog();
        runcommand(cmd);
        // The parameter hides the method of the same name, hence this->.
        EXPECT_EQ(this->status(), status);
        EXPECT_EQ(log(), logtext);
        EXPECT_EQ(tree(dir), want);
    }

    // Runs each case in its own copy of REMOVALSET; returns the next case number.
    int expectremovals(const std::vector<removal> &cases)
    {
        // The number picks a fresh directory for each case. It is returned so that a caller can go
        // on with one not yet used.
        int i = 0;
        for (const auto &c : cases)
            expectcase(i++, REMOVALSET, c.cmd, c.status, c.log, c.gone);
        return i;
    }

    // Empty until maketmproot is called; TearDown deletes only what is named here.
    std::string rootdir;
};

TEST_F(Dirs, ChangeDirectory)
{
    std::string root = maketmproot();
    fs::create_directory(root + "/games");
    // The path itself begins with a slash, so the command starts with CD//, the form that leads
    // from the host root rather than from the current directory.
    const std::string rootcmd = "CD/" + client(root) + "/GAMES";
    // A refused change must leave the current directory alone, which the cwd of "." checks. LINK
    // points to a real directory and is still refused, because symbolic links are not accepted
    // here.
    struct {
        std::string cmd, status, log;
        fs::path cwd; // relative to the case directory, or absolute
    } cases[] = {
        {"CD:GAMES", OK, "Chdir to \"games/\".\n", "games"},
        {"CD/GAMES", OK, "Chdir to \"games/\".\n", "games"},
        {"CD:GAMES/SUB", OK, "Chdir to \"games/sub/\".\n", "games/sub"},
        {"CD:..", OK, "Chdir to \"../\".\n", ".."},
        {"CD//", OK, "Chdir to \"/\".\n", "/"},
        {rootcmd, OK, "Chdir to \"" + root + "/games/\".\n", root + "/games"},
        {"CD:LINK", NOPATH, "No such directory called \"link/\".\n", "."},
        {"CD:NOSUCH/SUB", NOPATH, "No such directory called \"nosuch/sub/\".\n", "."},
        // Client shifted letters are host upper case: no such directory.
        {"CD:games", NOPATH, "No such directory called \"GAMES/\".\n", "."},
        {"CD:", NOPATH, "No such directory called \"\".\n", "."},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        // A successful change moves the whole process, so each case has to enter a directory of
        // its own again.
        fs::path dir = casedir(i++);
        build({"games/", "games/sub/", "link->games"});
        clearlog();
        runcommand(c.cmd);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(log(), c.log);
        // Joining an absolute path replaces dir, so one expression serves both kinds of cwd.
        // equivalent compares the directories themselves, not the spelling of their paths.
        EXPECT_TRUE(fs::equivalent(fs::current_path(), dir / c.cwd)) << fs::current_path();
    }
}

// XP answers where the client stands, as the host user knows the place: the
// host path, or the path inside the one tree served; an entered image after
// the directory that holds it.
TEST_F(Dirs, WhereTheClientStands)
{
    for (bool rooted : {false, true}) {
        SCOPED_TRACE(rooted ? "one tree" : "whole host");
        fs::path dir = casedir(rooted ? "rooted" : "whole");
        build({"games/"});
        if (rooted) {
            ASSERT_TRUE(hostfs_root(dir.c_str()));
            ASSERT_EQ(hostfs_top(), 0);
        }
        const std::string top = rooted ? "" : fs::current_path().string();
        struct {
            const char *before; // a command that moves the client first, or nullptr
            std::string where;
        } cases[] = {
            {nullptr, rooted ? "/" : top},
            {"CD:GAMES", top + "/games"},
            {"N:WORK.D64,01", top + "/games"},
            {"CD:WORK", top + "/games/work.d64"},
            {"CD:..", top + "/games"},
            {"CD:..", rooted ? "/" : top},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.before ? c.before : "at the start");
            if (c.before) {
                runcommand(c.before);
                ASSERT_EQ(status(), OK);
            }
            clearlog();
            runcommand("XP");
            EXPECT_EQ(status(), c.where + "\r");
            EXPECT_EQ(log(), "Current directory \"" + c.where + "\"\n");
        }
        hostfs_reset();
    }
    runcommand("XPX");
    EXPECT_EQ(status(), UNKNOWN) << "only XP itself";
}

TEST_F(Dirs, LaterRequestsStartInTheNewDirectory)
{
    build({"games/"});
    // The current directory is kept between requests: the MD that follows has no path, yet its
    // directory appears inside games. After CD:.. the same place has to be named by a path, as the
    // RD below does.
    runcommand("CD:GAMES");
    runcommand("MD:NEW");
    EXPECT_EQ(status(), OK);
    EXPECT_TRUE(fs::is_directory(tmpdir + "/games/new"));
    runcommand("CD:..");
    runcommand("S:NEW");
    EXPECT_EQ(status(), SCRATCHED) << "a directory is not a file to scratch";
    runcommand("RD:GAMES/:NEW");
    EXPECT_EQ(status(), OK);
    EXPECT_FALSE(fs::exists(tmpdir + "/games/new"));
}

TEST_F(Dirs, MakeDirectory)
{
    std::string root = maketmproot();
    const std::string rootcmd = "MD/" + client(root) + "/:NEW";
    const std::vector<std::string> entries = {"abc/", "file", "sub/", "ln->abc"};
    // A pattern is first looked up among the existing directories: A* finds abc and answers that
    // it exists, while X* finds none and is then a bad name. A type such as ,S is dropped, and the
    // 18 letters of ABCDEFGHIJKLMNOPQR are cut to 16.
    struct {
        // made is the new entry in the case's tree. It stays empty for refusals, and for the path
        // from the root, whose directory lies elsewhere and is checked after the loop.
        std::string cmd, status, log, made;
    } cases[] = {
        {"MD:NEW", OK, "Mkdir \"new\".\n", "new/"},
        {"MD0:NEW", OK, "Mkdir \"new\".\n", "new/"},
        {"MD:NEW,S", OK, "Mkdir \"new\".\n", "new/"},
        {"MD/SUB/:NEW", OK, "Mkdir \"sub/new\".\n", "sub/new/"},
        {"MD:ABCDEFGHIJKLMNOPQR", OK, "Mkdir \"abcdefghijklmnop\".\n", "abcdefghijklmnop/"},
        {"MD:ABC", EXISTS, "Mkdir \"abc\".\n", ""},
        {"MD:A*", EXISTS, "Mkdir \"abc\".\n", ""},
        {"MD:X*", BADNAME, "Mkdir \"x*\".\n", ""},
        {"MD:X?", BADNAME, "Mkdir \"x?\".\n", ""},
        {"MD:X=Y", BADNAME, "Mkdir \"x=y\".\n", ""},
        // Not directories, so not found by name; the host refuses them.
        {"MD:FILE", EXISTS, "Mkdir \"file\".\n", ""},
        {"MD:LN", EXISTS, "Mkdir \"ln\".\n", ""},
        {"MD", NOCOLON, "Mkdir \"\".\n", ""},
        {"MDNEW", NOCOLON, "Mkdir \"\".\n", ""},
        {"MD:", NONAME, "Mkdir \"\".\n", ""},
        {"MD:NOSUCH/NEW", NOPATH, "Mkdir \"nosuch/new/\".\n", ""},
        {rootcmd, OK, "Mkdir \"" + root + "/new\".\n", ""},
    };
    // With no umask the new directory shows the bits mkdir was given.
    struct umaskguard {
        // The mask belongs to the whole process. The destructor puts it back even when an ASSERT
        // leaves the test early.
        mode_t old = umask(0);
        ~umaskguard() { umask(old); }
    } guard;
    int i = 0;
    for (const auto &c : cases) {
        expectcase(i++, entries, c.cmd, c.status, c.log, {},
                   c.made.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.made});
        if (!c.made.empty()) {
            struct stat st;
            // The relative name works because expectcase leaves the process in the case's
            // directory.
            ASSERT_EQ(stat(c.made.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0777u);
        }
    }
    EXPECT_TRUE(fs::is_directory(root + "/new"));
}

TEST_F(Dirs, Scratch)
{
    // OK means one entry was removed; SCRATCHED is the answer when nothing matched. The text after
    // = is a type and may be shortened, so S finds file.seq. Names are compared on their first 16
    // characters, which is why a 19-letter name removes the 17-letter file. A plain S:DIR passes
    // over directories, and S:PIPE over the pipe.
    expectremovals({
        {"S:FILE=S", OK, "Rm \"file.seq\"\n", {"file.seq"}},
        {"S:FILE=PRG", OK, "Rm \"file.prg\"\n", {"file.prg"}},
        {"S0:TARGET", OK, "Rm \"target\"\n", {"target"}},
        {"SCRATCH:TARGET", OK, "Rm \"target\"\n", {"target"}},
        {"S/SUB/:F", OK, "Rm \"sub/f\"\n", {"sub/f"}},
        {"S:.HIDDEN", OK, "Rm \".hidden\"\n", {".hidden"}},
        {"S:ABCDEFGHIJKLMNOPXYZ", OK, "Rm \"abcdefghijklmnopq\"\n", {"abcdefghijklmnopq"}},
        // The link goes, its target stays.
        {"S:LN", OK, "Rm \"ln\"\n", {"ln@"}},
        {"S:DIRLN", OK, "Rm \"dirln\"\n", {"dirln@"}},
        {"S:L*=J", OK, "Rm \"ln\"\n", {"ln@"}},
        {"S:DIR", SCRATCHED, "Rm \"dir,*\"\n", {}},
        {"S:*=B", SCRATCHED, "Rm \"*,dir\"\n", {}},
        {"S:PIPE", SCRATCHED, "Rm \"pipe,*\"\n", {}},
        {"S:FILE=USR", SCRATCHED, "Rm \"file,usr\"\n", {}},
        {"SFOO", NOCOLON, "Rm \"sfoo,\"\n", {}},
        {"S-8", UNKNOWN, "", {}},
        {"S:", NONAME, "Rm \",\"\n", {}},
        {"S:=P", NONAME, "Rm \",prg\"\n", {}},
        {"S:NOSUCH/:X", NOPATH, "Rm \"nosuch/:x//:nosuch/:x,\"\n", {}},
    });
}

TEST_F(Dirs, ScratchRemovesOneMatchPerCommand)
{
    build({"file.prg", "file.seq"});
    std::set<std::string> left = {"file.prg", "file.seq"};
    // Both files match, and which one goes first depends on the order in which the host lists
    // them, so the test finds out instead of assuming it.
    for (int n = 0; n < 2; n++) {
        clearlog();
        runcommand("S:FILE");
        EXPECT_EQ(status(), OK);
        // This must stop the test on a mismatch: the search below is dereferenced at once and
        // relies on one file being gone.
        ASSERT_EQ(tree().size(), left.size() - 1);
        std::string removed = *std::find_if(left.begin(), left.end(), [](auto &f) { return !fs::exists(f); });
        EXPECT_EQ(log(), "Rm \"" + removed + "\"\n");
        left.erase(removed);
    }
    clearlog();
    runcommand("S:FILE");
    EXPECT_EQ(status(), SCRATCHED);
    EXPECT_EQ(log(), "Rm \"file,*\"\n");
}

// With --like-a-drive a scratch removes every file any of its names selects
// and answers with the count, one log line per file; without it the same
// commands keep their answers.
TEST_F(Dirs, ScratchLikeADrive)
{
    struct {
        std::string cmd, off; // the answer without the option
        std::string on;
        std::vector<std::string> gone; // with the option
        std::set<std::string> log;     // with the option, in any order
    } cases[] = {
        {"S:FILE", OK, statusline(1, "FILES SCRATCHED", 2), {"file.prg", "file.seq"},
         {"Rm \"file.prg\"", "Rm \"file.seq\""}},
        {"S:TARGET,LN", SCRATCHED, statusline(1, "FILES SCRATCHED", 2), {"target", "ln@"},
         {"Rm \"target\"", "Rm \"ln\""}},
        {"S0:F*=S,DIRLN,NONE", OK, statusline(1, "FILES SCRATCHED", 2), {"file.seq", "dirln@"},
         {"Rm \"file.seq\"", "Rm \"dirln\""}},
        {"S:*", OK, statusline(1, "FILES SCRATCHED", 7),
         {"file.prg", "file.seq", "target", "ln@", "dirln@", ".hidden", "abcdefghijklmnopq"},
         {"Rm \"file.prg\"", "Rm \"file.seq\"", "Rm \"target\"", "Rm \"ln\"", "Rm \"dirln\"",
          "Rm \".hidden\"", "Rm \"abcdefghijklmnopq\""}},
        {"S/SUB/:F,FILE", SCRATCHED, statusline(1, "FILES SCRATCHED", 1), {"sub/f"}, {"Rm \"sub/f\""}},
        {"S:DIR,PIPE=S", SCRATCHED, SCRATCHED, {}, {"Rm \"dir,*\"", "Rm \"pipe,seq\""}},
        {"S:", NONAME, NONAME, {}, {"Rm \",\""}},
        {"S:,FILE", SCRATCHED, NONAME, {}, {"Rm \",*\""}},
        {"SFOO", NOCOLON, NOCOLON, {}, {"Rm \"sfoo,\""}},
        {"S:NOSUCH/:X", NOPATH, NOPATH, {}, {"Rm \"nosuch/:x//:nosuch/:x,\""}},
        {"RD:DIR", OK, OK, {"dir/"}, {"Rmdir \"dir\""}},
    };
    int i = 0;
    for (const auto &c : cases) {
        for (bool on : {false, true}) {
            SCOPED_TRACE(c.cmd + (on ? " like a drive" : ""));
            fs::path dir = casedir(i++);
            build(REMOVALSET);
            std::set<std::string> before = tree(dir), want = before;
            for (const auto &g : c.gone)
                ASSERT_EQ(want.erase(g), 1u) << g;
            likeadrive = on;
            clearlog();
            runcommand(c.cmd);
            EXPECT_EQ(status(), on ? c.on : c.off);
            if (!on) {
                // One file at most, as ever.
                EXPECT_LE(before.size() - tree(dir).size(), 1u);
                continue;
            }
            EXPECT_EQ(tree(dir), want);
            std::set<std::string> lines;
            std::string l = log();
            for (size_t at = 0, nl; (nl = l.find('\n', at)) != std::string::npos; at = nl + 1)
                lines.insert(l.substr(at, nl - at));
            EXPECT_EQ(lines, c.log) << l;
        }
    }
    // More files than one pass takes go all the same.
    likeadrive = true;
    casedir("many");
    std::vector<std::string> many;
    for (int n = 0; n < 40; n++)
        many.push_back("f" + std::to_string(n) + ".prg");
    many.push_back("other.prg");
    build(many);
    runcommand("S:F*");
    EXPECT_EQ(status(), statusline(1, "FILES SCRATCHED", 40));
    EXPECT_EQ(tree(), (std::set<std::string>{"other.prg"}));
}

TEST_F(Dirs, RemoveDirectory)
{
    // Removing "." fails with EINVAL, which has no text of its own, so its number appears in the
    // line. It is printed from the constant, not written out as digits.
    char einval[64];
    snprintf(einval, sizeof einval, "80, UNKNOWN ERROR,%03d,000,000,000\r", EINVAL);
    // Unlike scratch, this command takes directories only, and only empty ones: sub still holds f
    // and stays. The link to a directory stays as well.
    int i = expectremovals({
        {"RD:DIR", OK, "Rmdir \"dir\"\n", {"dir/"}},
        {"RD:D?R", OK, "Rmdir \"dir\"\n", {"dir/"}},
        {"RD:SUB", SCRATCHED, "Rmdir \"sub\"\n", {}}, // not empty
        {"RD:DIRLN", SCRATCHED, "Rmdir \"dirln\"\n", {}},
        {"RD:TARGET", SCRATCHED, "Rmdir \"target\"\n", {}},
        {"RD:.", einval, "Rmdir \".\"\n", {}},
        {"RD:..", SCRATCHED, "Rmdir \"..\"\n", {}},
        {"RD", NOCOLON, "Rmdir \"rd\"\n", {}},
        {"RD:", NONAME, "Rmdir \"\"\n", {}},
    });

    // In a directory without subdirectories '*' meets '.' or '..' first.
    fs::path dir = casedir(i);
    build({"file"});
    clearlog();
    runcommand("RD:*");
    // Either entry may be listed first, and neither can be removed, so both answers are right.
    EXPECT_TRUE((status() == einval && log() == "Rmdir \".\"\n") ||
                (status() == SCRATCHED && log() == "Rmdir \"..\"\n"));
    EXPECT_TRUE(fs::is_directory(dir));
}

// Permission bits stop nothing for root, so these run in a child that drops
// to an unprivileged user first.
TEST_F(Dirs, AccessDenied)
{
    // Done before the child gives up its rights: as NOBODY it could not build its tree in a
    // directory owned by root. Without root there is nothing to hand over.
    fs::path dir = casedir(0);
    if (geteuid() == 0 && chown(dir.c_str(), NOBODY, NOBODY) != 0)
        GTEST_SKIP() << "running as root and cannot hand the test directory to uid " << NOBODY;
    childrun r = inchild(true, [this] {
        build({"nox/", "ro/", "ro/f", "ro/sub/", "nor/", "nor/f", "nor/sub/"});
        // These come after build, which could not create the inner entries otherwise. 0600 lets
        // nobody enter nox, 0555 forbids adding or removing in ro, and 0300 allows entering nor
        // but not listing it, so names inside cannot be looked up.
        chmod("nox", 0600);
        chmod("ro", 0555);
        chmod("nor", 0300);
        // CD:NOR/SUB is the odd one: it logs the refused open and then answers that the path was
        // not found, where the other commands answer access denied.
        struct {
            std::string cmd, status, log;
        } cases[] = {
            {"CD:NOX", ACCESS, "Chdir to \"nox/\".\n"},
            {"CD:NOR/SUB", NOPATH, "Couldn't open the directory \"nor/\".\nNo such directory called \"nor/\".\n"},
            {"MD/RO/:NEW", ACCESS, "Mkdir \"ro/new\".\n"},
            {"MD/NOR/:NEW", ACCESS, "Couldn't open the directory \"nor/\".\n"},
            {"S/RO/:F", ACCESS, "Rm \"ro/f\"\n"},
            {"S/NOR/:F", ACCESS, "Couldn't open the directory \"nor/\".\n"},
            {"RD/RO/:SUB", ACCESS, "Rmdir \"ro/sub\"\n"},
            {"RD/NOR/:SUB", ACCESS, "Couldn't open the directory \"nor/\".\n"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.cmd);
            clearlog();
            runcommand(c.cmd);
            EXPECT_EQ(status(), c.status);
            EXPECT_EQ(log(), c.log);
        }
        // Checks that the refused S and RD really left their targets in place.
        EXPECT_TRUE(fs::exists("ro/f") && fs::exists("ro/sub"));
        return true;
    });
    // A child that could not change its user proves nothing, so the test is skipped rather than
    // failed.
    if (r == CHILD_NOTRUN)
        GTEST_SKIP() << "running as root and cannot drop to uid " << NOBODY << "; access-denied cases not run";
    EXPECT_EQ(r, CHILD_PASSED) << "failures in the unprivileged child are printed above";
}

// The commands arrive as the name of an open of channel 15 and as data
// written to it.
TEST_F(Dirs, ThroughTheCommandChannel)
{
    build({"file"});
    // 0x4F is the letter O for open and 0x0F is channel 15. The name follows and runs up to the
    // zero byte fed after it.
    fake::feed({0x4F, 0x0F});
    fake::feedtext("MD:NEW");
    fake::feed({0x00});
    const std::string cmd = "S:FILE\r";
    // 0x57 is the letter W for write. The length is 7, the carriage return included, and must
    // match the bytes fed next.
    fake::feed({0x57, 0x0F, static_cast<int>(cmd.size()), 0x00, 0x00});
    fake::feedtext(cmd);
    fake::feed({0x00});
    // All input is queued beforehand, so one run handles both requests in order.
    runloop();
    EXPECT_TRUE(fs::is_directory("new"));
    EXPECT_FALSE(fs::exists("file"));
    // This is the status of the scratch, the later command; that MD worked shows in the directory
    // it made.
    EXPECT_EQ(status(), OK);
    EXPECT_EQ(log(), "ready.\nOpen [15]: \"MD:NEW\": Mkdir \"new\".\nready.\n"
                     "Write [15] 7 bytes\nRm \"file\"\nready.\n");
}
