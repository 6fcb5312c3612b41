// names_test.cpp: character tables, the 32-byte record,
// name parsing, wildcard matching, path resolution and the directory scan.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "fixture.h"
#include "link/log.h"
#include "names/parse.h"
#include "names/path.h"
#include "names/petscii.h"
#include "names/scan.h"

namespace {

using bytes = std::vector<unsigned char>;

// "41 00 5A" to its bytes.
bytes hex(const char *s)
{
    bytes out;
    for (char *end; *s; s = end) {
        unsigned long v = strtoul(s, &end, 16);
        if (end == s)
            break;
        out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

std::string showhex(const unsigned char *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

std::string showhex(const bytes &v)
{
    return showhex(v.data(), v.size());
}

// Sets TZ for the lifetime of the guard and restores it (or its absence) after.
class tzguard {
public:
    explicit tzguard(const char *tz)
    {
        if (const char *old = getenv("TZ"))
            saved = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~tzguard()
    {
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved;
};

} // namespace

// ---------------------------------------------------------------- tables

// Each table, code by code: the letter ranges (each running one code past its
// letters, to 0x5B and 0x7B) move by a fixed amount, one more code in each is
// the underscore, and every other code maps to itself.
namespace {

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or codes past U+10FFFF).
bool utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
        if (!n || i + n > s.size())
            return false;
        uint32_t code = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; k++) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
            code = code << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code < 0xE000))
            return false;
        i += n;
    }
    return true;
}

} // namespace

TEST(NamesTables, HostNamesMadeAreUtf8AndReadBackAsTheyWere)
{
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    for (int b = 1; b < 256; b++) {
        SCOPED_TRACE(b);
        const char pet[] = {'X', static_cast<char>(b), 'Y', 0};
        char host[NAME_MAX + 1] = "";
        appendhost(host, sizeof host, pet);
        EXPECT_TRUE(utf8(host)) << showhex(reinterpret_cast<const unsigned char *>(host), strlen(host));
        if (b == '.' || b == ',' || b == '/' || strchr(":=*?", c64toascii[b]))
            continue;
        unsigned char rec[DIRENTRY];
        createdirentry(host, st, rec);
        EXPECT_EQ(rec[DE_NAME + 1], topetscii[static_cast<unsigned char>(c64toascii[b])]);
        EXPECT_EQ(rec[DE_NAME + 2], topetscii[static_cast<unsigned char>(c64toascii[static_cast<unsigned char>('Y')])]);
    }
    char host[NAME_MAX + 1] = "";
    appendhost(host, sizeof host, "GR\xFC\xDF" "E,\xB0\xC1\xA4");
    EXPECT_EQ(std::string(host), "gr\xC3\xBC\xC3\x9F" "e,\xC2\xB0" "A_");
    // Never half a character: what does not fit whole is left out.
    char small[4] = "";
    appendhost(small, sizeof small, "A\xFC\xFC");
    EXPECT_EQ(std::string(small), "a\xC3\xBC");
}

TEST(NamesTables, LetterRangesMoveAndEveryOtherCodeStays)
{
    struct span {
        int lo, hi, shift;
    };
    const span topet[] = {{0x41, 0x5B, 0x80}, {0x61, 0x7B, -0x20}, {0x5F, 0x5F, 0xA4 - 0x5F}};
    const span toasc[] = {{0x41, 0x5B, 0x20}, {0x61, 0x7B, -0x20}, {0xC1, 0xDB, -0x80}, {0xA4, 0xA4, 0x5F - 0xA4}};
    auto mapped = [](const auto &spans, int c) {
        for (const span &s : spans)
            if (c >= s.lo && c <= s.hi)
                return c + s.shift;
        return c;
    };
    for (int c = 0; c < 256; c++) {
        EXPECT_EQ(topetscii[c], mapped(topet, c)) << "topetscii " << c;
        EXPECT_EQ(c64toascii[c], mapped(toasc, c)) << "c64toascii " << c;
    }
}

// ---------------------------------------------------------------- date packing

struct DateCase {
    int year, month, day, hour, minute, second;
    const char *bytes;
};

std::ostream &operator<<(std::ostream &os, const DateCase &c)
{
    return os << c.year << '-' << c.month << '-' << c.day << ' ' << c.hour << ':' << c.minute << ':'
              << c.second;
}

class NamesDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(NamesDate, Packs)
{
    const DateCase &c = GetParam();
    struct tm tm = {};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    unsigned char out[4];
    packdate(tm, out);
    EXPECT_EQ(showhex(out, 4), showhex(hex(c.bytes)));
    // Reading the bytes back.
    EXPECT_EQ((out[0] >> 6) * 4 + (out[1] >> 6), c.month);
    EXPECT_EQ((out[2] >> 6) * 8 + (out[3] >> 5), c.hour);
    EXPECT_EQ(out[3] & 0x1F, c.day);
    EXPECT_EQ(out[1] & 0x3F, c.minute);
    EXPECT_EQ(out[0] & 0x3F, c.second % 60);
}

