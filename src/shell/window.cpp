// window.cpp: the status window; every FLTK call of the server lives here.
#include "shell/window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <cmath>
#include <cstdint>
#include <cstdlib>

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
#endif

bool window_create()
{
    // A missing display only means serving without a window.
    if (!opendisplay())
        return false;
    measurefont();

    win = new fixedwindow(dlgx(DLG_X), dlgy(DLG_Y), dlgx(DLG_W), dlgy(DLG_H), CAPTION);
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
    win->end();
    win->size_range(win->w(), win->h(), win->w(), win->h());
    win->callback(onwindow);
    MyDlgProc(DLG_INIT, 0);
    win->show();
    Fl::flush();
    return true;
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
