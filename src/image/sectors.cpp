// sectors.cpp: sector access inside an entered image: channels opened as
// '#' hold one sector's bytes, and the block commands read a sector into
// them, write them back, move their pointer and change the BAM.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channels/channels.h"
#include "image/image.h"
#include "image/store.h"
#include "link/log.h"

namespace {

// Channels opened as '#' inside an image: their slot holds one sector.
bool buffered[NCHANNELS];

enum sectorop : int { OP_NONE, OP_READ, OP_WRITE, OP_POINTER, OP_ALLOCATE, OP_FREE };

// The command word: U1 (UA) and U2 (UB), whose second byte counts by its low
// four bits as the reset commands' does, and B-R, B-W, B-P, B-A, B-F (also
// written out, as BLOCK-READ: the letter after the dash counts).
sectorop opof(const unsigned char *c, unsigned len, unsigned &at)
{
    if (len >= 2 && c[0] == 'U' && ((c[1] & 0x0F) == 1 || (c[1] & 0x0F) == 2)) {
        at = 2;
        return (c[1] & 0x0F) == 1 ? OP_READ : OP_WRITE;
    }
    // The letter after the first '-' of the word picks the command.
    unsigned dash = 1;
    while (dash < len && c[dash] != '-' && c[dash] != ':' && c[dash] != ' ' && c[dash] != ',')
        dash++;
    if (len < 3 || c[0] != 'B' || dash + 1 >= len || c[dash] != '-')
        return OP_NONE;
    sectorop op = OP_NONE;
    switch (c[dash + 1]) {
    case 'R': op = OP_READ; break;
    case 'W': op = OP_WRITE; break;
    case 'P': op = OP_POINTER; break;
    case 'A': op = OP_ALLOCATE; break;
    case 'F': op = OP_FREE; break;
    default: return OP_NONE;
    }
    at = dash + 2;
    while (at < len && c[at] != ':' && c[at] != ' ' && c[at] != ',')
        at++;
    return op;
}

// The numbers after the command word, separated by blanks, commas or a
// colon: how many of want were there (a number past 65535 counts as absent).
int numbers(const unsigned char *c, unsigned len, unsigned at, int *v, int want)
{
    int n = 0;
    while (n < want) {
        while (at < len && (c[at] == ' ' || c[at] == ',' || c[at] == ':'))
            at++;
        if (at >= len || c[at] < '0' || c[at] > '9')
            break;
        long x = 0;
        while (at < len && c[at] >= '0' && c[at] <= '9') {
            x = x * 10 + (c[at] - '0');
            if (x > 65535)
                return n;
            at++;
        }
        v[n++] = static_cast<int>(x);
    }
    return n;
}


// Whether t/s of the image read for a change may be changed; false with the
// status set when the image may not, or t/s lies outside it.
bool changeable(const imagestep &step, int t, int s)
{
    if (step.code) {
        report(step.code);
        return false;
    }
    if (!legal(step.fmt, t, s)) {
        seterrorts(ST_BADCHAIN, t, s);
        return false;
    }
    return true;
}

// Ends a change whose writes went through when written and synced; otherwise
// the status says why. Either way the buffer is dropped: these commands write
// what the client chose (a freed sector a file still uses, a directory sector
// of its own), so the next save or scratch reads the image again and checks
// it, as it checks an image that another program changed.
bool finish(int fd, bool written)
{
    forgetimage();
    if (!written || !syncimage(fd)) {
        errtochannel15(1);
        return false;
    }
    return true;
}

// Block read and write name the channel, the drive, the track and the sector.
// U1 and U2 move the whole sector; B-R and B-W (dos) treat byte 0 as the
// count of the bytes after it, as the random-access files of the manuals
// rely on: B-R ends the channel's reads at the index byte 0 holds and starts
// them at 1, B-W first stores there the pointer minus 1 (the bytes written).
void blockio(sectorop op, bool dos, const int *v, int n)
{
    if (n < 4) {
        seterror(ST_NOCOLON, 0);
        return;
    }
    int ch = v[0] & 0x0F, t = v[2], s = v[3];
    if (v[0] > 15 || !buffered[ch] || channelmode[ch] != MODE_BUFFER) {
        seterror(ST_NOCHANNEL, 0);
        return;
    }
    if (op == OP_READ) {
        diskimage img;
        if (!image_read(mounted, img)) {
            errtochannel15(1);
            return;
        }
        if (!legal(img.fmt, t, s)) {
            seterrorts(ST_BADCHAIN, t, s);
            return;
        }
        memcpy(buffer[ch], sectorat(img, t, s), SECTOR);
        buffbytes[ch] = SECTOR;
        buffp[ch] = 0;
        if (dos) {
            // A count of 0 reads on to the sector's end.
            buffbytes[ch] = static_cast<uint16_t>(buffer[ch][0] ? buffer[ch][0] + 1 : SECTOR);
            buffp[ch] = 1;
        }
        fprintf(lf, "Block read %d/%d into [%d]\n", t, s, ch);
        seterror(ST_OK, 0);
        return;
    }
    imagestep step(mounted, false);
    if (!changeable(step, t, s))
        return;
    imagefile &file = step.file;
    diskimage &img = step.img;
    if (dos)
        buffer[ch][0] = static_cast<unsigned char>((buffp[ch] - 1) & 0xFF);
    memcpy(sectorat(img, t, s), buffer[ch], SECTOR);
    if (!finish(file.fd, put(file.fd, img, t, s)))
        return;
    fprintf(lf, "Block write [%d] to %d/%d\n", ch, t, s);
    seterror(ST_OK, 0);
}

// The first free sector after t/s, on the same track and then on the tracks
// above it, leaving the directory track alone (and a D71's second BAM track,
// which some tools leave marked free); false when there is none.
bool nextfree(const diskimage &img, int &t, int &s)
{
    for (int tt = t, ss = s + 1; tt <= img.fmt->tracks; tt++, ss = 0) {
        if (tt == img.fmt->dirtrack || (img.fmt->bam == BAM_D71 && tt == 53))
            continue;
        for (; ss < sectorsof(img.fmt, tt); ss++)
            if (isfree(img, tt, ss)) {
                t = tt;
                s = ss;
                return true;
            }
    }
    return false;
}

// Block allocate and free name the drive, the track and the sector.
void bamchange(sectorop op, const int *v, int n)
{
    if (n < 3) {
        seterror(ST_NOCOLON, 0);
        return;
    }
    int t = v[1], s = v[2];
    imagestep step(mounted, false);
    if (!changeable(step, t, s))
        return;
    imagefile &file = step.file;
    diskimage &img = step.img;
    bool allocate = op == OP_ALLOCATE;
    fprintf(lf, "Block %s %d/%d\n", allocate ? "allocate" : "free", t, s);
    if (allocate && !isfree(img, t, s)) {
        int nt = t, ns = s;
        if (!nextfree(img, nt, ns))
            nt = ns = 0;
        seterrorts(ST_NOBLOCK, nt, ns);
        return;
    }
    if (isfree(img, t, s) != allocate) {
        seterror(ST_OK, 0);
        return;
    }
    setfree(img, t, s, !allocate);
    if (finish(file.fd, putbam(file.fd, img)))
        seterror(ST_OK, 0);
}

} // namespace

