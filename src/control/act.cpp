// act.cpp: the control requests that look at the server or move the client:
// status, mount and unmount.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "channels/channels.h"
#include "control/control.h"
#include "control/swap.h"
#include "host/hostfs.h"
#include "image/image.h"
#include "link/live.h"
#include "link/log.h"
#include "link/ports.h"
#include "names/path.h"
#include "names/petscii.h"

namespace {

// Carries out one parsed control request and writes its reply. ctl_run picks a handler by verb;
// the handler adds lines with ctl_say and ends with ctl_ok or ctl_fail, while the swap verbs go on
// to swap_step and swap_list. mount and unmount ask place_refused before they change anything, so
// that an open file is not cut. The handlers read shared state such as mounted and channelmode,
// which is why the caller must hold the turn.
const char *const linewords[] = {"serving", "lost", "back"};

void status(ctlanswer &a)
{
    int fd = hostfs_rootfd();
    if (fd >= 0) {
        char link[64], tree[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, tree, sizeof tree - 1);
        // readlink writes no ending zero, so one byte was kept for it; a failure (-1) gives an
        // empty string.
        tree[n > 0 ? n : 0] = 0;
        ctl_say(a, "served: %s", n > 0 ? tree : "?");
    } else {
        ctl_say(a, "served: the whole host");
    }
    char here[FULLPATH];
    ctl_say(a, "directory: %s", place_here(here, sizeof here) ? here : "?");
    ctl_say(a, "image: %s", mounted[0] ? mounted : "none");
    livesnap l{};
    live_read(l);
    // The port state is itself the index into linewords; a value outside LIVE_SERVING to LIVE_BACK
    // falls back to 0, "serving".
    ctl_say(a, "line: %s, %s", port_where() ? port_where() : "?",
            linewords[l.port >= LIVE_SERVING && l.port <= LIVE_BACK ? l.port : 0]);
    int pos, count;
    char list[FULLPATH];
    if (swap_find(false, pos, count, list, sizeof list))
        ctl_say(a, "swap: disk %d of %d in %s", pos, count, list);
    for (int c = 0; c < NCHANNELS; c++) {
        // The order counts: a channel that is a sector buffer is named so even when its mode is
        // MODE_BUFFER.
        const char *mode = channelmode[c] == MODE_FILE      ? "file"
                           : image_isbuffer(c)              ? "sector buffer"
                           : channelmode[c] == MODE_BUFFER  ? "buffer"
                           : channelmode[c] == MODE_COMMAND ? "command"
                                                            : nullptr;
        if (!mode)
            continue;
        char opened[LIVE_NAME];
        uint64_t done;
        live_channel(c, opened, done);
        // Starts empty because appendhost adds to what is there.
        char name[4 * LIVE_NAME] = {};
        appendhost(name, sizeof name, opened);
        ctl_say(a, "channel %d: %s \"%s\" %llu bytes", c, mode, name, static_cast<unsigned long long>(done));
    }
    ctl_ok(a);
}

void unmount(ctlanswer &a)
{
    if (!mounted[0]) {
        ctl_fail(a, "the client stands in no image");
        return;
    }
    if (place_refused(a, "unmount"))
        return;
    char was[NAME_MAX + 1];
    // Copied before image_reset, since the log and the answer name the image after it is left.
    snprintf(was, sizeof was, "%s", mounted);
    image_reset();
    seterror(ST_OK, 0);
    fprintf(lf, "Unmount \"%s\".\n", quoted(was).text);
    ctl_say(a, "left \"%s\"", was);
    ctl_ok(a);
}

void mount(const char *arg, ctlanswer &a)
{
    char here[FULLPATH], path[FULLPATH];
    if (!place_here(here, sizeof here)) {
        ctl_fail(a, "the client's directory cannot be told");
        return;
    }
    // From "/games/", "a.d64" gives "/games/a.d64" and "../a.d64" gives "/a.d64".
    int r = place_join(here, arg, path, sizeof path);
    if (r != PLACE_OK) {
        ctl_fail(a, "\"%s\": %s", arg, r == PLACE_OUTSIDE ? "outside the served tree" : "too long");
        return;
    }
    // Checked while the old image is still entered, so a bad name costs the client nothing.
    if (const char *why = place_notimage(path)) {
        ctl_fail(a, "\"%s\": %s", arg, why);
        return;
    }
    if (place_refused(a, "mount"))
        return;
    if (!place_enter(path, a))
        return;
    fprintf(lf, "Mount \"%s\".\n", quoted(path).text);
    ctl_say(a, "entered \"%s\"", path);
    ctl_ok(a);
}

} // namespace

// True means the answer is already ended with the error, so the caller just returns.
bool place_refused(ctlanswer &a, const char *what)
{
    int ch;
    char name[4 * LIVE_NAME];
    if (!place_openfile(ch, name, sizeof name))
        return false;
    fprintf(lf, "Control: %s refused, channel %d has \"%s\" open.\n", what, ch, quoted(name).text);
    ctl_fail(a, "channel %d has \"%s\" open (a load or save under way); %s refused", ch, name, what);
    return true;
}

// Leaves the old image first; when image_enter then fails, the old one is not entered again.
bool place_enter(const char *path, ctlanswer &a)
{
    if (mounted[0])
        image_reset();
    if (image_enter(path))
        return true;
    int e = errno;
    ctl_fail(a, "entering \"%s\": %s", path, strerror(e));
    return false;
}

void ctl_run(const ctlrequest &r, ctlanswer &a)
{
    switch (r.verb) {
    case CTL_STATUS: status(a); break;
    case CTL_MOUNT: mount(r.arg, a); break;
    case CTL_UNMOUNT: unmount(a); break;
    case CTL_SWAPNEXT:
    case CTL_SWAPPREV:
    case CTL_SWAPHOME: swap_step(r.verb, a); break;
    case CTL_SWAPLIST: swap_list(r.arg, a); break;
    }
}
