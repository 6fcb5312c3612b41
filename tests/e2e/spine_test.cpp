// spine_test.cpp: the real server on a pseudo-terminal: start-up, command
// exchanges, time-outs, malformed input, options and the orderly end.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "client.h"

namespace {

class Spine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(startserver(s)) << readlog(s); }
    void TearDown() override { cleanup(s); }
    server s;
};

std::string text(const bytes &b) { return std::string(b.begin(), b.end()); }

} // namespace

TEST_F(Spine, LogStartsWithVersionAndOneReady)
{
    EXPECT_TRUE(silent(s, 100));
    EXPECT_EQ(readlog(s), "zazerez 0.20\nready.\n");
}

TEST_F(Spine, OpenCommandChannelAndReadStatus)
{
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "CRC framing" : "plain");
        sendbytes(s, openreq(15, "I", crc));
        EXPECT_EQ(recvbytes(s, 1), bytes{0x02});
        sendbytes(s, readreq(15, 255, crc));
        bytes data;
        int end = -1;
        ASSERT_TRUE(readreply(s, data, end, crc));
        EXPECT_EQ(text(data), "00, OK,000,000,000,000\r");
        EXPECT_EQ(end, 0x42);
    }
    EXPECT_TRUE(waitlog(s, "Open [15]: \"I\": Initialize\nready.\nRead [15] 255 bytes\n"));
}

TEST_F(Spine, StatusLineReadInTwoParts)
{
    sendbytes(s, readreq(15, 10, false));
    EXPECT_EQ(recvbytes(s, 1), bytes{0x00}) << "a closed channel 15 still acknowledges";
    EXPECT_EQ(recvbytes(s, 3), (bytes{0x00, 0x00, 0x00}));
    sendbytes(s, openreq(15, "", false));
    EXPECT_EQ(recvbytes(s, 1), bytes{0x02});
    bytes a, b;
    int e1 = -1, e2 = -1;
    sendbytes(s, readreq(15, 10, true));
    ASSERT_TRUE(readreply(s, a, e1, true));
    sendbytes(s, readreq(15, 29, true));
    ASSERT_TRUE(readreply(s, b, e2, true));
    EXPECT_EQ(text(a) + text(b), "73, VANTOR 0.20 TAVREL,000,000,000,000\r");
    EXPECT_EQ(e1, 0x00);
    EXPECT_EQ(e2, 0x40);
}

TEST_F(Spine, TimeoutInsideRequestThenRecovery)
{
    // A read request cut off after its channel byte: the server gives up.
    sendbytes(s, {0x52, 0x0F});
    EXPECT_TRUE(silent(s, 100));
    // The rest arrives late and is taken as command bytes: 0x10 is no command,
    // zero bytes are skipped.
    sendbytes(s, {0x10, 0x00, 0x00});
    EXPECT_TRUE(waitlog(s, "Timeout.\nready.\nUnknown command 10\nready.\n"));
    EXPECT_TRUE(silent(s, 50));
    sendbytes(s, openreq(15, "UI", true));
    EXPECT_EQ(recvbytes(s, 1), bytes{0x02});
    sendbytes(s, readreq(15, 255, false));
    bytes data;
    int end = -1;
    ASSERT_TRUE(readreply(s, data, end, false));
    EXPECT_EQ(text(data), "73, VANTOR 0.20 TAVREL,000,000,000,000\r");
}

TEST_F(Spine, MalformedInputIsSurvived)
{
    sendbytes(s, {0x41});                         // no command
    bytes bad = openreq(15, "I", true);
    bad[bad.size() - 2] ^= 1;                     // wrong CRC byte
    sendbytes(s, bad);
    sendbytes(s, {0xC3, 0x02, 0x5C, 0x00});        // close with a wrong CRC
    EXPECT_TRUE(silent(s, 150));
    EXPECT_TRUE(waitlog(s, "Unknown command 41\nready.\nCRC error "));
    sendbytes(s, openreq(15, "", false)); // an empty command keeps the status line
    EXPECT_EQ(recvbytes(s, 1), bytes{0x02});
    sendbytes(s, readreq(15, 255, true));
    bytes data;
    int end = -1;
    ASSERT_TRUE(readreply(s, data, end, true));
    EXPECT_EQ(text(data), "23, CRC ERROR,000,000,000,000\r");
}

TEST(SpineEnd, SignalsEndInOrder)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        server s;
        ASSERT_TRUE(startserver(s));
        EXPECT_EQ(stopserver(s, sig), 0);
        std::string log = readlog(s);
        EXPECT_EQ(log, "zazerez 0.20\nready.\nTerminated.\n");
        cleanup(s);
    }
}

TEST(SpineEnd, SignalInTheMiddleOfARequest)
{
    server s;
    ASSERT_TRUE(startserver(s));
    sendbytes(s, openreq(15, "", false));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x02});
    // A write to channel 15 whose data never come: the server waits in the request.
    sendbytes(s, writereq(15, bytes(10, 'X'), false));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x00});
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    std::string log = readlog(s);
    ASSERT_GE(log.size(), 12u);
    EXPECT_EQ(log.substr(log.size() - 12), "Terminated.\n");
    cleanup(s);
}

