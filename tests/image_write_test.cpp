// image_write_test.cpp: saving, replacing and scratching inside D64 images, and
// every refusal, judged by cc1541, cbmconvert and the independent checker.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "image/store.h"
#include "imagetest.h"

namespace fs = std::filesystem;

namespace {

// The t/s of every sector in the chain of the directory entry named name.
std::vector<std::string> chainof(const std::vector<uint8_t> &img, const std::string &name)
{
    std::vector<std::string> out;
    for (int dt = 18, ds = 1, n = 0; dt && n < 683; n++) {
        const uint8_t *p = &img[d64at(dt, ds)];
        for (int i = 0; i < 8; i++) {
            const uint8_t *e = p + 32 * i;
            std::string n(reinterpret_cast<const char *>(e + 5), 16);
            if (e[2] && n.substr(0, n.find('\xA0')) == name) {
                for (int t = e[3], s = e[4]; t && out.size() < 700;) {
                    out.push_back(std::to_string(t) + "/" + std::to_string(s));
                    const uint8_t *q = &img[d64at(t, s)];
                    t = q[0];
                    s = q[1];
                }
            }
        }
        if (name == "$" && p[0])
            out.push_back(std::to_string(p[0]) + "/" + std::to_string(p[1]));
        dt = p[0];
        ds = p[1];
    }
    return out;
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

void patch(const std::string &path, size_t at, uint8_t value)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(value));
}

constexpr size_t BAM = 0x16500; // 18/0
constexpr size_t DIR = 0x16600; // 18/1

void store(const std::string &path, const std::vector<uint8_t> &img)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(img.data()),
                                                static_cast<std::streamsize>(img.size()));
}

// Turns an empty D64 into one whose directory runs through every sector but
// the BAM's, each holding slots empty partition entries: a legal chain of 682
// sectors, every sector allocated.
void everysector(std::vector<uint8_t> &img, int slots)
{
    std::vector<std::pair<int, int>> order;
    for (int s = 1; s < d64spt(18); s++)
        order.emplace_back(18, s);
    for (int t = 1; t <= 35; t++)
        for (int s = 0; t != 18 && s < d64spt(t); s++)
            order.emplace_back(t, s);
    for (size_t i = 0; i < order.size(); i++) {
        uint8_t *p = &img[d64at(order[i].first, order[i].second)];
        memset(p, 0, 256);
        bool last = i + 1 == order.size();
        p[0] = static_cast<uint8_t>(last ? 0 : order[i + 1].first);
        p[1] = static_cast<uint8_t>(last ? 0xFF : order[i + 1].second);
        for (int k = 0; k < slots; k++) {
            uint8_t *e = p + 32 * k;
            e[2] = 0x85;
            e[3] = 1;
            char name[17];
            int len = snprintf(name, sizeof name, "P%zu.%d", i, k);
            memset(e + 5, 0xA0, 16);
            memcpy(e + 5, name, static_cast<size_t>(len));
        }
    }
    for (int t = 1; t <= 35; t++)
        memset(&img[BAM + 4 * t], 0, 4);
}

} // namespace

class ImageWrite : public ImageTest {
protected:
    // t.d64 with every source, entered.
    void fixture()
    {
        ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, ALL));
        ASSERT_EQ(command("CD:T"), OK);
        expected = sources();
    }
    std::map<std::string, std::string> expected;
};

TEST_F(ImageWrite, SavedFilesReadBackEverywhere)
{
    fixture();
    struct {
        std::string name, host;
        size_t size, chunk;
    } cases[] = {
        {"EMPTY", "empty.prg", 0, 254},  {"ONE", "one.prg", 1, 254},
        {"EXACT,S", "exact.seq", 254, 254}, {"OVER,U", "over.usr", 255, 100},
        {"TWO", "two.prg", 508, 256},    {"LARGE", "large.prg", 30000, 65535},
        {"ODD", "odd.prg", 7777, 1000},
    };
    unsigned seed = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = noise(c.size, seed++);
        ASSERT_EQ(save(1, c.name, data, c.chunk), 0x04);
        EXPECT_EQ(status(), OK);
        // An empty file is saved as one carriage return, as a drive does.
        expected[c.host] = c.size ? data : "\r";
        sound("t.d64", 64, expected);
        std::string name = c.name.substr(0, c.name.find(','));
        EXPECT_TRUE(load(name) == expected[c.host]);
    }
    // Channels 2-14 save with the mode letter.
    ASSERT_EQ(save(5, "DATA,S,W", "ABC"), 0x04);
    expected["data.seq"] = "ABC";
    sound("t.d64", 64, expected);
}

TEST_F(ImageWrite, SectorsArePlacedAsADriveDoes)
{
    ASSERT_EQ(quiet("cc1541 -q -n empty -i '00 2a' e.d64"), 0);
    ASSERT_EQ(command("CD:E"), OK);
    ASSERT_EQ(save(1, "A", noise(25 * 254, 1)), 0x04);
    ASSERT_EQ(save(1, "B", noise(3 * 254, 2)), 0x04);
    auto img = slurp(tmpdir + "/e.d64");
    EXPECT_EQ(chainof(img, "A"), split("17/0 17/10 17/20 17/8 17/18 17/6 17/16 17/4 17/14 17/2 17/12 17/1 "
                                       "17/11 17/3 17/13 17/5 17/15 17/7 17/17 17/9 17/19 16/7 16/17 16/5 16/15"));
    EXPECT_EQ(chainof(img, "B"), split("19/0 19/10 19/1"));
    // Seventeen entries need three directory sectors.
    for (int i = 0; i < 15; i++)
        ASSERT_EQ(save(1, "F" + std::to_string(i), "x"), 0x04);
    img = slurp(tmpdir + "/e.d64");
    EXPECT_EQ(chainof(img, "$"), split("18/4 18/7"));
    imagereport r = checkimage(img, 64);
    EXPECT_EQ(r.faults, std::vector<std::string>{});
    EXPECT_EQ(r.leaks, 0);
    EXPECT_EQ(validate(tmpdir + "/e.d64"), "");
}

