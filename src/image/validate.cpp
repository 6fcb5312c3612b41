// validate.cpp: validating an entered image: the BAM rebuilt from what the
// directory uses, unclosed entries and unfinished replacements dropped.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "channels/channels.h"
#include "image/image.h"
#include "image/store.h"
#include "link/log.h"

namespace {

constexpr int MAXSECTORS = IMAGEMAX / SECTOR;

struct validation {
    sectoruse u;                // a sector on two chains: u.twice
    int fd;
    bool broken;                // a chain with an illegal link or a loop
    chainbreak brk;             // its link (or the directory's) that broke
    char name[IMAGENAME + 1];   // its entry's
    int sectors[MAXSECTORS][2]; // directory sectors changed
    int nsectors;
    int dropped;                // entries removed
};

// Marks a chain used; false when it is broken.
bool usechain(validation &v, int t, int s)
{
    int last;
    return walkchain(*v.u.img, t, s, last, markused, &v.u, &v.brk) > 0;
}

// Each directory sector is visited once, its slots in a row, so the table
// holds them all; it is bound checked all the same.
void changed(validation &v, int t, int s)
{
    if (v.nsectors && v.sectors[v.nsectors - 1][0] == t && v.sectors[v.nsectors - 1][1] == s)
        return;
    if (v.nsectors == MAXSECTORS) {
        v.u.twice = true; // a directory sector met twice
        v.u.badt = t;
        v.u.bads = s;
        return;
    }
    v.sectors[v.nsectors][0] = t;
    v.sectors[v.nsectors][1] = s;
    v.nsectors++;
}

// One entry: what it uses is marked, or it goes. A save open here or in
// another server keeps its unclosed entry and both chains of a replacement.
bool validslot(unsigned char *slot, int t, int s, int i, void *p)
{
    validation &v = *static_cast<validation *>(p);
    unsigned char type = slot[DS_TYPE];
    if (type == 0)
        return true;
    const imageformat *f = v.u.img->fmt;
    if ((type & FT_KIND) == FT_CBM) {
        // A partition is a linear run of sectors, not a chain.
        unsigned n = slot[DS_BLOCKS] | slot[DS_BLOCKS + 1] << 8;
        int pt = slot[DS_TRACK], ps = slot[DS_SECTOR];
        for (unsigned k = 0; k < n && !v.broken; k++) {
            v.broken = !legal(f, pt, ps);
            v.brk = chainbreak{pt, ps, false};
            if (!v.broken)
                markused(pt, ps, &v.u);
            if (++ps == sectorsof(f, pt)) {
                ps = 0;
                pt++;
            }
        }
    } else {
        bool open = saveopenat(v.fd, f, t, s, i);
        if (!(type & FT_CLOSED) && !open) {
            slot[DS_TYPE] = 0;
            v.dropped++;
            changed(v, t, s);
            return true;
        }
        if ((type & FT_REPLACE) && !open) {
            // A replacement an earlier process left unfinished: the old file stays.
            slot[DS_TYPE] = static_cast<unsigned char>(type & ~FT_REPLACE);
            slot[DS_REPLACET] = slot[DS_REPLACES] = 0;
            changed(v, t, s);
        }
        v.broken = !usechain(v, slot[DS_TRACK], slot[DS_SECTOR]);
        if (!v.broken && (type & FT_KIND) == FT_REL && slot[DS_SIDET]) {
            v.broken = !usechain(v, slot[DS_SIDET], slot[DS_SIDES]);
            if (!v.broken) {
                eachahead(*v.u.img, slot, markused, &v.u);
                // A growth cut short before its last write left the count
                // behind its blocks and side sectors.
                int last;
                unsigned n = static_cast<unsigned>(
                    walkchain(*v.u.img, slot[DS_TRACK], slot[DS_SECTOR], last, nullptr, nullptr) +
                    walkchain(*v.u.img, slot[DS_SIDET], slot[DS_SIDES], last, nullptr, nullptr));
                if ((slot[DS_BLOCKS] | slot[DS_BLOCKS + 1] << 8) != static_cast<int>(n)) {
                    slot[DS_BLOCKS] = static_cast<unsigned char>(n & 0xFF);
                    slot[DS_BLOCKS + 1] = static_cast<unsigned char>(n >> 8);
                    changed(v, t, s);
                }
            }
        }
        if (!v.broken && (slot[DS_TYPE] & FT_REPLACE) && slot[DS_REPLACET])
            v.broken = !usechain(v, slot[DS_REPLACET], slot[DS_REPLACES]);
    }
    if (v.broken) {
        slotname(slot, v.name);
        return false;
    }
    return true;
}

// The BAM of every track as what is used says; true when it changed.
bool rebuildbam(validation &v)
{
    const diskimage &img = *v.u.img;
    const imageformat *f = img.fmt;
    int last = f->bam == BAM_D64 ? 35 : f->tracks;
    int bytes = f->bam == BAM_D81 ? 5 : 3;
    bool change = false;
    // The sectors a save open here or in another server has reserved ahead
    // are in no chain yet, and stay its own.
    struct stat st;
    bool known = fstat(v.fd, &st) == 0;
    for (int t = 1; t <= last; t++) {
        unsigned char bits[5] = {};
        int n = 0;
        for (int s = 0; s < sectorsof(f, t); s++) {
            // A D71's second BAM track stays allocated whole, as its format leaves it.
            if (v.u.used[tsoffset(f, t, s) / SECTOR] || (f->bam == BAM_D71 && t == 53) ||
                (known && savingowns(st.st_dev, st.st_ino, f, t, s)) || sectorheld(v.fd, f, t, s))
                continue;
            bits[s / 8] = static_cast<unsigned char>(bits[s / 8] | 1u << (s % 8));
            n++;
        }
        unsigned char *b = bitmapat(img, t);
        unsigned char *c = freecountof(img, t);
        if (memcmp(b, bits, static_cast<size_t>(bytes)) != 0 || *c != n) {
            memcpy(b, bits, static_cast<size_t>(bytes));
            *c = static_cast<unsigned char>(n);
            change = true;
        }
    }
    return change;
}

// The order of the writes: the directory sectors whose entries went first
// (their chains are then only allocated blocks nothing uses), a barrier, then
// the BAM, a barrier.
void validateimage(const char *path)
{
    fprintf(lf, "Validate \"%s\"\n", quoted(path).text);
    imagestep step(path, false);
    if (step.code) {
        report(step.code);
        return;
    }
    imagefile &file = step.file;
    const imageformat *fmt = step.fmt;
    diskimage &img = step.img;
    // Its tables are sized by the largest image: kept off the stack.
    auto owned = std::make_unique<validation>();
    validation &v = *owned;
    usebegin(v.u, img);
    v.fd = file.fd;
    // A save that lost its file learns it only at its next write: what it
    // held is no longer kept for it.
    if (struct stat st; fstat(file.fd, &st) == 0)
        savesmeet(img, st.st_dev, st.st_ino);
    bool dirok = usechain(v, fmt->dirtrack, fmt->firstdir) && eachslot(img, validslot, &v);
    // The status names the fault, so the damaged file can be found and
    // scratched: the link off the disk (66), or the sector two chains share,
    // or a chain shares with itself (71); the BAM is left as it was.
    if (!dirok || v.broken || v.u.twice) {
        if (v.broken) {
            seterrorts(v.brk.loop ? ST_DIRERROR : ST_BADCHAIN, v.brk.t, v.brk.s);
            fprintf(lf, "Bad image \"%s\": broken chain of \"%s\" at %d/%d.\n", quoted(path).text,
                    quoted(v.name).text, v.brk.t, v.brk.s);
        } else if (!dirok) {
            seterrorts(ST_DIRERROR, v.brk.t, v.brk.s);
            fprintf(lf, "Bad image \"%s\": broken directory chain at %d/%d.\n", quoted(path).text, v.brk.t,
                    v.brk.s);
        } else {
            seterrorts(ST_DIRERROR, v.u.badt, v.u.bads);
            fprintf(lf, "Bad image \"%s\": sector %d/%d used twice.\n", quoted(path).text, v.u.badt, v.u.bads);
        }
        return;
    }
    bool ok = true;
    for (int k = 0; k < v.nsectors; k++)
        ok = ok && put(file.fd, img, v.sectors[k][0], v.sectors[k][1]);
    if (v.nsectors)
        ok = ok && syncimage(file.fd);
    if (rebuildbam(v))
        ok = ok && putbam(file.fd, img) && syncimage(file.fd);
    if (!ok) {
        errtochannel15(1);
        fprintf(lf, "Couldn't write the image \"%s\".\n", quoted(path).text);
        return;
    }
    settled(file.fd);
    seterror(ST_OK, 0);
}

} // namespace

bool image_validate()
{
    if (!mounted[0])
        return false;
    // The entered image itself, as a command without a path names it.
    char here[] = ":";
    imageloc loc;
    if (image_locate(here, PATH_DIR, loc) != LOC_IMAGE) {
        seterror(ST_NOTREADY, 0);
        fprintf(lf, "Validate \"%s\"\n", quoted(mounted).text);
        return true;
    }
    validateimage(loc.path);
    return true;
}