TEST(SpineEnd, UnpluggedLineDoesNotSpin)
{
    server s;
    ASSERT_TRUE(startserver(s));
    close(s.master); // the slave now sees hang-ups and read errors
    s.master = -1;
    usleep(300000);
    // CPU time of the server over that time, from /proc.
    std::string stat;
    {
        FILE *f = fopen(("/proc/" + std::to_string(s.pid) + "/stat").c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[1024];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        buf[n] = 0;
        fclose(f);
        stat = buf;
    }
    // Fields 14 and 15 are utime and stime in clock ticks.
    std::string rest = stat.substr(stat.rfind(')') + 2);
    long utime = 0, stime = 0;
    sscanf(rest.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime);
    EXPECT_LT(utime + stime, 10) << "the server spins on a dead line";
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    cleanup(s);
}

namespace {

struct optioncase {
    std::vector<std::string> args;
    int status;
    std::string out, err; // exact expected texts ("" = empty); "*" = anything
};

} // namespace

TEST(Options, TextsAndExitStatuses)
{
    const std::string help =
        "Usage: vantord [OPTION...]\nBRONWEL 0.9x Tavrel fileserver\n\n  -d SERIALPORT\t     Serial port device "
        "(COM1)\n  -l FILE\t\t     Logfile (zazerez.log)\n      --crc-only\t     Serve only CRC-framed requests\n  -?, --help\t\t     Give this help list\n      "
        "--usage\t     Give a short usage message\n  -V, --version\t     Print program version\n\n\nReport bugs to ";
    const std::string closing = "Try `zazerez --help' or `zazerez --usage' for more information.\n";
    const std::string usage =
        "Usage: vantord [-dh?V] [-d SERIALPORT] [-l FILE] [--hog] [--help]\n\t    [--usage] [--version] [--crc-only]\n";
    const optioncase cases[] = {
        {{"--usage"}, 1, usage, ""},
        {{"-V"}, 1, "zazerez 0.20\n", ""},
        {{"--version"}, 1, "zazerez 0.20\n", ""},
        {{"-d"}, 1, "", "Zazerez: option requires an argument!\n" + closing},
        {{"-l", "x.log", "-l"}, 1, "", "Zazerez: option requires an argument!\n" + closing},
        {{"-dCOM2"}, 1, "", "Usage: vantord [OPTION...]\n" + closing},
        {{"--hel"}, 1, "", "Usage: vantord [OPTION...]\n" + closing},
        {{"-x", "-V"}, 1, "", "Usage: vantord [OPTION...]\n" + closing},
        {{"-V", "-x"}, 1, "zazerez 0.20\n", ""},
        {{"-d", "/nonexistent/tty"}, 1, "", "Unable to configure the serial port\n"},
        {{"-h", "-d", "-V", "-d", "/nonexistent/tty"}, 1, "", "Unable to configure the serial port\n"},
    };
    char tmpl[] = "/tmp/vantord-opt-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // An existing log must survive every failure before the port is open.
    FILE *f = fopen((dir + "/zazerez.log").c_str(), "w");
    fputs("old log\n", f);
    fclose(f);
    for (const auto &c : cases) {
        std::string joined;
        for (auto &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        std::string out, err;
        EXPECT_EQ(runvantord(c.args, dir, out, err), c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
    std::string out, err;
    for (const char *h : {"-?", "--help"}) {
        EXPECT_EQ(runvantord({h}, dir, out, err), 1);
        EXPECT_EQ(out.substr(0, help.size()), help);
        EXPECT_EQ(out.substr(out.size() - 3), ">.\n");
    }
    FILE *g = fopen((dir + "/zazerez.log").c_str(), "r");
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, g);
    fclose(g);
    EXPECT_EQ(std::string(buf, n), "old log\n");
    std::filesystem::remove_all(dir);
}

TEST(Options, LogFileThatCannotBeOpened)
{
    server probe;
    // A real port is needed so that the log is reached.
    ASSERT_TRUE(startserver(probe));
    std::string out, err;
    EXPECT_EQ(stopserver(probe, SIGTERM), 0);
    // The port is free again once the first server has ended.
    int st = runvantord({"-d", probe.slave, "-l", "/nonexistent/dir/x.log"}, probe.dir, out, err);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(err, "Opening logfile '/nonexistent/dir/x.log'\n");
    cleanup(probe);
}

TEST(Options, SecondOpenerOfThePortFails)
{
    server s;
    ASSERT_TRUE(startserver(s));
    std::string out, err;
    EXPECT_EQ(runvantord({"-d", s.slave, "-l", s.dir + "/second.log"}, s.dir, out, err), 1);
    EXPECT_EQ(err, "Unable to configure the serial port\n");
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    cleanup(s);
}

TEST(SpineEnd, WrittenDataSurvivesTheEnd)
{
    server s;
    ASSERT_TRUE(startserver(s));
    sendbytes(s, openreq(1, "KEEP", true));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x04});
    bytes data(254);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i);
    sendbytes(s, writereq(1, data, true));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x00});
    bytes phase = data;
    phase.push_back(crc8of(data));
    phase.push_back(0x00);
    sendbytes(s, phase);
    ASSERT_EQ(recvbytes(s, 1), bytes{0x00});
    // The channel is never closed by the client: the end must not lose the data.
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    FILE *f = fopen((s.dir + "/keep,prg").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    bytes got(300);
    got.resize(fread(got.data(), 1, got.size(), f));
    fclose(f);
    EXPECT_EQ(got, data);
    cleanup(s);
}
