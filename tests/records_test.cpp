// records_test.cpp: relative files inside D64, D71 and D81 images: records
// written and read back by number, the P command's answers, growth with side
// sectors, scratch, copy, validate, and every state a power cut leaves while
// a file grows; judged by cc1541, cbmconvert and the independent checker.
#include <random>

#include "image/records.h"
#include "image/store.h"
#include "names/wrapped.h"
#include "imagetest.h"

namespace {

const struct relkind {
    int kind;
    std::string image;
    unsigned maxblocks; // data blocks a relative file may have
} RELKINDS[] = {{64, "t.d64", 720}, {71, "t.d71", 720}, {81, "t.d81", 0}};

// An empty record of len bytes as the file holds it.
std::string emptyrec(unsigned len)
{
    std::string r(len, '\0');
    r[0] = '\xFF';
    return r;
}

// A record's bytes as written: data, then zeros to its length.
std::string padded(const std::string &data, unsigned len)
{
    std::string r = data.substr(0, len);
    r.resize(len, '\0');
    return r;
}

} // namespace

class Records : public ImageTest {
protected:
    void fixture(const relkind &k, const std::vector<std::string> &files = {"hello.prg"})
    {
        image_reset();
        ASSERT_EQ(chdir(tmpdir.c_str()), 0);
        std::filesystem::remove(tmpdir + "/" + k.image);
        ASSERT_TRUE(buildimage(tmpdir, k.image, k.kind, files));
        ASSERT_EQ(command("CD:" + client(k.image)), OK);
    }
    // Opens name as a relative file with a record length (0: none given).
    int relopen(int ch, const std::string &name, int len)
    {
        std::string n = name;
        if (len >= 0)
            n += ",L," + std::string(1, static_cast<char>(len));
        return openplain(ch, n);
    }
    // P for ch: record and position as the client sends them.
    std::string position(int ch, unsigned rec, int pos = -1)
    {
        char buf[256] = {'P', static_cast<char>(96 + ch), static_cast<char>(rec & 0xFF),
                         static_cast<char>(rec >> 8), static_cast<char>(pos)};
        clearlog();
        commandchannel(buf, pos < 0 ? 4 : 5);
        return status();
    }
    // One write request; its final reply byte.
    int put(int ch, const std::string &data)
    {
        std::vector<uint8_t> sent = send(ch, data, 65535);
        return sent.size() == 2 ? sent[1] : -1;
    }
    // One read request of count bytes: the block, and the end flag in end
    // (-1 when the reply is the closed channel's).
    std::string get(int ch, unsigned count, int &end)
    {
        fake::reset();
        fake::feed({0x52, ch, static_cast<int>(count & 0xFF), static_cast<int>(count >> 8), 0x00});
        runloop();
        const std::vector<uint8_t> &s = fake::sent();
        end = -2;
        if (s.size() < 4)
            return "";
        unsigned n = 0xFFFF - (s[1] | s[2] << 8);
        if (s.size() == 4 && s[1] == 0 && s[2] == 0) {
            end = -1;
            return "";
        }
        if (s.size() != n + 4u)
            return "?";
        end = s.back();
        return std::string(s.begin() + 3, s.end() - 1);
    }
    std::string get(int ch, unsigned count = 254)
    {
        int end;
        return get(ch, count, end);
    }
    // Every oracle agrees the image is sound and holds these files (a
    // relative file as cbmconvert names it, "name.l" and the record length in
    // upper-case hex). cc1541 does not follow side sectors and takes them for sectors
    // allocated that nothing uses: it judges a copy with them marked free,
    // which the checker has seen indexed as they must be.
    void judge(const relkind &k, const std::map<std::string, std::string> &want)
    {
        std::string path = tmpdir + "/" + k.image;
        imagereport r = checkimage(slurp(path), k.kind);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        EXPECT_EQ(r.lagging, std::vector<std::string>{});
        EXPECT_EQ(r.leaks, 0);
        if (k.kind == 64) {
            std::vector<uint8_t> img = slurp(path);
            for (int ds = 1, n = 0; ds >= 0 && n < 18; n++) {
                const uint8_t *p = &img[d64at(18, ds)];
                for (int i = 0; i < 8; i++) {
                    const uint8_t *e = p + 32 * i;
                    if ((e[2] & 7) != 4)
                        continue;
                    for (int t = e[0x15], s = e[0x16], m = 0; t && m < 6; m++) {
                        allocate(img, t, s, false);
                        const uint8_t *q = &img[d64at(t, s)];
                        t = q[0];
                        s = q[1];
                    }
                }
                ds = p[0] == 18 ? p[1] : -1;
            }
            std::string copy = tmpdir + "/judged.d64";
            FILE *f = fopen(copy.c_str(), "wb");
            ASSERT_TRUE(f);
            fwrite(img.data(), 1, img.size(), f);
            fclose(f);
            EXPECT_EQ(validate(copy), "");
            std::filesystem::remove(copy);
        }
        auto got = extract(path);
        EXPECT_EQ(got.size(), want.size());
        for (const auto &[name, bytes] : want) {
            auto it = got.find(name);
            EXPECT_TRUE(it != got.end() && it->second == bytes) << name << " " << (it != got.end() ? it->second.size() : 0) << " of " << bytes.size();
        }
    }
};

