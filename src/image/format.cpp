// format.cpp: geometry, BAM and directory of D64, D71 and D81 images held in memory.
#include "image/format.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr imageformat FORMATS[] = {
    // ext   size    trk bam     dir hdr 1st il dil dos   name  id    writable
    {"d64", 174848, 35, BAM_D64, 18, 0, 1, 10, 3, 0x41, 0x90, 0xA2, true},
    {"d64", 175531, 35, BAM_D64, 18, 0, 1, 10, 3, 0x41, 0x90, 0xA2, true},
    // Which DOS extended the BAM of tracks 36-40 cannot be told, so no writes.
    {"d64", 196608, 40, BAM_D64, 18, 0, 1, 10, 3, 0x41, 0x90, 0xA2, false},
    {"d64", 197376, 40, BAM_D64, 18, 0, 1, 10, 3, 0x41, 0x90, 0xA2, false},
    {"d71", 349696, 70, BAM_D71, 18, 0, 1, 6, 3, 0x41, 0x90, 0xA2, true},
    {"d71", 351062, 70, BAM_D71, 18, 0, 1, 6, 3, 0x41, 0x90, 0xA2, true},
    {"d81", 819200, 80, BAM_D81, 40, 0, 3, 1, 1, 0x44, 0x04, 0x16, true},
    {"d81", 822400, 80, BAM_D81, 40, 0, 3, 1, 1, 0x44, 0x04, 0x16, true},
};

// A D71 whose header clears the double-sided flag, as a drive that honours
// it uses the disk: side 1 alone, its BAM that of a D64. Placement keeps the
// D71's interleave.
constexpr imageformat ONESIDED[] = {
    {"d71", 349696, 35, BAM_D64, 18, 0, 1, 6, 3, 0x41, 0x90, 0xA2, true},
    {"d71", 351062, 35, BAM_D64, 18, 0, 1, 6, 3, 0x41, 0x90, 0xA2, true},
};

// D71's second side repeats the first side's zones.
int zonesectors(int t)
{
    if (t > 35)
        t -= 35;
    return t <= 17 ? 21 : t <= 24 ? 19 : t <= 30 ? 18 : 17;
}

// The bitmap bytes of track t.
unsigned char *bitmapof(const diskimage &img, int t)
{
    const imageformat *f = img.fmt;
    switch (f->bam) {
    case BAM_D64: return sectorat(img, 18, 0) + 4 + 4 * (t - 1) + 1;
    case BAM_D71:
        if (t <= 35)
            return sectorat(img, 18, 0) + 4 + 4 * (t - 1) + 1;
        return sectorat(img, 53, 0) + 3 * (t - 36);
    case BAM_D81:
        if (t <= 40)
            return sectorat(img, 40, 1) + 0x10 + 6 * (t - 1) + 1;
        return sectorat(img, 40, 2) + 0x10 + 6 * (t - 41) + 1;
    }
    return nullptr;
}

} // namespace

const imageformat *imageformatof(const char *hostname, size_t size)
{
    const char *dot = strrchr(hostname, '.');
    if (!dot || strlen(dot) != 4)
        return nullptr;
    char ext[4];
    for (int i = 0; i < 3; i++)
        ext[i] = static_cast<char>(tolower(static_cast<unsigned char>(dot[1 + i])));
    ext[3] = 0;
    for (const imageformat &f : FORMATS)
        if (f.size == size && strcmp(f.ext, ext) == 0)
            return &f;
    return nullptr;
}

const imageformat *sidesof(const imageformat *f, const unsigned char *header)
{
    if (!f || strcmp(f->ext, "d71") != 0)
        return f;
    const imageformat *whole = twosided(f);
    if (header[3] & 0x80)
        return whole;
    for (const imageformat &o : ONESIDED)
        if (o.size == whole->size)
            return &o;
    return whole;
}

const imageformat *twosided(const imageformat *f)
{
    for (const imageformat &w : FORMATS)
        if (w.size == f->size && strcmp(w.ext, f->ext) == 0)
            return &w;
    return f;
}

int sectorsof(const imageformat *fmt, int t)
{
    if (t < 1 || t > fmt->tracks)
        return 0;
    if (fmt->bam == BAM_D81)
        return 40;
    return zonesectors(t);
}

