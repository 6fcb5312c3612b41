// stop.cpp: what a signal that ends vantor does first: a save or load under
// way stops between two requests and tidies up (the server's side of a save,
// a load's temporary file), and the line leaves exclusive mode.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "client/client.h"

volatile sig_atomic_t stopsignal = 0;

namespace {

// The signals whose default action ends the process and that a handler can catch.
constexpr int ENDING[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,
                          SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

volatile sig_atomic_t exclfd = -1;
volatile sig_atomic_t deferring = 0;
// The local temporary file of a load under way; its path is set before the
// flag, so a handler never reads a half-written name.
char tmppath[PATH_MAX];
volatile sig_atomic_t hastmp = 0;

// Only async-signal-safe calls: unlink, ioctl, sigaction, raise.
void endnow(int sig)
{
    if (hastmp)
        unlink(tmppath);
    // A pty's slave keeps exclusive mode after its last close while the
    // server holds the master: a client that ended without taking it off
    // would keep every later client but root's off the server's pty.
    if (exclfd >= 0)
        ioctl(exclfd, TIOCNXCL);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    // In a handler it comes once the handler returns, else at once: the
    // process ends as the signal would have ended it.
    raise(sig);
}

void onsignal(int sig)
{
    // A save or load stops between two requests, so that the server is left
    // in step and can be told to drop what it has; a second signal ends at once.
    if (deferring && !stopsignal) {
        stopsignal = sig;
        return;
    }
    endnow(sig);
}

} // namespace

void catchstops()
{
    for (int sig : ENDING) {
        struct sigaction sa {};
        // One that was ignored when vantor started (nohup) stays ignored.
        if (sigaction(sig, nullptr, &sa) < 0 || sa.sa_handler == SIG_IGN)
            continue;
        sa.sa_handler = onsignal;
        sa.sa_flags = 0; // no SA_RESTART: a wait on the line wakes and looks at the flag
        sigfillset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

void stop_exclusive(int fd) { exclfd = fd; }

void stop_defer(bool on) { deferring = on; }

void stop_tmpfile(const char *path)
{
    hastmp = 0;
    if (!path)
        return;
    size_t n = strlen(path);
    if (n >= sizeof tmppath)
        return;
    memcpy(tmppath, path, n + 1);
    hastmp = 1;
}

void stop_hold(bool on)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ENDING)
        sigaddset(&set, sig);
    sigprocmask(on ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void stop_now()
{
    if (stopsignal)
        endnow(stopsignal);
}
