// files_test.cpp: loading, saving and listing with the real server on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "client.h"
#include "version.h"

namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(startserver(s)) << readlog(s); }
    void TearDown() override { cleanup(s); }

    // Sends an open request and gives back its reply byte, or -1 for none.
    int open(int ch, const std::string &name, bool crc)
    {
        sendbytes(s, openreq(ch, name, crc));
        bytes r = recvbytes(s, 1);
        return r.size() == 1 ? r[0] : -1;
    }

    // Writes data to an open channel in blocks of the given size; false on the
    // first block that is not acknowledged and accepted.
    bool save(int ch, const bytes &data, size_t block, bool crc)
    {
        for (size_t off = 0; off < data.size(); off += block) {
            bytes b(data.begin() + static_cast<long>(off),
                    data.begin() + static_cast<long>(std::min(data.size(), off + block)));
            // The data phase goes out with the header instead of after the
            // acknowledge byte: the server reads it only after acknowledging,
            // and a test client that is slow to be scheduled on a loaded
            // machine would otherwise miss the 10 ms between two bytes.
            bytes req = writereq(ch, b, crc);
            if (crc)
                b.push_back(crc8of(b));
            b.push_back(0x00); // trailer
            req.insert(req.end(), b.begin(), b.end());
            sendbytes(s, req);
            if (recvbytes(s, 2) != (bytes{0x00, 0x00}))
                return false;
        }
        return true;
    }

    // Reads a channel to its end with the given request count; flags collects
    // the end flag of every block.
    bytes load(int ch, unsigned count, bool crc, std::vector<int> &flags)
    {
        bytes all;
        for (;;) {
            sendbytes(s, readreq(ch, count, crc));
            bytes data;
            int end = -1;
            if (!readreply(s, data, end, crc)) {
                ADD_FAILURE() << "malformed read reply after " << all.size() << " bytes";
                return all;
            }
            all.insert(all.end(), data.begin(), data.end());
            flags.push_back(end);
            if (end != 0x00)
                return all;
        }
    }

    // A replace takes effect just after the close is answered: the read of
    // a closed channel that follows comes back once it has.
    bool close(int ch)
    {
        sendbytes(s, closereq(ch, true));
        bool ok = recvbytes(s, 1) == bytes{0x00};
        sendbytes(s, readreq(14, 1, true));
        return recvbytes(s, 5) == (bytes{0x00, 0x00, 0x00, 0x00, 0x00}) && ok;
    }

    std::string status()
    {
        if (open(15, "", false) != 0x02)
            return "no reply to the open of channel 15";
        std::vector<int> flags;
        bytes b = load(15, 255, false, flags);
        return std::string(b.begin(), b.end());
    }

    std::string host(const std::string &rel)
    {
        std::ifstream f(s.dir + "/" + rel, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    server s;
};

bytes noise(size_t n)
{
    std::mt19937 rng(42);
    bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

const std::string OK = "00, OK,000,000,000,000\r";

} // namespace

TEST_F(Files, SaveAndLoad200KiB)
{
    const bytes data = noise(200 * 1024);
    ASSERT_EQ(open(1, "BIG", true), 0x04);
    ASSERT_TRUE(save(1, data, 254, true));
    ASSERT_TRUE(close(1));
    EXPECT_EQ(host("big,prg"), std::string(data.begin(), data.end()));

    ASSERT_EQ(open(0, "BIG", true), 0x00);
    std::vector<int> flags;
    EXPECT_TRUE(load(0, 254, true, flags) == data) << "loaded in 254-byte blocks";
    EXPECT_EQ(flags.size(), data.size() / 254 + 1);
    EXPECT_EQ(flags.back(), 0x42);

    // Request count 0 asks for 64 KiB blocks: three full ones and the rest.
    ASSERT_EQ(open(0, "BIG", true), 0x00);
    flags.clear();
    EXPECT_TRUE(load(0, 0, true, flags) == data) << "loaded in 64 KiB blocks";
    EXPECT_EQ(flags, (std::vector<int>{0x00, 0x00, 0x00, 0x42}));
    ASSERT_TRUE(close(0));
    EXPECT_EQ(status(), OK);
}

TEST_F(Files, ReplaceAndRefuse)
{
    ASSERT_EQ(open(1, "HELLO", false), 0x04);
    ASSERT_TRUE(save(1, bytes{'o', 'n', 'e'}, 254, false));
    ASSERT_TRUE(close(1));
    EXPECT_EQ(open(1, "HELLO", false), 0x06);
    EXPECT_EQ(status(), "63, FILE EXISTS,000,000,000,000\r");
    EXPECT_EQ(host("hello,prg"), "one");

    ASSERT_EQ(open(1, "@0:HELLO", true), 0x04);
    ASSERT_TRUE(save(1, bytes{'t', 'w', 'o'}, 254, true));
    ASSERT_TRUE(close(1));
    EXPECT_EQ(host("hello,prg"), "two");

    // The reply to a directory that cannot be opened comes at once, and the
    // next request is served as usual.
    EXPECT_EQ(open(0, "0:NOSUCH/FILE", true), 0x02);
    EXPECT_EQ(status(), "62, FILE NOT FOUND,000,000,000,000\r");
    EXPECT_EQ(open(2, "HELLO,P", false), 0x00);
    std::vector<int> flags;
    EXPECT_EQ(load(2, 255, false, flags), (bytes{'t', 'w', 'o'}));
    EXPECT_TRUE(waitlog(s, "Open [1]: \"hello,prg\": ready.\n"));
    EXPECT_TRUE(waitlog(s, "ready.\nCouldn't open the directory \"nosuch/file/\".\nready.\n"));
}

TEST_F(Files, ListingsAreRead)
{
    {
        std::ofstream f(s.dir + "/hello,prg", std::ios::binary);
        f << std::string(1000, 'x');
    }
    // The working directory also holds the server's log, so only HELLO is asked for.
    ASSERT_EQ(open(0, "$H*", true), 0x00);
    std::vector<int> flags;
    bytes l = load(0, 40, true, flags);
    ASSERT_EQ(l.size(), 96u);
    EXPECT_EQ(flags, (std::vector<int>{0x00, 0x00, 0x42}));
    EXPECT_EQ(bytes(l.begin(), l.begin() + 4), (bytes{0x01, 0x04, 0x01, 0x01}));
    EXPECT_EQ(bytes(l.begin() + 32, l.begin() + 36), (bytes{0x01, 0x01, 0x04, 0x00}));
    EXPECT_EQ(bytes(l.begin() + 64, l.begin() + 68), (bytes{0x01, 0x01, 0x04, 0x00}));

    // 3,000 entries: as many lines as fit, whole and in order, no wrap.
    for (int i = 0; i < 3000; i++)
        ::close(::open((s.dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(open(0, "$", false), 0x00);
    flags.clear();
    l = load(0, 65535, false, flags);
    ASSERT_EQ(l.size(), 32u * 2047);
    EXPECT_EQ(flags, (std::vector<int>{0x42}));
    EXPECT_EQ(bytes(l.begin(), l.begin() + 2), (bytes{0x01, 0x04}));
    EXPECT_EQ(std::string(l.end() - 28, l.end() - 16), "BLOCKS USED.");
    EXPECT_TRUE(waitlog(s, "Open [0]: \"$\": Listing cut to 2045 entries.\nready.\n"));

    ASSERT_EQ(open(2, "$", false), 0x00);
    flags.clear();
    EXPECT_EQ(load(2, 65535, false, flags).size(), 1u + 32 * 2047);
}

namespace {

std::vector<std::string> listdir(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// A replace cut off after three blocks, by SIGKILL, by SIGTERM or by the cable
// pulled before the server is stopped, leaves the old file as it was.
TEST_F(Files, InterruptedReplaceKeepsTheOldFile)
{
    const bytes old = noise(5000);
    const char *cases[] = {"SIGKILL", "SIGTERM", "unplug"};
    for (const char *how : cases) {
        SCOPED_TRACE(how);
        {
            std::ofstream f(s.dir + "/hello,prg", std::ios::binary);
            f.write(reinterpret_cast<const char *>(old.data()), static_cast<std::streamsize>(old.size()));
        }
        ASSERT_EQ(open(1, "@0:HELLO", true), 0x04);
        ASSERT_TRUE(save(1, bytes(762, 'n'), 254, true));
        if (std::string(how) == "unplug") {
            ::close(s.master);
            s.master = -1;
        }
        int status = stopserver(s, std::string(how) == "SIGKILL" ? SIGKILL : SIGTERM);
        EXPECT_EQ(host("hello,prg"), std::string(old.begin(), old.end()));
        EXPECT_EQ(listdir(s.dir), (std::vector<std::string>{"hello,prg", "test.log"}));
        if (std::string(how) != "SIGKILL") {
            EXPECT_EQ(status, 0);
            std::string log = readlog(s);
            EXPECT_NE(log.find("Unfinished replace of \"hello,prg\" dropped; the file is as it was.\nTerminated.\n"),
                      std::string::npos)
                << log;
        }
        cleanup(s);
        ASSERT_TRUE(startserver(s)) << readlog(s);
    }
}

TEST_F(Files, CompletedReplaceKeepsThePermissionBits)
{
    {
        std::ofstream f(s.dir + "/hello,prg", std::ios::binary);
        f << "old";
    }
    ASSERT_EQ(chmod((s.dir + "/hello,prg").c_str(), 0640), 0);
    const bytes data = noise(1000);
    ASSERT_EQ(open(1, "@0:HELLO", true), 0x04);
    ASSERT_TRUE(save(1, data, 254, true));
    EXPECT_EQ(host("hello,prg"), "old") << "untouched until the close";
    ASSERT_TRUE(close(1));
    EXPECT_EQ(host("hello,prg"), std::string(data.begin(), data.end()));
    struct stat st;
    ASSERT_EQ(stat((s.dir + "/hello,prg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(listdir(s.dir), (std::vector<std::string>{"hello,prg", "test.log"})) << "no temporary file is left";
}

// On a small file system the block that does not fit is answered 0x02 with the
// status PARTITION FULL, and is not in the file; sent again once there is
// room, it is stored once.
TEST_F(Files, FullDiskIsReportedAndTheRetriedBlockStoredOnce)
{
    const std::string disk = s.dir + "/disk";
    fs::create_directory(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=320k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << strerror(errno) << "); needs root";
    struct unmount {
        std::string path;
        ~unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmounted{disk};
    {
        std::ofstream f(disk + "/ballast", std::ios::binary);
        f << std::string(128 * 1024, 'b');
    }
    const bytes data = noise(1024 * 1024);
    ASSERT_EQ(open(1, "/DISK/:BIG", true), 0x04);
    const size_t block = 254;
    size_t off = 0;
    bytes reply;
    auto sendblock = [&](size_t at) {
        bytes b(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + block));
        bytes req = writereq(1, b, true);
        b.push_back(crc8of(b));
        b.push_back(0x00);
        req.insert(req.end(), b.begin(), b.end());
        sendbytes(s, req);
        return recvbytes(s, 2);
    };
    for (; off + block <= data.size(); off += block) {
        reply = sendblock(off);
        if (reply != bytes{0x00, 0x00})
            break;
    }
    ASSERT_EQ(reply, (bytes{0x00, 0x02})) << "the whole save fitted";
    EXPECT_GT(off, 0u);
    EXPECT_EQ(fs::file_size(disk + "/big,prg"), off) << "the part of the block that fitted is cut off";
    EXPECT_EQ(status(), "72, PARTITION FULL,000,000,000,000\r");

    fs::remove(disk + "/ballast");
    size_t end = off + 100 * block;
    for (; off < end; off += block)
        ASSERT_EQ(sendblock(off), (bytes{0x00, 0x00})) << off;
    ASSERT_TRUE(close(1));
    EXPECT_TRUE(host("disk/big,prg") == std::string(data.begin(), data.begin() + static_cast<long>(end)));
}

// The client holds the line with its flow control in the middle of a 64 KiB
// block; the read it sends again gets that block from its start.
TEST_F(Files, HeldUpReadIsServedAgain)
{
    const bytes data = noise(100 * 1024);
    {
        std::ofstream f(s.dir + "/big,prg", std::ios::binary);
        f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    ASSERT_EQ(open(0, "BIG", true), 0x00);
    sendbytes(s, readreq(0, 0, true));
    // Nothing is read until the server has given up on the reply.
    ASSERT_TRUE(waitlog(s, "Read [0] 0 bytes\nTimeout.\n", 8000)) << readlog(s);
    ASSERT_TRUE(waitlog(s, "Timeout.\nready.\n", 8000)) << readlog(s);
    bytes stale = recvbytes(s, 65536 + 5, 300);
    EXPECT_LT(stale.size(), 65536u + 3) << "the reply was not held up";
    std::vector<int> flags;
    EXPECT_TRUE(load(0, 0, true, flags) == data);
    EXPECT_EQ(flags, (std::vector<int>{0x00, 0x42}));
}

TEST_F(Files, OddRequestsAreAnsweredSoundly)
{
    // A read of a channel opened for writing ends the client's load loop at once.
    ASSERT_EQ(open(1, "OUT", true), 0x04);
    sendbytes(s, readreq(1, 254, true));
    EXPECT_EQ(recvbytes(s, 5), (bytes{0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(silent(s, 50));
    ASSERT_TRUE(close(1));

    // A 255-byte name with CRC framing is read whole, terminator included.
    // (Built by appending: GCC 12 at -O3 warns of a false overlap in "I" + string.)
    std::string name = "I";
    name.append(254, ' ');
    EXPECT_EQ(open(15, name, true), 0x02);
    EXPECT_TRUE(silent(s, 50)) << "nothing of the request was left to the loop";
    EXPECT_EQ(status(), OK);
    EXPECT_TRUE(waitlog(s, std::string(254, ' ') + "\": Initialize\n"));

    // Client text cannot forge a log line or reach a terminal as a control sequence.
    EXPECT_EQ(open(15, "I\nTerminated.\nready.\x1b[2J\\", false), 0x02);
    ASSERT_TRUE(waitlog(s, "Open [15]: \"I\\x0ATerminated.\\x0Aready.\\x1B[2J\\\\\": Initialize\n"))
        << readlog(s);
    EXPECT_EQ(readlog(s).find("\nTerminated."), std::string::npos);
}

// Syncing every block changes no byte on the line: saves and replaces are
// answered as they always are.
TEST_F(Files, SyncedBlocksAreAnsweredAsUsual)
{
    cleanup(s);
    ASSERT_TRUE(startserver(s, {"--sync=block"})) << readlog(s);
    const bytes data = noise(20 * 1024);
    ASSERT_EQ(open(1, "BIG", true), 0x04);
    ASSERT_TRUE(save(1, data, 254, true)) << readlog(s);
    ASSERT_TRUE(close(1));
    EXPECT_EQ(host("big,prg"), std::string(data.begin(), data.end()));
    ASSERT_EQ(open(1, "@0:BIG", false), 0x04);
    ASSERT_TRUE(save(1, bytes{'n', 'e', 'w'}, 254, false));
    ASSERT_TRUE(close(1));
    EXPECT_EQ(host("big,prg"), "new");
    EXPECT_EQ(status(), OK);
}

TEST_F(Files, CrcOnlyRefusesPlainRequests)
{
    cleanup(s);
    ASSERT_TRUE(startserver(s, {"--crc-only"})) << readlog(s);
    ASSERT_EQ(open(1, "OUT", true), 0x04);
    // A plain write header followed by its data: no acknowledgement, nothing
    // written, and the data, which look like plain commands, start none.
    const bytes plain = {'O', 'W', 'R', 'C', 'W'};
    bytes req = writereq(1, plain, false);
    req.insert(req.end(), plain.begin(), plain.end());
    req.push_back(0x00);
    sendbytes(s, req);
    EXPECT_TRUE(silent(s, 100));
    ASSERT_TRUE(waitlog(s, "Refused command 57: only CRC-framed requests are accepted.\nready.\n")) << readlog(s);
    // The CRC-framed request that the client sends next is served.
    const bytes good = {'g', 'o', 'o', 'd'};
    ASSERT_TRUE(save(1, good, 254, true)) << readlog(s);
    ASSERT_TRUE(close(1));
    EXPECT_EQ(host("out,prg"), "good");
    std::string log = readlog(s);
    EXPECT_EQ(log.find("Write [1] 5 bytes"), std::string::npos);
    EXPECT_EQ(log.find("Refused"), log.rfind("Refused")) << log;
}

TEST_F(Files, RenameAndCopyOnTheHost)
{
    ASSERT_EQ(open(1, "HELLO", false), 0x04);
    ASSERT_TRUE(save(1, bytes{'o', 'n', 'e'}, 254, false));
    ASSERT_TRUE(close(1));
    auto command = [&](const std::string &text) {
        if (open(15, text, true) != 0x02)
            return std::string("no reply");
        return status();
    };
    EXPECT_EQ(command("R:GREETING=HELLO"), OK);
    EXPECT_EQ(command("C:TWICE=GREETING,GREETING"), OK);
    EXPECT_EQ(command("C:TWICE=GREETING"), "63, FILE EXISTS,000,000,000,000\r");
    EXPECT_EQ(command("R:X=HELLO"), "62, FILE NOT FOUND,000,000,000,000\r");
    EXPECT_EQ(host("greeting,prg"), "one");
    EXPECT_EQ(host("twice,prg"), "oneone");
    EXPECT_FALSE(std::filesystem::exists(s.dir + "/hello,prg"));
    EXPECT_TRUE(waitlog(s, "Rename \"HELLO\" to \"GREETING\"\n"));
    EXPECT_TRUE(waitlog(s, "Copy \"GREETING,GREETING\" to \"TWICE\"\n"));
}

// --like-a-drive over the line: a scratch of several names and of every
// match, "$0" as every file, "CD:" with the left arrow and UI+; without it
// the same requests keep their answers.
TEST_F(Files, LikeADriveOverTheLine)
{
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "--like-a-drive" : "without it");
        cleanup(s);
        ASSERT_TRUE(startserver(s, on ? std::vector<std::string>{"--like-a-drive"} : std::vector<std::string>{}))
            << readlog(s);
        for (const char *f : {"a,prg", "b,prg", "c1,prg", "c2,seq", "0,prg"})
            spit(s.dir + "/" + f, "x");
        fs::create_directory(s.dir + "/sub");
        auto command = [&](const std::string &text) {
            if (open(15, text, true) != 0x02)
                return std::string("no reply");
            return status();
        };
        ASSERT_EQ(open(0, "$0", true), 0x00);
        std::vector<int> flags;
        bytes listing = load(0, 254, true, flags);
        // The header, "..", the five files, the directory and the log (or only "0"), the closing line.
        EXPECT_EQ(listing.size(), (on ? 10u : 3u) * 32) << readlog(s);
        EXPECT_EQ(command("S:A,B"), on ? "01, FILES SCRATCHED,002,000,000,000\r" : "01, FILES SCRATCHED,000,000,000,000\r");
        EXPECT_EQ(command("S:C*"), on ? "01, FILES SCRATCHED,002,000,000,000\r" : OK);
        EXPECT_EQ(fs::exists(s.dir + "/a,prg"), !on);
        EXPECT_EQ(fs::exists(s.dir + "/c1,prg") || fs::exists(s.dir + "/c2,seq"), !on);
        EXPECT_EQ(command("UI+"), on ? OK : "73, VANTOR " VANTORD_VERSION " TAVREL,000,000,000,000\r");
        EXPECT_EQ(command("CD:SUB"), OK);
        EXPECT_EQ(command("CD:\x5F"), on ? OK : "39, PATH NOT FOUND,000,000,000,000\r");
        EXPECT_EQ(command("S:0"), on ? "01, FILES SCRATCHED,001,000,000,000\r" : "01, FILES SCRATCHED,000,000,000,000\r")
            << "back in the top directory, or still in SUB";
        if (on) {
            EXPECT_TRUE(waitlog(s, "Rm \"a,prg\"\n")) << readlog(s);
            EXPECT_TRUE(waitlog(s, "Rm \"b,prg\"\n")) << readlog(s);
            EXPECT_TRUE(waitlog(s, "Bus speed +\n")) << readlog(s);
        }
    }
}