TEST_F(Records, BasicSequenceInEveryKind)
{
    for (const auto &k : RELKINDS) {
        SCOPED_TRACE(k.image);
        fixture(k);
        ASSERT_EQ(relopen(2, "DATA", 20), 0x04);
        EXPECT_EQ(status(), OK);
        EXPECT_EQ(position(2, 1), OK);
        EXPECT_EQ(put(2, "ALICE\r"), 0x00);
        EXPECT_EQ(position(2, 3), "50, RECORD NOT PRESENT,000,000,000,000\r");
        EXPECT_EQ(put(2, "CAROL\r"), 0x00);
        EXPECT_EQ(position(2, 1), OK);
        int end;
        EXPECT_EQ(get(2, 254, end), "ALICE\r");
        EXPECT_EQ(end, 0x42);
        EXPECT_EQ(get(2, 254, end), "\xFF");
        EXPECT_EQ(get(2, 254, end), "CAROL\r");
        get(2, 254, end);
        EXPECT_EQ(end, -1);
        closech(2);
        ASSERT_EQ(relopen(2, "DATA", -1), 0x04);
        EXPECT_EQ(position(2, 3, 2), OK);
        EXPECT_EQ(get(2, 3, end), "ARO");
        EXPECT_EQ(end, 0x00);
        EXPECT_EQ(get(2, 254, end), "L\r");
        closech(2);
        auto want = sources();
        for (auto it = want.begin(); it != want.end();)
            it = it->first == "hello.prg" ? std::next(it) : want.erase(it);
        want["data.l14"] = padded("ALICE\r", 20) + emptyrec(20) + padded("CAROL\r", 20);
        judge(k, want);
    }
}

namespace {

// The records a file should hold, as the writes made them.
struct model {
    unsigned len;
    std::vector<std::string> recs;
    void write(unsigned rec, const std::string &data)
    {
        while (recs.size() < rec)
            recs.push_back(emptyrec(len));
        recs[rec - 1] = padded(data, len);
    }
    std::string bytes() const
    {
        std::string s;
        for (const auto &r : recs)
            s += r;
        return s;
    }
};

std::string hexlen(unsigned len)
{
    char b[8];
    snprintf(b, sizeof b, "%02X", len);
    return b;
}

} // namespace

