// pty.cpp: the server's own pseudo-terminal: made raw like a real port,
// published through an optional symbolic link, and served to one opener after
// another.
#include "link/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/fdport.h"
#include "link/holder.h"
#include "link/log.h"
#include "link/ports.h"
#include "link/serial.h"

int pty_recoverpause_ms = 0;

namespace {

fdline line;
char slavepath[PATH_MAX];
char linkpath[PATH_MAX];
char failpath[PATH_MAX];
int openerr = 0;
bool linked = false;
// LINK.lock, locked for the life of the server that made LINK, with its pid
// inside: a second server asked for the same link learns that it is taken,
// and who holds it, where it would otherwise take the link over.
char lockpath[PATH_MAX + 8];
int lockfd = -1;
char refusal[PATH_MAX + 96];
// How often and how far apart a lock that is held is tried again before it
// counts as a live server's.
constexpr int LOOKERS_TRIES = 5;
constexpr useconds_t LOOKERS_US = 2000;

// While nobody holds the slave the master reports a hang-up on every poll,
// so the master cannot tell when the next opener comes. A watch on the
// slave's device node does: the kernel reports every open of it, and the
// wait for one costs nothing. Without a watch (the kernel refused one) the
// master is looked at this often instead.
int openwatch = -1;
constexpr int OPENER_MS = 20;

void watchopens()
{
    if (openwatch < 0)
        openwatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (openwatch >= 0 && inotify_add_watch(openwatch, slavepath, IN_OPEN) < 0) {
        close(openwatch);
        openwatch = -1;
    }
}

// Forgets the opens reported so far: what counts is whether the slave is
// held now.
void forgetopens()
{
    alignas(inotify_event) char buf[4096];
    while (openwatch >= 0 && read(openwatch, buf, sizeof buf) > 0) {
    }
}

// Waits for the next open of the slave; false when shutdown has woken the line.
bool nextopen()
{
    if (openwatch < 0)
        return fd_nap(line, OPENER_MS);
    for (;;) {
        pollfd p[2] = {{openwatch, POLLIN, 0}, {line.wakefd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return fd_nap(line, OPENER_MS);
        }
        if (p[1].revents & POLLIN)
            return false;
        if (p[0].revents)
            return true;
    }
}

// Whether a program holds the slave: then the master no longer hangs up.
bool held()
{
    pollfd p{line.fd, POLLIN, 0};
    return poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

void rawline()
{
    termios t{};
    tcgetattr(line.fd, &t);
    linesettings(t);
    readtimeouts(t);
    tcsetattr(line.fd, TCSANOW, &t);
}

// What this server makes at LINK: a symbolic link to /dev/pts/N.
bool ourkind(const char *target)
{
    const char *digits = target + strlen("/dev/pts/");
    if (strncmp(target, "/dev/pts/", strlen("/dev/pts/")) != 0 || !*digits)
        return false;
    for (const char *p = digits; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// Whether the link leads to this server's pty.
bool ours()
{
    char target[PATH_MAX];
    ssize_t n = readlink(linkpath, target, sizeof target - 1);
    if (n < 0)
        return false;
    target[n] = 0;
    return strcmp(target, slavepath) == 0;
}

// The lock file goes while it is still held, so that no later server ever
// locks a file that has left its name.
void unlock()
{
    if (lockfd < 0)
        return;
    unlink(lockpath);
    close(lockfd);
    lockfd = -1;
}

void unlinkours()
{
    if (linked && ours())
        unlink(linkpath);
    linked = false;
    unlock();
}

int failed(const char *path, int e)
{
    snprintf(failpath, sizeof failpath, "%s", path);
    openerr = e;
    return 1;
}

// Takes LINK.lock for good, or says who holds it. A file that lost its name
// to an ending server between the open and the lock is locked in vain: the
// name is opened again.
int lock(const char *link)
{
    snprintf(lockpath, sizeof lockpath, "%s%s", linkpath, LOCKSUFFIX);
    for (int tries = 0, busy = 0; tries < 10; tries++) {
        int fd = open(lockpath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return failed(link, errno);
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
            int e = errno;
            // A client or server that looks whether the lock is held takes it
            // for a moment; a live server holds it for good.
            if (e == EWOULDBLOCK && busy++ < LOOKERS_TRIES) {
                close(fd);
                usleep(LOOKERS_US);
                tries--;
                continue;
            }
            char text[24] = {};
            ssize_t n = e == EWOULDBLOCK ? pread(fd, text, sizeof text - 1, 0) : -1;
            close(fd);
            if (e != EWOULDBLOCK)
                return failed(link, e);
            long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
            if (pid > 0)
                snprintf(refusal, sizeof refusal, "%s: in use by a live server (pid %ld); not replaced\n", link, pid);
            else
                snprintf(refusal, sizeof refusal, "%s: in use by a live server; not replaced\n", link);
            return failed(link, EBUSY);
        }
        struct stat held {}, named {};
        if (fstat(fd, &held) == 0 && stat(lockpath, &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            char text[24];
            int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
            if (ftruncate(fd, 0) < 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n) {
                int e = errno;
                close(fd);
                return failed(link, e);
            }
            lockfd = fd;
            return 0;
        }
        close(fd);
    }
    return failed(link, EBUSY);
}

// A failure after the lock was taken: the lock file goes with it.
int unlocked(int r)
{
    int e = errno;
    unlock();
    errno = e;
    return r;
}

// Points link at the slave. Only a missing link or a symbolic link to some
// /dev/pts/N (left by an earlier server that could not remove it) is
// replaced, and that in one rename, so that no opener ever sees no link.
int makelink(const char *link)
{
    // Absolute, so that the link is found again at the end, wherever the
    // client has moved the working directory.
    if (!absolutepath(link, linkpath, sizeof linkpath))
        return failed(link, ENAMETOOLONG);
    if (lock(link) != 0)
        return 1;
    struct stat st {};
    if (lstat(linkpath, &st) == 0) {
        char target[PATH_MAX];
        ssize_t n = S_ISLNK(st.st_mode) ? readlink(linkpath, target, sizeof target - 1) : -1;
        if (n >= 0)
            target[n] = 0;
        if (n < 0 || !ourkind(target))
            return unlocked(failed(link, EEXIST));
    } else if (errno != ENOENT) {
        return unlocked(failed(link, errno));
    }
    char tmp[PATH_MAX + 32];
    snprintf(tmp, sizeof tmp, "%s.%ld.tmp", linkpath, static_cast<long>(getpid()));
    unlink(tmp);
    if (symlink(slavepath, tmp) < 0)
        return unlocked(failed(link, errno));
    if (rename(tmp, linkpath) < 0) {
        int e = errno;
        unlink(tmp);
        return unlocked(failed(link, e));
    }
    linked = true;
    // A start-up that fails later (the log cannot be created) still takes
    // its link away.
    static bool registered = false;
    if (!registered)
        atexit(unlinkours);
    registered = true;
    return 0;
}

size_t ptyrecv(unsigned char *p, size_t n, int timeout_ms) { return fd_recv(line, p, n, timeout_ms); }
size_t ptysend(const unsigned char *p, size_t n, int timeout_ms) { return fd_send(line, p, n, timeout_ms); }
bool ptydrain(int timeout_ms) { return fd_drain(line, timeout_ms); }
bool ptylost() { return line.losterr >= 0; }

// A client killed before it could take exclusive mode off (SIGKILL) leaves
// the slave exclusive after its last close, and every later open but root's
// fails. A server that is no root cannot take it off: it makes a fresh pty
// pair and points the link at it, in one rename, under the link's lock. True
// when the line is the fresh pair's.
bool freshpair()
{
    if (!linked || !ours())
        return false;
    char path[PATH_MAX];
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) < 0 || unlockpt(fd) < 0 || ptsname_r(fd, path, sizeof path) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    char tmp[PATH_MAX + 32];
    snprintf(tmp, sizeof tmp, "%s.%ld.tmp", linkpath, static_cast<long>(getpid()));
    unlink(tmp);
    if (symlink(path, tmp) < 0 || rename(tmp, linkpath) < 0) {
        unlink(tmp);
        close(fd);
        return false;
    }
    close(line.fd);
    line.fd = fd;
    snprintf(slavepath, sizeof slavepath, "%s", path);
    if (openwatch >= 0)
        close(openwatch);
    openwatch = -1;
    watchopens();
    fprintf(lf, "Port renewed: %s; the last client left the old one exclusive.\n", slavepath);
    return true;
}

// The opener has closed the slave: an unplug. What the server sent and the
// client left unread lies in the slave's own input queue, which only a flush
// through the slave empties; the pty stays and waits for the next opener.
// Nothing the client sent is left: the master reports the hang-up only once
// it has read all of it. So what comes in from now on is the next client's
// (which may have opened the slave and written its first request by now)
// and is kept.
bool ptyrecover()
{
    fd_forget(line);
    pollfd q{line.fd, POLLIN, 0};
    bool nobody = poll(&q, 1, 0) > 0 && (q.revents & POLLHUP);
    int slave = open(slavepath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty_recoverpause_ms > 0)
        usleep(static_cast<useconds_t>(pty_recoverpause_ms) * 1000);
    if (slave >= 0) {
        // Exclusive mode is taken off only where no client has it now.
        if (nobody)
            ioctl(slave, TIOCNXCL);
        tcflush(slave, TCIFLUSH);
        close(slave);
    } else if (errno == EBUSY && nobody && !freshpair()) {
        fprintf(lf, "Port %s is left exclusive: only root can open it until the server starts again.\n", slavepath);
    }
    rawline();
    fprintf(lf, "Port lost: hang-up.\n");
    fflush(lf);
    // An open that comes after the old reports are forgotten is reported
    // afresh, so none slips between the look at the master and the wait.
    do {
        forgetopens();
        if (held()) {
            line.losterr = -1;
            fprintf(lf, "Port back: %s.\n", slavepath);
            fflush(lf);
            return true;
        }
    } while (nextopen());
    return false;
}

} // namespace

const portops ptyops = {ptyrecv, ptysend, ptydrain, ptylost, ptyrecover};

int pty_open(const char *link)
{
    refusal[0] = 0;
    openerr = 0;
    if (!fd_wakeable(line))
        return failed("/dev/ptmx", errno);
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failed("/dev/ptmx", errno);
    if (grantpt(fd) < 0 || unlockpt(fd) < 0 || ptsname_r(fd, slavepath, sizeof slavepath) != 0) {
        int e = errno;
        close(fd);
        return failed("/dev/ptmx", e);
    }
    line.fd = fd;
    line.losterr = -1;
    // Raw before anyone opens the slave, so that no byte is ever echoed or edited.
    rawline();
    watchopens();
    if (link && makelink(link) != 0) {
        close(fd);
        line.fd = -1;
        return 1;
    }
    return 0;
}

const char *pty_path() { return openerr ? failpath : slavepath; }
const char *pty_link() { return linked ? linkpath : nullptr; }
const char *pty_refusal() { return openerr == EBUSY && refusal[0] ? refusal : nullptr; }
int pty_errno() { return openerr; }

void pty_close()
{
    fd_close(line);
    unlinkours();
    if (openwatch >= 0)
        close(openwatch);
    openwatch = -1;
}

void pty_wake() { fd_wake(line); }