bool legal(const imageformat *fmt, int t, int s)
{
    return s >= 0 && s < sectorsof(fmt, t);
}

size_t tsoffset(const imageformat *fmt, int t, int s)
{
    size_t n = 0;
    for (int i = 1; i < t; i++)
        n += static_cast<size_t>(sectorsof(fmt, i));
    return (n + static_cast<size_t>(s)) * SECTOR;
}

unsigned char *sectorat(const diskimage &img, int t, int s)
{
    return img.data + tsoffset(img.fmt, t, s);
}

int totalsectors(const imageformat *fmt)
{
    int n = 0;
    for (int t = 1; t <= fmt->tracks; t++)
        n += sectorsof(fmt, t);
    return n;
}

unsigned char *freecountof(const diskimage &img, int t)
{
    const imageformat *f = img.fmt;
    switch (f->bam) {
    case BAM_D64: return sectorat(img, 18, 0) + 4 + 4 * (t - 1);
    case BAM_D71:
        if (t <= 35)
            return sectorat(img, 18, 0) + 4 + 4 * (t - 1);
        return sectorat(img, 18, 0) + 0xDD + (t - 36);
    case BAM_D81:
        if (t <= 40)
            return sectorat(img, 40, 1) + 0x10 + 6 * (t - 1);
        return sectorat(img, 40, 2) + 0x10 + 6 * (t - 41);
    }
    return nullptr;
}

bool isfree(const diskimage &img, int t, int s)
{
    // The 40-track D64's extra tracks have no BAM this reader trusts.
    if (img.fmt->bam == BAM_D64 && t > 35)
        return false;
    return (bitmapof(img, t)[s / 8] >> (s % 8)) & 1;
}

unsigned char *bitmapat(const diskimage &img, int t)
{
    return bitmapof(img, t);
}

void setfree(const diskimage &img, int t, int s, bool free)
{
    unsigned char *b = bitmapof(img, t) + s / 8;
    unsigned char bit = static_cast<unsigned char>(1u << (s % 8));
    bool was = *b & bit;
    if (was == free)
        return;
    if (free)
        *b |= bit;
    else
        *b &= static_cast<unsigned char>(~bit);
    unsigned char *c = freecountof(img, t);
    *c = static_cast<unsigned char>(free ? *c + 1 : *c - 1);
}

bool countapart(const imageformat *fmt, int t)
{
    return fmt->bam == BAM_D71 && t > 35;
}

int bitsfree(const diskimage &img, int t)
{
    int n = 0;
    for (int s = 0; s < sectorsof(img.fmt, t); s++)
        n += isfree(img, t, s);
    return n;
}

int bamsectors(const imageformat *fmt, int (&ts)[2][2])
{
    switch (fmt->bam) {
    case BAM_D64: ts[0][0] = 18; ts[0][1] = 0; return 1;
    case BAM_D71: ts[0][0] = 18; ts[0][1] = 0; ts[1][0] = 53; ts[1][1] = 0; return 2;
    case BAM_D81: ts[0][0] = 40; ts[0][1] = 1; ts[1][0] = 40; ts[1][1] = 2; return 2;
    }
    return 0;
}

unsigned blocksfree(const diskimage &img)
{
    const imageformat *f = img.fmt;
    int last = f->bam == BAM_D64 ? 35 : f->tracks;
    unsigned n = 0;
    for (int t = 1; t <= last; t++) {
        if (t == f->dirtrack || (f->bam == BAM_D71 && t == 53))
            continue;
        n += *freecountof(img, t);
    }
    return n;
}

namespace {

// The sectors one walk has passed, by index in the image: a walk takes the
// next generation, so nothing needs clearing between walks.
struct walkmarks {
    unsigned gen;
    unsigned mark[IMAGEMAX / SECTOR];
};

void newwalk(walkmarks &w)
{
    if (++w.gen == 0) {
        memset(w.mark, 0, sizeof w.mark);
        w.gen = 1;
    }
}

// Whether the walk has been at t/s before; marks it. t/s must be legal.
bool passed(walkmarks &w, const imageformat *f, int t, int s)
{
    size_t i = tsoffset(f, t, s) / SECTOR;
    if (w.mark[i] == w.gen)
        return true;
    w.mark[i] = w.gen;
    return false;
}

walkmarks chainmarks;

} // namespace

