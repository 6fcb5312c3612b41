// requests.cpp: open, listing and disk commands served from inside an image.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "host/hostfs.h"
#include "image/image.h"
#include "image/records.h"
#include "image/store.h"
#include "link/link.h"
#include "link/live.h"
#include "link/log.h"
#include "names/parse.h"
#include "names/petscii.h"

namespace {

constexpr char MODE_WRITE_LETTER = 'W';
constexpr int LINE = 32;
constexpr unsigned char QUOTE = 0x22, BLANK = 0x20;
constexpr unsigned char LEFTARROW = 0x5F;

unsigned char blankpad(unsigned char c)
{
    return c == PAD ? BLANK : c;
}

unsigned blocksofslot(const unsigned char *slot)
{
    return slot[DS_BLOCKS] | slot[DS_BLOCKS + 1] << 8;
}

// The header line: line number 0, the disk name and the five ID bytes.
void headerline(const diskimage &img, unsigned char line[LINE])
{
    const unsigned char *h = sectorat(img, img.fmt->dirtrack, img.fmt->headersector);
    static const unsigned char start[8] = {0x01, 0x04, 0x01, 0x01, 0x00, 0x00, 0x12, QUOTE};
    memcpy(line, start, sizeof start);
    for (int i = 0; i < IMAGENAME; i++)
        line[8 + i] = blankpad(h[img.fmt->nameoffset + i]);
    line[24] = QUOTE;
    line[25] = BLANK;
    for (int i = 0; i < 5; i++)
        line[26 + i] = blankpad(h[img.fmt->idoffset + i]);
    line[31] = 0;
}

// An entry line as a drive lists it: every name byte shown, the closing quote
// at the name's end, '*' for an unclosed file and '<' for a locked one.
void entryline(const unsigned char *slot, unsigned char line[LINE])
{
    int q = image_linestart(blocksofslot(slot), line);
    int end = IMAGENAME;
    for (int i = 0; i < IMAGENAME; i++) {
        unsigned char c = slot[DS_NAME + i];
        if ((c == PAD || c == 0) && end == IMAGENAME)
            end = i;
        line[q + 1 + i] = c == 0 ? BLANK : blankpad(c);
    }
    line[q + 1 + end] = QUOTE;
    unsigned char type = slot[DS_TYPE];
    line[q + 18] = (type & FT_CLOSED) ? BLANK : '*';
    memcpy(line + q + 19, typetext(type), 3);
    if (type & FT_LOCKED)
        line[q + 22] = '<';
}

void freeline(unsigned blocks, unsigned char line[LINE])
{
    static const char text[] = "BLOCKS FREE.";
    line[0] = 0x01;
    line[1] = 0x01;
    line[2] = static_cast<unsigned char>(blocks & 0xFF);
    line[3] = static_cast<unsigned char>(blocks >> 8);
    memcpy(line + 4, text, sizeof text - 1);
    memset(line + 16, BLANK, 13);
    line[29] = line[30] = line[31] = 0;
}

// The slot's record for the raw listing.
void slotrecord(const diskimage &img, const unsigned char *slot, bool writable, unsigned char rec[DIRENTRY])
{
    memset(rec, 0, DIRENTRY);
    char name[IMAGENAME + 1];
    slotname(slot, name);
    memcpy(rec + DE_NAME, name, strlen(name));
    long len = chainlength(img, slot[DS_TRACK], slot[DS_SECTOR]);
    unsigned char type = slot[DS_TYPE];
    if (len < 0 || (type & FT_KIND) == FT_CBM)
        len = static_cast<long>(blocksofslot(slot)) * DATABYTES;
    // A relative file's size is its records' bytes; the three bytes a host
    // entry leaves zero carry its record length and first side sector.
    if ((type & FT_KIND) == FT_REL) {
        rec[DE_RECLEN] = slot[DS_RECLEN];
        rec[DE_RECLEN + 1] = slot[DS_SIDET];
        rec[DE_RECLEN + 2] = slot[DS_SIDES];
    }
    for (int i = 0; i < 4; i++)
        rec[DE_SIZE + i] = static_cast<unsigned char>(static_cast<unsigned long>(len) >> (8 * i));
    unsigned char attr = ATTR_READ | KIND_FILE;
    if (type & FT_CLOSED)
        attr |= ATTR_CLOSED;
    if (!(type & FT_LOCKED) && writable)
        attr |= ATTR_DELETABLE | ATTR_WRITE;
    rec[DE_ATTR] = attr;
    memcpy(rec + DE_TYPE, typetext(type), 3);
}

// Whether a slot holds an entry that name and type patterns select.
bool slotmatches(const unsigned char *slot, const char *name, const char *type)
{
    if (slot[DS_TYPE] == 0)
        return false;
    char n[IMAGENAME + 1];
    slotname(slot, n);
    return matchname(n, name) && matchname(typetext(slot[DS_TYPE]), type);
}

struct listctx {
    int ch;
    const diskimage *img;
    const char *name;
    const char *type;
    bool writable;
    int shown;
    bool cut;
};

bool listslot(unsigned char *slot, int, int, int, void *p)
{
    listctx &c = *static_cast<listctx *>(p);
    unsigned char line[LINE];
    if (c.ch == 0) {
        if (!slotmatches(slot, c.name, c.type))
            return true;
        // Room for the closing line is always kept, so a cut listing still
        // ends as a program.
        if (buffbytes[c.ch] + 2u * LINE > SLOTLIMIT) {
            c.cut = true;
            return false;
        }
        entryline(slot, line);
    } else {
        if (slot[DS_TYPE] == 0)
            return true;
        slotrecord(*c.img, slot, c.writable, line);
    }
    // A directory may have more entries than the slot holds (every sector of
    // the disk may be one of its sectors): as many whole lines as fit.
    if (!slotappend(c.ch, line, LINE)) {
        c.cut = true;
        return false;
    }
    c.shown++;
    return true;
}

struct findctx {
    const char *name;
    const char *type;
    unsigned char *slot;
    bool rel = false; // relative files are found too
};

bool findslot(unsigned char *slot, int, int, int, void *p)
{
    findctx &c = *static_cast<findctx *>(p);
    unsigned char kind = slot[DS_TYPE] & FT_KIND;
    if (!(slot[DS_TYPE] & FT_CLOSED) || kind < FT_SEQ || kind > (c.rel ? FT_REL : FT_USR))
        return true;
    if (!slotmatches(slot, c.name, c.type))
        return true;
    c.slot = slot;
    return false;
}

// Loads the file's chain into a memory stream that reads as any file;
// nullptr with the status set. len gets the file's length.
FILE *chainstream(const diskimage &img, const unsigned char *slot, const char *path, long &len)
{
    len = chainlength(img, slot[DS_TRACK], slot[DS_SECTOR]);
    if (len < 0) {
        seterror(ST_BADCHAIN, 0);
        fprintf(lf, "Bad image \"%s\": broken chain.\n", path);
        return nullptr;
    }
    // One byte more than the file: a full buffer would lose its last byte to
    // the terminating zero the stream writes at the end.
    FILE *f = fmemopen(nullptr, static_cast<size_t>(len) + 1, "w+");
    if (!f) {
        errtochannel15(1);
        return nullptr;
    }
    int t = slot[DS_TRACK], s = slot[DS_SECTOR];
    for (long left = len; left > 0;) {
        const unsigned char *p = sectorat(img, t, s);
        long n = left < DATABYTES ? left : DATABYTES;
        fwrite(p + 2, 1, static_cast<size_t>(n), f);
        left -= n;
        t = p[0];
        s = p[1];
    }
    rewind(f);
    return f;
}

// Whether the first closed relative file the patterns select is there.
bool relfound(const diskimage &img, const char *name, const char *type)
{
    struct relctx {
        const char *name, *type;
        bool found;
    } c{name, type, false};
    eachslot(img, [](unsigned char *slot, int, int, int, void *p) {
        relctx &r = *static_cast<relctx *>(p);
        if (slot[DS_TYPE] != (FT_CLOSED | FT_REL) && slot[DS_TYPE] != (FT_CLOSED | FT_LOCKED | FT_REL))
            return true;
        r.found = slotmatches(slot, r.name, r.type);
        return !r.found;
    }, &c);
    return c.found;
}

// The file's chain as the stream the read command reads.
int openforread(int ch, const diskimage &img, const unsigned char *slot, const char *path)
{
    long len;
    FILE *f = chainstream(img, slot, path, len);
    if (!f)
        return REPLY_NOTHING;
    files[ch] = f;
    channelmode[ch] = MODE_FILE;
    errtochannel15(0);
    return REPLY_OK;
}

// The client's "name,type" spelt in host characters after the image's path.
void shownname(char (&out)[FULLPATH], const char *path, const char *name, const char *type)
{
    if (snprintf(out, sizeof out, "%s/", path) >= static_cast<int>(sizeof out))
        out[0] = 0;
    appendhost(out, sizeof out, name);
    appendhost(out, sizeof out, ",");
    appendhost(out, sizeof out, type);
}

// An image that could not be read: one that stopped being an image (its size
// changed) is not ready; anything else is the host's error.
void readfailure()
{
    if (errno == ENODEV)
        seterror(ST_NOTREADY, 0);
    else
        errtochannel15(1);
}

// Any entry in use, closed or not, holds its name.
bool namedslot(unsigned char *slot, int, int, int, void *p)
{
    findctx &c = *static_cast<findctx *>(p);
    if (slot[DS_TYPE] == 0 || !slotmatches(slot, c.name, "*"))
        return true;
    c.slot = slot;
    return false;
}

} // namespace

