// records.cpp: relative files: the channel's record and position, the P
// command, reads and writes of records; and the store of relative files
// inside D64, D71 and D81 images, with their side sectors.
#include "image/records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "image/image.h"
#include "image/store.h"
#include "link/log.h"
#include "names/parse.h"
#include "names/petscii.h"

relchannel relchans[NCHANNELS];
relasked relask;

namespace {

constexpr unsigned char EMPTYMARK = 0xFF; // the first byte of a record never written

// ---------------------------------------------------------------- the channel

// A record as the file holds it: never written, it is 0xFF then zero bytes.
void emptyrecord(unsigned char *rec, unsigned len)
{
    memset(rec, 0, len);
    rec[0] = EMPTYMARK;
}

} // namespace

void relrequest(char *name)
{
    relask = relasked{};
    size_t n = strlen(name);
    size_t cut;
    if (n >= 4 && name[n - 4] == ',' && name[n - 3] == 'L' && name[n - 2] == ',') {
        relask.len = static_cast<unsigned char>(name[n - 1]);
        cut = n - 4;
    } else if (n >= 3 && name[n - 3] == ',' && name[n - 2] == 'L' && name[n - 1] == ',') {
        cut = n - 3; // the length byte was a zero, which ends the name
    } else if (n >= 2 && name[n - 2] == ',' && name[n - 1] == 'L') {
        cut = n - 2;
    } else {
        return;
    }
    // The length is any byte, ':' and ',' too, which the name's parse would
    // take for its own: it is taken out, and the type spelt out in its place.
    if (cut + 4 >= OPENNAME)
        return;
    relask.asked = true;
    memcpy(name + cut, ",REL", 5);
}

int relcheck(unsigned filelen, bool exists)
{
    if (!relask.asked)
        return 0;
    if (exists)
        return relask.len == 0 || relask.len == filelen ? 0 : ST_NORECORD;
    return relask.len >= 1 && relask.len <= RECORDMAX ? 0 : ST_NOCOLON;
}

int relattach(int ch)
{
    relchannel &r = relchans[ch];
    r.rec = 0;
    r.pos = 0;
    channelmode[ch] = MODE_RECORD;
    fprintf(lf, "(records of %u bytes)\n", r.reclen);
    seterror(ST_OK, 0);
    return REPLY_WRITING;
}

bool isrecord(int ch) { return ch >= 0 && ch < NCHANNELS && channelmode[ch] == MODE_RECORD && relchans[ch].store; }

void relposition(const unsigned char *cmd, unsigned len)
{
    if (len < 2) {
        seterror(ST_NOCOLON, 0);
        fprintf(lf, "Position: no channel\n");
        return;
    }
    int ch = cmd[1] & 0x0F;
    unsigned long rec = (len > 2 ? cmd[2] : 0) | (len > 3 ? cmd[3] : 0) << 8;
    unsigned pos = len > 4 ? cmd[4] : 0;
    fprintf(lf, "Position [%d] record %lu byte %u\n", ch, rec, pos);
    if (!isrecord(ch)) {
        seterror(ST_NOCHANNEL, 0);
        return;
    }
    relchannel &r = relchans[ch];
    // Record and byte count from 1; 0 is taken as 1, as a drive takes it.
    r.rec = rec ? rec - 1 : 0;
    r.pos = pos ? pos - 1 : 0;
    if (r.pos >= r.reclen) {
        r.pos = 0;
        seterror(ST_OVERFLOW, 0);
        return;
    }
    unsigned long n;
    if (r.store->count(r, n) != 0)
        return;
    seterror(r.rec < n ? ST_OK : ST_NORECORD, 0);
}

bool relread(int ch, unsigned count, unsigned &n, int &endflag)
{
    relchannel &r = relchans[ch];
    unsigned long have;
    if (r.store->count(r, have) != 0)
        return false;
    if (r.rec >= have) {
        seterror(ST_NORECORD, 0);
        return false;
    }
    unsigned char rec[RECORDMAX];
    if (r.store->get(r, r.rec, rec) != 0)
        return false;
    // The record reads up to its last byte that is not zero; from a position
    // past that, the one byte there.
    unsigned end = r.reclen;
    while (end > r.pos + 1 && rec[end - 1] == 0)
        end--;
    unsigned left = end - r.pos;
    unsigned want = count ? count : SLOTSIZE;
    n = want < left ? want : left;
    memcpy(buffer[ch], rec + r.pos, n);
    if (n < left) {
        r.pos += n;
        endflag = 0x00;
    } else {
        r.rec++;
        r.pos = 0;
        endflag = want == left ? 0x40 : 0x42;
    }
    return true;
}

