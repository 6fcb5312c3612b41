// scan.cpp: one pass over a host directory, in host order, as 32-byte records.
#include "names/scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "channels/channels.h"
#include "host/hostfs.h"
#include "link/log.h"
#include "names/parse.h"

dirhandle::dirhandle(const char *dirpath) : dir(hostopendir(dirpath)) {}

dirhandle::~dirhandle()
{
    if (dir) {
        int saved = errno;
        closedir(dir);
        errno = saved;
    }
}

int dirhandle::close()
{
    if (!dir)
        return 0;
    int r = closedir(dir);
    dir = nullptr;
    return r;
}

bool nextentry(dirhandle &d, const char *&hostname, unsigned char rec[DIRENTRY])
{
    if (!d)
        return false;
    int fd = dirfd(d.dir);
    while (const dirent *e = readdir(d.dir)) {
        struct stat st;
        if (hostentrystat(fd, e->d_name, &st) != 0)
            continue;
        createdirentry(e->d_name, st, rec);
        hostname = e->d_name;
        return true;
    }
    return false;
}

namespace {

// A field of the record as text: it ends at its first zero byte, or at its
// width when it is full.
void fieldtext(const unsigned char *field, size_t width, char *out)
{
    size_t n = 0;
    for (; n < width && field[n]; n++)
        out[n] = static_cast<char>(field[n]);
    out[n] = 0;
}

} // namespace

bool recordmatches(const unsigned char rec[DIRENTRY], const char *name, const char *type)
{
    char text[DE_NAMESIZE + 1];
    fieldtext(rec + DE_NAME, DE_NAMESIZE, text);
    if (!matchname(text, name))
        return false;
    fieldtext(rec + DE_TYPE, DE_TYPESIZE, text);
    return matchname(text, type) == 1;
}

void dirfailure(const char *dirpath)
{
    errtochannel15(1);
    fprintf(lf, "Couldn't open the directory \"%s\".\n", quoted(dirpath).text);
}
