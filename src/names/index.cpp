// index.cpp: the entries of recently searched directories.
#include "names/index.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/hostfs.h"
#include "names/parse.h"
#include "names/wrapped.h"

bool dirindex_on = true;
bool dirindex_watch = true;

namespace {

// Directories kept at once, and how long one stays unused before it is dropped.
constexpr int MAXDIRS = 8;
constexpr time_t IDLESECONDS = 600;
constexpr uint32_t END = UINT32_MAX;

// What a search needs of one entry: 28 bytes, and its host name in the pool.
struct ientry {
    uint32_t host; // offset of the host name in the pool, END when this server removed it
    uint32_t next; // the next entry with the same name hash, END after the last
    unsigned char name[DE_NAMESIZE];
    unsigned char type[DE_TYPESIZE];
    unsigned char attr;
};

struct dirindex {
    bool used = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    int wd = -1;          // the inotify watch, -1 when there is none
    bool dirty = false;   // the watch reported a change not accounted for
    // Read more than a tick after the directory's last change: a watch sees
    // only this machine's changes, the timestamps also another's on a
    // network file system.
    bool trusted = false;
    uint64_t lastuse = 0;
    time_t lastusetime = 0;
    std::vector<ientry> entries; // directory order up to settled, then this server's own files
    uint32_t settled = 0;
    uint32_t dead = 0; // entries this server removed, still in their places
    // Entries named like wrapped files: their records come from their
    // contents, which change without the directory noticing, so a directory
    // that holds one is searched by reading it.
    uint32_t wrapped = 0;
    std::vector<char> pool;
    std::vector<uint32_t> buckets; // first entry of each hash, END when none
    char expect[NAME_MAX + 1] = {}; // the entry this server made or removed, whose event is due
    uint32_t expectmask = 0;        // IN_CREATE or IN_DELETE
};

dirindex dirs[MAXDIRS];
uint64_t usecount;
int notifyfd = -1;

constexpr unsigned WATCHED = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                             IN_MOVE_SELF | IN_UNMOUNT;

uint32_t namehash(const unsigned char *name)
{
    uint32_t h = 2166136261u;
    for (int i = 0; i < DE_NAMESIZE && name[i]; i++)
        h = (h ^ name[i]) * 16777619u;
    return h;
}

// The name pattern as the name field would hold it, when it has no wildcard.
bool exactname(const char *pattern, unsigned char (&field)[DE_NAMESIZE])
{
    if (strpbrk(pattern, "*?") || strlen(pattern) > static_cast<size_t>(DE_NAMESIZE))
        return false;
    memset(field, 0, sizeof field);
    memcpy(field, pattern, strlen(pattern));
    return true;
}

// The name fields as text: each ends at its first zero byte or its width
// (bytes after a record's terminator may still hold characters of its type).
bool samename(const unsigned char *a, const unsigned char *b)
{
    for (int i = 0; i < DE_NAMESIZE; i++) {
        if (a[i] != b[i])
            return false;
        if (!a[i])
            return true;
    }
    return true;
}

void droppedwatch(dirindex &x)
{
    if (x.wd >= 0 && notifyfd >= 0)
        inotify_rm_watch(notifyfd, x.wd);
    x.wd = -1;
}

void drop(dirindex &x)
{
    droppedwatch(x);
    x = dirindex{};
}

dirindex *bywatch(int wd)
{
    for (dirindex &x : dirs)
        if (x.used && x.wd == wd)
            return &x;
    return nullptr;
}

// Reads every event that has come since the last call: this server's own
// create is accounted for, anything else makes its directory's index dirty.
void drainevents()
{
    if (notifyfd < 0)
        return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(notifyfd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const inotify_event *e = reinterpret_cast<const inotify_event *>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                for (dirindex &x : dirs)
                    x.dirty = true;
                continue;
            }
            dirindex *x = bywatch(e->wd);
            if (!x)
                continue;
            if (e->mask & IN_IGNORED) {
                x->wd = -1;
                x->dirty = true;
            } else if ((e->mask & IN_ATTRIB) && e->len && e->name[0]) {
                // A child's owner, mode or times: nothing a search looks at.
            } else if ((e->mask & x->expectmask) && x->expect[0] && e->len && strcmp(e->name, x->expect) == 0) {
                x->expect[0] = 0;
            } else {
                x->dirty = true;
            }
        }
    }
}

