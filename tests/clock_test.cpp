// clock_test.cpp: the four forms of reading the clock, at a fixed time.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "channels/channels.h"
#include "disk/clock.h"
#include "fixture.h"

namespace {

// Shared by the tests through fixedclock, which copies it on each call. A test can therefore
// install the clock once and move the time by assigning here before the next command.
tm fixed;
bool fixedclock(tm &t)
{
    t = fixed;
    return true;
}
bool noclock(tm &) { return false; }

// Takes the calendar year and a month from 1, and shifts both to what tm holds: 1991 and 8 become
// 91 and 7. Nothing works out the weekday from the date, so wday must be given correctly, with 0
// for Sunday.
tm at(int year, int mon, int day, int hour, int min, int sec, int wday)
{
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_wday = wday;
    return t;
}

// The eight values of the binary forms and their line end.
std::string eight(std::initializer_list<int> v)
{
    // Built byte by byte because a value may be 0, which would end a C string early. Values above
    // 127, such as the year 199, keep their bit pattern in the cast.
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s + "\r";
}

} // namespace

class Clock : public ServerTest {
protected:
    static std::string answer(const std::string &cmd)
    {
        runcommand(cmd);
        return status();
    }
};

TEST_F(Clock, FourFormsAtTheEdgesOfTheDay)
{
    // Both binary forms run weekday, year, month, day, hour on the 12-hour clock, minute, second,
    // then 1 for PM. 23:30 on Saturday 1991-08-31 gives 6, 91, 8, 31, 11, 30, 0, 1; BCD writes the
    // same digits in hex, so 91 becomes 0x91.
    struct {
        tm time;
        std::string text, iso, decimal, bcd;
    } cases[] = {
        {at(1991, 8, 31, 23, 30, 0, 6), "SAT. 08/31/91 11:30:00 PM\r", "1991-08-31T23:30:00 SAT\r",
         eight({6, 91, 8, 31, 11, 30, 0, 1}), eight({0x06, 0x91, 0x08, 0x31, 0x11, 0x30, 0x00, 0x01})},
        // Midnight is 12 AM, noon 12 PM, and 11:59 still AM.
        {at(2026, 12, 25, 0, 5, 9, 5), "FRI. 12/25/26 12:05:09 AM\r", "2026-12-25T00:05:09 FRI\r",
         eight({5, 126, 12, 25, 12, 5, 9, 0}), eight({0x05, 0x26, 0x12, 0x25, 0x12, 0x05, 0x09, 0x00})},
        {at(2000, 1, 2, 12, 0, 0, 0), "SUN. 01/02/00 12:00:00 PM\r", "2000-01-02T12:00:00 SUN\r",
         eight({0, 100, 1, 2, 12, 0, 0, 1}), eight({0x00, 0x00, 0x01, 0x02, 0x12, 0x00, 0x00, 0x01})},
        {at(2010, 10, 10, 11, 59, 59, 0), "SUN. 10/10/10 11:59:59 AM\r", "2010-10-10T11:59:59 SUN\r",
         eight({0, 110, 10, 10, 11, 59, 59, 0}), eight({0x00, 0x10, 0x10, 0x10, 0x11, 0x59, 0x59, 0x00})},
        // The decimal year counts from 1900: 127 for 2027, where BCD keeps two digits.
        {at(2027, 1, 3, 11, 35, 53, 0), "SUN. 01/03/27 11:35:53 AM\r", "2027-01-03T11:35:53 SUN\r",
         eight({0, 127, 1, 3, 11, 35, 53, 0}), eight({0x00, 0x27, 0x01, 0x03, 0x11, 0x35, 0x53, 0x00})},
        {at(2099, 11, 30, 13, 7, 8, 1), "MON. 11/30/99 01:07:08 PM\r", "2099-11-30T13:07:08 MON\r",
         eight({1, 199, 11, 30, 1, 7, 8, 1}), eight({0x01, 0x99, 0x11, 0x30, 0x01, 0x07, 0x08, 0x01})},
    };
    clocknow = fixedclock;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.iso);
        fixed = c.time;
        EXPECT_EQ(answer("T-RA"), c.text);
        EXPECT_EQ(answer("T-RI"), c.iso);
        EXPECT_EQ(answer("T-RD"), c.decimal);
        EXPECT_EQ(answer("T-RB"), c.bcd);
    }
    // Drops the lines logged by the loop, so that exactly one line per form is left to compare.
    clearlog();
    answer("T-RA");
    answer("T-RI");
    answer("T-RD");
    answer("T-RB");
    EXPECT_EQ(log(), "Clock read as text\nClock read as ISO 8601\nClock read as decimal\nClock read as BCD\n");
}

TEST_F(Clock, SettingAndOtherFormsAreUnknown)
{
    // With a working clock installed, UNKNOWN below can only come from the command itself.
    clocknow = fixedclock;
    fixed = at(2026, 12, 25, 2, 30, 0, 5);
    for (const char *cmd : {"T-R", "T-RX", "T-", "T", "T-WA", "T-WD", "T-WI2026-12-25T02:30:00 FRI"}) {
        SCOPED_TRACE(cmd);
        clearlog();
        EXPECT_EQ(answer(cmd), UNKNOWN);
        EXPECT_EQ(log(), "");
    }
    // What follows the form letter is ignored, a line end among it.
    EXPECT_EQ(answer("T-RI\r"), "2026-12-25T02:30:00 FRI\r");
    // A host that cannot tell the time answers as a drive without a clock.
    clocknow = noclock;
    EXPECT_EQ(answer("T-RA"), UNKNOWN);
}

TEST_F(Clock, HostClockByDefault)
{
    // The second may turn while the command runs, so the times on both sides of it are accepted.
    time_t before = time(nullptr);
    std::string got = answer("T-RI");
    time_t after = time(nullptr);
    EXPECT_TRUE(std::regex_match(got, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d [A-Z]{3}\r")))
        << got;
    char want[2][32];
    for (int i = 0; i < 2; i++) {
        time_t t = i ? after : before;
        tm lt;
        localtime_r(&t, &lt);
        strftime(want[i], sizeof want[i], "%Y-%m-%dT%H:%M:%S", &lt);
    }
    // The first 19 characters are the date and time; the weekday and line end after them are
    // checked only by the pattern above.
    std::string stamp = got.substr(0, 19);
    EXPECT_TRUE(stamp == want[0] || stamp == want[1]) << stamp;
}
