// wrapped.cpp: host files that carry a 26-byte header with the name the client knows them by.
#include "names/wrapped.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "host/hostfs.h"
#include "names/index.h"

bool wrapped_on = false;

unsigned long wrapped_headerreads = 0;

namespace {

constexpr unsigned char SIGNATURE[8] = {'C', '6', '4', 'F', 'i', 'l', 'e', 0};
constexpr int INNERNAME = 8; // 16 bytes of PETSCII name
constexpr unsigned char PADDING = 0xA0;

bool digit(char c) { return c >= '0' && c <= '9'; }

// The header of the regular file open as fd: a device or a pipe that took
// the file's place since it was listed is never read.
bool headerof(int fd, unsigned char (&h)[WRAPHEADER])
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= WRAPHEADER &&
           pread(fd, h, WRAPHEADER, 0) == WRAPHEADER && wrappedheader(h, WRAPHEADER);
}

// Reads the header of a file this module opened, and closes it.
bool headerclosing(int fd, unsigned char (&h)[WRAPHEADER])
{
    bool ok = headerof(fd, h);
    if (fd >= 0)
        close(fd);
    return ok;
}

// The type the extension's letter stands for.
const char *kindtype(char kind)
{
    switch (kind) {
    case 'P':
        return "PRG";
    case 'S':
        return "SEQ";
    case 'U':
        return "USR";
    default:
        return "REL";
    }
}

constexpr int OPENFLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The names read from headers, by file, so that a listing or a search does
// not open every wrapped file again: a file whose status is the one it had
// when its header was read still has that header, provided its last change
// lay more than a timestamp tick before the reading (as for the directory
// index), since a write within the same tick leaves the same stamps.
// Two slots a file, so that a directory of a few thousand such files is
// seldom read twice: 4096 slots of 80 bytes.
constexpr unsigned SEENSLOTS = 4096;

struct seen {
    uint32_t lastuse = 0;
    bool used = false;
    bool ok = false; // the header was sound
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    unsigned char name[DE_NAMESIZE] = {};
};

seen seens[SEENSLOTS];
uint32_t seenuse;

bool sametime(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The file's slot of the two it may have, or the one used longer ago.
seen &seenslot(const struct stat &st)
{
    uint64_t h = (static_cast<uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15u) ^ static_cast<uint64_t>(st.st_ino);
    h ^= h >> 29;
    unsigned i = static_cast<unsigned>((h * 0xBF58476D1CE4E5B9u) >> 40) % SEENSLOTS & ~1u;
    seen *a = &seens[i], *b = &seens[i + 1];
    seen *s = (b->dev == st.st_dev && b->ino == st.st_ino) ? b
              : (a->dev == st.st_dev && a->ino == st.st_ino) ? a
              : b->lastuse < a->lastuse ? b
                                        : a;
    s->lastuse = ++seenuse;
    return *s;
}

bool unchanged(const seen &s, const struct stat &st)
{
    return s.used && s.dev == st.st_dev && s.ino == st.st_ino && s.size == st.st_size &&
           sametime(s.mtime, st.st_mtim) && sametime(s.ctime, st.st_ctim);
}

// Reads the entry's header and notes what it holds; false when it is not sound.
bool readentry(int dirfd, const char *hostname, const struct stat &st, seen &s)
{
    timespec now{};
    bool clock = dirindex_clock(now);
    unsigned char h[WRAPHEADER];
    s = seen{};
    s.lastuse = seenuse;
    wrapped_headerreads++;
    s.ok = headerclosing(hostopenat(dirfd, hostname, OPENFLAGS), h);
    if (s.ok)
        for (int i = 0; i < DE_NAMESIZE && h[INNERNAME + i] && h[INNERNAME + i] != PADDING; i++)
            s.name[i] = h[INNERNAME + i];
    // The mtime can be set later than the ctime; the later one counts.
    bool mlater = st.st_mtim.tv_sec > st.st_ctim.tv_sec ||
                  (st.st_mtim.tv_sec == st.st_ctim.tv_sec && st.st_mtim.tv_nsec > st.st_ctim.tv_nsec);
    s.used = clock && dirindex_settled(mlater ? st.st_mtim : st.st_ctim, now);
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s.ok;
}

} // namespace

char wrappedkind(const char *hostname)
{
    if (!wrapped_on)
        return 0;
    size_t n = strlen(hostname);
    if (n < 4 || hostname[n - 4] != '.' || !digit(hostname[n - 2]) || !digit(hostname[n - 1]))
        return 0;
    char c = hostname[n - 3];
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    return c && strchr("PSUR", c) ? c : 0;
}

const char *wrappedtype(const char *hostname)
{
    char kind = wrappedkind(hostname);
    return kind ? kindtype(kind) : "";
}

bool wrappedheader(const unsigned char *h, size_t n)
{
    // A header without a name would make an entry the client cannot name.
    return n >= static_cast<size_t>(WRAPHEADER) && memcmp(h, SIGNATURE, sizeof SIGNATURE) == 0 &&
           h[INNERNAME] != 0 && h[INNERNAME] != PADDING;
}

bool wrappedentry(int dirfd, const char *hostname, const struct stat &st, unsigned char rec[DIRENTRY])
{
    char kind = wrappedkind(hostname);
    if (!kind || !S_ISREG(st.st_mode) || st.st_size < WRAPHEADER)
        return false;
    seen &s = seenslot(st);
    if (unchanged(s, st) ? !s.ok : !readentry(dirfd, hostname, st, s))
        return false;
    memcpy(rec + DE_NAME, s.name, DE_NAMESIZE);
    memcpy(rec + DE_TYPE, kindtype(kind), DE_TYPESIZE);
    auto size = static_cast<unsigned long long>(st.st_size - WRAPHEADER);
    for (int i = 0; i < 4; i++)
        rec[DE_SIZE + i] = static_cast<unsigned char>(size >> (8 * i));
    return true;
}

void wrapped_reset()
{
    for (seen &s : seens)
        s = seen{};
    seenuse = 0;
}

int wrappedopen(FILE *f, const char *path)
{
    char kind = wrappedkind(path);
    unsigned char h[WRAPHEADER];
    if (!kind || !headerof(fileno(f), h))
        return WRAP_NONE;
    if (kind == 'R')
        return WRAP_REL;
    return fseek(f, WRAPHEADER, SEEK_SET) == 0 ? WRAP_DATA : WRAP_NONE;
}

bool wrappedfile(const char *path)
{
    unsigned char h[WRAPHEADER];
    return wrappedkind(path) && headerclosing(hostopen(path, OPENFLAGS), h);
}