void splitrest(const char *rest, char sep, const char *deftype, splitname &nm)
{
    convertfilename(rest, sep, nm.pattern, nm.type, &nm.mode);
    if (!nm.type[0])
        snprintf(nm.type, sizeof nm.type, "%s", deftype);
}

int image_refuse(int where)
{
    sendb(REPLY_FAIL);
    seterror(where == LOC_GONE ? ST_NOTREADY : ST_NOTFOUND, 0);
    fprintf(lf, where == LOC_GONE ? "The image has gone.\n" : "No such directory in the image.\n");
    return REPLY_SENT;
}

FILE *image_readstream(const char *path, const char *name, char (&type)[4], long &size, unsigned *reclen)
{
    diskimage img;
    if (!image_read(path, img)) {
        readfailure();
        return nullptr;
    }
    splitname nm;
    splitrest(name, ',', "*", nm);
    findctx c{nm.pattern, nm.type, nullptr, reclen != nullptr};
    eachslot(img, findslot, &c);
    if (!c.slot) {
        seterror(ST_NOTFOUND, 0);
        return nullptr;
    }
    snprintf(type, sizeof type, "%s", typetext(c.slot[DS_TYPE]));
    if (reclen)
        *reclen = (c.slot[DS_TYPE] & FT_KIND) == FT_REL ? c.slot[DS_RECLEN] : 0;
    return chainstream(img, c.slot, path, size);
}

