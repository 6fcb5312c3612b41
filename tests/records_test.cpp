// records_test.cpp: relative files inside D64, D71 and D81 images: records
// written and read back by number, the P command's answers, growth with side
// sectors, scratch, copy, validate, and every state a power cut leaves while
// a file grows; judged by cc1541, cbmconvert and the independent checker.
#include <random>

#include "image/records.h"
#include "image/store.h"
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
    // hex). cc1541 does not follow side sectors and takes them for sectors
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
            EXPECT_TRUE(it != got.end() && it->second == bytes) << name;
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
