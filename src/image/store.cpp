// store.cpp: writing into an image file in place: choosing sectors as a drive
// does, reading and writing sectors, and the checks before any change.
#include "image/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "channels/channels.h"
#include "host/hostfs.h"
#include "image/image.h"
#include "link/log.h"

namespace {

// ---------------------------------------------------------------- sectors

int lasttrack(const imageformat *f)
{
    return f->bam == BAM_D64 ? 35 : f->tracks;
}

bool datatrack(const imageformat *f, int t)
{
    return t >= 1 && t <= lasttrack(f) && t != f->dirtrack && !(f->bam == BAM_D71 && t == 53);
}

// The first free sector of track t from s upwards, wrapping round.
int freefrom(const diskimage &img, int t, int s)
{
    int n = sectorsof(img.fmt, t);
    if (s >= n)
        s = 0;
    for (int i = 0; i < n; i++) {
        int c = (s + i) % n;
        if (isfree(img, t, c))
            return c;
    }
    return -1;
}

// The sector interleave places after s on a track of n sectors.
int interleaved(int s, int il, int n)
{
    s += il;
    if (s >= n) {
        s -= n;
        if (s != 0)
            s--;
    }
    return s;
}

} // namespace

bool firstblock(const diskimage &img, int &t, int &s)
{
    const imageformat *f = img.fmt;
    for (int d = 1; d <= f->tracks; d++) {
        for (int c : {f->dirtrack - d, f->dirtrack + d}) {
            if (datatrack(f, c) && bitsfree(img, c)) {
                t = c;
                s = freefrom(img, c, 0);
                return true;
            }
        }
    }
    return false;
}

bool nextblock(const diskimage &img, int &t, int &s)
{
    const imageformat *f = img.fmt;
    int ns = interleaved(s, f->interleave, sectorsof(f, t));
    int c = t;
    for (int tries = 0; tries < 3;) {
        if (datatrack(f, c) && bitsfree(img, c)) {
            t = c;
            s = freefrom(img, c, ns);
            return true;
        }
        // Further from the directory track; off the disk, the other side from sector 0.
        c += c < f->dirtrack ? -1 : 1;
        if (c < 1) {
            c = f->dirtrack + 1;
            ns = 0;
            tries++;
        } else if (c > lasttrack(f)) {
            c = f->dirtrack - 1;
            ns = 0;
            tries++;
        }
    }
    return false;
}

bool nextdirblock(const diskimage &img, int &s)
{
    const imageformat *f = img.fmt;
    if (!bitsfree(img, f->dirtrack))
        return false;
    s = freefrom(img, f->dirtrack, interleaved(s, f->dirinterleave, sectorsof(f, f->dirtrack)));
    return true;
}

namespace {

// What the buffer holds: the file it was read from, as it stood then.
struct imagecache {
    bool valid = false;
    bool sound = false; // checked, or written here only, since it was read
    const imageformat *fmt = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
};
imagecache cache;
unsigned char imagebuf[IMAGEMAX];

bool sametime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool unchanged(const struct stat &st, const imageformat *f)
{
    return cache.valid && cache.fmt == f && cache.dev == st.st_dev && cache.ino == st.st_ino &&
           cache.size == st.st_size && sametime(cache.mtime, st.st_mtim) && sametime(cache.ctime, st.st_ctim);
}

void remember(const struct stat &st, const imageformat *f, bool sound)
{
    cache.valid = true;
    cache.sound = sound;
    cache.fmt = f;
    cache.dev = st.st_dev;
    cache.ino = st.st_ino;
    cache.size = st.st_size;
    cache.mtime = st.st_mtim;
    cache.ctime = st.st_ctim;
}

} // namespace

imagesyscalls imagesys = {pread, pwrite, fdatasync};

