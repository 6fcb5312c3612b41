// progress.cpp: the progress line of a transfer, on stderr when it is a terminal.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "client/client.h"

namespace {

// A line redrawn more often than this only flickers.
constexpr int64_t REDRAW_MS = 250;

// Taken from the steady clock, so setting the system time cannot disturb rates or redraws. Only
// differences between two values mean anything.
int64_t nowms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Plain bytes get no decimals, larger units one: 1536 gives "1.5 KiB". Beyond GiB the number just
// grows.
std::string amount(double b)
{
    const char *unit[] = {"B", "KiB", "MiB", "GiB"};
    int u = 0;
    while (b >= 1024 && u < 3) {
        b /= 1024;
        u++;
    }
    char s[32];
    snprintf(s, sizeof s, u ? "%.1f %s" : "%.0f %s", b, unit[u]);
    return s;
}

// 65 gives "1:05" and 3725 gives "1:02:05".
std::string clock(int64_t seconds)
{
    char s[32];
    if (seconds >= 3600)
        snprintf(s, sizeof s, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                 static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        snprintf(s, sizeof s, "%lld:%02lld", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
    return s;
}

void draw(progress &p, int64_t now)
{
    std::string t = progresstext(p.done, p.total, now - p.startms);
    if (p.all)
        t = progressline(p.label, t, p.all->done, p.all->total);
    else if (!p.label.empty())
        t = p.label + "  " + t;
    // The trailing blanks wipe what a longer earlier line left behind.
    fprintf(stderr, "\r%s   ", t.c_str());
    fflush(stderr);
    p.drawnms = now;
}

} // namespace

std::string progresstext(uint64_t done, uint64_t total, int64_t elapsedms)
{
    std::string t = amount(static_cast<double>(done));
    // A total of 0 means the size is unknown: no percentage, no time left, and no division by
    // zero.
    if (total)
        t += " / " + amount(static_cast<double>(total)) + "  " + std::to_string(done * 100 / total) + "%";
    double rate = elapsedms > 0 ? done * 1000.0 / elapsedms : 0;
    t += "  " + (rate > 0 ? amount(rate) : std::string("-")) + "/s";
    // With 1 MiB of 4 done after 2000 ms the average rate is 524288 bytes a second, so 3145728 /
    // 524288 gives "0:06 left". The comparison keeps the unsigned difference from wrapping when
    // more arrives than total announced.
    if (total && rate > 0)
        t += "  " + clock(static_cast<int64_t>((total > done ? total - done : 0) / rate + 0.5)) + " left";
    else if (total)
        t += "  --:-- left";
    return t;
}

std::string progressline(const std::string &label, const std::string &figures, uint64_t alldone,
                         uint64_t alltotal)
{
    // Built by appending: GCC 12 at -O3 warns of a false overlap in
    // " " + std::string.
    std::string t = label + "  " + figures + "  | all " + amount(static_cast<double>(alldone));
    if (alltotal) {
        t += " ";
        t += std::to_string(alldone * 100 / alltotal);
        t += "%";
    }
    return t;
}

// all is kept as a pointer, so it must outlive p; its total is the caller's to set.
void progress_start(progress &p, uint64_t total, const std::string &label, progress *all)
{
    p = progress{};
    p.shown = isatty(STDERR_FILENO);
    p.total = total;
    p.label = label;
    p.all = all;
    p.startms = nowms();
    if (p.shown)
        draw(p, p.startms);
}

void progress_add(progress &p, uint64_t n)
{
    // Both counts advance even when nothing is shown, and before the redraw, so the line drawn
    // includes these bytes.
    p.done += n;
    if (p.all)
        p.all->done += n;
    if (!p.shown)
        return;
    int64_t now = nowms();
    if (now - p.drawnms >= REDRAW_MS)
        draw(p, now);
}

void progress_end(progress &p)
{
    if (!p.shown)
        return;
    // Draws regardless of REDRAW_MS so that the final figures stay on screen. Clearing shown makes
    // a second call do nothing.
    draw(p, nowms());
    fputc('\n', stderr);
    p.shown = false;
}
