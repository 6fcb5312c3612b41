// hostfs.cpp: the one door to the host file system: whole host or one tree,
// writable or read-only.
#include "host/hostfs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#ifdef VANTORD_TESTHOOKS
int hostfs_checks = 2;
#endif

namespace {

int rootfd = -1;
bool readonly = false;
// Whether the kernel resolves paths beneath a descriptor (openat2).
bool kernelbeneath = false;
struct stat rootst;
char cwdrel[PATH_MAX];

// Calls that create, truncate or open for writing.
bool changes(int flags)
{
    return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) ||
           (flags & O_TMPFILE) == O_TMPFILE;
}

bool refused()
{
    if (!readonly)
        return false;
    errno = EROFS;
    return true;
}

bool confined() { return rootfd >= 0 && hostfs_checks > 0; }

// The path relative to the tree's top, as the kernel is to resolve it from
// the tree's descriptor. Cleaned, it holds no ".." and no leading '/'; it ends
// in '/' only when the client's path does. Without the clean-up (a test
// build's hook) relative paths are simply joined to the working directory and
// absolute ones are left for the kernel to refuse.
bool place(const char *path, char (&out)[PATH_MAX])
{
    if (hostfs_checks < 2) {
        size_t n = path[0] == '/' ? 0 : strlen(cwdrel);
        if (n + strlen(path) + 1 > sizeof out) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(out, cwdrel, n);
        memcpy(out + n, path, strlen(path) + 1);
        return true;
    }
    if (!hostfs_clean(cwdrel, path, out, sizeof out)) {
        errno = ENAMETOOLONG;
        return false;
    }
    size_t n = strlen(out);
    size_t pl = strlen(path);
    if (n && (!pl || path[pl - 1] != '/'))
        out[n - 1] = 0;
    return true;
}

// Opens rel beneath the tree's descriptor; a way out fails as a missing place.
int beneath(const char *rel, int flags, mode_t mode)
{
    const char *p = rel[0] ? rel : ".";
    flags |= O_CLOEXEC;
    if (!kernelbeneath)
        return openat(rootfd, p, flags, mode);
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags);
    how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int tries = 0;; tries++) {
        long fd = syscall(SYS_openat2, rootfd, p, &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        // A rename elsewhere in the tree during the walk: the kernel asks to try again.
        if (errno == EAGAIN && tries < 8)
            continue;
        if (errno == EXDEV)
            errno = ENOENT;
        return -1;
    }
}

int openplace(const char *path, int flags, mode_t mode)
{
    char rel[PATH_MAX];
    if (!place(path, rel))
        return -1;
    return beneath(rel, flags, mode);
}

// A descriptor closed on every way out of the caller.
struct fdguard {
    int fd;
    ~fdguard()
    {
        if (fd >= 0) {
            int saved = errno;
            close(fd);
            errno = saved;
        }
    }
};

