// tape_test.cpp: T64 tapes entered like images: listings, loads, the length
// of a file whose end address is wrong, malformed containers, and every change
// refused as on a protected disk.
#include <filesystem>

#include "image/tape.h"
#include "imagetest.h"

namespace fs = std::filesystem;

namespace {

struct tentry {
    std::string name;
    unsigned start;
    std::string data;
    long end = -1;    // the end address stored; -1: start + data
    long offset = -1; // the offset stored; -1: where the data lie
    int kind = 1;     // 0: a free slot
};

// A container as tape writers lay it out: header, slots, the data in slot order.
std::string maketape(const std::vector<tentry> &es, int slots = -1, int used = -1, const std::string &tail = "")
{
    if (slots < 0)
        slots = static_cast<int>(es.size());
    if (used < 0)
        used = static_cast<int>(std::count_if(es.begin(), es.end(), [](const tentry &e) { return e.kind; }));
    std::string t(64, '\0');
    memcpy(&t[0], "C64 tape image file", 19);
    t[0x20] = 0x01;
    t[0x21] = 0x01;
    t[0x22] = static_cast<char>(slots & 0xFF);
    t[0x23] = static_cast<char>(slots >> 8);
    t[0x24] = static_cast<char>(used & 0xFF);
    t[0x25] = static_cast<char>(used >> 8);
    std::string name = "MY TAPE";
    name.resize(24, ' ');
    t.replace(0x28, 24, name);
    std::string dir(32 * static_cast<size_t>(slots), '\0'), data;
    size_t base = 64 + dir.size();
    for (size_t i = 0; i < es.size(); i++) {
        const tentry &e = es[i];
        char *p = &dir[32 * i];
        unsigned end = e.end >= 0 ? static_cast<unsigned>(e.end) : e.start + static_cast<unsigned>(e.data.size());
        unsigned long off = e.offset >= 0 ? static_cast<unsigned long>(e.offset) : base + data.size();
        p[0] = static_cast<char>(e.kind);
        p[1] = static_cast<char>(0x82);
        p[2] = static_cast<char>(e.start & 0xFF);
        p[3] = static_cast<char>(e.start >> 8);
        p[4] = static_cast<char>(end & 0xFF);
        p[5] = static_cast<char>(end >> 8);
        for (int k = 0; k < 4; k++)
            p[8 + k] = static_cast<char>(off >> (8 * k));
        std::string n = e.name;
        n.resize(16, ' ');
        memcpy(p + 16, n.data(), 16);
        data += e.data;
    }
    return t + dir + data + tail;
}

std::string bytesof(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 31) % 253);
    return s;
}

// A program as a load sends it: the start address, low byte first, then the data.
std::string program(unsigned start, const std::string &data)
{
    return std::string{static_cast<char>(start & 0xFF), static_cast<char>(start >> 8)} + data;
}

// A listing line of a tape entry: the block count and the name in quotes, PRG.
std::string entryline(unsigned blocks, const std::string &name)
{
    std::string l = {0x01, 0x01, static_cast<char>(blocks & 0xFF), static_cast<char>(blocks >> 8)};
    l.resize(31, ' ');
    size_t q = blocks <= 9 ? 7 : blocks <= 99 ? 6 : 5;
    l[q] = '"';
    l.replace(q + 1, name.size(), name);
    l[q + 1 + name.size()] = '"';
    l.replace(q + 19, 3, "PRG");
    return l + '\0';
}

const std::string HEADER = std::string("\x01\x04\x01\x01\x00\x00\x12\"MY TAPE         \"      \0", 32);
const std::string FREE = std::string("\x01\x01\x00\x00" "BLOCKS FREE.             \0\0\0", 32);

// What cbmconvert extracts from a tape: host name to bytes.
std::map<std::string, std::string> unpack(const std::string &tape)
{
    std::string dir = fs::path(tape).parent_path() / "unpacked";
    fs::create_directories(dir);
    quiet("cd '" + dir + "' && cbmconvert -N -t '" + tape + "'");
    std::map<std::string, std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) {
        auto b = slurp(e.path());
        out[e.path().filename()] = std::string(b.begin(), b.end());
    }
    fs::remove_all(dir);
    return out;
}

class Tape : public ImageTest {
protected:
    void puttape(const std::string &host, const std::string &bytes)
    {
        std::ofstream(tmpdir + "/" + host, std::ios::binary) << bytes;
    }
    // The names a listing shows, in its order.
    std::vector<std::string> names()
    {
        std::string l = load("$");
        std::vector<std::string> out;
        for (size_t at = 32; at + 64 <= l.size(); at += 32) {
            size_t q = l.find('"', at + 4);
            out.push_back(l.substr(q + 1, l.find('"', q + 1) - q - 1));
        }
        return out;
    }
};

} // namespace

