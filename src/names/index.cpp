// index.cpp: the entries of recently searched directories.
#include "names/index.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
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
// Marks an entry of order[] that is gone; it keeps its place (and its host
// name in the pool) until the index is compacted.
constexpr uint32_t DEAD = 0x80000000u;
// Entries added since the sorted array was made, kept in a small sorted array
// of their own until this many are merged into it.
constexpr size_t RECENTMAX = 512;

// An entry's name field with every byte after its terminator zero, the key
// the sorted arrays are ordered by (then by place).
using namekey = unsigned char[DE_NAMESIZE];

struct keyed {
    namekey key;
    uint32_t pos;
};

// Local file systems report every change of a directory to its watch; on a
// network file system the watch sees only this machine's changes.
bool localfs(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0x858458F6: // ramfs
    case 0xF2F52010: // f2fs
    case 0x794C7630: // overlay
        return true;
    default:
        return false;
    }
}

// Per entry: its place in the host's order (order[]), its attribute byte and
// host name in the pool, and its place in the array sorted by name field:
// 4 + 4 + 2 bytes besides the host name. The name and type fields are made
// again from the host name whenever they are looked at.
struct dirindex {
    bool used = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    int wd = -1;          // the inotify watch, -1 when there is none
    int fd = -1;          // the directory, for the status of entries that events name
    bool local = false;   // the watch sees every change: events are applied in place
    bool dirty = false;   // a change not accounted for: read the directory again
    bool changed = false; // events were applied since the timestamps were last taken
    // Read more than a tick after the directory's last change: a watch sees
    // only this machine's changes, the timestamps also another's on a
    // network file system.
    bool trusted = false;
    uint64_t lastuse = 0;
    time_t lastusetime = 0;
    std::vector<uint32_t> order; // pool offsets: directory order up to settled, then entries whose place is unknown
    uint32_t settled = 0;
    uint32_t dead = 0;
    // Entries named like wrapped files: their records come from their
    // contents, which change without the directory noticing, so a directory
    // that holds one is searched by reading it.
    uint32_t wrapped = 0;
    std::vector<char> pool;       // per entry: attribute byte, host name, zero
    std::vector<uint32_t> sorted; // places in order[], by name field and place
    std::vector<keyed> recent;    // places added since sorted was made, likewise
    char expect[NAME_MAX + 1] = {}; // the entry this server made or removed, whose event is due
    uint32_t expectmask = 0;        // IN_CREATE or IN_DELETE
};

dirindex dirs[MAXDIRS];
uint64_t usecount;
int notifyfd = -1;

constexpr unsigned WATCHED = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                             IN_MOVE_SELF | IN_UNMOUNT;

const char *hostof(const dirindex &x, uint32_t pos)
{
    return x.pool.data() + (x.order[pos] & ~DEAD) + 1;
}

bool alive(const dirindex &x, uint32_t pos)
{
    return !(x.order[pos] & DEAD);
}

void recordat(const dirindex &x, uint32_t pos, unsigned char (&rec)[DIRENTRY])
{
    uint32_t off = x.order[pos] & ~DEAD;
    namedrecord(x.pool.data() + off + 1, static_cast<unsigned char>(x.pool[off]), rec);
}

void keyfrom(const unsigned char rec[DIRENTRY], namekey &key)
{
    int i = 0;
    for (; i < DE_NAMESIZE && rec[DE_NAME + i]; i++)
        key[i] = rec[DE_NAME + i];
    for (; i < DE_NAMESIZE; i++)
        key[i] = 0;
}

void keyat(const dirindex &x, uint32_t pos, namekey &key)
{
    unsigned char rec[DIRENTRY];
    recordat(x, pos, rec);
    keyfrom(rec, key);
}

bool before(const keyed &a, const keyed &b)
{
    int c = memcmp(a.key, b.key, DE_NAMESIZE);
    return c < 0 || (c == 0 && a.pos < b.pos);
}

