// listing_test.cpp: directory listings built into a channel's slot: program-style, raw and partitions.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "channels/channels.h"
#include "fakeport.h"
#include "fixture.h"
#include "names/petscii.h"
#include "volume/volume.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<uint8_t>;

bytes hex(std::initializer_list<int> v) { return bytes(v.begin(), v.end()); }
bytes blanks(size_t n) { return bytes(n, 0x20); }
bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }
// Lines compared as strings: GCC 12 at -O3 warns of impossible sizes in the
// memcmp that ordering byte vectors inlines.
std::string str(const bytes &b) { return std::string(b.begin(), b.end()); }
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const bytes HEADER = cat({hex({0x01, 0x04, 0x01, 0x01, 0x01, 0x00, 0x12, 0x22}), blanks(16),
                          hex({0x22, 0x20, 0x57, 0x49, 0x4E, 0x33, 0x32, 0x00})});

bytes closing(unsigned total)
{
    return cat({hex({0x01, 0x01, static_cast<int>(total & 0xFF), static_cast<int>(total >> 8)}),
                text("BLOCKS USED."), blanks(13), hex({0x00, 0x00, 0x00})});
}

// A file of the given size; sizes beyond the data written are sparse.
void sized(const std::string &path, off_t size, mode_t mode = 0644)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, size), 0);
    fchmod(fd, mode);
    close(fd);
}

// prefix and n as one name, appended rather than inserted: GCC 12 at -O3
// warns of an overlap that cannot happen in "text" + std::string.
std::string numbered(const char *prefix, int n)
{
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

std::vector<bytes> lines(const bytes &listing)
{
    std::vector<bytes> out;
    for (size_t i = 0; i + 32 <= listing.size(); i += 32)
        out.emplace_back(listing.begin() + static_cast<long>(i), listing.begin() + static_cast<long>(i) + 32);
    return out;
}

// The name shown in an entry line: the text between its two quotes.
std::string shownname(const bytes &line)
{
    auto q = std::find(line.begin() + 4, line.end(), 0x22);
    auto e = std::find(q + 1, line.end(), 0x22);
    return std::string(q + 1, e);
}

} // namespace

class Listing : public ServerTest {
protected:
    // Sends a plain open request through the command loop and gives back the
    // listing in the channel's slot; reply is the reply byte, or -1.
    bytes list(int ch, const std::string &name, int *reply = nullptr)
    {
        int r = openplain(ch, name);
        if (reply)
            *reply = r;
        EXPECT_EQ(channelmode[ch], MODE_BUFFER);
        return bytes(buffer[ch], buffer[ch] + buffbytes[ch]);
    }

    // The entry lines of a channel 0 listing, after checking its header and
    // its closing line (with the total unless it is -1).
    std::vector<bytes> entrylines(const std::string &name, int total)
    {
        std::vector<bytes> l = lines(list(0, name));
        EXPECT_GE(l.size(), 2u);
        if (l.size() < 2)
            return {};
        EXPECT_EQ(l.front(), HEADER);
        if (total >= 0) {
            EXPECT_EQ(l.back(), closing(static_cast<unsigned>(total)));
        }
        return std::vector<bytes>(l.begin() + 1, l.end() - 1);
    }
};

// One file beside '.': header, '..' as a directory, the file's four blocks,
// the closing total; then the same file read-only, marked locked.
TEST_F(Listing, OneFileAndItsLockedForm)
{
    casedir("w");
    sized("hello,prg", 1000, 0644);
    int reply = -1;
    bytes l = list(0, "$", &reply);
    EXPECT_EQ(reply, 0x00);
    EXPECT_EQ(status(), OK);
    EXPECT_EQ(log(), "ready.\nOpen [0]: \"$\": ready.\n");
    ASSERT_EQ(l.size(), 128u);
    std::vector<bytes> ln = lines(l);
    EXPECT_EQ(ln[0], HEADER);
    EXPECT_EQ(ln[3], closing(4));
    const bytes dotdot = cat({hex({0x01, 0x01, 0x00, 0x00, 0x20, 0x20, 0x20, 0x22, 0x2E, 0x2E, 0x22}), blanks(15),
                              hex({0x44, 0x49, 0x52, 0x20, 0x20, 0x00})});
    const bytes hello = hex({0x01, 0x01, 0x04, 0x00, 0x20, 0x20, 0x20, 0x22, 0x48, 0x45, 0x4C, 0x4C, 0x4F, 0x22, 0x20,
                             0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x50, 0x52, 0x47, 0x20,
                             0x20, 0x00});
    // The host delivers entries in no particular order.
    EXPECT_EQ((std::set<std::string>{str(ln[1]), str(ln[2])}), (std::set<std::string>{str(dotdot), str(hello)}));

    chmod("hello,prg", 0444);
    std::vector<bytes> e = entrylines("$HELLO", 4);
    ASSERT_EQ(e.size(), 1u);
    bytes locked = hello;
    locked[29] = 0x3C;
    EXPECT_EQ(e[0], locked);
}

