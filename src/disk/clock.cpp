// clock.cpp: reading the clock in the four forms of a clock-equipped drive.
#include "disk/clock.h"

#include <cstdio>

#include "channels/channels.h"
#include "link/log.h"

namespace {

bool hostclock(tm &t)
{
    time_t now = time(nullptr);
    return localtime_r(&now, &t) != nullptr;
}

const char *const WEEKDAY[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// The drive's clock is a 12-hour one: 00:xx is 12 AM and 12:xx is 12 PM.
unsigned hour12(const tm &t) { return t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12; }
unsigned pm(const tm &t) { return t.tm_hour >= 12; }
unsigned year2(const tm &t) { return static_cast<unsigned>((t.tm_year + 1900) % 100 + 100) % 100; }
const char *weekday(const tm &t) { return WEEKDAY[(t.tm_wday % 7 + 7) % 7]; }
unsigned bcd(unsigned v) { return (v / 10 % 10) << 4 | v % 10; }

// The decimal form's year counts from 1900 (127 for 2027), as programs that
// add 1900 to it expect; a byte holds it up to 2155.
unsigned year1900(const tm &t) { return t.tm_year < 0 ? 0 : t.tm_year > 255 ? 255 : static_cast<unsigned>(t.tm_year); }

// The eight values of the binary forms: weekday (0 Sunday), year (from 1900
// in the decimal form, two digits in BCD), month, day, hour 1-12, minute,
// second, and 0 for AM or 1 for PM.
void values(const tm &t, bool decimal, unsigned char v[8])
{
    const unsigned all[8] = {static_cast<unsigned>((t.tm_wday % 7 + 7) % 7),
                             decimal ? year1900(t) : year2(t),
                             static_cast<unsigned>(t.tm_mon + 1),
                             static_cast<unsigned>(t.tm_mday),
                             hour12(t),
                             static_cast<unsigned>(t.tm_min),
                             static_cast<unsigned>(t.tm_sec),
                             pm(t)};
    for (int i = 0; i < 8; i++)
        v[i] = static_cast<unsigned char>(all[i]);
}

// Fills out with the answer of form f and gives back its length, 0 for a
// form the drive does not have.
unsigned answer(unsigned char f, const tm &t, unsigned char *out, unsigned size)
{
    char *text = reinterpret_cast<char *>(out);
    int n = 0;
    switch (f) {
    case 'A':
        n = snprintf(text, size, "%s. %02d/%02d/%02u %02u:%02d:%02d %s\r", weekday(t), t.tm_mon + 1,
                     t.tm_mday, year2(t), hour12(t), t.tm_min, t.tm_sec, pm(t) ? "PM" : "AM");
        break;
    case 'I':
        n = snprintf(text, size, "%04d-%02d-%02dT%02d:%02d:%02d %s\r", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, weekday(t));
        break;
    case 'D':
    case 'B':
        values(t, f == 'D', out);
        for (int i = 0; f == 'B' && i < 8; i++)
            out[i] = static_cast<unsigned char>(bcd(out[i]));
        out[8] = '\r';
        n = 9;
        break;
    default: return 0;
    }
    return n > 0 && static_cast<unsigned>(n) < size ? static_cast<unsigned>(n) : 0;
}

const char *formname(unsigned char f)
{
    switch (f) {
    case 'A': return "text";
    case 'I': return "ISO 8601";
    case 'D': return "decimal";
    default: return "BCD";
    }
}

} // namespace

bool (*clocknow)(tm &t) = hostclock;

void clock_reset() { clocknow = hostclock; }

void do_clock(const unsigned char *cmd, unsigned len)
{
    // Only reading: the server never sets the host's clock, so T-W is unknown.
    bool read = len >= 4 && cmd[2] == 'R';
    unsigned char out[64];
    tm t{};
    unsigned n = read && clocknow(t) ? answer(cmd[3], t, out, sizeof out) : 0;
    if (n == 0) {
        seterror(ST_UNKNOWN, 0);
        return;
    }
    setreply(out, n);
    fprintf(lf, "Clock read as %s\n", formname(cmd[3]));
}
