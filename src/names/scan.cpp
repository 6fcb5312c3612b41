// scan.cpp: one pass over a host directory, in host order, as 32-byte records.
#include "names/scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "channels/channels.h"
#include "link/log.h"
#include "names/parse.h"

dirhandle::dirhandle(const char *dirpath) : dir(opendir(dirpath[0] ? dirpath : ".")) {}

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
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        createdirentry(e->d_name, st, rec);
        hostname = e->d_name;
        return true;
    }
    return false;
}

bool recordmatches(unsigned char rec[DIRENTRY], const char *name, const char *type)
{
    rec[DE_SIZE] = 0;
    if (!matchname(reinterpret_cast<const char *>(rec + DE_NAME), name))
        return false;
    rec[DE_DATE] = 0;
    return matchname(reinterpret_cast<const char *>(rec + DE_TYPE), type) == 1;
}

void dirfailure(const char *dirpath)
{
    errtochannel15(1);
    fprintf(lf, "Couldn't open the directory \"%s\".\n", quoted(dirpath).text);
}
