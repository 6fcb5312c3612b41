// hostlist.cpp: the listing of a host directory: program-style, raw and partition listings.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "link/log.h"
#include "names/parse.h"
#include "names/path.h"
#include "names/petscii.h"
#include "names/scan.h"
#include "volume/hostvol.h"
#include "volume/volume.h"

namespace {

// Every line of the program-style listing is 32 bytes, load address and
// end-of-program link included.
constexpr int LINE = 32;
// A line starts with its link and its line number, two bytes each, low byte
// first; the client's BASIC sets the links anew when it loads the listing.
constexpr int LINETEXT = 4;
// Columns of an entry line after its opening quote: the name (up to 16
// characters) and its closing quote, the column that marks an entry that is
// not closed, the type, and the lock mark.
constexpr int COL_SPLAT = 1 + DE_NAMESIZE + 1;
constexpr int COL_TYPE = COL_SPLAT + 1;
constexpr int COL_LOCK = COL_TYPE + DE_TYPESIZE;
constexpr unsigned MAXBLOCKS = 65535;
constexpr unsigned char QUOTE = 0x22;
constexpr unsigned char BLANK = 0x20;
constexpr unsigned char RAWMARK = 'I'; // first byte of a raw listing

// Load address 0x0401, link, line number 1, reverse-on, the quoted blank disk
// name and the disk id.
constexpr unsigned char HEADER[LINE] = {
    0x01, 0x04, 0x01, 0x01, 0x01, 0x00, 0x12, QUOTE,
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    QUOTE, ' ', 'W', 'I', 'N', '3', '2', 0x00,
};

// The list of partitions, of which there is one: the served file system.
constexpr unsigned char PARTITIONS[3 * LINE] = {
    // Load address, link, line number 255, reverse-on, a blank quoted name
    // and the host system as the id.
    0x01, 0x04, 0x01, 0x01, 0xFF, 0x00, 0x12, QUOTE,
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    QUOTE, ' ', 'L', 'I', 'N', 'U', 'X', 0x00,
    // Partition 1 as the line number, its quoted name and its kind.
    0x01, 0x01, 0x01, 0x00,
    ' ', ' ', ' ', QUOTE, 'P', 'A', 'R', 'T', 'I', 'T', 'I', 'O', 'N', ' ', '1', QUOTE,
    ' ', ' ', ' ', ' ', ' ', ' ', 'N', 'E', 'T', ' ', ' ', 0x00,
    // The closing line, then the zero link that ends the program.
    0x01, 0x01, 0x01, 0x00,
    'P', 'A', 'R', 'T', 'I', 'T', 'I', 'O', 'N', 'S', '.',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0x00, 0x00, 0x00,
};

// The record that heads a raw listing: a blank name, kind 3 and the type DIR.
constexpr unsigned char RAWHEADER[DIRENTRY] = {
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    0, 0, 0, 0, 0, 0, 0, 0, KIND_DIR, 'D', 'I', 'R', 0, 0, 0, 0,
};

bool room(int ch, unsigned n) { return buffbytes[ch] + n <= SLOTLIMIT; }

// Size field in 256-byte blocks, rounded up; divided first, so nothing overflows.
unsigned blocksof(const unsigned char *rec)
{
    uint32_t size = static_cast<uint32_t>(rec[DE_SIZE]) | static_cast<uint32_t>(rec[DE_SIZE + 1]) << 8 |
                    static_cast<uint32_t>(rec[DE_SIZE + 2]) << 16 | static_cast<uint32_t>(rec[DE_SIZE + 3]) << 24;
    uint32_t b = size / 256 + (size % 256 != 0);
    return b > MAXBLOCKS ? MAXBLOCKS : b;
}

// One entry line: blocks as the line number, then the quoted name at a column
// that keeps the names aligned for block counts of up to four digits.
// A link the client relinks anyway, and number as the line number.
void linestart(unsigned number, unsigned char line[LINE])
{
    line[0] = 0x01;
    line[1] = 0x01;
    line[2] = static_cast<unsigned char>(number & 0xFF);
    line[3] = static_cast<unsigned char>(number >> 8);
}

void entryline(const unsigned char *rec, unsigned blocks, unsigned char line[LINE])
{
    linestart(blocks, line);
    memset(line + LINETEXT, BLANK, LINE - LINETEXT - 1);
    line[LINE - 1] = 0x00;
    int q = blocks <= 9 ? 7 : blocks <= 99 ? 6 : blocks <= 999 ? 5 : 4;
    line[q] = QUOTE;
    int i = 0;
    for (; i < DE_NAMESIZE && rec[DE_NAME + i]; i++)
        line[q + 1 + i] = rec[DE_NAME + i];
    line[q + 1 + i] = QUOTE;
    line[q + COL_SPLAT] = (rec[DE_ATTR] & ATTR_CLOSED) ? BLANK : '*';
    for (int j = 0; j < DE_TYPESIZE && rec[DE_TYPE + j]; j++)
        line[q + COL_TYPE + j] = rec[DE_TYPE + j];
    // Read-only entries and entries that cannot be deleted are marked locked.
    if ((rec[DE_ATTR] & (ATTR_WRITE | ATTR_DELETABLE)) != (ATTR_WRITE | ATTR_DELETABLE))
        line[q + COL_LOCK] = '<';
}

// The total as the line number and the text in blanks; its last three bytes
// are the line's terminator and the zero link that ends the program.
void closingline(unsigned total, unsigned char line[LINE])
{
    static const char text[] = "BLOCKS USED.";
    constexpr int TEXTEND = LINETEXT + sizeof text - 1;
    linestart(total, line);
    memcpy(line + LINETEXT, text, sizeof text - 1);
    memset(line + TEXTEND, BLANK, LINE - 3 - TEXTEND);
    line[LINE - 3] = line[LINE - 2] = line[LINE - 1] = 0x00;
}

// Records of every entry, nothing filtered, as many whole records as fit.
void rawlisting(int ch, dirhandle &d)
{
    slotappend(ch, &RAWMARK, 1);
    slotappend(ch, RAWHEADER, DIRENTRY);
    const char *host = nullptr;
    unsigned char rec[DIRENTRY];
    int shown = 0;
    while (nextentry(d, host, rec)) {
        if (!slotappend(ch, rec, DIRENTRY)) {
            fprintf(lf, "Listing cut to %d entries.\n", shown);
            return;
        }
        shown++;
    }
}

// The listing as a program the client can load and list. Room for the
// closing line is always kept, so a cut listing still ends properly and its
// total counts only the lines shown.
void programlisting(int ch, dirhandle &d, const char *name, const char *type)
{
    slotappend(ch, HEADER, LINE);
    unsigned total = 0;
    int shown = 0;
    const char *host = nullptr;
    unsigned char rec[DIRENTRY];
    unsigned char line[LINE];
    while (nextentry(d, host, rec)) {
        if (rec[DE_FLAGS] & FLAG_HIDDEN)
            continue;
        if (!recordmatches(rec, name, type))
            continue;
        unsigned blocks = blocksof(rec);
        if (!room(ch, 2 * LINE)) {
            fprintf(lf, "Listing cut to %d entries.\n", shown);
            break;
        }
        entryline(rec, blocks, line);
        slotappend(ch, line, LINE);
        shown++;
        total += blocks;
        if (total > MAXBLOCKS)
            total = MAXBLOCKS;
    }
    closingline(total, line);
    slotappend(ch, line, LINE);
}

} // namespace

