// interp_test.cpp: the command interpreter's recognition order, statuses and log texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "channels/channels.h"
#include "fixture.h"
#include "version.h"

class Interp : public ServerTest {};

TEST_F(Interp, SimpleCommandsInOrder)
{
    const std::string idline = "73, VANTOR " VANTORD_VERSION " TAVREL,000,000,000,000\r";
    const std::string ok = "00, OK,000,000,000,000\r";
    const std::string unknown = "31, UNKNOWN COMMAND,000,000,000,000\r";
    struct {
        std::string cmd, status, log;
    } cases[] = {
        {"I", ok, "Initialize\n"},
        {"I0", ok, "Initialize\n"},
        {"INITIALIZE", ok, "Initialize\n"},
        {"V", ok, "Validate\n"},
        {"VALIDATE", ok, "Validate\n"},
        {"UI", idline, "Identify device\n"},
        {"U9", idline, "Identify device\n"},
        {"UJ", idline, "Identify device\n"},
        {"U:", idline, "Identify device\n"},
        {"U\xC9", idline, "Identify device\n"},
        {"U1", unknown, ""},
        {"U", unknown, ""},
        {"S-8", unknown, ""},
        {"CD", unknown, ""},
        {"C:X", unknown, ""},
        {"R:NEW=OLD", unknown, ""},
        {"i", unknown, ""},
        {"C\xD0", "02, PARTITION SELECTED,001,000,000,000\r", "Change to partition 0\n"},
        {"C\xD0" "1\x05", "02, PARTITION SELECTED,001,000,000,000\r", "Change to partition 5\n"},
        {"C\xD0" "1\xFF", "02, PARTITION SELECTED,001,000,000,000\r", "Change to partition -1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        // A line no case expects, so that a command that sets nothing shows.
        seterror(ST_NOPATH, 0);
        clearlog();
        runcommand(c.cmd);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(log(), c.log);
    }
}

TEST_F(Interp, EmptyCommandKeepsTheStatusLineAndItsPosition)
{
    buffp[CMDCHANNEL] = 4;
    runcommand("");
    EXPECT_EQ(buffp[CMDCHANNEL], 4);
    EXPECT_EQ(status(), "VANTOR " VANTORD_VERSION " TAVREL,000,000,000,000\r");
    EXPECT_EQ(log(), "\n");
}

TEST_F(Interp, ParentDirectoryWithLeftArrow)
{
    std::filesystem::create_directory(tmpdir + "/sub");
    ASSERT_EQ(chdir((tmpdir + "/sub").c_str()), 0);
    runcommand("CD\x5F" "ANYTHING");
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(tmpdir));
    EXPECT_EQ(status(), "00, OK,000,000,000,000\r");
    EXPECT_EQ(log(), "Chdir \"..\"\n");
}