bool image_hasname(const char *path, const char *name)
{
    diskimage img;
    if (!image_read(path, img))
        return false;
    findctx c{name, "*", nullptr};
    eachslot(img, namedslot, &c);
    return c.slot != nullptr;
}

long image_blocksfree(const char *path)
{
    diskimage img;
    if (!image_read(path, img)) {
        readfailure();
        return -1;
    }
    return static_cast<long>(blocksfree(img));
}

int image_openfile(int ch, bool replace, int where, const imageloc &loc)
{
    splitname nm;
    splitrest(loc.rest, ',', ch == 1 ? "PRG" : "*", nm);
    char *pattern = nm.pattern, *type = nm.type;
    bool write = nm.mode == MODE_WRITE_LETTER;
    if (ch == 0)
        write = false;
    else if (ch == 1)
        write = true;

    char shown[FULLPATH];
    shownname(shown, loc.path, pattern, type);
    if (where != LOC_IMAGE) {
        fprintf(lf, "Open [%d]: \"%s\": ", ch, shown);
        return image_refuse(where);
    }
    if (!pattern[0]) {
        fprintf(lf, "Open [%d]: \"%s\": ", ch, shown);
        seterror(ST_NONAME, 0);
        return REPLY_NOTHING;
    }
    if (write) {
        fprintf(lf, "Open [%d]: \"%s\": ", ch, shown);
        return image_openwrite(ch, loc.path, pattern, type, replace);
    }
    diskimage img;
    if (!image_read(loc.path, img)) {
        fprintf(lf, "Open [%d]: \"%s\": ", ch, shown);
        readfailure();
        return REPLY_NOTHING;
    }
    findctx c{pattern, type, nullptr};
    eachslot(img, findslot, &c);
    // Channels 2 to 14 open relative files: asked for with ",L,", or found.
    if (ch >= 2 && ch < CMDCHANNEL && (relask.asked || (!c.slot && relfound(img, pattern, type)))) {
        fprintf(lf, "Open [%d]: \"%s\": ", ch, shown);
        return image_relopen(ch, loc.path, pattern);
    }
    if (c.slot) {
        char n[IMAGENAME + 1];
        slotname(c.slot, n);
        shownname(shown, loc.path, n, typetext(c.slot[DS_TYPE]));
    }
    fprintf(lf, "Open [%d]: \"%s\": ", ch, shown);
    if (!c.slot) {
        seterror(ST_NOTFOUND, 0);
        return REPLY_NOTHING;
    }
    return openforread(ch, img, c.slot, loc.path);
}