TEST_F(ImageWrite, ReplaceKeepsTheOldFileUntilTheClose)
{
    fixture();
    std::string fresh = noise(3000, 7);
    ASSERT_EQ(openplain(1, "@0:BIG"), 0x04);
    send(1, fresh.substr(0, 1000), 254);
    // Midway the old file still loads and the image is sound (the new chain is not leaked).
    int reply;
    EXPECT_TRUE(load(0, "BIG", reply) == sources().at("big.prg"));
    imagereport mid = checkimage(slurp(tmpdir + "/t.d64"), 64);
    EXPECT_EQ(mid.faults, std::vector<std::string>{});
    EXPECT_EQ(mid.leaks, 0);
    send(1, fresh.substr(1000), 254);
    closech(1);
    expected["big.prg"] = fresh;
    sound("t.d64", 64, expected);
    EXPECT_TRUE(load("BIG") == fresh);
    // '@' on a name that is not there makes a new file.
    ASSERT_EQ(save(1, "@:NEWONE", "new"), 0x04);
    expected["newone.prg"] = "new";
    sound("t.d64", 64, expected);
}

TEST_F(ImageWrite, NewDirectorySectorAfterOneOffTheDirectoryTrack)
{
    // Sixteen files fill two directory sectors; the second moves off track 18,
    // which leaves the image sound, and the next save needs a third.
    std::vector<std::string> hosts;
    std::map<std::string, std::string> want;
    for (int i = 0; i < 16; i++) {
        std::string host = "f" + std::to_string(i) + ".prg";
        want[host] = noise(100 + 50 * static_cast<size_t>(i), 100u + static_cast<unsigned>(i));
        std::ofstream(tmpdir + "/" + host, std::ios::binary) << want[host];
        hosts.push_back(host);
    }
    const struct {
        int t, s;
    } cases[] = {{17, 1}, {17, 19}, {20, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.t) + "/" + std::to_string(c.s));
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        fs::remove(tmpdir + "/t.d64");
        ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, hosts));
        auto img = slurp(tmpdir + "/t.d64");
        int old = img[DIR + 1];
        ASSERT_EQ(img[DIR], 18);
        ASSERT_EQ(img[d64at(18, old)], 0);
        memcpy(&img[d64at(c.t, c.s)], &img[d64at(18, old)], 256);
        memset(&img[d64at(18, old)], 0, 256);
        img[DIR] = static_cast<uint8_t>(c.t);
        img[DIR + 1] = static_cast<uint8_t>(c.s);
        allocate(img, 18, old, false);
        allocate(img, c.t, c.s, true);
        store(tmpdir + "/t.d64", img);
        imagereport r = checkimage(img, 64);
        ASSERT_EQ(r.faults, std::vector<std::string>{});
        ASSERT_EQ(r.leaks, 0);
        ASSERT_EQ(validate(tmpdir + "/t.d64"), "");

        ASSERT_EQ(command("CD:T"), OK);
        std::string fresh = noise(600, 7);
        ASSERT_EQ(save(1, "NEW", fresh), 0x04);
        EXPECT_EQ(status(), OK);
        auto expected = want;
        expected["new.prg"] = fresh;
        sound("t.d64", 64, expected);
        for (int i = 0; i < 16; i++)
            EXPECT_TRUE(load("F" + std::to_string(i)) == want["f" + std::to_string(i) + ".prg"]) << i;
        EXPECT_TRUE(load("NEW") == fresh);
    }
}

TEST_F(ImageWrite, BrokenDirectoryListsToTheBreakAndIsNotWritten)
{
    ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, ALL));
    const auto clean = slurp(tmpdir + "/t.d64");
    ASSERT_EQ(command("CD:T"), OK);
    const std::string good = load("$");
    ASSERT_EQ(good.size(), 7u * 32);
    const std::string head = good.substr(0, 32), entries = good.substr(32, 5 * 32), tail = good.substr(6 * 32);
    struct {
        std::string what;
        int t, s;     // where 18/1 links to
        bool copy;    // 18/4 holds a copy of 18/1's entries and links back to 18/1
        int listed;   // entry lines before the break
    } cases[] = {
        {"loops to itself", 18, 1, false, 5},
        {"loops back", 18, 4, true, 10},
        {"illegal link", 18, 19, false, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto img = clean;
        img[DIR] = static_cast<uint8_t>(c.t);
        img[DIR + 1] = static_cast<uint8_t>(c.s);
        if (c.copy) {
            memcpy(&img[d64at(18, 4)], &img[DIR], 256);
            img[d64at(18, 4)] = 18;
            img[d64at(18, 4) + 1] = 1;
            allocate(img, 18, 4, true);
        }
        store(tmpdir + "/t.d64", img);
        clearlog();
        std::string l = load("$");
        EXPECT_EQ(l.size(), (2u + static_cast<size_t>(c.listed)) * 32);
        std::string want = head + entries + (c.listed == 10 ? entries : "") + tail;
        EXPECT_TRUE(l == want);
        EXPECT_EQ(status(), OK);
        EXPECT_NE(log().find("broken directory chain"), std::string::npos) << log();
        int reply;
        EXPECT_EQ(load(2, "$", reply).size(), 1u + 32 + 32 * static_cast<size_t>(c.listed));
        // What comes before the break still loads; nothing is written.
        EXPECT_TRUE(load("NOTES") == sources().at("notes.seq"));
        EXPECT_EQ(openplain(1, "NEW"), 0x06);
        EXPECT_EQ(status(), DIRERROR);
        EXPECT_EQ(openplain(1, "@:HELLO"), 0x06);
        EXPECT_EQ(status(), DIRERROR);
        EXPECT_EQ(command("S:HELLO"), DIRERROR);
        EXPECT_TRUE(slurp(tmpdir + "/t.d64") == img);
    }
}

