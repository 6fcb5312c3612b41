// socket.cpp: the control socket and the host's thread that serves it and the
// window's buttons.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "control/control.h"
#include "link/live.h"
#include "link/log.h"
#include "link/turn.h"

namespace {

// A connection that has sent no whole request this long after its last byte
// is dropped, so that a stuck script cannot hold a place for ever.
constexpr int64_t IDLE_MS = 10000;
// Connections served at once; one more is told so and closed.
constexpr int CONNS = 8;
// How long an answer may take to leave; a peer that reads nothing loses it.
constexpr int ANSWER_MS = 1000;
// How often the window's view of the swap list is looked at again, for a
// list edited or a disk changed by the client itself.
constexpr int64_t VIEW_MS = 3000;

int listenfd = -1;
int dirfd = -1;             // the directory that holds the socket
char sockdir[PATH_MAX];
char sockname[NAME_MAX + 1];
ino_t sockino = 0;

int wakefd = -1;            // stop, or a button of the window
std::atomic<bool> stopping{false};
// The window's requests not yet carried out, in order; a click beyond these
// is dropped.
constexpr int ASKS = 8;
int asks[ASKS];
int nasks = 0;
std::thread host;
bool started = false;

std::mutex viewlock;
ctlview view;

struct conn {
    int fd = -1;
    int64_t deadline = 0;
    size_t len = 0;
    char buf[CTL_REQUESTMAX];
};
conn conns[CONNS];

int64_t nowms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Sends all of it within ANSWER_MS, or gives up.
void sendall(int fd, const char *p, size_t n)
{
    int64_t deadline = nowms() + ANSWER_MS;
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            return;
        int left = static_cast<int>(deadline - nowms());
        if (left <= 0)
            return;
        pollfd p1{fd, POLLOUT, 0};
        if (poll(&p1, 1, left) <= 0)
            return;
    }
}

void drop(conn &c, const char *why)
{
    if (why) {
        char line[256];
        int n = snprintf(line, sizeof line, "error: %s\n", why);
        sendall(c.fd, line, static_cast<size_t>(n));
    }
    close(c.fd);
    c.fd = -1;
    c.len = 0;
}

ctlanswer answer;

// Carries out r in the turn of the host; the answer is in answer.
bool runturn(const ctlrequest &r)
{
    answer.len = 0;
    answer.text[0] = 0;
    if (!turn_host_take(stopping)) {
        ctl_fail(answer, "the server is ending");
        return false;
    }
    ctl_run(r, answer);
    int pos = 0, count = 0;
    bool in = ctl_position(pos, count);
    turn_host_give();
    // The worker flushes the log when the line goes quiet, and it may be
    // quiet already: what the request logged is written now.
    fflush(lf);
    std::lock_guard<std::mutex> g(viewlock);
    view.pos = in ? pos : 0;
    view.count = in ? count : 0;
    return true;
}

void serve(conn &c, size_t n)
{
    ctlrequest r;
    const char *why = nullptr;
    if (!ctl_parse(c.buf, n, r, why)) {
        drop(c, why);
        return;
    }
    runturn(r);
    sendall(c.fd, answer.text, answer.len);
    drop(c, nullptr);
}

// Takes what has come; serves a whole request, drops a bad or gone peer.
void readconn(conn &c)
{
    ssize_t r = recv(c.fd, c.buf + c.len, sizeof c.buf - c.len, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (r <= 0) {
        // A peer that ends its side after the request without a newline
        // still asked for it.
        if (r == 0 && c.len > 0)
            serve(c, c.len);
        else
            drop(c, nullptr);
        return;
    }
    size_t from = c.len;
    c.len += static_cast<size_t>(r);
    c.deadline = nowms() + IDLE_MS;
    if (void *nl = memchr(c.buf + from, '\n', c.len - from)) {
        serve(c, static_cast<size_t>(static_cast<char *>(nl) - c.buf));
        return;
    }
    if (c.len == sizeof c.buf)
        drop(c, "request longer than 4096 bytes");
}

void acceptone()
{
    int fd = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    ucred who{};
    socklen_t l = sizeof who;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &l) != 0 || (who.uid != geteuid() && who.uid != 0)) {
        fprintf(lf, "Control: refused a connection of uid %u.\n", static_cast<unsigned>(who.uid));
        fflush(lf);
        static const char no[] = "error: this server is controlled only by its own user and root\n";
        sendall(fd, no, sizeof no - 1);
        close(fd);
        return;
    }
    for (conn &c : conns) {
        if (c.fd < 0) {
            c.fd = fd;
            c.len = 0;
            c.deadline = nowms() + IDLE_MS;
            return;
        }
    }
    static const char busy[] = "error: too many control connections at once\n";
    sendall(fd, busy, sizeof busy - 1);
    close(fd);
}