bool image_listbegin(int ch, int where, const imageloc &loc, splitname &nm, int &reply)
{
    channelmode[ch] = MODE_BUFFER;
    buffbytes[ch] = 0;
    buffp[ch] = 0;
    fprintf(lf, "Open [%d]: \"$%s/%s\": ", ch, loc.path, loc.rest);
    splitrest(loc.rest, '=', "*", nm);
    if (!nm.pattern[0])
        snprintf(nm.pattern, sizeof nm.pattern, "*");
    if (ch == 1)
        reply = REPLY_NOTHING;
    else if (where != LOC_IMAGE)
        reply = image_refuse(where);
    else
        return true;
    return false;
}

void image_rawhead(int ch, const unsigned char *name)
{
    static const unsigned char mark = 'I';
    slotappend(ch, &mark, 1);
    unsigned char rec[DIRENTRY] = {};
    for (int i = 0; i < IMAGENAME; i++)
        rec[DE_NAME + i] = blankpad(name[i]);
    rec[DE_ATTR] = KIND_DIR;
    memcpy(rec + DE_TYPE, "DIR", 3);
    slotappend(ch, rec, DIRENTRY);
}

int image_linestart(unsigned blocks, unsigned char line[LINE])
{
    line[0] = 0x01;
    line[1] = 0x01;
    line[2] = static_cast<unsigned char>(blocks & 0xFF);
    line[3] = static_cast<unsigned char>(blocks >> 8);
    memset(line + 4, BLANK, LINE - 5);
    line[LINE - 1] = 0;
    int q = blocks <= 9 ? 7 : blocks <= 99 ? 6 : blocks <= 999 ? 5 : 4;
    line[q] = QUOTE;
    return q;
}

void image_freeline(int ch, unsigned blocks)
{
    unsigned char line[LINE];
    freeline(blocks, line);
    slotappend(ch, line, LINE);
}

int image_list(int ch, int where, const imageloc &loc)
{
    splitname nm;
    int reply = REPLY_OK;
    if (!image_listbegin(ch, where, loc, nm, reply))
        return reply;
    char *pattern = nm.pattern, *type = nm.type;
    diskimage img;
    if (!image_read(loc.path, img)) {
        int saved = errno;
        sendb(REPLY_FAIL);
        errno = saved;
        readfailure();
        return REPLY_SENT;
    }
    unsigned char line[LINE];
    listctx c{ch, &img, pattern, type, image_writable(img, loc.path), 0, false};
    if (ch == 0) {
        headerline(img, line);
        slotappend(ch, line, LINE);
    } else {
        image_rawhead(ch, sectorat(img, img.fmt->dirtrack, img.fmt->headersector) + img.fmt->nameoffset);
    }
    // A broken directory is listed up to the break.
    if (!eachslot(img, listslot, &c))
        fprintf(lf, "Bad image \"%s\": broken directory chain.\n", loc.path);
    else if (c.cut)
        fprintf(lf, "Listing cut to %d entries.\n", c.shown);
    if (ch == 0)
        image_freeline(ch, blocksfree(img));
    errtochannel15(0);
    return REPLY_OK;
}