TEST_F(Records, WritesAtTheEdgesReadBack)
{
    // Records of 100 bytes: the second is the last whole one in the first
    // block, the third spans two blocks, the 305th spans the block the first
    // side sector indexes last (the 120th) and the first of the second.
    const struct step {
        unsigned rec;
        std::string data;
    } steps[] = {
        {1, "FIRST\r"}, {2, std::string(100, 'B')}, {3, noise(100, 3)}, {305, noise(100, 5)},
        {2, "TWO\r"},   {3, "THREE\r"},              {304, "BEFORE\r"}, {306, "AFTER\r"},
    };
    for (const auto &k : RELKINDS) {
        SCOPED_TRACE(k.image);
        fixture(k);
        model m{100, {}};
        m.write(1, std::string(1, '\xFF'));
        ASSERT_EQ(relopen(3, "DATA", 100), 0x04);
        for (const auto &s : steps) {
            SCOPED_TRACE(s.rec);
            position(3, s.rec);
            ASSERT_EQ(put(3, s.data), 0x00);
            m.write(s.rec, s.data);
            EXPECT_EQ(status(), OK);
        }
        // Every record reads back as written, up to its last non-zero byte.
        for (const auto &s : steps) {
            SCOPED_TRACE(s.rec);
            EXPECT_EQ(position(3, s.rec), OK);
            std::string want = m.recs[s.rec - 1];
            while (want.size() > 1 && want.back() == 0)
                want.pop_back();
            int end;
            EXPECT_EQ(get(3, 254, end), want);
            EXPECT_EQ(end, 0x42);
        }
        EXPECT_EQ(position(3, 307), "50, RECORD NOT PRESENT,000,000,000,000\r");
        closech(3);
        auto want = std::map<std::string, std::string>{{"hello.prg", sources().at("hello.prg")},
                                                       {"data.l" + hexlen(100), m.bytes()}};
        judge(k, want);
        // 121 data blocks and two side sectors (a D81 also its super side sector).
        bool closed;
        unsigned blocks;
        chainbytes(slurp(tmpdir + "/" + k.image), k.kind, "DATA", closed, blocks);
        EXPECT_EQ(blocks, k.kind == 81 ? 124u : 123u);
    }
}

TEST_F(Records, GrowthStopsAtTheSideSectorsOrTheDisk)
{
    // Records of 254 bytes, one a block: a D64 or D71 indexes 720 blocks in six
    // side sectors; a D64 runs out of room first (664 blocks free); a D81
    // goes on into a second group of side sectors.
    const struct limitcase {
        int kind;
        unsigned fits, refused; // 0: none refused
    } cases[] = {{64, 600, 700}, {71, 720, 721}, {81, 721, 0}};
    for (const auto &c : cases) {
        const relkind &k = *std::find_if(std::begin(RELKINDS), std::end(RELKINDS),
                                         [&](const relkind &r) { return r.kind == c.kind; });
        SCOPED_TRACE(k.image);
        fixture(k);
        model m{254, {}};
        m.write(1, std::string(1, '\xFF'));
        ASSERT_EQ(relopen(2, "BIG", 254), 0x04);
        position(2, c.fits);
        ASSERT_EQ(put(2, "LAST\r"), 0x00);
        m.write(c.fits, "LAST\r");
        if (c.refused) {
            unsigned free = static_cast<unsigned>(checkimage(slurp(tmpdir + "/" + k.image), k.kind).blocksfree);
            EXPECT_EQ(position(2, c.refused), "50, RECORD NOT PRESENT,000,000,000,000\r");
            EXPECT_EQ(put(2, "NO\r"), 0x02);
            EXPECT_EQ(status(), "52, FILE TOO LARGE,000,000,000,000\r");
            EXPECT_EQ(checkimage(slurp(tmpdir + "/" + k.image), k.kind).blocksfree, free);
        }
        EXPECT_EQ(position(2, c.fits), OK);
        EXPECT_EQ(get(2), "LAST\r");
        closech(2);
        judge(k, {{"hello.prg", sources().at("hello.prg")}, {"big.lFE", m.bytes()}});
    }
}