int walkchain(const diskimage &img, int t, int s, int &last, void (*visit)(int, int, void *), void *ctx,
              chainbreak *brk)
{
    // Each sector once: a chain that comes back to one loops. (A visit never
    // walks a chain itself, so one table serves every walk.)
    newwalk(chainmarks);
    int cap = totalsectors(img.fmt);
    int n = 0;
    last = 0;
    while (true) {
        if (!legal(img.fmt, t, s) || n >= cap || passed(chainmarks, img.fmt, t, s)) {
            if (brk)
                *brk = chainbreak{t, s, legal(img.fmt, t, s)};
            return -1;
        }
        if (visit)
            visit(t, s, ctx);
        n++;
        const unsigned char *p = sectorat(img, t, s);
        if (p[0] == 0) {
            last = p[1];
            return n;
        }
        t = p[0];
        s = p[1];
    }
}

long chainlength(const diskimage &img, int t, int s)
{
    int last = 0;
    int n = walkchain(img, t, s, last, nullptr, nullptr);
    if (n < 0)
        return -1;
    // A last-byte pointer of 0 or 1 leaves nothing in the last sector.
    long tail = last >= 2 ? last - 1 : 0;
    return static_cast<long>(DATABYTES) * (n - 1) + tail;
}

bool eachslot(const diskimage &img, bool (*visit)(unsigned char *slot, int t, int s, int i, void *), void *ctx)
{
    const imageformat *f = img.fmt;
    int t = f->dirtrack;
    int s = f->firstdir;
    int cap = totalsectors(f);
    // Its own table: a visit may walk a file's chain. Each directory sector
    // is visited once, so a directory that loops ends where it comes back.
    walkmarks w;
    w.gen = 0;
    memset(w.mark, 0, sizeof w.mark);
    newwalk(w);
    for (int n = 0; n < cap; n++) {
        if (!legal(f, t, s) || passed(w, f, t, s))
            return false;
        unsigned char *p = sectorat(img, t, s);
        for (int i = 0; i < ENTRIES; i++)
            if (!visit(p + i * ENTRYSIZE, t, s, i, ctx))
                return true;
        if (p[0] == 0)
            return true;
        t = p[0];
        s = p[1];
    }
    return false;
}

void slotname(const unsigned char *slot, char (&name)[IMAGENAME + 1])
{
    int i = 0;
    for (; i < IMAGENAME; i++) {
        unsigned char c = slot[DS_NAME + i];
        if (c == PAD || c == 0)
            break;
        name[i] = static_cast<char>(c);
    }
    name[i] = 0;
}

const char *typetext(unsigned char type)
{
    static const char *const texts[8] = {"DEL", "SEQ", "PRG", "USR", "REL", "CBM", "???", "???"};
    return texts[type & FT_KIND];
}

void usebegin(sectoruse &u, const diskimage &img)
{
    const imageformat *f = img.fmt;
    memset(&u, 0, sizeof u);
    u.img = &img;
    // The header and the BAM (one and the same sector on a D64).
    u.used[tsoffset(f, f->dirtrack, f->headersector) / SECTOR] = true;
    int bam[2][2];
    for (int i = 0, n = bamsectors(f, bam); i < n; i++)
        u.used[tsoffset(f, bam[i][0], bam[i][1]) / SECTOR] = true;
}

void markused(int t, int s, void *ctx)
{
    sectoruse &u = *static_cast<sectoruse *>(ctx);
    size_t i = tsoffset(u.img->fmt, t, s) / SECTOR;
    if (u.used[i] && !u.twice) {
        u.twice = true;
        u.badt = t;
        u.bads = s;
    }
    u.used[i] = true;
}