int relwrite(int ch, const unsigned char *p, unsigned n)
{
    relchannel &r = relchans[ch];
    if (n == 0)
        return REPLY_OK;
    if (r.rec >= RECORDS) {
        seterror(ST_TOOLARGE, 0);
        return REPLY_FAIL;
    }
    unsigned long have;
    if (r.store->count(r, have) != 0)
        return REPLY_FAIL;
    unsigned char rec[RECORDMAX];
    if (r.rec < have) {
        if (r.store->get(r, r.rec, rec) != 0)
            return REPLY_FAIL;
    } else {
        emptyrecord(rec, r.reclen);
    }
    // The bytes go in from the position; the rest of the record is zeros. More
    // than it holds keeps the first bytes and says so.
    unsigned room = r.reclen - r.pos;
    unsigned take = n < room ? n : room;
    memcpy(rec + r.pos, p, take);
    memset(rec + r.pos + take, 0, room - take);
    if (r.store->put(r, r.rec, rec) != 0)
        return REPLY_FAIL;
    r.rec++;
    r.pos = 0;
    seterror(take < n ? ST_OVERFLOW : ST_OK, 0);
    return REPLY_OK;
}

bool relclose(int ch)
{
    relchannel &r = relchans[ch];
    bool ok = !r.store || !r.store->close || r.store->close(r) == 0;
    r.store = nullptr;
    return ok;
}

// ---------------------------------------------------------------- inside images