TEST_F(Records, OpensPositionsAndAnswers)
{
    const std::string NORECORD = "50, RECORD NOT PRESENT,000,000,000,000\r";
    const std::string OVERFLOW = "51, OVERFLOW IN RECORD,000,000,000,000\r";
    const std::string TYPEMISMATCH = "64, FILE TYPE MISMATCH,000,000,000,000\r";
    const std::string NOCHANNEL = "70, NO CHANNEL,000,000,000,000\r";
    fixture(RELKINDS[0], {"hello.prg", "notes.seq"});
    // Opens: a new file needs its length; an existing one opens by its name
    // or its own length; another length, or a file of another kind, is refused.
    const struct opencase {
        std::string name;
        int len;
        int reply;
        std::string status;
    } opens[] = {
        {"NEW", -2, 0x06, NOCOLON},      {"NEW", 0, 0x06, NOCOLON},     {"NEW", 255, 0x06, NOCOLON},
        {"X*", 10, 0x06, BADNAME},       {"NOTES", 10, 0x06, TYPEMISMATCH},
        {"DATA", 10, 0x04, OK},          {"DATA", 10, 0x04, OK},        {"DATA", -1, 0x04, OK},
        {"D*", -1, 0x04, OK},            {"DATA", 11, 0x06, NORECORD},  {"DATA,L", -1, 0x04, OK},
    };
    for (const auto &o : opens) {
        SCOPED_TRACE(o.name + " " + std::to_string(o.len));
        int reply = o.len == -2 ? openplain(4, o.name + ",L") : relopen(4, o.name, o.len);
        EXPECT_EQ(reply, o.reply);
        EXPECT_EQ(status(), o.status);
        closech(4);
    }
    EXPECT_EQ(openplain(4, "NEW,L,"), 0x06) << "a length of zero ends the name";
    EXPECT_EQ(status(), NOCOLON);
    EXPECT_EQ(load("DATA"), "") << "channel 0 loads no relative file";
    EXPECT_EQ(status(), NOTFOUND);

    ASSERT_EQ(relopen(4, "DATA", 10), 0x04);
    EXPECT_EQ(position(5, 1), NOCHANNEL);
    EXPECT_EQ(position(4, 0, 0), OK) << "record 0 and byte 0 are the first";
    int end;
    EXPECT_EQ(get(4, 254, end), "\xFF") << "a record never written";
    EXPECT_EQ(position(4, 1, 11), OVERFLOW) << "past the record's length";
    EXPECT_EQ(put(4, "0123456789ABC"), 0x00);
    EXPECT_EQ(status(), OVERFLOW) << "the first ten bytes are kept";
    EXPECT_EQ(position(4, 1, 4), OK);
    EXPECT_EQ(put(4, "xy"), 0x00) << "the rest of the record becomes zeros";
    EXPECT_EQ(position(4, 1), OK);
    EXPECT_EQ(get(4, 254, end), "012xy");
    EXPECT_EQ(position(4, 1, 8), OK);
    EXPECT_EQ(get(4, 254, end), std::string(1, '\0')) << "from past the last non-zero byte: the one byte there";
    EXPECT_EQ(end, 0x42);
    EXPECT_EQ(get(4, 254, end), "") << "the next record is not there";
    EXPECT_EQ(end, -1);
    EXPECT_EQ(status(), NORECORD);
    // A read of the exact rest ends 0x40; a write goes on to the next record.
    EXPECT_EQ(position(4, 1), OK);
    EXPECT_EQ(get(4, 5, end), "012xy");
    EXPECT_EQ(end, 0x40);
    EXPECT_EQ(put(4, "SECOND"), 0x00);
    EXPECT_EQ(status(), OK);
    EXPECT_EQ(position(4, 2), OK);
    EXPECT_EQ(get(4, 254, end), "SECOND");
    // A P sent as the name of an open of channel 15.
    EXPECT_EQ(openplain(15, std::string("P") + char(96 + 4) + char(1)), 0x02);
    EXPECT_EQ(status(), OK);
    EXPECT_EQ(get(4, 254, end), "012xy");
    closech(4);
    EXPECT_EQ(position(4, 1), NOCHANNEL) << "a closed channel holds no records";
    // The listing shows REL; the raw listing carries its size, record length and side sector.
    std::string list = load("$");
    size_t line = list.find("\"DATA\"");
    ASSERT_NE(line, std::string::npos);
    EXPECT_EQ(list.substr(line + 19, 3), "REL");
    EXPECT_EQ(list.substr(line - 5, 2), std::string("\x02\x00", 2)) << "a data block and a side sector";
    int reply;
    std::string raw = load(2, "$", reply);
    EXPECT_EQ(reply, 0x00);
    size_t at = raw.find("DATA");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(static_cast<uint8_t>(raw[at + 16]), 20) << "two records of ten bytes";
    EXPECT_EQ(static_cast<uint8_t>(raw[at + 21]), 10);
    EXPECT_NE(raw[at + 22], 0);
    EXPECT_EQ(raw.substr(at + 25, 3), "REL");
}

