// holder.cpp: which live server a pty belongs to: the lock beside its link,
// and the server process that holds its master.
#include "link/holder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The pseudo-terminal slaves /dev/pts/N: majors 136 to 143, 256 minors each.
constexpr unsigned PTS_MAJOR_FIRST = 136, PTS_MAJOR_LAST = 143;

bool later(const timespec &a, const timespec &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The first line of a small file under /proc, without its newline.
bool procline(const char *path, char *out, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    out[n] = 0;
    out[strcspn(out, "\n")] = 0;
    return true;
}

bool isserver(long pid)
{
    char path[64], comm[32];
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    // The server as installed, or its build with the test hooks (a command
    // name is cut at 15 characters); not every program whose name begins
    // the same, such as the benchmarks' relay.
    return procline(path, comm, sizeof comm) &&
           (strcmp(comm, "vantord") == 0 || strncmp(comm, "vantord_testhoo", 15) == 0);
}

// Whether the process holds the master of pty number index. A master is an
// open /dev/ptmx whose fdinfo names the pty it made.
bool holdsmaster(long pid, long index)
{
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%ld/fd", pid);
    DIR *d = opendir(dir);
    if (!d)
        return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        char fdpath[NAME_MAX + 80], target[PATH_MAX];
        snprintf(fdpath, sizeof fdpath, "%s/%s", dir, e->d_name);
        ssize_t n = readlink(fdpath, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        const char *base = strrchr(target, '/');
        if (!base || strcmp(base, "/ptmx") != 0)
            continue;
        char info[NAME_MAX + 80], text[512];
        snprintf(info, sizeof info, "/proc/%ld/fdinfo/%s", pid, e->d_name);
        int fd = open(info, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        if (got <= 0)
            continue;
        text[got] = 0;
        const char *at = strstr(text, "tty-index:");
        if (at && strtol(at + strlen("tty-index:"), nullptr, 10) == index) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace

linkstate linkholder(const char *path, long &pid)
{
    pid = 0;
    struct stat link {};
    if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode))
        return linkstate::none;
    char lockpath[PATH_MAX + 8];
    if (snprintf(lockpath, sizeof lockpath, "%s%s", path, LOCKSUFFIX) >= static_cast<int>(sizeof lockpath))
        return linkstate::none;
    int fd = open(lockpath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return linkstate::none;
    char text[24] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    pid = n > 0 ? strtol(text, nullptr, 10) : 0;
    if (pid < 0)
        pid = 0;
    // A shared lock is refused only while a server holds its exclusive one;
    // one that is granted goes with the descriptor below.
    bool held = flock(fd, LOCK_SH | LOCK_NB) < 0 && errno == EWOULDBLOCK;
    struct stat lock {};
    bool written = fstat(fd, &lock) == 0;
    close(fd);
    if (!held)
        return linkstate::stale;
    // A server taking over a stale link locks first, writes its pid, and only
    // then points the link at its own pty: until it has, the link still leads
    // where the server before it left it.
    if (written && later(lock.st_mtim, link.st_mtim))
        return linkstate::behind;
    return linkstate::live;
}

long ptyowner(const char *path)
{
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) < PTS_MAJOR_FIRST ||
        major(st.st_rdev) > PTS_MAJOR_LAST)
        return 0;
    long index = static_cast<long>((major(st.st_rdev) - PTS_MAJOR_FIRST) * 256 + minor(st.st_rdev));
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    long owner = 0;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end || pid == getpid())
            continue;
        if (isserver(pid) && holdsmaster(pid, index)) {
            owner = pid;
            break;
        }
    }
    closedir(d);
    return owner;
}

void processname(long pid, char *out, size_t size)
{
    char path[64], comm[32];
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    if (procline(path, comm, sizeof comm))
        snprintf(out, size, "%s, pid %ld", comm, pid);
    else
        snprintf(out, size, "pid %ld", pid);
}
