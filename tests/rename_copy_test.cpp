// rename_copy_test.cpp: rename and copy in host directories, inside a D64
// image and between the two, each change inside the image judged by
// cc1541, cbmconvert and the independent checker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "host/hostfs.h"
#include "host/replace.h"
#include "imagetest.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> ALLFILES = {"hello.prg", "b254.prg", "b255.prg", "big.prg", "notes.seq"};
const std::string FILETYPE = "64, FILE TYPE MISMATCH,000,000,000,000\r";

// Host entries and their contents: a file's contents are its own name.
const std::vector<std::string> HOSTSET = {"old.prg", "game,prg", "notes,seq", "taken,prg", "dir/", "sub/",
                                          "sub/inner,prg"};

std::string readfile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

class RenameCopy : public ImageTest {
protected:
    void TearDown() override
    {
        replace_tmpfile = true;
        ImageTest::TearDown();
    }

    // A case directory holding HOSTSET, each file holding its host name.
    fs::path hostcase(int i)
    {
        // Built with append: GCC 12 at -O3 takes "h" + string for overlapping copies.
        std::string name = "h";
        name += std::to_string(i);
        fs::path dir = casedir(name);
        for (const auto &e : HOSTSET) {
            if (e.ends_with("/"))
                fs::create_directories(e);
            else
                std::ofstream(e, std::ios::binary) << e;
        }
        return dir;
    }

    // t.d64 with every source in the working directory, entered.
    void enterimage()
    {
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        fs::remove(tmpdir + "/t.d64");
        ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, ALLFILES));
        ASSERT_EQ(command("CD:T"), OK);
        expected = sources();
    }
    std::map<std::string, std::string> expected;
};

TEST_F(RenameCopy, RenameOnTheHost)
{
    struct {
        std::string cmd, status;
        std::vector<std::string> gone, made;
        std::string log;
    } cases[] = {
        // The host form of the type stays as it was.
        {"R:NEW=OLD", OK, {"old.prg"}, {"new.prg"}, "Rename \"OLD\" to \"NEW\"\n"},
        {"R0:NEW=GAME", OK, {"game,prg"}, {"new,prg"}, "Rename \"GAME\" to \"NEW\"\n"},
        {"RENAME:NEW=GA*", OK, {"game,prg"}, {"new,prg"}, "Rename \"GA*\" to \"NEW\"\n"},
        {"R:D2=DIR", OK, {"dir/"}, {"d2/"}, "Rename \"DIR\" to \"D2\"\n"},
        {"R/SUB/:OUT=INNER", OK, {"sub/inner,prg"}, {"sub/out,prg"}, "Rename \"INNER\" to \"OUT\"\n"},
        {"R:TAKEN=OLD", EXISTS, {}, {}, "Rename \"OLD\" to \"TAKEN\"\n"},
        {"R:GAME=OLD", EXISTS, {}, {}, "Rename \"OLD\" to \"GAME\"\n"},
        {"R:N*=OLD", BADNAME, {}, {}, "Rename \"OLD\" to \"N*\"\n"},
        {"R:NEW=NONE", NOTFOUND, {}, {}, "Rename \"NONE\" to \"NEW\"\n"},
        // A rename moves nothing between directories: OLD has no path of its own.
        {"R:NEW=SUB/INNER", BADNAME, {}, {}, "Rename \"SUB/INNER\" to \"NEW\"\n"},
        {"R:NEW=/SUB/:INNER", BADNAME, {}, {}, "Rename \"/SUB/:INNER\" to \"NEW\"\n"},
        {"R0:NEW=0:OLD", OK, {"old.prg"}, {"new.prg"}, "Rename \"0:OLD\" to \"NEW\"\n"},
        {"R:NEW", NONAME, {}, {}, "Rename \"\" to \"NEW\"\n"},
        {"R:=OLD", NONAME, {}, {}, "Rename \"OLD\" to \"\"\n"},
        {"R/NOSUCH/:A=B", NOPATH, {}, {}, "Rename \"B\" to \"A\"\n"},
        {"R", NOCOLON, {}, {}, ""},
        {"RX:A=B", UNKNOWN, {}, {}, ""},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        fs::path dir = hostcase(i++);
        std::set<std::string> want = tree(dir);
        for (const auto &g : c.gone)
            ASSERT_EQ(want.erase(g), 1u) << g;
        want.insert(c.made.begin(), c.made.end());
        EXPECT_EQ(command(c.cmd), c.status);
        EXPECT_EQ(log(), c.log);
        EXPECT_EQ(tree(dir), want);
    }
    hostcase(i);
    hostfs_readonly();
    EXPECT_EQ(command("R:NEW=OLD"), PROTECT);
    EXPECT_TRUE(fs::exists("old.prg"));
}