TEST_F(ImageWrite, ADirectoryThroughEverySector)
{
    ASSERT_EQ(quiet("cc1541 -q -n every -i '00 2a' e.d64"), 0);
    const auto empty = slurp(tmpdir + "/e.d64");
    auto img = empty;
    everysector(img, 8);
    store(tmpdir + "/e.d64", img);
    imagereport r = checkimage(img, 64);
    ASSERT_EQ(r.faults, std::vector<std::string>{});
    ASSERT_EQ(r.leaks, 0);
    ASSERT_EQ(command("CD:E"), OK);
    // 5,456 entries do not fit the slot: as many as fit, and the closing line.
    clearlog();
    std::string l = load("$");
    ASSERT_EQ(l.size(), 2047u * 32);
    EXPECT_EQ(l.substr(2046 * 32, 16), std::string("\x01\x01\x00\x00", 4) + "BLOCKS FREE.");
    EXPECT_EQ(l.substr(l.size() - 3), std::string(3, '\0'));
    EXPECT_NE(log().find("Open [0]: \"$e.d64/\": Listing cut to 2045 entries.\n"), std::string::npos) << log();
    int reply;
    EXPECT_EQ(load(2, "$", reply).size(), 1u + 32 + 2046 * 32);
    // Scratch visits every directory sector once and writes each back.
    img = empty;
    everysector(img, 1);
    store(tmpdir + "/e.d64", img);
    EXPECT_EQ(command("S:*"), "01, FILES SCRATCHED,682,000,000,000\r");
    img = slurp(tmpdir + "/e.d64");
    r = checkimage(img, 64);
    EXPECT_EQ(r.faults, std::vector<std::string>{});
    EXPECT_EQ(r.leaks, 0);
    for (int t = 1; t <= 35; t++)
        for (int s = 0; s < d64spt(t); s++)
            if (t != 18 || s != 0) {
                ASSERT_EQ(img[d64at(t, s) + 2], 0) << t << "/" << s;
            }
    EXPECT_EQ(load("$").size(), 2u * 32);
}

TEST_F(ImageWrite, ReadOfASavingChannelIsAnsweredAsClosed)
{
    fixture();
    // A save into the image and one beside it on the host answer alike.
    for (const std::string name : {"DATA,S,W", "/../:HOSTDATA,S,W"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(openplain(2, name), 0x04);
        send(2, "first", 254);
        fake::reset();
        fake::feed({0x52, 0x02, 0x00, 0x01, 0x00});
        std::vector<int> framed = {0xD2, 0x02, 0x00, 0x01};
        framed.push_back(crcof(framed));
        framed.push_back(0x00);
        fake::feed(framed);
        runloop();
        EXPECT_EQ(fake::sent(), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
        EXPECT_EQ(status(), OK);
        EXPECT_EQ(send(2, " second", 254), (std::vector<uint8_t>{0x00, 0x00}));
        closech(2);
    }
    expected["data.seq"] = "first second";
    sound("t.d64", 64, expected);
    EXPECT_EQ(gethost("hostdata,seq"), "first second");
}

TEST_F(ImageWrite, ASaveWhoseFileWasScratchedWritesNothingMore)
{
    struct {
        std::string first, data, scratch, second; // second: saved after the scratch, if any
    } cases[] = {
        {"AAA", std::string(100, 'a'), "S:AAA", "BBB"},   // same slot, same first sector
        {"AAA", "", "S:AAA", "AAA"},                      // and the same name and sector bytes
        {"AAA", std::string(600, 'a'), "S:AAA", ""},
        {"@:BIG", std::string(300, 'a'), "S:BIG", "BBB"}, // a replacement's
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first + " " + c.second);
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        fs::remove(tmpdir + "/t.d64");
        fixture();
        ASSERT_EQ(openplain(2, c.first + ",P,W"), 0x04);
        if (!c.data.empty())
            send(2, c.data, 254);
        ASSERT_EQ(command(c.scratch), "01, FILES SCRATCHED,001,000,000,000\r");
        expected.erase(c.scratch == "S:BIG" ? "big.prg" : "aaa.prg");
        const std::string later = noise(400, 9);
        if (!c.second.empty()) {
            ASSERT_EQ(openplain(3, c.second + ",P,W"), 0x04);
        }
        // The first save's next write is refused, and so is its close's commit.
        clearlog();
        EXPECT_EQ(send(2, std::string(300, 'x'), 300), (std::vector<uint8_t>{0x00, 0x02}));
        EXPECT_EQ(status(), NOTFOUND);
        EXPECT_NE(log().find("the file being saved is gone"), std::string::npos) << log();
        EXPECT_EQ(send(2, "y", 254), (std::vector<uint8_t>{0x00, 0x02}));
        closech(2);
        EXPECT_EQ(status(), NOTFOUND);
        if (!c.second.empty()) {
            EXPECT_EQ(send(3, later, 400), (std::vector<uint8_t>{0x00, 0x00}));
            closech(3);
            std::string host = c.second == "BBB" ? "bbb.prg" : "aaa.prg";
            expected[host] = later;
            EXPECT_TRUE(load(c.second) == later);
        }
        sound("t.d64", 64, expected);
    }
}

namespace {
int failingsync(int) { errno = EIO; return -1; }
} // namespace

// A close whose end of the save fails is answered 0x02, the status line
// telling why as the image set it: every block was answered 0x00, so the
// close's reply is all the client has to learn the file was not saved.
TEST_F(ImageWrite, AFailedCloseIsAnsweredFailure)
{
    struct {
        const char *name;
        std::string open, scratch; // scratch: run between the last block and the close
        bool syncfails;
        std::string status;
    } cases[] = {
        {"scratched meanwhile", "GONE", "S:GONE", false, NOTFOUND},
        {"replacement scratched meanwhile", "@0:BIG", "S:BIG", false, NOTFOUND},
        {"the close's barrier fails", "NOSYNC", "", true, "23, READ ERROR,000,000,000,000\r"},
    };
    const imagesyscalls real = imagesys;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        fs::remove(tmpdir + "/t.d64");
        fixture();
        ASSERT_EQ(openplain(1, c.open), 0x04);
        EXPECT_EQ(send(1, std::string(300, 'a'), 254), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00}));
        if (!c.scratch.empty()) {
            ASSERT_EQ(command(c.scratch), "01, FILES SCRATCHED,001,000,000,000\r");
        }
        if (c.syncfails)
            imagesys.fdatasync = failingsync;
        closech(1);
        imagesys = real;
        EXPECT_EQ(fake::sent(), std::vector<uint8_t>{0x02});
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(channelmode[1], MODE_CLOSED);
    }
}

