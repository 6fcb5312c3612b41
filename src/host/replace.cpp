// replace.cpp: replacing a host file in one step at the client's close, and
// putting every file the client wrote on stable storage before that close is
// answered.
#include "host/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/hostfs.h"
#include "link/log.h"

bool replace_tmpfile = true;
bool syncblocks = false;

namespace {

struct replacement {
    bool active = false;
    bool plain = false;           // a plain save: dirfd is where its new name lives
    bool named = false;           // and that name is on stable storage
    int dirfd = -1;               // the target's directory: the client may change directory before the close
    char target[PATH_MAX] = {};   // the name to replace, within dirfd
    char hidden[NAME_MAX + 1] = {}; // the new content's name; empty while it has none (O_TMPFILE)
    char shown[PATH_MAX] = {};    // the path as the open gave it, for the log
};

replacement pending[STREAMSLOTS];
unsigned serial = 0;

// A fresh hidden name in dirfd for the new content; false when none is free.
template <typename Make>
bool hiddenname(char (&name)[NAME_MAX + 1], Make make)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        snprintf(name, sizeof name, ".vantord-%ld-%u", static_cast<long>(getpid()), serial++);
        if (make(name))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Splits path into its directory (opened) and last name.
int opendirof(const char *path, char (&base)[PATH_MAX])
{
    const char *slash = strrchr(path, '/');
    if (!slash) {
        snprintf(base, sizeof base, "%s", path);
        return hostopen(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    snprintf(base, sizeof base, "%s", slash + 1);
    char dir[PATH_MAX];
    size_t len = static_cast<size_t>(slash - path);
    if (len == 0)
        len = 1; // the root
    if (len >= sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(dir, path, len);
    dir[len] = 0;
    return hostopen(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Gives the unnamed new content a hidden name, so that rename can put it in place.
bool linkhidden(replacement &r, int fd)
{
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return hiddenname(r.hidden, [&](const char *name) {
        if (hostlinkat(AT_FDCWD, proc, r.dirfd, name, AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno == EEXIST)
            return false;
        // Without /proc mounted the descriptor itself can be linked (this
        // needs more privilege, so it comes second).
        return hostlinkat(fd, "", r.dirfd, name, AT_EMPTY_PATH) == 0;
    });
}

void forget(replacement &r)
{
    if (r.dirfd >= 0)
        close(r.dirfd);
    r = replacement{};
}

int commit(replacement &r, FILE *f)
{
    int fd = fileno(f);
    bool ok = fflush(f) == 0;
    struct stat st;
    if (ok && hoststatat(r.dirfd, r.target, &st) == 0 && S_ISREG(st.st_mode))
        ok = fchmod(fd, st.st_mode & 07777) == 0;
    // On disk, permission bits included, before it takes the old file's
    // place, so that a crash cannot leave an empty file where the old one was.
    if (ok)
        ok = hostfsync(fd) == 0;
    if (ok && !r.hidden[0])
        ok = linkhidden(r, fd);
    if (ok)
        ok = hostrenameat(r.dirfd, r.hidden, r.dirfd, r.target) == 0;
    int saved = errno;
    if (!ok && r.hidden[0])
        hostunlinkat(r.dirfd, r.hidden, 0);
    if (!ok) {
        fclose(f);
        errno = saved;
        return END_NOTDONE;
    }
    // The new name takes the old one's place on disk too.
    ok = hostsyncdir(r.dirfd) == 0;
    saved = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    errno = saved;
    return ok ? END_OK : END_NOTSTORED;
}

// Puts what the client wrote to a stream of its own on stable storage and
// closes it. Only regular files keep data; a device or a pipe has nothing to
// sync.
int settle(replacement &r, FILE *f)
{
    int fd = fileno(f);
    struct stat st;
    bool ok = fflush(f) == 0;
    if (ok && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ok = hostdatasync(fd) == 0;
        if (ok && r.plain)
            ok = hostsyncdir(r.dirfd) == 0;
    }
    int saved = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    errno = saved;
    return ok ? END_OK : END_NOTSTORED;
}

// Whether the client wrote through this stream: a host file opened for
// writing. A save into a disk image has no descriptor and keeps its image
// consistent by itself.
bool written(FILE *f)
{
    int fd = fileno(f);
    if (fd < 0)
        return false;
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
}

void drop(replacement &r, FILE *f)
{
    fclose(f);
    if (r.hidden[0])
        hostunlinkat(r.dirfd, r.hidden, 0);
    fprintf(lf, "Unfinished replace of \"%s\" dropped; the file is as it was.\n", quoted(r.shown).text);
}

// What the name a replace is to take over stands for now.
enum class oldfile { none, regular, other, refused };

// Looks at path: target gets the file a replace takes the place of (a link
// followed, into resolved). refused comes with errno set.
oldfile lookat(const char *path, char (&resolved)[PATH_MAX], const char *&target)
{
    struct stat st;
    target = path;
    // Serving one tree, a link of the name is never written through nor
    // replaced: it may lead anywhere.
    if (hostfs_confined() && hostlstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = EEXIST;
        return oldfile::refused;
    }
    if (hoststat(path, &st) != 0)
        return errno == ENOENT ? oldfile::none : oldfile::refused;
    if (!S_ISREG(st.st_mode))
        return oldfile::other;
    // The old file must be one the client may write, as when it was
    // truncated in place: a read-only file is not replaced behind its back.
    int probe = hostopen(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0)
        return oldfile::refused;
    close(probe);
    // A link is followed, as opening it would: its target is what gets replaced.
    struct stat lst;
    if (hostlstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (!realpath(path, resolved))
            return oldfile::refused;
        target = resolved;
    }
    return oldfile::regular;
}

// Something other than a regular file has no content to keep: it is opened
// in place, truncated. Without waiting: a pipe with no reader would hold the
// open, and with it every request, for good (ENXIO instead); writes then
// wait as they do on any stream.
FILE *inplace(const char *path)
{
    int fd = hostopen(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

} // namespace

FILE *replace_open(int ch, const char *path)
{
    replacement &r = pending[ch];
    forget(r);
    char resolved[PATH_MAX];
    const char *target;
    oldfile old = lookat(path, resolved, target);
    if (old == oldfile::refused)
        return nullptr;
    if (old == oldfile::other)
        return inplace(path);

    char base[PATH_MAX];
    r.dirfd = opendirof(target, base);
    if (r.dirfd < 0) {
        int saved = errno;
        forget(r);
        errno = saved;
        return nullptr;
    }
    snprintf(r.target, sizeof r.target, "%s", base);
    snprintf(r.shown, sizeof r.shown, "%s", path);

    FILE *f = newfile_open(r.dirfd, r.hidden);
    if (!f) {
        int saved = errno;
        forget(r);
        errno = saved;
        return nullptr;
    }
    r.active = true;
    return f;
}

void plainsave(int ch, const char *path)
{
    replacement &r = pending[ch];
    forget(r);
    char base[PATH_MAX];
    // Without its directory the file's data is still synced at the close.
    r.dirfd = opendirof(path, base);
    r.plain = r.dirfd >= 0;
}

int syncnewname(int ch)
{
    replacement &r = pending[ch];
    if (!r.plain || r.named)
        return 0;
    if (hostsyncdir(r.dirfd) != 0)
        return -1;
    r.named = true;
    return 0;
}

int endstream(int ch, FILE *f, streamend how)
{
    replacement &r = pending[ch];
    bool keep = how == streamend::keep;
    int end = END_OK;
    if (r.active && keep)
        end = commit(r, f);
    else if (r.active)
        drop(r, f);
    else if (keep && written(f))
        end = settle(r, f);
    else if (keep && fileno(f) < 0)
        // A save into a disk image is ended by its stream's close, which
        // closes its entry and syncs the image, or says why it could not.
        end = fclose(f) == 0 ? END_OK : END_TOLD;
    else if (keep)
        fclose(f);
    else
        closedropped(f);
    int saved = errno;
    forget(r);
    errno = saved;
    return end;
}

namespace {

// A plain save closed whose syncs wait: its descriptor and its directory's.
struct latersave {
    int fd = -1;
    int dirfd = -1;
    bool failed = false; // its close reported a failure already
    int err = 0;
};
latersave later[LATERMAX];
int nlater = 0;

} // namespace

int endstream_later(int ch, FILE *f)
{
    replacement &r = pending[ch];
    struct stat st;
    if (r.active || !r.plain || syncblocks || nlater >= LATERMAX || !written(f) || fstat(fileno(f), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return -1;
    int keep = fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
    if (keep < 0)
        return -1;
    latersave &l = later[nlater];
    l = latersave{};
    l.fd = keep;
    bool ok = fflush(f) == 0;
    int saved = errno;
    // The disk starts on it now, while the requests that follow are served.
    if (ok)
        sync_file_range(keep, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    l.failed = !ok;
    l.err = saved;
    l.dirfd = r.dirfd;
    r.dirfd = -1;
    forget(r);
    return nlater++;
}

int later_count() { return nlater; }

int settle_later(int (&outcome)[LATERMAX], int (&err)[LATERMAX])
{
    int n = nlater;
    for (int i = 0; i < n; i++) {
        latersave &l = later[i];
        bool ok = !l.failed && hostdatasync(l.fd) == 0;
        outcome[i] = ok ? END_OK : END_NOTSTORED;
        err[i] = ok ? 0 : l.failed ? l.err : errno;
    }
    // Each directory once, for every name made in it.
    struct stat dirs[LATERMAX];
    bool known[LATERMAX];
    for (int i = 0; i < n; i++)
        known[i] = later[i].dirfd >= 0 && fstat(later[i].dirfd, &dirs[i]) == 0;
    auto samedir = [&](int a, int b) {
        return known[a] && known[b] && dirs[a].st_dev == dirs[b].st_dev && dirs[a].st_ino == dirs[b].st_ino;
    };
    for (int i = 0; i < n; i++) {
        bool first = known[i];
        for (int k = 0; k < i && first; k++)
            first = !samedir(k, i);
        if (!first || hostsyncdir(later[i].dirfd) == 0)
            continue;
        int saved = errno;
        for (int k = i; k < n; k++)
            if (samedir(k, i) && outcome[k] == END_OK) {
                outcome[k] = END_NOTSTORED;
                err[k] = saved;
            }
    }
    for (int i = 0; i < n; i++) {
        close(later[i].fd);
        if (later[i].dirfd >= 0)
            close(later[i].dirfd);
        later[i] = latersave{};
    }
    nlater = 0;
    return n;
}

namespace {
const FILE *dropping = nullptr;
} // namespace

int closedropped(FILE *f)
{
    dropping = f;
    int r = fclose(f);
    dropping = nullptr;
    return r;
}

bool streamdropping(const FILE *f) { return f && f == dropping; }

void replace_reset()
{
    for (auto &r : pending)
        forget(r);
}

// ---------------------------------------------------------------- new files

FILE *newfile_open(int dirfd, char (&hidden)[NAME_MAX + 1])
{
    hidden[0] = 0;
    int fd = -1;
    if (replace_tmpfile) {
        fd = hostopenat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return nullptr;
    }
    if (fd < 0) {
        hiddenname(hidden, [&](const char *name) {
            fd = hostopenat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            return fd >= 0;
        });
    }
    FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        int saved = errno;
        if (fd >= 0)
            close(fd);
        if (hidden[0])
            hostunlinkat(dirfd, hidden, 0);
        hidden[0] = 0;
        errno = saved;
    }
    return f;
}

int newfile_end(FILE *f, int dirfd, const char *hidden, const char *name, streamend how)
{
    int fd = fileno(f);
    bool ok = how == streamend::keep && fflush(f) == 0 && hostfsync(fd) == 0;
    // A link never replaces what is there: a name taken meanwhile stays as it is.
    if (ok && hidden[0]) {
        ok = hostlinkat(dirfd, hidden, dirfd, name, 0) == 0;
    } else if (ok) {
        char proc[64];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        ok = hostlinkat(AT_FDCWD, proc, dirfd, name, AT_SYMLINK_FOLLOW) == 0;
        if (!ok && errno != EEXIST)
            ok = hostlinkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0;
    }
    int saved = errno;
    if (hidden[0])
        hostunlinkat(dirfd, hidden, 0);
    fclose(f);
    if (ok && hostsyncdir(dirfd) != 0)
        return END_NOTSTORED;
    errno = saved;
    if (how == streamend::drop)
        return END_OK;
    return ok ? END_OK : END_NOTDONE;
}