// The last word on a rename's new name is the rename itself: another program
// may create it after the command has looked, and it must be kept.
TEST_F(RenameCopy, HostRenameNeverReplaces)
{
    for (bool rooted : {false, true}) {
        SCOPED_TRACE(rooted ? "one tree" : "whole host");
        fs::path dir = hostcase(rooted);
        fs::create_directory("empty");
        if (rooted) {
            ASSERT_TRUE(hostfs_root(dir.c_str()));
        }
        for (const auto &[from, to] : {std::pair<const char *, const char *>{"old.prg", "taken,prg"},
                                       {"dir", "empty"}, {"old.prg", "empty"}}) {
            SCOPED_TRACE(to);
            errno = 0;
            EXPECT_EQ(hostrename(from, to), -1);
            EXPECT_EQ(errno, EEXIST);
        }
        EXPECT_EQ(readfile(dir / "taken,prg"), "taken,prg");
        EXPECT_TRUE(fs::is_directory(dir / "dir"));
        EXPECT_TRUE(fs::is_directory(dir / "empty"));
        EXPECT_EQ(hostrename("old.prg", "free.prg"), 0);
        EXPECT_EQ(readfile(dir / "free.prg"), "old.prg");
        hostfs_reset();
    }
}

// Renaming the working directory, or one above it, leaves the client where it
// was: the next requests find what is there, served whole or as one tree.
TEST_F(RenameCopy, RenamedWorkingDirectoryStaysCurrent)
{
    for (bool rooted : {false, true}) {
        SCOPED_TRACE(rooted ? "one tree" : "whole host");
        fs::path dir = hostcase(rooted);
        fs::create_directories("up/sub");
        std::ofstream("up/sub/inner,prg") << "inner";
        if (rooted) {
            ASSERT_TRUE(hostfs_root(dir.c_str()));
        }
        ASSERT_EQ(command("CD:UP/SUB"), OK);
        EXPECT_EQ(command("R/../:MOVED=SUB"), OK);
        EXPECT_EQ(load("INNER"), "inner");
        EXPECT_EQ(command("R/../../:TOP=UP"), OK);
        EXPECT_EQ(load("INNER"), "inner");
        EXPECT_EQ(command("C:COPY=INNER"), OK);
        EXPECT_EQ(readfile(dir / "top/moved/copy,prg"), "inner");
        hostfs_reset();
    }
}

TEST_F(RenameCopy, CopyOnTheHost)
{
    struct {
        std::string cmd, status;
        std::string made, bytes; // the new host file and what it holds
    } cases[] = {
        {"C:NEW=GAME", OK, "new,prg", "game,prg"},
        {"C:NEW=OLD", OK, "new.prg", "old.prg"},
        {"C0:J=GAME,NOTES,OLD", OK, "j,prg", "game,prgnotes,seqold.prg"},
        {"C:OUT=/SUB/:INNER", OK, "out,prg", "sub/inner,prg"},
        // A source without a path of its own is where the client stands,
        // wherever the new file goes.
        {"C/SUB/:OUT=GAME", OK, "sub/out,prg", "game,prg"},
        {"C:SUB/:OUT=GAME,OLD", OK, "sub/out,prg", "game,prgold.prg"},
        {"C:SUB/OUT=GAME", OK, "sub/out,prg", "game,prg"},
        {"C/SUB/:OUT=INNER", NOTFOUND, "", ""},
        {"C/SUB/:OUT=/SUB/:INNER", OK, "sub/out,prg", "sub/inner,prg"},
        {"C:X=NONE", NOTFOUND, "", ""},
        {"C:X=GAME,NONE", NOTFOUND, "", ""},
        {"C:X=DIR", FILETYPE, "", ""},
        {"C:TAKEN=GAME", EXISTS, "", ""},
        {"C:TAKEN=NOTES", EXISTS, "", ""}, // a name is taken whatever its type
        {"C:X*=GAME", BADNAME, "", ""},
        {"C:X=", NONAME, "", ""},
        {"C:X=GAME,", NONAME, "", ""},
        {"C", NOCOLON, "", ""},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        fs::path dir = hostcase(i++);
        std::set<std::string> want = tree(dir);
        if (!c.made.empty())
            want.insert(c.made);
        EXPECT_EQ(command(c.cmd), c.status);
        // Nothing else is left behind: no half file, no hidden name.
        EXPECT_EQ(tree(dir), want);
        if (!c.made.empty()) {
            EXPECT_EQ(readfile(dir / c.made), c.bytes);
        }
    }
    // Where the host has no unnamed files, the hidden name is gone at the end.
    replace_tmpfile = false;
    fs::path dir = hostcase(i++);
    std::set<std::string> want = tree(dir);
    want.insert("two,prg");
    EXPECT_EQ(command("C:TWO=GAME,NOTES"), OK);
    EXPECT_EQ(tree(dir), want);
    EXPECT_EQ(command("C:TAKEN=GAME"), EXISTS);
    EXPECT_EQ(tree(dir), want);
    replace_tmpfile = true;
    hostcase(i);
    EXPECT_EQ(command("C:NEW=GAME"), OK);
    EXPECT_EQ(log(), "Copy \"GAME\" to \"NEW\"\n");
    // Read-only, nothing is made, and a copy that would replace nothing is still refused.
    hostfs_readonly();
    EXPECT_EQ(command("C:OTHER=GAME"), PROTECT);
    EXPECT_FALSE(fs::exists("other,prg"));
}