TEST_F(ImageWrite, WhatAnEarlierProcessLeftIsTidiedUp)
{
    // The image as a save left it when its process died: copied mid-way, put
    // back after this process has closed the save.
    struct {
        std::string first, request;
    } cases[] = {
        {"@:BIG", "@:BIG"},  // a replacement cut off is replaced again
        {"@:BIG", "OTHER"},  // or dropped by any change, the old file kept
        {"@:BIG", "S:HELLO"},
        {"NEW", "@:NEW"},    // an unclosed file is replaced
    };
    const std::string fresh = noise(2000, 11);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first + " then " + c.request);
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        fs::remove(tmpdir + "/t.d64");
        fixture();
        ASSERT_EQ(openplain(1, c.first), 0x04);
        send(1, noise(1000, 12), 254);
        const auto cut = slurp(tmpdir + "/t.d64");
        closech(1);
        store(tmpdir + "/t.d64", cut);
        imagereport r = checkimage(cut, 64);
        ASSERT_EQ(r.faults, std::vector<std::string>{});
        ASSERT_EQ(r.leaks, 0);
        clearlog();
        if (c.request.starts_with("S:")) {
            EXPECT_EQ(command(c.request), "01, FILES SCRATCHED,001,000,000,000\r");
            expected.erase("hello.prg");
        } else {
            EXPECT_EQ(save(1, c.request, fresh), 0x04);
            EXPECT_EQ(status(), OK);
            std::string host = c.request.substr(c.request.find(':') + 1);
            for (auto &ch : host)
                ch = static_cast<char>(tolower(ch));
            expected[host + ".prg"] = fresh;
        }
        EXPECT_EQ(log().find("unfinished replacement dropped") != std::string::npos, c.first == "@:BIG") << log();
        r = checkimage(slurp(tmpdir + "/t.d64"), 64);
        EXPECT_EQ(r.splats, 0);
        sound("t.d64", 64, expected);
        EXPECT_TRUE(load("BIG") == expected["big.prg"]);
    }
    // An unclosed file is still no name to save anew.
    ASSERT_EQ(openplain(1, "LEFT"), 0x04);
    const auto cut = slurp(tmpdir + "/t.d64");
    closech(1);
    store(tmpdir + "/t.d64", cut);
    EXPECT_EQ(openplain(1, "LEFT"), 0x06);
    EXPECT_EQ(status(), EXISTS);
}

TEST_F(ImageWrite, SavesOfThisProcessAreNotTidiedAway)
{
    fixture();
    const std::string big = noise(1000, 13), fresh = noise(300, 14);
    ASSERT_EQ(openplain(2, "@:BIG,P,W"), 0x04);
    send(2, big.substr(0, 500), 254);
    ASSERT_EQ(openplain(3, "NEW,P,W"), 0x04);
    send(3, fresh.substr(0, 100), 254);
    // Both are open here: neither may be replaced, and other changes leave them be.
    EXPECT_EQ(openplain(4, "@:BIG,P,W"), 0x06);
    EXPECT_EQ(status(), EXISTS);
    EXPECT_EQ(openplain(4, "@:NEW,P,W"), 0x06);
    EXPECT_EQ(status(), EXISTS);
    EXPECT_EQ(command("S:HELLO"), "01, FILES SCRATCHED,001,000,000,000\r");
    ASSERT_EQ(save(4, "OTHER,P,W", "other"), 0x04);
    EXPECT_EQ(send(2, big.substr(500), 254), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(send(3, fresh.substr(100), 254), (std::vector<uint8_t>{0x00, 0x00}));
    closech(2);
    closech(3);
    EXPECT_EQ(status(), OK);
    expected.erase("hello.prg");
    expected["big.prg"] = big;
    expected["new.prg"] = fresh;
    expected["other.prg"] = "other";
    sound("t.d64", 64, expected);
}

TEST_F(ImageWrite, RefusedSavesChangeNothing)
{
    struct {
        std::string setup; // what is done to t.d64 first
        int ch;
        std::string name, status;
    } cases[] = {
        {"", 1, "HELLO", EXISTS},
        {"", 1, "HELLO,S", EXISTS}, // names are unique whatever their type
        {"", 2, "NOTES,P,W", EXISTS},
        {"", 1, "A*B", BADNAME},
        {"", 1, "A?", BADNAME},
        {"", 1, "A=B", BADNAME},
        {"", 1, "X,L", BADNAME},
        {"", 3, "X,*,W", BADNAME},
        {"", 1, ",S", NONAME},
        {"readonly", 1, "NEW", PROTECT},
        {"dosversion", 1, "NEW", PROTECT},
        {"freeused", 1, "NEW", DIRERROR},
        {"badcount", 1, "NEW", DIRERROR},
        {"crosslink", 1, "NEW", DIRERROR},
        {"loop", 1, "NEW", DIRERROR},
        {"locked", 1, "@:HELLO", PROTECT},
    };
    ASSERT_TRUE(buildimage(tmpdir, "t.d64", 64, ALL));
    const auto clean = slurp(tmpdir + "/t.d64");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setup + " " + c.name);
        std::string path = tmpdir + "/t.d64";
        {
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(clean.data()), clean.size());
        }
        chmod(path.c_str(), 0644);
        int hello = clean[DIR + 3], big = clean[DIR + 3 * 32 + 3];
        size_t bigfirst = (static_cast<size_t>(big - 1) * 21 + clean[DIR + 3 * 32 + 4]) * 256;
        if (c.setup == "readonly") {
            chmod(path.c_str(), 0444);
        } else if (c.setup == "dosversion") {
            patch(path, BAM + 2, 0x42);
        } else if (c.setup == "freeused") { // HELLO's sector marked free, its count kept in step
            patch(path, BAM + 4 * hello + 1, clean[BAM + 4 * hello + 1] | 1);
            patch(path, BAM + 4 * hello, clean[BAM + 4 * hello] + 1);
        } else if (c.setup == "badcount") {
            patch(path, BAM + 4 * 20, clean[BAM + 4 * 20] - 1);
        } else if (c.setup == "crosslink") { // BIG starts on HELLO's sector
            patch(path, DIR + 3 * 32 + 3, static_cast<uint8_t>(hello));
            patch(path, DIR + 3 * 32 + 4, clean[DIR + 4]);
        } else if (c.setup == "loop") { // BIG's first sector links to itself
            patch(path, bigfirst, static_cast<uint8_t>(big));
            patch(path, bigfirst + 1, clean[DIR + 3 * 32 + 4]);
        } else if (c.setup == "locked") {
            patch(path, DIR + 2, 0xC2);
        }
        const auto before = slurp(path);
        image_reset();
        ASSERT_EQ(command("CD:T"), OK);
        EXPECT_EQ(openplain(c.ch, c.name), 0x06);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(channelmode[c.ch], MODE_CLOSED);
        EXPECT_TRUE(slurp(path) == before);
    }
}