TEST_F(Records, PowerCutLeavesTheFileAsItWasOrWithTheRecord)
{
    const struct cutcase {
        int kind;
        unsigned len;
        unsigned setup, write; // the record the file grows to first, the record written then
    } cases[] = {
        {64, 254, 120, 122}, // a new data block and the second side sector
        {71, 100, 3, 4},     // into the last block's unused tail
        {71, 254, 120, 122},
        {71, 100, 5, 2},     // in place, within one block
        {81, 254, 720, 721}, // the second group of side sectors
        {81, 254, 2, 9},
    };
    const auto real = imagesys;
    unsigned seed = 40;
    for (const auto &c : cases) {
        const relkind &k = *std::find_if(std::begin(RELKINDS), std::end(RELKINDS),
                                         [&](const relkind &r) { return r.kind == c.kind; });
        SCOPED_TRACE(k.image + " " + std::to_string(c.len) + " " + std::to_string(c.write));
        fixture(k);
        ASSERT_EQ(relopen(2, "DATA", static_cast<int>(c.len)), 0x04);
        position(2, c.setup);
        ASSERT_EQ(put(2, noise(c.len, seed++)), 0x00);
        std::string path = tmpdir + "/" + k.image;
        std::vector<uint8_t> before = slurp(path);
        bool closed;
        unsigned blocks;
        std::string old = chainbytes(before, k.kind, "DATA", closed, blocks);
        journal.clear();
        imagesys.pwrite = journalwrite;
        imagesys.fdatasync = journalsync;
        position(2, c.write);
        int reply = put(2, noise(c.len / 2, seed));
        imagesys = real;
        ASSERT_EQ(reply, 0x00);
        std::string now = chainbytes(slurp(path), k.kind, "DATA", closed, blocks);
        ASSERT_NE(now, old);
        std::mt19937 rng(seed++);
        int grown = 0;
        std::vector<uint8_t> lagged;
        int states = eachcrashstate(before, rng, [&](std::vector<uint8_t> &img, size_t i, size_t) {
            imagereport rep = checkimage(img, k.kind);
            ASSERT_EQ(rep.faults, std::vector<std::string>{}) << "after entry " << i;
            diskimage d{imageformatof(k.image.c_str(), img.size()), img.size(), img.data()};
            char why[80] = {};
            ASSERT_TRUE(imagesound(d, why, sizeof why)) << why;
            std::string got = chainbytes(img, k.kind, "DATA", closed, blocks);
            ASSERT_TRUE(closed && (got == old || got == now)) << "after entry " << i;
            grown += got == now && !rep.lagging.empty();
            if (lagged.empty() && !rep.lagging.empty())
                lagged = img;
        });
        if (HasFatalFailure())
            return;
        EXPECT_GT(states, 1);
        // A growth by blocks writes the entry's count last: the states between
        // show the file whole with the count behind, which its next write mends.
        EXPECT_EQ(grown > 0, c.write > c.setup && c.len == 254);
        closech(2);
        // A validate mends the count, and so does any write into the file,
        // one that does not grow it too.
        for (bool validate : {true, false}) {
            if (lagged.empty())
                break;
            SCOPED_TRACE(validate ? "validate" : "a write in place");
            FILE *f = fopen(path.c_str(), "wb");
            ASSERT_TRUE(f);
            fwrite(lagged.data(), 1, lagged.size(), f);
            fclose(f);
            if (validate) {
                EXPECT_EQ(command("V"), OK);
            }
            ASSERT_EQ(relopen(2, "DATA", -1), 0x04);
            position(2, validate ? c.write : 1);
            ASSERT_EQ(put(2, noise(c.len / 2, seed)), 0x00);
            closech(2);
            EXPECT_EQ(checkimage(slurp(path), k.kind).lagging, std::vector<std::string>{});
        }
        imagereport end = checkimage(slurp(path), k.kind);
        EXPECT_EQ(end.faults, std::vector<std::string>{});
        EXPECT_EQ(end.lagging, std::vector<std::string>{});
        EXPECT_EQ(end.leaks, 0);
    }
}

