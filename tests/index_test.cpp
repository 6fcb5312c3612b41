// index_test.cpp: the directory index answers every search as reading the
// directory does, also after changes by this server and by other programs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "channels/channels.h"
#include "fixture.h"
#include "names/index.h"
#include "names/parse.h"
#include "names/petscii.h"
#include "names/scan.h"

namespace {

enum kind { FILEKIND, DIRKIND, ANYKIND, WRITABLE };

struct query {
    const char *name;
    const char *type;
    kind want;
};

// As the open, the path resolution and the scratch command choose.
bool passes(const unsigned char *rec, const void *ctx)
{
    const query &q = *static_cast<const query *>(ctx);
    int k = rec[DE_ATTR] & (ATTR_CLOSED | ATTR_KIND);
    if (q.want == FILEKIND && k != (ATTR_CLOSED | KIND_FILE))
        return false;
    if (q.want == DIRKIND && k != (ATTR_CLOSED | KIND_DIR))
        return false;
    if (q.want == WRITABLE && !(rec[DE_ATTR] & ATTR_WRITE))
        return false;
    return recordmatches(rec, q.name, q.type);
}

// Names in PETSCII: host lower case is the client's unshifted letters, host
// upper case its shifted ones (0xC1..), and ':' '=' '*' '?' ',' '_' are 0xA4.
const std::vector<query> QUERIES = {
    {"HELLO", "PRG", FILEKIND},
    {"HELLO", "*", FILEKIND},
    {"HELLO", "SEQ", FILEKIND},
    {"HELLO", "USR", FILEKIND},
    {"HELLO", "*", WRITABLE},
    {"HEL*", "*", FILEKIND},
    {"H?LLO", "P*", FILEKIND},
    {"\xC8\xC5\xCC\xCC\xCF", "*", FILEKIND}, // host HELLO
    {"*", "*", FILEKIND},
    {"*", "*", ANYKIND},
    {"*", "*", DIRKIND},
    {"ABCDEFGHIJKLMNOP", "PRG", FILEKIND}, // cut names: the first 16 characters
    {"ABCDEFGHIJKLMNO?", "*", FILEKIND},
    {"ABCDEFGHIJKLMNOPQ", "*", FILEKIND}, // longer than any name field
    {".HIDDEN", "*", FILEKIND},
    {".PROFILE", "BAK", FILEKIND},
    {".PROFILE", "*", ANYKIND},
    {"SUB", "*", DIRKIND},
    {"SUB", "*", FILEKIND},
    {"SUB", "*", ANYKIND},
    {"MY.DIR", "*", DIRKIND},
    {".", "*", DIRKIND},
    {"..", "*", DIRKIND},
    {"LINK", "LNK", ANYKIND},
    {"LINK", "*", FILEKIND},
    {"PIPE", "DEL", ANYKIND},
    {"X\xA4Y\xA4Z\xA4", "*", FILEKIND},
    {"WORLD", "PRG", FILEKIND},
    {"NEWFILE", "*", FILEKIND},
    {"NEW*", "*", ANYKIND},
    {"NOSUCH", "*", ANYKIND},
    {"", "*", ANYKIND},
};

class Index : public ServerTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        dirindex_watch = GetParam();
        std::vector<std::string> entries = {"hello,prg", "hello.prg", "hello.txt", "HELLO.prg", ".hidden",
                                            ".profile.bak", "sub/", "my.dir/", "link->hello.prg", "pipe|",
                                            "x:y=z?"};
        // Many names that share their first 16 characters, so that the host's
        // order among them is unlikely to be the order they were made in.
        for (char c = 'a'; c <= 'l'; c++)
            entries.push_back(std::string("abcdefghijklmnop") + c + ".prg");
        build(entries);
    }
    void TearDown() override
    {
        dirindex_watch = true;
        dirindex_on = true;
        ServerTest::TearDown();
    }

    // The host name found, "-" for none: through the index, or reading the directory.
    static std::string find(const query &q, bool index)
    {
        dirindex_on = index;
        dirhandle d("");
        char host[NAME_MAX + 1];
        bool found = findentry(d, q.name, passes, &q, host);
        dirindex_on = true;
        return found ? host : "-";
    }
    static void expectsame(const char *when)
    {
        for (const query &q : QUERIES) {
            // A file's permissions leave the directory's timestamps as they
            // are: only a watch sees them change (no search of the server's
            // looks at them).
            if (q.want == WRITABLE && !dirindex_watch)
                continue;
            EXPECT_EQ(find(q, true), find(q, false)) << when << ": " << q.name << "," << q.type << " kind " << q.want;
        }
    }
    // The entries of the working directory's current index, -1 when it has none.
    static int indexed()
    {
        dirhandle d("");
        return dirindex_entries(d);
    }
    static int counted()
    {
        dirhandle d("");
        const char *host;
        unsigned char rec[DIRENTRY];
        int n = 0;
        while (nextentry(d, host, rec))
            n++;
        return n;
    }
    // An index is trusted only a tick after the directory's last change.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
};

