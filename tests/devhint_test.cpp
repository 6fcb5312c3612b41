// devhint_test.cpp: the advice on a device that refused to open, from its
// owner, group and mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "link/devhint.h"

TEST(AccessHint, NamesTheGroupOrWhoAloneMayOpen)
{
    struct hintcase {
        mode_t mode;
        uid_t uid;
        gid_t gid;
        const char *user, *group;
        const char *hint; // nullptr: no advice
    } cases[] = {
        // The adapter of a Debian machine: the text users have always been given.
        {S_IFCHR | 0660, 0, 20, "root", "dialout",
         "the user must be in the dialout group (sudo usermod -aG dialout $USER, then log in again)"},
        {S_IFCHR | 0660, 0, 5, "root", "uucp",
         "the user must be in the uucp group (sudo usermod -aG uucp $USER, then log in again)"},
        {S_IFCHR | 0660, 0, 4242, "root", "4242",
         "the user must be in the 4242 group (sudo usermod -aG 4242 $USER, then log in again)"},
        {S_IFCHR | 0600, 0, 0, "root", "root", "only root may open it"},
        {S_IFCHR | 0660, 0, 0, "root", "root", "only root may open it"}, // root's group is no advice
        {S_IFCHR | 0640, 0, 20, "root", "dialout", "only root may open it"}, // the group may only read
        {S_IFCHR | 0620, 1000, 5, "alice", "tty", "only alice and root may open it"}, // a terminal's pty
        {S_IFCHR | 0400, 1000, 5, "alice", "tty", "only root may open it"},
        {S_IFCHR | 0666, 0, 0, "root", "root", nullptr}, // refused by something else
    };
    for (const hintcase &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode & 0777) + " " + c.user + ":" + c.group);
        char out[256];
        bool told = accesshint({c.mode, c.uid, c.gid, c.user, c.group}, out, sizeof out);
        EXPECT_EQ(told, c.hint != nullptr);
        EXPECT_STREQ(out, c.hint ? c.hint : "");
    }
    // Advice that does not fit is left out whole, never cut.
    char small[16];
    EXPECT_FALSE(accesshint({S_IFCHR | 0660, 0, 20, "root", "dialout"}, small, sizeof small));
    EXPECT_STREQ(small, "");
}

TEST(AccessHint, LooksUpTheDevicesOwners)
{
    char out[256];
    // The group's name from the system, or its number when it has none.
    char tmpl[] = "/tmp/vantord-hint-XXXXXX";
    int fd = mkostemp(tmpl, O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    gid_t nameless = 54321;
    while (getgrgid(nameless))
        nameless++;
    const group *dialout = getgrnam("dialout");
    struct {
        gid_t gid;
        std::string group;
    } owners[] = {
        {nameless, std::to_string(nameless)},
        {dialout ? dialout->gr_gid : nameless, dialout ? "dialout" : std::to_string(nameless)},
    };
    for (const auto &o : owners) {
        if (chown(tmpl, 0, o.gid) != 0 || chmod(tmpl, 0660) != 0) {
            unlink(tmpl);
            GTEST_SKIP() << "changing a file's group needs root";
        }
        EXPECT_TRUE(deviceaccesshint(tmpl, out, sizeof out));
        EXPECT_EQ(std::string(out), "the user must be in the " + o.group + " group (sudo usermod -aG " + o.group +
                                        " $USER, then log in again)");
    }
    unlink(tmpl);
    // /dev/null is root's and everyone's: nothing to advise.
    EXPECT_FALSE(deviceaccesshint("/dev/null", out, sizeof out));
    EXPECT_FALSE(deviceaccesshint("/nonexistent/tty", out, sizeof out));
    EXPECT_STREQ(out, "");
}