INSTANTIATE_TEST_SUITE_P(
    NamesCases, NamesDate,
    ::testing::Values(DateCase{2024, 3, 15, 13, 45, 30, "1E ED 6C AF"},
                      DateCase{2006, 12, 31, 23, 59, 59, "FB 3B 9A FF"},
                      DateCase{1979, 1, 1, 0, 0, 0, "00 40 3F 01"},
                      // Year codes: 1980..2043 give 0..63, then the remainder wraps.
                      DateCase{1980, 1, 1, 0, 0, 0, "00 40 00 01"},
                      DateCase{2043, 1, 1, 0, 0, 0, "00 40 3F 01"},
                      DateCase{2044, 1, 1, 0, 0, 0, "00 40 00 01"},
                      DateCase{2079, 1, 1, 0, 0, 0, "00 40 23 01"},
                      DateCase{2080, 1, 1, 0, 0, 0, "00 40 00 01"},
                      DateCase{1970, 1, 1, 0, 0, 0, "00 40 36 01"},
                      // A leap second packs as second 0.
                      DateCase{2016, 12, 31, 23, 59, 60, "C0 3B A4 FF"}));

// ---------------------------------------------------------------- records

enum class kind { file, dir, link, fifo, dot, dotdot };

struct RecordCase {
    const char *host;
    kind k;
    mode_t perm;         // file and directory permission bits
    long long size;      // files: made with ftruncate
    const char *target;  // links
    const char *name;    // the name field's leading bytes; the rest must be zero
    bool hidden;
    unsigned attr;
    const char *type;    // three bytes
    uint32_t sizefield;
};

std::ostream &operator<<(std::ostream &os, const RecordCase &c)
{
    return os << '\'' << c.host << '\'';
}

// Every record is made in tmpdir/box (whose '.' is box and '..' tmpdir), with
// the modification time 2024-03-15 13:45:30 UTC and TZ=UTC.
class NamesRecord : public ServerTest, public ::testing::WithParamInterface<RecordCase> {
protected:
    static constexpr const char *DATE = "1E ED 6C AF";

    static struct timespec when()
    {
        struct tm tm = {};
        tm.tm_year = 2024 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 15;
        tm.tm_hour = 13;
        tm.tm_min = 45;
        tm.tm_sec = 30;
        return {timegm(&tm), 0};
    }

    static void settime(const std::string &path)
    {
        struct timespec t[2] = {when(), when()};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path << strerror(errno);
    }

    // Creates the case's entry and gives the path lstat is to see.
    static std::string make(const RecordCase &c)
    {
        EXPECT_EQ(mkdir("box", 0700), 0);
        std::string path = std::string("box/") + c.host;
        switch (c.k) {
        case kind::file: {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            EXPECT_GE(fd, 0) << strerror(errno);
            EXPECT_EQ(ftruncate(fd, c.size), 0);
            close(fd);
            EXPECT_EQ(chmod(path.c_str(), c.perm), 0);
            break;
        }
        case kind::dir:
            EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
            EXPECT_EQ(chmod(path.c_str(), c.perm), 0);
            break;
        case kind::link:
            EXPECT_EQ(symlink(c.target, path.c_str()), 0);
            break;
        case kind::fifo:
            EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
            EXPECT_EQ(chmod(path.c_str(), c.perm), 0);
            break;
        case kind::dot:
            EXPECT_EQ(chmod("box", c.perm), 0);
            break;
        case kind::dotdot:
            EXPECT_EQ(chmod(".", c.perm), 0);
            break;
        }
        settime(path);
        settime("box");
        settime(".");
        return path;
    }

    static bytes expected(const RecordCase &c)
    {
        bytes want(DIRENTRY, 0);
        bytes name = hex(c.name);
        std::copy(name.begin(), name.end(), want.begin());
        for (int i = 0; i < 4; i++)
            want[DE_SIZE + i] = static_cast<unsigned char>(c.sizefield >> (8 * i));
        want[DE_FLAGS] = c.hidden ? FLAG_HIDDEN : 0;
        want[DE_ATTR] = static_cast<unsigned char>(c.attr);
        bytes type = hex(c.type);
        std::copy(type.begin(), type.end(), want.begin() + DE_TYPE);
        bytes date = hex(DATE);
        std::copy(date.begin(), date.end(), want.begin() + DE_DATE);
        return want;
    }
};

