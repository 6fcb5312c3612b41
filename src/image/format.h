// format.h: geometry, BAM and directory of D64, D71 and D81 images held in memory.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest image: a D81 with one error byte per sector.
constexpr size_t IMAGEMAX = 822400;
constexpr int SECTOR = 256;
constexpr int DATABYTES = 254;      // payload of a chained sector
constexpr int ENTRYSIZE = 32;       // one directory slot
constexpr int ENTRIES = SECTOR / ENTRYSIZE;
constexpr int IMAGENAME = 16;       // file and disk names

enum bamkind : int { BAM_D64, BAM_D71, BAM_D81 };

// Everything that tells the formats apart, one row per accepted size.
struct imageformat {
    const char *ext;       // lower-case extension without the dot
    size_t size;           // exact size of the image file
    int tracks;
    bamkind bam;
    int dirtrack;          // header, BAM and directory live here
    int headersector;      // disk name and ID
    int firstdir;          // first directory sector
    int interleave;        // file sectors
    int dirinterleave;     // directory sectors
    unsigned char dosversion;
    int nameoffset;        // disk name in the header sector
    int idoffset;          // the five bytes of ID and DOS type
    bool writable;         // this build writes into it
};

// Offsets inside a directory slot.
enum : int {
    DS_TYPE = 2, DS_TRACK = 3, DS_SECTOR = 4, DS_NAME = 5,
    DS_REPLACET = 0x1C, DS_REPLACES = 0x1D, DS_BLOCKS = 0x1E,
};
// Bits of the type byte.
enum : uint8_t {
    FT_KIND = 0x07, FT_REPLACE = 0x20, FT_LOCKED = 0x40, FT_CLOSED = 0x80,
    FT_DEL = 0, FT_SEQ = 1, FT_PRG = 2, FT_USR = 3, FT_REL = 4, FT_CBM = 5,
};
constexpr unsigned char PAD = 0xA0; // fills names and header fields

// An image read whole into memory.
struct diskimage {
    const imageformat *fmt = nullptr;
    size_t size = 0;
    unsigned char *data = nullptr; // at least fmt->size bytes
};

// The format of a host file by its name's extension (any case) and its size, or null.
const imageformat *imageformatof(const char *hostname, size_t size);
// The format a drive uses the disk as, by its header sector (18/0 of a D64
// or D71, the first sector of the directory track): a D71 whose
// double-sided flag is clear is one side of 35 tracks with a D64's BAM.
// Every other format is itself.
const imageformat *sidesof(const imageformat *f, const unsigned char *header);
// The whole disk of the image file's size: a D71 with both sides.
const imageformat *twosided(const imageformat *f);
// Sectors on track t (1-based) of the format; 0 outside the disk.
int sectorsof(const imageformat *fmt, int t);
// Whether t/s lies on the disk.
bool legal(const imageformat *fmt, int t, int s);
// The sector's bytes in the image; t/s must be legal.
unsigned char *sectorat(const diskimage &img, int t, int s);
// Byte offset of t/s in the image file.
size_t tsoffset(const imageformat *fmt, int t, int s);
// Sectors of the whole disk (the longest chain a walk may follow).
int totalsectors(const imageformat *fmt);

// BAM access: the free count byte of track t, and the bit of t/s (true = free).
unsigned char *freecountof(const diskimage &img, int t);
bool isfree(const diskimage &img, int t, int s);
void setfree(const diskimage &img, int t, int s, bool free);
// The bitmap bytes of track t (3 on D64 and D71, 5 on D81).
unsigned char *bitmapat(const diskimage &img, int t);
// Whether track t's free count lives in another sector than its bitmap (a
// D71's second side: counts in the header sector, bitmaps in 53/0), so that
// no single write changes both.
bool countapart(const imageformat *fmt, int t);
// The free sectors of track t by its bitmap.
int bitsfree(const diskimage &img, int t);
// The BAM sectors of the format, so a writer can store them: count and t/s pairs.
int bamsectors(const imageformat *fmt, int (&ts)[2][2]);
// Blocks free as a drive shows them: every track's count but the directory tracks'.
unsigned blocksfree(const diskimage &img);

// Where a chain broke: the link that leads off the disk (illegal) or back to
// a sector the walk has passed (a loop).
struct chainbreak {
    int t, s;
    bool loop;
};
// Walks a sector chain from t/s, calling visit(t, s) for each sector (visit
// may be null, and never walks a chain itself). Gives back the sectors walked,
// or -1 for an illegal link or a loop, which ends the walk at the first sector
// it meets again (told in *brk, when given); last receives the last sector's
// byte-1 pointer.
int walkchain(const diskimage &img, int t, int s, int &last, void (*visit)(int, int, void *), void *ctx,
              chainbreak *brk = nullptr);
// Exact length in bytes of the chain from t/s, or -1 when it is broken.
long chainlength(const diskimage &img, int t, int s);

// Offsets of a relative file's entry: its first side sector (a D81's super
// side sector) and its record length.
enum : int { DS_SIDET = 0x15, DS_SIDES = 0x16, DS_RECLEN = 0x17 };
// The data blocks a relative file's side sectors index past the end of its
// data chain, which a growth cut short by a crash wrote ahead: visit gets each
// legal one. Such blocks are allocated and belong to the file.
void eachahead(const diskimage &img, const unsigned char *slot, void (*visit)(int, int, void *), void *ctx);

// Visits every directory slot in directory order: sector t/s and slot index.
// Stops early when visit returns false. Gives back false for a broken directory
// chain (an illegal link, or one back to a sector already visited): the slots
// before the break have been visited, each directory sector once.
bool eachslot(const diskimage &img, bool (*visit)(unsigned char *slot, int t, int s, int i, void *), void *ctx);

// The slot's name, cut at the first 0xA0 or zero byte, zero-terminated.
void slotname(const unsigned char *slot, char (&name)[IMAGENAME + 1]);
// "DEL", "SEQ", "PRG", "USR", "REL", "CBM" or "???" for the type byte.
const char *typetext(unsigned char type);

// Sectors met so far by a walk over every chain of an image, by their index
// in the image, and the first sector met twice.
struct sectoruse {
    const diskimage *img;
    bool used[IMAGEMAX / SECTOR];
    bool twice;
    int badt, bads;
};
// Starts a walk: nothing met yet but the header and the BAM sectors.
void usebegin(sectoruse &u, const diskimage &img);
// Notes t/s met (ctx: the sectoruse), for walkchain.
void markused(int t, int s, void *ctx);

// Whether the BAM agrees with what the directory uses: free counts match the
// bitmaps, every chain is legal, loop-free and shares no sector, and no used
// sector is marked free (sectors allocated but unused are tolerated, and so is
// a count kept apart from its bitmap that is below it). why gets
// the first fault found.
bool imagesound(const diskimage &img, char *why, size_t whysize);