TEST_F(Listing, SixteenCharacterName)
{
    casedir("n");
    sized("abcdefghijklmnop,prg", 300000);
    std::vector<bytes> e = entrylines("$A*", 1172);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0], cat({hex({0x01, 0x01, 0x94, 0x04, 0x22}), text("ABCDEFGHIJKLMNOP"), hex({0x22, 0x20}),
                         text("PRG"), blanks(5), hex({0x00})}));
}

TEST_F(Listing, BlocksAndQuoteColumn)
{
    struct {
        off_t size;
        unsigned blocks, quote;
    } cases[] = {
        {0, 0, 7},
        {1, 1, 7},
        {256, 1, 7},
        {257, 2, 7},
        {9 * 256, 9, 7},
        {9 * 256 + 1, 10, 6},
        {99 * 256, 99, 6},
        {99 * 256 + 1, 100, 5},
        {999 * 256, 999, 5},
        {999 * 256 + 1, 1000, 4},
        {65535LL * 256, 65535, 4},
        {65535LL * 256 + 1, 65535, 4},
        {20000000, 65535, 4},
        {0xFFFFFFFFLL, 65535, 4},      // rounding up must not overflow 32 bits
        {(1LL << 32) + 1000, 4, 7},    // only the low 32 bits of the size count
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        casedir(numbered("b", i++));
        sized("f", c.size);
        std::vector<bytes> e = entrylines("$F", static_cast<int>(c.blocks));
        ASSERT_EQ(e.size(), 1u);
        const bytes &line = e[0];
        EXPECT_EQ(line[2] | line[3] << 8, static_cast<int>(c.blocks));
        EXPECT_EQ(bytes(line.begin() + 4, line.begin() + c.quote), blanks(c.quote - 4));
        EXPECT_EQ(bytes(line.begin() + c.quote, line.begin() + c.quote + 3), hex({0x22, 0x46, 0x22}));
        // The marker and type columns sit at the same offset from the quote.
        EXPECT_EQ(bytes(line.begin() + c.quote + 3, line.begin() + 31), blanks(28 - c.quote));
        EXPECT_EQ(line[31], 0x00);
    }
}

TEST_F(Listing, TypeAndLockColumns)
{
    casedir("t");
    sized("rw,prg", 10);
    sized("ro,seq", 10, 0444);
    ASSERT_EQ(mkfifo("pipe", 0666), 0);
    fs::create_directory("dir");
    fs::create_symlink("rw,prg", "ln");
    struct {
        std::string name;
        std::string type; // at Q+19..Q+21
        bool locked;      // '<' at Q+22
        int blocks;
    } cases[] = {
        {"RW", "PRG", false, 1}, {"RO", "SEQ", true, 1}, {"PIPE", "DEL", true, 0}, {"DIR", "DIR", false, 0},
        {"LN", "LNK", false, 1}, // the link's own size: its target's name
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bytes> e = entrylines("$" + c.name, c.blocks);
        ASSERT_EQ(e.size(), 1u);
        const bytes &line = e[0];
        unsigned q = 7;
        EXPECT_EQ(shownname(line), c.name);
        EXPECT_EQ(line[q + 18], 0x20);
        EXPECT_EQ(std::string(line.begin() + q + 19, line.begin() + q + 22), c.type);
        EXPECT_EQ(line[q + 22], c.locked ? 0x3C : 0x20);
    }
}