int host_list(int ch, char *name, const volume &)
{
    channelmode[ch] = MODE_BUFFER;
    buffbytes[ch] = 0;
    buffp[ch] = 0;
    // Only '$=P' itself asks for partitions; '$0:=P' is a listing of type PRG.
    bool partitions = name[1] == '=' && name[2] == 'P';

    char *text = name + 1;
    char dir[PATHMAX] = {};
    resolv_path(text, dir, PATH_FILE);
    fprintf(lf, "Open [%d]: \"$%s%s\": ", ch, quoted(dir).text, quoted(text).text);

    // The pattern lands over the '$', one byte before the text it comes from.
    char type[TYPELEN + 1];
    char mode;
    convertfilename(text, '=', name, type, &mode);
    if (!name[0])
        snprintf(name, OPENNAME, "*");
    if (!type[0])
        snprintf(type, sizeof type, "*");

    // The client loads listings on channel 0 and reads records on 2 to 14;
    // channel 1 is for saving and gets nothing.
    if (ch == 1)
        return REPLY_NOTHING;
    if (ch == 0 && partitions) {
        slotappend(ch, PARTITIONS, sizeof PARTITIONS);
        errtochannel15(0);
        return REPLY_OK;
    }

    dirhandle d(dir);
    if (!d)
        return refusedir(dir);
    if (ch == 0)
        programlisting(ch, d, name, type);
    else
        rawlisting(ch, d);
    errtochannel15(d.close());
    return REPLY_OK;
}
