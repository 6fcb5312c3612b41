// malformed_test.cpp: the real server survives malformed input: after each
// kind of broken request, and after random bytes, the next good request is served.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "client.h"
#include "version.h"

namespace {

struct MalformedCase {
    const char *name;
    bytes input;
    bytes reply;        // what the server answers to the input, if anything
    std::string logged; // what the log shows of it
    std::string status; // the status line it leaves
};

std::ostream &operator<<(std::ostream &os, const MalformedCase &c)
{
    return os << c.name;
}

bytes withcrcflipped(bytes req)
{
    req[req.size() - 2] ^= 1; // the CRC byte comes just before the trailer
    return req;
}

bytes cut(bytes req, size_t drop)
{
    req.resize(req.size() - drop);
    return req;
}

bytes join(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string IDENTIFY = "73, VANTOR " VANTORD_VERSION " TAVREL,000,000,000,000\r";
const std::string UNKNOWN = "31, UNKNOWN COMMAND,000,000,000,000\r";
const std::string CRCERROR = "23, CRC ERROR,000,000,000,000\r";

// The good request that must be served after anything: open channel 15 with
// cmd, then read the status line back.
std::string statusafter(server &s, const std::string &cmd)
{
    sendbytes(s, openreq(15, cmd, true));
    if (recvbytes(s, 1) != bytes{0x02})
        return "no reply to the open";
    sendbytes(s, readreq(15, 255, true));
    bytes data;
    int end = -1;
    if (!readreply(s, data, end, true) || end != 0x42)
        return "no reply to the read";
    return std::string(data.begin(), data.end());
}

class Malformed : public ::testing::TestWithParam<MalformedCase> {
protected:
    void SetUp() override { ASSERT_TRUE(startserver(s)) << readlog(s); }
    void TearDown() override { cleanup(s); }
    server s;
};

} // namespace

TEST_P(Malformed, NextRequestIsServed)
{
    const MalformedCase &c = GetParam();
    sendbytes(s, c.input);
    EXPECT_EQ(recvbytes(s, c.reply.size()), c.reply);
    EXPECT_TRUE(silent(s, 50)) << "nothing more than the expected reply";
    EXPECT_TRUE(waitlog(s, c.logged)) << readlog(s);
    // An empty command keeps the line, so it still shows what the input set.
    EXPECT_EQ(statusafter(s, ""), c.status);
    EXPECT_EQ(statusafter(s, "UI"), IDENTIFY);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    ::testing::Values(
        MalformedCase{"StrayByte", {0x41}, {}, "ready.\nUnknown command 41\nready.\n", IDENTIFY},
        MalformedCase{"OpenCutShort", {0x4F, 0x0F, 'I'}, {}, "ready.\nTimeout.\nready.\n", IDENTIFY},
        MalformedCase{"OpenWithoutTrailer", cut(openreq(15, "I", true), 1), {}, "ready.\nTimeout.\nready.\n", IDENTIFY},
        MalformedCase{"OpenBadCrc", withcrcflipped(openreq(15, "I", true)), {}, "ready.\nCRC error ", CRCERROR},
        MalformedCase{"OpenNameTooLong", join({0x4F, 0x0F}, bytes(300, 'N')), {0x02},
                      "\nready.\nUnknown command 4E\nready.\n", UNKNOWN},
        MalformedCase{"ReadCutShort", {0x52, 0x0F}, {}, "ready.\nTimeout.\nready.\n", IDENTIFY},
        MalformedCase{"ReadBadCrc", withcrcflipped(readreq(15, 255, true)), {}, "ready.\nCRC error\nready.\n", CRCERROR},
        MalformedCase{"WriteBadCrc", withcrcflipped(writereq(15, bytes{'I'}, true)), {0x02},
                      "ready.\nCRC error\nready.\n", CRCERROR},
        MalformedCase{"WriteDataCutShort", join(join(openreq(15, "", false), writereq(15, bytes(10, 'V'), false)), bytes(4, 'V')),
                      {0x02, 0x00}, "Write [15] 10 bytes\nTimeout.\nready.\n", IDENTIFY},
        MalformedCase{"CloseBadCrc", {0xC3, 0x02, 0x5C, 0x00}, {}, "ready.\nCRC error\nready.\n", CRCERROR}),
    [](const ::testing::TestParamInfo<MalformedCase> &info) { return std::string(info.param.name); });

// Random bytes, then a good request. No open is among them, so that no random
// name becomes a disk command or a host file: only reads, writes, closes and
// stray bytes, with every reply drained.
TEST(MalformedRandom, NextRequestIsServed)
{
    server s;
    ASSERT_TRUE(startserver(s));
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> byte(0, 255);
    bytes noise;
    while (noise.size() < 4000) {
        int b = byte(rng);
        if ((b & 0x7F) != 0x4F)
            noise.push_back(static_cast<uint8_t>(b));
    }
    sendbytes(s, noise);
    // Every reply is drained, however many the noise made requests of.
    for (int i = 0; i < 100 && !recvbytes(s, 4096, 200).empty(); i++) {
    }
    EXPECT_TRUE(silent(s, 200)) << "the server keeps sending";
    EXPECT_EQ(statusafter(s, "UI"), IDENTIFY);
    cleanup(s);
}
