// drop_test.cpp: a save that never reaches the client's close, over the real
// server: whatever ends it (the channel opened again, a signal, the line lost,
// a block refused for room), a replacement leaves the old file as it was, in
// an image and on the host; inside an image a new file leaves nothing and the
// image stays sound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client.h"
#include "imagecheck.h"

namespace {

enum class dropway { reopenempty, reopenlisting, reopenfile, sigterm, sigint, hangup, tcpclose, refused };

struct dropcase {
    const char *name;
    int kind;     // 64, 71 or 81; 0 the host directory itself
    bool replace; // "@0:BIG" over the fixture's big.prg, else a new "FRESH"
    dropway way;
};

std::string casename(const ::testing::TestParamInfo<dropcase> &i)
{
    return std::string(i.param.name) + (i.param.kind ? std::to_string(i.param.kind) : std::string("Host")) +
           (i.param.replace ? "Replace" : "NewFile");
}

std::vector<dropcase> cases()
{
    const std::pair<const char *, dropway> ways[] = {
        {"ReopenedEmpty", dropway::reopenempty}, {"ReopenedListing", dropway::reopenlisting},
        {"ReopenedFile", dropway::reopenfile},   {"Sigterm", dropway::sigterm},
        {"Sigint", dropway::sigint},             {"HangUp", dropway::hangup},
        {"TcpClosed", dropway::tcpclose},        {"BlockRefused", dropway::refused},
    };
    std::vector<dropcase> all;
    for (const auto &[name, way] : ways)
        for (int kind : {64, 71, 81, 0})
            for (bool replace : {true, false})
                // A host disk cannot be made to refuse a block for room here.
                if (kind || way != dropway::refused)
                    all.push_back({name, kind, replace, way});
    return all;
}

class Dropped : public ::testing::TestWithParam<dropcase> {
protected:
    void SetUp() override
    {
        const dropcase &c = GetParam();
        if (c.way == dropway::tcpclose) {
            std::string where;
            ASSERT_TRUE(startowned(s, "tcp:0", where)) << readlog(s);
            port = where;
            s.master = connecttcp(port);
            ASSERT_GE(s.master, 0);
            fcntl(s.master, F_SETFL, fcntl(s.master, F_GETFL) | O_NONBLOCK);
        } else {
            ASSERT_TRUE(startserver(s)) << readlog(s);
        }
        putsources(s.dir);
        if (!c.kind)
            return;
        imagename = "t.d" + std::to_string(c.kind);
        ASSERT_TRUE(buildimage(s.dir, imagename, c.kind, {"hello.prg", "big.prg", "notes.seq"}));
        ASSERT_EQ(command("CD:T"), "00, OK,000,000,000,000\r");
    }
    void TearDown() override { cleanup(s); }

    int open(int ch, const std::string &name)
    {
        sendbytes(s, openreq(ch, name, true));
        bytes r = recvbytes(s, 1);
        return r.size() == 1 ? r[0] : -1;
    }
    // One write request and its data phase; its two reply bytes.
    bytes write(int ch, const bytes &b)
    {
        sendbytes(s, writewhole(ch, b));
        return recvbytes(s, 2);
    }
    std::string command(const std::string &text)
    {
        if (open(15, text) != 0x02)
            return "no reply";
        bytes b = readall(s, 15);
        return std::string(b.begin(), b.end());
    }
    std::string path() const { return s.dir + "/" + imagename; }

    server s;
    std::string port, imagename;
};

} // namespace