bool sametime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool current(const dirindex &x, const struct stat &st)
{
    return x.used && !x.dirty && !x.expect[0] && sametime(x.mtime, st.st_mtim) && sametime(x.ctime, st.st_ctim) &&
           x.trusted;
}

dirindex *find(const struct stat &st)
{
    for (dirindex &x : dirs)
        if (x.used && x.dev == st.st_dev && x.ino == st.st_ino)
            return &x;
    return nullptr;
}

// The slot for the directory st: its own, a free one, or the one unused longest.
dirindex &slotfor(const struct stat &st)
{
    if (dirindex *x = find(st))
        return *x;
    dirindex *victim = &dirs[0];
    for (dirindex &x : dirs) {
        if (!x.used)
            return x;
        if (x.lastuse < victim->lastuse)
            victim = &x;
    }
    drop(*victim);
    return *victim;
}

void addentry(dirindex &x, const char *host, const unsigned char rec[DIRENTRY])
{
    ientry e{};
    e.host = static_cast<uint32_t>(x.pool.size());
    x.pool.insert(x.pool.end(), host, host + strlen(host) + 1);
    memcpy(e.name, rec + DE_NAME, DE_NAMESIZE);
    memcpy(e.type, rec + DE_TYPE, DE_TYPESIZE);
    e.attr = rec[DE_ATTR];
    e.next = END;
    if (wrappedkind(host))
        x.wrapped++;
    if (!x.buckets.empty()) {
        uint32_t &head = x.buckets[namehash(e.name) & (x.buckets.size() - 1)];
        e.next = head;
        head = static_cast<uint32_t>(x.entries.size());
    }
    x.entries.push_back(e);
}

// Reads the whole directory d into x, watched from before its first entry is read.
bool build(dirindex &x, dirhandle &d, const struct stat &was)
{
    int fd = dirfd(d.dir);
    if (x.wd < 0 && dirindex_watch) {
        if (notifyfd < 0)
            notifyfd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (notifyfd >= 0)
            x.wd = hostwatch(notifyfd, fd, WATCHED);
    }
    drainevents();
    timespec now{};
    struct stat st;
    if (!dirindex_clock(now) || fstat(fd, &st) != 0 || st.st_dev != was.st_dev ||
        st.st_ino != was.st_ino)
        return false;
    x.used = true;
    x.dev = st.st_dev;
    x.ino = st.st_ino;
    x.mtime = st.st_mtim;
    x.ctime = st.st_ctim;
    x.dirty = false;
    x.expect[0] = 0;
    const timespec &last = st.st_ctim.tv_sec > st.st_mtim.tv_sec ||
                                   (st.st_ctim.tv_sec == st.st_mtim.tv_sec && st.st_ctim.tv_nsec > st.st_mtim.tv_nsec)
                               ? st.st_ctim
                               : st.st_mtim;
    x.trusted = dirindex_settled(last, now);
    x.entries.clear();
    x.dead = 0;
    x.wrapped = 0;
    x.pool.clear();
    x.buckets.clear();

    rewinddir(d.dir);
    const char *host;
    unsigned char rec[DIRENTRY];
    while (nextentry(d, host, rec))
        addentry(x, host, rec);
    x.settled = static_cast<uint32_t>(x.entries.size());
    size_t nb = 1;
    while (nb < x.entries.size())
        nb <<= 1;
    x.buckets.assign(nb, END);
    // Chained from the last entry back, so that each chain runs in directory order.
    for (uint32_t i = x.settled; i-- > 0;) {
        uint32_t &head = x.buckets[namehash(x.entries[i].name) & (nb - 1)];
        x.entries[i].next = head;
        head = i;
    }
    x.entries.shrink_to_fit();
    x.pool.shrink_to_fit();
    return true;
}