namespace {

constexpr int MAXBLOCKS = IMAGEMAX / SECTOR;
// A side sector: its link, its number in its group, the record length, the
// group's side sectors, then the data blocks it indexes.
constexpr int SS_NUMBER = 2, SS_RECLEN = 3, SS_GROUP = 4, SS_DATA = 16;
constexpr int SS_BLOCKS = (SECTOR - SS_DATA) / 2; // 120
constexpr int GROUP = 6;                          // side sectors in a group
// A D81's super side sector: the first side sector, its mark, then the first
// side sector of each group.
constexpr int SUPER_MARK = 2, SUPER_GROUPS = 3;
constexpr int GROUPS = (SECTOR - 1 - SUPER_GROUPS) / 2; // 126
constexpr unsigned char SUPERMARK = 0xFE;

struct tslist {
    int n;
    unsigned char ts[MAXBLOCKS][2];
};
// One file's data blocks and side sectors at a time (the server is one
// thread), and the blocks its side sectors index past its chain.
tslist datablocks, sides, ahead;

void collect(int t, int s, void *ctx)
{
    tslist &l = *static_cast<tslist *>(ctx);
    if (l.n < MAXBLOCKS) {
        l.ts[l.n][0] = static_cast<unsigned char>(t);
        l.ts[l.n][1] = static_cast<unsigned char>(s);
        l.n++;
    }
}

bool superside(const diskimage &img) { return img.fmt->bam == BAM_D81; }

// The side sectors the most data blocks of the format need.
int sidesmost(const diskimage &img) { return superside(img) ? GROUP * GROUPS : GROUP; }

// The entry of r in img, or nullptr when it is not there any more.
unsigned char *relentry(const diskimage &img, const relchannel &r)
{
    if (!legal(img.fmt, r.et, r.es) || r.ei < 0 || r.ei >= ENTRIES)
        return nullptr;
    unsigned char *e = slotat(img, r.et, r.es, r.ei);
    if ((e[DS_TYPE] & (FT_CLOSED | FT_KIND)) != (FT_CLOSED | FT_REL) || e[DS_TRACK] != r.ft ||
        e[DS_SECTOR] != r.fs || e[DS_RECLEN] != r.reclen)
        return nullptr;
    return e;
}

// The entry's data chain into datablocks, and its length in bytes; -1 with
// the status set when the chain is broken.
long walkdata(const diskimage &img, const unsigned char *e)
{
    datablocks.n = 0;
    int last;
    if (walkchain(img, e[DS_TRACK], e[DS_SECTOR], last, collect, &datablocks) < 1 || datablocks.n == MAXBLOCKS) {
        seterror(ST_BADCHAIN, 0);
        return -1;
    }
    return static_cast<long>(datablocks.n - 1) * DATABYTES + (last > 1 ? last - 1 : 0);
}

// The entry's side sectors into sides (a D81's without its super side
// sector); false when their chain is broken.
bool walksides(const diskimage &img, const unsigned char *e)
{
    sides.n = 0;
    int last;
    if (!e[DS_SIDET])
        return true;
    if (walkchain(img, e[DS_SIDET], e[DS_SIDES], last, collect, &sides) < 0)
        return false;
    if (superside(img)) {
        // A D81 keeps a super side sector above them, marked 0xFE (one
        // guide prints 0xFF).
        unsigned char mark = sectorat(img, e[DS_SIDET], e[DS_SIDES])[SUPER_MARK];
        if (sides.n < 2 || (mark != SUPERMARK && mark != 0xFF))
            return false;
        memmove(sides.ts[0], sides.ts[1], static_cast<size_t>(sides.n - 1) * 2);
        sides.n--;
    }
    return true;
}

// The image and the entry for a read: 0, or the status code set.
int readentry(relchannel &r, diskimage &img, unsigned char *&e)
{
    if (!image_read(r.path, img)) {
        if (errno == ENODEV) {
            seterror(ST_NOTREADY, 0);
            return ST_NOTREADY;
        }
        errtochannel15(1);
        return ST_ERRNO;
    }
    e = relentry(img, r);
    if (!e) {
        seterror(ST_NOTFOUND, 0);
        return ST_NOTFOUND;
    }
    return 0;
}

// The image, the entry's data blocks and the bytes they hold: 0, or the
// status code set.
int readfile(relchannel &r, diskimage &img, unsigned long &bytes)
{
    unsigned char *e;
    int code = readentry(r, img, e);
    if (code)
        return code;
    long n = walkdata(img, e);
    if (n < 0)
        return ST_BADCHAIN;
    bytes = static_cast<unsigned long>(n);
    return 0;
}

int imgcount(relchannel &r, unsigned long &n)
{
    diskimage img;
    unsigned long bytes;
    int code = readfile(r, img, bytes);
    n = code ? 0 : bytes / r.reclen;
    return code;
}

// The file's byte off, in its data blocks.
unsigned char *fileat(const diskimage &img, unsigned long off)
{
    const unsigned char *ts = datablocks.ts[off / DATABYTES];
    return sectorat(img, ts[0], ts[1]) + 2 + off % DATABYTES;
}

void loadbytes(const diskimage &img, unsigned long off, unsigned char *out, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        out[i] = *fileat(img, off + i);
}

void storebytes(const diskimage &img, unsigned long off, const unsigned char *in, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        *fileat(img, off + i) = in[i];
}

int imgget(relchannel &r, unsigned long i, unsigned char *rec)
{
    diskimage img;
    unsigned long bytes;
    int code = readfile(r, img, bytes);
    if (code)
        return code;
    if ((i + 1) * r.reclen > bytes) {
        seterror(ST_NORECORD, 0);
        return ST_NORECORD;
    }
    loadbytes(img, i * r.reclen, rec, r.reclen);
    return 0;
}

// Fills side sector j of sides with what it holds when the file has nblocks
// data blocks (those in datablocks), and links it to the next one.
void buildside(const diskimage &img, int j, int nblocks, unsigned reclen)
{
    unsigned char *p = sectorat(img, sides.ts[j][0], sides.ts[j][1]);
    memset(p, 0, SECTOR);
    int first = j * SS_BLOCKS;
    int k = nblocks - first;
    k = k < 0 ? 0 : k > SS_BLOCKS ? SS_BLOCKS : k;
    if (j + 1 < sides.n) {
        p[0] = sides.ts[j + 1][0];
        p[1] = sides.ts[j + 1][1];
    } else {
        p[1] = static_cast<unsigned char>(SS_DATA + 2 * k - 1);
    }
    p[SS_NUMBER] = static_cast<unsigned char>(j % GROUP);
    p[SS_RECLEN] = static_cast<unsigned char>(reclen);
    int g = j / GROUP * GROUP;
    for (int m = 0; m < GROUP && g + m < sides.n; m++) {
        p[SS_GROUP + 2 * m] = sides.ts[g + m][0];
        p[SS_GROUP + 2 * m + 1] = sides.ts[g + m][1];
    }
    for (int b = 0; b < k; b++) {
        p[SS_DATA + 2 * b] = datablocks.ts[first + b][0];
        p[SS_DATA + 2 * b + 1] = datablocks.ts[first + b][1];
    }
}

// A D81's super side sector at t/s for the side sectors in sides.
void buildsuper(const diskimage &img, int t, int s)
{
    unsigned char *p = sectorat(img, t, s);
    memset(p, 0, SECTOR);
    p[0] = sides.ts[0][0];
    p[1] = sides.ts[0][1];
    p[SUPER_MARK] = SUPERMARK;
    for (int g = 0; g * GROUP < sides.n && g < GROUPS; g++) {
        p[SUPER_GROUPS + 2 * g] = sides.ts[g * GROUP][0];
        p[SUPER_GROUPS + 2 * g + 1] = sides.ts[g * GROUP][1];
    }
}

unsigned blocksof(const diskimage &img)
{
    return static_cast<unsigned>(datablocks.n + sides.n + (superside(img) ? 1 : 0));
}

bool writeout(int fd, const diskimage &img, const unsigned char (*ts)[2], int n)
{
    bool ok = true;
    for (int i = 0; i < n && ok; i++)
        ok = put(fd, img, ts[i][0], ts[i][1]);
    return ok;
}

// The end of a change: the buffer is the file again, or the host's error is
// the status. 0 or ST_ERRNO.
int written(const relchannel &r, int fd, bool ok)
{
    if (!ok) {
        errtochannel15(1);
        fprintf(lf, "Couldn't write the image \"%s\".\n", r.path);
        return ST_ERRNO;
    }
    settled(fd);
    return 0;
}

// A change that could not begin: the status set, its code given back.
int refusedstep(int code)
{
    report(code);
    return code < 0 ? ST_ERRNO : code;
}

// The order of a relative file's writes, and what a crash leaves.
//
// The data chain is the file: its records end where the chain ends. A write
// into records the file holds changes the data blocks they lie in, and
// nothing else. A write past the end grows the file in four steps, each
// ended by a barrier (the rule of save.cpp: nothing is referenced before it
// and the BAM that allocates it are on stable storage):
//   1. the new data blocks (chained among themselves, the last an end of
//      chain) and the new side sectors, and the BAM with them allocated. A
//      crash leaves sectors nothing uses.
//   2. the side sectors the file had, now indexing the new blocks and
//      linking the new side sectors: they index blocks past the chain's end,
//      which are allocated and which nothing else uses; the file is as it
//      was. A D81's super side sector, when a new group starts, after a
//      barrier of its own.
//   3. the old last data block with the first new bytes and the link to the
//      first new block: one sector, the point where the file grows whole.
//   4. the entry's block count.
// A killed server leaves a prefix of the same writes.
// The entry's block count made what the file's blocks and side sectors
// are, where it differs: true unless that write failed.
bool putcount(int fd, diskimage &img, const relchannel &r, unsigned char *e)
{
    unsigned blocks = blocksof(img);
    if (static_cast<unsigned>(e[DS_BLOCKS] | e[DS_BLOCKS + 1] << 8) == blocks)
        return true;
    e[DS_BLOCKS] = static_cast<unsigned char>(blocks & 0xFF);
    e[DS_BLOCKS + 1] = static_cast<unsigned char>(blocks >> 8);
    return put(fd, img, r.et, r.es) && syncimage(fd);
}

int imgput(relchannel &r, unsigned long i, const unsigned char *rec)
{
    imagestep step(r.path, true);
    if (step.code)
        return refusedstep(step.code);
    diskimage &img = step.img;
    int fd = step.file.fd;
    unsigned char *e = relentry(img, r);
    if (!e) {
        seterror(ST_NOTFOUND, 0);
        return ST_NOTFOUND;
    }
    if (e[DS_TYPE] & FT_LOCKED) {
        seterror(ST_WRITEPROTECT, 0);
        return ST_WRITEPROTECT;
    }
    long bytes = walkdata(img, e);
    if (bytes < 0)
        return ST_BADCHAIN;
    unsigned long have = static_cast<unsigned long>(bytes) / r.reclen;
    bool ok;
    if (i < have) {
        unsigned long off = i * r.reclen;
        unsigned long b0 = off / DATABYTES, b1 = (off + r.reclen - 1) / DATABYTES;
        storebytes(img, off, rec, r.reclen);
        ok = writeout(fd, img, &datablocks.ts[b0], static_cast<int>(b1 - b0 + 1)) && syncimage(fd);
        // A growth that a crash cut short after the file grew (step 3) left
        // the entry's count behind: any write mends it, not only the next growth.
        if (ok && walksides(img, e))
            ok = putcount(fd, img, r, e);
    } else {
        if (!walksides(img, e)) {
            seterror(ST_BADCHAIN, 0);
            return ST_BADCHAIN;
        }
        unsigned long newbytes = (i + 1) * r.reclen;
        int oldblocks = datablocks.n, oldsides = sides.n;
        if (oldblocks < 1 || oldsides < 1) {
            seterror(ST_BADCHAIN, 0);
            return ST_BADCHAIN;
        }
        int nblocks = static_cast<int>((newbytes + DATABYTES - 1) / DATABYTES);
        int nsides = (nblocks + SS_BLOCKS - 1) / SS_BLOCKS;
        if (nsides < oldsides)
            nsides = oldsides;
        // The blocks a growth that a crash cut short allocated and indexed
        // past the chain's end are this file's: they are taken first.
        ahead.n = 0;
        eachahead(img, e, collect, &ahead);
        int reuse = 0;
        while (reuse < ahead.n && reuse < nblocks - oldblocks && !isfree(img, ahead.ts[reuse][0], ahead.ts[reuse][1]))
            reuse++;
        unsigned need = static_cast<unsigned>(nblocks - oldblocks - reuse + nsides - oldsides);
        if (nsides > sidesmost(img) || nblocks >= MAXBLOCKS || need > blocksfree(img)) {
            seterror(ST_TOOLARGE, 0);
            fprintf(lf, "Record %lu does not fit.\n", i + 1);
            return ST_TOOLARGE;
        }
        int t = datablocks.ts[oldblocks - 1][0], s = datablocks.ts[oldblocks - 1][1];
        for (int k = 0; k < reuse; k++) {
            t = ahead.ts[k][0];
            s = ahead.ts[k][1];
            collect(t, s, &datablocks);
        }
        for (tslist *l : {&datablocks, &sides}) {
            int upto = l == &datablocks ? nblocks : nsides;
            while (l->n < upto) {
                if (!nextblock(img, t, s)) {
                    seterror(ST_TOOLARGE, 0);
                    return ST_TOOLARGE;
                }
                setfree(img, t, s, false);
                collect(t, s, l);
            }
        }
        // The new data blocks: chained, zero past the end, the bytes filled in below.
        for (int b = oldblocks; b < nblocks; b++) {
            unsigned char *p = sectorat(img, datablocks.ts[b][0], datablocks.ts[b][1]);
            memset(p, 0, SECTOR);
            if (b + 1 < nblocks) {
                p[0] = datablocks.ts[b + 1][0];
                p[1] = datablocks.ts[b + 1][1];
            }
        }
        unsigned char *last = sectorat(img, datablocks.ts[oldblocks - 1][0], datablocks.ts[oldblocks - 1][1]);
        unsigned char empty[RECORDMAX];
        emptyrecord(empty, r.reclen);
        for (unsigned long k = have; k <= i; k++)
            storebytes(img, k * r.reclen, k == i ? rec : empty, r.reclen);
        unsigned char *end = sectorat(img, datablocks.ts[nblocks - 1][0], datablocks.ts[nblocks - 1][1]);
        end[0] = 0;
        end[1] = static_cast<unsigned char>(1 + (newbytes - 1) % DATABYTES + 1);
        if (nblocks > oldblocks) {
            last[0] = datablocks.ts[oldblocks][0];
            last[1] = datablocks.ts[oldblocks][1];
        }
        // The side sectors change only with the blocks they index; left as
        // they are otherwise, the buffer stays the file's.
        if (nblocks > oldblocks) {
            for (int j = 0; j < nsides; j++)
                buildside(img, j, nblocks, r.reclen);
            if (superside(img))
                buildsuper(img, e[DS_SIDET], e[DS_SIDES]);
        }
        // 1. What nothing references yet, and the BAM.
        ok = writeout(fd, img, &datablocks.ts[oldblocks], nblocks - oldblocks) &&
             writeout(fd, img, &sides.ts[oldsides], nsides - oldsides);
        if (ok && need)
            ok = putbam(fd, img) && syncimage(fd);
        // 2. The index of the blocks to come; a new group of side sectors is
        // linked from the one before it first, and listed in the super side
        // sector after a barrier, so that it never lists one the chain of side
        // sectors does not reach.
        if (ok && nblocks > oldblocks)
            ok = writeout(fd, img, sides.ts, oldsides) && syncimage(fd);
        if (ok && superside(img) && (nsides - 1) / GROUP > (oldsides - 1) / GROUP)
            ok = put(fd, img, e[DS_SIDET], e[DS_SIDES]) && syncimage(fd);
        // 3. The file grows.
        ok = ok && put(fd, img, datablocks.ts[oldblocks - 1][0], datablocks.ts[oldblocks - 1][1]) && syncimage(fd);
        // 4. Its count.
        ok = ok && putcount(fd, img, r, e);
    }
    return written(r, fd, ok);
}

struct relfind {
    const char *name;
    unsigned char *slot;
    int t, s, i;
};

// The first entry in use that the pattern selects, whatever its type.
bool findrel(unsigned char *slot, int t, int s, int i, void *p)
{
    relfind &c = *static_cast<relfind *>(p);
    if (slot[DS_TYPE] == 0)
        return true;
    char n[IMAGENAME + 1];
    slotname(slot, n);
    if (!matchname(n, c.name))
        return true;
    c.slot = slot;
    c.t = t, c.s = s, c.i = i;
    return false;
}

// Makes the new relative file name holding the n records at data (none: one
// empty record), with its data blocks and side sectors (a D81 also its super
// side sector) all written and allocated before the entry that makes them a
// file: a crash leaves no file or the whole one. 0 or the status code set.
int imgcreate(relchannel &r, const char *name, const unsigned char *data, unsigned long n)
{
    imagestep step(r.path, true);
    if (step.code)
        return refusedstep(step.code);
    diskimage &img = step.img;
    int fd = step.file.fd;
    namectx c{name, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0, 0};
    if (!eachslot(img, namedentry, &c)) {
        seterror(ST_DIRERROR, 0);
        return ST_DIRERROR;
    }
    if (c.slot) {
        seterror(ST_EXISTS, 0);
        return ST_EXISTS;
    }
    unsigned char empty[RECORDMAX];
    emptyrecord(empty, r.reclen);
    if (n == 0) {
        data = empty;
        n = 1;
    }
    unsigned long bytes = n * r.reclen;
    int nblocks = static_cast<int>((bytes + DATABYTES - 1) / DATABYTES);
    int nsides = (nblocks + SS_BLOCKS - 1) / SS_BLOCKS;
    unsigned need = static_cast<unsigned>(nblocks + nsides + (superside(img) ? 1 : 0));
    if (nsides > sidesmost(img)) {
        seterror(ST_TOOLARGE, 0);
        return ST_TOOLARGE;
    }
    int ds;
    if (!newentrysector(img, c, ds))
        return ST_FULL;
    int t, s;
    datablocks.n = sides.n = 0;
    tslist supers{};
    if (blocksfree(img) < need || !firstblock(img, t, s)) {
        seterror(ST_FULL, 0);
        return ST_FULL;
    }
    for (tslist *l : {&datablocks, &sides, &supers}) {
        int upto = l == &datablocks ? nblocks : l == &sides ? nsides : superside(img) ? 1 : 0;
        while (l->n < upto) {
            if (l->n + datablocks.n + sides.n > 0 && !nextblock(img, t, s)) {
                seterror(ST_FULL, 0);
                return ST_FULL;
            }
            setfree(img, t, s, false);
            collect(t, s, l);
        }
    }
    for (int b = 0; b < nblocks; b++) {
        unsigned char *p = sectorat(img, datablocks.ts[b][0], datablocks.ts[b][1]);
        memset(p, 0, SECTOR);
        if (b + 1 < nblocks) {
            p[0] = datablocks.ts[b + 1][0];
            p[1] = datablocks.ts[b + 1][1];
        } else {
            p[1] = static_cast<unsigned char>(1 + (bytes - 1) % DATABYTES + 1);
        }
    }
    storebytes(img, 0, data, static_cast<unsigned>(bytes));
    for (int j = 0; j < nsides; j++)
        buildside(img, j, nblocks, r.reclen);
    int st = sides.ts[0][0], ss = sides.ts[0][1];
    if (superside(img)) {
        st = supers.ts[0][0], ss = supers.ts[0][1];
        buildsuper(img, st, ss);
    }
    unsigned char *e = newentryslot(img, c, ds, r.et, r.es, r.ei);
    memset(e + 2, 0, ENTRYSIZE - 2);
    e[DS_TYPE] = FT_CLOSED | FT_REL;
    e[DS_TRACK] = datablocks.ts[0][0];
    e[DS_SECTOR] = datablocks.ts[0][1];
    memset(e + DS_NAME, PAD, IMAGENAME);
    memcpy(e + DS_NAME, name, strlen(name));
    e[DS_SIDET] = static_cast<unsigned char>(st);
    e[DS_SIDES] = static_cast<unsigned char>(ss);
    e[DS_RECLEN] = static_cast<unsigned char>(r.reclen);
    unsigned blocks = blocksof(img);
    e[DS_BLOCKS] = static_cast<unsigned char>(blocks & 0xFF);
    e[DS_BLOCKS + 1] = static_cast<unsigned char>(blocks >> 8);
    r.ft = datablocks.ts[0][0];
    r.fs = datablocks.ts[0][1];
    // 1. The sectors nothing references yet, and the BAM.
    bool ok = writeout(fd, img, datablocks.ts, nblocks) && writeout(fd, img, sides.ts, nsides) &&
              (!superside(img) || put(fd, img, st, ss));
    if (ds >= 0)
        ok = ok && put(fd, img, r.et, r.es);
    ok = ok && putbam(fd, img) && syncimage(fd);
    // 2. The entry, or the link to the directory sector that holds it.
    ok = ok && putentry(fd, img, c, ds, r.et, r.es) && syncimage(fd);
    return written(r, fd, ok);
}

} // namespace