void eachahead(const diskimage &img, const unsigned char *slot, void (*visit)(int, int, void *), void *ctx)
{
    const imageformat *f = img.fmt;
    int last;
    int n = walkchain(img, slot[DS_TRACK], slot[DS_SECTOR], last, nullptr, nullptr);
    int t = slot[DS_SIDET], s = slot[DS_SIDES];
    if (n < 0 || !legal(f, t, s))
        return;
    if (f->bam == BAM_D81) {
        const unsigned char *sup = sectorat(img, t, s);
        t = sup[0];
        s = sup[1];
    }
    constexpr int DATA = 16, BLOCKS = (SECTOR - DATA) / 2;
    long index = 0;
    for (int k = 0, cap = totalsectors(f); k < cap && legal(f, t, s); k++) {
        const unsigned char *p = sectorat(img, t, s);
        int pointers = p[0] ? BLOCKS : p[1] >= DATA ? (p[1] - DATA + 1) / 2 : 0;
        for (int b = 0; b < pointers; b++, index++) {
            int bt = p[DATA + 2 * b], bs = p[DATA + 2 * b + 1];
            if (index >= n && legal(f, bt, bs))
                visit(bt, bs, ctx);
        }
        if (!p[0])
            break;
        t = p[0];
        s = p[1];
    }
}

namespace {

struct slotcheck {
    sectoruse *u;
    bool broken;
    char name[IMAGENAME + 1];
};

bool checkslot(unsigned char *slot, int, int, int, void *ctx)
{
    slotcheck &c = *static_cast<slotcheck *>(ctx);
    unsigned char type = slot[DS_TYPE];
    if (type == 0)
        return true;
    const diskimage &img = *c.u->img;
    int last;
    bool ok = true;
    if ((type & FT_KIND) == FT_CBM) {
        // A partition is a linear run of sectors, not a chain.
        unsigned n = slot[DS_BLOCKS] | slot[DS_BLOCKS + 1] << 8;
        int t = slot[DS_TRACK], s = slot[DS_SECTOR];
        for (unsigned i = 0; i < n && ok; i++) {
            ok = legal(img.fmt, t, s);
            if (ok)
                markused(t, s, c.u);
            if (++s == sectorsof(img.fmt, t)) {
                s = 0;
                t++;
            }
        }
    } else {
        ok = walkchain(img, slot[DS_TRACK], slot[DS_SECTOR], last, markused, c.u) > 0;
        // Side sectors of a relative file and the new chain of a replace in progress.
        if (ok && (type & FT_KIND) == FT_REL && slot[DS_SIDET]) {
            ok = walkchain(img, slot[DS_SIDET], slot[DS_SIDES], last, markused, c.u) > 0;
            if (ok)
                eachahead(img, slot, markused, c.u);
        }
        if (ok && (type & FT_REPLACE) && slot[DS_REPLACET])
            ok = walkchain(img, slot[DS_REPLACET], slot[DS_REPLACES], last, markused, c.u) > 0;
    }
    if (!ok) {
        c.broken = true;
        slotname(slot, c.name);
        return false;
    }
    return true;
}

} // namespace

bool imagesound(const diskimage &img, char *why, size_t whysize)
{
    const imageformat *f = img.fmt;
    // Tables as large as the largest image: on the heap, one set a check.
    auto held = std::make_unique<sectoruse>();
    sectoruse &u = *held;
    usebegin(u, img);
    int last;
    if (walkchain(img, f->dirtrack, f->firstdir, last, markused, &u) < 0) {
        snprintf(why, whysize, "broken directory chain");
        return false;
    }
    slotcheck c{&u, false, {}};
    eachslot(img, checkslot, &c);
    if (c.broken) {
        snprintf(why, whysize, "broken chain of \"%s\"", c.name);
        return false;
    }
    if (u.twice) {
        snprintf(why, whysize, "sector %d/%d used twice", u.badt, u.bads);
        return false;
    }
    int tracks = f->bam == BAM_D64 ? 35 : f->tracks;
    for (int t = 1; t <= tracks; t++) {
        int n = sectorsof(f, t);
        int freebits = 0;
        for (int s = 0; s < n; s++) {
            bool fr = isfree(img, t, s);
            freebits += fr;
            if (fr && u.used[tsoffset(f, t, s) / SECTOR]) {
                snprintf(why, whysize, "sector %d/%d used but free in the BAM", t, s);
                return false;
            }
        }
        // A count kept apart from its bitmap may lag behind a change the
        // bitmap already holds (those sectors count as used until the next
        // change or a validate recounts them); one above its bitmap offers
        // sectors that are not there.
        int count = *freecountof(img, t);
        if (count != freebits && !(countapart(f, t) && count < freebits)) {
            snprintf(why, whysize, "free count of track %d is not its bitmap's", t);
            return false;
        }
    }
    return true;
}
