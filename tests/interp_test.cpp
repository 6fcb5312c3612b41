// interp_test.cpp: the command interpreter's recognition order, statuses and log texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "channels/channels.h"
#include "fixture.h"

// The tests here call runcommand() directly instead of feeding requests to runloop(), so the
// expected logs hold no "ready." lines.
class Interp : public ServerTest {};

TEST_F(Interp, SimpleCommandsInOrder)
{
    // The byte after "C\xD0" and one more character is logged as a signed number: 0x05 gives 5,
    // 0xFF gives -1, and a missing byte 0, while the status says 001 each time. Those literals are
    // split because a hex escape would swallow the digit 1.
    struct {
        std::string cmd, status, log;
    } cases[] = {
        {"I", OK, "Initialize\n"},
        {"I0", OK, "Initialize\n"},
        {"INITIALIZE", OK, "Initialize\n"},
        {"V", OK, "Validate\n"},
        {"VALIDATE", OK, "Validate\n"},
        {"UI", IDENTIFY, "Identify device\n"},
        {"U9", IDENTIFY, "Identify device\n"},
        {"UJ", IDENTIFY, "Identify device\n"},
        {"U:", IDENTIFY, "Identify device\n"},
        {"U\xC9", IDENTIFY, "Identify device\n"},
        {"U1", UNKNOWN, ""},
        {"U", UNKNOWN, ""},
        {"S-8", UNKNOWN, ""},
        {"CD", UNKNOWN, ""},
        {"C:X", "34, SYNTAX ERROR,000,000,000,000\r", "Copy \"\" to \"X\"\n"},
        {"R:NEW=OLD", "62, FILE NOT FOUND,000,000,000,000\r", "Rename \"OLD\" to \"NEW\"\n"},
        {"i", UNKNOWN, ""},
        {"C\xD0", "02, PARTITION SELECTED,001,000,000,000\r", "Change to partition 0\n"},
        {"C\xD0" "1\x05", "02, PARTITION SELECTED,001,000,000,000\r", "Change to partition 5\n"},
        {"C\xD0" "1\xFF", "02, PARTITION SELECTED,001,000,000,000\r", "Change to partition -1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        // A line no case expects, so that a command that sets nothing shows.
        seterror(ST_NOPATH, 0);
        // The log is compared whole, so it must hold this case's text alone.
        clearlog();
        runcommand(c.cmd);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(log(), c.log);
    }
}

TEST_F(Interp, EmptyCommandKeepsTheStatusLineAndItsPosition)
{
    // Four characters count as already read, so the status line must continue from its fifth.
    buffp[CMDCHANNEL] = 4;
    runcommand("");
    EXPECT_EQ(buffp[CMDCHANNEL], 4);
    EXPECT_EQ(status(), IDENTIFY.substr(4));
    EXPECT_EQ(log(), "\n");
}

TEST_F(Interp, ParentDirectoryWithLeftArrow)
{
    std::filesystem::create_directory(tmpdir + "/sub");
    ASSERT_EQ(chdir((tmpdir + "/sub").c_str()), 0);
    // The literal is split because A is a hex digit and would join the escape. The text after the
    // arrow has no effect.
    runcommand("CD\x5F" "ANYTHING");
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(tmpdir));
    EXPECT_EQ(status(), "00, OK,000,000,000,000\r");
    EXPECT_EQ(log(), "Chdir \"..\"\n");
}
