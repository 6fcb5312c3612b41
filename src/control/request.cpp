// request.cpp: a control request's line taken apart, and the answer's text.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "control/control.h"

namespace {

struct verbword {
    const char *word;   // the request's first word
    const char *second; // the second word it needs, or nullptr
    ctlverb verb;
    int arg;            // 0 none, 1 optional, 2 required
};

const verbword verbs[] = {
    {"status", nullptr, CTL_STATUS, 0},       {"mount", nullptr, CTL_MOUNT, 2},
    {"unmount", nullptr, CTL_UNMOUNT, 0},     {"swap", "next", CTL_SWAPNEXT, 0},
    {"swap", "prev", CTL_SWAPPREV, 0},        {"swap", "home", CTL_SWAPHOME, 0},
    {"swap", "list", CTL_SWAPLIST, 1},
};

// The next word of s from i on, blanks before it skipped; its length.
size_t word(const char *s, size_t n, size_t &i)
{
    while (i < n && s[i] == ' ')
        i++;
    size_t l = 0;
    while (i + l < n && s[i + l] != ' ')
        l++;
    return l;
}

bool is(const char *s, size_t l, const char *w) { return w && strlen(w) == l && memcmp(s, w, l) == 0; }

} // namespace

bool ctl_parse(const char *line, size_t n, ctlrequest &r, const char *&why)
{
    r = ctlrequest{};
    if (n >= CTL_REQUESTMAX) {
        why = "request longer than 4096 bytes";
        return false;
    }
    // A line ended the DOS way is the same request.
    if (n > 0 && line[n - 1] == '\r')
        n--;
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7F) {
            why = "control character in the request";
            return false;
        }
    size_t i = 0;
    size_t l = word(line, n, i);
    if (l == 0) {
        why = "empty request";
        return false;
    }
    const char *first = line + i;
    i += l;
    size_t j = i;
    size_t l2 = word(line, n, j);
    const char *second = line + j;
    bool known = false;
    for (const verbword &v : verbs) {
        if (!is(first, l, v.word))
            continue;
        known = true;
        size_t rest = i;
        if (v.second) {
            if (!is(second, l2, v.second))
                continue;
            rest = j + l2;
        }
        // What follows the verb, blanks before and after it dropped, is its
        // argument whole: a name may hold blanks.
        while (rest < n && line[rest] == ' ')
            rest++;
        size_t end = n;
        while (end > rest && line[end - 1] == ' ')
            end--;
        if (end > rest && v.arg == 0) {
            why = "the request takes no argument";
            return false;
        }
        if (end == rest && v.arg == 2) {
            why = "the request needs an argument";
            return false;
        }
        r.verb = v.verb;
        memcpy(r.arg, line + rest, end - rest);
        r.arg[end - rest] = 0;
        return true;
    }
    why = known ? "swap takes next, prev, home or list" : "unknown request";
    return false;
}

void ctl_say(ctlanswer &a, const char *fmt, ...)
{
    // Room is kept for the cut's note and the last line.
    constexpr size_t RESERVE = 1024;
    if (a.len + RESERVE >= sizeof a.text)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(a.text + a.len, sizeof a.text - RESERVE - a.len, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (a.len + static_cast<size_t>(n) >= sizeof a.text - RESERVE) {
        a.len = sizeof a.text - RESERVE;
        a.len += static_cast<size_t>(snprintf(a.text + a.len, RESERVE, "\n(cut)\n"));
        return;
    }
    a.len += static_cast<size_t>(n);
    a.text[a.len++] = '\n';
    a.text[a.len] = 0;
}

void ctl_ok(ctlanswer &a)
{
    a.failed = false;
    a.len += static_cast<size_t>(snprintf(a.text + a.len, sizeof a.text - a.len, "ok\n"));
}

namespace {
constexpr size_t RESERVE_LAST = 3; // newline, zero and a byte to spare
}

void ctl_fail(ctlanswer &a, const char *fmt, ...)
{
    a.failed = true;
    int n = snprintf(a.text + a.len, sizeof a.text - a.len, "error: ");
    if (n > 0)
        a.len += static_cast<size_t>(n);
    size_t room = sizeof a.text - a.len - RESERVE_LAST;
    va_list ap;
    va_start(ap, fmt);
    n = vsnprintf(a.text + a.len, room + 1, fmt, ap);
    va_end(ap);
    if (n > 0)
        a.len += std::min(static_cast<size_t>(n), room);
    a.text[a.len++] = '\n';
    a.text[a.len] = 0;
}
