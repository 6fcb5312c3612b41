// wrapped.cpp: host files that carry a 26-byte header with the name the client knows them by.
#include "names/wrapped.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "host/hostfs.h"

bool wrapped_on = false;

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
    unsigned char h[WRAPHEADER];
    if (!headerclosing(hostopenat(dirfd, hostname, OPENFLAGS), h))
        return false;
    memset(rec + DE_NAME, 0, DE_NAMESIZE);
    for (int i = 0; i < DE_NAMESIZE && h[INNERNAME + i] && h[INNERNAME + i] != PADDING; i++)
        rec[DE_NAME + i] = h[INNERNAME + i];
    memcpy(rec + DE_TYPE, kindtype(kind), DE_TYPESIZE);
    auto size = static_cast<unsigned long long>(st.st_size - WRAPHEADER);
    for (int i = 0; i < 4; i++)
        rec[DE_SIZE + i] = static_cast<unsigned char>(size >> (8 * i));
    return true;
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
