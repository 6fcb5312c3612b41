// link_test.cpp: CRC-8, the command loop against the fake port, paths of a
// served tree, and the block of the server's present state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "fakeport.h"
#include "fixture.h"
#include "host/hostfs.h"
#include "link/link.h"
#include "link/live.h"
#include "link/log.h"

TEST(Crc8, PublishedCheckValueAndTableStart)
{
    EXPECT_EQ(crcof({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xA1);
    EXPECT_EQ(crc8[0], 0x00);
    EXPECT_EQ(crc8[1], 0x5E);
    EXPECT_EQ(crc8[2], 0xBC);
    EXPECT_EQ(crc8[3], 0xE2);
}

TEST(Crc8, RequestExamplesRunToZero)
{
    const std::vector<std::vector<int>> sound = {
        {0xC3, 0x02, 0x5D},             // close of channel 2
        {0xD2, 0x0F, 0xFF, 0x00, 0xD8}, // read of 255 bytes from channel 15
        {0xCF, 0x0F, 0x49, 0x00, 0xD5}, // open of channel 15 with "I"
    };
    for (const auto &r : sound)
        EXPECT_EQ(crcof(r), 0) << r.size();
    EXPECT_EQ(crc8[0xCF], 0x8B);
    EXPECT_EQ(crc8[0xD2], 0xEB);
    EXPECT_EQ(crc8[0xD7], 0xD4);
    EXPECT_EQ(crc8[0xC3], 0x28);
}

// A run's CRC, folded 64 bytes a step or looked up eight at a time, is the
// byte-by-byte CRC for every length (whole steps of either, a tail of 16-byte
// pieces, of bytes, both, none), from any start in memory and any start value.
TEST(Crc8, RunIsTheByteByByteCrc)
{
    std::vector<uint8_t> data(70000);
    uint32_t x = 12345;
    for (auto &b : data) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 16);
    }
    std::vector<size_t> lengths = {0, 1, 7, 8, 9, 15, 16, 17, 65534, 69990};
    for (size_t n = 60; n <= 340; n++)
        lengths.push_back(n);
    for (size_t n : lengths) {
        for (size_t from : {0, 1, 5}) {
            for (int start : {0x00, 0x5A, 0xFF}) {
                uint8_t want = static_cast<uint8_t>(start);
                for (size_t i = 0; i < n; i++)
                    want = crcstep(want, data[from + i]);
                ASSERT_EQ(crcrun(static_cast<uint8_t>(start), data.data() + from, n), want)
                    << n << " bytes at " << from << " from " << start;
            }
        }
    }
}

// Every table entry is its index run through the reflected polynomial 0x8C
// bit by bit, so no single entry can be wrong unseen.
TEST(Crc8, TableIsTheReflectedPolynomial)
{
    for (int i = 0; i < 256; i++) {
        uint8_t c = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; bit++)
            c = static_cast<uint8_t>((c & 1) ? (c >> 1) ^ 0x8C : c >> 1);
        EXPECT_EQ(crc8[i], c) << i;
    }
}

// Paths of the served tree: relative to its top, never above it.
TEST(HostfsClean, RelativeToTheTopAndNeverAbove)
{
    struct cleancase {
        const char *cwd, *path, *out;
    } cases[] = {
        {"", "hello,prg", "hello,prg/"},
        {"games/", "pac,prg", "games/pac,prg/"},
        {"games/", "/", ""},
        {"games/", "//", ""},
        {"games/", "/tmp/x", "tmp/x/"},
        {"games/", "..", ""},
        {"games/", "../../../../etc/passwd", "etc/passwd/"},
        {"a/b/", "../c/./d//", "a/c/d/"},
        {"", "../", ""},
        {"a/", "b/../../..", ""},
        {"a/", "...", "a/.../"},
        {"a/", ".hidden/..x", "a/.hidden/..x/"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cwd) + " + " + c.path);
        char out[64];
        ASSERT_TRUE(hostfs_clean(c.cwd, c.path, out, sizeof out));
        EXPECT_STREQ(out, c.out);
    }
    char small[8];
    EXPECT_FALSE(hostfs_clean("", "abcdefgh", small, sizeof small));
    EXPECT_TRUE(hostfs_clean("", "abcde", small, sizeof small));
}

TEST(LogText, ControlBytesAndBackslashesAreQuoted)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"hello,prg", "hello,prg"},
        {"I\nTerminated.\r", "I\\x0ATerminated.\\x0D"},
        {"\x1b[2J\x7f", "\\x1B[2J\\x7F"},
        {"a\\x0A", "a\\\\x0A"},
        {"\x01\x1f \x80\xff", "\\x01\\x1F \x80\xff"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(quoted(c.in).text, c.out) << c.in;
}

// A reader on another thread never sees half of one write and half of the
// next: each open writes a name of one repeated letter and a request count
// that says which letter it was.
TEST(LiveBlock, ReaderSeesOnlyWholeWrites)
{
    live_reset();
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0}, seen{0};
    std::thread reader([&] {
        livesnap l{};
        while (!stop.load()) {
            if (!live_read(l) || l.requests == 0)
                continue;
            char want = (l.requests & 1) ? 'A' : 'B';
            size_t n = strlen(l.name);
            bool whole = n == LIVE_NAME - 1;
            for (size_t i = 0; i < n; i++)
                whole = whole && l.name[i] == want;
            if (!whole || l.kind != LIVE_OPEN || l.ch != 3)
                torn++;
            seen++;
        }
    });
    char a[LIVE_NAME + 8], b[LIVE_NAME + 8];
    memset(a, 'A', sizeof a - 1);
    memset(b, 'B', sizeof b - 1);
    a[sizeof a - 1] = b[sizeof b - 1] = 0;
    // The count of requests is odd after an A, even after a B. A pause now
    // and then lets the reader in between two writes as well as during them.
    for (int i = 0; (i < 100000 || seen.load() < 1000) && i < 4000000; i++) {
        live_open(3, (i & 1) ? b : a);
        if (i % 16 == 0)
            std::this_thread::yield();
    }
    stop = true;
    reader.join();
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << seen.load();
    live_reset();
}
