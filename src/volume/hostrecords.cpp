// hostrecords.cpp: relative files in host directories, as wrapped files
// (NAME.R00): the 26-byte header with the record length at byte 25, then the
// records end to end.
#include "volume/hostrecords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "channels/channels.h"
#include "host/hostfs.h"
#include "host/replace.h"
#include "image/records.h"
#include "link/log.h"
#include "names/index.h"
#include "names/parse.h"
#include "names/petscii.h"
#include "names/wrapped.h"

namespace {

constexpr int HEADER_RECLEN = 25;
constexpr int WRAPNAME = 8; // the name's place in the header

int hostfailure()
{
    errtochannel15(1);
    return ST_ERRNO;
}

int hostcount(relchannel &r, unsigned long &n)
{
    struct stat st;
    if (fstat(r.fd, &st) != 0)
        return hostfailure();
    n = st.st_size > WRAPHEADER ? static_cast<unsigned long>(st.st_size - WRAPHEADER) / r.reclen : 0;
    return 0;
}

int hostget(relchannel &r, unsigned long i, unsigned char *rec)
{
    off_t at = static_cast<off_t>(WRAPHEADER + i * r.reclen);
    if (pread(r.fd, rec, r.reclen, at) != static_cast<ssize_t>(r.reclen)) {
        if (errno == 0)
            errno = EIO;
        return hostfailure();
    }
    return 0;
}

// Writes n bytes at off whole.
bool putall(int fd, const unsigned char *p, size_t n, off_t off)
{
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        off += w;
    }
    return true;
}

// A record is written in place; a growth writes the empty records before it
// and the record in one write at the end of the file, so that a killed server
// leaves the file as it was or with the record (a cut write's part record is
// no record, and the next growth writes over it). With --sync=block each write
// is on stable storage before it is answered, else at the close.
int hostput(relchannel &r, unsigned long i, const unsigned char *rec)
{
    unsigned long have;
    int code = hostcount(r, have);
    if (code)
        return code;
    unsigned long from = i < have ? i : have;
    size_t n = (i + 1 - from) * r.reclen;
    // At most 65535 records of 254 bytes, some 16 MB, for the widest growth.
    auto held = std::make_unique<unsigned char[]>(n);
    unsigned char *p = held.get();
    for (unsigned long k = from; k < i; k++) {
        unsigned char *e = p + (k - from) * r.reclen;
        memset(e, 0, r.reclen);
        e[0] = 0xFF;
    }
    memcpy(p + (i - from) * r.reclen, rec, r.reclen);
    if (!putall(r.fd, p, n, static_cast<off_t>(WRAPHEADER + from * r.reclen))) {
        if (errno != ENOSPC)
            return hostfailure();
        // What a cut growth wrote past the last whole record is no record.
        if (i >= have && ftruncate(r.fd, static_cast<off_t>(WRAPHEADER + have * r.reclen)) != 0)
            return hostfailure();
        seterror(ST_TOOLARGE, 0);
        return ST_TOOLARGE;
    }
    r.written = true;
    if (syncblocks && hostdatasync(r.fd) != 0)
        return hostfailure();
    return 0;
}

int hostclose(relchannel &r)
{
    int code = 0;
    if (r.written && hostdatasync(r.fd) != 0)
        code = hostfailure();
    close(r.fd);
    r.fd = -1;
    return code;
}

const recordstore hostrecords = {hostcount, hostget, hostput, hostclose};

} // namespace

void relheader(const char *name, unsigned reclen, unsigned char (&h)[WRAPHEADER])
{
    memset(h, 0, sizeof h);
    memcpy(h, "C64File", 7);
    memcpy(h + WRAPNAME, name, strnlen(name, NAMELEN));
    h[HEADER_RECLEN] = static_cast<unsigned char>(reclen);
}

int host_relopen(int ch, const char *path)
{
    relchannel &r = relchans[ch];
    r = relchannel{};
    int fd = hostopen(path, O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = hostopen(path, O_RDONLY | O_CLOEXEC);
    unsigned char h[WRAPHEADER];
    if (fd < 0 || pread(fd, h, sizeof h, 0) != WRAPHEADER) {
        if (fd >= 0)
            close(fd);
        errtochannel15(1);
        return REPLY_NOTHING;
    }
    int code = h[HEADER_RECLEN] < 1 || h[HEADER_RECLEN] > RECORDMAX ? ST_FILETYPE : relcheck(h[HEADER_RECLEN], true);
    if (code) {
        close(fd);
        seterror(code, 0);
        return REPLY_NOTHING;
    }
    r.fd = fd;
    r.reclen = h[HEADER_RECLEN];
    r.store = &hostrecords;
    return relattach(ch);
}

int host_relcreate(int ch, const char *dir, const char *name)
{
    if (!wrapped_on) {
        // Nothing else on the host keeps a record length.
        seterror(ST_RELHOST, 0);
        fprintf(lf, "(relative files need --x00)\n");
        return REPLY_NOTHING;
    }
    int code = relcheck(0, false);
    if (!code && strpbrk(name, "*?:=/"))
        code = ST_BADNAME;
    if (code) {
        seterror(code, 0);
        return REPLY_NOTHING;
    }
    // NAME.R00, or the first number up to R99 whose name is free.
    char host[NAME_MAX + 1];
    int dirfd = hostopen(dir[0] ? dir : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        errtochannel15(1);
        return REPLY_NOTHING;
    }
    struct stat st;
    int n = 0;
    for (; n < 100; n++) {
        host[0] = 0;
        appendhost(host, sizeof host, name);
        size_t len = strlen(host);
        snprintf(host + len, sizeof host - len, ".r%02d", n);
        if (hoststatat(dirfd, host, &st) != 0)
            break;
    }
    if (n == 100) {
        close(dirfd);
        seterror(ST_EXISTS, 0);
        return REPLY_NOTHING;
    }
    // Written aside and named whole: the header and one empty record.
    char hidden[NAME_MAX + 1] = {};
    FILE *f = newfile_open(dirfd, hidden);
    unsigned char h[WRAPHEADER];
    relheader(name, relask.len, h);
    unsigned char rec[RECORDMAX] = {0xFF};
    bool ok = f && fwrite(h, 1, sizeof h, f) == sizeof h && fwrite(rec, 1, relask.len, f) == relask.len;
    int end = f ? newfile_end(f, dirfd, hidden, host, ok ? streamend::keep : streamend::drop) : END_NOTSTORED;
    if (!ok || end != END_OK) {
        int saved = errno;
        close(dirfd);
        errno = saved;
        if (errno == EEXIST)
            seterror(ST_EXISTS, 0);
        else
            errtochannel15(1);
        return REPLY_NOTHING;
    }
    int fd = hostopenat(dirfd, host, O_RDWR | O_CLOEXEC);
    if (fd >= 0)
        index_created(dir, host, fd);
    close(dirfd);
    if (fd < 0) {
        errtochannel15(1);
        return REPLY_NOTHING;
    }
    relchannel &r = relchans[ch];
    r = relchannel{};
    r.fd = fd;
    r.reclen = relask.len;
    r.store = &hostrecords;
    return relattach(ch);
}
