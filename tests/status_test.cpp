// status_test.cpp: the status area's words, from what the worker records in
// the live block as it serves.
#include <gtest/gtest.h>

#include <functional>

#include "link/live.h"
#include "shell/status.h"

namespace {

const lineinfo SERIAL{false, "/dev/ttyUSB0"}, PTY{true, "/home/me/line"}, TCP{true, "tcp:127.0.0.1:6400"};

// A close as the server makes it: the request, then its outcome.
void closech(int ch, bool ok)
{
    live_request(LIVE_CLOSE, ch, 0);
    live_closed(ch, ok);
}

areatext after(const std::function<void()> &requests, const lineinfo &line)
{
    live_reset();
    requests();
    livesnap l{};
    EXPECT_TRUE(live_read(l));
    areatext t = describe(l, "/home/me", line);
    live_reset();
    return t;
}

} // namespace

// What a user did, in a user's words: the file by the name typed, without
// replace mark, drive, type or mode; counts with their thousands.
TEST(StatusWords, TheLastThingDone)
{
    struct wcase {
        const char *what;
        std::function<void()> requests;
        const char *last;
    } cases[] = {
        {"nothing", [] {}, "Last: nothing yet"},
        {"a save",
         [] {
             live_open(1, "@0:GAME,P,W");
             live_request(LIVE_WRITE, 1, 2000);
             live_request(LIVE_WRITE, 1, 1000);
             closech(1, true);
             // The status read that follows is nothing a user did.
             live_open(15, "");
             live_request(LIVE_READ, 15, 23);
             closech(15, true);
         },
         "Last: saved GAME, 3,000 bytes"},
        {"a save whose close failed",
         [] {
             live_open(1, "BIG");
             live_request(LIVE_WRITE, 1, 1234567);
             closech(1, false);
         },
         "Last: saving BIG failed, 1,234,567 bytes"},
        {"a load",
         [] {
             live_open(0, "0:PAC*");
             live_request(LIVE_READ, 0, 1);
             closech(0, true);
         },
         "Last: loaded PAC*, 1 byte"},
        {"a load of nothing (no such file)",
         [] {
             live_open(0, "NOSUCH");
             live_request(LIVE_READ, 0, 0);
             closech(0, true);
         },
         "Last: nothing yet"},
        {"a listing",
         [] {
             live_open(0, "$");
             live_request(LIVE_READ, 0, 300);
             closech(0, true);
         },
         "Last: listed the directory"},
        {"a disk command", [] { live_open(15, "CD:GAMES"); }, "Last: command CD:GAMES"},
        {"a save renamed into place once whole",
         [] {
             live_open(1, "/SUB/:GAME.PART,S");
             live_request(LIVE_WRITE, 1, 3000);
             closech(1, true);
             live_open(15, "");
             closech(15, true);
             live_open(15, "R/SUB/:GAME=GAME.PART,S");
         },
         "Last: saved GAME, 3,000 bytes"},
        {"a rename of another file",
         [] {
             live_open(1, "GAME.PART");
             live_request(LIVE_WRITE, 1, 3000);
             closech(1, true);
             live_open(15, "R:NEW=OLD");
         },
         "Last: command R:NEW=OLD"},
        {"shifted letters as the client shows them",
         [] {
             live_open(1, "\xc8\x45\x4c\x4c\x4f");
             live_request(LIVE_WRITE, 1, 5);
             closech(1, true);
         },
         "Last: saved hELLO, 5 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        areatext t = after(c.requests, SERIAL);
        EXPECT_EQ(t.last, c.last);
        EXPECT_FALSE(t.bar);
    }
}

TEST(StatusWords, TransfersUnderWay)
{
    areatext load = after(
        [] {
            live_open(0, "GAME");
            live_total(0, 3000000);
            live_request(LIVE_READ, 0, 132032);
        },
        SERIAL);
    EXPECT_EQ(load.last, "Loading GAME");
    EXPECT_EQ(load.moved, "132,032 of 3,000,000 bytes");
    EXPECT_TRUE(load.bar && !load.saving);
    areatext save = after(
        [] {
            live_open(1, "NOTE,S,W");
            live_request(LIVE_WRITE, 1, 100);
        },
        SERIAL);
    EXPECT_EQ(save.last, "Saving NOTE");
    EXPECT_EQ(save.moved, "100 bytes");
    EXPECT_TRUE(save.bar && save.saving);
}

// A virtual line's clients come and go: between them it waits for the next.
// A serial port that goes away is lost, as a cable is.
TEST(StatusWords, TheLine)
{
    struct lcase {
        const lineinfo &line;
        std::function<void()> events;
        const char *port;
    } cases[] = {
        {PTY, [] {}, "Waiting for a client: /home/me/line"},
        {PTY, [] { live_open(15, ""); }, "Client connected: /home/me/line"},
        {PTY, [] { live_open(15, ""), live_port(LIVE_LOST); }, "Waiting for a client: /home/me/line"},
        {PTY, [] { live_port(LIVE_LOST), live_port(LIVE_BACK); }, "Client connected: /home/me/line"},
        {TCP, [] { live_port(LIVE_LOST); }, "Waiting for a client: tcp:127.0.0.1:6400"},
        {SERIAL, [] {}, "Port: /dev/ttyUSB0"},
        {SERIAL, [] { live_port(LIVE_LOST); }, "Port lost, waiting for it: /dev/ttyUSB0"},
        {SERIAL, [] { live_port(LIVE_LOST), live_port(LIVE_BACK); }, "Port back: /dev/ttyUSB0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(after(c.events, c.line).port, c.port);
}

TEST(StatusWords, Grouped)
{
    const std::pair<uint64_t, const char *> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {65536, "65,536"}, {1234567, "1,234,567"}};
    for (const auto &[n, s] : cases)
        EXPECT_EQ(grouped(n), s);
}
