// window.cpp: the status window; every FLTK call of the server lives here.
#include "shell/window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/live.h"
#include "link/ports.h"
#include "shell/status.h"
#include "version.h"

namespace {

// ---- The dialog template ----------------------------------------------------

constexpr const char *CAPTION = "Tavrel vantor " VANTORD_VERSION;

// Control ids; IDCANCEL is what the close box and Esc would ask for.
enum : int { IDCANCEL = 2, IDC_CLOSE = 1000, IDC_GROUP = -1 };

enum ctlkind { CTL_TEXT, CTL_BUTTON, CTL_GROUP };

// Positions and sizes in dialog units.
struct control {
    int id;
    ctlkind kind;
    int x, y, w, h;
    const char *text;
};

// Template order is also the keyboard focus order. FLTK reads '@' in a label
// as a symbol, so no text here may hold one.
const control controls[] = {
    {102, CTL_TEXT, 8, 10, 120, 8, "BRONWEL 0.90 Tavrel fileserver"},
    {103, CTL_TEXT, 8, 18, 140, 8, "Written by the vantord developers"},
    {104, CTL_TEXT, 8, 26, 140, 8, "after the BRONWEL serial drive design"},
    {105, CTL_TEXT, 8, 34, 120, 8, "https://vantord.example.org/"},
    {106, CTL_TEXT, 8, 50, 140, 8, "Free software under the MIT licence;"},
    {107, CTL_TEXT, 8, 58, 140, 8, "see the file LICENSE for the terms."},
    {IDC_CLOSE, CTL_BUTTON, 45, 80, 60, 18, "&Close Tavrel"},
    {IDC_GROUP, CTL_GROUP, 3, 2, 144, 70, nullptr},
};

constexpr int DLG_X = 50, DLG_Y = 50, DLG_W = 150, DLG_H = 105;
// With the status area: the window grows by it, below the button.
constexpr int AREA_Y = 102, AREA_H = 46, AREA_DLG_H = 151;
constexpr int FONT_POINTS = 8;

// The X server's logical resolution when it reports none worth believing.
constexpr float DEFAULT_DPI = 96.0f;

// ---- Dialog units -----------------------------------------------------------

// Pixels per four horizontal and per eight vertical dialog units: the font's
// average character width and its character height.
int basex = 6, basey = 13;
int fontpx = 11;

// Dialog units to the nearest pixel, halves rounded up.
int dlgx(int units) { return (units * basex * 2 + 4) / 8; }
int dlgy(int units) { return (units * basey * 2 + 8) / 16; }

// An 8-point sans-serif font in pixels, and the dialog base units it gives.
void measurefont()
{
    float hdpi = 0, vdpi = 0;
    Fl::screen_dpi(hdpi, vdpi);
    if (!(vdpi >= 48.0f && vdpi <= 480.0f))
        vdpi = DEFAULT_DPI;
    fontpx = static_cast<int>(std::lround(FONT_POINTS * vdpi / 72.0f));
    fl_font(FL_HELVETICA, fontpx);
    // The average width is taken over the 52 letters, rounded.
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    double w = fl_width(letters);
    basex = static_cast<int>((w + 26) / 52);
    basey = fl_height();
    if (basex < 1)
        basex = 1;
    if (basey < 1)
        basey = 1;
}

// ---- The window procedure -----------------------------------------------------

enum dlgmsg { DLG_INIT, DLG_COMMAND };

Fl_Window *win = nullptr;
bool quit = false;  // the button was pressed
bool woken = false; // the wake descriptor became readable

// Handles a message of the dialog; false leaves it to the default, which for
// this window is to do nothing at all.
bool MyDlgProc(dlgmsg msg, int param)
{
    switch (msg) {
    case DLG_INIT:
        return true;
    case DLG_COMMAND:
        if (param != IDC_CLOSE)
            return false;
        quit = true;
        win->hide();
        return true;
    }
    return false;
}

// The default push button: a plain button with the dark outline that marks
// it as the default. Its mnemonic and Enter do nothing, since the window has
// no dialog keyboard handling; Space still presses it while it has focus, as
// any focused button does.
class defbutton : public Fl_Button {
public:
    defbutton(int x, int y, int w, int h, const char *l) : Fl_Button(x, y, w, h, l) {}
    int handle(int event) override
    {
        if (event == FL_SHORTCUT)
            return 0;
        return Fl_Button::handle(event);
    }
    void draw() override
    {
        Fl_Button::draw();
        fl_color(FL_BLACK);
        fl_rect(x(), y(), w(), h());
    }
};

// A window that keeps its size even where no window manager enforces the
// size hints.
class fixedwindow : public Fl_Window {
public:
    fixedwindow(int x, int y, int w, int h, const char *l) : Fl_Window(x, y, w, h, l), fw(w), fh(h) {}
    void resize(int x, int y, int w, int h) override
    {
        Fl_Window::resize(x, y, w, h);
        if ((w != fw || h != fh) && shown())
            Fl::add_timeout(0.0, restore, this);
    }

private:
    static void restore(void *p)
    {
        auto *self = static_cast<fixedwindow *>(p);
        if (self->shown() && (self->w() != self->fw || self->h() != self->fh))
            self->size(self->fw, self->fh);
    }
    int fw, fh;
};

// A button's callback carries its control id.
void oncommand(Fl_Widget *, void *id)
{
    MyDlgProc(DLG_COMMAND, static_cast<int>(reinterpret_cast<intptr_t>(id)));
}

// The close box and Esc both reach the window's callback; neither is handled.
void onwindow(Fl_Widget *, void *) { MyDlgProc(DLG_COMMAND, IDCANCEL); }

void onwake(int, void *) { woken = true; }

// ---- The status area ------------------------------------------------------------

// Redraws at most this often; the worker never waits for it.
constexpr double AREA_TICK_S = 0.25;

class areawidget : public Fl_Widget {
public:
    areawidget(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}
    areatext shown;
    void draw() override
    {
        fl_push_clip(x(), y(), w(), h());
        fl_color(FL_BACKGROUND_COLOR);
        fl_rectf(x(), y(), w(), h());
        fl_font(FL_HELVETICA, fontpx);
        fl_color(FL_FOREGROUND_COLOR);
        int line = dlgy(9), left = x() + dlgx(5), width = w() - dlgx(10);
        const std::string *lines[] = {&shown.port, &shown.place, &shown.last};
        for (int i = 0; i < 3; i++)
            drawfitted(*lines[i], left, y() + dlgy(4) + i * line, width, dlgy(8));
        if (shown.bar)
            drawbar(left, y() + dlgy(4) + 3 * line, width, dlgy(8));
        fl_pop_clip();
    }

private:
    // The bar: a load's fill grows to its size; a save, whose size is not
    // known before its end, moves a block to and fro as its bytes come. The
    // count is drawn over both, in the colour that reads on each part.
    void drawbar(int left, int by, int width, int bh)
    {
        fl_draw_box(FL_DOWN_BOX, left, by, width, bh, FL_BACKGROUND2_COLOR);
        int inner = width - 4, from = 0, fill = 0;
        if (shown.saving) {
            constexpr uint64_t STEP = 2048; // bytes per step of the block
            int block = inner / 5, span = inner - block, steps = 10;
            int at = span > 0 ? static_cast<int>((shown.done / STEP) % static_cast<uint64_t>(2 * steps)) : 0;
            from = span * (at <= steps ? at : 2 * steps - at) / steps;
            fill = block;
        } else if (shown.total) {
            fill = static_cast<int>(inner * (shown.done < shown.total ? shown.done : shown.total) / shown.total);
        }
        const char *text = shown.moved.c_str();
        fl_color(FL_FOREGROUND_COLOR);
        fl_draw(text, left, by, width, bh, FL_ALIGN_CENTER, nullptr, 0);
        if (fill <= 0)
            return;
        fl_push_clip(left + 2 + from, by + 2, fill, bh - 4);
        fl_color(FL_SELECTION_COLOR);
        fl_rectf(left + 2 + from, by + 2, fill, bh - 4);
        fl_color(fl_contrast(FL_FOREGROUND_COLOR, FL_SELECTION_COLOR));
        fl_draw(text, left, by, width, bh, FL_ALIGN_CENTER, nullptr, 0);
        fl_pop_clip();
    }

