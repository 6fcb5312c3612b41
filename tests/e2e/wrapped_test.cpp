// wrapped_test.cpp: files wrapped by cbmconvert, loaded and listed through the
// real server with and without --x00.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "client.h"
#include "imagecheck.h"

namespace {

const std::string OK = "00, OK,000,000,000,000\r";
const std::string NOTFOUND = "62, FILE NOT FOUND,000,000,000,000\r";

std::string text(const bytes &b)
{
    return std::string(b.begin(), b.end());
}

class WrappedLine : public ::testing::Test {
protected:
    void TearDown() override { cleanup(s); }

    // A server, and the fixture sources wrapped by cbmconvert as the only
    // files of its directory: hello.p00, big.p00 and notes.s00.
    void start(const std::vector<std::string> &args)
    {
        ASSERT_TRUE(startserver(s, args)) << readlog(s);
        putsources(s.dir);
        ASSERT_EQ(quiet("cd '" + s.dir + "' && cbmconvert -P -n hello.prg big.prg notes.seq"), 0);
        for (const char *f : {"hello.prg", "big.prg", "notes.seq", "b254.prg", "b255.prg"})
            unlink((s.dir + "/" + f).c_str());
        ASSERT_EQ(filetext(s.dir + "/big.p00").size(), 26 + sources().at("big.prg").size());
    }

    int open(int ch, const std::string &name)
    {
        sendbytes(s, openreq(ch, name, true));
        bytes r = recvbytes(s, 1);
        return r.size() == 1 ? r[0] : -1;
    }

    bool close(int ch)
    {
        sendbytes(s, closereq(ch, true));
        return recvbytes(s, 1) == bytes{0x00};
    }

    std::string status()
    {
        if (open(15, "") != 0x02)
            return "no reply";
        return text(readall(s, 15));
    }

    // What a load of name gives over the line, "" when the open fails.
    std::string load(const std::string &name)
    {
        if (open(0, name) != 0x00)
            return "";
        std::string b = text(readall(s, 0));
        EXPECT_TRUE(close(0));
        return b;
    }

    // The listing's entry line of the one entry that pattern selects.
    std::string line(const std::string &pattern)
    {
        if (open(0, "$" + pattern) != 0x00)
            return "no listing";
        std::string l = text(readall(s, 0));
        EXPECT_TRUE(close(0));
        return l.size() == 3 * 32 ? l.substr(32, 32) : "lines: " + std::to_string(l.size() / 32);
    }

    server s;
};

} // namespace

TEST_F(WrappedLine, LoadsWhatCbmconvertWrappedByteForByte)
{
    start({"--x00"});
    EXPECT_TRUE(load("HELLO") == sources().at("hello.prg"));
    EXPECT_TRUE(load("BIG") == sources().at("big.prg"));
    EXPECT_TRUE(load("NOTES,S") == sources().at("notes.seq"));
    EXPECT_EQ(open(0, "HELLO.P00"), 0x06);
    EXPECT_EQ(status(), NOTFOUND);
    // Its blocks are the same with and without the header; the size in the
    // raw record tells the two apart.
    EXPECT_EQ(line("BIG"), std::string("\x01\x01\x76\x00 \"BIG\"              PRG    \0", 32));
    ASSERT_EQ(open(2, "$"), 0x00);
    std::string raw = text(readall(s, 2));
    ASSERT_TRUE(close(2));
    bool seen = false;
    for (size_t at = 33; at + 32 <= raw.size(); at += 32)
        if (raw.compare(at, 6, std::string("HELLO\0", 6)) == 0) {
            seen = true;
            EXPECT_EQ(raw.substr(at + 16, 4), std::string("\x7A\0\0\0", 4));
            EXPECT_EQ(raw.substr(at + 25, 3), "PRG");
        }
    EXPECT_TRUE(seen);
    std::string log = readlog(s);
    EXPECT_NE(log.find("Open [0]: \"big.p00\": "), std::string::npos) << log;
}

TEST_F(WrappedLine, WithoutTheOptionTheWholeHostFileIsLoaded)
{
    start({});
    EXPECT_TRUE(load("HELLO") == filetext(s.dir + "/hello.p00"));
    EXPECT_EQ(line("BIG"), std::string("\x01\x01\x76\x00 \"BIG\"              P00    \0", 32));
}
