// integrity_test.cpp: no byte lost or corrupted through the fake port: held-up
// reads served again, reads of write channels and read errors, writes cut back
// on a short write, replaces that take effect only at the close, saves on
// stable storage before they are answered, and the refusal of plain requests
// under --crc-only.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "channels/channels.h"
#include "commands/commands.h"
#include "disk/interp.h"
#include "fakeport.h"
#include "fixture.h"
#include "host/hostfs.h"
#include "host/replace.h"
#include "link/link.h"
#include "link/log.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<uint8_t>;

void attach(int ch, const std::string &path, const char *mode)
{
    files[ch] = fopen(path.c_str(), mode);
    ASSERT_NE(files[ch], nullptr);
    channelmode[ch] = MODE_FILE;
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

// A plain write request with its data phase and trailer.
std::vector<int> plainwrite(int ch, const std::string &data)
{
    int n = static_cast<int>(data.size());
    std::vector<int> r = {0x57, ch, n & 0xFF, n >> 8, 0x00};
    for (unsigned char c : data)
        r.push_back(c);
    r.push_back(0x00);
    return r;
}

// Every sync the server asks for, as "data" (fdatasync of a file), "file"
// (fsync of a file) or "dir" (fsync of a directory), each with the number of
// bytes the server had sent by then: a sync must come before the reply that
// promises it.
std::vector<std::string> synced;
// The nth sync from now on (1 = the next) fails with syncerrno; 0 never.
int syncfailat = 0;
int syncerrno = 0;

int recordsync(const char *call, int fd)
{
    struct stat st;
    bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    synced.push_back(std::string(dir ? "dir" : call) + "@" + std::to_string(fake::sent().size()));
    if (syncfailat > 0 && --syncfailat == 0) {
        errno = syncerrno;
        return -1;
    }
    return 0;
}
int fakedatasync(int fd) { return recordsync("data", fd); }
int fakefullsync(int fd) { return recordsync("file", fd); }
const syncops fakesyncs = {fakedatasync, fakefullsync};

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (auto &e : v)
        s += (s.empty() ? "" : " ") + e;
    return s;
}

} // namespace

class Integrity : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        synced.clear();
        syncfailat = 0;
        syncs = &fakesyncs;
    }
    void TearDown() override
    {
        crconly = false;
        replace_tmpfile = true;
        syncblocks = false;
        syncs = &realsyncs;
        ServerTest::TearDown();
    }
};

TEST_F(Integrity, HeldUpFileReadIsServedAgainFromItsStart)
{
    const std::string data = pattern(300);
    puthost("f", data);
    attach(3, tmpdir + "/f", "rb");
    // Held up in the middle of the data, and at the end flag itself: the
    // flag never reached the port, so the block is served again.
    for (long at : {3L + 100, 3L + 256}) {
        SCOPED_TRACE(at);
        fake::reset();
        fake::failsendat(at);
        fake::feed({0x52, 0x03, 0x00, 0x01, 0x00});
        runloop();
        EXPECT_EQ(static_cast<long>(fake::sent().size()), at);
        EXPECT_EQ(ftell(files[3]), 0);
    }
    // Only the drain after the end flag is late: the client may hold the
    // whole block, so the next read goes on after it.
    fake::reset();
    fake::faildrain(2);
    fake::feed({0x52, 0x03, 0x00, 0x01, 0x00});
    runloop();
    ASSERT_EQ(fake::sent().size(), 3u + 256 + 1);
    EXPECT_EQ(std::string(fake::sent().begin() + 3, fake::sent().end() - 1), data.substr(0, 256));
    EXPECT_EQ(ftell(files[3]), 256);
    fake::reset();
    fake::feed({0x52, 0x03, 0x00, 0x01, 0x00});
    runloop();
    EXPECT_EQ(std::string(fake::sent().begin() + 3, fake::sent().end() - 1), data.substr(256));
    EXPECT_EQ(fake::sent().back(), END_SHORT);
}

TEST_F(Integrity, HeldUpListingIsServedAgain)
{
    channelmode[4] = MODE_BUFFER;
    memcpy(buffer[4], "0123456789", 10);
    buffbytes[4] = 10;
    buffp[4] = 2;
    fake::failsendat(3 + 4);
    fake::feed({0x52, 0x04, 0x05, 0x00, 0x00});
    runloop();
    EXPECT_EQ(buffp[4], 2);
    fake::reset();
    fake::feed({0x52, 0x04, 0x05, 0x00, 0x00});
    runloop();
    EXPECT_EQ(fake::sent(), (bytes{0x00, 0xFA, 0xFF, '2', '3', '4', '5', '6', 0x00}));
    EXPECT_EQ(buffp[4], 7);
}

