// holder_test.cpp: what the lock file beside a pty link tells of its server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "link/holder.h"

namespace fs = std::filesystem;

TEST(LinkHolder, LiveStaleBehindOrNothingToTell)
{
    char tmpl[] = "/tmp/vantor-holder-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string link = std::string(tmpl) + "/line", lock = link + LOCKSUFFIX;
    // The order of a server's start: the lock taken and its pid written, then
    // the link made. held: whether a lock is held while looking; linkfirst:
    // the link older than what the lock file holds (a taken-over stale link
    // that is not re-pointed yet).
    struct holdercase {
        const char *what;
        bool symlink, lockfile, held, linkfirst;
        linkstate state;
        long pid;
    } cases[] = {
        {"no link but a file", false, true, true, false, linkstate::none, 0},
        {"a link without a lock file", true, false, false, false, linkstate::none, 0},
        {"a server killed", true, true, false, false, linkstate::stale, 4242},
        {"a live server", true, true, true, false, linkstate::live, 4242},
        {"a server taking over", true, true, true, true, linkstate::behind, 4242},
    };
    for (const holdercase &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = -1;
        if (c.lockfile) {
            fd = open(lock.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "4242\n", 5), 5);
            if (c.held) {
                ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
            }
        }
        if (c.symlink)
            fs::create_symlink("/dev/pts/99999", link);
        else
            std::ofstream(link) << "x";
        if (c.linkfirst) {
            const timespec old[2] = {{1, 0}, {1, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
        }
        long pid = -1;
        EXPECT_EQ(linkholder(link.c_str(), pid), c.state);
        if (c.state != linkstate::none) {
            EXPECT_EQ(pid, c.pid);
        }
        if (fd >= 0) {
            // A look takes no lock that it keeps.
            EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
            close(fd);
        }
        fs::remove(link);
        fs::remove(lock);
    }
    fs::remove_all(tmpl);
}