void recordof(const ientry &e, unsigned char (&rec)[DIRENTRY])
{
    memset(rec, 0, sizeof rec);
    memcpy(rec + DE_NAME, e.name, DE_NAMESIZE);
    memcpy(rec + DE_TYPE, e.type, DE_TYPESIZE);
    rec[DE_ATTR] = e.attr;
}

bool scan(dirhandle &d, entrysieve pass, const void *ctx, char (&host)[NAME_MAX + 1])
{
    const char *entry = nullptr;
    unsigned char rec[DIRENTRY];
    while (nextentry(d, entry, rec)) {
        if (pass(rec, ctx)) {
            snprintf(host, sizeof host, "%s", entry);
            return true;
        }
    }
    return false;
}

// Looks in a current index: 1 found, 0 none, -1 the answer needs the places
// of this server's own files among the others.
int lookup(const dirindex &x, const char *name, entrysieve pass, const void *ctx, char (&host)[NAME_MAX + 1])
{
    unsigned char rec[DIRENTRY];
    unsigned char field[DE_NAMESIZE];
    if (!exactname(name, field)) {
        if (x.settled != x.entries.size())
            return -1;
        for (const ientry &e : x.entries) {
            if (e.host == END)
                continue;
            recordof(e, rec);
            if (pass(rec, ctx)) {
                snprintf(host, sizeof host, "%s", x.pool.data() + e.host);
                return 1;
            }
        }
        return 0;
    }
    if (x.buckets.empty())
        return 0;
    uint32_t first = END;
    int passed = 0;
    bool unplaced = false;
    for (uint32_t i = x.buckets[namehash(field) & (x.buckets.size() - 1)]; i != END; i = x.entries[i].next) {
        const ientry &e = x.entries[i];
        if (e.host == END || !samename(e.name, field))
            continue;
        recordof(e, rec);
        if (!pass(rec, ctx))
            continue;
        passed++;
        unplaced = unplaced || i >= x.settled;
        if (first == END || i < first)
            first = i;
    }
    if (passed > 1 && unplaced)
        return -1;
    if (first == END)
        return 0;
    snprintf(host, sizeof host, "%s", x.pool.data() + x.entries[first].host);
    return 1;
}

void dropidle(time_t now)
{
    for (dirindex &x : dirs)
        if (x.used && now - x.lastusetime > IDLESECONDS)
            drop(x);
}

} // namespace

namespace {

bool realclock(timespec &now) { return clock_gettime(CLOCK_REALTIME, &now) == 0; }

} // namespace

bool (*dirindex_clock)(timespec &now) = realclock;

bool dirindex_settled(const timespec &stamp, const timespec &now)
{
    long long tick = stamp.tv_nsec == 0 ? 2000000000LL : 20000000LL;
    long long ns = (static_cast<long long>(now.tv_sec) - stamp.tv_sec) * 1000000000LL + (now.tv_nsec - stamp.tv_nsec);
    return ns > tick;
}

bool findentry(dirhandle &d, const char *name, entrysieve pass, const void *ctx, char (&host)[NAME_MAX + 1])
{
    if (!d)
        return false;
    struct stat st;
    if (!dirindex_on || fstat(dirfd(d.dir), &st) != 0)
        return scan(d, pass, ctx, host);
    time_t now = time(nullptr);
    dropidle(now);
    drainevents();
    dirindex *x = find(st);
    for (int tries = 0; tries < 2; tries++) {
        if (!x || !current(*x, st)) {
            x = &slotfor(st);
            if (!build(*x, d, st)) {
                drop(*x);
                rewinddir(d.dir);
                return scan(d, pass, ctx, host);
            }
        }
        x->lastuse = ++usecount;
        x->lastusetime = now;
        if (x->wrapped)
            break;
        int r = lookup(*x, name, pass, ctx, host);
        if (r >= 0)
            return r == 1;
        x->dirty = true; // read again, to learn where this server's own files stand
    }
    rewinddir(d.dir);
    return scan(d, pass, ctx, host);
}