TEST_P(Index, SameAnswersAsReadingTheDirectory)
{
    settle();
    expectsame("as made");
    // The searches were answered from one index that holds every entry.
    EXPECT_EQ(indexed(), counted());
    expectsame("again");
}

// Each change is made right after a search, within the same timestamp tick.
TEST_P(Index, ChangesByAnotherProgramAreSeenAtTheNextSearch)
{
    struct change {
        const char *what;
        void (*make)();
    };
    const change changes[] = {
        {"create a match", [] { build({"hello,seq"}); }},
        {"create a duplicate", [] { build({"abcdefghijklmnopz.prg", "hello,usr"}); }},
        {"remove the first match",
         [] {
             query q{"HELLO", "PRG", FILEKIND};
             ASSERT_EQ(unlink(find(q, false).c_str()), 0);
         }},
        {"rename", [] { ASSERT_EQ(rename("HELLO.prg", "world,prg"), 0); }},
        {"permissions",
         [] {
             for (const char *h : {"hello.txt", "hello,seq", "hello,usr"})
                 ASSERT_EQ(chmod(h, 0444), 0);
         }},
        {"rename over", [] { ASSERT_EQ(rename("hello.txt", "abcdefghijklmnopa.prg"), 0); }},
        {"directory for a file",
         [] {
             ASSERT_EQ(rmdir("sub"), 0);
             build({"sub"});
         }},
        {"remove every cut name",
         [] {
             for (char c = 'a'; c <= 'z'; c++)
                 unlink((std::string("abcdefghijklmnop") + c + ".prg").c_str());
         }},
    };
    for (const change &c : changes) {
        settle();
        expectsame("before");
        c.make();
        // Applied to the index as they come, where the watch sees every change.
        if (GetParam()) {
            EXPECT_EQ(indexed(), counted()) << c.what;
        }
        expectsame(c.what);
    }
}

// Enough outside changes that the index's own arrays are merged and compacted
// while it is kept; names with a fixed start are found in them.
TEST_P(Index, ManyChangesByAnotherProgram)
{
    settle();
    expectsame("as made");
    auto name = [](int i) {
        char h[32];
        snprintf(h, sizeof h, "m%04d.%s", (i * 7919) % 1500, i % 3 ? "prg" : "seq");
        return std::string(h);
    };
    std::vector<std::string> made;
    for (int i = 0; i < 1500; i++)
        made.push_back(name(i));
    build(made);
    const query more[] = {{"M0007", "*", FILEKIND}, {"M14*", "SEQ", FILEKIND}, {"M1*", "*", ANYKIND},
                          {"M?000", "*", FILEKIND}, {"M1499", "PRG", FILEKIND}, {"HE*", "*", FILEKIND}};
    auto same = [&](const char *when) {
        if (GetParam()) {
            EXPECT_EQ(indexed(), counted()) << when;
        }
        // Names that one entry holds are answered by the index alone (first:
        // an answer that needs the places of new entries reads the directory).
        for (int i = 0; i < 1500; i += 37) {
            char n[8];
            snprintf(n, sizeof n, "M%04d", i);
            query q{n, "*", FILEKIND};
            EXPECT_EQ(find(q, true), find(q, false)) << when << ": " << n;
        }
        for (const query &q : more)
            EXPECT_EQ(find(q, true), find(q, false)) << when << ": " << q.name << "," << q.type;
        expectsame(when);
    };
    same("made");
    for (int i = 0; i < 1400; i++)
        ASSERT_EQ(unlink(made[static_cast<size_t>(i)].c_str()), 0);
    same("most removed");
    build({"m0007.usr", "m1499,prg"});
    same("made again");
}