TEST_F(ImageWrite, FortyTrackImagesAreReadOnly)
{
    ASSERT_EQ(quiet("cd " + tmpdir + " && cc1541 -q -4 -f hello -w hello.prg forty.d64"), 0);
    const auto before = slurp(tmpdir + "/forty.d64");
    ASSERT_EQ(command("CD:FORTY"), OK);
    EXPECT_EQ(openplain(1, "NEW"), 0x06);
    EXPECT_EQ(status(), PROTECT);
    EXPECT_EQ(command("S:HELLO"), PROTECT);
    EXPECT_EQ(command("V"), PROTECT);
    EXPECT_EQ(command("N:X,01"), PROTECT);
    EXPECT_TRUE(slurp(tmpdir + "/forty.d64") == before);
    EXPECT_TRUE(load("HELLO") == sources().at("hello.prg"));
}

TEST_F(ImageWrite, FullDiskAndFullDirectory)
{
    // 540 blocks are free; the write that needs one more answers 0x02 and sets
    // 72, and none of its bytes are kept, however large it is.
    for (size_t chunk : {254 * 100, 254 * 20}) { // the last leaves the disk full
        SCOPED_TRACE(chunk);
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        fs::remove(tmpdir + "/t.d64");
        fixture();
        std::string data = noise(540 * 254 + 1, 3);
        size_t writes = (data.size() + chunk - 1) / chunk;
        ASSERT_EQ(openplain(1, "FILL"), 0x04);
        auto sent = send(1, data, chunk);
        ASSERT_EQ(sent.size(), 2 * writes);
        for (size_t i = 0; i + 1 < writes; i++)
            EXPECT_EQ(sent[2 * i + 1], 0x00);
        EXPECT_EQ(sent.back(), 0x02);
        EXPECT_EQ(status(), FULL);
        closech(1);
        expected["fill.prg"] = data.substr(0, (writes - 1) * chunk);
        sound("t.d64", 64, expected);
    }
    // No block left for one more file.
    ASSERT_EQ(openplain(1, "MORE"), 0x06);
    EXPECT_EQ(status(), FULL);

    // A directory whose sector is full and whose track has no free sector left.
    ASSERT_EQ(command("CD_"), OK);
    ASSERT_TRUE(buildimage(tmpdir, "d.d64", 64, ALL));
    ASSERT_EQ(command("CD:D"), OK);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(save(1, "F" + std::to_string(i), "x"), 0x04);
    patch(tmpdir + "/d.d64", BAM + 4 * 18, 0);
    for (int b = 1; b <= 3; b++)
        patch(tmpdir + "/d.d64", BAM + 4 * 18 + b, 0);
    const auto before = slurp(tmpdir + "/d.d64");
    EXPECT_EQ(openplain(1, "NINTH"), 0x06);
    EXPECT_EQ(status(), FULL);
    EXPECT_TRUE(slurp(tmpdir + "/d.d64") == before);
}