namespace {

// The index of the directory dir ("" the working directory) that may note a
// change this server makes there: a watched one whose events are all read,
// and whose stamp becomes the directory's now. Any other is made to be read
// again.
dirindex *changing(const char *dir)
{
    struct stat st;
    if (!dirindex_on || hoststat(dir[0] ? dir : ".", &st) != 0)
        return nullptr;
    dirindex *x = find(st);
    if (!x)
        return nullptr;
    // Only a watched index can tell this server's own event from another program's.
    if (x->dirty || x->wd < 0 || x->expect[0]) {
        x->dirty = true;
        return nullptr;
    }
    x->mtime = st.st_mtim;
    x->ctime = st.st_ctim;
    return x;
}

void expect(dirindex &x, const char *host, uint32_t mask)
{
    snprintf(x.expect, sizeof x.expect, "%s", host);
    x.expectmask = mask;
}

} // namespace

void index_created(const char *dir, const char *host, int fd)
{
    dirindex *x = changing(dir);
    struct stat file;
    if (!x)
        return;
    if (fstat(fd, &file) != 0) {
        x->dirty = true;
        return;
    }
    unsigned char rec[DIRENTRY];
    createdirentry(host, file, rec);
    addentry(*x, host, rec);
    expect(*x, host, IN_CREATE);
}

void index_removed(const char *dir, const char *host)
{
    dirindex *x = changing(dir);
    if (!x)
        return;
    // Its name field is the one a file or a directory of that host name has.
    uint32_t chains[2];
    for (int k = 0; k < 2; k++) {
        struct stat as{};
        as.st_mode = k ? S_IFDIR : S_IFREG;
        unsigned char rec[DIRENTRY];
        createdirentry(host, as, rec);
        chains[k] = x->buckets[namehash(rec + DE_NAME) & (x->buckets.size() - 1)];
    }
    for (uint32_t chain : chains) {
        uint32_t i = chain;
        while (i != END && strcmp(x->pool.data() + x->entries[i].host, host) != 0)
            i = x->entries[i].next;
        if (i == END)
            continue;
        ientry &e = x->entries[i];
        uint32_t *link = &x->buckets[namehash(e.name) & (x->buckets.size() - 1)];
        while (*link != i)
            link = &x->entries[*link].next;
        *link = e.next;
        expect(*x, host, IN_DELETE);
        if (i + 1 == x->entries.size() && i >= x->settled) {
            // A file this server saved and removed again leaves nothing behind.
            x->pool.resize(e.host);
            x->entries.pop_back();
        } else if (++x->dead > x->entries.size() / 2 + 64) {
            x->dirty = true;
        } else {
            e.host = END;
        }
        return;
    }
    x->dirty = true;
}

void dirindex_reset()
{
    for (dirindex &x : dirs)
        drop(x);
    if (notifyfd >= 0)
        close(notifyfd);
    notifyfd = -1;
}

size_t dirindex_memory()
{
    size_t n = 0;
    for (const dirindex &x : dirs)
        n += x.entries.capacity() * sizeof(ientry) + x.pool.capacity() + x.buckets.capacity() * sizeof(uint32_t);
    return n;
}

int dirindex_entries(dirhandle &d)
{
    struct stat st;
    if (!d || fstat(dirfd(d.dir), &st) != 0)
        return -1;
    drainevents();
    dirindex *x = find(st);
    return x && current(*x, st) ? static_cast<int>(x->entries.size() - x->dead) : -1;
}