TEST_P(Dropped, KeepsTheOldFileOrLeavesNoNewOne)
{
    const dropcase &c = GetParam();
    const std::string old = sources().at("big.prg");
    ASSERT_EQ(open(1, c.replace ? "@0:BIG" : "FRESH"), 0x04);
    // Several blocks, so that the new chain has sectors of its own beyond its first.
    const bytes block(254, 0x5A);
    if (c.way == dropway::refused) {
        // Blocks until the disk is full: the one that does not fit is refused.
        bytes r;
        for (int i = 0; i < 4000 && (r = write(1, block)) == bytes{0x00, 0x00}; i++) {
        }
        ASSERT_EQ(r, (bytes{0x00, 0x02}));
        EXPECT_EQ(command(""), "72, PARTITION FULL,000,000,000,000\r");
    } else {
        for (int i = 0; i < 5; i++)
            ASSERT_EQ(write(1, block), (bytes{0x00, 0x00}));
    }

    switch (c.way) {
    case dropway::reopenempty:
    case dropway::refused: open(1, ""); break;
    case dropway::reopenlisting: open(1, "$"); break;
    case dropway::reopenfile:
        // Channel 1 saves: the new open is a save of its own, which goes on.
        ASSERT_EQ(open(1, "OTHER"), 0x04);
        ASSERT_EQ(write(1, bytes{'o', 'k'}), (bytes{0x00, 0x00}));
        sendbytes(s, closereq(1, true));
        ASSERT_EQ(recvbytes(s, 1), bytes{0x00});
        break;
    case dropway::sigterm: ASSERT_EQ(stopserver(s, SIGTERM), 0); break;
    case dropway::sigint: ASSERT_EQ(stopserver(s, SIGINT), 0); break;
    case dropway::hangup:
    case dropway::tcpclose: {
        // The lost line keeps the channel as it was (a client may come back
        // to it), and the old file with it; the server's end then drops it.
        if (c.way == dropway::hangup) {
            unplug(s);
            EXPECT_NE(waitlost(s), "");
        } else {
            close(s.master);
            s.master = -1;
            EXPECT_TRUE(waitlog(s, "Connection closed.")) << readlog(s);
        }
        bool closed;
        unsigned blocks;
        if (c.replace && c.kind) {
            EXPECT_TRUE(chainbytes(slurp(path()), c.kind, "BIG", closed, blocks) == old);
        }
        ASSERT_EQ(stopserver(s, SIGTERM), 0);
        break;
    }
    }
    if (s.pid > 0) {
        ASSERT_EQ(stopserver(s, SIGTERM), 0);
    }

    if (!c.kind) {
        // On the host the replace is dropped as in an image; a plain save
        // writes in place, so the blocks it was answered for stay.
        EXPECT_TRUE(filetext(s.dir + "/big.prg") == old) << filetext(s.dir + "/big.prg").size() << " bytes";
        EXPECT_EQ(filetext(s.dir + "/fresh,prg"), c.replace ? "" : std::string(5 * 254, 0x5A));
        if (c.way == dropway::reopenfile) {
            EXPECT_EQ(filetext(s.dir + "/other,prg"), "ok");
        }
        if (c.replace) {
            EXPECT_NE(readlog(s).find("Unfinished replace of"), std::string::npos);
        }
        return;
    }
    imagereport r = checkimage(slurp(path()), c.kind);
    EXPECT_EQ(r.faults, std::vector<std::string>{});
    EXPECT_EQ(r.leaks, 0);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(r.splats, 0);
    if (c.kind == 64) {
        EXPECT_EQ(validate(path()), "");
    }
    auto files = extract(path());
    EXPECT_TRUE(files["big.prg"] == old) << "big.prg holds " << files["big.prg"].size() << " bytes";
    EXPECT_EQ(files.count("fresh.prg"), 0u);
    EXPECT_TRUE(files["hello.prg"] == sources().at("hello.prg"));
    if (c.way == dropway::reopenfile) {
        EXPECT_EQ(files["other.prg"], "ok");
    }
    EXPECT_NE(readlog(s).find(c.replace ? "Unfinished replace of" : "Unfinished save of"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Saves, Dropped, ::testing::ValuesIn(cases()), casename);

namespace {

// vantor's replace into an image that does not get to its close: the server
// on a pty link of its own, the client's files in a directory of their own.
class PutReplace : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(startlinked(s, local, device)) << readlog(s);
        putsources(s.dir);
        ASSERT_TRUE(buildimage(s.dir, "t.d64", 64, {"hello.prg", "big.prg", "notes.seq"}));
        ASSERT_EQ(vantor({"cd", "t.d64"}), 0);
    }
    void TearDown() override
    {
        cleanup(s);
        std::error_code ec;
        std::filesystem::remove_all(local, ec);
    }
    int vantor(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-d", device});
        vantorrun r;
        std::string out;
        return spawnvantor(r, args, local) ? finishvantor(r, out, err) : -1;
    }
    // After the server's end: the image sound by every oracle, and big.prg as it was.
    void oldfilekept()
    {
        ASSERT_EQ(stopserver(s, SIGTERM), 0);
        std::string path = s.dir + "/t.d64";
        imagereport r = checkimage(slurp(path), 64);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
        EXPECT_EQ(r.leaks, 0);
        EXPECT_EQ(r.reserved, 0);
        EXPECT_EQ(r.splats, 0);
        EXPECT_EQ(validate(path), "");
        auto files = extract(path);
        EXPECT_TRUE(files["big.prg"] == sources().at("big.prg")) << files["big.prg"].size() << " bytes";
        EXPECT_TRUE(files["hello.prg"] == sources().at("hello.prg"));
    }

    server s;
    std::string device, local, err;
};

} // namespace

TEST_F(PutReplace, ABlockRefusedForRoomKeepsTheOldFile)
{
    // More than the disk holds besides the old file: a block is refused with 72.
    spit(local + "/big", noisetext(700 * 254, 4));
    EXPECT_EQ(vantor({"put", "-f", "big"}), 1);
    EXPECT_NE(err.find("72, PARTITION FULL"), std::string::npos) << err;
    oldfilekept();
}

TEST_F(PutReplace, AnInterruptedPutKeepsTheOldFile)
{
    // One byte a request: far longer than the moment the client is given.
    spit(local + "/big", noisetext(60000, 5));
    vantorrun r;
    ASSERT_TRUE(spawnvantor(r, {"-d", device, "--plain", "--block", "1", "put", "-f", "big"}, local));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(r.pid, SIGINT), 0);
    std::string out;
    EXPECT_NE(finishvantor(r, out, err), 0);
    EXPECT_TRUE(waitlog(s, "Write [")) << "the put was under way";
    // Whatever the client left open, a new client and the server's end find the old file.
    EXPECT_EQ(vantor({"ls"}), 0);
    oldfilekept();
}