TEST_F(ImageWrite, ScratchRemovesEveryMatch)
{
    struct {
        std::string cmd, status;
        std::vector<std::string> gone;
    } cases[] = {
        {"S:HELLO", "01, FILES SCRATCHED,001,000,000,000\r", {"hello.prg"}},
        {"S0:B*", "01, FILES SCRATCHED,003,000,000,000\r", {"b254.prg", "b255.prg", "big.prg"}},
        {"S:*=S", "01, FILES SCRATCHED,001,000,000,000\r", {"notes.seq"}},
        {"S:NONE", "01, FILES SCRATCHED,000,000,000,000\r", {}},
        // Several names, each a pattern with a type of its own; a file two
        // of them name is counted once.
        {"S:HELLO,NOTES", "01, FILES SCRATCHED,002,000,000,000\r", {"hello.prg", "notes.seq"}},
        {"S:A,B2*,C", "01, FILES SCRATCHED,002,000,000,000\r", {"b254.prg", "b255.prg"}},
        {"S0:BIG=P,*=S,HELLO=S", "01, FILES SCRATCHED,002,000,000,000\r", {"big.prg", "notes.seq"}},
        {"S:B*,BIG,HELLO", "01, FILES SCRATCHED,004,000,000,000\r", {"b254.prg", "b255.prg", "big.prg", "hello.prg"}},
        {"S:NONE,NEITHER", "01, FILES SCRATCHED,000,000,000,000\r", {}},
        {"S:", NONAME, {}},
        {"S:,HELLO", NONAME, {}},
        {"RD:X", UNKNOWN, {}},
        {"MD:X", UNKNOWN, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        fs::remove(tmpdir + "/t.d64");
        fixture();
        EXPECT_EQ(command(c.cmd), c.status);
        for (const auto &g : c.gone)
            expected.erase(g);
        sound("t.d64", 64, expected);
        // One log line for each file removed.
        if (!c.gone.empty()) {
            const std::string lines = log();
            EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')), c.gone.size()) << lines;
        }
    }
    ASSERT_EQ(command("S:HELLO"), "01, FILES SCRATCHED,001,000,000,000\r");
    EXPECT_EQ(command("S:NOTES,HELLO"), "01, FILES SCRATCHED,001,000,000,000\r");
    EXPECT_EQ(log(), "Rm \"t.d64/notes,seq\"\n");
    EXPECT_EQ(command("S:NOTES,HELLO"), "01, FILES SCRATCHED,000,000,000,000\r");
    EXPECT_EQ(log(), "Rm \"t.d64/notes,*\"\nRm \"t.d64/hello,*\"\n");
    image_reset();
    ASSERT_EQ(chdir(tmpdir.c_str()), 0);
    fs::remove(tmpdir + "/t.d64");
    fixture();
    // A chain that passes through the directory track is freed whole: here
    // BIG's second sector moves to 18/10.
    {
        auto img = slurp(tmpdir + "/t.d64");
        size_t first = d64at(img[DIR + 3 * 32 + 3], img[DIR + 3 * 32 + 4]);
        memcpy(&img[d64at(18, 10)], &img[d64at(img[first], img[first + 1])], 256);
        allocate(img, img[first], img[first + 1], false);
        allocate(img, 18, 10, true);
        img[first] = 18;
        img[first + 1] = 10;
        store(tmpdir + "/t.d64", img);
        ASSERT_EQ(checkimage(img, 64).faults, std::vector<std::string>{});
        ASSERT_TRUE(load("BIG") == sources().at("big.prg"));
        EXPECT_EQ(command("S:BIG"), "01, FILES SCRATCHED,001,000,000,000\r");
        expected.erase("big.prg");
        sound("t.d64", 64, expected);
        ASSERT_EQ(save(1, "BIG", sources().at("big.prg")), 0x04);
        expected["big.prg"] = sources().at("big.prg");
    }
    // An unsound image is not touched: here a used sector is marked free.
    const auto good = slurp(tmpdir + "/t.d64");
    int hello = good[DIR + 3];
    patch(tmpdir + "/t.d64", BAM + 4 * hello + 1, good[BAM + 4 * hello + 1] | 1);
    patch(tmpdir + "/t.d64", BAM + 4 * hello, good[BAM + 4 * hello] + 1);
    const auto unsound = slurp(tmpdir + "/t.d64");
    EXPECT_EQ(command("S:B*"), DIRERROR);
    EXPECT_TRUE(slurp(tmpdir + "/t.d64") == unsound);
    std::ofstream(tmpdir + "/t.d64", std::ios::binary).write(reinterpret_cast<const char *>(good.data()), good.size());
    // A locked file stays; a protected image is not touched.
    patch(tmpdir + "/t.d64", DIR + 2, 0xC2);
    EXPECT_EQ(command("S:HELLO"), "01, FILES SCRATCHED,000,000,000,000\r");
    chmod((tmpdir + "/t.d64").c_str(), 0444);
    const auto before = slurp(tmpdir + "/t.d64");
    EXPECT_EQ(command("S:B*"), PROTECT);
    EXPECT_TRUE(slurp(tmpdir + "/t.d64") == before);
    EXPECT_EQ(log(), "Rm \"t.d64/b*\"\n");
}

// A power cut keeps every write before the last barrier and any selection of
// the writes after it; every such state of a save, from its open to its
// close, is sound, and the file is a prefix of what was sent (a new file) or
// the old file or the new one whole (a replacement). Saves longer than the
// sectors reserved at once use them up and reserve again. Between two
// barriers every selection is tried when there are few writes; otherwise
// every prefix (what a killed server leaves), every write alone and every
// write left out, and random selections.
TEST_F(ImageWrite, EveryPowerCutDuringASaveLeavesASoundImage)
{
    fixture();
    struct {
        std::string open, name, host;
        size_t size, chunk;
    } cases[] = {
        {"NEW", "NEW", "new.prg", 254 * 6, 254},
        {"MIXED", "MIXED", "mixed.prg", 1500, 300},
        {"SMALL", "SMALL", "small.prg", 700, 100},
        {"NINTH", "NINTH", "ninth.prg", 300, 254}, // needs a new directory sector
        {"@0:BIG", "BIG", "big.prg", 254 * 5 + 20, 254},
        {"@0:HELLO", "HELLO", "hello.prg", 0, 254},
        {"LONG", "LONG", "long.prg", 254 * 40 + 7, 254},
        {"@0:NEW", "NEW", "new.prg", 254 * 36, 508},
    };
    const imagesyscalls real = imagesys;
    unsigned seed = 40;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.open);
        std::string path = tmpdir + "/t.d64";
        std::vector<uint8_t> before = slurp(path);
        bool closed = false;
        unsigned blocks = 0;
        std::string old = chainbytes(before, 64, c.name, closed, blocks);
        bool replace = c.open[0] == '@';
        std::string data = noise(c.size, seed++);
        journal.clear();
        journalrequest = 0;
        imagesys.pwrite = journalwrite;
        imagesys.fdatasync = journalsync;
        ASSERT_EQ(openplain(1, c.open), 0x04);
        for (size_t at = 0; at < data.size(); at += c.chunk) {
            journalrequest++;
            send(1, data.substr(at, c.chunk), c.chunk);
        }
        journalrequest++;
        closech(1);
        imagesys = real;
        ASSERT_TRUE(slurp(path) == [&] {
            std::vector<uint8_t> img = before;
            for (const auto &w : journal)
                if (!w.barrier)
                    replay(img, w);
            return img;
        }()) << "a write went past the seam";
        std::string whole = c.size ? data : "\r";
        EXPECT_TRUE(chainbytes(slurp(path), 64, c.name, closed, blocks) == whole);

        // At most one barrier for each block written.
        for (int r = 1; r < journalrequest; r++)
            EXPECT_LE(std::count_if(journal.begin(), journal.end(),
                                    [&](const journalentry &e) { return e.barrier && e.request == r; }),
                      1)
                << "request " << r;
        std::mt19937 rng(seed);
        int states = eachcrashstate(before, rng, [&](std::vector<uint8_t> &img, size_t i, size_t mask) {
            imagereport rep = checkimage(img, 64);
            ASSERT_EQ(rep.faults, std::vector<std::string>{}) << "after entry " << i << ", mask " << mask;
            ASSERT_LE(rep.splats, 1);
            // And the next server takes it as it is.
            diskimage d{imageformatof("t.d64", img.size()), img.size(), img.data()};
            char why[80] = {};
            ASSERT_TRUE(imagesound(d, why, sizeof why)) << why;
            closed = false; // a file not there yet stays so
            std::string got = chainbytes(img, 64, c.name, closed, blocks);
            if (replace)
                ASSERT_TRUE(closed && (got == old || got == whole)) << "after entry " << i << ", mask " << mask;
            else if (closed)
                ASSERT_TRUE(got == whole) << "after entry " << i << ", mask " << mask;
            else
                ASSERT_TRUE(got == whole.substr(0, got.size())) << "after entry " << i << ", mask " << mask;
        });
        if (HasFatalFailure())
            return;
        EXPECT_GT(states, 0);
        expected[c.host] = whole;
    }
    sound("t.d64", 64, expected);
}