TEST_F(Records, HostDirectoriesKeepThemAsWrappedFilesUnderX00)
{
    ASSERT_EQ(chdir(tmpdir.c_str()), 0);
    image_reset();
    const std::string RELHOST = "79, RELATIVE FILES NEED X00,000,000,000,000\r";
    // Without --x00 nothing on the host keeps a record length: no file is made.
    wrapped_on = false;
    EXPECT_EQ(relopen(2, "DATA", 20), 0x06);
    EXPECT_EQ(status(), RELHOST);
    EXPECT_FALSE(std::filesystem::exists("data.r00"));
    wrapped_on = true;
    ASSERT_EQ(relopen(2, "DATA", 20), 0x04);
    EXPECT_EQ(status(), OK);
    std::string header = std::string("C64File\0DATA", 12) + std::string(13, '\0') + "\x14";
    EXPECT_EQ(gethost("data.r00"), header + emptyrec(20));
    EXPECT_EQ(position(2, 1), OK);
    EXPECT_EQ(put(2, "ALICE\r"), 0x00);
    EXPECT_EQ(position(2, 3), "50, RECORD NOT PRESENT,000,000,000,000\r");
    EXPECT_EQ(put(2, "CAROL\r"), 0x00);
    EXPECT_EQ(position(2, 1, 3), OK);
    EXPECT_EQ(put(2, "IC"), 0x00);
    closech(2);
    EXPECT_EQ(gethost("data.r00"), header + padded("ALIC", 20) + emptyrec(20) + padded("CAROL\r", 20));
    // Found again by its name alone, listed as REL with its records' size.
    ASSERT_EQ(relopen(3, "DATA", -1), 0x04);
    EXPECT_EQ(relopen(4, "DATA", 21), 0x06);
    EXPECT_EQ(status(), "50, RECORD NOT PRESENT,000,000,000,000\r");
    EXPECT_EQ(position(3, 3, 2), OK);
    int end;
    EXPECT_EQ(get(3, 254, end), "AROL\r");
    EXPECT_EQ(get(3, 254, end), "");
    EXPECT_EQ(end, -1);
    closech(3);
    int reply;
    std::string raw = load(2, "$", reply);
    size_t at = raw.find("DATA");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(static_cast<uint8_t>(raw[at + 16]), 60);
    EXPECT_EQ(raw.substr(at + 25, 3), "REL");
    // A host file that says REL by its name but keeps no record length.
    puthost("old,rel", "text");
    EXPECT_EQ(relopen(2, "OLD", 10), 0x06);
    EXPECT_EQ(status(), "64, FILE TYPE MISMATCH,000,000,000,000\r");
    wrapped_on = false;
}