void image_buffers_reset()
{
    for (bool &b : buffered)
        b = false;
}

bool image_openbuffer(int ch, const char *name, int &reply)
{
    // Anything but '#' and a buffer number is a file name as ever.
    if (!mounted[0] || name[0] != '#' || ch < 2 || ch >= CMDCHANNEL)
        return false;
    for (const char *p = name + 1; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    fprintf(lf, "Open [%d]: \"%s\": Sector buffer.\n", ch, name);
    memset(buffer[ch], 0, SECTOR);
    buffbytes[ch] = SECTOR;
    buffp[ch] = 0;
    channelmode[ch] = MODE_BUFFER;
    buffered[ch] = true;
    seterror(ST_OK, 0);
    reply = REPLY_OK;
    return true;
}

bool image_isbuffer(int ch) { return buffered[ch] && channelmode[ch] == MODE_BUFFER; }

void image_closebuffer(int ch) { buffered[ch] = false; }

void image_bufferwrite(int ch, const unsigned char *p, unsigned n)
{
    // The pointer runs round the sector, as a drive's buffer pointer does.
    for (unsigned i = 0; i < n; i++) {
        buffer[ch][buffp[ch] & 0xFF] = p[i];
        buffp[ch] = static_cast<uint16_t>((buffp[ch] + 1) & 0xFF);
    }
    buffbytes[ch] = SECTOR;
}

bool image_sectorcommand(const char *cmd, unsigned len)
{
    if (!mounted[0])
        return false;
    const unsigned char *c = reinterpret_cast<const unsigned char *>(cmd);
    unsigned at = 0;
    sectorop op = opof(c, len, at);
    if (op == OP_NONE)
        return false;
    // The entered image is where the sector and BAM commands lead: one that
    // vanished or changed its size is not ready, as for any other request
    // inside it. The pointer is the buffer's alone.
    char here[1] = {};
    imageloc loc;
    if (op != OP_POINTER && image_locate(here, PATH_FILE, loc) == LOC_GONE) {
        seterror(ST_NOTREADY, 0);
        return true;
    }
    int v[4] = {};
    int n = numbers(c, len, at, v, 4);
    switch (op) {
    case OP_READ:
    case OP_WRITE: blockio(op, c[0] == 'B', v, n); break;
    case OP_POINTER: {
        int ch = v[0] & 0x0F;
        if (n < 2) {
            seterror(ST_NOCOLON, 0);
        } else if (v[0] > 15 || !image_isbuffer(ch)) {
            seterror(ST_NOCHANNEL, 0);
        } else {
            buffp[ch] = static_cast<uint16_t>(v[1] & 0xFF);
            fprintf(lf, "Buffer pointer [%d] %d\n", ch, v[1] & 0xFF);
            seterror(ST_OK, 0);
        }
        break;
    }
    default: bamchange(op, v, n); break;
    }
    return true;
}