// Sectors are reserved ahead, sixteen the first time and more each time
// after, each written as a marked empty end of chain, with the BAM, under one
// barrier; the blocks then go into them with no barrier of their own, data
// first, then the link from the sector before and the entry's count. A block
// that fits the last sector rewrites it alone.
TEST_F(ImageWrite, BlocksGoIntoSectorsReservedUnderOneBarrier)
{
    ASSERT_EQ(quiet("cc1541 -q -n empty -i '00 2a' e.d64"), 0);
    ASSERT_EQ(command("CD:E"), OK);
    const imagesyscalls real = imagesys;
    imagesys.pwrite = journalwrite;
    imagesys.fdatasync = journalsync;
    journal.clear();
    ASSERT_EQ(openplain(1, "A"), 0x04);
    const size_t blocks = 100;
    std::string data = noise(254 * blocks, 5);
    std::vector<std::vector<std::string>> steps;
    for (size_t i = 0; i < blocks; i++) {
        size_t from = journal.size();
        send(1, data.substr(254 * i, 254), 254);
        std::vector<std::string> s;
        for (size_t k = from; k < journal.size(); k++) {
            const auto &e = journal[k];
            s.push_back(e.barrier ? "sync" : e.at == BAM ? "bam" : e.at == DIR ? "entry" : std::to_string(e.at));
        }
        steps.push_back(s);
    }
    closech(1);
    imagesys = real;
    auto ts = [](int t, int s) { return std::to_string(d64at(t, s)); };
    EXPECT_EQ(steps[0], (std::vector<std::string>{ts(17, 0)}));
    std::vector<std::string> second;
    // Sixteen sectors of track 17, in the order a drive places them.
    for (int s : {10, 20, 8, 18, 6, 16, 4, 14, 2, 12, 1, 11, 3, 13, 5, 15})
        second.push_back(ts(17, s));
    for (const auto &w : std::vector<std::string>{"bam", "sync", ts(17, 10), ts(17, 0), "entry"})
        second.push_back(w);
    EXPECT_EQ(steps[1], second);
    EXPECT_EQ(steps[2], (std::vector<std::string>{ts(17, 20), ts(17, 10), "entry"}));

    // A hundred blocks: the open's barrier, one for each reservation, the close's two.
    long barriers = std::count_if(journal.begin(), journal.end(), [](const journalentry &e) { return e.barrier; });
    EXPECT_LE(barriers, static_cast<long>(blocks / 16 + 4));
    // No write links to a sector before a barrier that follows a write of
    // it and the BAM write that allocates it.
    std::vector<uint8_t> img = slurp(tmpdir + "/e.d64");
    std::vector<uint8_t> written(img.size() / 256, 0), settled(img.size() / 256, 0);
    std::vector<uint8_t> bam(256, 0xFF), settledbam(256, 0xFF);
    auto allocated = [](const std::vector<uint8_t> &b, int t, int s) {
        return !((b[4 * t + 1 + s / 8] >> (s % 8)) & 1);
    };
    auto index = [](int t, int s) { return d64at(t, s) / 256; };
    for (size_t k = 0; k < journal.size(); k++) {
        const auto &e = journal[k];
        if (e.barrier) {
            settled = written;
            settledbam = bam;
            continue;
        }
        if (e.at == BAM) {
            bam = e.bytes;
            continue;
        }
        written[e.at / 256] = 1;
        std::vector<std::pair<int, int>> links;
        if (e.bytes[0])
            links.emplace_back(e.bytes[0], e.bytes[1]);
        if (e.at == DIR)
            for (int i = 0; i < 8; i++)
                if (e.bytes[32 * i + 2])
                    links.emplace_back(e.bytes[32 * i + 3], e.bytes[32 * i + 4]);
        for (auto [t, s] : links)
            EXPECT_TRUE(settled[index(t, s)] && allocated(settledbam, t, s))
                << "write " << k << " at " << e.at << " links to " << t << "/" << s;
    }
    bool closed = false;
    unsigned count = 0;
    EXPECT_TRUE(chainbytes(img, 64, "A", closed, count) == data);
    EXPECT_TRUE(closed && count == blocks);
    // The close gives back what no block took.
    imagereport r = checkimage(img, 64);
    EXPECT_EQ(r.faults, std::vector<std::string>{});
    EXPECT_EQ(r.leaks, 0);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(validate(tmpdir + "/e.d64"), "");
}