TEST_F(Records, ScratchRenameValidateAndCopy)
{
    const std::string FILETYPE = "64, FILE TYPE MISMATCH,000,000,000,000\r";
    for (const auto &k : RELKINDS) {
        SCOPED_TRACE(k.image);
        fixture(k);
        long free0 = checkimage(slurp(tmpdir + "/" + k.image), k.kind).blocksfree;
        model m{50, {}};
        m.write(1, std::string(1, '\xFF'));
        ASSERT_EQ(relopen(2, "DATA", 50), 0x04);
        for (unsigned rec : {1u, 2u, 700u}) {
            position(2, rec);
            ASSERT_EQ(put(2, "R" + std::to_string(rec) + "\r"), 0x00);
            m.write(rec, "R" + std::to_string(rec) + "\r");
        }
        closech(2);
        EXPECT_EQ(command("V"), OK);
        EXPECT_EQ(command("R:FILE=DATA"), OK);
        EXPECT_EQ(command("C:COPY=FILE"), OK);
        EXPECT_EQ(command("C:JOIN=FILE,HELLO"), FILETYPE);
        EXPECT_EQ(command("C:JOIN=HELLO,FILE"), FILETYPE);
        judge(k, {{"hello.prg", sources().at("hello.prg")}, {"file.l32", m.bytes()}, {"copy.l32", m.bytes()}});
        ASSERT_EQ(relopen(3, "COPY", 50), 0x04) << "the copy keeps its record length";
        EXPECT_EQ(position(3, 700), OK);
        EXPECT_EQ(get(3), "R700\r");
        closech(3);
        // Out to the host, as a wrapped file under --x00 only, and back in.
        EXPECT_EQ(command("C/../:OUT=FILE"), "79, RELATIVE FILES NEED X00,000,000,000,000\r");
        wrapped_on = true;
        EXPECT_EQ(command("C/../:OUT=FILE"), OK);
        EXPECT_EQ(gethost("out.r00"), std::string("C64File\0OUT", 11) + std::string(14, '\0') + "2" + m.bytes());
        EXPECT_EQ(command("C:BACK=/../:OUT"), OK);
        wrapped_on = false;
        std::filesystem::remove(tmpdir + "/out.r00");
        EXPECT_EQ(command("S:FILE,COPY"), "01, FILES SCRATCHED,002,000,000,000\r");
        judge(k, {{"hello.prg", sources().at("hello.prg")}, {"back.l32", m.bytes()}});
        EXPECT_EQ(command("S:BACK"), "01, FILES SCRATCHED,001,000,000,000\r");
        imagereport r = checkimage(slurp(tmpdir + "/" + k.image), k.kind);
        EXPECT_EQ(r.blocksfree, free0) << "data blocks and side sectors are all freed";
        EXPECT_EQ(r.leaks, 0);
    }
}

TEST_F(Records, PowerCutLeavesNoFileOrAWholeOneWhenMade)
{
    // A new file (one empty record) and a copy of 300 records of 60 bytes
    // (71 data blocks): no entry, or the whole file.
    const auto real = imagesys;
    unsigned seed = 60;
    for (const auto &k : RELKINDS) {
        SCOPED_TRACE(k.image);
        fixture(k);
        ASSERT_EQ(relopen(2, "DATA", 60), 0x04);
        position(2, 300);
        ASSERT_EQ(put(2, noise(60, seed++)), 0x00);
        closech(2);
        std::string path = tmpdir + "/" + k.image;
        bool closed;
        unsigned blocks;
        const std::string data = chainbytes(slurp(path), k.kind, "DATA", closed, blocks);
        for (const std::string &made : {std::string("NEW"), std::string("COPY")}) {
            SCOPED_TRACE(made);
            std::vector<uint8_t> before = slurp(path);
            journal.clear();
            imagesys.pwrite = journalwrite;
            imagesys.fdatasync = journalsync;
            if (made == "NEW") {
                EXPECT_EQ(relopen(3, made, 60), 0x04);
            } else {
                EXPECT_EQ(command("C:COPY=DATA"), OK);
            }
            imagesys = real;
            closech(3);
            const std::string whole = made == "NEW" ? emptyrec(60) : data;
            std::mt19937 rng(seed++);
            int states = eachcrashstate(before, rng, [&](std::vector<uint8_t> &img, size_t i, size_t) {
                imagereport rep = checkimage(img, k.kind);
                ASSERT_EQ(rep.faults, std::vector<std::string>{}) << "after entry " << i;
                ASSERT_EQ(rep.lagging, std::vector<std::string>{}) << "after entry " << i;
                closed = false;
                std::string got = chainbytes(img, k.kind, made, closed, blocks);
                ASSERT_TRUE(got.empty() || (closed && got == whole)) << "after entry " << i;
            });
            if (HasFatalFailure())
                return;
            EXPECT_GT(states, 1);
        }
    }
}