void button(int v);

void buttons()
{
    for (;;) {
        int v;
        {
            std::lock_guard<std::mutex> g(viewlock);
            if (nasks == 0)
                return;
            v = asks[0];
            nasks--;
            memmove(asks, asks + 1, sizeof asks[0] * static_cast<size_t>(nasks));
        }
        button(v);
    }
}

void button(int v)
{
    ctlrequest r;
    r.verb = static_cast<ctlverb>(v);
    runturn(r);
    // The last line of a failed answer is its reason.
    std::lock_guard<std::mutex> g(viewlock);
    view.said[0] = 0;
    if (answer.failed) {
        const char *e = strstr(answer.text, "error: ");
        snprintf(view.said, sizeof view.said, "%s", e ? e + 7 : "refused");
        size_t l = strlen(view.said);
        if (l && view.said[l - 1] == '\n')
            view.said[l - 1] = 0;
    }
}

// Looks again at where the client stands in a list, when the image changed
// or a while has passed.
void refreshview(char (&seen)[LIVE_IMAGE], int64_t &next)
{
    livesnap l{};
    if (!live_read(l))
        return;
    if (strcmp(l.image, seen) == 0 && nowms() < next)
        return;
    memcpy(seen, l.image, sizeof seen);
    next = nowms() + VIEW_MS;
    int pos = 0, count = 0;
    if (!turn_host_take(stopping))
        return;
    bool in = ctl_position(pos, count);
    turn_host_give();
    std::lock_guard<std::mutex> g(viewlock);
    if (!in || view.pos != pos || view.count != count)
        view.said[0] = 0;
    view.pos = in ? pos : 0;
    view.count = in ? count : 0;
}

void hostloop(bool window)
{
    char seen[LIVE_IMAGE] = {1};
    int64_t next = 0;
    while (!stopping.load()) {
        pollfd p[2 + CONNS];
        int n = 0;
        p[n++] = {wakefd, POLLIN, 0};
        p[n++] = {listenfd, static_cast<short>(listenfd >= 0 ? POLLIN : 0), 0};
        int64_t now = nowms(), wait = window ? VIEW_MS : -1;
        for (conn &c : conns) {
            p[n++] = {c.fd, POLLIN, 0};
            if (c.fd >= 0 && (wait < 0 || c.deadline - now < wait))
                wait = c.deadline - now > 0 ? c.deadline - now : 0;
        }
        if (window && wait > 500)
            wait = 500;
        int k = poll(p, static_cast<nfds_t>(n), static_cast<int>(wait));
        if (k < 0 && errno != EINTR)
            break;
        if (k > 0 && (p[0].revents & POLLIN)) {
            uint64_t v;
            ssize_t r = read(wakefd, &v, sizeof v);
            (void)r;
        }
        if (stopping.load())
            break;
        buttons();
        if (k > 0 && (p[1].revents & POLLIN))
            acceptone();
        now = nowms();
        for (int i = 0; i < CONNS; i++) {
            conn &c = conns[i];
            if (c.fd < 0)
                continue;
            if (k > 0 && (p[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) && p[2 + i].fd == c.fd)
                readconn(c);
            else if (now >= c.deadline)
                drop(c, "no request within 10 seconds");
        }
        if (window)
            refreshview(seen, next);
    }
    for (conn &c : conns)
        if (c.fd >= 0)
            drop(c, nullptr);
}

// The socket's address by its name in the directory: a path in a deep
// directory (an escaped device name under /run) may be longer than an
// address holds, so connect and bind are made from within the directory.
sockaddr_un address()
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // control_listen has made sure that the name fits.
    memcpy(a.sun_path, sockname, strnlen(sockname, sizeof a.sun_path - 1));
    return a;
}