bool image_leave()
{
    if (!mounted[0])
        return false;
    image_reset();
    seterror(ST_OK, 0);
    fprintf(lf, "Chdir \"..\"\n");
    return true;
}

bool image_chdir(char *path)
{
    // CD: + left arrow leaves like CD + left arrow.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(path);
    if (mounted[0] && p[0] == ':' && p[1] == LEFTARROW && p[2] == 0)
        return image_leave();
    imageloc loc;
    bool left = false;
    bool wasmounted = mounted[0] != 0;
    int where = image_locate(path, PATH_DIR, loc, &left);
    if (left) {
        image_reset();
        // Nothing after the "..": the client is back in the host directory.
        if (where == LOC_HOST && strspn(path, ":/") == strlen(path)) {
            seterror(ST_OK, 0);
            fprintf(lf, "Chdir \"..\"\n");
            return true;
        }
    }
    if (where == LOC_HOST) {
        // An absolute path leaves the image; the host code moves the directory.
        if (wasmounted && !left)
            image_reset();
        return false;
    }
    // "CD:" alone names no directory, inside an image as outside.
    if (where == LOC_IMAGE && wasmounted && !left && strcmp(loc.path, mounted) == 0)
        where = LOC_NODIR;
    if (where == LOC_NODIR || where == LOC_GONE) {
        seterror(where == LOC_GONE ? ST_NOTREADY : ST_NOPATH, 0);
        fprintf(lf, "No such directory called \"%s\".\n", path);
        return true;
    }
    fprintf(lf, "Chdir to \"%s/\".\n", loc.path);
    // The working directory becomes the one that holds the image.
    char dir[FULLPATH];
    snprintf(dir, sizeof dir, "%s", loc.path);
    char *slash = strrchr(dir, '/');
    const char *host = slash ? slash + 1 : dir;
    struct stat st;
    if (hostlstat(loc.path, &st) != 0) {
        errtochannel15(1);
        return true;
    }
    if (slash) {
        slash[1] = 0;
        if (hostchdir(dir) != 0) {
            errtochannel15(1);
            return true;
        }
        host = loc.path + (slash - dir) + 1;
    }
    if (strlen(host) >= sizeof mounted) {
        seterror(ST_NOPATH, 0);
        return true;
    }
    memcpy(mounted, host, strlen(host) + 1);
    mountedsize = static_cast<size_t>(st.st_size);
    live_image(mounted);
    seterror(ST_OK, 0);
    return true;
}

void image_scratch(bool dirs, int where, const imageloc &loc)
{
    // "S:A,B=S,C*" names several files, each a pattern with a type of its own.
    char list[OPENNAME];
    snprintf(list, sizeof list, "%s", loc.rest);
    char *parts[SCRATCHNAMES];
    splitname names[SCRATCHNAMES];
    int n = splitlist(list, parts, SCRATCHNAMES);
    for (int i = 0; i < n; i++)
        splitrest(parts[i], '=', "*", names[i]);
    char shown[FULLPATH];
    shownname(shown, loc.path, names[0].pattern, names[0].type);
    if (where != LOC_IMAGE)
        seterror(where == LOC_GONE ? ST_NOTREADY : ST_NOPATH, 0);
    else if (dirs)
        seterror(ST_UNKNOWN, 0); // no sub-directories on these disks
    else if (!names[0].pattern[0])
        seterror(ST_NONAME, 0);
    else {
        scratchinimage(loc.path, names, n);
        return;
    }
    fprintf(lf, dirs ? "Rmdir \"%s\"\n" : "Rm \"%s\"\n", shown);
}

void image_mkdir(int where, const imageloc &loc)
{
    seterror(where == LOC_IMAGE ? ST_UNKNOWN : where == LOC_GONE ? ST_NOTREADY : ST_NOPATH, 0);
    fprintf(lf, "Mkdir \"%s/%s\".\n", loc.path, loc.rest);
}