TEST_P(NamesRecord, AllThirtyTwoBytes)
{
    const RecordCase &c = GetParam();
    tzguard tz("UTC");
    std::string path = make(c);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    unsigned char rec[DIRENTRY];
    memset(rec, 0xEE, sizeof rec); // nothing of an earlier content survives
    createdirentry(c.host, st, rec);
    EXPECT_EQ(showhex(rec, DIRENTRY), showhex(expected(c)));

    // The scan gives the same record for the same entry.
    dirhandle d("box/");
    ASSERT_TRUE(d);
    const char *host;
    unsigned char srec[DIRENTRY];
    bool seen = false;
    while (nextentry(d, host, srec)) {
        if (strcmp(host, c.host) == 0) {
            seen = true;
            EXPECT_EQ(showhex(srec, DIRENTRY), showhex(expected(c)));
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(d.close(), 0);
}

constexpr long long GIB4 = 4LL << 30;

INSTANTIATE_TEST_SUITE_P(
    NamesCases, NamesRecord,
    ::testing::Values(
        // '.' is hidden, '..' is not; both copied unconverted.
        RecordCase{".", kind::dot, 0500, 0, nullptr, "2E", true, 0xEB, "44 49 52", 0},
        RecordCase{"..", kind::dotdot, 0700, 0, nullptr, "2E 2E", false, 0xFB, "44 49 52", 0},
        // Type characters behind the terminator stay in the name field.
        RecordCase{"readme.txt", kind::file, 0644, 5, nullptr, "52 45 41 44 4D 45 00 54 58 54", false, 0xF1,
                   "54 58 54", 5},
        RecordCase{"archive.tar.gz", kind::file, 0755, 1000, nullptr,
                   "41 52 43 48 49 56 45 2E 54 41 52 00 47 5A", false, 0xF9, "47 5A 00", 1000},
        RecordCase{"ReadMe", kind::file, 0444, 0, nullptr, "D2 45 41 44 CD 45", false, 0xE1, "00 00 00", 0},
        RecordCase{".profile", kind::file, 0600, 3, nullptr, "2E 50 52 4F 46 49 4C 45", true, 0xF1, "00 00 00", 3},
        RecordCase{".profile.bak", kind::file, 0600, 3, nullptr, "2E 50 52 4F 46 49 4C 45 00 42 41 4B", true, 0xF1,
                   "42 41 4B", 3},
        RecordCase{"...", kind::file, 0600, 0, nullptr, "2E 2E", true, 0xF1, "00 00 00", 0},
        // '.' never splits a directory name; ',' does.
        RecordCase{"my.dir", kind::dir, 0750, 0, nullptr, "4D 59 2E 44 49 52", false, 0xFB, "44 49 52", 0},
        RecordCase{"a,b", kind::dir, 0700, 0, nullptr, "41 00 42", false, 0xFB, "44 49 52", 0},
        RecordCase{"x,y.z", kind::dir, 0700, 0, nullptr, "58 00 59 2E 5A", false, 0xFB, "44 49 52", 0},
        RecordCase{".hidden", kind::dir, 0700, 0, nullptr, "2E 48 49 44 44 45 4E", true, 0xFB, "44 49 52", 0},
        RecordCase{"a.very.long.directory.name", kind::dir, 0750, 0, nullptr,
                   "41 2E 56 45 52 59 2E 4C 4F 4E 47 2E 44 49 52 45", false, 0xFB, "44 49 52", 0},
        // Past 16 characters nothing is written but separators still count.
        RecordCase{"abcdefghijklmnop.txt", kind::file, 0644, 300000, nullptr,
                   "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50", false, 0xF1, "54 58 54", 300000},
        RecordCase{"abcdefghijklmnopq.r", kind::file, 0644, 0, nullptr,
                   "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50", false, 0xF1, "52 00 00", 0},
        RecordCase{"abc,defghijklmnop.xyz", kind::file, 0644, 0, nullptr,
                   "41 42 43 A4 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F", false, 0xF1, "58 59 5A", 0},
        // The two replacement sets: the type also replaces '<' and ' '.
        RecordCase{"x:y=z?", kind::file, 0644, 0, nullptr, "58 A4 59 A4 5A A4", false, 0xF1, "00 00 00", 0},
        RecordCase{"a.b c", kind::file, 0644, 0, nullptr, "41 00 42 20 43", false, 0xF1, "42 A4 43", 0},
        RecordCase{"a*b,c", kind::file, 0200, 0, nullptr, "41 A4 42 00 43", false, 0xD1, "43 00 00", 0},
        RecordCase{"f.a<b", kind::file, 0000, 0, nullptr, "46 00 41 3C 42", false, 0xC1, "41 A4 42", 0},
        RecordCase{"a.bcde", kind::file, 0644, 0, nullptr, "41 00 42 43 44 45", false, 0xF1, "42 43 44", 0},
        RecordCase{"name.", kind::file, 0644, 0, nullptr, "4E 41 4D 45", false, 0xF1, "00 00 00", 0},
        RecordCase{"Zz[{}_", kind::file, 0644, 0, nullptr, "DA 5A DB 5B 7D A4", false, 0xF1, "00 00 00", 0},
        // U+0080..U+00FF in UTF-8 is one character, its code (as the server
        // spells the client's codes 0x80..0xFF); the 16 count characters.
        // Other characters and stray bytes stay bytes.
        RecordCase{"gr\xC3\xBC\xC3\x9F" "e.txt", kind::file, 0644, 0, nullptr, "47 52 FC DF 45 00 54 58 54", false,
                   0xF1, "54 58 54", 0},
        RecordCase{"\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC"
                   "\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC.prg",
                   kind::file, 0644, 0, nullptr, "FC FC FC FC FC FC FC FC FC FC FC FC FC FC FC FC", false, 0xF1,
                   "50 52 47", 0},
        RecordCase{"\xE2\x82\xAC,\xC2\xB0", kind::file, 0644, 0, nullptr, "E2 82 AC 00 B0", false, 0xF1,
                   "B0 00 00", 0},
        RecordCase{"a\xC3(\xC3", kind::file, 0644, 0, nullptr, "41 C3 28 C3", false, 0xF1, "00 00 00", 0},
        // Links keep their own size and lose their suffix to "LNK".
        RecordCase{"notes.txt", kind::link, 0, 0, "readme.txt", "4E 4F 54 45 53 00 54 58 54", false, 0xFC,
                   "4C 4E 4B", 10},
        RecordCase{"dirlink.d", kind::link, 0, 0, "my.dir", "44 49 52 4C 49 4E 4B 00 44", false, 0xFC, "4C 4E 4B",
                   6},
        // The other kind: exactly 0x80, size 0, "DEL", whatever the permissions.
        RecordCase{"pipe.p", kind::fifo, 0777, 0, nullptr, "50 49 50 45 00 50", false, 0x80, "44 45 4C", 0},
        // Only the low 32 bits of the size.
        RecordCase{"big.bin", kind::file, 0644, GIB4 + 5, nullptr, "42 49 47 00 42 49 4E", false, 0xF1, "42 49 4E",
                   5}));

// The date is local time: with the host two hours east of UTC the hour is 15.
class NamesRecordTime : public ServerTest {};

TEST_F(NamesRecordTime, UsesLocalTime)
{
    tzguard tz("XYZ-2");
    puthost("f", "");
    struct tm tm = {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 15;
    tm.tm_hour = 13;
    tm.tm_min = 45;
    tm.tm_sec = 30;
    struct timespec t[2] = {{timegm(&tm), 0}, {timegm(&tm), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "f", t, 0), 0);
    struct stat st;
    ASSERT_EQ(lstat("f", &st), 0);
    unsigned char rec[DIRENTRY];
    createdirentry("f", st, rec);
    EXPECT_EQ(showhex(rec + DE_DATE, 4), "1E ED 6C EF");
}

// ---------------------------------------------------------------- parsing

struct ParseCase {
    std::string text;
    char sep;
    std::string name, type;
    char mode;
};

std::ostream &operator<<(std::ostream &os, const ParseCase &c)
{
    return os << '\'' << c.text << "' sep '" << c.sep << '\'';
}

class NamesParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(NamesParse, Splits)
{
    const ParseCase &c = GetParam();
    char name[NAMELEN + 1];
    char type[TYPELEN + 1];
    char mode = 'Q';
    memset(name, 'Z', sizeof name);
    memset(type, 'Z', sizeof type);
    convertfilename(c.text.c_str(), c.sep, name, type, &mode);
    EXPECT_EQ(std::string(name), c.name);
    EXPECT_EQ(std::string(type), c.type);
    EXPECT_EQ(mode, c.mode);

    // In place, with the name in the text's own buffer ...
    char buf[300] = {};
    memcpy(buf + 1, c.text.data(), c.text.size());
    char tp[TYPELEN + 1];
    convertfilename(buf + 1, c.sep, buf + 1, tp, &mode);
    EXPECT_EQ(std::string(buf + 1), c.name);
    EXPECT_EQ(std::string(tp), c.type);
    EXPECT_EQ(mode, c.mode);
    // ... and in the buffer that starts one byte before it, as the listing does.
    memset(buf, 0, sizeof buf);
    buf[0] = '$';
    memcpy(buf + 1, c.text.data(), c.text.size());
    convertfilename(buf + 1, c.sep, buf, tp, &mode);
    EXPECT_EQ(std::string(buf), c.name);
    EXPECT_EQ(std::string(tp), c.type);
    EXPECT_EQ(mode, c.mode);
}

INSTANTIATE_TEST_SUITE_P(
    NamesCases, NamesParse,
    ::testing::Values(ParseCase{"NAME,S,W", ',', "NAME", "SEQ", 'W'}, ParseCase{"NAME,P", ',', "NAME", "PRG", 0},
                      ParseCase{"NAME,SEQ,R,X", ',', "NAME", "SEQ", 'R'}, ParseCase{"NAME,,W", ',', "NAME", "", 'W'},
                      ParseCase{"NAME,USRX", ',', "NAME", "USR", 0}, ParseCase{"0:NAME", ',', "NAME", "", 0},
                      ParseCase{"A,B:NAME", ',', "NAME", "", 0},
                      ParseCase{"ABCDEFGHIJKLMNOPQRST,S", ',', "ABCDEFGHIJKLMNOP", "SEQ", 0},
                      ParseCase{"DIR/NAME", ',', "DIR", "", 0}, ParseCase{"*=P", '=', "*", "PRG", 0},
                      ParseCase{"A,B=J", '=', "A,B", "LNK", 0}, ParseCase{"X=B=C", '=', "X", "B=C", 0},
                      ParseCase{"SUBDIR/:FILE", '/', "SUBDIR", "", 0}, ParseCase{"A:B/C", '/', "B", "", 0}));

// Expansions, truncation that never ends the parse, restarts.
INSTANTIATE_TEST_SUITE_P(
    NamesMore, NamesParse,
    ::testing::Values(ParseCase{"", ',', "", "", 0}, ParseCase{"N,B", ',', "N", "DIR", 0},
                      ParseCase{"N,J", ',', "N", "LNK", 0}, ParseCase{"N,U,A", ',', "N", "USR", 'A'},
                      ParseCase{"N,X", ',', "N", "X", 0}, ParseCase{"N,s", ',', "N", "s", 0},
                      ParseCase{"N,SE", ',', "N", "SE", 0},
                      ParseCase{"ABCDEFGHIJKLMNOPQR:X", ',', "X", "", 0},
                      ParseCase{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", ',', "ABCDEFGHIJKLMNOP", "", 0},
                      ParseCase{"N,SEQUENTIAL,W", ',', "N", "SEQ", 'W'}, ParseCase{"A,S,W:B", ',', "B", "", 0},
                      ParseCase{"A,S,W:B,P", ',', "B", "PRG", 0}, ParseCase{"N,SEQ,", ',', "N", "SEQ", 0},
                      ParseCase{"N,S,W/X", ',', "N", "SEQ", 'W'}, ParseCase{"A B,S", ',', "A B", "SEQ", 0},
                      ParseCase{"A=B", ',', "A=B", "", 0}, ParseCase{"NAME", '/', "NAME", "", 0},
                      ParseCase{"A,B", '/', "A,B", "", 0}, ParseCase{"X:", '=', "", "", 0}));

// ---------------------------------------------------------------- matching

struct MatchCase {
    std::string text, pattern;
    int result;
};

std::ostream &operator<<(std::ostream &os, const MatchCase &c)
{
    return os << '\'' << c.text << "' vs '" << c.pattern << '\'';
}

class NamesMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(NamesMatch, Matches)
{
    const MatchCase &c = GetParam();
    EXPECT_EQ(matchname(c.text.c_str(), c.pattern.c_str()), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    NamesCases, NamesMatch,
    ::testing::Values(MatchCase{"AB", "AB", 1}, MatchCase{"AB", "A?", 1}, MatchCase{"AB", "AB?", 0},
                      MatchCase{"AB", "AB*", 1}, MatchCase{"", "*", 1}, MatchCase{"AB", "A*B", 1},
                      MatchCase{"AXYB", "A*B", 1}, MatchCase{"A", "A*", 1}, MatchCase{"A", "A**", 0},
                      MatchCase{"AB", "A**", 1}, MatchCase{"AB", "ab", 0}, MatchCase{"", "", 1},
                      MatchCase{"A", "", 0}, MatchCase{"A*C", "A*", 0}));

INSTANTIATE_TEST_SUITE_P(
    NamesMore, NamesMatch,
    ::testing::Values(MatchCase{"", "?", 0}, MatchCase{"", "**", 0}, MatchCase{"ABC", "*C", 1},
                      MatchCase{"ABC", "*B", 0}, MatchCase{"ABC", "?*", 1}, MatchCase{"ABC", "*?", 1},
                      MatchCase{"A?C", "A?C", 1}, MatchCase{"A*", "A*", 1}, MatchCase{"AB", "A", 0},
                      MatchCase{"ABCABC", "*BC", 1}, MatchCase{"ABCABXD", "*B?D", 1}, MatchCase{"ABCABD", "*B?D", 0},
                      MatchCase{"ABCDEFGHIJKLMNOP", "A*P", 1}, MatchCase{"ABCDEFGHIJKLMNOP", "*?*?*?*Q", 0},
                      MatchCase{"\xC1\x42", "\xC1?", 1}, MatchCase{"DIR", "D?R", 1}));

// ---------------------------------------------------------------- resolution

// The working directory holds: dir/ (with sub/), a,b/, x=y/, a directory with
// a 20-character name, Up/, a regular file 'file', a pipe 'fifo' and
// a symbolic link 'linkdir' to dir. Absolute cases use the host's /tmp.
class NamesPath : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        for (const char *d : {"dir", "dir/sub", "a,b", "x=y", "abcdefghijklmnopqrst", "Up"})
            ASSERT_EQ(mkdir(d, 0755), 0) << d;
        puthost("file", "x");
        ASSERT_EQ(mkfifo("fifo", 0644), 0);
        ASSERT_EQ(symlink("dir", "linkdir"), 0);
    }

    // Resolves text from a buffer of at least 256 bytes, as the callers hand it
    // over, into an output buffer of exactly PATHMAX bytes.
    static int resolve(const std::string &text, int flag, std::string &buf, std::string &out)
    {
        std::vector<char> b(std::max<size_t>(256, text.size() + 1), 0);
        memcpy(b.data(), text.data(), text.size());
        std::vector<char> o(PATHMAX, 'Z');
        int r = resolv_path(b.data(), o.data(), static_cast<pathend>(flag));
        buf = b.data();
        out = std::string(o.data(), strnlen(o.data(), o.size()));
        EXPECT_LT(out.size(), static_cast<size_t>(PATHMAX)) << "output not terminated within PATHMAX";
        return r;
    }

    static bool tmpisdir()
    {
        struct stat st;
        return lstat("/tmp", &st) == 0 && S_ISDIR(st.st_mode);
    }
};

struct PathCase {
    std::string path;
    int flag;
    std::string buffer, output;
    int result;
};

std::ostream &operator<<(std::ostream &os, const PathCase &c)
{
    return os << '\'' << c.path << "' flag " << c.flag;
}

class NamesResolve : public NamesPath, public ::testing::WithParamInterface<PathCase> {};

TEST_P(NamesResolve, Resolves)
{
    const PathCase &c = GetParam();
    if (c.output.starts_with("/tmp") && !tmpisdir())
        GTEST_SKIP() << "/tmp is not a directory on this host";
    std::string buf, out;
    EXPECT_EQ(resolve(c.path, c.flag, buf, out), c.result);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(buf, c.buffer);
    // A failed search sets no status and logs nothing.
    EXPECT_EQ(status(), IDENTIFY);
    EXPECT_EQ(log(), "");
}

// The common forms: drive prefixes, relative and absolute directories, a
// command's own letters as prefix; /tmp stands for a directory under the root.
INSTANTIATE_TEST_SUITE_P(
    NamesFlag0, NamesResolve,
    ::testing::Values(PathCase{"0:NAME", 0, "NAME", "", 1}, PathCase{"//TMP/:NAME", 0, "NAME", "/tmp/", 1},
                      PathCase{"/DIR/:NAME", 0, "NAME", "dir/", 1}, PathCase{":NAME", 0, "NAME", "", 1},
                      PathCase{"NAME", 0, "NAME", "", 1}, PathCase{"/TMP/NAME", 0, "NAME", "/tmp/", 1},
                      PathCase{"MD//TMP/:NEW", 0, "NEW", "/tmp/", 1}, PathCase{"S0:FILE=P", 0, "FILE=P", "", 1},
                      PathCase{"0:NOSUCH/SUB/:X", 0, "/:NOSUCH/SUB/:X", "nosuch/sub/:x/", 0},
                      // The fallback's host characters are UTF-8 too.
                      PathCase{"0:N\xFC/X", 0, "/:N\xFC/X", "n\xC3\xBC/x/", 0},
                      PathCase{"0:", 0, "", "", 0}, PathCase{"//", 0, "", "/", 1}));

// The resolution edge cases that matter, and a few more.
INSTANTIATE_TEST_SUITE_P(
    NamesFlag0More, NamesResolve,
    ::testing::Values(
        PathCase{"0:DIR/SUB/:X,S,W", 0, "X,S,W", "dir/sub/", 1}, PathCase{"DIR/", 0, "", "dir/", 1},
        PathCase{"0:DIR/", 0, "", "dir/", 1}, PathCase{":", 0, "", "", 0}, PathCase{"", 0, "", "", 0},
        // Links are never entered by name; the listing would open 'linkdir//' through the link.
        PathCase{"0:LINKDIR/", 0, "/:LINKDIR/", "linkdir//", 0},
        PathCase{"0:LINKDIR/:X", 0, "/:LINKDIR/:X", "linkdir/:x/", 0},
        // Only directories pass the search.
        PathCase{"0:FILE/:X", 0, "/:FILE/:X", "file/:x/", 0}, PathCase{"0:FIFO/:X", 0, "/:FIFO/:X", "fifo/:x/", 0},
        // Matching is by the record's name, the output by the full host name.
        PathCase{"0:A/:X", 0, "X", "a,b/", 1},
        PathCase{"0:ABCDEFGHIJKLMNOPXYZ/:F", 0, "F", "abcdefghijklmnopqrst/", 1},
        PathCase{"0:X?Y/:F", 0, "F", "x=y/", 1}, PathCase{"0:X=Y/:F", 0, "/:X=Y/:F", "x=y/:f/", 0},
        PathCase{"0:\xD5P/:F", 0, "F", "Up/", 1}, PathCase{"0:UP/:F", 0, "/:UP/:F", "up/:f/", 0},
        // No case folding: PETSCII 0x64 is no 'D'; its fallback is host 'D'.
        PathCase{"0:dir/:X", 0, "/:dir/:X", "DIR/:x/", 0},
        // '.' and '..' take part.
        PathCase{"0:../:F", 0, "F", "../", 1}, PathCase{"0:./DIR/:F", 0, "F", "./dir/", 1},
        // A component followed by ':' is searched with the text after the ':'.
        PathCase{"/DIR:NAME", 0, "/DIR:NAME", "dir:name/", 0},
        // The literal fallback runs to the end of the path.
        PathCase{"//NOSUCH/:FILE", 0, "//NOSUCH/:FILE", "/nosuch/:file/", 0},
        PathCase{"0:DIR/NOSUCH/:F,S", 0, "/:DIR/NOSUCH/:F,S", "dir/nosuch/:f,s/", 0}));

INSTANTIATE_TEST_SUITE_P(
    NamesFlag1, NamesResolve,
    ::testing::Values(PathCase{":/TMP", 1, ":/TMP", "/tmp/", 1}, PathCase{":DIR", 1, ":DIR", "dir/", 1},
                      PathCase{":/", 1, ":/", "/", 1}, PathCase{":", 1, ":", "", 0},
                      PathCase{":NOSUCH/SUB", 1, ":NOSUCH/SUB", "nosuch/sub/", 0},
                      PathCase{":DIR/SUB", 1, ":DIR/SUB", "dir/sub/", 1},
                      PathCase{":DIR/SUB/", 1, ":DIR/SUB/", "dir/sub/", 1},
                      PathCase{":DIR/NOSUCH", 1, ":DIR/NOSUCH", "dir/nosuch/", 0},
                      PathCase{":LINKDIR", 1, ":LINKDIR", "linkdir/", 0}, PathCase{":..", 1, ":..", "../", 1},
                      PathCase{":FILE", 1, ":FILE", "file/", 0}, PathCase{":A", 1, ":A", "a,b/", 1},
                      PathCase{"0://TMP", 1, "/://TMP", "/tmp/", 1}));

// '*' takes the first directory the host delivers, which may be '.' or '..'.
TEST_F(NamesPath, FirstDeliveredDirectoryWins)
{
    ASSERT_EQ(mkdir("dir2", 0755), 0);
    for (const char *pattern : {"*", "DIR?", "D*"}) {
        SCOPED_TRACE(pattern);
        std::string first;
        {
            dirhandle d("");
            const char *host;
            unsigned char rec[DIRENTRY];
            while (first.empty() && nextentry(d, host, rec)) {
                if ((rec[DE_ATTR] & ATTR_KIND) == KIND_DIR && recordmatches(rec, pattern, "*"))
                    first = host;
            }
        }
        ASSERT_FALSE(first.empty());
        std::string buf, out;
        EXPECT_EQ(resolve(std::string("0:") + pattern + "/:F", 0, buf, out), 1);
        EXPECT_EQ(out, first + "/");
        EXPECT_EQ(buf, "F");
    }
}

TEST_F(NamesPath, ComponentBeforeColonFound)
{
    ASSERT_EQ(mkdir("name", 0755), 0);
    std::string buf, out;
    EXPECT_EQ(resolve("/DIR:NAME", 0, buf, out), 1);
    EXPECT_EQ(out, "name/");
    EXPECT_EQ(buf, "NAME");
}

// Absolute paths deeper than /tmp: the fixture's own directory, when no other
// entry of /tmp shares the first 16 characters of its name.
TEST_F(NamesPath, AbsoluteThroughTheTemporaryDirectory)
{
    if (!tmpisdir() || tmpdir.rfind("/tmp/", 0) != 0)
        GTEST_SKIP() << "the test directory is not right under a real /tmp";
    std::string base = tmpdir.substr(5);
    std::string client;
    for (unsigned char c : base)
        client += static_cast<char>(topetscii[c]);
    int rivals = 0;
    {
        dirhandle d("/tmp/");
        const char *host;
        unsigned char rec[DIRENTRY];
        while (nextentry(d, host, rec))
            rivals += (rec[DE_ATTR] & ATTR_KIND) == KIND_DIR && strncmp(host, base.c_str(), 16) == 0;
    }
    if (rivals != 1)
        GTEST_SKIP() << "another directory of /tmp shares the first 16 characters of " << base;
    std::string buf, out;
    EXPECT_EQ(resolve("//TMP/" + client + "/DIR/:F", 0, buf, out), 1);
    EXPECT_EQ(out, tmpdir + "/dir/");
    EXPECT_EQ(buf, "F");
    EXPECT_EQ(resolve(":/TMP/" + client + "/LINKDIR", 1, buf, out), 0);
    EXPECT_EQ(out, tmpdir + "/linkdir/");
}

// Host directory paths hold at most 999 characters.
TEST_F(NamesPath, LengthLimit)
{
    // Four levels of 249, 249, 249 and 248 characters make exactly 999.
    std::string rel, client = ":";
    for (int len : {249, 249, 249, 248, 10}) {
        std::string name(static_cast<size_t>(len), 'n');
        rel += name + "/";
        ASSERT_EQ(mkdir(rel.c_str(), 0755), 0) << strerror(errno);
        client += "N*/";
    }
    std::string buf, out;
    EXPECT_EQ(resolve(client.substr(0, client.size() - 3), 1, buf, out), 1);
    EXPECT_EQ(out.size(), 999u);
    EXPECT_EQ(out, rel.substr(0, 999));
    // One more component does not fit: the output stays as resolved so far.
    EXPECT_EQ(resolve(client, 1, buf, out), 0);
    EXPECT_EQ(out, rel.substr(0, 999));

    // The literal fallback obeys the same limit: 998 characters and '/' fit, 999 do not.
    EXPECT_EQ(resolve(":" + std::string(998, 'Q'), 1, buf, out), 0);
    EXPECT_EQ(out, std::string(998, 'q') + "/");
    EXPECT_EQ(resolve(":" + std::string(999, 'Q'), 1, buf, out), 0);
    EXPECT_EQ(out, "");
}

// A directory that cannot be opened, also for root: in a child whose
// descriptor limit leaves no descriptor free, opendir fails with EMFILE.
// Status from errno, the log line, the buffer as the prefix left it.
TEST_F(NamesPath, DirectoryCannotBeOpened)
{
    childrun r = inchild(false, [] {
        struct rlimit rl = {3, 3}; // 0..2 (and lf, already open) are taken
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return false;
        std::string buf, out;
        int result = resolve("0:X/:Y", 0, buf, out);
        char want[64];
        snprintf(want, sizeof want, "80, UNKNOWN ERROR,%03d,000,000,000\r", EMFILE);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(buf, "/:X/:Y");
        EXPECT_EQ(status(), want);
        return true;
    });
    if (r == CHILD_NOTRUN)
        GTEST_SKIP() << "cannot lower the descriptor limit";
    EXPECT_EQ(r, CHILD_PASSED) << "failures in the child are printed above";
    EXPECT_EQ(log(), "Couldn't open the directory \"\".\n");
}

// A directory on the way without read permission. Root is not stopped by
// permission bits, so the resolution runs in a child that drops to nobody.
TEST_F(NamesPath, DirectoryAccessDenied)
{
    ASSERT_EQ(mkdir("locked", 0755), 0);
    ASSERT_EQ(mkdir("locked/sub", 0755), 0);
    ASSERT_EQ(chmod("locked", 0), 0);
    ASSERT_EQ(chmod(".", 0755), 0);
    childrun r = inchild(true, [] {
        std::string buf, out;
        EXPECT_EQ(resolve("0:LOCKED/SUB/:X", 0, buf, out), 0);
        EXPECT_EQ(out, "locked/");
        EXPECT_EQ(buf, "/:LOCKED/SUB/:X");
        EXPECT_EQ(status(), "27, ACCESS DENIED,000,000,000,000\r");
        return true;
    });
    if (r == CHILD_NOTRUN)
        GTEST_SKIP() << "cannot drop root privileges to show EACCES";
    EXPECT_EQ(r, CHILD_PASSED) << "failures in the unprivileged child are printed above";
    EXPECT_EQ(log(), "Couldn't open the directory \"locked/\".\n");
}

// ---------------------------------------------------------------- scan

class NamesScan : public ServerTest {};

TEST_F(NamesScan, ReadsEveryEntryOnce)
{
    puthost("a", "1");
    puthost("b", "22");
    ASSERT_EQ(mkdir("c", 0755), 0);
    ASSERT_EQ(symlink("nowhere", "d"), 0); // dangling: lstat still succeeds
    std::vector<std::string> seen;
    dirhandle d("");
    ASSERT_TRUE(d);
    const char *host;
    unsigned char rec[DIRENTRY];
    while (nextentry(d, host, rec)) {
        seen.push_back(host);
        struct stat st;
        ASSERT_EQ(lstat(host, &st), 0);
        unsigned char want[DIRENTRY];
        createdirentry(host, st, want);
        EXPECT_EQ(showhex(rec, DIRENTRY), showhex(want, DIRENTRY)) << host;
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "a", "b", "c", "d"}));
    EXPECT_FALSE(nextentry(d, host, rec));
    EXPECT_EQ(d.close(), 0);
    EXPECT_FALSE(d);
    EXPECT_EQ(d.close(), 0);
    EXPECT_FALSE(nextentry(d, host, rec));
}

// An entry removed after the directory was read but before its lstat is skipped.
TEST_F(NamesScan, SkipsEntriesWhoseLstatFails)
{
    ASSERT_EQ(mkdir("box", 0755), 0);
    for (const char *f : {"box/a", "box/b", "box/c", "box/d"})
        puthost(f, "");
    dirhandle d("box/");
    ASSERT_TRUE(d);
    const char *host;
    unsigned char rec[DIRENTRY];
    ASSERT_TRUE(nextentry(d, host, rec)); // the first read fetches the whole small directory
    std::string first = host;
    for (const char *f : {"a", "b", "c", "d"})
        if (first != f)
            unlink((std::string("box/") + f).c_str());
    int more = 0;
    while (nextentry(d, host, rec))
        more += strcmp(host, ".") != 0 && strcmp(host, "..") != 0;
    EXPECT_EQ(more, 0);
}

TEST_F(NamesScan, OpenFailureKeepsErrno)
{
    errno = 0;
    dirhandle d("nosuch/");
    int e = errno;
    EXPECT_FALSE(d);
    EXPECT_EQ(e, ENOENT);
    const char *host;
    unsigned char rec[DIRENTRY];
    EXPECT_FALSE(nextentry(d, host, rec));
    EXPECT_EQ(d.close(), 0);
    {
        dirhandle open(".");
        ASSERT_TRUE(open);
        errno = EXDEV;
    } // the destructor closes and leaves errno alone
    EXPECT_EQ(errno, EXDEV);
}

// A full name field runs into the size and a full type field into the date:
// matching ends each at its width and leaves every byte of the record alone.
TEST(NamesRecordMatch, FieldsEndAtTheirWidthAndTheRecordStays)
{
    unsigned char rec[DIRENTRY];
    for (int i = 0; i < DIRENTRY; i++)
        rec[i] = static_cast<unsigned char>('A' + i % 26); // no zero byte anywhere
    memcpy(rec + DE_TYPE, "PRG", 3);
    const bytes before(rec, rec + DIRENTRY);
    struct {
        const char *name, *type;
        bool match;
    } cases[] = {
        {"ABCDEFGHIJKLMNOP", "PRG", true},
        {"ABCDEFGHIJKLMNOP*", "*", true},
        {"ABCDEFGHIJKLMNOPQ", "*", false}, // 'Q' is the first size byte
        {"*P", "PRG", true},
        {"*", "PRGC", false},              // 'C' is the first date byte
        {"*", "P?G", true},
        {"*", "PR", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.type);
        EXPECT_EQ(recordmatches(rec, c.name, c.type), c.match);
        EXPECT_EQ(bytes(rec, rec + DIRENTRY), before);
    }
    // A zero byte ends a field before its width.
    rec[DE_NAME + 3] = 0;
    rec[DE_TYPE + 1] = 0;
    EXPECT_TRUE(recordmatches(rec, "ABC", "P"));
    EXPECT_FALSE(recordmatches(rec, "ABC?", "*"));
}