TEST_F(RenameCopy, RenameInsideAnImage)
{
    struct {
        std::string cmd, status;
        std::string from, to; // host names as cbmconvert extracts them
    } cases[] = {
        {"R:NEW=HELLO", OK, "hello.prg", "new.prg"},
        {"R:N=NO*", OK, "notes.seq", "n.seq"},
        {"R:BIG=HELLO", EXISTS, "", ""},
        {"R:X=NONE", NOTFOUND, "", ""},
        {"R:X?=HELLO", BADNAME, "", ""},
        {"R:=HELLO", NONAME, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        enterimage();
        EXPECT_EQ(command(c.cmd), c.status);
        if (!c.from.empty()) {
            expected[c.to] = expected.at(c.from);
            expected.erase(c.from);
        }
        sound("t.d64", 64, expected);
    }
    enterimage();
    EXPECT_EQ(command("R:NEW=HELLO"), OK);
    EXPECT_EQ(log(), "Rename \"HELLO\" to \"NEW\"\n");
    chmod((tmpdir + "/t.d64").c_str(), 0444);
    const auto before = slurp(tmpdir + "/t.d64");
    EXPECT_EQ(command("R:OLD=NEW"), PROTECT);
    EXPECT_TRUE(slurp(tmpdir + "/t.d64") == before);
}

TEST_F(RenameCopy, CopyInsideAndAcrossAnImage)
{
    const auto &src = sources();
    struct {
        std::string cmd, status;
        std::string made, bytes; // in the image, by cbmconvert's host name
    } cases[] = {
        {"C:COPY=HELLO", OK, "copy.prg", src.at("hello.prg")},
        {"C:J=HELLO,NOTES", OK, "j.prg", src.at("hello.prg") + src.at("notes.seq")},
        {"C:N=NOTES", OK, "n.seq", src.at("notes.seq")},
        {"C:T=/../:TEXT", OK, "t.prg", "plain text"},
        // From the host directory that holds the image.
        {"C:H=/../:HOSTFILE", OK, "h.prg", "on the host"},
        {"C:BIG=HELLO", EXISTS, "", ""},
        {"C:X=NONE", NOTFOUND, "", ""},
        {"C:X=HELLO,NONE", NOTFOUND, "", ""},
        {"C:X=/../:HUGE", FULL, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        enterimage();
        puthost("hostfile,prg", "on the host");
        puthost("text.txt", "plain text");
        puthost("huge,prg", std::string(200000, 'h'));
        EXPECT_EQ(command(c.cmd), c.status);
        if (!c.made.empty())
            expected[c.made] = c.bytes;
        sound("t.d64", 64, expected);
    }
    // Out of the image onto the host, from inside it and from beside it.
    enterimage();
    EXPECT_EQ(command("C/../:OUT=/:BIG"), OK);
    EXPECT_TRUE(readfile(tmpdir + "/out,prg") == src.at("big.prg"));
    EXPECT_EQ(command("CD:_"), OK);
    EXPECT_EQ(command("C:SEQ=/T/:NOTES"), OK);
    EXPECT_TRUE(readfile(tmpdir + "/seq,seq") == src.at("notes.seq"));
    // Into the image from the directory the client stands in.
    EXPECT_EQ(command("C/T/:FROMHOST=HOSTFILE"), OK);
    expected["fromhost.prg"] = "on the host";
    sound("t.d64", 64, expected);
    // A protected image takes nothing in.
    chmod((tmpdir + "/t.d64").c_str(), 0444);
    EXPECT_EQ(command("C/T/:X=/:OUT"), PROTECT);
}

// D71 and D81 images take renames and copies as a D64 does; a 40-track D64
// refuses them and still lends its files.
TEST_F(RenameCopy, OtherFormatsTakeThemAndFortyTracksLendsItsFiles)
{
    for (const auto &[image, kind] : {std::pair<std::string, int>{"o.d71", 71}, {"o.d81", 81}}) {
        SCOPED_TRACE(image);
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        ASSERT_TRUE(buildimage(tmpdir, image, kind, ALLFILES));
        ASSERT_EQ(command("CD:O"), OK);
        EXPECT_EQ(command("R:X=HELLO"), OK);
        EXPECT_EQ(command("C:BOTH=X,NOTES"), OK);
        EXPECT_EQ(command("C/../:" + client(kind == 71 ? "out71" : "out81") + "=/:NOTES"), OK);
        auto want = sources();
        want["x.prg"] = want.at("hello.prg");
        want.erase("hello.prg");
        want["both.prg"] = want.at("x.prg") + want.at("notes.seq");
        sound(image, kind, want);
        fs::remove(tmpdir + "/" + image);
    }
    EXPECT_TRUE(readfile(tmpdir + "/out71,seq") == sources().at("notes.seq"));
    EXPECT_TRUE(readfile(tmpdir + "/out81,seq") == sources().at("notes.seq"));

    image_reset();
    ASSERT_EQ(chdir(tmpdir.c_str()), 0);
    ASSERT_EQ(quiet("cd " + tmpdir + " && cc1541 -q -4 -f notes -T SEQ -w notes.seq forty.d64"), 0);
    const auto before = slurp(tmpdir + "/forty.d64");
    ASSERT_EQ(command("CD:FORTY"), OK);
    EXPECT_EQ(command("R:X=NOTES"), PROTECT);
    EXPECT_EQ(command("C:X=NOTES"), PROTECT);
    EXPECT_EQ(command("C/../:OUT40=/:NOTES"), OK);
    EXPECT_TRUE(slurp(tmpdir + "/forty.d64") == before);
    EXPECT_TRUE(readfile(tmpdir + "/out40,seq") == sources().at("notes.seq"));
}

TEST_F(RenameCopy, ACopyIntoAnImageThatFailsHalfwayLeavesNothing)
{
    // A source that reads longer than its size said (a file of the kernel's,
    // a file another program is writing) runs out of room only when the copy
    // is under way: the new file goes again.
    enterimage();
    ASSERT_EQ(save(1, "FILL", std::string(539 * 254, 'f'), 65024), 0x04);
    ASSERT_EQ(symlink("/proc/self/maps", (tmpdir + "/grow,prg").c_str()), 0);
    EXPECT_EQ(command("C:X=/../:GROW"), FULL);
    expected["fill.prg"] = std::string(539 * 254, 'f');
    sound("t.d64", 64, expected);
}

TEST_F(RenameCopy, ACopyIntoAnImageFitsToTheLastBlockOrChangesNothing)
{
    // As many blocks as are free fit; a join whose first source fits but
    // whose whole does not is refused before a byte is written.
    enterimage();
    long free = checkimage(slurp(tmpdir + "/t.d64"), 64).blocksfree;
    ASSERT_GT(free, 2);
    const std::string exact(static_cast<size_t>(free) * 254, 'e');
    puthost("exact,prg", exact);
    puthost("small,prg", "s");
    EXPECT_EQ(command("C:X=/../:EXACT"), OK);
    expected["x.prg"] = exact;
    sound("t.d64", 64, expected);
    EXPECT_EQ(checkimage(slurp(tmpdir + "/t.d64"), 64).blocksfree, 0);

    enterimage();
    puthost("most,prg", std::string(static_cast<size_t>(free) * 254, 'm'));
    const auto before = slurp(tmpdir + "/t.d64");
    EXPECT_EQ(command("C:X=/../:SMALL,/../:MOST"), FULL);
    EXPECT_TRUE(slurp(tmpdir + "/t.d64") == before);
}
