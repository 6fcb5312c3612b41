// records_test.cpp: relative files with the real server over a
// pseudo-terminal: the BASIC sequence of open with L, P, write, P, read,
// close and reopen in D64, D71 and D81 images and a host directory under
// --x00, across a restart and a server killed while a file grows.
#include <gtest/gtest.h>

#include <signal.h>

#include <unistd.h>

#include <filesystem>

#include "client.h"
#include "imagecheck.h"

namespace {

const std::string OK = "00, OK,000,000,000,000\r";
const std::string NORECORD = "50, RECORD NOT PRESENT,000,000,000,000\r";

// What the next server's directory starts with: the last one's files.
std::string carried;
void carry(const std::string &dir)
{
    for (const auto &e : std::filesystem::directory_iterator(carried))
        if (e.path().filename() != "test.log")
            std::filesystem::copy(e.path(), dir + "/" + e.path().filename().string());
}

class Records : public ::testing::Test {
protected:
    void TearDown() override { cleanup(s); }

    int open(int ch, const std::string &name)
    {
        sendbytes(s, openreq(ch, name, true));
        bytes r = recvbytes(s, 1);
        return r.size() == 1 ? r[0] : -1;
    }
    std::string command(const std::string &text)
    {
        if (open(15, text) != 0x02)
            return "no reply";
        bytes b = readall(s, 15);
        return std::string(b.begin(), b.end());
    }
    // P for ch, sent as a write to channel 15 with the carriage return a
    // PRINT# ends it with; then the status line.
    std::string position(unsigned rec, int ch = 2)
    {
        bytes p = {'P', static_cast<uint8_t>(96 + ch), static_cast<uint8_t>(rec & 0xFF),
                   static_cast<uint8_t>(rec >> 8), 1, '\r'};
        if (!write(15, p))
            return "no reply";
        bytes b = readall(s, 15);
        return std::string(b.begin(), b.end());
    }
    // A write that grows the file by thousands of blocks is answered only
    // once they are on the disk, which a busy machine's syncs can make slow.
    bool write(int ch, const bytes &b, bool wait = true)
    {
        sendbytes(s, writewhole(ch, b));
        return !wait || recvbytes(s, 2, 30000) == (bytes{0x00, 0x00});
    }
    bool write(int ch, const std::string &text) { return write(ch, bytes(text.begin(), text.end())); }
    std::string record(int ch = 2)
    {
        sendbytes(s, readreq(ch, 254, true));
        bytes data;
        int end = -1;
        if (!readreply(s, data, end, true))
            return "no reply";
        return std::string(data.begin(), data.end());
    }
    bool close(int ch)
    {
        sendbytes(s, closereq(ch, true));
        return recvbytes(s, 1) == bytes{0x00};
    }
    // Ends the server and starts the next one on a copy of its directory.
    void restart(const std::vector<std::string> &args, int sig)
    {
        stopserver(s, sig);
        carried = s.dir;
        server next;
        next.prepare = carry;
        ASSERT_TRUE(startserver(next, args)) << readlog(next);
        std::string old = s.dir;
        s = std::move(next);
        std::filesystem::remove_all(old);
    }

    server s;
};

} // namespace

TEST_F(Records, BasicSequenceEverywhere)
{
    const struct place {
        std::string image; // empty: the host directory
        int kind;
    } places[] = {{"t.d64", 64}, {"t.d71", 71}, {"t.d81", 81}, {"", 0}};
    for (const auto &p : places) {
        SCOPED_TRACE(p.image.empty() ? "host" : p.image);
        std::vector<std::string> args;
        if (p.image.empty())
            args.push_back("--x00");
        cleanup(s);
        s = server{};
        ASSERT_TRUE(startserver(s, args)) << readlog(s);
        std::string cd = "I"; // channel 15 open for the P commands
        if (!p.image.empty()) {
            putsources(s.dir);
            ASSERT_TRUE(buildimage(s.dir, p.image, p.kind, {"hello.prg"}));
            cd = "CD:T";
        }
        ASSERT_EQ(command(cd), OK);
        ASSERT_EQ(open(2, std::string("DATA,L,") + char(20)), 0x04);
        EXPECT_EQ(position(1), OK);
        EXPECT_TRUE(write(2, "ALICE\r"));
        EXPECT_EQ(position(3), NORECORD);
        EXPECT_TRUE(write(2, "CAROL\r"));
        EXPECT_EQ(position(1), OK);
        EXPECT_EQ(record(), "ALICE\r");
        EXPECT_EQ(record(), "\xFF");
        EXPECT_EQ(record(), "CAROL\r");
        EXPECT_TRUE(close(2));
        restart(args, SIGTERM);
        ASSERT_EQ(command(cd), OK);
        ASSERT_EQ(open(2, "DATA"), 0x04);
        EXPECT_EQ(position(3), OK);
        EXPECT_EQ(record(), "CAROL\r");
        EXPECT_TRUE(close(2));
        if (!p.image.empty()) {
            imagereport r = checkimage(slurp(s.dir + "/" + p.image), p.kind);
            EXPECT_EQ(r.faults, std::vector<std::string>{});
            EXPECT_EQ(r.leaks, 0);
        } else {
            EXPECT_EQ(std::filesystem::file_size(s.dir + "/data.r00"), 26u + 60u);
        }
    }
}

// A server killed while a D81's relative file grows by some 3000 blocks
// leaves it as it was or with every new record; the next server reads it and
// its next write mends the entry's count if the kill came before it. The kill
// comes at several delays after the write's request; the power-cut replays
// of the unit tests try every state between the writes.
TEST_F(Records, KilledWhileGrowingLeavesItWhole)
{
    for (int delay : {0, 2000, 5000, 10000, 20000, 40000, 80000}) {
        SCOPED_TRACE(delay);
        cleanup(s);
        s = server{};
        ASSERT_TRUE(startserver(s)) << readlog(s);
        putsources(s.dir);
        ASSERT_TRUE(buildimage(s.dir, "t.d81", 81, {"hello.prg"}));
        ASSERT_EQ(command("CD:T"), OK);
        ASSERT_EQ(open(2, std::string("BIG,L,") + char(254)), 0x04);
        EXPECT_EQ(position(3000), NORECORD);
        write(2, bytes{'E', 'N', 'D', '\r'}, false);
        usleep(static_cast<useconds_t>(delay));
        restart({}, SIGKILL);
        std::vector<uint8_t> img = slurp(s.dir + "/t.d81");
        imagereport r = checkimage(img, 81);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        bool closed;
        unsigned blocks;
        size_t size = chainbytes(img, 81, "BIG", closed, blocks).size();
        EXPECT_TRUE(closed && (size == 254 || size == 3000 * 254)) << size;
        ASSERT_EQ(command("CD:T"), OK);
        ASSERT_EQ(open(2, "BIG"), 0x04);
        EXPECT_EQ(position(3000), size == 254 ? NORECORD : OK);
        EXPECT_TRUE(write(2, "AGAIN\r"));
        EXPECT_EQ(position(3000), OK);
        EXPECT_EQ(record(), "AGAIN\r");
        EXPECT_TRUE(close(2));
        r = checkimage(slurp(s.dir + "/t.d81"), 81);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        EXPECT_EQ(r.lagging, std::vector<std::string>{});
    }
}
