// confine_test.cpp: a process that restricts itself to changing files beneath
// one directory (the fuzzing harness does) still reads anywhere and changes
// what is beneath it, and can create, write or delete nothing elsewhere.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fixture.h"
#include "shell/shell.h"

namespace {

namespace fs = std::filesystem;

class Confine : public ServerTest {};

bool creates(const fs::path &p)
{
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

} // namespace

TEST_F(Confine, ChangesOnlyBeneathTheDirectory)
{
    fs::path inside = casedir("inside"), outside = casedir("outside");
    std::ofstream(outside / "kept") << "kept";
    std::ofstream(inside / "old") << "old";
    childrun r = inchild(false, [&] {
        if (!confine_changes(inside.c_str()))
            return false;
        EXPECT_TRUE(creates(inside / "new"));
        EXPECT_EQ(unlink((inside / "old").c_str()), 0);
        EXPECT_EQ(mkdir((inside / "sub").c_str(), 0755), 0);
        EXPECT_FALSE(creates(outside / "new"));
        EXPECT_NE(unlink((outside / "kept").c_str()), 0);
        EXPECT_EQ(errno, EACCES);
        EXPECT_NE(mkdir((outside / "sub").c_str(), 0755), 0);
        EXPECT_EQ(open((outside / "kept").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC), -1);
        int fd = open((outside / "kept").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << "reading outside is still allowed";
        if (fd >= 0)
            close(fd);
        return true;
    });
    if (r == CHILD_NOTRUN)
        GTEST_SKIP() << "this kernel cannot restrict a process";
    EXPECT_EQ(r, CHILD_PASSED);
    EXPECT_TRUE(fs::exists(outside / "kept"));
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_EQ(fs::file_size(outside / "kept"), 4u);
}
