// control.h: the server run from the host side while a client holds the line:
// the control socket, its requests, swap lists, the window's Previous and
// Next, and the place remembered from one run to the next.
#pragma once

#include <atomic>
#include <cstddef>

// ---- requests (request.cpp) -------------------------------------------------
//
// One request a connection: a line of text, its newline included at most
// CTL_REQUESTMAX bytes, a verb and what follows it. The answer is text lines,
// the last "ok" or "error: WHY"; then the server closes the connection.

constexpr size_t CTL_REQUESTMAX = 4096;

enum ctlverb : int {
    CTL_STATUS, CTL_MOUNT, CTL_UNMOUNT, CTL_SWAPNEXT, CTL_SWAPPREV, CTL_SWAPHOME, CTL_SWAPLIST,
};

struct ctlrequest {
    ctlverb verb = CTL_STATUS;
    // mount's image and swap list's file, as given (host characters, may
    // hold blanks); empty for the others and for swap list alone.
    char arg[CTL_REQUESTMAX] = {};
};

// Parses one request of n bytes, without its newline. False with why set to
// the one line of the error (no newline) when it is no request.
bool ctl_parse(const char *line, size_t n, ctlrequest &r, const char *&why);

// ---- answers ------------------------------------------------------------------

// An answer's text; what does not fit is cut and says so.
constexpr size_t CTL_ANSWERMAX = 65536;
struct ctlanswer {
    char text[CTL_ANSWERMAX];
    size_t len = 0;
    bool failed = false;
};
void ctl_say(ctlanswer &a, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Ends the answer: "ok", or "error: " and the text given.
void ctl_ok(ctlanswer &a);
void ctl_fail(ctlanswer &a, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- carrying them out (act.cpp, swap.cpp), by whoever holds the turn --------

// Carries out the request and ends the answer. The served directory, line and
// channels are the worker's: the caller holds the turn (link/turn.h).
void ctl_run(const ctlrequest &r, ctlanswer &a);
// Where the client stands in a swap list: its place (1 on) and the list's
// length; false when it stands in no image of a list. Holds the turn as ctl_run.
bool ctl_position(int &pos, int &count);
// Forgets the list given with swap list FILE (the unit-test fixture).
void ctl_reset();

// Paths as the served tree names them (place.cpp): serving one tree, "/" is
// its top; serving the whole host, they are the host's own absolute paths.
// The directory the client stands in (the one that holds an entered image),
// ending in '/'.
bool place_here(char *out, size_t size);
// rel from the directory base (ending in '/'), "." and ".." taken out; an
// absolute rel starts from the top. 0, PLACE_OUTSIDE when it climbs above the
// top of one served tree, PLACE_LONG when it does not fit.
enum : int { PLACE_OK = 0, PLACE_OUTSIDE = 1, PLACE_LONG = 2 };
int place_join(const char *base, const char *rel, char *out, size_t size);
// Why the file at the served path cannot be entered as an image ("missing",
// "a directory", ...), or nullptr when it can.
const char *place_notimage(const char *path);
// The first file channel (or image sector buffer) of the line: its number and
// its name in host characters; false when there is none. Such a file would be
// cut by leaving the place it is open in.
bool place_openfile(int &ch, char *name, size_t size);

// ---- remembering the place (remember.cpp) --------------------------------------

// Opens (creating it) the state file at path before the server confines
// itself; false with errno set.
bool remember_open(const char *path);
// Enters the place the file names, when it is still inside the served tree;
// logs what it did. Call at start-up, before the worker starts.
void remember_restore();
// Writes the place the client stands in into the file; at the end.
void remember_save();

// ---- the socket and the host's thread (socket.cpp) ------------------------------

// Makes the socket at path (mode 0600): a stale one of a dead server is
// replaced, a live one or any other file refuses. ARGS_SERVE-style: -1 when
// made, else the exit status with the message printed on stderr.
int control_listen(const char *path);
// The directory that holds the socket (for the removal at the end), or nullptr.
const char *control_dir();
// Starts the thread that serves the socket and the window's requests; with
// window, it also keeps the window's view of the swap list up to date.
bool control_start(bool window);
// Stops the thread (it lets go of any turn it waits for) and removes the socket.
void control_stop();

// The window's side: asks for a swap (CTL_SWAPNEXT or CTL_SWAPPREV), carried
// out by the host's thread; its outcome shows in the view.
void control_ask(ctlverb v);
struct ctlview {
    int pos = 0, count = 0; // count 0: the client stands in no image of a list
    char said[256] = {};    // the last refusal or failure of a button, or ""
    bool operator==(const ctlview &) const = default;
};
void control_view(ctlview &v);