TEST_F(Integrity, ReadOfAWriteChannelAndAReadError)
{
    // Opened for writing: answered like a closed channel, with and without CRC.
    attach(2, tmpdir + "/w", "wb");
    fake::feed({0x52, 0x02, 0x00, 0x01, 0x00});
    std::vector<int> framed = {0xD2, 0x02, 0x00, 0x01};
    framed.push_back(crcof(framed));
    framed.push_back(0x00);
    fake::feed(framed);
    runloop();
    EXPECT_EQ(fake::sent(), (bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

    // A stream that fails to read (a directory) ends short, with the status from errno.
    fake::reset();
    fs::create_directory("d");
    attach(5, tmpdir + "/d", "rb");
    fake::feed({0x52, 0x05, 0x10, 0x00, 0x00});
    runloop();
    ASSERT_EQ(fake::sent().size(), 3u + 65536 + 1);
    EXPECT_EQ(fake::sent().back(), END_SHORT);
    EXPECT_EQ(status(), "62, FILE NOT FOUND,000,000,000,000\r");
}

TEST_F(Integrity, ShortWriteIsCutBackSoTheRetryIsStoredOnce)
{
    // The file may grow to 1,000 bytes: the second 600-byte block fits only in part.
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 1000;
    attach(1, tmpdir + "/out", "wb");
    const std::string a = pattern(600), b = pattern(600).substr(100) + "tail!";
    fake::feed(plainwrite(1, a));
    fake::feed(plainwrite(1, b));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    runloop();
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(fake::sent(), (bytes{0x00, 0x00, 0x00, 0x02}));
    EXPECT_EQ(gethost("out"), a) << "the part of the failed block that fitted is gone";
    EXPECT_EQ(status(), "80, UNKNOWN ERROR,027,000,000,000\r") << "EFBIG";

    // The client sends the block again once there is room: stored once, right after the first.
    fake::reset();
    fake::feed(plainwrite(1, b));
    runloop();
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(fake::sent(), (bytes{0x00, 0x00}));
    EXPECT_EQ(gethost("out"), a + b);
}

TEST_F(Integrity, ReplaceTakesEffectAtTheCloseOnly)
{
    for (bool tmpfile : {true, false}) {
        SCOPED_TRACE(tmpfile ? "O_TMPFILE" : "hidden name");
        replace_tmpfile = tmpfile;
        fs::remove_all("r");
        fs::create_directory("r");
        puthost("r/old,prg", "the old contents");
        chmod("r/old,prg", 0604);
        ASSERT_EQ(chdir("r"), 0);
        ASSERT_EQ(openplain(1, "@0:OLD"), 0x04);
        fake::reset();
        fake::feed(plainwrite(1, "new"));
        // The client goes to the parent directory before it closes: the
        // replace still lands where the file is.
        fake::feed({0x4F, 0x0F, 'C', 'D', 0x5F, 0x00});
        runloop();
        EXPECT_EQ(gethost("r/old,prg"), "the old contents");
        size_t n = 0;
        for (auto &e : fs::directory_iterator(tmpdir + "/r"))
            n += e.path().filename().string()[0] == '.';
        EXPECT_EQ(n, tmpfile ? 0u : 1u) << "only the hidden-name way shows a file before the close";

        fake::reset();
        fake::feed({0x43, 0x01, 0x00});
        runloop();
        EXPECT_EQ(fake::sent(), bytes{0x00});
        EXPECT_EQ(gethost("r/old,prg"), "new");
        EXPECT_EQ(fs::status(tmpdir + "/r/old,prg").permissions(), fs::perms(0604));
        std::vector<std::string> left;
        for (auto &e : fs::directory_iterator(tmpdir + "/r"))
            left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"old,prg"}) << "no temporary file is left";
        EXPECT_EQ(fs::current_path(), fs::path(tmpdir));
    }
}

TEST_F(Integrity, UnfinishedReplaceIsDropped)
{
    for (bool tmpfile : {true, false}) {
        SCOPED_TRACE(tmpfile ? "O_TMPFILE" : "hidden name");
        replace_tmpfile = tmpfile;
        puthost("keep,prg", "old");
        // Opened again without a close, and then left open at shutdown.
        ASSERT_EQ(openplain(1, "@0:KEEP"), 0x04);
        fake::reset();
        fake::feed(plainwrite(1, "partial"));
        runloop();
        ASSERT_EQ(openplain(1, "@0:KEEP"), 0x04);
        EXPECT_EQ(log(), "ready.\nUnfinished replace of \"keep,prg\" dropped; the file is as it was.\n"
                         "Open [1]: \"keep,prg\": ready.\n");
        fake::reset();
        fake::feed(plainwrite(1, "partial"));
        runloop();
        clearlog();
        channels_closeall();
        EXPECT_EQ(log(), "Unfinished replace of \"keep,prg\" dropped; the file is as it was.\n");
        EXPECT_EQ(gethost("keep,prg"), "old");
        std::vector<std::string> left;
        for (auto &e : fs::directory_iterator(tmpdir))
            left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"keep,prg"});
    }
}

