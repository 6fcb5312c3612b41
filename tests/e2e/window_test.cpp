// window_test.cpp: the status window of the real server on a virtual X display:
// caption, fixed size, unchanging contents, the inert close box and keys, and
// the button that ends the server.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "imagecheck.h"
#include "version.h"

namespace {

using namespace std::chrono_literals;

const char *const CAPTION = "Tavrel vantor " VANTORD_VERSION;

bool intool(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos)
            end = p.size();
        std::string f = p.substr(start, end - start) + "/" + name;
        if (access(f.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Runs a tool with DISPLAY set and its stdout collected; gives the exit status,
// or -1 when it has not ended within 5 s (it is then killed): some tools wait
// forever for a window that has gone.
int runtool(const std::vector<std::string> &args, const std::string &display, std::string *out = nullptr)
{
    int po[2];
    if (pipe2(po, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        dup2(po[1], 1);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 2);
        std::vector<char *> av;
        for (auto &a : args)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execvp(av[0], av.data());
        _exit(127);
    }
    close(po[1]);
    if (pid < 0) {
        close(po[0]);
        return -1;
    }
    std::string got;
    bool late = false;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd pf{po[0], POLLIN, 0};
        if (poll(&pf, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[65536];
        ssize_t n = read(po[0], buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    close(po[0]);
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || late)
        return -1;
    if (out)
        *out = got;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// ---- The virtual display --------------------------------------------------------

struct xdisplay {
    pid_t pid = -1;
    std::string name; // ":N"
    Display *dpy = nullptr;
};

// A window that has gone is an answer, not a reason to end the test.
int ignorexerror(Display *, XErrorEvent *) { return 0; }

// Starts Xvfb on a display number of its own choosing (it writes the number
// to a pipe once it accepts connections), then connects to it.
bool startxvfb(xdisplay &x)
{
    int p[2];
    if (pipe(p) < 0)
        return false;
    x.pid = fork();
    if (x.pid == 0) {
        close(p[0]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string fd = std::to_string(p[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    std::string num;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (num.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd pf{p[0], POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0)
            continue;
        char c[16];
        ssize_t n = read(p[0], c, sizeof c);
        if (n <= 0)
            break;
        num.append(c, static_cast<size_t>(n));
    }
    close(p[0]);
    if (x.pid < 0 || num.find('\n') == std::string::npos)
        return false;
    x.name = ":" + num.substr(0, num.find('\n'));
    x.dpy = XOpenDisplay(x.name.c_str());
    XSetErrorHandler(ignorexerror);
    return x.dpy != nullptr;
}

void stopxvfb(xdisplay &x)
{
    if (x.dpy)
        XCloseDisplay(x.dpy);
    x.dpy = nullptr;
    if (x.pid > 0) {
        // An X server that does not end on SIGTERM within a few seconds (one
        // busy with a stuck client) must not hold the suite up: it is killed.
        kill(x.pid, SIGTERM);
        bool ended = false;
        for (int i = 0; i < 250 && !ended; i++) {
            ended = waitpid(x.pid, nullptr, WNOHANG) == x.pid;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            kill(x.pid, SIGKILL);
            waitpid(x.pid, nullptr, 0);
        }
    }
    x.pid = -1;
}

// Starts an X server for a suite that needs the tools named; why the suite
// must be skipped, or "" when the display is there.
std::string displayfor(xdisplay &x, std::initializer_list<const char *> tools, const char *packages)
{
    for (const char *t : tools)
        if (!intool(t))
            return std::string(t) + " is not installed (packages " + packages + ")";
    return startxvfb(x) ? "" : "Xvfb did not start";
}

// ---- Looking at the window --------------------------------------------------------

struct geometry {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const geometry &) const = default;
};

geometry geometryof(Display *d, Window w)
{
    Window root;
    int x, y;
    unsigned gw, gh, border, depth;
    geometry g;
    XSync(d, False);
    if (XGetGeometry(d, w, &root, &x, &y, &gw, &gh, &border, &depth))
        g = {x, y, static_cast<int>(gw), static_cast<int>(gh)};
    return g;
}

bool viewable(Display *d, Window w)
{
    XWindowAttributes a{};
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// The close box of a title bar: the window manager's polite request to close.
void sendclosebox(Display *d, Window w)
{
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        skipwhy = displayfor(x, {"Xvfb", "xdotool", "import"}, "xvfb, xdotool, imagemagick");
    }
    static void TearDownTestSuite() { stopxvfb(x); }

    void SetUp() override
    {
        if (!skipwhy.empty())
            GTEST_SKIP() << skipwhy;
        ASSERT_TRUE(startserver(s, {}, {"DISPLAY=" + x.name})) << readlog(s);
        win = findwindow();
        ASSERT_NE(win, 0u) << "no window captioned " << CAPTION;
        g = geometryof(x.dpy, win);
    }
    void TearDown() override { cleanup(s); }

    // Polls for the mapped window, by its caption.
    Window findwindow()
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        do {
            std::string out;
            if (runtool({"xdotool", "search", "--onlyvisible", "--name", "^Tavrel vantor 0\\.20$"}, x.name, &out) == 0)
                return static_cast<Window>(strtoul(out.c_str(), nullptr, 10));
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return 0;
    }

    // The window's pixels, once two captures in a row agree (it has drawn);
    // empty when it is not on the screen.
    std::string picture()
    {
        std::string last, cur;
        if (!viewable(x.dpy, win))
            return "";
        auto deadline = std::chrono::steady_clock::now() + 3s;
        runtool({"import", "-window", std::to_string(win), "rgb:-"}, x.name, &last);
        do {
            std::this_thread::sleep_for(50ms);
            runtool({"import", "-window", std::to_string(win), "rgb:-"}, x.name, &cur);
            if (!cur.empty() && cur == last)
                return cur;
            last = cur;
        } while (std::chrono::steady_clock::now() < deadline);
        return cur;
    }

    // The window's pixels once, eight bits a channel, red, green, blue.
    std::string rgb8()
    {
        std::string out;
        runtool({"import", "-window", std::to_string(win), "-depth", "8", "rgb:-"}, x.name, &out);
        return out;
    }

    void clickbutton()
    {
        // The button's centre: 75 of 150 units across, 89 of 105 down.
        int cx = g.w * 75 / 150, cy = g.h * 89 / 105;
        ASSERT_EQ(runtool({"xdotool", "mousemove", "--window", std::to_string(win), std::to_string(cx),
                           std::to_string(cy), "click", "1"},
                          x.name),
                  0);
    }

    // Proves the server still answers: open channel 15 and read its status line.
    void servesarequest()
    {
        sendbytes(s, openreq(15, "UI", false));
        ASSERT_EQ(recvbytes(s, 1), bytes{0x02});
        sendbytes(s, readreq(15, 255, true));
        bytes data;
        int end = -1;
        ASSERT_TRUE(readreply(s, data, end, true));
        EXPECT_EQ(std::string(data.begin(), data.end()), "73, VANTOR " VANTORD_VERSION " TAVREL,000,000,000,000\r");
        EXPECT_EQ(end, 0x42);
    }

    static void expectterminated(const server &s)
    {
        std::string log = readlog(s);
        ASSERT_GE(log.size(), 12u) << log;
        EXPECT_EQ(log.substr(log.size() - 12), "Terminated.\n") << log;
    }

    static inline xdisplay x;
    static inline std::string skipwhy;
    server s;
    Window win = 0;
    geometry g;
};

} // namespace

TEST_F(WindowTest, CaptionedFixedSizeInDialogUnits)
{
    char *name = nullptr;
    ASSERT_TRUE(XFetchName(x.dpy, win, &name));
    EXPECT_STREQ(name, CAPTION);
    XFree(name);

    // Position 50, 50 and size 150 x 105 in the same units: a quarter of the
    // character width across, an eighth of its height down.
    EXPECT_NEAR(g.w, 3 * g.x, 2) << g.x << "," << g.y << " " << g.w << "x" << g.h;
    EXPECT_NEAR(g.h * 50, 105 * g.y, 2 * 50) << g.x << "," << g.y << " " << g.w << "x" << g.h;
    double charw = g.w * 4.0 / 150, charh = g.h * 8.0 / 105;
    EXPECT_TRUE(charw >= 4 && charw <= 12) << "character width " << charw;
    EXPECT_TRUE(charh >= 9 && charh <= 20) << "character height " << charh;

    // A window manager is told the window has one size only.
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x.dpy, win, &hints, &supplied));
    ASSERT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
    EXPECT_EQ(hints.min_width, g.w);
    EXPECT_EQ(hints.max_width, g.w);
    EXPECT_EQ(hints.min_height, g.h);
    EXPECT_EQ(hints.max_height, g.h);

    // Without a window manager anyone may resize it; it takes its size back.
    std::string before = picture();
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(runtool({"xdotool", "windowsize", std::to_string(win), "400", "300"}, x.name), 0);
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (geometryof(x.dpy, win) != g && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(geometryof(x.dpy, win), g);

    // Serving changes nothing in it.
    servesarequest();
    EXPECT_TRUE(picture() == before) << "the window's contents changed or it has gone";
}

TEST_F(WindowTest, CloseBoxAndDialogKeysChangeNothing)
{
    ASSERT_EQ(runtool({"xdotool", "windowfocus", std::to_string(win)}, x.name), 0);
    std::string before = picture();
    ASSERT_FALSE(before.empty());
    sendclosebox(x.dpy, win);
    // Esc would cancel a dialog, Enter press its default button, alt+C or C
    // its mnemonic, Tab move the focus; here none of them means anything.
    ASSERT_EQ(runtool({"xdotool", "key", "--delay", "20", "Escape", "Return", "KP_Enter", "Tab", "c", "alt+c",
                       "shift+Tab"},
                      x.name),
              0);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(viewable(x.dpy, win));
    servesarequest();
    EXPECT_TRUE(picture() == before) << "the window's contents changed or it has gone";
    EXPECT_EQ(waitpid(s.pid, nullptr, WNOHANG), 0) << "the server ended";
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    expectterminated(s);
}

TEST_F(WindowTest, ButtonEndsServer)
{
    servesarequest();
    clickbutton();
    EXPECT_EQ(waitexit(s), 0);
    expectterminated(s);
    EXPECT_FALSE(viewable(x.dpy, win));
}

TEST_F(WindowTest, SignalsEndWindowedServer)
{
    // The first signal ends the fixture's server; a second server takes the other.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        if (sig == SIGINT) {
            cleanup(s);
            s = server{};
            ASSERT_TRUE(startserver(s, {}, {"DISPLAY=" + x.name}));
            ASSERT_NE(findwindow(), 0u);
        }
        EXPECT_EQ(stopserver(s, sig), 0);
        EXPECT_EQ(readlog(s), "zazerez " VANTORD_VERSION "\nready.\nTerminated.\n");
    }
}

TEST_F(WindowTest, ButtonInTheMiddleOfALongRead)
{
    sendbytes(s, openreq(15, "", false));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x02});
    // A block count of 0 asks for 65536 bytes. Taking only the first of them
    // leaves the server stuck on a full line, in the middle of the reply.
    sendbytes(s, readreq(15, 0, false));
    bytes head = recvbytes(s, 3);
    ASSERT_EQ(head, (bytes{0x00, 0xFF, 0xFF}));
    ASSERT_EQ(recvbytes(s, 1000).size(), 1000u);
    clickbutton();
    EXPECT_EQ(waitexit(s), 0);
    expectterminated(s);
    EXPECT_EQ(readlog(s).find("Read 65536 bytes at"), std::string::npos) << "the read was finished";
    // What the line still held is less than the rest of the block and its end flag.
    size_t rest = recvbytes(s, 65536, 200).size();
    EXPECT_LT(rest, 65536u - 1000u + 1u);
}

// A display that cannot be opened is no reason to stop: the server serves
// without a window until a signal ends it.
TEST(WindowNoDisplay, UnreachableDisplayServesWithoutWindow)
{
    int n = 200;
    struct stat st;
    while (n < 1000 && stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) == 0)
        n++;
    server s;
    ASSERT_TRUE(startserver(s, {}, {"DISPLAY=:" + std::to_string(n)})) << readlog(s);
    sendbytes(s, openreq(15, "I", true));
    EXPECT_EQ(recvbytes(s, 1), bytes{0x02});
    // The reply comes before the server is idle again: a signal in between
    // would end it before its "ready.".
    EXPECT_TRUE(waitlog(s, "Initialize\nready.\n")) << readlog(s);
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
    EXPECT_EQ(readlog(s), "zazerez " VANTORD_VERSION "\nready.\nOpen [15]: \"I\": Initialize\nready.\nTerminated.\n");
    cleanup(s);
}

// ---- The status area ----------------------------------------------------------------

namespace {

// A text property of a window, "" when it has none.
std::string textproperty(Display *d, Window w, const char *name)
{
    Atom prop = XInternAtom(d, name, False), type;
    int format;
    unsigned long n, after;
    unsigned char *data = nullptr;
    std::string got;
    if (XGetWindowProperty(d, w, prop, 0, 4096, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data && format == 8)
        got.assign(reinterpret_cast<char *>(data), n);
    if (data)
        XFree(data);
    return got;
}

// Polls the status area's text until it holds every one of needles.
bool waitarea(Display *d, Window w, const std::vector<std::string> &needles, std::string &got)
{
    auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
        got = textproperty(d, w, "_VANTORD_STATUS");
        bool all = true;
        for (auto &n : needles)
            all = all && got.find(n) != std::string::npos;
        if (all)
            return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The bar's fill in an RGB picture w pixels wide: its pixels, and the light
// ones inside it, the count drawn over the fill where it reads. The fill is
// the window's one coloured area (FLTK's selection colour), all else grey.
struct fillseen {
    int pixels = 0, light = 0;
};

fillseen barfill(const std::string &rgb, int w)
{
    fillseen seen;
    if (w <= 0 || rgb.size() < 3u * static_cast<size_t>(w))
        return seen;
    int h = static_cast<int>(rgb.size() / 3 / static_cast<size_t>(w));
    auto px = [&](int x, int y) { return reinterpret_cast<const unsigned char *>(rgb.data()) + 3 * (y * w + x); };
    std::map<uint32_t, int> colours;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const unsigned char *p = px(x, y);
            if (std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 60)
                colours[(p[0] << 16) | (p[1] << 8) | p[2]]++;
        }
    if (colours.empty())
        return seen;
    uint32_t fill = std::max_element(colours.begin(), colours.end(), [](auto &a, auto &b) {
                        return a.second < b.second;
                    })->first;
    int x0 = w, x1 = -1, y0 = h, y1 = -1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const unsigned char *p = px(x, y);
            if (static_cast<uint32_t>((p[0] << 16) | (p[1] << 8) | p[2]) == fill) {
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
        }
    seen.pixels = colours[fill];
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) {
            const unsigned char *p = px(x, y);
            seen.light += p[0] > 160 && p[1] > 160 && p[2] > 160;
        }
    return seen;
}

void writesized(const std::string &dir)
{
    FILE *f = fopen((dir + "/game,prg").c_str(), "we");
    for (int i = 0; i < 1000; i++)
        fputc(i & 0xFF, f);
    fclose(f);
}

} // namespace

TEST_F(WindowTest, StatusAreaShowsRequestsTransfersAndThePort)
{
    // The fixture's window has no area: nothing is published for it.
    EXPECT_EQ(textproperty(x.dpy, win, "_VANTORD_STATUS"), "");
    geometry plain = g;
    cleanup(s);
    s = server{};
    s.prepare = writesized;
    ASSERT_TRUE(startserver(s, {"--status-area"}, {"DISPLAY=" + x.name})) << readlog(s);
    win = findwindow();
    ASSERT_NE(win, 0u);
    // The area lies below the window as it is without it.
    g = geometryof(x.dpy, win);
    EXPECT_EQ(g.w, plain.w);
    EXPECT_GT(g.h, plain.h);

    std::string got;
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(s.dir.c_str(), real));
    // A serial device (here a pty's slave by its link) is a port, named by its path.
    EXPECT_TRUE(waitarea(x.dpy, win,
                         {"Port: " + s.link + "\n", std::string("Directory: ") + real + "\n", "Last: nothing yet"}, got))
        << got;

    // A load: the bytes so far of the file's size, the count readable over
    // the bar's fill (light on the fill's dark colour).
    sendbytes(s, openreq(0, "GAME", true));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x00});
    sendbytes(s, readreq(0, 900, true));
    bytes data;
    int end = -1;
    ASSERT_TRUE(readreply(s, data, end, true));
    EXPECT_TRUE(waitarea(x.dpy, win, {"Loading GAME\n900 of 1,000 bytes"}, got)) << got;
    EXPECT_GT(barfill(rgb8(), g.w).light, 0) << "the count is not readable over the fill";
    sendbytes(s, closereq(0, true));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x00});
    EXPECT_TRUE(waitarea(x.dpy, win, {"Last: loaded GAME, 900 bytes\n"}, got)) << got;

    // A save: its size is not known before its end.
    sendbytes(s, openreq(1, "NOTE", true));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x04});
    bytes block(100, 'x');
    bytes req = writereq(1, block, true);
    req.insert(req.end(), block.begin(), block.end());
    req.push_back(crc8of(block));
    req.push_back(0x00);
    sendbytes(s, req);
    ASSERT_EQ(recvbytes(s, 2), (bytes{0x00, 0x00}));
    EXPECT_TRUE(waitarea(x.dpy, win, {"Saving NOTE\n100 bytes"}, got)) << got;
    // It moves a block of fill along the bar as its bytes come.
    EXPECT_GT(barfill(rgb8(), g.w).pixels, 0) << "a save shows no fill";
    sendbytes(s, closereq(1, true));
    ASSERT_EQ(recvbytes(s, 1), bytes{0x00});
    // No transfer is under way once the channel is closed; the save is the last thing done.
    EXPECT_TRUE(waitarea(x.dpy, win, {"Last: saved NOTE, 100 bytes\n"}, got)) << got;
    EXPECT_EQ(got.substr(got.size() - 1), "\n") << got;

    // An entered image is where the client is, until it leaves it.
    ASSERT_TRUE(buildimage(s.dir, "t.d64", 64, {}));
    auto command = [&](const std::string &text) {
        sendbytes(s, openreq(15, text, true));
        ASSERT_EQ(recvbytes(s, 1), bytes{0x02});
    };
    command("CD:T");
    EXPECT_TRUE(waitarea(x.dpy, win, {std::string("Image: ") + real + "/t.d64\n"}, got)) << got;
    command("CD:\x5F");
    EXPECT_TRUE(waitarea(x.dpy, win, {std::string("Directory: ") + real + "\n"}, got)) << got;

    unplug(s);
    EXPECT_TRUE(waitarea(x.dpy, win, {"Port lost, waiting for it: " + s.link + "\n"}, got)) << got;
    ASSERT_TRUE(replug(s));
    EXPECT_TRUE(waitarea(x.dpy, win, {"Port back: " + s.link + "\n"}, got)) << got;
    servesarequest();
    EXPECT_TRUE(waitarea(x.dpy, win, {"Last: command UI\n"}, got)) << got;
    EXPECT_EQ(stopserver(s, SIGTERM), 0);
}