// The directory that holds path's last component, opened beneath the tree,
// and that component as given: a single name, so the *at calls on it cannot
// leave the directory ("." and ".." they refuse to create or remove).
int parentof(const char *path, char (&last)[NAME_MAX + 1])
{
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/')
        n--;
    size_t start = n;
    while (start > 0 && path[start - 1] != '/')
        start--;
    if (n - start > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(last, path + start, n - start);
    last[n - start] = 0;
    if (!last[0])
        snprintf(last, sizeof last, ".");
    char dir[PATH_MAX];
    if (start >= sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(dir, path, start);
    dir[start] = 0;
    return openplace(dir, O_PATH | O_DIRECTORY, 0);
}

int statplace(const char *path, struct stat *st, int flags)
{
    fdguard g{openplace(path, O_PATH | flags, 0)};
    if (g.fd < 0)
        return -1;
    return fstat(g.fd, st);
}

} // namespace

bool hostfs_root(const char *dir)
{
    int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    if (rootfd >= 0)
        close(rootfd);
    rootfd = fd;
    rootst = st;
    cwdrel[0] = 0;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    long probe = syscall(SYS_openat2, rootfd, ".", &how, sizeof how);
    kernelbeneath = probe >= 0;
    if (probe >= 0)
        close(static_cast<int>(probe));
    return true;
}

bool hostfs_kernelbeneath() { return kernelbeneath; }

bool hostfs_confined() { return rootfd >= 0 && hostfs_checks >= 2; }

int hostfs_top()
{
    if (rootfd < 0 || fchdir(rootfd) != 0)
        return -1;
    cwdrel[0] = 0;
    return 0;
}

void hostfs_readonly() { readonly = true; }

void hostfs_reset()
{
    if (rootfd >= 0)
        close(rootfd);
    rootfd = -1;
    readonly = false;
    kernelbeneath = false;
    cwdrel[0] = 0;
#ifdef VANTORD_TESTHOOKS
    hostfs_checks = 2;
#endif
    syncs = &realsyncs;
}

int hostfs_rootfd() { return rootfd; }
bool hostfs_isreadonly() { return readonly; }
const char *hostfs_cwd() { return cwdrel; }

bool hostfs_clean(const char *cwd, const char *path, char *out, size_t size, bool *above)
{
    size_t n = 0;
    out[0] = 0;
    if (above)
        *above = false;
    for (const char *text : {path[0] == '/' ? "" : cwd, path}) {
        for (const char *p = text; *p;) {
            size_t l = strcspn(p, "/");
            if (l == 2 && p[0] == '.' && p[1] == '.') {
                // One up; at the top there is no up.
                if (n > 0)
                    n--;
                else if (above)
                    *above = true;
                while (n > 0 && out[n - 1] != '/')
                    n--;
                out[n] = 0;
            } else if (l > 0 && !(l == 1 && p[0] == '.')) {
                if (n + l + 2 > size)
                    return false;
                memcpy(out + n, p, l);
                n += l;
                out[n++] = '/';
                out[n] = 0;
            }
            p += l;
            if (*p == '/')
                p++;
        }
    }
    return true;
}

int hostopen(const char *path, int flags, mode_t mode)
{
    if (changes(flags) && refused())
        return -1;
    if (!confined())
        return open(path, flags, mode);
    // What is written to is never reached through a symbolic link of its own
    // name: that link may lead anywhere.
    if (hostfs_checks >= 2 && changes(flags) && (flags & O_TMPFILE) != O_TMPFILE) {
        int fd = openplace(path, flags | O_NOFOLLOW, mode);
        if (fd < 0 && errno == ELOOP)
            errno = EEXIST;
        return fd;
    }
    return openplace(path, flags, mode);
}

FILE *hostfopen(const char *path, const char *mode)
{
    int flags = O_RDONLY;
    if (mode[0] == 'w')
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (mode[0] == 'a')
        flags = O_WRONLY | O_CREAT | O_APPEND;
    if (strchr(mode, '+'))
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    int fd = hostopen(path, flags, 0666);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, mode);
    if (!f) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

DIR *hostopendir(const char *path)
{
    const char *p = path[0] ? path : ".";
    if (!confined())
        return opendir(p);
    int fd = openplace(p, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0)
        return nullptr;
    DIR *d = fdopendir(fd);
    if (!d) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return d;
}

int hostlstat(const char *path, struct stat *st)
{
    if (!confined())
        return lstat(path, st);
    return statplace(path, st, O_NOFOLLOW);
}

int hoststat(const char *path, struct stat *st)
{
    if (!confined())
        return stat(path, st);
    return statplace(path, st, 0);
}

int hostentrystat(int dirfd, const char *name, struct stat *st)
{
    if (fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (rootfd < 0 || hostfs_checks < 2 || strcmp(name, "..") != 0)
        return 0;
    // The parent of the top is the top: nothing is said about what lies above.
    struct stat here;
    if (fstat(dirfd, &here) == 0 && here.st_dev == rootst.st_dev && here.st_ino == rootst.st_ino)
        *st = here;
    return 0;
}

int hostmkdir(const char *path, mode_t mode)
{
    if (refused())
        return -1;
    if (!confined())
        return mkdir(path, mode);
    char last[NAME_MAX + 1];
    fdguard g{parentof(path, last)};
    return g.fd < 0 ? -1 : mkdirat(g.fd, last, mode);
}

int hostrmdir(const char *path)
{
    if (refused())
        return -1;
    if (!confined())
        return rmdir(path);
    char last[NAME_MAX + 1];
    fdguard g{parentof(path, last)};
    return g.fd < 0 ? -1 : unlinkat(g.fd, last, AT_REMOVEDIR);
}

int hostunlink(const char *path)
{
    if (refused())
        return -1;
    if (!confined())
        return unlink(path);
    char last[NAME_MAX + 1];
    fdguard g{parentof(path, last)};
    return g.fd < 0 ? -1 : unlinkat(g.fd, last, 0);
}

namespace {

// A rename never takes the place of what has the new name: another program
// may have made it after the caller looked. Only a file system that cannot
// promise that (EINVAL) gets the plain rename, after the caller's look.
int noreplace(int fromdir, const char *from, int todir, const char *to)
{
    int r = renameat2(fromdir, from, todir, to, RENAME_NOREPLACE);
    if (r == 0 || errno != EINVAL)
        return r;
    return renameat(fromdir, from, todir, to);
}

// After the rename of from to to: when that was the working directory or one
// above it, its name within the tree follows, as the process's own working
// directory did, so that the next paths still start where the client is.
void followcwd(const char *from, const char *to)
{
    char f[PATH_MAX], t[PATH_MAX], moved[PATH_MAX];
    if (hostfs_checks < 2 || !hostfs_clean(cwdrel, from, f, sizeof f) || !hostfs_clean(cwdrel, to, t, sizeof t))
        return;
    size_t n = strlen(f);
    if (!n || strncmp(cwdrel, f, n) != 0)
        return;
    if (snprintf(moved, sizeof moved, "%s%s", t, cwdrel + n) < static_cast<int>(sizeof moved))
        memcpy(cwdrel, moved, strlen(moved) + 1);
}

} // namespace

int hostrename(const char *from, const char *to)
{
    if (refused())
        return -1;
    if (!confined())
        return noreplace(AT_FDCWD, from, AT_FDCWD, to);
    char lastfrom[NAME_MAX + 1], lastto[NAME_MAX + 1];
    fdguard a{parentof(from, lastfrom)};
    if (a.fd < 0)
        return -1;
    fdguard b{parentof(to, lastto)};
    if (b.fd < 0 || noreplace(a.fd, lastfrom, b.fd, lastto) != 0)
        return -1;
    followcwd(from, to);
    return 0;
}

int hostchdir(const char *path)
{
    if (!confined())
        return chdir(path);
    char rel[PATH_MAX];
    if (!place(path, rel))
        return -1;
    fdguard g{beneath(rel, O_PATH | O_DIRECTORY, 0)};
    if (g.fd < 0 || fchdir(g.fd) != 0)
        return -1;
    // The test hook's uncleaned path is kept as it is, ".." and all.
    size_t n = strlen(rel);
    if (n + 2 > sizeof cwdrel) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(cwdrel, rel, n + 1);
    if (n && rel[n - 1] != '/')
        memcpy(cwdrel + n, "/", 2);
    return 0;
}

namespace {

// One name within a directory: nothing that leads elsewhere.
bool onename(const char *name)
{
    if (!confined() || (!strchr(name, '/') && strcmp(name, "..") != 0))
        return true;
    errno = ENOENT;
    return false;
}

} // namespace

int hostopenat(int dirfd, const char *name, int flags, mode_t mode)
{
    if (changes(flags) && refused())
        return -1;
    if (!onename(name))
        return -1;
    if (confined() && hostfs_checks >= 2 && changes(flags) && (flags & O_TMPFILE) != O_TMPFILE)
        flags |= O_NOFOLLOW;
    return openat(dirfd, name, flags | O_CLOEXEC, mode);
}

int hoststatat(int dirfd, const char *name, struct stat *st)
{
    if (!onename(name))
        return -1;
    if (!confined() || !kernelbeneath)
        return fstatat(dirfd, name, st, 0);
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, dirfd, name, &how, sizeof how);
    if (fd < 0) {
        if (errno == EXDEV)
            errno = ENOENT;
        return -1;
    }
    fdguard g{static_cast<int>(fd)};
    return fstat(g.fd, st);
}

int hostlinkat(int fromfd, const char *from, int dirfd, const char *name, int flags)
{
    if (refused() || !onename(name))
        return -1;
    return linkat(fromfd, from, dirfd, name, flags);
}

int hostrenameat(int fromdir, const char *from, int todir, const char *to)
{
    if (refused() || !onename(from) || !onename(to))
        return -1;
    return renameat(fromdir, from, todir, to);
}

int hostunlinkat(int dirfd, const char *name, int flags)
{
    if (refused() || !onename(name))
        return -1;
    return unlinkat(dirfd, name, flags);
}

const syncops realsyncs = {fdatasync, fsync};
const syncops *syncs = &realsyncs;

int hostdatasync(int fd) { return syncs->datasync(fd); }
int hostfsync(int fd) { return syncs->fullsync(fd); }

int hostsyncdir(int dirfd)
{
    // A descriptor opened with O_PATH cannot be synced itself.
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    fdguard g{fd};
    return syncs->fullsync(fd);
}

int hostwatch(int inotifyfd, int dirfd, unsigned mask)
{
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", dirfd);
    return inotify_add_watch(inotifyfd, self, mask | IN_ONLYDIR);
}