TEST_F(Tape, ListingAndLoadsAgreeWithTheUnpacker)
{
    const std::string hello = bytesof(252, 1), two = bytesof(253, 2), big = bytesof(3000, 3);
    std::string t = maketape({{"HELLO", 0x0801, hello}, {"TWO", 0xC000, two}, {"BIG", 0x1000, big}});
    puttape("games.t64", t);
    ASSERT_EQ(command("CD:GAMES.T64"), OK);
    // 254 bytes a block, the start address counted: 252 bytes fill one, 253 spill.
    EXPECT_EQ(load("$"), HEADER + entryline(1, "HELLO") + entryline(2, "TWO") + entryline(12, "BIG") + FREE);
    EXPECT_EQ(status(), OK);
    EXPECT_EQ(load("$:B*"), HEADER + entryline(12, "BIG") + FREE);
    EXPECT_EQ(load("$:*=S"), HEADER + FREE);

    auto want = unpack(tmpdir + "/games.t64");
    ASSERT_EQ(want.size(), 3u);
    EXPECT_EQ(load("HELLO"), want["hello.prg"]);
    EXPECT_EQ(load("TWO"), want["two.prg"]);
    EXPECT_EQ(load("BIG,P"), want["big.prg"]);
    EXPECT_EQ(load("BIG"), program(0x1000, big));
    EXPECT_NE(log().find("Open [0]: \"games.t64/big,prg\": "), std::string::npos) << log();
    // A pattern loads the first match in directory order.
    EXPECT_EQ(load("*"), program(0x0801, hello));
    EXPECT_EQ(load("T?O"), program(0xC000, two));
    int reply;
    EXPECT_EQ(load(0, "NOSUCH", reply), "");
    EXPECT_EQ(reply, 0x06);
    EXPECT_EQ(status(), NOTFOUND);
    EXPECT_EQ(load(0, "BIG,S", reply), "");
    EXPECT_EQ(status(), NOTFOUND);

    // The raw listing: the tape's name as a directory, then exact sizes, read-only.
    std::string raw = load(3, "$", reply);
    ASSERT_EQ(raw.size(), 1u + 4 * 32);
    EXPECT_EQ(raw.substr(0, 17), "IMY TAPE         ");
    size_t sizes[] = {254, 255, 3002};
    for (size_t i = 0; i < 3; i++) {
        std::string rec = raw.substr(1 + 32 * (i + 1), 32);
        size_t size = static_cast<unsigned char>(rec[16]) | static_cast<unsigned char>(rec[17]) << 8;
        EXPECT_EQ(size, sizes[i]);
        EXPECT_EQ(static_cast<unsigned char>(rec[24]), 0xA1);
        EXPECT_EQ(rec.substr(25, 3), "PRG");
    }
    // From the host directory, a path through the tape reaches its files.
    ASSERT_EQ(command("CD_"), OK);
    EXPECT_EQ(load("/GAMES.T64/:BIG"), program(0x1000, big));
    EXPECT_EQ(load("$/GAMES/:T*"), HEADER + entryline(2, "TWO") + FREE);
}