// The sectors a killed save reserved and no block took are freed by the next
// change, found by their mark; an allocated sector without it, one in a
// chain and one a save of this process holds are left as they are.
TEST_F(ImageWrite, ReservedSectorsAKilledSaveLeftAreFreed)
{
    struct {
        std::string what;
        bool open;      // the save stays open here
        int unmark;     // how many leftover sectors lose the mark
        bool inchain;   // NEW's last sector holds the mark (its data never landed)
        int freed;
    } cases[] = {
        {"marked, in no chain", false, 0, false, 15},
        {"one unmarked", false, 1, false, 14},
        {"one in a chain", false, 0, true, 15},
        {"held by a save open here", true, 0, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        fs::remove(tmpdir + "/t.d64");
        fixture();
        const std::string path = tmpdir + "/t.d64";
        const std::string data = noise(254 * 2, 21);
        const auto base = slurp(path);
        ASSERT_EQ(openplain(2, "NEW,P,W"), 0x04);
        send(2, data, 254);
        auto cut = slurp(path);
        imagereport r = checkimage(cut, 64);
        ASSERT_EQ(r.reserved, 15);
        ASSERT_EQ(r.leaks, 0);
        // The leftover reserved sectors: allocated by the save, in no chain.
        std::vector<size_t> left;
        const auto chain = chainof(cut, "NEW");
        ASSERT_EQ(chain.size(), 2u);
        auto taken = [](const std::vector<uint8_t> &img, int t, int s) {
            return !(img[BAM + 4 * t + 1 + s / 8] >> (s % 8) & 1);
        };
        for (int t = 1; t <= 35; t++)
            for (int s = 0; s < d64spt(t); s++)
                if (taken(cut, t, s) && !taken(base, t, s) && t != 18 &&
                    std::find(chain.begin(), chain.end(), std::to_string(t) + "/" + std::to_string(s)) == chain.end())
                    left.push_back(d64at(t, s));
        ASSERT_EQ(left.size(), 15u);
        if (!c.open) {
            closech(2);
            for (int i = 0; i < c.unmark; i++)
                cut[left[static_cast<size_t>(i)] + 20] = 'x';
            if (c.inchain) {
                size_t second = d64at(std::stoi(chain[1]), std::stoi(chain[1].substr(chain[1].find('/') + 1)));
                memcpy(&cut[second], &cut[left[0]], 256);
            }
            store(path, cut);
        }
        r = checkimage(slurp(path), 64);
        ASSERT_EQ(r.faults, std::vector<std::string>{});
        const int before = r.reserved;
        clearlog();
        EXPECT_EQ(command("S:HELLO"), "01, FILES SCRATCHED,001,000,000,000\r");
        r = checkimage(slurp(path), 64);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        EXPECT_EQ(r.reserved, before - c.freed);
        EXPECT_EQ(r.leaks, c.unmark);
        std::string line = "Bad image \"t.d64\": " + std::to_string(c.freed) + " reserved sectors freed.\n";
        EXPECT_EQ(log().find(line) != std::string::npos, c.freed > 0) << log();
        if (c.open) {
            send(2, data, 254);
            closech(2);
            expected.erase("hello.prg");
            expected["new.prg"] = data + data;
            sound("t.d64", 64, expected);
        }
    }
}

// The image is kept between requests and read again only when it changed: a
// change another program makes between two requests, in place or as a new
// file, is what the next request sees, and a save then writes over none of it.
TEST_F(ImageWrite, AChangeByAnotherProgramIsSeenAtTheNextRequest)
{
    fixture();
    std::string path = tmpdir + "/t.d64";
    std::string data = noise(254 * 4, 3);
    ASSERT_EQ(openplain(1, "NEW"), 0x04);
    send(1, data.substr(0, 254 * 2), 254);
    // In place, at once after the server's last write: a new disk name.
    {
        std::vector<uint8_t> img = slurp(path);
        memcpy(&img[BAM + 0x90], "OTHER", 5);
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &img[BAM], 256, static_cast<off_t>(BAM)), 256);
        close(fd);
    }
    std::string listing = load("$");
    EXPECT_EQ(listing.substr(8, 5), "OTHER");
    // The save's next block rewrites the BAM sector, which holds the name.
    send(1, data.substr(254 * 2), 254);
    closech(1);
    std::vector<uint8_t> img = slurp(path);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&img[BAM + 0x90]), 5), "OTHER");
    expected["new.prg"] = data;
    sound("t.d64", 64, expected);
    // A new file of the same size in its place: another image altogether.
    ASSERT_TRUE(buildimage(tmpdir, "u.d64", 64, {"notes.seq"}));
    fs::rename(tmpdir + "/u.d64", path);
    EXPECT_EQ(load("NEW"), "");
    EXPECT_TRUE(load("NOTES") == sources().at("notes.seq"));
    ASSERT_EQ(save(1, "LATER", "later"), 0x04);
    sound("t.d64", 64, {{"notes.seq", sources().at("notes.seq")}, {"later.prg", "later"}});
}

// A change refused halfway, after the server's copy of the image was changed
// but before anything was written, leaves the next request the file as it is.
TEST_F(ImageWrite, AChangeRefusedHalfwayLeavesTheFileAsItIs)
{
    fixture();
    // The directory's one sector full, then the disk.
    ASSERT_EQ(save(1, "F1", "x"), 0x04);
    ASSERT_EQ(save(1, "F2", "y"), 0x04);
    std::string fill = noise(538 * 254, 6);
    ASSERT_EQ(save(1, "FILL", fill, 254 * 20), 0x04);
    // A new directory sector is taken on track 18, then no data sector is found.
    ASSERT_EQ(openplain(1, "MORE"), 0x06);
    EXPECT_EQ(status(), FULL);
    // The scratch writes the BAM as the file has it, without that sector.
    ASSERT_EQ(command("S:F1"), "01, FILES SCRATCHED,001,000,000,000\r");
    expected["f2.prg"] = "y";
    expected["fill.prg"] = fill;
    sound("t.d64", 64, expected);
}

TEST_F(ImageWrite, AReservedSectorFreedByAnotherProgramIsNotWritten)
{
    // Another program frees, in the BAM, a sector the open save reserved
    // ahead: the save must give it up, as it may be another file's by now,
    // and write its next block elsewhere.
    ASSERT_EQ(quiet("cc1541 -q -n empty -i '00 2a' e.d64"), 0);
    ASSERT_EQ(command("CD:E"), OK);
    ASSERT_EQ(openplain(1, "A"), 0x04);
    std::string data = noise(254 * 3, 6);
    // The second block reserves sixteen sectors of track 17 and takes 17/10; 17/20 is next.
    EXPECT_EQ(send(1, data.substr(0, 2 * 254), 254), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00}));
    std::vector<uint8_t> img = slurp(tmpdir + "/e.d64");
    allocate(img, 17, 20, false);
    store(tmpdir + "/e.d64", img);
    EXPECT_EQ(send(1, data.substr(2 * 254), 254), (std::vector<uint8_t>{0x00, 0x00}));
    closech(1);
    EXPECT_EQ(status(), OK);
    img = slurp(tmpdir + "/e.d64");
    EXPECT_EQ(chainof(img, "A"), (std::vector<std::string>{"17/0", "17/10", "17/8"}));
    bool closed = false;
    unsigned count = 0;
    EXPECT_TRUE(chainbytes(img, 64, "A", closed, count) == data);
    imagereport r = checkimage(img, 64);
    EXPECT_EQ(r.faults, std::vector<std::string>{});
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(validate(tmpdir + "/e.d64"), "");
}