// The first place in sorted whose key is not below (key, pos).
size_t lowerbound(const dirindex &x, const keyed &k)
{
    size_t lo = 0, hi = x.sorted.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        keyed m;
        m.pos = x.sorted[mid];
        keyat(x, m.pos, m.key);
        if (before(m, k))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The sorted array made anew from every entry (recent is emptied).
void sortall(dirindex &x)
{
    std::vector<keyed> all(x.order.size());
    for (uint32_t i = 0; i < all.size(); i++) {
        all[i].pos = i;
        keyat(x, i, all[i].key);
    }
    std::sort(all.begin(), all.end(), before);
    x.sorted.clear();
    x.sorted.shrink_to_fit();
    x.sorted.reserve(all.size());
    for (const keyed &k : all)
        if (alive(x, k.pos))
            x.sorted.push_back(k.pos);
    x.recent.clear();
}

// Moves the recent entries into the sorted array: each finds its place by a
// search, and the array is copied once.
void mergerecent(dirindex &x)
{
    std::vector<uint32_t> merged;
    merged.reserve(x.sorted.size() + x.recent.size());
    size_t from = 0;
    for (const keyed &k : x.recent) {
        size_t at = lowerbound(x, k);
        merged.insert(merged.end(), x.sorted.begin() + static_cast<std::ptrdiff_t>(from),
                      x.sorted.begin() + static_cast<std::ptrdiff_t>(at));
        from = at;
        if (alive(x, k.pos))
            merged.push_back(k.pos);
    }
    merged.insert(merged.end(), x.sorted.begin() + static_cast<std::ptrdiff_t>(from), x.sorted.end());
    x.sorted.swap(merged);
    x.recent.clear();
}

// Appends an entry whose place in the host's order is not known.
void addentry(dirindex &x, const char *host, const unsigned char rec[DIRENTRY])
{
    uint32_t off = static_cast<uint32_t>(x.pool.size());
    x.pool.push_back(static_cast<char>(rec[DE_ATTR]));
    x.pool.insert(x.pool.end(), host, host + strlen(host) + 1);
    if (wrappedkind(host))
        x.wrapped++;
    keyed k;
    k.pos = static_cast<uint32_t>(x.order.size());
    x.order.push_back(off);
    // Its name field as the index makes it, the one every later look makes.
    keyat(x, k.pos, k.key);
    x.recent.insert(std::upper_bound(x.recent.begin(), x.recent.end(), k, before), k);
    if (x.recent.size() > RECENTMAX)
        mergerecent(x);
}

// Drops the entries that are gone, keeping the order of the others.
void compact(dirindex &x)
{
    std::vector<uint32_t> order;
    std::vector<char> pool;
    order.reserve(x.order.size() - x.dead);
    uint32_t settled = 0;
    for (uint32_t i = 0; i < x.order.size(); i++) {
        if (!alive(x, i))
            continue;
        const char *h = hostof(x, i);
        order.push_back(static_cast<uint32_t>(pool.size()));
        pool.push_back(x.pool[x.order[i]]);
        pool.insert(pool.end(), h, h + strlen(h) + 1);
        if (i < x.settled)
            settled++;
    }
    x.order.swap(order);
    x.pool.swap(pool);
    x.settled = settled;
    x.dead = 0;
    sortall(x);
}

// The live entry of host name host, END when there is none.
uint32_t entryof(const dirindex &x, const char *host)
{
    // Its name field is the one a file or a directory of that host name has.
    for (unsigned char attr : {static_cast<unsigned char>(ATTR_CLOSED | KIND_FILE),
                               static_cast<unsigned char>(ATTR_CLOSED | KIND_DIR)}) {
        unsigned char rec[DIRENTRY];
        namedrecord(host, attr, rec);
        keyed k;
        keyfrom(rec, k.key);
        k.pos = 0;
        for (size_t i = lowerbound(x, k); i < x.sorted.size(); i++) {
            uint32_t pos = x.sorted[i];
            namekey key;
            keyat(x, pos, key);
            if (memcmp(key, k.key, DE_NAMESIZE) != 0)
                break;
            if (alive(x, pos) && strcmp(hostof(x, pos), host) == 0)
                return pos;
        }
        for (auto r = std::lower_bound(x.recent.begin(), x.recent.end(), k, before);
             r != x.recent.end() && memcmp(r->key, k.key, DE_NAMESIZE) == 0; ++r)
            if (alive(x, r->pos) && strcmp(hostof(x, r->pos), host) == 0)
                return r->pos;
    }
    return END;
}

// Takes the entry at pos out.
void removeat(dirindex &x, uint32_t pos)
{
    if (wrappedkind(hostof(x, pos)))
        x.wrapped--;
    x.order[pos] |= DEAD;
    for (auto r = x.recent.begin(); r != x.recent.end(); ++r) {
        if (r->pos == pos) {
            x.recent.erase(r);
            break;
        }
    }
    x.dead++;
    if (x.dead > (x.order.size() - x.dead) / 2 + 64)
        compact(x);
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
    if (x.fd >= 0)
        close(x.fd);
    x = dirindex{};
}

dirindex *bywatch(int wd)
{
    for (dirindex &x : dirs)
        if (x.used && x.wd == wd)
            return &x;
    return nullptr;
}

// Another program made, removed, renamed or changed the entry name: the index
// takes it as the entry stands now, so that the events of a name applied in
// turn leave what the last of them left.
void applyevent(dirindex &x, uint32_t mask, const char *name)
{
    uint32_t pos = entryof(x, name);
    if (mask & (IN_DELETE | IN_MOVED_FROM)) {
        if (pos != END)
            removeat(x, pos);
        return;
    }
    struct stat st;
    if (hostentrystat(x.fd, name, &st) != 0) {
        // Gone again: the event of its removal follows.
        if (pos != END && !(mask & IN_ATTRIB))
            removeat(x, pos);
        return;
    }
    unsigned char rec[DIRENTRY];
    createdirentry(name, st, rec);
    if (mask & IN_ATTRIB) {
        if (pos == END) {
            x.dirty = true;
            return;
        }
        x.pool[x.order[pos]] = static_cast<char>(rec[DE_ATTR]);
        return;
    }
    if (pos != END)
        removeat(x, pos);
    addentry(x, name, rec);
}

// Reads every event that has come since the last call: this server's own
// change is accounted for; another program's is applied to the index of a
// directory on a local file system and makes any other index dirty.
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
            bool named = e->len && e->name[0];
            if (e->mask & IN_IGNORED) {
                x->wd = -1;
                x->dirty = true;
            } else if (named && (e->mask & x->expectmask) && x->expect[0] && strcmp(e->name, x->expect) == 0) {
                x->expect[0] = 0;
            } else if (!named || !(e->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB))) {
                x->dirty = true; // the directory itself: moved, removed, or its permissions
            } else if (x->local && !x->dirty) {
                applyevent(*x, e->mask, e->name);
                x->changed = true;
            } else if (!(e->mask & IN_ATTRIB)) {
                x->dirty = true;
            }
        }
    }
}