TEST_F(Tape, EnteringAndLeaving)
{
    puttape("Games.T64", maketape({{"HELLO", 0x0801, "hi"}}));
    fs::create_directories(tmpdir + "/sub");
    puttape("sub/tiny.t64", "C64 but shorter than a header");
    struct {
        std::string cmd, status;
        bool inside;
    } cases[] = {
        {"CD:" + client("Games.T64"), OK, true},
        {"CD:" + client("Games"), OK, true},
        {"CD:?AMES.?64", OK, true},
        {"CD:SUB/:TINY", NOPATH, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        image_reset();
        EXPECT_EQ(command(c.cmd), c.status);
        EXPECT_EQ(names(), c.inside ? std::vector<std::string>{"HELLO"} : names());
        EXPECT_EQ(load("$").substr(4, 1), c.inside ? std::string(1, '\0') : "\x01");
        if (!c.inside)
            continue;
        for (const char *leave : {"CD:_", "CD:..", "CD_"}) {
            image_reset();
            ASSERT_EQ(command(c.cmd), OK);
            EXPECT_EQ(command(leave), OK);
            EXPECT_EQ(log(), "Chdir \"..\"\n");
            EXPECT_EQ(load("$").substr(4, 1), "\x01");
        }
    }
}

TEST_F(Tape, LengthComesFromTheContainerWhenTheEndAddressIsWrong)
{
    const std::string a = bytesof(500, 4), b = bytesof(40, 5);
    struct {
        const char *what;
        long end;
        std::string tail; // bytes after the last file
        size_t length;    // of A's data
    } cases[] = {
        {"right", 0x0801 + 500, "", 500},
        {"past the next file", 0xC3C6, "", 500},
        {"before the start", 0x0400, "", 500},
        {"zero", 0, "", 500},
        {"short of the room: padding follows", 0x0801 + 300, "", 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        image_reset();
        puttape("t.t64", maketape({{"A", 0x0801, a, c.end}, {"B", 0x2000, b}}));
        ASSERT_EQ(command("CD:T"), OK);
        EXPECT_EQ(load("A"), program(0x0801, a.substr(0, c.length)));
        EXPECT_EQ(load("B"), program(0x2000, b));
    }
    // The last file runs to the end of the container, and never past the top of memory.
    image_reset();
    puttape("t.t64", maketape({{"A", 0x0801, a}, {"B", 0xFFF0, b, 0}}));
    ASSERT_EQ(command("CD:T"), OK);
    EXPECT_EQ(load("B"), program(0xFFF0, b.substr(0, 16)));
    image_reset();
    puttape("t.t64", maketape({{"A", 0x0801, a}, {"B", 0x2000, b, 0x2000 + 100}}));
    ASSERT_EQ(command("CD:T"), OK);
    EXPECT_EQ(load("B"), program(0x2000, b));
    // Entries stored out of data order still end at the next file's data.
    image_reset();
    std::string t = maketape({{"A", 0x0801, a, 0xC3C6, 64 + 64 + 40}, {"B", 0x2000, b, 0xC3C6, 64 + 64}});
    t.replace(64 + 64, 40, b);
    t.replace(64 + 64 + 40, 500, a);
    puttape("t.t64", t);
    ASSERT_EQ(command("CD:T"), OK);
    EXPECT_EQ(load("A"), program(0x0801, a));
    EXPECT_EQ(load("B"), program(0x2000, b));
}

TEST_F(Tape, MalformedContainersLeaveOutWhatDoesNotFit)
{
    const std::string a = bytesof(100, 6), b = bytesof(50, 7);
    const std::string left = "Bad image \"t.t64\": ";
    struct {
        const char *what;
        std::string tape;
        std::vector<std::string> listed;
        std::string logged; // after the open's line
    } cases[] = {
        {"an empty slot", maketape({{"A", 0x0801, a}, {"", 0, "", 0, 0, 0}, {"B", 0x0801, b}}), {"A", "B"}, ""},
        {"offset past the end", maketape({{"A", 0x0801, a}, {"B", 0x0801, b, -1, 1 << 20}}), {"A"},
         left + "an entry's data outside the container left out.\n"},
        // Data that would start where the container ends: nothing of it is there.
        {"offset at the very end", maketape({{"A", 0x0801, a}, {"B", 0x0801, "", -1, 64 + 2 * 32 + 100}}), {"A"},
         left + "an entry's data outside the container left out.\n"},
        {"offset inside the directory", maketape({{"A", 0x0801, a, -1, 70}, {"B", 0x0801, b}}), {"B"},
         left + "an entry's data outside the container left out.\n"},
        {"two entries on the same data", maketape({{"A", 0x0801, a}, {"B", 0x0801, b, -1, 64 + 64}}), {"A"},
         left + "an entry sharing an earlier one's data left out.\n"},
        {"more used than slots", maketape({{"A", 0x0801, a}}, 1, 9), {"A"},
         left + "more entries used than the directory holds.\n"},
        {"every slot of 65535 claimed", maketape({{"A", 0x0801, a}}, 65535, 0).substr(0, 64 + 32) + a, {},
         left + "the directory runs past the end.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        image_reset();
        puttape("t.t64", c.tape);
        ASSERT_EQ(command("CD:T"), OK);
        EXPECT_EQ(names(), c.listed);
        EXPECT_EQ(log().find("Bad image"), c.logged.empty() ? std::string::npos : log().find(c.logged)) << log();
        if (!c.listed.empty()) {
            EXPECT_EQ(load(c.listed[0]), program(0x0801, c.listed[0] == "A" ? a : b));
        }
    }
    // No signature: the tape is not ready, as an image that stopped being one.
    image_reset();
    puttape("t.t64", std::string(64, 'x') + a);
    ASSERT_EQ(command("CD:T"), OK);
    int reply;
    EXPECT_EQ(load(0, "$", reply), "");
    EXPECT_EQ(reply, 0x02);
    EXPECT_EQ(status(), NOTREADY);
    EXPECT_EQ(load(0, "A", reply), "");
    EXPECT_EQ(status(), NOTREADY);
}

TEST_F(Tape, EveryChangeIsWriteProtected)
{
    std::string t = maketape({{"HELLO", 0x0801, "hi"}});
    puttape("t.t64", t);
    ASSERT_EQ(command("CD:T"), OK);
    struct {
        int ch;
        std::string name, logged;
    } opens[] = {
        {1, "NEW", "Open [1]: \"t.t64/new,prg\": "},
        {1, "@0:HELLO", "Open [1]: \"t.t64/hello,prg\": "},
        {2, "NEW,S,W", "Open [2]: \"t.t64/new,seq\": "},
    };
    for (const auto &o : opens) {
        SCOPED_TRACE(o.name);
        EXPECT_EQ(openplain(o.ch, o.name), 0x06);
        EXPECT_EQ(status(), PROTECT);
        EXPECT_NE(log().find(o.logged), std::string::npos) << log();
        EXPECT_EQ(channelmode[o.ch], MODE_CLOSED);
    }
    struct {
        std::string cmd, logged;
    } cmds[] = {
        {"S:HELLO", "Rm \"t.t64/hello,*\"\n"},
        {"S:*", "Rm \"t.t64/*,*\"\n"},
        {"RD:X", "Rmdir \"t.t64/x,*\"\n"},
        {"MD:X", "Mkdir \"t.t64/X\".\n"},
        {"R:NEW=HELLO", "Rename \"HELLO\" to \"NEW\"\n"},
        {"C:NEW=HELLO", "Copy \"HELLO\" to \"NEW\"\n"},
        {"N:BLANK,01", "New disk \"t.t64\"\n"},
        {"V", "Validate \"t.t64\"\n"},
    };
    for (const auto &c : cmds) {
        SCOPED_TRACE(c.cmd);
        seterror(ST_OK, 0); // each command must set its own status
        EXPECT_EQ(command(c.cmd), PROTECT);
        EXPECT_EQ(log(), c.logged);
    }
    // A tape has no sectors: the sector commands answer as on the host.
    EXPECT_EQ(command("U1:2 0 18 0"), UNKNOWN);
    auto now = slurp(tmpdir + "/t.t64");
    EXPECT_EQ(std::string(now.begin(), now.end()), t);
    EXPECT_EQ(load("HELLO"), program(0x0801, "hi"));
    // A copy out of the tape takes the file as a load sends it.
    ASSERT_EQ(command("CD_"), OK);
    EXPECT_EQ(command("C:OUT=/T.T64/:HEL*"), OK);
    auto out = slurp(tmpdir + "/out,prg");
    EXPECT_EQ(std::string(out.begin(), out.end()), program(0x0801, "hi"));
    EXPECT_EQ(command("C:OUT2=/T.T64/:NONE"), NOTFOUND);
}

TEST_F(Tape, AWriteToAFileOpenForReadingIsRefusedAsOnTheHost)
{
    // A file read from a tape or an image is a copy in memory: a write must be
    // refused as a host file opened for reading refuses it, never taken into
    // the copy and answered as stored.
    puttape("t.t64", maketape({{"HELLO", 0x0801, "hi"}}));
    ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, {"hello.prg"}));
    puthost("hello.prg", sources().at("hello.prg"));
    char ebadf[64];
    snprintf(ebadf, sizeof ebadf, "80, UNKNOWN ERROR,%03d,000,000,000\r", EBADF);
    const struct {
        const char *where;
        std::string content;
    } cases[] = {
        {"", sources().at("hello.prg")},
        {"CD:T.T64", std::string("\x01\x08hi", 4)},
        {"CD:T.D64", sources().at("hello.prg")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        if (c.where[0]) {
            ASSERT_EQ(command(c.where), OK);
        }
        ASSERT_EQ(openplain(2, "HELLO"), 0x00);
        EXPECT_EQ(send(2, "xyz", 254), (std::vector<uint8_t>{0x00, 0x02}));
        EXPECT_EQ(status(), ebadf);
        std::string got;
        char b[4096];
        for (size_t n; (n = fread(b, 1, sizeof b, files[2])) > 0;)
            got.append(b, n);
        EXPECT_TRUE(got == c.content);
        closech(2);
        if (c.where[0]) {
            ASSERT_EQ(command("CD:_"), OK);
        }
    }
}
