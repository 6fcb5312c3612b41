// interp_test.cpp: the command interpreter's recognition order, statuses and log texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "channels/channels.h"
#include "fixture.h"
#include "volume/volume.h"

// Feeds command strings straight to runcommand and compares the status line, the log text and, for
// directory changes, the process's working directory. Status, log, read position and the
// likeadrive switch are shared state outside the tests, so the table-driven tests set a marker
// error and clear the log before each command. Otherwise a command that changes nothing would pass
// on what the row before it left.
class Interp : public ServerTest {};

TEST_F(Interp, SimpleCommandsInOrder)
{
    // In the partition rows the second byte after 0xD0 is the number logged, as a signed value:
    // 0x05 gives 5, 0xFF gives -1, and a missing byte gives 0. The literals are split because
    // "\xD01" would be read as one hex escape.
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
    // status() starts at the read position, so with position 4 the first four characters are
    // absent.
    EXPECT_EQ(status(), IDENTIFY.substr(4));
    EXPECT_EQ(log(), "\n");
}

TEST_F(Interp, ParentDirectoryWithLeftArrow)
{
    std::filesystem::create_directory(tmpdir + "/sub");
    ASSERT_EQ(chdir((tmpdir + "/sub").c_str()), 0);
    // The literal is split because 'A' is a hex digit and would extend the escape. Without a
    // colon, text after the arrow is ignored.
    runcommand("CD\x5F" "ANYTHING");
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(tmpdir));
    EXPECT_EQ(status(), "00, OK,000,000,000,000\r");
    EXPECT_EQ(log(), "Chdir \"..\"\n");
}

// --like-a-drive: "CD:" with the left arrow is the parent and the speed
// switches UI+ and UI- are answered OK; without it they keep their answers.
TEST_F(Interp, DriveAnswersLikeADrive)
{
    std::filesystem::create_directory(tmpdir + "/sub");
    struct {
        std::string cmd;
        bool on;
        std::string status, log, cwd;
    } cases[] = {
        {"CD:\x5F", false, NOPATH, "No such directory called \"_/\".\n", "sub"},
        {"CD:\x5F", true, OK, "Chdir \"..\"\n", ""},
        {"CD\x5F", true, OK, "Chdir \"..\"\n", ""},
        {"CD:\x5FX", true, NOPATH, "No such directory called \"_x/\".\n", "sub"},
        {"UI+", false, IDENTIFY, "Identify device\n", "sub"},
        {"UI-", false, IDENTIFY, "Identify device\n", "sub"},
        {"UI+", true, OK, "Bus speed +\n", "sub"},
        {"UI-", true, OK, "Bus speed -\n", "sub"},
        {"U9+", true, OK, "Bus speed +\n", "sub"},
        {"UI", true, IDENTIFY, "Identify device\n", "sub"},
        {"UJ+", true, IDENTIFY, "Identify device\n", "sub"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd + (c.on ? " like a drive" : ""));
        // A row may have moved to the parent, so each one starts again from sub.
        ASSERT_EQ(chdir((tmpdir + "/sub").c_str()), 0);
        likeadrive = c.on;
        // Some rows here expect NOPATH, so the marker has to be a different error from the one in
        // SimpleCommandsInOrder.
        seterror(ST_NOCOLON, 0);
        clearlog();
        runcommand(c.cmd);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(log(), c.log);
        // An empty cwd means tmpdir itself; appending "" would add a trailing slash, and the paths
        // would compare unequal.
        EXPECT_EQ(std::filesystem::current_path(), c.cwd.empty() ? std::filesystem::path(tmpdir)
                                                                  : std::filesystem::path(tmpdir) / c.cwd);
    }
}
