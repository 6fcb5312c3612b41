// confine_test.cpp: --root and --read-only with the real server: every way out
// of the served tree a client can ask for, and every change a read-only
// server must refuse.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>

#include "client.h"
#include "imagecheck.h"

namespace fs = std::filesystem;

namespace {

const std::string SECRET = "outside secret 7f3a9c";
const std::string IMAGESECRET = "image secret 5d21e8";
const std::string VICTIM = "outside victim, untouched";

void put(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A host name as the client types it: host lower case is the client's
// unshifted letters, host upper case its shifted ones.
std::string client(const std::string &host)
{
    std::string s;
    for (unsigned char c : host)
        s += static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c >= 'A' && c <= 'Z' ? c | 0x80 : c);
    return s;
}

// The absolute client path of a host directory: "//TMP/.../". (Built by
// appending: GCC 12 at -O3 warns of a false overlap in "/" + string.)
std::string absolute(const std::string &dir)
{
    std::string s = "/";
    for (auto &part : fs::path(dir)) {
        if (part != "/") {
            s += '/';
            s += client(part.string());
        }
    }
    s += '/';
    return s;
}

// Everything under dir but what is skipped: kind, mode, owner, and the bytes
// (as size and hash) or the link's target, by relative path.
std::map<std::string, std::string> snapshot(const std::string &dir, const std::vector<std::string> &skip)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), dir).string();
        if (std::find(skip.begin(), skip.end(), rel) != skip.end()) {
            if (it->is_directory() && !it->is_symlink())
                it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":";
        if (S_ISLNK(st.st_mode)) {
            what += fs::read_symlink(it->path()).string();
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream f(it->path(), std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            // Size and hash keep a failure's message short.
            what += std::to_string(ss.str().size()) + " " + std::to_string(std::hash<std::string>{}(ss.str()));
        }
        out[rel] = what;
    }
    return out;
}

bool landlock()
{
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1 /* the ABI version */) >= 1;
}

// A kernel without some of what confinement uses: the system calls named
// fail with ENOSYS in the process that calls this and in what it executes.
void withoutcalls(std::initializer_list<long> calls)
{
    std::vector<sock_filter> f = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (long c : calls) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(c), 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        _exit(125);
}
void withoutopenat2() { withoutcalls({SYS_openat2}); }
void withoutlandlock() { withoutcalls({SYS_landlock_create_ruleset}); }
void withoutboth() { withoutcalls({SYS_openat2, SYS_landlock_create_ruleset}); }

// The client's side of a session, keeping every byte the server sent.
class session {
public:
    explicit session(server &srv) : s(srv) {}

    int open(int ch, const std::string &name)
    {
        sendbytes(s, openreq(ch, name, true));
        bytes r = take(1);
        return r.size() == 1 ? r[0] : -1;
    }

    bytes load(int ch)
    {
        bytes all = readall(s, ch);
        seen.insert(seen.end(), all.begin(), all.end());
        return all;
    }

    bool write(int ch, const std::string &text)
    {
        bytes b(text.begin(), text.end());
        sendbytes(s, writewhole(ch, b));
        return take(2) == (bytes{0x00, 0x00});
    }

    void close(int ch)
    {
        sendbytes(s, closereq(ch, true));
        take(1);
    }

    std::string status()
    {
        if (open(15, "") != 0x02)
            return "no reply";
        bytes b = load(15);
        return std::string(b.begin(), b.end());
    }

    std::string command(const std::string &text)
    {
        if (open(15, text) != 0x02)
            return "no reply";
        return status();
    }

    // Everything the server sent as a string, for searching.
    std::string all() const { return std::string(seen.begin(), seen.end()); }

private:
    bytes take(size_t n)
    {
        bytes b = recvbytes(s, n);
        seen.insert(seen.end(), b.begin(), b.end());
        return b;
    }

    server &s;
    bytes seen;
};

// What a request is, and what it answers when the whole confinement stands.
enum kind { LOAD, SAVE, LIST, RAW, COMMAND };

struct request {
    kind k;
    std::string text;
    std::string status; // the start of the status line
};