// Whether a server answers at the socket; called from within its directory.
bool live()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un a = address();
    bool answered = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return answered;
}

// Binds and listens, from within the socket's directory; false with errno set.
bool makesocket()
{
    listenfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenfd < 0)
        return false;
    sockaddr_un a = address();
    // Made 0600 from the start: no moment in which another user may connect.
    mode_t old = umask(0177);
    int r = bind(listenfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    umask(old);
    return r == 0 && listen(listenfd, CONNS) == 0;
}

// What stands at the socket's name already: why it refuses the start, or
// nullptr to go on. Called from within the socket's directory.
const char *standing()
{
    struct stat st;
    if (fstatat(AT_FDCWD, sockname, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return nullptr;
    if (!S_ISSOCK(st.st_mode))
        return "exists and is no socket; not replaced";
    if (live())
        return "another server answers there";
    // A dead server's socket: nobody answers, so it is replaced.
    unlink(sockname);
    return nullptr;
}

} // namespace

int control_listen(const char *path)
{
    // The directory is kept open, so that the end removes this very name
    // wherever the served tree has moved the working directory.
    const char *slash = strrchr(path, '/');
    if (slash)
        snprintf(sockdir, sizeof sockdir, "%.*s", static_cast<int>(slash - path) + 1, path);
    else
        snprintf(sockdir, sizeof sockdir, ".");
    snprintf(sockname, sizeof sockname, "%s", slash ? slash + 1 : path);
    const char *why = nullptr;
    int e = 0;
    int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    dirfd = open(sockdir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!sockname[0] || strlen(sockname) >= sizeof(sockaddr_un::sun_path)) {
        why = "longer than a socket's name may be";
    } else if (here < 0 || dirfd < 0 || fchdir(dirfd) != 0) {
        e = errno;
    } else {
        why = standing();
        if (!why && !makesocket())
            e = errno;
        struct stat st;
        if (!why && !e && fstatat(AT_FDCWD, sockname, &st, AT_SYMLINK_NOFOLLOW) == 0)
            sockino = st.st_ino;
        if (fchdir(here) != 0 && !why && !e)
            e = errno;
    }
    if (here >= 0)
        close(here);
    if (why || e) {
        fprintf(stderr, "Unable to make the control socket\n%s: %s\n", path, why ? why : strerror(e));
        if (listenfd >= 0)
            close(listenfd);
        listenfd = -1;
        return 1;
    }
    char real[PATH_MAX];
    if (realpath(sockdir, real))
        snprintf(sockdir, sizeof sockdir, "%s", real);
    else
        sockdir[0] = 0;
    return -1;
}

const char *control_dir() { return listenfd >= 0 && sockdir[0] ? sockdir : nullptr; }

bool control_start(bool window)
{
    if (listenfd < 0 && !window)
        return true;
    wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakefd < 0)
        return false;
    stopping.store(false);
    host = std::thread(hostloop, window);
    started = true;
    return true;
}

void control_stop()
{
    if (started) {
        stopping.store(true);
        uint64_t one = 1;
        ssize_t r = write(wakefd, &one, sizeof one);
        (void)r;
        host.join();
        started = false;
        close(wakefd);
        wakefd = -1;
    }
    if (listenfd >= 0) {
        close(listenfd);
        listenfd = -1;
        // Only the socket made here: one put in its place meanwhile stays.
        struct stat st;
        if (dirfd >= 0 && fstatat(dirfd, sockname, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_ino == sockino)
            unlinkat(dirfd, sockname, 0);
    }
    if (dirfd >= 0) {
        close(dirfd);
        dirfd = -1;
    }
}

void control_ask(ctlverb v)
{
    if (!started)
        return;
    {
        std::lock_guard<std::mutex> g(viewlock);
        if (nasks == ASKS)
            return;
        asks[nasks++] = v;
    }
    uint64_t one = 1;
    ssize_t r = write(wakefd, &one, sizeof one);
    (void)r;
}

void control_view(ctlview &v)
{
    std::lock_guard<std::mutex> g(viewlock);
    v = view;
}
