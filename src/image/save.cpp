// save.cpp: saving and scratching inside an image, written in place in an order
// that keeps the image consistent at every step, with fdatasync between steps.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "channels/channels.h"
#include "image/image.h"
#include "image/store.h"
#include "link/log.h"
#include "names/parse.h"
#include "names/petscii.h"

namespace {

constexpr int RP_NOTHING = 0x06, RP_WRITING = 0x04;

// ---------------------------------------------------------------- sectors

int lasttrack(const imageformat *f)
{
    return f->bam == BAM_D64 ? 35 : f->tracks;
}

bool datatrack(const imageformat *f, int t)
{
    return t >= 1 && t <= lasttrack(f) && t != f->dirtrack && !(f->bam == BAM_D71 && t == 53);
}

int freeon(const diskimage &img, int t)
{
    int n = 0;
    for (int s = 0; s < sectorsof(img.fmt, t); s++)
        n += isfree(img, t, s);
    return n;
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
            if (datatrack(f, c) && freeon(img, c)) {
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
        if (datatrack(f, c) && freeon(img, c)) {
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
    if (!freeon(img, f->dirtrack))
        return false;
    s = freefrom(img, f->dirtrack, interleaved(s, f->dirinterleave, sectorsof(f, f->dirtrack)));
    return true;
}

namespace {

// ---------------------------------------------------------------- the file

// An image file open for writing.
struct imagefile {
    int fd = -1;
    ~imagefile()
    {
        if (fd >= 0)
            close(fd); // also drops any lock
    }
};

// Holds the image against other writers that lock it, for one step of a change.
// Each step takes it anew: a save open on one channel must not shut out
// another channel of this same server.
struct steplock {
    int fd;
    bool held = false;
    explicit steplock(int d) : fd(d)
    {
        // Another program holding it for long gets a second, then is ignored.
        for (int i = 0; fd >= 0 && i < 100 && !held; i++) {
            held = flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (!held)
                usleep(10000);
        }
    }
    ~steplock()
    {
        if (held)
            flock(fd, LOCK_UN);
    }
};

bool readall(int fd, diskimage &img, const imageformat *f)
{
    static unsigned char buf[IMAGEMAX];
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    if (static_cast<size_t>(st.st_size) != f->size) {
        errno = ENODEV;
        return false;
    }
    size_t got = 0;
    while (got < f->size) {
        ssize_t r = pread(fd, buf + got, f->size - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    img.fmt = f;
    img.size = f->size;
    img.data = buf;
    return true;
}

bool put(int fd, const diskimage &img, int t, int s)
{
    const unsigned char *p = sectorat(img, t, s);
    off_t off = static_cast<off_t>(tsoffset(img.fmt, t, s));
    return pwrite(fd, p, SECTOR, off) == SECTOR;
}

bool putbam(int fd, const diskimage &img)
{
    int ts[2][2];
    int n = bamsectors(img.fmt, ts);
    for (int i = 0; i < n; i++)
        if (!put(fd, img, ts[i][0], ts[i][1]))
            return false;
    return true;
}

bool sync(int fd)
{
    return fdatasync(fd) == 0;
}

// Opens the image for writing: 26 when it is protected, 0 when open.
int openrw(const char *path, imagefile &file, const imageformat *&fmt)
{
    file.fd = open(path, O_RDWR | O_CLOEXEC);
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
    const unsigned char *h = sectorat(img, fmt->dirtrack, fmt->headersector);
    if (h[2] != fmt->dosversion)
        return ST_WRITEPROTECT;
    char why[80];
    if (!imagesound(img, why, sizeof why)) {
        fprintf(lf, "Bad image \"%s\": %s.\n", path, why);
        return ST_DIRERROR;
    }
    return 0;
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

// ---------------------------------------------------------------- a save

struct saving {
    int fd = -1;
    const imageformat *fmt = nullptr;
    char path[FULLPATH];
    int et = 0, es = 0, ei = 0; // the entry's sector and slot
    bool replace = false;
    unsigned char kind = FT_PRG;
    int ft = 0, fs = 0;         // first sector of the new chain
    int lt = 0, ls = 0;         // its last sector
    unsigned fill = 0;          // data bytes in the last sector
    unsigned blocks = 1;
    bool any = false;
};

// The entry is still the one this save made (another program may have changed the image).
bool ours(const saving &sv, const diskimage &img)
{
    const unsigned char *e = slotat(img, sv.et, sv.es, sv.ei);
    if (sv.replace)
        return (e[DS_TYPE] & FT_REPLACE) && e[DS_REPLACET] == sv.ft && e[DS_REPLACES] == sv.fs;
    return e[DS_TYPE] == sv.kind && e[DS_TRACK] == sv.ft && e[DS_SECTOR] == sv.fs;
}

// Re-reads the image for one step of a save: 0 or a status code.
int freshen(saving &sv, diskimage &img)
{
    int code = readsound(sv.fd, img, sv.fmt, sv.path);
    if (code)
        return code;
    if (!ours(sv, img)) {
        fprintf(lf, "Bad image \"%s\": the entry being saved changed.\n", sv.path);
        return ST_DIRERROR;
    }
    return 0;
}

// Appends n bytes to the chain: new sectors first, then the BAM, then the link
// from the old last sector, then the entry's block count.
int appenddata(saving &sv, const unsigned char *buf, size_t n)
{
    diskimage img;
    int code = freshen(sv, img);
    if (code)
        return code;
    unsigned room = DATABYTES - sv.fill;
    size_t over = n > room ? n - room : 0;
    size_t need = (over + DATABYTES - 1) / DATABYTES;
    if (need > blocksfree(img)) {
        errno = ENOSPC;
        return ST_FULL;
    }
    // Choose and fill the new sectors in memory.
    static int chosen[IMAGEMAX / SECTOR][2];
    int t = sv.lt, s = sv.ls;
    for (size_t i = 0; i < need; i++) {
        if (!nextblock(img, t, s)) {
            errno = ENOSPC;
            return ST_FULL;
        }
        setfree(img, t, s, false);
        chosen[i][0] = t;
        chosen[i][1] = s;
    }
    unsigned char *last = sectorat(img, sv.lt, sv.ls);
    size_t first = n < room ? n : room;
    memcpy(last + 2 + sv.fill, buf, first);
    size_t at = first;
    for (size_t i = 0; i < need; i++) {
        unsigned char *p = sectorat(img, chosen[i][0], chosen[i][1]);
        size_t k = n - at < DATABYTES ? n - at : DATABYTES;
        memset(p, 0, SECTOR);
        memcpy(p + 2, buf + at, k);
        at += k;
        if (i + 1 < need) {
            p[0] = static_cast<unsigned char>(chosen[i + 1][0]);
            p[1] = static_cast<unsigned char>(chosen[i + 1][1]);
        } else {
            p[1] = static_cast<unsigned char>(k + 1);
        }
        if (!put(sv.fd, img, chosen[i][0], chosen[i][1]))
            return -1;
    }
    if (need) {
        last[0] = static_cast<unsigned char>(chosen[0][0]);
        last[1] = static_cast<unsigned char>(chosen[0][1]);
    } else {
        last[1] = static_cast<unsigned char>(sv.fill + first + 1);
    }
    if (need && (!sync(sv.fd) || !putbam(sv.fd, img) || !sync(sv.fd)))
        return -1;
    if (!put(sv.fd, img, sv.lt, sv.ls) || !sync(sv.fd))
        return -1;
    if (need) {
        sv.lt = chosen[need - 1][0];
        sv.ls = chosen[need - 1][1];
        sv.fill = static_cast<unsigned>((n - first) - (need - 1) * DATABYTES);
        sv.blocks += static_cast<unsigned>(need);
    } else {
        sv.fill += static_cast<unsigned>(first);
    }
    sv.any = sv.any || n > 0;
    // An unclosed file's count keeps up with its chain; a replacement's waits for the close.
    if (need && !sv.replace) {
        unsigned char *e = slotat(img, sv.et, sv.es, sv.ei);
        e[DS_BLOCKS] = static_cast<unsigned char>(sv.blocks & 0xFF);
        e[DS_BLOCKS + 1] = static_cast<unsigned char>(sv.blocks >> 8);
        if (!put(sv.fd, img, sv.et, sv.es) || !sync(sv.fd))
            return -1;
    }
    return 0;
}

// Sectors the directory and every entry but skip use, by index in the image.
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
    return true;
}

// Frees the legal sectors of the chain from t/s that nothing in the directory still uses.
void freechain(const diskimage &img, int t, int s)
{
    static bool used[IMAGEMAX / SECTOR];
    memset(used, 0, sizeof used);
    std::pair<const diskimage *, bool *> c{&img, used};
    int last;
    walkchain(img, img.fmt->dirtrack, img.fmt->firstdir, last, markchain, &c);
    usedctx u{&img, used};
    eachslot(img, markslot, &u);
    int cap = totalsectors(img.fmt);
    for (int n = 0; n < cap && legal(img.fmt, t, s); n++) {
        if (t == img.fmt->dirtrack)
            break;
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

// Closes the file: an empty save gets one carriage return, then the entry is
// closed in one write; a replacement then frees the old chain.
int closesave(saving &sv)
{
    diskimage img;
    int code = freshen(sv, img);
    if (code)
        return code;
    if (!sv.any) {
        unsigned char *p = sectorat(img, sv.ft, sv.fs);
        p[1] = 2;
        p[2] = 0x0D;
        if (!put(sv.fd, img, sv.ft, sv.fs) || !sync(sv.fd))
            return -1;
    }
    unsigned char *e = slotat(img, sv.et, sv.es, sv.ei);
    int ot = e[DS_TRACK], os = e[DS_SECTOR];
    e[DS_TYPE] = static_cast<unsigned char>(FT_CLOSED | sv.kind);
    e[DS_TRACK] = static_cast<unsigned char>(sv.ft);
    e[DS_SECTOR] = static_cast<unsigned char>(sv.fs);
    e[DS_REPLACET] = e[DS_REPLACES] = 0;
    e[DS_BLOCKS] = static_cast<unsigned char>(sv.blocks & 0xFF);
    e[DS_BLOCKS + 1] = static_cast<unsigned char>(sv.blocks >> 8);
    if (!put(sv.fd, img, sv.et, sv.es) || !sync(sv.fd))
        return -1;
    if (sv.replace) {
        freechain(img, ot, os);
        if (!putbam(sv.fd, img) || !sync(sv.fd))
            return -1;
    }
    return 0;
}

ssize_t cookiewrite(void *c, const char *buf, size_t n)
{
    saving &sv = *static_cast<saving *>(c);
    steplock lock(sv.fd);
    int code = appenddata(sv, reinterpret_cast<const unsigned char *>(buf), n);
    if (code) {
        int saved = errno;
        report(code);
        fprintf(lf, "Couldn't write the image \"%s\".\n", sv.path);
        errno = code == ST_FULL ? ENOSPC : saved ? saved : EIO;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

int cookieclose(void *c)
{
    std::unique_ptr<saving> sv(static_cast<saving *>(c));
    int code;
    {
        steplock lock(sv->fd);
        code = closesave(*sv);
    }
    if (code) {
        report(code);
        fprintf(lf, "Couldn't write the image \"%s\".\n", sv->path);
    }
    close(sv->fd);
    return code ? -1 : 0;
}

struct namectx {
    const char *name;
    unsigned char *slot;
    int t, s, i;
    unsigned char *freeslot;
    int ft, fs, fi;
    int lastt, lasts;
};

bool namedslot(unsigned char *slot, int t, int s, int i, void *p)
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

unsigned char kindof(const char *type)
{
    if (strcmp(type, "PRG") == 0)
        return FT_PRG;
    if (strcmp(type, "SEQ") == 0)
        return FT_SEQ;
    if (strcmp(type, "USR") == 0)
        return FT_USR;
    return 0;
}

} // namespace

bool image_writable(const diskimage &img, const char *path)
{
    struct stat st;
    if (!img.fmt->writable || stat(path, &st) != 0 || !(st.st_mode & S_IWUSR))
        return false;
    return sectorat(img, img.fmt->dirtrack, img.fmt->headersector)[2] == img.fmt->dosversion;
}

int image_openwrite(int ch, const char *path, const char *, const char *name, const char *type, bool replace)
{
    unsigned char kind = kindof(type);
    if (!kind || strpbrk(name, "*?:=") || strchr(name, static_cast<char>(PAD))) {
        seterror(ST_BADNAME, 0);
        return RP_NOTHING;
    }
    imagefile file;
    const imageformat *fmt = nullptr;
    diskimage img;
    int code = openrw(path, file, fmt);
    if (code) {
        report(code);
        return RP_NOTHING;
    }
    steplock lock(file.fd);
    code = readsound(file.fd, img, fmt, path);
    if (code) {
        report(code);
        return RP_NOTHING;
    }
    namectx c{name, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, 0};
    if (!eachslot(img, namedslot, &c)) {
        seterror(ST_DIRERROR, 0);
        return RP_NOTHING;
    }
    // Names are unique whatever their type; only a closed, unlocked file is replaced.
    if (c.slot && (!replace || (c.slot[DS_TYPE] & (FT_CLOSED | FT_REPLACE)) != FT_CLOSED ||
                   kindof(typetext(c.slot[DS_TYPE])) == 0)) {
        seterror(ST_EXISTS, 0);
        return RP_NOTHING;
    }
    if (c.slot && (c.slot[DS_TYPE] & FT_LOCKED)) {
        seterror(ST_WRITEPROTECT, 0);
        return RP_NOTHING;
    }
    auto sv = std::make_unique<saving>();
    sv->fmt = fmt;
    snprintf(sv->path, sizeof sv->path, "%s", path);
    sv->kind = kind;
    sv->replace = c.slot != nullptr;
    int dt = fmt->dirtrack, ds = -1;
    if (!sv->replace && !c.freeslot) {
        ds = c.lasts;
        if (!nextdirblock(img, ds)) {
            seterror(ST_FULL, 0);
            return RP_NOTHING;
        }
        setfree(img, dt, ds, false);
    }
    if (!firstblock(img, sv->ft, sv->fs)) {
        seterror(ST_FULL, 0);
        return RP_NOTHING;
    }
    setfree(img, sv->ft, sv->fs, false);
    sv->lt = sv->ft;
    sv->ls = sv->fs;

    // 1. The new sectors, which nothing references yet.
    unsigned char *p = sectorat(img, sv->ft, sv->fs);
    memset(p, 0, SECTOR);
    p[1] = 1; // no data yet
    bool ok = put(file.fd, img, sv->ft, sv->fs);
    unsigned char *e;
    if (sv->replace) {
        sv->et = c.t, sv->es = c.s, sv->ei = c.i;
        e = c.slot;
    } else if (ds >= 0) {
        unsigned char *d = sectorat(img, dt, ds);
        memset(d, 0, SECTOR);
        d[1] = 0xFF;
        sv->et = dt, sv->es = ds, sv->ei = 0;
        e = d;
    } else {
        sv->et = c.ft, sv->es = c.fs, sv->ei = c.fi;
        e = c.freeslot;
    }
    if (sv->replace) {
        e[DS_TYPE] |= FT_REPLACE;
        e[DS_REPLACET] = static_cast<unsigned char>(sv->ft);
        e[DS_REPLACES] = static_cast<unsigned char>(sv->fs);
    } else {
        memset(e + 2, 0, ENTRYSIZE - 2);
        e[DS_TYPE] = kind; // unclosed until the close
        e[DS_TRACK] = static_cast<unsigned char>(sv->ft);
        e[DS_SECTOR] = static_cast<unsigned char>(sv->fs);
        memset(e + DS_NAME, PAD, IMAGENAME);
        memcpy(e + DS_NAME, name, strlen(name));
        e[DS_BLOCKS] = 1;
    }
    if (ds >= 0)
        ok = ok && put(file.fd, img, dt, ds);
    // 2. The BAM with them allocated.
    ok = ok && sync(file.fd) && putbam(file.fd, img) && sync(file.fd);
    // 3. What makes them visible: the entry, or the link to the new directory sector.
    if (ds >= 0) {
        unsigned char *prev = sectorat(img, dt, c.lasts);
        prev[0] = static_cast<unsigned char>(dt);
        prev[1] = static_cast<unsigned char>(ds);
        ok = ok && put(file.fd, img, dt, c.lasts);
    } else {
        ok = ok && put(file.fd, img, sv->et, sv->es);
    }
    ok = ok && sync(file.fd);
    if (!ok) {
        errtochannel15(1);
        fprintf(lf, "Couldn't write the image \"%s\".\n", path);
        return RP_NOTHING;
    }
    cookie_io_functions_t io{nullptr, cookiewrite, nullptr, cookieclose};
    sv->fd = file.fd;
    FILE *f = fopencookie(sv.get(), "w", io);
    if (!f) {
        errtochannel15(1);
        return RP_NOTHING;
    }
    file.fd = -1; // the stream owns it now
    sv.release();
    // A whole write request fits the buffer, so the flush that follows it hands
    // the block over in one piece and reports its failure (an unbuffered
    // stream would drop a refused short write and still report success).
    setvbuf(f, nullptr, _IOFBF, SLOTSIZE);
    files[ch] = f;
    channelmode[ch] = MODE_FILE;
    errtochannel15(0);
    return RP_WRITING;
}

// ---------------------------------------------------------------- scratch

namespace {

struct scratchctx {
    const char *name;
    const char *type;
    int count;
    int sectors[IMAGEMAX / SECTOR / ENTRIES + 1][2]; // directory sectors touched
    int nsectors;
    int chains[IMAGEMAX / SECTOR][2];                // first sectors to free
    int nchains;
    const char *path;
};

bool scratchslot(unsigned char *slot, int t, int s, int, void *p)
{
    scratchctx &c = *static_cast<scratchctx *>(p);
    if (slot[DS_TYPE] == 0 || (slot[DS_TYPE] & FT_LOCKED))
        return true;
    char n[IMAGENAME + 1];
    slotname(slot, n);
    if (!matchname(n, c.name) || !matchname(typetext(slot[DS_TYPE]), c.type))
        return true;
    char shown[FULLPATH];
    snprintf(shown, sizeof shown, "%s/", c.path);
    appendhost(shown, sizeof shown, n);
    appendhost(shown, sizeof shown, ",");
    appendhost(shown, sizeof shown, typetext(slot[DS_TYPE]));
    fprintf(lf, "Rm \"%s\"\n", shown);
    if ((slot[DS_TYPE] & FT_KIND) != FT_CBM) {
        c.chains[c.nchains][0] = slot[DS_TRACK];
        c.chains[c.nchains][1] = slot[DS_SECTOR];
        c.nchains++;
        if ((slot[DS_TYPE] & FT_REPLACE) && slot[DS_REPLACET]) {
            c.chains[c.nchains][0] = slot[DS_REPLACET];
            c.chains[c.nchains][1] = slot[DS_REPLACES];
            c.nchains++;
        }
    }
    slot[DS_TYPE] = 0;
    c.count++;
    if (c.nsectors == 0 || c.sectors[c.nsectors - 1][0] != t || c.sectors[c.nsectors - 1][1] != s) {
        c.sectors[c.nsectors][0] = t;
        c.sectors[c.nsectors][1] = s;
        c.nsectors++;
    }
    return true;
}

} // namespace

void scratchinimage(const char *path, const char *name, const char *type)
{
    imagefile file;
    const imageformat *fmt = nullptr;
    diskimage img;
    int code = openrw(path, file, fmt);
    steplock lock(file.fd);
    if (!code)
        code = readsound(file.fd, img, fmt, path);
    if (code) {
        report(code);
        fprintf(lf, "Rm \"%s/", path);
        char shown[FULLPATH] = {};
        appendhost(shown, sizeof shown, name);
        fprintf(lf, "%s\"\n", shown);
        return;
    }
    static scratchctx c;
    c.name = name;
    c.type = type;
    c.count = c.nsectors = c.nchains = 0;
    c.path = path;
    eachslot(img, scratchslot, &c);
    if (!c.count) {
        seterror(ST_SCRATCHED, 0);
        char shown[FULLPATH];
        snprintf(shown, sizeof shown, "%s/", path);
        appendhost(shown, sizeof shown, name);
        appendhost(shown, sizeof shown, ",");
        appendhost(shown, sizeof shown, type);
        fprintf(lf, "Rm \"%s\"\n", shown);
        return;
    }
    // The entries go first, then their sectors: a crash between leaves leaked blocks only.
    bool ok = true;
    for (int i = 0; i < c.nsectors; i++)
        ok = ok && put(file.fd, img, c.sectors[i][0], c.sectors[i][1]);
    ok = ok && sync(file.fd);
    for (int i = 0; i < c.nchains; i++)
        freechain(img, c.chains[i][0], c.chains[i][1]);
    ok = ok && putbam(file.fd, img) && sync(file.fd);
    if (!ok) {
        errtochannel15(1);
        fprintf(lf, "Couldn't write the image \"%s\".\n", path);
        return;
    }
    seterror(ST_SCRATCHED, c.count);
}