    // A line too long for the area keeps its end, where a path's last
    // directories are.
    static void drawfitted(const std::string &s, int x, int y, int w, int h)
    {
        std::string t = s;
        if (fl_width(t.c_str()) > w) {
            size_t colon = t.find(": ");
            std::string head = colon == std::string::npos ? "" : t.substr(0, colon + 2);
            std::string tail = t.substr(head.size());
            // No more than this ever fits, so the search starts there.
            if (tail.size() > 200)
                tail.erase(0, tail.size() - 200);
            while (!tail.empty() && fl_width((head + "..." + tail).c_str()) > w)
                tail.erase(0, 1);
            t = head + "..." + tail;
        }
        fl_draw(t.c_str(), x, y, w, h, FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP, nullptr, 0);
    }
};

areawidget *area = nullptr;
// The line the area names, taken once the port is open.
lineinfo arealine;

// The area's text also goes into a property of the window, where scripts
// and tests can read what it shows.
void publish(const areatext &t)
{
    if (!win || !win->shown())
        return;
    std::string all = t.port + "\n" + t.place + "\n" + t.last + "\n" + t.moved;
    Atom prop = XInternAtom(fl_display, "_VANTORD_STATUS", False);
    XChangeProperty(fl_display, fl_xid(win), prop, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(all.data()), static_cast<int>(all.size()));
}

void ontick(void *)
{
    livesnap l{};
    if (!live_read(l)) {
        Fl::repeat_timeout(AREA_TICK_S, ontick);
        return;
    }
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        snprintf(cwd, sizeof cwd, "?");
    areatext t = describe(l, cwd, arealine);
    if (!(t == area->shown)) {
        area->shown = t;
        area->redraw();
        publish(t);
    }
    Fl::repeat_timeout(AREA_TICK_S, ontick);
}

// FLTK ends the process when it cannot open its display, so the display is
// opened here first and handed over; without one the server serves anyway.
bool opendisplay()
{
    const char *name = getenv("DISPLAY");
    if (!name || !*name)
        return false;
    Display *d = XOpenDisplay(name);
    if (!d)
        return false;
    fl_open_display(d);
    return true;
}

} // namespace

