// wrapped_test.cpp: host files with a 26-byte header, listed and loaded by the
// name and type the header and the extension give, when they are served so.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "channels/channels.h"
#include "commands/commands.h"
#include "fixture.h"
#include "names/index.h"
#include "names/petscii.h"
#include "names/wrapped.h"

namespace {

// A wrapped file: signature, inner name padded to 16 bytes, a zero byte, the
// record length, then the data.
std::string wrapped(const std::string &inner, const std::string &data, char pad = '\xA0', char reclen = 0)
{
    std::string h("C64File\0", 8);
    h += inner;
    h.resize(24, pad);
    h += '\0';
    h += reclen;
    return h + data;
}

const std::string GREETING(250, 'g'); // one block alone, two with its header

struct hostfile {
    std::string host, contents;
};

const std::vector<hostfile> FILES = {
    {"hello.p00", wrapped("GREETING", GREETING)},
    {"notes.s00", wrapped("NOTES", "seq data", '\0')},
    {"mine.u00", wrapped("MINE", "usr")},
    {"recs.r00", wrapped("RECS", "rrrr", '\xA0', 0x40)},
    {"bad.p00", "C64FilX" + wrapped("BAD", "bad").substr(7)},
    {"short.p00", wrapped("SHORT", "").substr(0, 20)},
    {"noname.p00", wrapped("", "nameless")},
    {"UPPER.P01", wrapped("BIG", "upper data")},
    {"twin1.p00", wrapped("TWIN", "one")},
    {"twin2.p00", wrapped("TWIN", "two")},
    {"plain.prg", "plain"},
    // As a save names NAME with the type P00: only a '.' starts the extension.
    {"comma,p00", wrapped("INNER", "comma")},
};

// (name, type, size) as a listing shows an entry.
using shown = std::tuple<std::string, std::string, unsigned>;

std::string field(const unsigned char *p, size_t width)
{
    size_t n = 0;
    while (n < width && p[n])
        n++;
    return std::string(reinterpret_cast<const char *>(p), n);
}

std::string contents(const std::string &host)
{
    for (const hostfile &f : FILES)
        if (f.host == host)
            return f.contents;
    return "";
}

// The first twin in the order the host delivers the entries.
std::string firsttwin()
{
    DIR *d = opendir(".");
    std::string first;
    while (dirent *e = d ? readdir(d) : nullptr)
        if (first.empty() && std::string(e->d_name).rfind("twin", 0) == 0)
            first = e->d_name;
    if (d)
        closedir(d);
    return first;
}

} // namespace

