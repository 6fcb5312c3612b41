// save.cpp: saving into an image: the file is an unclosed entry whose chain
// grows block by block in place, and is closed in one write at the end.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "channels/channels.h"
#include "host/replace.h"
#include "image/image.h"
#include "image/store.h"
#include "link/log.h"
#include "names/parse.h"
#include "names/petscii.h"

namespace {

// ---------------------------------------------------------------- a save

constexpr int MAXSECTORS = IMAGEMAX / SECTOR;

// A sector reserved ahead for a save holds a sound empty end of chain (no
// data yet, as the open writes a new file's first sector) and this mark in
// its data area, so that a tidy-up can tell what a killed save left from the
// sectors a disk keeps allocated for itself (loaders, protected data) that no
// chain reaches either. A whole sector must match: zeros, the link byte 1,
// the mark, zeros.
constexpr unsigned char RESERVEMARK[16] = {0x52, 0x45, 0x53, 0x45, 0x52, 0x56, 0x45, 0x44,
                                           0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0};
// Sectors reserved at once when the pool runs dry: one barrier buys this
// many blocks at first, twice as many each time after, up to the most. A
// save never reserves more than half the free sectors beyond what it needs,
// so that another save beside it finds room.
constexpr size_t RESERVEAHEAD = 16, RESERVEMOST = 128;

void reservedbytes(unsigned char *p)
{
    memset(p, 0, SECTOR);
    p[1] = 1;
    memcpy(p + 2, RESERVEMARK, sizeof RESERVEMARK);
}

bool isreserved(const unsigned char *p)
{
    unsigned char want[SECTOR];
    reservedbytes(want);
    return memcmp(p, want, SECTOR) == 0;
}

struct saving {
    int fd = -1;
    const imageformat *fmt = nullptr;
    char path[FULLPATH];
    dev_t dev = 0;              // the image file
    ino_t ino = 0;
    int et = 0, es = 0, ei = 0; // the entry's sector and slot
    bool replace = false;
    unsigned char kind = FT_PRG;
    unsigned char name[IMAGENAME] = {}; // as the entry holds it
    int ft = 0, fs = 0;         // first sector of the new chain
    int lt = 0, ls = 0;         // its last sector
    unsigned fill = 0;          // data bytes in the last sector
    unsigned blocks = 1;
    bool any = false;
    bool unsynced = false;      // written since this save's last barrier
    // What this save owns for sure: the sectors it allocated, in chain order,
    // and its last sector as it wrote it. Slot, type and first sector alone
    // are the same for the next file saved after this one's was scratched.
    unsigned char chain[MAXSECTORS][2] = {};
    bool owns[MAXSECTORS] = {};
    unsigned char last[SECTOR] = {};
    // Sectors reserved ahead, in the order the chain takes them: allocated,
    // written as marked empty ends of chain and on stable storage.
    unsigned char pool[MAXSECTORS][2] = {};
    size_t npool = 0;
    size_t ahead = RESERVEAHEAD; // how many the next reservation takes
    bool gone = false;          // its file left the image: nothing more is written
    bool told = false;          // and the log has said so
    bool dropped = false;       // its writer gave up: the close removes the file
    FILE *stream = nullptr;
    // The stream's buffer, large enough for a whole write request (the C
    // library sizes its own buffer as it likes, whatever setvbuf is told).
    char iobuf[SLOTSIZE];
};

// The saves this process has open, at most one a channel.
saving *opensaves[NCHANNELS];

// What an open save holds, another server on the same image must see too,
// or its tidy-up and validate would free it: the save holds a shared
// open-file-description lock on the bytes of its entry and of every sector
// it owns, on its own descriptor of the image. The kernel drops them with the
// descriptor, at the close or when the server is killed, so that what a dead
// server held is free to be tidied up as before.
//
// An open-file-description lock on len bytes at off: F_RDLCK holds them,
// F_UNLCK lets go, and F_WRLCK with F_OFD_GETLK asks whether a lock on
// another descriptor holds any of them (true).
bool ofdlock(int fd, int cmd, short type, off_t off, off_t len)
{
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = off;
    l.l_len = len;
    int r = fcntl(fd, cmd, &l);
    return cmd == F_OFD_GETLK ? r == 0 && l.l_type != F_UNLCK : r == 0;
}

void holdrange(int fd, off_t off, off_t len) { ofdlock(fd, F_OFD_SETLK, F_RDLCK, off, len); }

void holdsector(const saving &sv, int t, int s)
{
    holdrange(sv.fd, static_cast<off_t>(tsoffset(sv.fmt, t, s)), SECTOR);
}

void letgo(int fd, off_t off, off_t len) { ofdlock(fd, F_OFD_SETLK, F_UNLCK, off, len); }

// A save whose file is gone writes nothing more and holds nothing, for
// another server either.
void lose(saving &sv)
{
    sv.gone = true;
    letgo(sv.fd, 0, 0);
}

void enlist(saving *sv)
{
    for (saving *&o : opensaves)
        if (!o) {
            o = sv;
            return;
        }
}

void delist(const saving *sv)
{
    for (saving *&o : opensaves)
        if (o == sv)
            o = nullptr;
}

// The image gave t/s to sv. Another open save that had it has lost its file:
// the sector was freed before it could be given again.
void takeover(const saving &sv, int t, int s)
{
    size_t i = tsoffset(sv.fmt, t, s) / SECTOR;
    for (saving *o : opensaves)
        if (o && o != &sv && o->dev == sv.dev && o->ino == sv.ino && o->owns[i]) {
            // Its give-back at the close must not free what is no longer its own.
            lose(*o);
            o->owns[i] = false;
        }
}

// Takes t/s as the last sector of sv's chain, the one that makes it blocks long.
void claim(saving &sv, int t, int s)
{
    takeover(sv, t, s);
    sv.owns[tsoffset(sv.fmt, t, s) / SECTOR] = true;
    holdsector(sv, t, s);
    sv.chain[sv.blocks - 1][0] = static_cast<unsigned char>(t);
    sv.chain[sv.blocks - 1][1] = static_cast<unsigned char>(s);
}

// Whether a save on another descriptor of the image (another server's, or
// another of this process) holds these bytes: a lock of its that a lock of
// ours for writing would meet.
bool heldelsewhere(int fd, off_t off, off_t len) { return ofdlock(fd, F_OFD_GETLK, F_WRLCK, off, len); }

bool slotheld(int fd, const imageformat *f, int t, int s, int i)
{
    return heldelsewhere(fd, static_cast<off_t>(tsoffset(f, t, s)) + i * ENTRYSIZE, ENTRYSIZE);
}

// Whether an open save of this process other than sv owns the sector at
// index i. A save whose file is gone writes nothing more and holds nothing.
bool ownedhere(dev_t dev, ino_t ino, size_t i, const saving *sv = nullptr)
{
    for (const saving *o : opensaves)
        if (o && o != sv && !o->gone && o->dev == dev && o->ino == ino && o->owns[i])
            return true;
    return false;
}

// Whether slot i of sector t/s is the entry of a save this process has open.
bool savingat(dev_t dev, ino_t ino, int t, int s, int i)
{
    for (const saving *o : opensaves)
        if (o && !o->gone && o->dev == dev && o->ino == ino && o->et == t && o->es == s && o->ei == i)
            return true;
    return false;
}

// The entry and the chain are still the ones this save made: another program
// or a scratch may have changed the image in between.
bool ours(const saving &sv, const diskimage &img)
{
    if (sv.gone)
        return false;
    const unsigned char *e = slotat(img, sv.et, sv.es, sv.ei);
    bool entry = sv.replace
                     ? (e[DS_TYPE] & FT_REPLACE) && e[DS_REPLACET] == sv.ft && e[DS_REPLACES] == sv.fs
                     : e[DS_TYPE] == sv.kind && e[DS_TRACK] == sv.ft && e[DS_SECTOR] == sv.fs;
    if (!entry || memcmp(e + DS_NAME, sv.name, IMAGENAME) != 0)
        return false;
    for (unsigned i = 0; i < sv.blocks; i++) {
        int t = sv.chain[i][0], s = sv.chain[i][1];
        if (isfree(img, t, s))
            return false;
        const unsigned char *p = sectorat(img, t, s);
        bool same = i + 1 < sv.blocks ? p[0] == sv.chain[i + 1][0] && p[1] == sv.chain[i + 1][1]
                                      : memcmp(p, sv.last, SECTOR) == 0;
        if (!same)
            return false;
    }
    return true;
}

// Re-reads the image for one step of a save: 0 or a status code. A save
// whose file is gone stays gone, and writes nothing more but, at its close,
// the sectors it reserved given back.
int freshen(saving &sv, diskimage &img)
{
    int code = sv.gone ? 0 : readsound(sv.fd, img, sv.fmt, sv.path);
    if (code)
        return code;
    if (sv.gone || !ours(sv, img)) {
        if (!sv.told)
            fprintf(lf, "Bad image \"%s\": the file being saved is gone.\n", sv.path);
        lose(sv);
        sv.told = true;
        return ST_NOTFOUND;
    }
    return 0;
}

// The order of a save's writes, and what a crash leaves.
//
// A sector of the image is written in one pwrite of 256 bytes at a multiple
// of 256, so it lies in one sector of the disk and a power cut leaves either
// its old or its new bytes. Of the writes since the last fdatasync (the
// barrier) a power cut may keep any selection, in any order; the writes before
// it are on stable storage. The rule that keeps every such state sound: a
// sector is referenced (by a link, an entry or a directory link) only in a
// write after a barrier that follows both bytes of its own that are a sound
// end of chain and the BAM that allocates it. A barrier costs more than the
// rest of a block's work, so the sectors blocks go into are reserved ahead,
// several under one barrier, and the blocks themselves need none.
//
//   open:    the first sector (an empty end of chain) and a new directory
//            sector if one is needed, and the BAM with both allocated;
//            barrier; the entry (or the link to the new directory sector).
//            A crash before the barrier leaves at worst allocated sectors
//            nothing uses; after it, the entry is there or not.
//   reserve: when the blocks of a write need more sectors than the save has
//            reserved: sixteen more the first time, twice as many each time
//            after, up to 128 (at least what the write needs; beyond that,
//            never more than half the free sectors), each written as a
//            marked empty end of chain, and the BAM with them allocated;
//            barrier. A crash before it leaves allocated sectors nothing
//            uses, which the next tidy-up frees by their mark; the barrier
//            also covers everything the steps before left unsynced.
//   append:  when the bytes fit the last sector, that sector alone, rewritten
//            in place: either version is a sound end of the chain. Otherwise
//            the reserved sectors the bytes need, filled and chained among
//            themselves, the last an end of chain; the old last sector with
//            its bytes and the link to the first of them; the entry's block
//            count (a new file; a replacement's waits for the close). No
//            barrier: every sector a link written here can reach was on
//            stable storage as a sound end of chain, and allocated, before
//            any of these writes. Whatever selection of them a crash keeps,
//            the chain runs from the entry to the first sector that holds its
//            reserved bytes still or its new ones with an end of chain: a
//            prefix of the file. The sectors past that end stay allocated and
//            unused; the unclosed entry's count may be behind or ahead of its
//            chain, which an unclosed entry may be.
//   close:   barrier, so that the chain is whole on stable storage before an
//            entry says how long it is; the entry closed with its count (a
//            replacement: switched to the new chain), and the BAM with the
//            reserved sectors no block took freed; barrier. Either write may
//            land alone: the unclosed entry with sectors that no chain
//            reaches freed, or the closed file with them allocated and unused.
//            A replacement then frees its old chain in the BAM, and a barrier
//            again: a crash between leaves the closed file and the old
//            chain's sectors allocated and unused.
//
// A killed server leaves the page cache, which holds every write in the order
// made: a prefix of the writes above, each as sound as the states above, and
// reserved sectors no block took, which the next tidy-up frees.
//
// "The BAM" above is one sector on a D64 and two on a D81, each holding whole
// tracks. A D71 keeps the second side's free counts in 18/0 and their bitmaps
// in 53/0, which no one write changes together: putbam writes 18/0 first with
// each count at the lower of its old and new value, then a barrier and 53/0,
// and only where a count rises a second barrier and 18/0 again, so a count on
// stable storage is never above its bitmap (a lower one only hides free
// sectors until the next BAM change counts them again).

// The reserved sectors that are no longer as this save wrote them (another
// program freed or used them) are dropped from its pool.
void keepreserved(saving &sv, const diskimage &img)
{
    size_t k = 0;
    for (size_t i = 0; i < sv.npool; i++) {
        int t = sv.pool[i][0], s = sv.pool[i][1];
        if (!isfree(img, t, s) && isreserved(sectorat(img, t, s))) {
            sv.pool[k][0] = sv.pool[i][0];
            sv.pool[k][1] = sv.pool[i][1];
            k++;
        } else {
            sv.owns[tsoffset(sv.fmt, t, s) / SECTOR] = false;
            letgo(sv.fd, static_cast<off_t>(tsoffset(sv.fmt, t, s)), SECTOR);
        }
    }
    sv.npool = k;
}

// Reserves sectors until the pool holds at least need: 0, ST_FULL, or -1 for
// a host error. Ends with the barrier that makes them fit to be linked to.
int reserve(saving &sv, diskimage &img, size_t need)
{
    size_t want = (need > sv.ahead ? need : sv.ahead) - sv.npool;
    size_t free = blocksfree(img);
    size_t most = need - sv.npool > free / 2 ? need - sv.npool : free / 2;
    if (want > most)
        want = most;
    if (want > free)
        want = free;
    if (sv.blocks + sv.npool + want > static_cast<size_t>(MAXSECTORS))
        want = static_cast<size_t>(MAXSECTORS) - sv.blocks - sv.npool;
    // The chain takes them in order: each follows the one before, as a drive places blocks.
    int t = sv.npool ? sv.pool[sv.npool - 1][0] : sv.lt;
    int s = sv.npool ? sv.pool[sv.npool - 1][1] : sv.ls;
    size_t from = sv.npool, to = from;
    for (; to < from + want && nextblock(img, t, s); to++) {
        setfree(img, t, s, false);
        sv.pool[to][0] = static_cast<unsigned char>(t);
        sv.pool[to][1] = static_cast<unsigned char>(s);
        reservedbytes(sectorat(img, t, s));
    }
    if (to < need) {
        errno = ENOSPC;
        return ST_FULL;
    }
    for (size_t i = from; i < to; i++)
        if (!put(sv.fd, img, sv.pool[i][0], sv.pool[i][1]))
            return -1;
    if (!putbam(sv.fd, img) || !syncimage(sv.fd))
        return -1;
    sv.unsynced = false;
    for (size_t i = from; i < to; i++) {
        takeover(sv, sv.pool[i][0], sv.pool[i][1]);
        sv.owns[tsoffset(sv.fmt, sv.pool[i][0], sv.pool[i][1]) / SECTOR] = true;
        holdsector(sv, sv.pool[i][0], sv.pool[i][1]);
    }
    sv.npool = to;
    sv.ahead = sv.ahead * 2 < RESERVEMOST ? sv.ahead * 2 : RESERVEMOST;
    return 0;
}

// Appends n bytes to the chain.
int appenddata(saving &sv, const unsigned char *buf, size_t n)
{
    diskimage img;
    int code = freshen(sv, img);
    if (code)
        return code;
    keepreserved(sv, img);
    unsigned room = DATABYTES - sv.fill;
    size_t over = n > room ? n - room : 0;
    size_t need = (over + DATABYTES - 1) / DATABYTES;
    if (need > sv.npool + blocksfree(img) || sv.blocks + need > static_cast<size_t>(MAXSECTORS)) {
        errno = ENOSPC;
        return ST_FULL;
    }
    if (need > sv.npool) {
        code = reserve(sv, img, need);
        if (code)
            return code;
    }
    // The reserved sectors are filled, chained and written before the link to them.
    unsigned char *last = sectorat(img, sv.lt, sv.ls);
    size_t first = n < room ? n : room;
    memcpy(last + 2 + sv.fill, buf, first);
    size_t at = first;
    for (size_t i = 0; i < need; i++) {
        unsigned char *p = sectorat(img, sv.pool[i][0], sv.pool[i][1]);
        size_t k = n - at < DATABYTES ? n - at : DATABYTES;
        memset(p, 0, SECTOR);
        memcpy(p + 2, buf + at, k);
        at += k;
        if (i + 1 < need) {
            p[0] = sv.pool[i + 1][0];
            p[1] = sv.pool[i + 1][1];
        } else {
            p[1] = static_cast<unsigned char>(k + 1);
        }
        if (!put(sv.fd, img, sv.pool[i][0], sv.pool[i][1]))
            return -1;
    }
    if (need) {
        last[0] = sv.pool[0][0];
        last[1] = sv.pool[0][1];
    } else {
        last[1] = static_cast<unsigned char>(sv.fill + first + 1);
    }
    if (!put(sv.fd, img, sv.lt, sv.ls))
        return -1;
    sv.unsynced = true;
    for (size_t i = 0; i < need; i++) {
        sv.blocks++;
        claim(sv, sv.pool[i][0], sv.pool[i][1]);
    }
    if (need) {
        sv.lt = sv.pool[need - 1][0];
        sv.ls = sv.pool[need - 1][1];
        sv.fill = static_cast<unsigned>((n - first) - (need - 1) * DATABYTES);
        sv.npool -= need;
        memmove(sv.pool, sv.pool + need, sv.npool * sizeof sv.pool[0]);
    } else {
        sv.fill += static_cast<unsigned>(first);
    }
    memcpy(sv.last, sectorat(img, sv.lt, sv.ls), SECTOR);
    sv.any = sv.any || n > 0;
    // An unclosed file's count keeps up with its chain; a replacement's waits for the close.
    if (need && !sv.replace) {
        unsigned char *e = slotat(img, sv.et, sv.es, sv.ei);
        e[DS_BLOCKS] = static_cast<unsigned char>(sv.blocks & 0xFF);
        e[DS_BLOCKS + 1] = static_cast<unsigned char>(sv.blocks >> 8);
        if (!put(sv.fd, img, sv.et, sv.es))
            return -1;
    }
    settled(sv.fd);
    return 0;
}

int freereserved(int fd, const diskimage &img, dev_t dev, ino_t ino, const saving *mine);

// Gives up a save: a new file's unclosed entry is removed, as a scratch
// would; a replacement's entry goes back to the old file alone, which it
// never stopped pointing at. The entry first, a barrier, then the new chain's
// sectors and those reserved freed: a crash between leaves only allocated
// sectors that nothing uses.
int dropsave(saving &sv, diskimage &img)
{
    unsigned char *e = slotat(img, sv.et, sv.es, sv.ei);
    char name[IMAGENAME + 1], shown[FULLPATH];
    slotname(e, name);
    if (snprintf(shown, sizeof shown, "%s/", sv.path) >= static_cast<int>(sizeof shown))
        shown[0] = 0;
    appendhost(shown, sizeof shown, name);
    if (sv.replace)
        fprintf(lf, "Unfinished replace of \"%s\" dropped; the file is as it was.\n", quoted(shown).text);
    else
        fprintf(lf, "Unfinished save of \"%s\" dropped.\n", quoted(shown).text);
    if (sv.replace) {
        e[DS_TYPE] = static_cast<unsigned char>(e[DS_TYPE] & ~FT_REPLACE);
        e[DS_REPLACET] = e[DS_REPLACES] = 0;
    } else {
        e[DS_TYPE] = 0;
    }
    if (!put(sv.fd, img, sv.et, sv.es) || !syncimage(sv.fd))
        return -1;
    freechain(img, sv.ft, sv.fs);
    for (size_t i = 0; i < sv.npool; i++)
        setfree(img, sv.pool[i][0], sv.pool[i][1], true);
    sv.npool = 0;
    if (!putbam(sv.fd, img) || !syncimage(sv.fd))
        return -1;
    settled(sv.fd);
    return 0;
}

// A save whose file is gone gives back the sectors it reserved, where they
// are still as it left them.
void giveback(saving &sv)
{
    diskimage img;
    if (readsound(sv.fd, img, sv.fmt, sv.path) != 0)
        return;
    if (freereserved(sv.fd, img, sv.dev, sv.ino, &sv) && putbam(sv.fd, img) && syncimage(sv.fd))
        settled(sv.fd);
}

// Closes the file: an empty save gets one carriage return, then the entry is
// closed in one write, with the sectors reserved and not taken freed; a
// replacement then frees the old chain.
int closesave(saving &sv)
{
    diskimage img;
    int code = freshen(sv, img);
    if (code) {
        if (sv.gone && sv.npool)
            giveback(sv);
        return code;
    }
    keepreserved(sv, img);
    if (sv.dropped)
        return dropsave(sv, img);
    if (!sv.any) {
        unsigned char *p = sectorat(img, sv.ft, sv.fs);
        p[1] = 2;
        p[2] = 0x0D;
        if (!put(sv.fd, img, sv.ft, sv.fs))
            return -1;
        sv.unsynced = true;
    }
    if (sv.unsynced && !syncimage(sv.fd))
        return -1;
    sv.unsynced = false;
    unsigned char *e = slotat(img, sv.et, sv.es, sv.ei);
    int ot = e[DS_TRACK], os = e[DS_SECTOR];
    e[DS_TYPE] = static_cast<unsigned char>(FT_CLOSED | sv.kind);
    e[DS_TRACK] = static_cast<unsigned char>(sv.ft);
    e[DS_SECTOR] = static_cast<unsigned char>(sv.fs);
    e[DS_REPLACET] = e[DS_REPLACES] = 0;
    e[DS_BLOCKS] = static_cast<unsigned char>(sv.blocks & 0xFF);
    e[DS_BLOCKS + 1] = static_cast<unsigned char>(sv.blocks >> 8);
    bool unreserve = sv.npool > 0;
    for (size_t i = 0; i < sv.npool; i++)
        setfree(img, sv.pool[i][0], sv.pool[i][1], true);
    sv.npool = 0;
    if (!put(sv.fd, img, sv.et, sv.es) || (unreserve && !putbam(sv.fd, img)) || !syncimage(sv.fd))
        return -1;
    if (sv.replace) {
        freechain(img, ot, os);
        if (!putbam(sv.fd, img) || !syncimage(sv.fd))
            return -1;
    }
    settled(sv.fd);
    return 0;
}

// Only the client's close keeps what was written: any other end of the
// stream (the channel opened again, the server's end, a copy given up) drops
// the save, and what is left in the stream's buffer with it.
bool givenup(saving &sv)
{
    if (streamdropping(sv.stream))
        sv.dropped = true;
    return sv.dropped;
}

ssize_t cookiewrite(void *c, const char *buf, size_t n)
{
    saving &sv = *static_cast<saving *>(c);
    if (givenup(sv))
        return static_cast<ssize_t>(n); // what is left in the buffer goes nowhere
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
    delist(sv.get());
    givenup(*sv);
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

// ---------------------------------------------------------------- what an earlier process left

// The replacements a tidy-up drops: the directory sectors it changes and the
// first sectors of the chains it frees (a sound image has no more of either
// than sectors).
struct unfinished {
    dev_t dev;
    ino_t ino;
    int fd;
    const imageformat *fmt;
    int sectors[MAXSECTORS][2];
    int nsectors;
    int chains[MAXSECTORS][2];
    int nchains;
};

bool dropslot(unsigned char *slot, int t, int s, int i, void *p)
{
    unfinished &u = *static_cast<unfinished *>(p);
    // A partition's replacement bytes are no chain the soundness check followed.
    if (!(slot[DS_TYPE] & FT_REPLACE) || (slot[DS_TYPE] & FT_KIND) == FT_CBM || savingat(u.dev, u.ino, t, s, i) ||
        slotheld(u.fd, u.fmt, t, s, i))
        return true;
    if (u.nsectors == MAXSECTORS || u.nchains == MAXSECTORS)
        return false;
    if (slot[DS_REPLACET]) {
        u.chains[u.nchains][0] = slot[DS_REPLACET];
        u.chains[u.nchains][1] = slot[DS_REPLACES];
        u.nchains++;
    }
    slot[DS_TYPE] = static_cast<unsigned char>(slot[DS_TYPE] & ~FT_REPLACE);
    slot[DS_REPLACET] = slot[DS_REPLACES] = 0;
    if (u.nsectors == 0 || u.sectors[u.nsectors - 1][0] != t || u.sectors[u.nsectors - 1][1] != s) {
        u.sectors[u.nsectors][0] = t;
        u.sectors[u.nsectors][1] = s;
        u.nsectors++;
    }
    return true;
}

// Every sector the image uses: the header, the BAM, the directory, and each
// entry's chains (its file, a replacement's new chain, a relative file's side
// sectors) or a partition's run of sectors.
bool markslot(unsigned char *slot, int, int, int, void *ctx)
{
    auto &u = *static_cast<sectoruse *>(ctx);
    const imageformat *f = u.img->fmt;
    unsigned char type = slot[DS_TYPE];
    int last;
    if (type == 0)
        return true;
    if ((type & FT_KIND) == FT_CBM) {
        unsigned n = slot[DS_BLOCKS] | slot[DS_BLOCKS + 1] << 8;
        int t = slot[DS_TRACK], s = slot[DS_SECTOR];
        for (unsigned i = 0; i < n && legal(f, t, s); i++) {
            markused(t, s, ctx);
            if (++s == sectorsof(f, t)) {
                s = 0;
                t++;
            }
        }
        return true;
    }
    walkchain(*u.img, slot[DS_TRACK], slot[DS_SECTOR], last, markused, ctx);
    if ((type & FT_KIND) == FT_REL && slot[0x15])
        walkchain(*u.img, slot[0x15], slot[0x16], last, markused, ctx);
    if ((type & FT_REPLACE) && slot[DS_REPLACET])
        walkchain(*u.img, slot[DS_REPLACET], slot[DS_REPLACES], last, markused, ctx);
    return true;
}

// Frees in img the sectors a killed save reserved and no block took: those
// allocated, marked, used by nothing and owned by no live save, here or in
// another server (or, for mine, owned by it). A sector allocated without the
// mark is left alone, whatever uses it.
int freereserved(int fd, const diskimage &img, dev_t dev, ino_t ino, const saving *mine)
{
    static sectoruse u;
    usebegin(u, img);
    const imageformat *f = img.fmt;
    int last;
    walkchain(img, f->dirtrack, f->firstdir, last, markused, &u);
    eachslot(img, markslot, &u);
    int freed = 0;
    int tracks = f->bam == BAM_D64 ? 35 : f->tracks;
    for (int t = 1; t <= tracks; t++)
        for (int s = 0; s < sectorsof(f, t); s++) {
            size_t i = tsoffset(f, t, s) / SECTOR;
            if (isfree(img, t, s) || u.used[i] || !isreserved(sectorat(img, t, s)))
                continue;
            bool ours = mine ? mine->owns[i]
                             : !ownedhere(dev, ino, i) && !heldelsewhere(fd, static_cast<off_t>(tsoffset(f, t, s)), SECTOR);
            if (ours) {
                setfree(img, t, s, true);
                freed++;
            }
        }
    return freed;
}

} // namespace

void savesmeet(const diskimage &img, dev_t dev, ino_t ino)
{
    for (saving *o : opensaves)
        if (o && !o->gone && o->dev == dev && o->ino == ino && !ours(*o, img))
            lose(*o); // its next write or its close says so
}

bool savingowns(dev_t dev, ino_t ino, const imageformat *f, int t, int s)
{
    return ownedhere(dev, ino, tsoffset(f, t, s) / SECTOR);
}

int dropunfinished(int fd, const diskimage &img, const char *path)
{
    auto held = std::make_unique<unfinished>();
    unfinished &u = *held;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    u.dev = st.st_dev;
    u.ino = st.st_ino;
    u.nsectors = u.nchains = 0;
    u.fd = fd;
    u.fmt = img.fmt;
    eachslot(img, dropslot, &u);
    bool ok = true;
    if (u.nsectors) {
        fprintf(lf, "Bad image \"%s\": an unfinished replacement dropped.\n", path);
        // The entries first: a crash before the BAM is written leaves only blocks nothing uses.
        for (int i = 0; i < u.nsectors; i++)
            ok = ok && put(fd, img, u.sectors[i][0], u.sectors[i][1]);
        ok = ok && syncimage(fd);
        for (int i = 0; i < u.nchains; i++)
            freechain(img, u.chains[i][0], u.chains[i][1]);
    }
    int freed = freereserved(fd, img, u.dev, u.ino, nullptr);
    if (freed)
        fprintf(lf, "Bad image \"%s\": %d reserved sector%s freed.\n", path, freed, freed == 1 ? "" : "s");
    if (u.nsectors || freed)
        ok = ok && putbam(fd, img) && syncimage(fd);
    return ok ? 0 : -1;
}

namespace {

// Everything a new save learns before it writes: the image open and read,
// and where the name stands in its directory.
struct savestart {
    imagefile file;
    const imageformat *fmt = nullptr;
    diskimage img;
    struct stat st;
    namectx c{};
};

// Reads the image open in ss for a save of name and checks that it may be
// made: 0, or the status already set.
int startsave(const char *path, const char *name, bool replace, savestart &ss)
{
    int code = readsound(ss.file.fd, ss.img, ss.fmt, path);
    if (!code)
        code = dropunfinished(ss.file.fd, ss.img, path);
    if (code) {
        report(code);
        return -1;
    }
    if (fstat(ss.file.fd, &ss.st) != 0) {
        errtochannel15(1);
        return -1;
    }
    namectx &c = ss.c;
    c = namectx{name, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, 0};
    if (!eachslot(ss.img, namedentry, &c)) {
        seterror(ST_DIRERROR, 0);
        return -1;
    }
    // Names are unique whatever their type. A closed file is replaced, and so
    // is an unclosed one that no save of this process is writing (what an
    // earlier process left); a file whose replacement is open is not.
    if (c.slot) {
        unsigned char ty = c.slot[DS_TYPE];
        bool unclosed = !(ty & FT_CLOSED) && !savingat(ss.st.st_dev, ss.st.st_ino, c.t, c.s, c.i) &&
                        !slotheld(ss.file.fd, ss.fmt, c.t, c.s, c.i);
        if (!replace || (ty & FT_REPLACE) || !((ty & FT_CLOSED) || unclosed) || kindof(typetext(ty)) == 0) {
            seterror(ST_EXISTS, 0);
            return -1;
        }
    }
    if (c.slot && (c.slot[DS_TYPE] & FT_LOCKED)) {
        seterror(ST_WRITEPROTECT, 0);
        return -1;
    }
    return 0;
}

// Allocates the save's first sector (and a directory sector when the
// directory is full) and makes the entry that points at it, in the order that
// keeps the image consistent; false with the status set.
bool placeentry(savestart &ss, saving &sv, const char *name)
{
    diskimage &img = ss.img;
    const namectx &c = ss.c;
    const imageformat *fmt = ss.fmt;
    int fd = ss.file.fd;
    int dt = fmt->dirtrack, ds = -1;
    if (!sv.replace && !newentrysector(img, c, ds))
        return false;
    if (!firstblock(img, sv.ft, sv.fs)) {
        seterror(ST_FULL, 0);
        return false;
    }
    setfree(img, sv.ft, sv.fs, false);
    sv.lt = sv.ft;
    sv.ls = sv.fs;
    if (ds >= 0)
        takeover(sv, dt, ds);
    claim(sv, sv.ft, sv.fs);

    // 1. The new sectors, which nothing references yet.
    unsigned char *p = sectorat(img, sv.ft, sv.fs);
    memset(p, 0, SECTOR);
    p[1] = 1; // no data yet
    bool ok = put(fd, img, sv.ft, sv.fs);
    unsigned char *e;
    if (sv.replace) {
        sv.et = c.t, sv.es = c.s, sv.ei = c.i;
        e = c.slot;
    } else {
        e = newentryslot(img, c, ds, sv.et, sv.es, sv.ei);
    }
    if (sv.replace) {
        e[DS_TYPE] |= FT_REPLACE;
        e[DS_REPLACET] = static_cast<unsigned char>(sv.ft);
        e[DS_REPLACES] = static_cast<unsigned char>(sv.fs);
    } else {
        memset(e + 2, 0, ENTRYSIZE - 2);
        e[DS_TYPE] = sv.kind; // unclosed until the close
        e[DS_TRACK] = static_cast<unsigned char>(sv.ft);
        e[DS_SECTOR] = static_cast<unsigned char>(sv.fs);
        memset(e + DS_NAME, PAD, IMAGENAME);
        memcpy(e + DS_NAME, name, strlen(name));
        e[DS_BLOCKS] = 1;
    }
    memcpy(sv.name, e + DS_NAME, IMAGENAME);
    memcpy(sv.last, p, SECTOR);
    holdrange(fd, static_cast<off_t>(tsoffset(fmt, sv.et, sv.es)) + sv.ei * ENTRYSIZE, ENTRYSIZE);
    if (ds >= 0)
        ok = ok && put(fd, img, dt, ds);
    // 2. The BAM with them allocated, and the barrier.
    ok = ok && putbam(fd, img) && syncimage(fd);
    // 3. What makes them visible: the entry, or the link to the new directory
    // sector; the first append's barrier or the close's covers it.
    ok = ok && putentry(fd, img, c, ds, sv.et, sv.es);
    sv.unsynced = true;
    if (!ok) {
        errtochannel15(1);
        fprintf(lf, "Couldn't write the image \"%s\".\n", sv.path);
    }
    return ok;
}

// A save of name in the image at path as a stream whose writes go into the
// image and whose close ends the save; nullptr with the status set.
FILE *openstream(const char *path, const char *name, const char *type, bool replace)
{
    unsigned char kind = kindof(type);
    if (!kind || strpbrk(name, "*?:=") || strchr(name, static_cast<char>(PAD))) {
        seterror(ST_BADNAME, 0);
        return nullptr;
    }
    auto ss = std::make_unique<savestart>();
    int code = openrw(path, ss->file, ss->fmt);
    if (code) {
        report(code);
        return nullptr;
    }
    // One step from reading the image to the entry that holds the new file.
    steplock lock(ss->file.fd);
    if (startsave(path, name, replace, *ss))
        return nullptr;
    auto sv = std::make_unique<saving>();
    sv->fmt = ss->fmt;
    sv->dev = ss->st.st_dev;
    sv->ino = ss->st.st_ino;
    snprintf(sv->path, sizeof sv->path, "%s", path);
    sv->kind = kind;
    sv->replace = ss->c.slot != nullptr;
    sv->fd = ss->file.fd; // what it holds is held on the descriptor the stream keeps
    if (!placeentry(*ss, *sv, name))
        return nullptr;
    cookie_io_functions_t io{nullptr, cookiewrite, nullptr, cookieclose};
    FILE *f = fopencookie(sv.get(), "w", io);
    if (!f) {
        errtochannel15(1);
        return nullptr;
    }
    settled(ss->file.fd);
    ss->file.fd = -1; // the stream owns it now
    // A whole write request fits the buffer, so the flush that follows it hands
    // the block over in one piece and reports its failure (an unbuffered
    // stream would drop a refused short write and still report success), and
    // a block refused for room leaves none of its bytes behind.
    setvbuf(f, sv->iobuf, _IOFBF, sizeof sv->iobuf);
    sv->stream = f;
    enlist(sv.release());
    return f;
}

} // namespace

int image_openwrite(int ch, const char *path, const char *name, const char *type, bool replace)
{
    FILE *f = openstream(path, name, type, replace);
    if (!f)
        return REPLY_NOTHING;
    files[ch] = f;
    channelmode[ch] = MODE_FILE;
    errtochannel15(0);
    return REPLY_WRITING;
}

FILE *image_savestream(const char *path, const char *name, const char *type)
{
    return openstream(path, name, type, false);
}

bool saveopenat(int fd, const imageformat *f, int t, int s, int i)
{
    struct stat st;
    return (fstat(fd, &st) == 0 && savingat(st.st_dev, st.st_ino, t, s, i)) || slotheld(fd, f, t, s, i);
}

bool sectorheld(int fd, const imageformat *f, int t, int s)
{
    return heldelsewhere(fd, static_cast<off_t>(tsoffset(f, t, s)), SECTOR);
}
