// tape.cpp: T64 tape containers entered like disk images, read-only: the
// directory parsed with every offset checked, listings and loads.
#include "image/tape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "channels/channels.h"
#include "host/hostfs.h"
#include "link/link.h"
#include "link/log.h"
#include "names/parse.h"
#include "names/path.h"
#include "names/petscii.h"

namespace {

constexpr char MODE_WRITE_LETTER = 'W';
constexpr int LINE = 32;
constexpr int SLOTSIZE_T64 = 32;
constexpr unsigned char QUOTE = 0x22, BLANK = 0x20;
constexpr size_t MEMTOP = 0x10000; // a load cannot go past the top of memory

// Offsets in the container header and in a directory slot.
enum : int {
    TH_MAXENTRIES = 0x22, TH_USED = 0x24, TH_NAME = 0x28,
    TS_KIND = 0, TS_START = 2, TS_END = 4, TS_OFFSET = 8, TS_NAME = 0x10,
};

unsigned word(const unsigned char *p)
{
    return p[0] | p[1] << 8;
}

size_t dword(const unsigned char *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<size_t>(p[3]) << 24;
}

unsigned char blankpad(unsigned char c)
{
    return c == PAD || c == 0 ? BLANK : c;
}

// A drive counts a program's load address as data: 254 bytes a block.
unsigned blocksof(const tapeentry &e)
{
    return static_cast<unsigned>((e.length + 2 + DATABYTES - 1) / DATABYTES);
}

void note(char *why, size_t whysize, const char *text)
{
    if (why && whysize && !why[0])
        snprintf(why, whysize, "%s", text);
}

// The entry's name without the padding tape writers use (blanks, 0xA0, zeros).
void entryname(const unsigned char *slot, char (&name)[IMAGENAME + 1])
{
    int n = 0;
    while (n < IMAGENAME && slot[TS_NAME + n] != 0)
        n++;
    while (n > 0 && (slot[TS_NAME + n - 1] == BLANK || slot[TS_NAME + n - 1] == PAD))
        n--;
    memcpy(name, slot + TS_NAME, static_cast<size_t>(n));
    name[n] = 0;
}

// The tape file read whole, valid until the next read.
unsigned char tapebuf[TAPEMAX];

// Reads and parses the tape at path; logs an entry left out. 0, a status
// code, or -1 for a host error in errno.
int readtape(const char *path, tapedir &dir)
{
    int fd = hostopen(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    size_t size = 0;
    bool ok = fstat(fd, &st) == 0;
    if (ok && (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > TAPEMAX))
        st.st_size = 0; // no tape any more: not ready, below
    while (ok && size < static_cast<size_t>(st.st_size)) {
        ssize_t n = pread(fd, tapebuf + size, static_cast<size_t>(st.st_size) - size, static_cast<off_t>(size));
        if (n <= 0) {
            ok = n == 0; // shorter than it was: parse what came
            break;
        }
        size += static_cast<size_t>(n);
    }
    int saved = errno;
    close(fd);
    if (!ok) {
        errno = saved;
        return -1;
    }
    char why[80] = {};
    if (!tape_parse(tapebuf, size, dir, why, sizeof why)) {
        fprintf(lf, "Bad image \"%s\": no tape.\n", path);
        return ST_NOTREADY;
    }
    if (why[0])
        fprintf(lf, "Bad image \"%s\": %s.\n", path, why);
    return 0;
}

void failure(int code)
{
    if (code < 0)
        errtochannel15(1);
    else
        seterror(code, 0);
}

void shownname(char (&out)[FULLPATH], const char *path, const char *name, const char *type)
{
    if (snprintf(out, sizeof out, "%s/", path) >= static_cast<int>(sizeof out))
        out[0] = 0;
    appendhost(out, sizeof out, name);
    appendhost(out, sizeof out, ",");
    appendhost(out, sizeof out, type);
}

void entryline(const tapeentry &e, unsigned char line[LINE])
{
    int q = image_linestart(blocksof(e), line);
    size_t n = strlen(e.name);
    for (size_t i = 0; i < n; i++)
        line[q + 1 + i] = blankpad(static_cast<unsigned char>(e.name[i]));
    line[q + 1 + n] = QUOTE;
    memcpy(line + q + 19, "PRG", 3);
}

void rawrecord(const tapeentry &e, unsigned char rec[DIRENTRY])
{
    memset(rec, 0, DIRENTRY);
    memcpy(rec + DE_NAME, e.name, strlen(e.name));
    size_t len = e.length + 2;
    for (int i = 0; i < 4; i++)
        rec[DE_SIZE + i] = static_cast<unsigned char>(len >> (8 * i));
    rec[DE_ATTR] = ATTR_READ | ATTR_CLOSED | KIND_FILE;
    memcpy(rec + DE_TYPE, "PRG", 3);
}

bool selected(const tapeentry &e, const char *pattern, const char *type)
{
    return matchname(e.name, pattern) && matchname("PRG", type);
}

tapedir dir; // one directory, as the image code keeps one image buffer

// The entry a load takes: the first in directory order that matches.
const tapeentry *findentry(const char *pattern, const char *type)
{
    for (int k = 0; k < dir.n; k++)
        if (selected(dir.e[k], pattern, type))
            return &dir.e[k];
    return nullptr;
}

// The entry's start address and data as a stream the read command reads as any file.
FILE *entrystream(const tapeentry &e)
{
    // One byte more than the file: a full buffer would lose its last byte to
    // the terminating zero the stream writes at the end.
    FILE *f = fmemopen(nullptr, e.length + 3, "w+");
    if (!f) {
        errtochannel15(1);
        return nullptr;
    }
    const unsigned char start[2] = {static_cast<unsigned char>(e.start & 0xFF),
                                    static_cast<unsigned char>(e.start >> 8)};
    fwrite(start, 1, 2, f);
    fwrite(tapebuf + e.offset, 1, e.length, f);
    rewind(f);
    return f;
}


} // namespace

bool tape_named(const char *path)
{
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    const char *dot = strrchr(base, '.');
    return dot && strcasecmp(dot, ".t64") == 0;
}

bool tape_accepted(const char *host, size_t size)
{
    return tape_named(host) && size >= TAPEHEAD && size <= TAPEMAX;
}

bool tape_parse(const unsigned char *data, size_t size, tapedir &d, char *why, size_t whysize)
{
    if (why && whysize)
        why[0] = 0;
    d.n = 0;
    if (size < TAPEHEAD || memcmp(data, "C64", 3) != 0)
        return false;
    memcpy(d.name, data + TH_NAME, TAPENAME);
    size_t slots = word(data + TH_MAXENTRIES);
    if (word(data + TH_USED) > slots)
        note(why, whysize, "more entries used than the directory holds");
    if (slots > (size - TAPEHEAD) / SLOTSIZE_T64) {
        slots = (size - TAPEHEAD) / SLOTSIZE_T64;
        note(why, whysize, "the directory runs past the end");
    }
    size_t dirend = TAPEHEAD + slots * SLOTSIZE_T64;
    if (slots > TAPEENTRIES) {
        slots = TAPEENTRIES;
        note(why, whysize, "entries past the first 1024 left out");
    }
    for (size_t i = 0; i < slots; i++) {
        const unsigned char *slot = data + TAPEHEAD + i * SLOTSIZE_T64;
        if (slot[TS_KIND] == 0)
            continue; // a free slot
        size_t off = dword(slot + TS_OFFSET);
        if (off < dirend || off >= size) {
            note(why, whysize, "an entry's data outside the container left out");
            continue;
        }
        bool shared = false;
        for (int k = 0; k < d.n && !shared; k++)
            shared = d.e[k].offset == off;
        if (shared) {
            note(why, whysize, "an entry sharing an earlier one's data left out");
            continue;
        }
        tapeentry &e = d.e[d.n++];
        entryname(slot, e.name);
        e.start = word(slot + TS_START);
        e.offset = off;
        // The end address claimed for now; the container decides below.
        e.length = word(slot + TS_END);
    }
    // An entry's data run to the next entry's data or the end of the file.
    // The end address in the entry is trusted only when it falls inside that
    // room: writers often leave it wrong, and past the room lies another file.
    static size_t sorted[TAPEENTRIES];
    for (int k = 0; k < d.n; k++)
        sorted[k] = d.e[k].offset;
    std::sort(sorted, sorted + d.n);
    for (int k = 0; k < d.n; k++) {
        tapeentry &e = d.e[k];
        const size_t *next = std::upper_bound(sorted, sorted + d.n, e.offset);
        size_t room = (next == sorted + d.n ? size : *next) - e.offset;
        size_t claimed = e.length > e.start ? e.length - e.start : 0;
        e.length = claimed > 0 && claimed <= room ? claimed : room;
        if (e.length > MEMTOP - e.start)
            e.length = MEMTOP - e.start;
    }
    return true;
}

int tape_openfile(int ch, int where, const imageloc &loc)
{
    splitname nm;
    splitrest(loc.rest, ',', ch == 1 ? "PRG" : "*", nm);
    bool write = ch == 1 || (ch != 0 && nm.mode == MODE_WRITE_LETTER);
    char shown[FULLPATH];
    shownname(shown, loc.path, nm.pattern, nm.type);
    if (where != LOC_IMAGE) {
        fprintf(lf, "Open [%d]: \"%s\": ", ch, shown);
        return image_refuse(where);
    }
    if (!nm.pattern[0] || write) {
        fprintf(lf, "Open [%d]: \"%s\": ", ch, shown);
        seterror(write ? ST_WRITEPROTECT : ST_NONAME, 0);
        return REPLY_NOTHING;
    }
    int code = readtape(loc.path, dir);
    const tapeentry *e = code ? nullptr : findentry(nm.pattern, nm.type);
    if (e)
        shownname(shown, loc.path, e->name, "PRG");
    fprintf(lf, "Open [%d]: \"%s\": ", ch, shown);
    if (code) {
        failure(code);
        return REPLY_NOTHING;
    }
    if (!e) {
        seterror(ST_NOTFOUND, 0);
        return REPLY_NOTHING;
    }
    FILE *f = entrystream(*e);
    if (!f)
        return REPLY_NOTHING;
    files[ch] = f;
    channelmode[ch] = MODE_FILE;
    errtochannel15(0);
    return REPLY_OK;
}

int tape_list(int ch, int where, const imageloc &loc)
{
    splitname nm;
    int reply = REPLY_OK;
    if (!image_listbegin(ch, where, loc, nm, reply))
        return reply;
    if (int code = readtape(loc.path, dir)) {
        int saved = errno;
        sendb(REPLY_FAIL);
        errno = saved;
        failure(code);
        return REPLY_SENT;
    }
    unsigned char line[LINE];
    if (ch == 0) {
        static const unsigned char head[8] = {0x01, 0x04, 0x01, 0x01, 0x00, 0x00, 0x12, QUOTE};
        memcpy(line, head, sizeof head);
        for (int i = 0; i < IMAGENAME; i++)
            line[8 + i] = blankpad(dir.name[i]);
        line[24] = QUOTE;
        memset(line + 25, BLANK, 6); // a tape has no disk ID
        line[31] = 0;
        slotappend(ch, line, LINE);
    } else {
        image_rawhead(ch, dir.name);
    }
    int shown = 0;
    bool cut = false;
    for (int k = 0; k < dir.n && !cut; k++) {
        if (!selected(dir.e[k], nm.pattern, nm.type))
            continue;
        if (ch == 0)
            entryline(dir.e[k], line);
        else
            rawrecord(dir.e[k], line);
        // Room for the closing line is always kept, so a cut listing still
        // ends as a program.
        cut = (ch == 0 && buffbytes[ch] + 2u * LINE > SLOTLIMIT) || !slotappend(ch, line, LINE);
        shown += !cut;
    }
    if (cut)
        fprintf(lf, "Listing cut to %d entries.\n", shown);
    if (ch == 0)
        image_freeline(ch, 0); // nothing can be saved on a tape
    errtochannel15(0);
    return REPLY_OK;
}

void tape_scratch(bool dirs, int where, const imageloc &loc)
{
    splitname nm;
    splitrest(loc.rest, '=', "*", nm);
    char shown[FULLPATH];
    shownname(shown, loc.path, nm.pattern, nm.type);
    seterror(where == LOC_IMAGE ? ST_WRITEPROTECT : where == LOC_GONE ? ST_NOTREADY : ST_NOPATH, 0);
    fprintf(lf, dirs ? "Rmdir \"%s\"\n" : "Rm \"%s\"\n", shown);
}

void tape_mkdir(int where, const imageloc &loc)
{
    seterror(where == LOC_IMAGE ? ST_WRITEPROTECT : where == LOC_GONE ? ST_NOTREADY : ST_NOPATH, 0);
    fprintf(lf, "Mkdir \"%s/%s\".\n", loc.path, loc.rest);
}

FILE *tape_readstream(const char *path, const char *name, char (&type)[4], long &size)
{
    if (int code = readtape(path, dir)) {
        failure(code);
        return nullptr;
    }
    splitname nm;
    splitrest(name, ',', "*", nm);
    const tapeentry *e = findentry(nm.pattern, nm.type);
    if (!e) {
        seterror(ST_NOTFOUND, 0);
        return nullptr;
    }
    snprintf(type, sizeof type, "PRG");
    size = static_cast<long>(e->length) + 2;
    return entrystream(*e);
}

bool tape_hasname(const char *path, const char *name)
{
    return readtape(path, dir) == 0 && findentry(name, "*") != nullptr;
}