class Wrapped : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        for (const hostfile &f : FILES)
            puthost(f.host, f.contents);
    }

    // The raw listing's records, sorted, '.' and '..' left out.
    std::vector<shown> raw()
    {
        EXPECT_EQ(openplain(2, "$"), REPLY_OK);
        std::vector<shown> out;
        for (unsigned at = 1 + DIRENTRY; at + DIRENTRY <= buffbytes[2]; at += DIRENTRY) {
            const unsigned char *r = buffer[2] + at;
            if (r[DE_NAME] == '.')
                continue;
            unsigned size = r[DE_SIZE] | r[DE_SIZE + 1] << 8 | r[DE_SIZE + 2] << 16 | r[DE_SIZE + 3] << 24;
            out.emplace_back(field(r + DE_NAME, DE_NAMESIZE), field(r + DE_TYPE, DE_TYPESIZE), size);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The program-style listing's entry lines as (name, type, blocks), sorted.
    std::vector<shown> program(const std::string &pattern)
    {
        EXPECT_EQ(openplain(0, pattern), REPLY_OK);
        std::vector<shown> out;
        for (unsigned at = 32; at + 64 <= buffbytes[0]; at += 32) {
            const unsigned char *l = buffer[0] + at;
            const unsigned char *q = std::find(l + 4, l + 8, '"');
            const unsigned char *end = std::find(q + 1, l + 31, '"');
            std::string type = field(q + 19, 3);
            type.erase(type.find_last_not_of(' ') + 1);
            out.emplace_back(std::string(q + 1, end), type, l[2] | l[3] << 8);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // What a load of channel 0 gives from where the open left the stream.
    static std::string loaded()
    {
        std::string s;
        if (channelmode[0] != MODE_FILE)
            return "(not open)";
        char b[512];
        for (size_t n; (n = fread(b, 1, sizeof b, files[0])) > 0;)
            s.append(b, n);
        return s;
    }

    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
};

TEST_F(Wrapped, ListedByInnerNameTypeAndSizeWithoutHeader)
{
    wrapped_on = true;
    const std::vector<shown> want = {
        {"BAD", "P00", 29},     {"BIG", "PRG", 10},   {"COMMA", "P00", 31},   {"GREETING", "PRG", 250}, {"MINE", "USR", 3},
        {"NONAME", "P00", 34},  {"NOTES", "SEQ", 8},  {"PLAIN", "PRG", 5},      {"RECS", "REL", 4},
        {"SHORT", "P00", 20},   {"TWIN", "PRG", 3},   {"TWIN", "PRG", 3},
    };
    EXPECT_EQ(raw(), want);
    std::vector<shown> blocks;
    for (const shown &w : want)
        blocks.emplace_back(std::get<0>(w), std::get<1>(w), (std::get<2>(w) + 255) / 256);
    blocks.emplace_back("..", "DIR", 0);
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(program("$"), blocks);
    // Patterns see the inner name and the type the extension gives.
    EXPECT_EQ(program("$GREET*"), (std::vector<shown>{{"GREETING", "PRG", 1}}));
    EXPECT_EQ(program("$*=S"), (std::vector<shown>{{"NOTES", "SEQ", 1}}));
    EXPECT_EQ(program("$HELLO"), std::vector<shown>{});
}

TEST_F(Wrapped, WithoutTheOptionTheyAreOrdinaryHostFiles)
{
    const std::vector<shown> want = {
        {"BAD", "P00", 29},   {"COMMA", "P00", 31},  {"HELLO", "P00", 276}, {"MINE", "U00", 29},  {"NONAME", "P00", 34},
        {"NOTES", "S00", 34}, {"PLAIN", "PRG", 5},   {"RECS", "R00", 30},  {"SHORT", "P00", 20},
        {"TWIN1", "P00", 29}, {"TWIN2", "P00", 29},  {"\xD5\xD0\xD0\xC5\xD2", "\xD0" "01", 36},
    };
    EXPECT_EQ(raw(), want);
    EXPECT_EQ(openplain(0, "HELLO"), REPLY_OK);
    EXPECT_EQ(loaded(), contents("hello.p00"));
    EXPECT_EQ(openplain(0, "GREETING"), REPLY_NOTHING);
    EXPECT_EQ(openplain(0, "RECS"), REPLY_OK);
    EXPECT_EQ(loaded(), contents("recs.r00"));
}

TEST_F(Wrapped, OpenedByInnerNameLoadingTheDataAfterTheHeader)
{
    wrapped_on = true;
    const std::string twin = contents(firsttwin()).substr(WRAPHEADER);
    const struct {
        std::string name;
        std::string status, data;
    } cases[] = {
        {"GREETING", OK, GREETING},
        {"GREET*", OK, GREETING},
        {"G?EETING,P", OK, GREETING},
        {"GREETING,S", NOTFOUND, ""},
        {"HELLO", NOTFOUND, ""},
        {"NOTES", OK, "seq data"},
        {"NOTES,S", OK, "seq data"},
        {"MINE,U", OK, "usr"},
        {"BIG", OK, "upper data"},
        {"TWIN", OK, twin},
        {"RECS", NOTFOUND, ""},
        {"BAD", OK, contents("bad.p00")},
        {"SHORT", OK, contents("short.p00")},
        {"NONAME", OK, contents("noname.p00")},
    };
    // The index answers as reading the directory does.
    for (bool indexed : {false, true}) {
        dirindex_on = indexed;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name + (indexed ? " (indexed)" : ""));
            int reply = openplain(0, c.name);
            EXPECT_EQ(status(), c.status);
            EXPECT_EQ(reply, c.status == OK ? REPLY_OK : REPLY_NOTHING);
            if (c.status == OK) {
                EXPECT_EQ(loaded(), c.data);
            }
        }
    }
    dirindex_on = true;
}

TEST_F(Wrapped, AHeaderChangedInPlaceIsSeenAtTheNextOpen)
{
    wrapped_on = true;
    settle();
    ASSERT_EQ(openplain(0, "GREETING"), REPLY_OK);
    settle();
    // Rewriting a file leaves its directory's timestamps as they were.
    int fd = open("hello.p00", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "CHANGED\xA0", 8, 8), 8);
    close(fd);
    EXPECT_EQ(openplain(0, "GREETING"), REPLY_NOTHING);
    EXPECT_EQ(openplain(0, "CHANGED"), REPLY_OK);
    EXPECT_EQ(loaded(), GREETING);
}