#ifdef __SANITIZE_ADDRESS__
// FLTK's font lookup through Xft keeps fontconfig match patterns that nothing
// frees before the process ends; the leak checker is told, and only of those.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
// Nor is the count of what the list matched printed: after a start-up error
// stderr must say what it would say without the checker.
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
#endif

bool window_create(bool statusarea)
{
    // A missing display only means serving without a window.
    if (!opendisplay())
        return false;
    measurefont();

    win = new fixedwindow(dlgx(DLG_X), dlgy(DLG_Y), dlgx(DLG_W), dlgy(statusarea ? AREA_DLG_H : DLG_H), CAPTION);
    win->xclass("vantord");
    for (const control &c : controls) {
        int x = dlgx(c.x), y = dlgy(c.y), w = dlgx(c.w), h = dlgy(c.h);
        switch (c.kind) {
        case CTL_TEXT: {
            auto *b = new Fl_Box(x, y, w, h, c.text);
            b->box(FL_NO_BOX);
            b->labelfont(FL_HELVETICA);
            b->labelsize(fontpx);
            b->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_CLIP);
            break;
        }
        case CTL_BUTTON: {
            auto *b = new defbutton(x, y, w, h, c.text);
            b->labelfont(FL_HELVETICA);
            b->labelsize(fontpx);
            b->callback(oncommand, reinterpret_cast<void *>(static_cast<intptr_t>(c.id)));
            break;
        }
        case CTL_GROUP: {
            // The frame's top edge runs through the middle of the (empty)
            // caption line.
            int top = y + basey / 2;
            auto *b = new Fl_Box(x, top, w, h - (top - y));
            b->box(FL_ENGRAVED_FRAME);
            break;
        }
        }
    }
    if (statusarea) {
        // A client on this machine reaches a virtual line by the name it is
        // given (the link, the pty, tcp:HOST:PORT); a serial port is named
        // by its device.
        char target[PATH_MAX + 8];
        arealine.isvirtual = port_target(target, sizeof target);
        arealine.name = arealine.isvirtual ? target : port_where();
        auto *frame = new Fl_Box(dlgx(3), dlgy(AREA_Y), dlgx(144), dlgy(AREA_H));
        frame->box(FL_ENGRAVED_FRAME);
        area = new areawidget(dlgx(4), dlgy(AREA_Y) + 2, dlgx(142), dlgy(AREA_H) - 4);
    }
    win->end();
    win->size_range(win->w(), win->h(), win->w(), win->h());
    win->callback(onwindow);
    MyDlgProc(DLG_INIT, 0);
    win->show();
    if (area) {
        // The first picture at once, then a few a second.
        area->shown = areatext{};
        Fl::add_timeout(0.0, ontick);
    }
    Fl::flush();
    return true;
}

void window_errorbox(const char *text)
{
    if (!fl_display && !opendisplay())
        return;
    // A label reads '@' as the start of a symbol; "@@" is the character.
    std::string t;
    for (const char *p = text; *p; p++)
        t += *p == '@' ? std::string("@@") : std::string(1, *p);
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    fl_message_title("vantord");
    // Its text goes into a property of the box as well, as the status area's does.
    static std::string boxtext;
    boxtext = t;
    Fl::add_timeout(0.0, [](void *) {
        Fl_Window *box = fl_message_icon() ? fl_message_icon()->window() : nullptr;
        if (!box || !box->shown())
            return;
        Atom prop = XInternAtom(fl_display, "_VANTORD_MESSAGE", False);
        XChangeProperty(fl_display, fl_xid(box), prop, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(boxtext.data()), static_cast<int>(boxtext.size()));
    });
    fl_alert("%s", t.c_str());
}

bool window_run(int wakefd)
{
    quit = false;
    woken = false;
    Fl::add_fd(wakefd, FL_READ, onwake);
    while (!quit && !woken)
        Fl::wait();
    Fl::remove_fd(wakefd);
    // Sends the hiding to the display before shutdown begins.
    Fl::flush();
    return quit;
}