TEST_F(Listing, NameAndTypePatterns)
{
    casedir("p");
    for (const char *f : {"abc,prg", "abd,seq", "b,prg", "0", ".hidden,prg"})
        sized(f, 1);
    fs::create_directory("sub");
    sized("sub/inner,prg", 1);
    fs::create_symlink("abc,prg", "link");
    struct {
        std::string name;
        std::set<std::string> shown;
    } cases[] = {
        {"$", {"..", "ABC", "ABD", "B", "0", "SUB", "LINK"}},
        {"$0:", {"..", "ABC", "ABD", "B", "0", "SUB", "LINK"}},
        {"$:", {"..", "ABC", "ABD", "B", "0", "SUB", "LINK"}},
        {"$*=P", {"ABC", "B"}},
        {"$0:=P", {"ABC", "B"}},
        {"$*=B", {"..", "SUB"}},
        {"$*=J", {"LINK"}},
        {"$A*", {"ABC", "ABD"}},
        {"$A?D=S", {"ABD"}},
        {"$0", {"0"}},
        {"$/SUB/:*", {"..", "INNER"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::string> shown;
        for (const auto &line : entrylines(c.name, -1))
            shown.insert(shownname(line));
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(status(), OK);
    }
    list(0, "$/SUB/:*");
    EXPECT_EQ(log(), "ready.\nOpen [0]: \"$sub/*\": ready.\n");
    // With --like-a-drive "$0" is drive 0, every file, as "$0:" is; a longer
    // name after the 0 stays a pattern.
    likeadrive = true;
    for (const auto &[name, want] : {std::pair<std::string, std::set<std::string>>{"$0", {"..", "ABC", "ABD", "B", "0", "SUB", "LINK"}},
                                     {"$0*", {"0"}},
                                     {"$A*", {"ABC", "ABD"}}}) {
        SCOPED_TRACE(name + " like a drive");
        std::set<std::string> shown;
        for (const auto &line : entrylines(name, -1))
            shown.insert(shownname(line));
        EXPECT_EQ(shown, want);
        EXPECT_EQ(status(), OK);
    }
}

TEST_F(Listing, TotalStopsAt65535)
{
    casedir("c");
    sized("a", 40000LL * 256);
    sized("b", 40000LL * 256);
    EXPECT_EQ(entrylines("$?", 65535).size(), 2u);
}

TEST_F(Listing, PartitionList)
{
    const bytes want = cat({hex({0x01, 0x04, 0x01, 0x01, 0xFF, 0x00, 0x12, 0x22}), blanks(16),
                            hex({0x22, 0x20, 0x4C, 0x49, 0x4E, 0x55, 0x58, 0x00}), hex({0x01, 0x01, 0x01, 0x00}),
                            text("   \"PARTITION 1\"      NET  "), hex({0x00, 0x01, 0x01, 0x01, 0x00}),
                            text("PARTITIONS."), blanks(14), hex({0x00, 0x00, 0x00})});
    ASSERT_EQ(want.size(), 96u);
    // No directory is read: even a working directory that is gone gets the list.
    casedir("gone");
    ASSERT_EQ(rmdir((tmpdir + "/gone").c_str()), 0);
    int reply = -1;
    EXPECT_EQ(list(0, "$=PXYZ", &reply), want);
    EXPECT_EQ(reply, 0x00);
    EXPECT_EQ(status(), OK);
}

TEST_F(Listing, RawListing)
{
    casedir("r");
    sized("hello,prg", 1000);
    sized(".hidden", 3);
    fs::create_directory("sub");
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    // The records expected, one per host entry, nothing filtered.
    std::multiset<std::string> want;
    DIR *d = opendir(".");
    ASSERT_NE(d, nullptr);
    while (const dirent *e = readdir(d)) {
        struct stat st;
        ASSERT_EQ(lstat(e->d_name, &st), 0);
        unsigned char rec[DIRENTRY];
        createdirentry(e->d_name, st, rec);
        want.insert(std::string(rec, rec + DIRENTRY));
    }
    closedir(d);
    ASSERT_EQ(want.size(), 6u);
    const bytes header = cat({blanks(16), bytes(8, 0), hex({0x03, 0x44, 0x49, 0x52, 0, 0, 0, 0})});

    // Patterns and the partition flag play no part off channel 0.
    struct {
        int ch;
        std::string name;
    } cases[] = {{2, "$"}, {14, "$A*=S"}, {3, "$=P"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int reply = -1;
        bytes l = list(c.ch, c.name, &reply);
        EXPECT_EQ(reply, 0x00);
        EXPECT_EQ(status(), OK);
        ASSERT_EQ(l.size(), 1 + 32 * 7u);
        EXPECT_EQ(l[0], 'I');
        std::vector<bytes> recs = lines(bytes(l.begin() + 1, l.end()));
        EXPECT_EQ(recs[0], header);
        std::multiset<std::string> got;
        for (size_t i = 1; i < recs.size(); i++)
            got.insert(str(recs[i]));
        EXPECT_EQ(got, want);
    }
}

TEST_F(Listing, ChannelOneListsNothing)
{
    buffbytes[1] = 100;
    buffp[1] = 10;
    int reply = -1;
    EXPECT_EQ(list(1, "$", &reply), bytes{});
    EXPECT_EQ(reply, 0x06);
    EXPECT_EQ(buffp[1], 0);
    EXPECT_EQ(status(), IDENTIFY);
    EXPECT_EQ(log(), "ready.\nOpen [1]: \"$\": ready.\n");
}

TEST_F(Listing, UnresolvedPathIsRefused)
{
    for (int ch : {0, 2}) {
        SCOPED_TRACE(ch);
        int reply = -1;
        EXPECT_EQ(list(ch, "$NOSUCH/", &reply), bytes{});
        EXPECT_EQ(reply, 0x02);
        EXPECT_EQ(status(), NOTFOUND);
        EXPECT_EQ(log(), "ready.\nOpen [" + std::to_string(ch) +
                             "]: \"$nosuch//NOSUCH/\": Couldn't open the directory \"nosuch//\".\nready.\n");
    }
}

// A listing longer than the 65535 bytes a slot can offer keeps as many lines
// or records as fit, never wrapping over its own start.
TEST_F(Listing, ListingsThatDoNotFit)
{
    casedir("big");
    struct {
        int files;                // one-block files beside '.' and '..'
        size_t program, raw;      // listing lengths on channels 0 and 2
        int programcut, rawcut;   // entries kept when cut, or 0
    } cases[] = {
        {2044, 32 * 2047, 1 + 32 * 2047, 0, 0},   // exactly full: 2045 lines, 2046 records
        {2045, 32 * 2047, 1 + 32 * 2047, 2045, 2046},
        {3000, 32 * 2047, 1 + 32 * 2047, 2045, 2046},
    };
    int made = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.files);
        for (; made < c.files; made++)
            sized(numbered("f", made), 1);

        bytes l = list(0, "$");
        ASSERT_EQ(l.size(), c.program);
        std::vector<bytes> ln = lines(l);
        EXPECT_EQ(ln.front(), HEADER);
        // The total counts only the lines shown.
        unsigned total = 0;
        for (size_t i = 1; i + 1 < ln.size(); i++) {
            ASSERT_EQ(ln[i][0], 0x01) << "line " << i;
            total += ln[i][2] | ln[i][3] << 8;
        }
        EXPECT_EQ(ln.back(), closing(total));
        EXPECT_EQ(log(), c.programcut ? "ready.\nOpen [0]: \"$\": Listing cut to " + std::to_string(c.programcut) +
                                            " entries.\nready.\n"
                                      : "ready.\nOpen [0]: \"$\": ready.\n");

        l = list(2, "$");
        ASSERT_EQ(l.size(), c.raw);
        EXPECT_EQ(l[0], 'I');
        for (size_t i = 1 + 32; i < l.size(); i += 32)
            ASSERT_EQ(l[i + DE_ATTR] & ATTR_CLOSED, ATTR_CLOSED) << "record at " << i;
        EXPECT_EQ(log(), c.rawcut ? "ready.\nOpen [2]: \"$\": Listing cut to " + std::to_string(c.rawcut) +
                                        " entries.\nready.\n"
                                  : "ready.\nOpen [2]: \"$\": ready.\n");
        EXPECT_EQ(status(), OK);
    }
}