TEST_F(Wrapped, AHeaderRewrittenAtOnceIsSeen)
{
    // Within one timestamp tick a rewrite may leave the file's stamps as
    // they were: a header read then is no answer for later.
    wrapped_on = true;
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        std::string host = "quick" + std::to_string(i) + ".p00";
        puthost(host, wrapped("BEFORE" + std::to_string(i), "x"));
        ASSERT_EQ(openplain(0, "BEFORE" + std::to_string(i)), REPLY_OK);
        int fd = open(host.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "AFTER\xA0", 6, 8), 6);
        close(fd);
        EXPECT_EQ(openplain(0, "AFTER" + std::to_string(i)), REPLY_NOTHING);
        EXPECT_EQ(openplain(0, "AFTER"), REPLY_OK);
    }
}

TEST_F(Wrapped, AHeaderReadWithinATickOfItsFilesChangeIsReadAgain)
{
    // A write within that tick could leave the file's stamps as they were;
    // a header read later than a tick after its file's last change is kept.
    wrapped_on = true;
    dirindex_clock = testclock;
    struct stat st;
    ASSERT_EQ(stat("hello.p00", &st), 0);
    for (long after : {5L, 2000L}) {
        SCOPED_TRACE(after);
        testnow = plusms(st.st_ctim, after);
        wrapped_reset();
        unsigned long before = wrapped_headerreads;
        ASSERT_EQ(openplain(0, "GREETING"), REPLY_OK);
        unsigned long first = wrapped_headerreads - before;
        EXPECT_GT(first, 0u);
        ASSERT_EQ(openplain(0, "GREETING"), REPLY_OK);
        EXPECT_EQ(wrapped_headerreads - before - first, after < 20 ? first : 0u);
    }
}

TEST_F(Wrapped, NoSaveRenameOrCopyWritesOne)
{
    wrapped_on = true;
    EXPECT_EQ(openplain(1, "GREETING"), REPLY_NOTHING);
    EXPECT_EQ(status(), EXISTS);
    EXPECT_EQ(openplain(1, "@0:GREETING"), REPLY_NOTHING);
    EXPECT_EQ(status(), PROTECT);
    EXPECT_EQ(gethost("hello.p00"), contents("hello.p00"));
    // A new file is named as ever, and never taken for a wrapped one.
    EXPECT_EQ(openplain(1, "NEW.P00"), REPLY_WRITING);
    EXPECT_EQ(access("new.p00,prg", F_OK), 0);
    // A rename would leave the name in the header; a copy gives the data.
    runcommand("R:NEW=GREETING");
    EXPECT_EQ(status(), PROTECT);
    EXPECT_EQ(gethost("hello.p00"), contents("hello.p00"));
    runcommand("C:COPY=GREETING,NOTES");
    EXPECT_EQ(status(), OK);
    EXPECT_EQ(gethost("copy,prg"), GREETING + "seq data");
    // A relative file's copy is a wrapped file with its record length.
    runcommand("C:COPY2=RECS");
    EXPECT_EQ(status(), OK);
    EXPECT_NE(access("copy2,rel", F_OK), 0);
    EXPECT_EQ(gethost("copy2.r00"), wrapped("COPY2", "rrrr", '\0', 0x40));
    // A scratch removes the host file the client knows by the inner name.
    runcommand("S:GREETING");
    EXPECT_EQ(status(), OK);
    EXPECT_NE(access("hello.p00", F_OK), 0);
}