const recordstore imagerecords = {imgcount, imgget, imgput, nullptr};

int image_relopen(int ch, const char *path, const char *name)
{
    relchannel &r = relchans[ch];
    r = relchannel{};
    snprintf(r.path, sizeof r.path, "%s", path);
    r.store = &imagerecords;
    diskimage img;
    if (!image_read(path, img)) {
        if (errno == ENODEV)
            seterror(ST_NOTREADY, 0);
        else
            errtochannel15(1);
        r.store = nullptr;
        return REPLY_NOTHING;
    }
    relfind c{name, nullptr, 0, 0, 0};
    eachslot(img, findrel, &c);
    if (c.slot) {
        unsigned char ty = c.slot[DS_TYPE];
        int code = (ty & (FT_CLOSED | FT_KIND)) != (FT_CLOSED | FT_REL) ? ST_FILETYPE
                                                                        : relcheck(c.slot[DS_RECLEN], true);
        if (!code && (c.slot[DS_RECLEN] < 1 || c.slot[DS_RECLEN] > RECORDMAX))
            code = ST_FILETYPE;
        if (code) {
            seterror(code, 0);
            r.store = nullptr;
            return REPLY_NOTHING;
        }
        r.reclen = c.slot[DS_RECLEN];
        r.et = c.t, r.es = c.s, r.ei = c.i;
        r.ft = c.slot[DS_TRACK];
        r.fs = c.slot[DS_SECTOR];
        return relattach(ch);
    }
    int code = relask.asked ? relcheck(0, false) : ST_NOTFOUND;
    if (!code && (strpbrk(name, "*?:=") || strchr(name, static_cast<char>(PAD))))
        code = ST_BADNAME;
    if (!code) {
        r.reclen = relask.len;
        code = imgcreate(r, name, nullptr, 0);
        if (!code)
            return relattach(ch);
    } else {
        seterror(code, 0);
    }
    r.store = nullptr;
    return REPLY_NOTHING;
}

bool image_relmake(const char *path, const char *name, unsigned reclen, const unsigned char *data, size_t len)
{
    relchannel r;
    snprintf(r.path, sizeof r.path, "%s", path);
    r.reclen = reclen;
    // A last record cut short is filled out with zero bytes.
    unsigned long n = (len + reclen - 1) / reclen;
    if (n > RECORDS) {
        seterror(ST_TOOLARGE, 0);
        return false;
    }
    std::unique_ptr<unsigned char[]> whole;
    if (len % reclen) {
        whole = std::make_unique<unsigned char[]>(n * reclen);
        memset(whole.get(), 0, n * reclen);
        memcpy(whole.get(), data, len);
        data = whole.get();
    }
    return imgcreate(r, name, data, n) == 0;
}
