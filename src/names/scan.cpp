// scan.cpp: one pass over a host directory, in host order, as 32-byte records.
#include "names/scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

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