TEST_F(Integrity, CrcOnlyRefusesPlainRequests)
{
    crconly = true;
    channelmode[1] = MODE_CLOSED;
    puthost("x", "");
    attach(1, tmpdir + "/x", "wb");
    // A plain write header and its data: nothing written, nothing answered;
    // the data bytes are dropped as the rest of the refused request.
    fake::feed(plainwrite(1, "WRC"));
    fake::feed({fake::SILENCE});
    // The CRC-framed request that follows is served.
    std::vector<int> req = {0xD7, 0x01, 0x02, 0x00};
    req.push_back(crcof(req));
    req.push_back(0x00);
    fake::feed(req);
    fake::feed({'o', 'k', crcof({'o', 'k'}), 0x00});
    runloop();
    EXPECT_EQ(fake::sent(), (bytes{0x00, 0x00}));
    fflush(files[1]);
    EXPECT_EQ(gethost("x"), "ok");
    EXPECT_EQ(log().find("ready.\nRefused command 57: only CRC-framed requests are accepted.\nready.\nWrite [1] 2"), 0u);
    // Every plain command byte is refused; the other bytes are as before.
    for (int b : {0x4F, 0x52, 0x43}) {
        fake::reset();
        clearlog();
        fake::feed({b, 0x0F, 0x00, 0x00});
        runloop();
        EXPECT_TRUE(fake::sent().empty()) << b;
        EXPECT_EQ(log().find("Refused command"), 7u) << b;
    }
}

TEST_F(Integrity, ReplaceThatCannotTakeEffectIsReported)
{
    fs::create_directory("gone");
    puthost("gone/f,prg", "old");
    ASSERT_EQ(chdir("gone"), 0);
    ASSERT_EQ(openplain(1, "@0:F"), 0x04);
    fake::reset();
    fake::feed(plainwrite(1, "new"));
    runloop();
    ASSERT_EQ(chdir(tmpdir.c_str()), 0);
    // The directory disappears under the open replace.
    fs::remove_all("gone");
    fake::reset();
    clearlog();
    fake::feed({0x43, 0x01, 0x00});
    runloop();
    EXPECT_EQ(fake::sent(), bytes{0x02}) << "the close is answered once the replace is done, or failed";
    EXPECT_EQ(status(), "62, FILE NOT FOUND,000,000,000,000\r");
    EXPECT_EQ(log(), "ready.\nClose [1]\nReplace not done; the file is as it was.\nready.\n");
    EXPECT_EQ(channelmode[1], MODE_CLOSED);
}