// On the server's own pty and on TCP, clients come and go: between them the
// area waits for the next, naming what a client opens, and says what the
// last one did in a user's words.
TEST_F(WindowTest, StatusAreaOnAVirtualLineWaitsForClients)
{
    cleanup(s);
    for (const char *kind : {"pty", "tcp"}) {
        SCOPED_TRACE(kind);
        s = server{};
        std::string where;
        std::string device = std::string(kind) == "pty" ? "pty:line" : "tcp:0";
        ASSERT_TRUE(startowned(s, device, where, {"--status-area"}, {"DISPLAY=" + x.name})) << readlog(s);
        win = findwindow();
        ASSERT_NE(win, 0u);
        const std::string line = std::string(kind) == "pty" ? s.dir + "/line" : "tcp:" + where;
        std::string got;
        EXPECT_TRUE(waitarea(x.dpy, win, {"Waiting for a client: " + line + "\n", "Last: nothing yet"}, got)) << got;

        // The file to save, outside the served directory.
        const std::string local = s.dir + ".game";
        FILE *f = fopen(local.c_str(), "we");
        for (int i = 0; i < 3000; i++)
            fputc(i & 0xFF, f);
        fclose(f);
        vantorrun r;
        ASSERT_TRUE(spawnvantor(r, {"-d", line, "put", local, "game"}, s.dir));
        std::string out, err;
        EXPECT_EQ(finishvantor(r, out, err), 0) << err;
        EXPECT_TRUE(waitarea(x.dpy, win, {"Waiting for a client: " + line + "\n", "Last: saved GAME, 3,000 bytes"},
                             got))
            << got;
        EXPECT_EQ(got.find("lost"), std::string::npos) << got;
        EXPECT_EQ(stopserver(s, SIGTERM), 0);
        cleanup(s);
        unlink(local.c_str());
    }
}