// The kernel stamps a change made after a stat of the file with a new mtime
// even within one clock tick (multigrain timestamps, Linux 6.13 on ext4, xfs,
// btrfs and tmpfs); on an older kernel a change another program makes in the
// same tick as a write of this server's is seen only once the file changes again.
bool readall(int fd, diskimage &img, const imageformat *f)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    if (static_cast<size_t>(st.st_size) != f->size) {
        errno = ENODEV;
        return false;
    }
    img.size = f->size;
    img.data = imagebuf;
    // The buffer holds the file, whichever sides its header names.
    const imageformat *whole = twosided(f);
    if (unchanged(st, whole)) {
        img.fmt = sidesof(f, imagebuf + tsoffset(f, 18, 0));
        return true;
    }
    cache.valid = false;
    size_t got = 0;
    while (got < f->size) {
        ssize_t r = imagesys.pread(fd, imagebuf + got, f->size - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    img.fmt = sidesof(f, imagebuf + tsoffset(f, 18, 0));
    remember(st, whole, false);
    return true;
}

void settled(int fd)
{
    struct stat st;
    if (cache.fmt && fstat(fd, &st) == 0)
        remember(st, cache.fmt, true);
}

void forgetimage() { cache.valid = false; }

bool put(int fd, const diskimage &img, int t, int s)
{
    const unsigned char *p = sectorat(img, t, s);
    off_t off = static_cast<off_t>(tsoffset(img.fmt, t, s));
    return imagesys.pwrite(fd, p, SECTOR, off) == SECTOR;
}

namespace {

// Sector t/s as the file holds it now.
bool getsector(int fd, const imageformat *f, int t, int s, unsigned char (&out)[SECTOR])
{
    off_t off = static_cast<off_t>(tsoffset(f, t, s));
    return imagesys.pread(fd, out, SECTOR, off) == SECTOR;
}

// A D71's second side keeps its free counts in the header sector and its
// bitmaps in 53/0, and no write changes both. The rule that keeps every state
// a crash can leave sound: no count is ever above its bitmap on the disk. So
// the header goes first with each count at the lower of its old and new
// value, a barrier, then the bitmaps, and only where a count rises a barrier
// and the header with the new counts. The counts are taken from the bitmaps,
// which makes good any a crash left behind. The caller's barrier follows, as
// for one BAM sector.
bool putsides(int fd, const diskimage &img)
{
    const imageformat *f = img.fmt;
    unsigned char *h = sectorat(img, 18, 0);
    for (int t = 36; t <= f->tracks; t++)
        *freecountof(img, t) = static_cast<unsigned char>(bitsfree(img, t));
    unsigned char oldh[SECTOR], oldb[SECTOR], first[SECTOR];
    if (!getsector(fd, f, 18, 0, oldh) || !getsector(fd, f, 53, 0, oldb))
        return false;
    if (memcmp(oldb, sectorat(img, 53, 0), SECTOR) == 0)
        return put(fd, img, 18, 0);
    memcpy(first, h, SECTOR);
    for (int t = 36; t <= f->tracks; t++) {
        size_t i = static_cast<size_t>(freecountof(img, t) - h);
        if (oldh[i] < first[i])
            first[i] = oldh[i];
    }
    off_t hoff = static_cast<off_t>(tsoffset(f, 18, 0));
    if (memcmp(first, oldh, SECTOR) != 0 &&
        (imagesys.pwrite(fd, first, SECTOR, hoff) != SECTOR || !syncimage(fd)))
        return false;
    if (!put(fd, img, 53, 0))
        return false;
    if (memcmp(first, h, SECTOR) != 0 && (!syncimage(fd) || !put(fd, img, 18, 0)))
        return false;
    return true;
}

} // namespace

bool putbam(int fd, const diskimage &img)
{
    if (img.fmt->bam == BAM_D71)
        return putsides(fd, img);
    // A D81's two BAM sectors each hold whole tracks, count and bitmap: a
    // change that spans both is sound with either one written.
    int ts[2][2];
    int n = bamsectors(img.fmt, ts);
    for (int i = 0; i < n; i++)
        if (!put(fd, img, ts[i][0], ts[i][1]))
            return false;
    return true;
}

bool syncimage(int fd)
{
    return imagesys.fdatasync(fd) == 0;
}

// Opens the image for writing: 26 when it is protected, 0 when open.
int openrw(const char *path, imagefile &file, const imageformat *&fmt)
{
    file.fd = hostopen(path, O_RDWR | O_CLOEXEC);
    if (file.fd < 0)
        return errno == EACCES || errno == EPERM || errno == EROFS ? ST_WRITEPROTECT : -1;
    struct stat st;
    if (fstat(file.fd, &st) != 0)
        return -1;
    const char *base = strrchr(path, '/');
    fmt = imageformatof(base ? base + 1 : path, static_cast<size_t>(st.st_size));
    if (!fmt) {
        errno = ENODEV;
        return ST_NOTREADY;
    }
    // What the change works on is the disk the header says it is.
    unsigned char header[SECTOR];
    if (!getsector(file.fd, fmt, 18, 0, header))
        return -1;
    fmt = sidesof(fmt, header);
    // Root opens any file for writing: the owner's write bit is what protects it.
    if (!(st.st_mode & S_IWUSR) || !fmt->writable)
        return ST_WRITEPROTECT;
    return 0;
}

// Reads the image and checks it may be changed: 0 or a status code.
int readsound(int fd, diskimage &img, const imageformat *fmt, const char *path)
{
    if (!readall(fd, img, fmt))
        return errno == ENODEV ? ST_NOTREADY : -1;
    bool known = cache.sound;
    // The caller changes the buffer: it is the file's again only once settled.
    cache.valid = false;
    const unsigned char *h = sectorat(img, fmt->dirtrack, fmt->headersector);
    if (h[2] != fmt->dosversion)
        return ST_WRITEPROTECT;
    char why[80];
    if (!known && !imagesound(img, why, sizeof why)) {
        fprintf(lf, "Bad image \"%s\": %s.\n", path, why);
        return ST_DIRERROR;
    }
    return 0;
}

int readforchange(int fd, diskimage &img, const imageformat *fmt)
{
    if (!readall(fd, img, fmt))
        return errno == ENODEV ? ST_NOTREADY : -1;
    cache.valid = false;
    const unsigned char *h = sectorat(img, fmt->dirtrack, fmt->headersector);
    return h[2] == fmt->dosversion ? 0 : ST_WRITEPROTECT;
}

// A status code from openrw or readsound: -1 means from errno.
void report(int code)
{
    if (code < 0)
        errtochannel15(1);
    else
        seterror(code, 0);
}

unsigned char *slotat(const diskimage &img, int t, int s, int i)
{
    return sectorat(img, t, s) + i * ENTRYSIZE;
}

namespace {

void markchain(int t, int s, void *ctx)
{
    auto *c = static_cast<std::pair<const diskimage *, bool *> *>(ctx);
    c->second[tsoffset(c->first->fmt, t, s) / SECTOR] = true;
}

struct usedctx {
    const diskimage *img;
    bool *used;
};

bool markslot(unsigned char *slot, int, int, int, void *p)
{
    usedctx &u = *static_cast<usedctx *>(p);
    if (slot[DS_TYPE] == 0)
        return true;
    std::pair<const diskimage *, bool *> c{u.img, u.used};
    int last;
    walkchain(*u.img, slot[DS_TRACK], slot[DS_SECTOR], last, markchain, &c);
    if ((slot[DS_TYPE] & FT_REPLACE) && slot[DS_REPLACET])
        walkchain(*u.img, slot[DS_REPLACET], slot[DS_REPLACES], last, markchain, &c);
    if ((slot[DS_TYPE] & FT_KIND) == FT_REL && slot[DS_SIDET]) {
        walkchain(*u.img, slot[DS_SIDET], slot[DS_SIDES], last, markchain, &c);
        eachahead(*u.img, slot, markchain, &c);
    }
    return true;
}

// What the directory of img uses, by sector index.
std::unique_ptr<bool[]> usedmap(const diskimage &img)
{
    auto held = std::make_unique<bool[]>(IMAGEMAX / SECTOR);
    bool *used = held.get();
    std::pair<const diskimage *, bool *> c{&img, used};
    const imageformat *f = img.fmt;
    markchain(f->dirtrack, f->headersector, &c);
    int bam[2][2];
    for (int i = 0, n = bamsectors(f, bam); i < n; i++)
        markchain(bam[i][0], bam[i][1], &c);
    int last;
    walkchain(img, f->dirtrack, f->firstdir, last, markchain, &c);
    usedctx u{&img, used};
    eachslot(img, markslot, &u);
    return held;
}

} // namespace

void freesectors(const diskimage &img, const unsigned char (*ts)[2], int n)
{
    auto used = usedmap(img);
    for (int i = 0; i < n; i++)
        if (legal(img.fmt, ts[i][0], ts[i][1]) && !used[tsoffset(img.fmt, ts[i][0], ts[i][1]) / SECTOR])
            setfree(img, ts[i][0], ts[i][1], true);
}

void freechain(const diskimage &img, int t, int s)
{
    auto held = usedmap(img);
    bool *used = held.get();
    const imageformat *f = img.fmt;
    // A chain may pass through the directory track (tools put files there
    // when the disk is full): what the directory itself uses is marked above.
    int cap = totalsectors(f);
    for (int n = 0; n < cap && legal(f, t, s); n++) {
        const unsigned char *p = sectorat(img, t, s);
        if (!used[tsoffset(img.fmt, t, s) / SECTOR])
            setfree(img, t, s, true);
        if (p[0] == 0)
            break;
        int nt = p[0], ns = p[1];
        t = nt;
        s = ns;
    }
}

bool namedentry(unsigned char *slot, int t, int s, int i, void *p)
{
    namectx &c = *static_cast<namectx *>(p);
    c.lastt = t;
    c.lasts = s;
    if (slot[DS_TYPE] == 0) {
        if (!c.freeslot) {
            c.freeslot = slot;
            c.ft = t;
            c.fs = s;
            c.fi = i;
        }
        return true;
    }
    char n[IMAGENAME + 1];
    slotname(slot, n);
    if (!c.slot && strcmp(n, c.name) == 0) {
        c.slot = slot;
        c.t = t;
        c.s = s;
        c.i = i;
    }
    return true;
}

bool newentrysector(const diskimage &img, const namectx &c, int &ds)
{
    ds = -1;
    if (c.freeslot)
        return true;
    // New directory sectors go on the directory track, though the last one
    // may lie elsewhere: interleave from it only when it is there.
    const imageformat *fmt = img.fmt;
    int s = c.lastt == fmt->dirtrack ? c.lasts : fmt->firstdir;
    if (!nextdirblock(img, s)) {
        seterror(ST_FULL, 0);
        return false;
    }
    setfree(img, fmt->dirtrack, s, false);
    ds = s;
    return true;
}

unsigned char *newentryslot(const diskimage &img, const namectx &c, int ds, int &et, int &es, int &ei)
{
    if (ds < 0) {
        et = c.ft, es = c.fs, ei = c.fi;
        return c.freeslot;
    }
    unsigned char *d = sectorat(img, img.fmt->dirtrack, ds);
    memset(d, 0, SECTOR);
    d[1] = 0xFF;
    et = img.fmt->dirtrack, es = ds, ei = 0;
    return d;
}

bool putentry(int fd, const diskimage &img, const namectx &c, int ds, int et, int es)
{
    if (ds < 0)
        return put(fd, img, et, es);
    unsigned char *prev = sectorat(img, c.lastt, c.lasts);
    prev[0] = static_cast<unsigned char>(img.fmt->dirtrack);
    prev[1] = static_cast<unsigned char>(ds);
    return put(fd, img, c.lastt, c.lasts);
}

bool image_writable(const diskimage &img, const char *path)
{
    struct stat st;
    if (!img.fmt->writable || hoststat(path, &st) != 0 || !(st.st_mode & S_IWUSR))
        return false;
    return sectorat(img, img.fmt->dirtrack, img.fmt->headersector)[2] == img.fmt->dosversion;
}