bool sametime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool current(dirindex &x, const struct stat &st)
{
    if (!x.used || x.dirty || x.expect[0] || !x.trusted)
        return false;
    if (sametime(x.mtime, st.st_mtim) && sametime(x.ctime, st.st_ctim))
        return true;
    // Changes whose events were applied: the timestamps they left are taken.
    // Timestamps that moved with no event seen are read as a change the
    // watch missed.
    if (!x.changed || x.wd < 0)
        return false;
    x.mtime = st.st_mtim;
    x.ctime = st.st_ctim;
    x.changed = false;
    return true;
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
    if (x.fd < 0)
        x.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    x.used = true;
    x.dev = st.st_dev;
    x.ino = st.st_ino;
    x.mtime = st.st_mtim;
    x.ctime = st.st_ctim;
    x.dirty = false;
    x.changed = false;
    x.expect[0] = 0;
    x.local = x.wd >= 0 && x.fd >= 0 && localfs(fd);
    const timespec &last = st.st_ctim.tv_sec > st.st_mtim.tv_sec ||
                                   (st.st_ctim.tv_sec == st.st_mtim.tv_sec && st.st_ctim.tv_nsec > st.st_mtim.tv_nsec)
                               ? st.st_ctim
                               : st.st_mtim;
    x.trusted = dirindex_settled(last, now);
    x.order.clear();
    x.order.shrink_to_fit();
    x.pool.clear();
    x.pool.shrink_to_fit();
    x.sorted.clear();
    x.recent.clear();
    x.dead = 0;
    x.wrapped = 0;

    rewinddir(d.dir);
    const char *host;
    unsigned char rec[DIRENTRY];
    while (nextentry(d, host, rec)) {
        x.order.push_back(static_cast<uint32_t>(x.pool.size()));
        x.pool.push_back(static_cast<char>(rec[DE_ATTR]));
        x.pool.insert(x.pool.end(), host, host + strlen(host) + 1);
        if (wrappedkind(host))
            x.wrapped++;
    }
    x.settled = static_cast<uint32_t>(x.order.size());
    x.order.shrink_to_fit();
    x.pool.shrink_to_fit();
    sortall(x);
    return true;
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

// What a search has found so far: the first passing entry in the host's
// order, and whether that order is known among all that passed.
struct finding {
    uint32_t first = END;
    int passed = 0;
    bool unplaced = false;
};

void offer(const dirindex &x, uint32_t pos, entrysieve pass, const void *ctx, finding &f)
{
    if (!alive(x, pos))
        return;
    unsigned char rec[DIRENTRY];
    recordat(x, pos, rec);
    if (!pass(rec, ctx))
        return;
    f.passed++;
    f.unplaced = f.unplaced || pos >= x.settled;
    if (f.first == END || pos < f.first)
        f.first = pos;
}

// The fixed start of the name pattern, as the name field holds it, and its
// length: the whole field for a name without wildcards, 0 for a pattern that
// starts with one.
size_t fixedstart(const char *pattern, namekey &key)
{
    memset(key, 0, sizeof key);
    size_t n = strcspn(pattern, "*?");
    if (!pattern[n] && n <= static_cast<size_t>(DE_NAMESIZE)) {
        memcpy(key, pattern, n);
        return DE_NAMESIZE;
    }
    n = std::min(n, static_cast<size_t>(DE_NAMESIZE));
    memcpy(key, pattern, n);
    return n;
}

// Looks in a current index: 1 found, 0 none, -1 the answer needs the places
// of entries whose place in the host's order is not known.
int lookup(const dirindex &x, const char *name, entrysieve pass, const void *ctx, char (&host)[NAME_MAX + 1])
{
    finding f;
    keyed k;
    size_t fixed = fixedstart(name, k.key);
    if (fixed == 0) {
        // No fixed start: every entry in order, up to the first that passes,
        // then those whose place is not known.
        for (uint32_t i = 0; i < x.settled && f.first == END; i++)
            offer(x, i, pass, ctx, f);
        for (uint32_t i = x.settled; i < x.order.size(); i++)
            offer(x, i, pass, ctx, f);
    } else {
        // The entries whose name field starts so: a range of each sorted array.
        k.pos = 0;
        for (size_t i = lowerbound(x, k); i < x.sorted.size(); i++) {
            namekey key;
            keyat(x, x.sorted[i], key);
            if (memcmp(key, k.key, fixed) != 0)
                break;
            offer(x, x.sorted[i], pass, ctx, f);
        }
        for (auto r = std::lower_bound(x.recent.begin(), x.recent.end(), k, before);
             r != x.recent.end() && memcmp(r->key, k.key, fixed) == 0; ++r)
            offer(x, r->pos, pass, ctx, f);
    }
    if (f.passed > 1 && f.unplaced)
        return -1;
    if (f.first == END)
        return 0;
    snprintf(host, sizeof host, "%s", hostof(x, f.first));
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
    uint32_t pos = entryof(*x, host);
    if (pos == END) {
        x->dirty = true;
        return;
    }
    removeat(*x, pos);
    expect(*x, host, IN_DELETE);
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
        n += (x.order.capacity() + x.sorted.capacity()) * sizeof(uint32_t) + x.pool.capacity() +
             x.recent.capacity() * sizeof(keyed);
    return n;
}

int dirindex_entries(dirhandle &d)
{
    struct stat st;
    if (!d || fstat(dirfd(d.dir), &st) != 0)
        return -1;
    drainevents();
    dirindex *x = find(st);
    return x && current(*x, st) ? static_cast<int>(x->order.size() - x->dead) : -1;
}