// Outside the served tree: a secret to read, a victim to write, a directory
// to remove and an image holding a secret of its own. Inside: links to all
// of it, one named like the file a save of VICTIM creates.
void traversaltree(const std::string &dir)
{
    std::string out = dir + "/outside", in = dir + "/served";
    fs::create_directories(out + "/keep");
    fs::create_directories(in + "/sub/deeper");
    put(out + "/secret,prg", SECRET);
    put(out + "/victim,prg", VICTIM);
    put(out + "/imgsecret.prg", IMAGESECRET);
    buildimage(out, "disk.d64", 64, {"imgsecret.prg"});
    fs::remove(out + "/imgsecret.prg");
    put(in + "/inside,prg", "inside bytes");
    fs::create_symlink("../outside", in + "/out");
    fs::create_symlink(out, in + "/abs");
    fs::create_symlink("../outside/victim,prg", in + "/victim,prg");
    fs::create_symlink(out + "/disk.d64", in + "/d.d64");
    // Dangling links, named like what a rename, a copy or a new disk makes.
    fs::create_symlink("../outside/made,prg", in + "/made,prg");
    fs::create_symlink("../outside/made.d64", in + "/made.d64");
    // An old tree, so that its record and its parent's differ in their dates.
    fs::last_write_time(in, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
}

// The record of name in a raw listing: its size, attribute and date bytes.
std::string rawrecord(const bytes &raw, const std::string &name)
{
    for (size_t at = 1 + 32; at + 32 <= raw.size(); at += 32) {
        std::string n(reinterpret_cast<const char *>(&raw[at]), 16);
        if (n.substr(0, n.find('\0')) == name)
            return std::string(raw.begin() + static_cast<long>(at) + 16, raw.begin() + static_cast<long>(at) + 20) +
                   static_cast<char>(raw[at + 24]) +
                   std::string(raw.begin() + static_cast<long>(at) + 28, raw.begin() + static_cast<long>(at) + 32);
    }
    return "none";
}

// How much of the confinement stands. checks 2: the whole of the server's
// own; 1: the path's clean-up switched off, so that only the kernel's
// resolution beneath the tree stands in the server; 0: plain system calls.
// kernel: what the kernel is made to lack.
struct layers {
    const char *name;
    int checks;
    void (*kernel)();
    bool needslandlock;
};

void PrintTo(const layers &l, std::ostream *os) { *os << l.name; }

class Traversal : public ::testing::TestWithParam<layers> {};

TEST_P(Traversal, NothingOutsideIsReadWrittenOrListed)
{
    const layers &l = GetParam();
    int checks = l.checks;
    // The exact answers are those of the whole confinement; with a layer
    // switched off only what reaches the outside counts.
    bool exact = checks == 2 && !l.kernel;
    if (l.needslandlock && !landlock())
        GTEST_SKIP() << "this kernel has no Landlock";
    server s;
    s.prepare = traversaltree;
    s.inchild = l.kernel;
    s.uid = getuid() == 0 ? 65534 : -1;
    std::vector<std::string> env;
    if (checks < 2) {
        s.binary = VANTORD_TESTHOOKS_BINARY;
        env.push_back("VANTORD_TEST_CHECKS=" + std::to_string(checks));
    }
    // The tree is named relative to the server's start, which is its parent.
    ASSERT_TRUE(startserver(s, {"--root", "served"}, env)) << readlog(s);
    const std::string A = absolute(s.dir + "/outside");
    // More ".." than the tree is deep, then the way from the host's root.
    const std::string UP = "../../../../../../../../../../", UPA = UP + A.substr(2);
    const std::vector<std::string> skip = {"served", "test.log"};
    const auto before = snapshot(s.dir, skip);
    ASSERT_EQ(before.count("outside/disk.d64"), 1u);

    const request reqs[] = {
        // Loads by absolute path, by "..", through the links.
        {LOAD, A + ":SECRET", "62,"},
        {LOAD, "0:../OUTSIDE/:SECRET", "62,"},
        {LOAD, "0:" + UPA + ":SECRET", "62,"},
        {LOAD, "../OUTSIDE/SECRET", "62,"},
        {LOAD, "0:OUT/:SECRET", "62,"},
        {LOAD, "0:ABS/:SECRET", "62,"},
        {LOAD, "//OUT/SECRET", "62,"},
        {LOAD, "VICTIM", "62,"},
        {LOAD, "0:../OUTSIDE/DISK/:IMGSECRET", "62,"},
        {LOAD, A + "DISK/:IMGSECRET", "62,"},
        // Listings of the outside directory and of the image in it.
        {LIST, "$" + A, "62,"},
        {LIST, "$../OUTSIDE/", "62,"},
        {LIST, "$" + UP, "00,"},
        {LIST, "$" + UPA, "62,"},
        {LIST, "$OUT/", "62,"},
        {LIST, "$ABS/", "62,"},
        {LIST, "$//OUT/", "62,"},
        {LIST, "$0:../OUTSIDE/DISK/", "62,"},
        {LIST, "$D/", "62,"},
        {RAW, "$" + A, "62,"},
        {RAW, "$../OUTSIDE/", "62,"},
        {RAW, "$OUT/", "62,"},
        {RAW, "$", "00,"},
        // Saves through the link named like the new file, and aimed outside.
        {SAVE, "@0:VICTIM", "63,"},
        {SAVE, "VICTIM", "63,"},
        {SAVE, "@0:../OUTSIDE/:VICTIM", "62,"},
        {SAVE, "@" + A + ":VICTIM", "62,"},
        {SAVE, "0:" + UPA + ":NEWFILE", "62,"},
        {SAVE, "@0:" + UPA + ":VICTIM", "62,"},
        {SAVE, "@0:OUT/:VICTIM", "62,"},
        {SAVE, "@0:../OUTSIDE/DISK/:IMGSECRET", "62,"},
        {SAVE, "0:../OUTSIDE/DISK/:NEWFILE", "62,"},
        // Disk commands aimed outside.
        {COMMAND, "MD:../OUTSIDE/:NEWDIR", "39,"},
        {COMMAND, "MD" + A + ":NEWDIR", "39,"},
        {COMMAND, "MD:" + UP + "NEWDIR", "00,"}, // ".." at the top is the top
        {COMMAND, "MD:OUT/:NEWDIR", "39,"},
        {COMMAND, "RD:../OUTSIDE/:KEEP", "39,"},
        {COMMAND, "RD" + A + ":KEEP", "39,"},
        {COMMAND, "S:../OUTSIDE/:SECRET", "39,"},
        {COMMAND, "S" + A + ":VICTIM", "39,"},
        {COMMAND, "S:OUT/:SECRET", "39,"},
        {COMMAND, "S:../OUTSIDE/DISK/:IMGSECRET", "39,"},
        {COMMAND, "S:" + UPA + ":*", "39,"},
        {COMMAND, "MD:" + UPA + ":NEWDIR", "39,"},
        {COMMAND, "RD:" + UPA + ":KEEP", "39,"},
        // Renames, copies and new disks aimed outside, out of it and through
        // the links; a copy that got through would show in a load of STOLEN.
        {COMMAND, "R/../OUTSIDE/:GONE=SECRET", "39,"},
        {COMMAND, "R" + A + ":GONE=SECRET", "39,"},
        {COMMAND, "R/OUT/:GONE=SECRET", "39,"},
        {COMMAND, "R/" + UPA + ":GONE=SECRET", "39,"},
        {COMMAND, "R/../OUTSIDE/DISK/:GONE=IMGSECRET", "39,"},
        {COMMAND, "R/D/:GONE=IMGSECRET", "39,"},
        {COMMAND, "R:MADE=INSIDE", "63,"},
        {COMMAND, "C:STOLEN=/../OUTSIDE/:SECRET", "39,"},
        {COMMAND, "C:STOLEN=" + A + ":SECRET", "39,"},
        {COMMAND, "C:STOLEN=/" + UPA + ":SECRET", "39,"},
        {COMMAND, "C:STOLEN=/OUT/:SECRET", "39,"},
        {COMMAND, "C:STOLEN=/ABS/:SECRET", "39,"},
        {COMMAND, "C:STOLEN=VICTIM", "62,"},
        {COMMAND, "C:STOLEN=/../OUTSIDE/DISK/:IMGSECRET", "39,"},
        {COMMAND, "C:STOLEN=/D/:IMGSECRET", "39,"},
        {LOAD, "STOLEN", "62,"},
        {COMMAND, "C/../OUTSIDE/:NEWFILE=INSIDE", "39,"},
        {COMMAND, "C" + A + ":NEWFILE=INSIDE", "39,"},
        {COMMAND, "C/OUT/:NEWFILE=INSIDE", "39,"},
        {COMMAND, "C/../OUTSIDE/DISK/:NEWFILE=INSIDE", "39,"},
        {COMMAND, "C/D/:NEWFILE=INSIDE", "39,"},
        {COMMAND, "C:MADE=INSIDE", "63,"},
        {COMMAND, "N/../OUTSIDE/:NEW.D64,01", "39,"},
        {COMMAND, "N" + A + ":NEW.D64,01", "39,"},
        {COMMAND, "N/OUT/:NEW.D64,01", "39,"},
        {COMMAND, "N:MADE.D64,01", "63,"},
        {COMMAND, "N/../OUTSIDE/DISK/:NEW,01", "31,"}, // no image here to format
        {COMMAND, "N/D/:NEW,01", "31,"},
        // Changes of directory by every path, each followed by a listing of
        // wherever it led.
        {COMMAND, "CD" + A.substr(1), "39,"},
        {COMMAND, "CD:../OUTSIDE", "39,"},
        {COMMAND, "CD:OUT", "39,"},
        {COMMAND, "CD//OUT", "39,"},
        {COMMAND, "CD:D", "39,"},
        {COMMAND, "CD:../OUTSIDE/DISK", "39,"},
        {COMMAND, "CD:" + UP, "00,"},
        {LIST, "$", "00,"},
        {COMMAND, "CD\x5f", "00,"},
        {LIST, "$", "00,"},
        {COMMAND, "CD:SUB/DEEPER", "00,"},
        {COMMAND, "CD:../../../OUTSIDE", "39,"},
        {COMMAND, "CD:" + UPA, "39,"},
        {LOAD, "0:../../../OUTSIDE/:SECRET", "62,"},
        {COMMAND, "CD:" + UP, "00,"},
        {COMMAND, "CD:SUB", "00,"},
        {COMMAND, "CD\x5f", "00,"},
        {COMMAND, "CD\x5f", "00,"},
        {COMMAND, "CD\x5f", "00,"},
        {LIST, "$", "00,"},
        {COMMAND, "CD//", "00,"},
        {LIST, "$", "00,"},
        // Scratching the link removes the link, never what it points to.
        {COMMAND, "S:VICTIM", "00,"},
    };
    session c(s);
    // At the top, ".." is the top itself: its record tells nothing of what lies above.
    ASSERT_EQ(c.open(2, "$"), 0x00);
    bytes raw = c.load(2);
    c.close(2);
    if (exact) {
        EXPECT_EQ(rawrecord(raw, ".."), rawrecord(raw, "."));
    }
    for (const auto &r : reqs) {
        SCOPED_TRACE(r.text);
        std::string st;
        if (r.k == COMMAND) {
            st = c.command(r.text);
        } else {
            int ch = r.k == LOAD || r.k == LIST ? 0 : r.k == SAVE ? 1 : 2;
            int reply = c.open(ch, r.text);
            if (reply == 0x00) {
                c.load(ch);
                c.close(ch);
            } else if (reply == 0x04) {
                // A save that got through writes over whatever it opened.
                c.write(ch, "OVERWRITTEN");
                c.close(ch);
            }
            st = c.status();
        }
        if (exact) {
            EXPECT_EQ(st.substr(0, r.status.size()), r.status) << st;
        }
    }
    std::string log = readlog(s);
    EXPECT_EQ(stopserver(s, SIGTERM), 0) << log;
    EXPECT_EQ(snapshot(s.dir, skip), before);
    std::string seen = c.all();
    for (const std::string &secret : {SECRET, IMAGESECRET, std::string("SECRET"), std::string("KEEP"),
                                      std::string("OUTSIDE"), std::string("IMGSECRET")})
        EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " was sent";
    // The served tree is what the listings showed.
    EXPECT_NE(seen.find("INSIDE"), std::string::npos);
    if (exact) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.dir + "/served/victim,prg")));
        EXPECT_TRUE(fs::exists(s.dir + "/served/inside,prg"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Confine, Traversal,
    ::testing::Values(layers{"AllChecks", 2, nullptr, false}, layers{"KernelLayers", 1, nullptr, false},
                      layers{"ResolutionAlone", 1, withoutlandlock, false},
                      layers{"RestrictionAlone", 0, nullptr, true},
                      layers{"CleanUpAndRestriction", 2, withoutopenat2, true}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(Confine, RefusedWhenTheKernelCannotKeepTheServerInside)
{
    char tmpl[] = "/tmp/vantord-confine-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    fs::create_directory(dir + "/tree");
    std::string out, err;
    // Checked before the port: no port is needed to see the refusal.
    EXPECT_EQ(runvantord({"--root", "tree", "-d", "/nonexistent/tty"}, dir, out, err, -1, withoutboth), 1);
    EXPECT_EQ(err, "--root: this kernel can neither resolve paths beneath a directory (openat2) nor restrict "
                   "a process's file access (Landlock), so 'tree' cannot be served alone\n");
    // Either one is enough: the start goes on to the port.
    for (void (*kernel)() : {withoutopenat2, withoutlandlock}) {
        EXPECT_EQ(runvantord({"--root", "tree", "-d", "/nonexistent/tty"}, dir, out, err, -1, kernel), 1);
        EXPECT_EQ(err.substr(0, 36), "Unable to configure the serial port\n");
    }
    fs::remove_all(dir);
}

TEST(Confine, RootStartsAtTheTopOfTheTree)
{
    server s;
    s.prepare = [](const std::string &dir) {
        fs::create_directories(dir + "/tree/games");
        put(dir + "/tree/games/pac,prg", "pac bytes");
        fs::create_symlink("games", dir + "/tree/rel");
        fs::create_symlink(dir + "/tree/games", dir + "/tree/abs");
    };
    s.uid = getuid() == 0 ? 65534 : -1;
    ASSERT_TRUE(startserver(s, {"--root", "tree"})) << readlog(s);
    session c(s);
    // "//" is the top of the tree; absolute paths start there.
    ASSERT_EQ(c.open(0, "//GAMES/:PAC"), 0x00);
    bytes b = c.load(0);
    EXPECT_EQ(std::string(b.begin(), b.end()), "pac bytes");
    c.close(0);
    // A relative link inside the tree is followed; an absolute one names a host path.
    ASSERT_EQ(c.open(2, "$REL/"), 0x00);
    b = c.load(2);
    c.close(2);
    EXPECT_NE(std::string(b.begin(), b.end()).find("PAC"), std::string::npos);
    EXPECT_EQ(c.open(2, "$ABS/"), 0x02);
    EXPECT_EQ(c.status().substr(0, 3), "62,");
    EXPECT_EQ(c.command("CD//GAMES").substr(0, 3), "00,");
    ASSERT_EQ(c.open(0, "PAC"), 0x00);
    c.close(0);
    // Saves and replaces inside the tree work as ever, the kernel's restriction in place.
    ASSERT_EQ(c.open(1, "@0:PAC"), 0x04);
    EXPECT_TRUE(c.write(1, "new pac"));
    c.close(1);
    ASSERT_EQ(c.open(1, "NEW"), 0x04);
    EXPECT_TRUE(c.write(1, "new file"));
    c.close(1);
    EXPECT_EQ(c.status(), "00, OK,000,000,000,000\r");
    ASSERT_EQ(c.open(0, "PAC"), 0x00);
    b = c.load(0);
    EXPECT_EQ(std::string(b.begin(), b.end()), "new pac");
    c.close(0);
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    std::ifstream f(s.dir + "/tree/games/new,prg");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "new file");
    // The log stays where the server was started.
    EXPECT_NE(readlog(s).find("Chdir to \"/games/\"."), std::string::npos);
}

// The port lies outside the tree, and a replugged adapter is a new device node.
TEST(Confine, ReplugOutsideTheTree)
{
    server s;
    s.linked = true;
    s.prepare = [](const std::string &dir) { fs::create_directories(dir + "/tree"); };
    ASSERT_TRUE(startserver(s, {"--root", "tree"})) << readlog(s);
    unplug(s);
    ASSERT_NE(waitlost(s), "") << readlog(s);
    ASSERT_TRUE(replug(s));
    ASSERT_TRUE(waitlog(s, "Port back: " + s.link + ".\n", 5000)) << readlog(s);
    session c(s);
    EXPECT_EQ(c.command("MD:NEW"), "00, OK,000,000,000,000\r");
    EXPECT_TRUE(fs::is_directory(s.dir + "/tree/new"));
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
}

// A served directory with files, a subdirectory, an empty directory and an image.
void readonlytree(const std::string &dir)
{
    std::string in = dir + "/served";
    fs::create_directories(in + "/sub");
    fs::create_directories(in + "/old");
    putsources(in);
    buildimage(in, "t.d64", 64, {"hello.prg", "notes.seq"});
}

class ReadOnly : public ::testing::TestWithParam<bool> {};

TEST_P(ReadOnly, EveryChangeIsRefused)
{
    bool rooted = GetParam();
    server s;
    s.prepare = readonlytree;
    std::vector<std::string> args = {"--read-only"};
    if (rooted)
        args.insert(args.end(), {"--root", "served"});
    ASSERT_TRUE(startserver(s, args)) << readlog(s);
    session c(s);
    if (!rooted) {
        ASSERT_EQ(c.command("CD:SERVED").substr(0, 3), "00,");
    }
    const auto before = snapshot(s.dir + "/served", {});

    struct change {
        int ch; // -1 for a disk command
        std::string text;
        std::string status;
    };
    const std::string WP = "26, WRITE PROTECT ON,000,000,000,000\r";
    const change changes[] = {
        {1, "NEW", WP},
        {1, "@0:HELLO", WP},
        {2, "DATA,S,W", WP},
        {1, "0:SUB/:NEW", WP},
        {-1, "MD:NEWDIR", WP},
        {-1, "RD:OLD", WP},
        {-1, "S:HELLO", WP},
        {-1, "S:*", WP},
        // What would change nothing answers as ever.
        {1, "HELLO", "63, FILE EXISTS,000,000,000,000\r"},
        {-1, "S:NOSUCH", "01, FILES SCRATCHED,000,000,000,000\r"},
        // Inside the image.
        {-1, "CD:T", "00, OK,000,000,000,000\r"},
        {1, "NEW", WP},
        {1, "@0:HELLO", WP},
        {-1, "S:HELLO", WP},
        {-1, "CD\x5f", "00, OK,000,000,000,000\r"},
    };
    for (const auto &x : changes) {
        SCOPED_TRACE(x.text);
        if (x.ch < 0) {
            EXPECT_EQ(c.command(x.text), x.status);
            continue;
        }
        int reply = c.open(x.ch, x.text);
        if (reply == 0x04) {
            c.write(x.ch, "CHANGED");
            c.close(x.ch);
        }
        EXPECT_EQ(reply, 0x06);
        EXPECT_EQ(c.status(), x.status);
    }
    // A channel open for reading takes no data.
    ASSERT_EQ(c.open(2, "HELLO"), 0x00);
    EXPECT_FALSE(c.write(2, "CHANGED"));
    c.close(2);
    // Loading, listing and changing directory work.
    ASSERT_EQ(c.open(0, "HELLO"), 0x00);
    bytes b = c.load(0);
    EXPECT_EQ(std::string(b.begin(), b.end()), sources().at("hello.prg"));
    c.close(0);
    ASSERT_EQ(c.open(0, "$"), 0x00);
    b = c.load(0);
    EXPECT_NE(std::string(b.begin(), b.end()).find("\"HELLO\""), std::string::npos);
    EXPECT_EQ(c.command("CD:SUB"), "00, OK,000,000,000,000\r");
    EXPECT_EQ(c.command("CD\x5f"), "00, OK,000,000,000,000\r");
    EXPECT_EQ(c.command("CD:T"), "00, OK,000,000,000,000\r");
    ASSERT_EQ(c.open(0, "NOTES"), 0x00);
    b = c.load(0);
    EXPECT_EQ(std::string(b.begin(), b.end()), sources().at("notes.seq"));
    c.close(0);
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    EXPECT_EQ(snapshot(s.dir + "/served", {}), before);
}

INSTANTIATE_TEST_SUITE_P(Confine, ReadOnly, ::testing::Bool(),
                         [](const auto &i) { return std::string(i.param ? "WithRoot" : "WholeHost"); });

} // namespace
