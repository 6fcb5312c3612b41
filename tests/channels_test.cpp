// channels_test.cpp: the status line texts, numbers and the errno map.
#include <gtest/gtest.h>

#include <cerrno>

#include "channels/channels.h"
#include "fixture.h"
#include "version.h"

// Each test puts a status on the command channel, by number through seterror or from errno through
// errtochannel15, and compares the complete line, its carriage return included. The line lies in
// the command channel's buffer, with its length in buffbytes and the read position in buffp, so
// the tests look at those as well.
class Status : public ServerTest {};

TEST_F(Status, CodesAndErrnoMap)
{
    // With byerrno set, code_or_errno is an errno value and number is not used. Code 23 changes
    // its text with the number: 0 gives READ ERROR, 1 and 7 give CRC ERROR. The number is padded
    // to three digits but not cut to them, as 1234 shows.
    struct {
        bool byerrno;
        int code_or_errno, number;
        const char *line;
    } cases[] = {
        {false, 0, 0, "00, OK,000,000,000,000\r"},
        {false, 23, 1, "23, CRC ERROR,000,000,000,000\r"},
        {false, 23, 0, "23, READ ERROR,000,000,000,000\r"},
        {false, 23, 7, "23, CRC ERROR,000,000,000,000\r"},
        {false, 2, 1, "02, PARTITION SELECTED,001,000,000,000\r"},
        {false, 5, 0, "05, UNKNOWN ERROR,000,000,000,000\r"},
        {false, 30, 0, "30, SYNTAX ERROR,000,000,000,000\r"},
        {false, 31, 0, "31, UNKNOWN COMMAND,000,000,000,000\r"},
        {false, 33, 0, "33, SYNTAX ERROR,000,000,000,000\r"},
        {false, 34, 0, "34, SYNTAX ERROR,000,000,000,000\r"},
        {false, 39, 0, "39, PATH NOT FOUND,000,000,000,000\r"},
        {false, 73, 0, "73, VANTOR " VANTORD_VERSION " TAVREL,000,000,000,000\r"},
        {false, 80, 1234, "80, UNKNOWN ERROR,1234,000,000,000\r"},
        {true, EPERM, 0, "27, ACCESS DENIED,000,000,000,000\r"},
        {true, EACCES, 0, "27, ACCESS DENIED,000,000,000,000\r"},
        {true, ENOENT, 0, "62, FILE NOT FOUND,000,000,000,000\r"},
        {true, ENOTDIR, 0, "62, FILE NOT FOUND,000,000,000,000\r"},
        {true, EISDIR, 0, "62, FILE NOT FOUND,000,000,000,000\r"},
        {true, EIO, 0, "23, READ ERROR,000,000,000,000\r"},
        {true, EEXIST, 0, "63, FILE EXISTS,000,000,000,000\r"},
        {true, ENOSPC, 0, "72, PARTITION FULL,000,000,000,000\r"},
        {true, EROFS, 0, "26, WRITE PROTECT ON,000,000,000,000\r"},
        {true, ENOTEMPTY, 0, "01, FILES SCRATCHED,000,000,000,000\r"},
        {true, ENOMEM, 0, "80, UNKNOWN ERROR,012,000,000,000\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        if (c.byerrno) {
            // errno is set right before the call, since a library call in between could change it.
            errno = c.code_or_errno;
            errtochannel15(1);
        } else {
            seterror(c.code_or_errno, c.number);
        }
        EXPECT_EQ(status(), c.line);
        // buffbytes does not count the zero, so it is also the index of the zero.
        EXPECT_EQ(buffer[CMDCHANNEL][buffbytes[CMDCHANNEL]], 0) << "a zero byte follows the line";
    }
}

TEST_F(Status, FlagZeroIsOkWhateverErrnoHoldsAndEveryCallRestartsTheLine)
{
    // A stale errno and a half-read line are set up on purpose: flag 0 must ignore the first and
    // reset the second.
    errno = EACCES;
    buffp[CMDCHANNEL] = 5;
    errtochannel15(0);
    EXPECT_EQ(buffp[CMDCHANNEL], 0);
    EXPECT_EQ(status(), "00, OK,000,000,000,000\r");
    // 23 counts the 22 printed characters and the carriage return.
    EXPECT_EQ(buffbytes[CMDCHANNEL], 23);
}