// ---- Start-up errors in a box -------------------------------------------------------

namespace {

// A vantord started with the display, its stderr on a pipe.
struct started {
    pid_t pid = -1;
    int errfd = -1;
    std::string dir;
};

started launch(const std::vector<std::string> &args, const std::string &display)
{
    started p;
    char tmpl[] = "/tmp/vantord-box-XXXXXX";
    p.dir = mkdtemp(tmpl);
    int pe[2];
    if (pipe2(pe, O_CLOEXEC) < 0)
        return p;
    std::vector<std::string> argv = {VANTORD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    p.pid = fork();
    if (p.pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(pe[1], 2);
        if (chdir(p.dir.c_str()) != 0)
            _exit(127);
        execv(argv[0].c_str(), cstrings(argv).data());
        _exit(127);
    }
    close(pe[1]);
    p.errfd = pe[0];
    return p;
}

// The exit status, or -1 when it has not ended within ms (it is then killed).
int waitended(started &p, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int st = 0;
    while (waitpid(p.pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(p.pid, SIGKILL);
            waitpid(p.pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// What the ended process wrote on stderr.
std::string errtext(started &p)
{
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(p.errfd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(p.errfd);
    std::filesystem::remove_all(p.dir);
    return got;
}

} // namespace

class ErrorBoxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        skipwhy = displayfor(x, {"Xvfb", "xdotool"}, "xvfb, xdotool");
    }
    static void TearDownTestSuite() { stopxvfb(x); }
    void SetUp() override
    {
        if (!skipwhy.empty())
            GTEST_SKIP() << skipwhy;
    }

    // The box, by its title; 0 when none is shown within ms.
    Window findbox(int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            std::string out;
            if (runtool({"xdotool", "search", "--onlyvisible", "--name", "^vantord$"}, x.name, &out) == 0)
                return static_cast<Window>(strtoul(out.c_str(), nullptr, 10));
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return 0;
    }

    static inline xdisplay x;
    static inline std::string skipwhy;
};

TEST_F(ErrorBoxTest, StartUpErrorsWaitInABoxUntilItsButton)
{
    struct boxcase {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string closing = "Try `zazerez --help' or `zazerez --usage' for more information.\n";
    const boxcase cases[] = {
        // The port's failure with its second line, the reason.
        {{"-d", "/nonexistent/tty"}, "Unable to configure the serial port\n/nonexistent/tty: No such file or directory\n"},
        {{"-x"}, "Usage: vantord [OPTION...]\n" + closing},
        {{"-d", "pty", "-l", "/nonexistent/dir/x.log"}, "*Opening logfile '/nonexistent/dir/x.log'"},
        {{"--root", "/nonexistent/dir"}, "Opening the served directory '/nonexistent/dir': No such file or directory\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--error-box"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        started p = launch(args, x.name);
        ASSERT_GT(p.pid, 0);
        Window box = findbox(5000);
        ASSERT_NE(box, 0u) << "no box";
        std::string shown = textproperty(x.dpy, box, "_VANTORD_MESSAGE");
        // The box waits for its button: the process has not ended.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(waitpid(p.pid, nullptr, WNOHANG), 0) << "ended with the box still up";
        ASSERT_EQ(runtool({"xdotool", "windowfocus", "--sync", std::to_string(box)}, x.name), 0);
        ASSERT_EQ(runtool({"xdotool", "key", "Return"}, x.name), 0);
        EXPECT_EQ(waitended(p, 5000), 1);
        std::string err = errtext(p);
        if (c.err[0] == '*')
            EXPECT_NE(err.find(c.err.substr(1)), std::string::npos) << err;
        else
            EXPECT_EQ(err, c.err);
        // The box said what stderr says.
        EXPECT_EQ(shown + "\n", err);
    }
}

TEST_F(ErrorBoxTest, WithoutTheOptionNoBoxAndAnEndAtOnce)
{
    started p = launch({"-d", "/nonexistent/tty"}, x.name);
    ASSERT_GT(p.pid, 0);
    // A box would hold the process until its button: it ends on its own.
    EXPECT_EQ(waitended(p, 5000), 1);
    EXPECT_EQ(findbox(300), 0u);
    EXPECT_EQ(errtext(p), "Unable to configure the serial port\n/nonexistent/tty: No such file or directory\n");
}