TEST_P(Index, ChangesByThisServerKeepTheAnswers)
{
    settle();
    expectsame("as made");
    EXPECT_EQ(openplain(1, "NEWFILE"), 0x04);
    channels_closeall();
    // Noted in place: no reading of the directory when it is watched.
    if (GetParam()) {
        EXPECT_EQ(indexed(), counted());
    }
    expectsame("saved a new name");
    // A second HELLO,* whose place among the others only the host knows.
    settle();
    EXPECT_EQ(openplain(1, "HELLO,U"), 0x04);
    channels_closeall();
    EXPECT_EQ(openplain(1, "ABCDEFGHIJKLMNOP"), 0x06); // exists: nothing made
    expectsame("saved beside a match");
    settle();
    runcommand("S:NEWFILE");
    EXPECT_EQ(status(), OK);
    if (GetParam()) {
        EXPECT_EQ(indexed(), counted());
    }
    expectsame("scratched");
    runcommand("RD:MY.DIR"); // a directory's name field keeps its dot
    EXPECT_EQ(status(), OK);
    if (GetParam()) {
        EXPECT_EQ(indexed(), counted());
    }
    expectsame("removed a directory");
    runcommand("S:ABCDEFGHIJKLMNOP");
    runcommand("MD:NEWDIR");
    runcommand("RD:SUB");
    expectsame("scratched, made and removed directories");
    // Several new names that a pattern matches, in the host's order.
    settle();
    for (const char *name : {"NEWA", "NEWB", "NEWC", "NEWD", "NEWE", "NEWF", "NEWG", "NEWH"}) {
        EXPECT_EQ(openplain(1, name), 0x04);
        channels_closeall();
    }
    expectsame("saved several new names");
    // Renamed, copied and a new disk made, each right after a search.
    for (const char *cmd : {"R:WORLD=HELLO", "R:NEWDIR2=NEWDIR", "C:NEWCOPY=WORLD", "C:NEWJOIN=WORLD,HELLO",
                            "N:NEWDISK.D64,01"}) {
        settle();
        expectsame(cmd);
        runcommand(cmd);
        EXPECT_EQ(status(), OK) << cmd;
        expectsame(cmd);
    }
    // Saved while another program adds a file in between.
    EXPECT_EQ(openplain(1, "NEWFILE"), 0x04);
    channels_closeall();
    build({"newfile.seq"});
    expectsame("another program beside this server's save");
}

TEST_P(Index, AfewDirectoriesAreKeptTheOneUnusedLongestIsDropped)
{
    std::vector<std::string> dirs;
    for (char i = '0'; i <= '8'; i++)
        dirs.push_back(std::string{'d', i, '/'});
    build(dirs);
    settle();
    query q{"NOSUCH", "*", ANYKIND};
    for (const std::string &d : dirs) {
        dirhandle h(d.c_str());
        char host[NAME_MAX + 1];
        EXPECT_FALSE(findentry(h, q.name, passes, &q, host));
    }
    dirhandle first(dirs[0].c_str());
    dirhandle last(dirs[8].c_str());
    EXPECT_EQ(dirindex_entries(first), -1);
    EXPECT_EQ(dirindex_entries(last), 2);
}

// A change within the tick of the reading would leave the directory's stamps
// as they were: an index read then is made again at the next search. The
// later of mtime and ctime counts (an mtime can be set ahead).
TEST_P(Index, AnIndexReadWithinATickOfTheLastChangeIsNotTrusted)
{
    dirindex_clock = testclock;
    struct stat st;
    ASSERT_EQ(stat(".", &st), 0);
    const int all = counted();
    timespec ahead[2] = {{0, UTIME_OMIT}, plusms(st.st_ctim, 10000)};
    struct {
        const char *what;
        bool setahead;  // the mtime moved 10 s past the ctime first
        long after;     // ms after the ctime that the index is read
        int entries;
    } cases[] = {
        {"the same tick", false, 5, -1},
        {"a tick later", false, 1000, all},
        {"a tick after the ctime, before the mtime", true, 1000, -1},
        {"a tick after the mtime", true, 11000, all},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setahead) {
            ASSERT_EQ(utimensat(AT_FDCWD, ".", ahead, 0), 0);
        }
        ASSERT_EQ(stat(".", &st), 0);
        testnow = plusms(st.st_ctim, c.after);
        dirindex_reset();
        find(QUERIES[0], true);
        EXPECT_EQ(indexed(), c.entries);
    }
    EXPECT_EQ(st.st_mtim.tv_sec, ahead[1].tv_sec);
}

INSTANTIATE_TEST_SUITE_P(Watch, Index, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "watched" : "stamps"; });

TEST(IndexTick, TrustedOnlyOnceTheLastChangeIsATickOld)
{
    struct tcase {
        timespec stamp;
        timespec now;
        bool settled;
    };
    const tcase cases[] = {
        {{100, 500000000}, {100, 500000000}, false}, // the same instant
        {{100, 500000000}, {100, 510000000}, false}, // within the tick
        {{100, 500000000}, {100, 530000000}, true},
        {{100, 990000000}, {101, 20000000}, true}, // across a second
        {{100, 0}, {101, 0}, false},               // whole seconds: two of them
        {{100, 0}, {102, 500000000}, true},
        {{100, 500000000}, {99, 0}, false}, // the clock went back
    };
    for (const tcase &c : cases)
        EXPECT_EQ(dirindex_settled(c.stamp, c.now), c.settled) << c.stamp.tv_sec << "." << c.stamp.tv_nsec;
}

} // namespace