TEST_F(Integrity, SaveIsOnStableStorageBeforeItIsAnswered)
{
    // Two blocks and a close: the replies are ack, 0x00, ack, 0x00 and the
    // close's 0x00, so a sync "@4" comes before the close's reply and "@1"
    // after the first ack and before that block's 0x00.
    struct savecase {
        const char *name;
        bool replace, tmpfile, block;
        const char *syncs;
    } cases[] = {
        {"new file", false, true, false, "data@4 dir@4"},
        // A new file's name is on stable storage with its first block:
        // without it, a power cut could lose every block it was answered for.
        {"new file, --sync=block", false, true, true, "data@1 dir@1 data@3 data@4 dir@4"},
        {"replace", true, true, false, "file@4 dir@4"},
        {"replace, hidden name", true, false, false, "file@4 dir@4"},
        {"replace, --sync=block", true, true, true, "data@1 data@3 file@4 dir@4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("f,prg");
        if (c.replace)
            puthost("f,prg", "old");
        replace_tmpfile = c.tmpfile;
        syncblocks = c.block;
        ASSERT_EQ(openplain(1, c.replace ? "@0:F" : "F"), 0x04);
        fake::reset();
        synced.clear();
        fake::feed(plainwrite(1, "abc"));
        fake::feed(plainwrite(1, "def"));
        fake::feed({0x43, 0x01, 0x00});
        runloop();
        EXPECT_EQ(joined(synced), c.syncs);
        EXPECT_EQ(fake::sent(), (bytes{0x00, 0x00, 0x00, 0x00, 0x00}));
        EXPECT_EQ(gethost("f,prg"), "abcdef");
        EXPECT_EQ(status(), OK);
    }

    // What the client only read is not synced.
    synced.clear();
    ASSERT_EQ(openplain(0, "F"), 0x00);
    fake::reset();
    fake::feed({0x43, 0x00, 0x00});
    runloop();
    EXPECT_EQ(fake::sent(), bytes{0x00});
    EXPECT_EQ(joined(synced), "");
}

TEST_F(Integrity, FailedSyncIsAnsweredFailure)
{
    // One block "abc" and a close, the nth sync failing.
    struct failcase {
        const char *name;
        bool replace, block;
        int failat, err;
        bytes replies;
        std::string status, content, logtail;
    } cases[] = {
        {"new file: its data", false, false, 1, ENOSPC, {0x00, 0x00, 0x02}, FULL, "abc", ""},
        {"new file: its name", false, false, 2, EIO, {0x00, 0x00, 0x02}, "23, READ ERROR,000,000,000,000\r", "abc", ""},
        {"replace: before it takes effect", true, false, 1, ENOSPC, {0x00, 0x00, 0x02}, FULL, "old",
         "Replace not done; the file is as it was.\n"},
        {"replace: its new name", true, false, 2, EIO, {0x00, 0x00, 0x02}, "23, READ ERROR,000,000,000,000\r", "abc",
         ""},
        // The block is cut off again, so that the client's re-send is stored once.
        {"--sync=block", false, true, 1, ENOSPC, {0x00, 0x02, 0x00}, FULL, "", ""},
        {"--sync=block: the new name", false, true, 2, EIO, {0x00, 0x02, 0x00}, "23, READ ERROR,000,000,000,000\r",
         "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("f,prg");
        if (c.replace)
            puthost("f,prg", "old");
        syncblocks = c.block;
        ASSERT_EQ(openplain(1, c.replace ? "@0:F" : "F"), 0x04);
        fake::reset();
        clearlog();
        syncfailat = c.failat;
        syncerrno = c.err;
        fake::feed(plainwrite(1, "abc"));
        fake::feed({0x43, 0x01, 0x00});
        runloop();
        EXPECT_EQ(fake::sent(), c.replies);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(gethost("f,prg"), c.content);
        EXPECT_EQ(channelmode[1], MODE_CLOSED);
        std::string l = log();
        EXPECT_EQ(l.substr(l.find("Close [1]\n") + 10), c.logtail + "ready.\n");
    }
}

// Saves whose requests come one right behind the other (a client that does
// not wait for each reply) share one round of syncs: each file's data, their
// directory once. Every close is still answered only after that round, and
// one whose file failed to reach the disk is answered as failed.
TEST_F(Integrity, ClosesThatComeTogetherShareTheirSyncs)
{
    struct sharecase {
        const char *name;
        bool shares;
        int failat;
        const char *syncs;
        bytes replies;
    } cases[] = {
        {"one round", true, 0, "data@3 data@3 data@3 dir@3",
         {0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}},
        {"the second file's data fails", true, 2, "data@3 data@3 data@3 dir@3",
         {0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x02, 0x04, 0x00, 0x00, 0x00}},
        {"a round a file, as on a serial line", false, 0, "data@3 dir@3 data@7 dir@7 data@11 dir@11",
         {0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *f : {"a,prg", "b,prg", "c,prg"})
            fs::remove(f);
        closeshares = c.shares;
        fake::reset();
        synced.clear();
        syncfailat = c.failat;
        syncerrno = ENOSPC;
        for (const char *n : {"A", "B", "C"}) {
            fake::feed({0x4F, 0x01});
            fake::feedtext(n);
            fake::feed({0x00});
            fake::feed(plainwrite(1, n));
            fake::feed({0x43, 0x01, 0x00});
        }
        runloop();
        closeshares = false;
        EXPECT_EQ(joined(synced), c.syncs);
        EXPECT_EQ(fake::sent(), c.replies);
        EXPECT_EQ(status(), c.failat ? FULL : OK);
        EXPECT_EQ(gethost("a,prg") + gethost("b,prg") + gethost("c,prg"), "ABC");
    }
}

TEST_F(Integrity, RenameIsOnStableStorageBeforeItIsAnswered)
{
    // A client saves under a name of its own and renames the file into
    // place: the rename's answer means the new name survives a power cut.
    puthost("f.part,prg", "abc");
    char cmd[] = "R:F=F.PART";
    commandchannel(cmd);
    EXPECT_EQ(status(), OK);
    EXPECT_EQ(joined(synced), "dir@0");
    EXPECT_EQ(gethost("f,prg"), "abc");
    // A sync that fails is told, though the name has changed.
    synced.clear();
    syncfailat = 1;
    syncerrno = EIO;
    char back[] = "R:G=F";
    commandchannel(back);
    EXPECT_EQ(status(), "23, READ ERROR,000,000,000,000\r");
    EXPECT_EQ(gethost("g,prg"), "abc");
}
