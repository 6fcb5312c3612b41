// newdisk.cpp: new disks: empty formatted images built in memory, stored as
// new image files in host directories or written over an entered image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "host/replace.h"
#include "image/image.h"
#include "image/store.h"
#include "host/hostfs.h"
#include "link/log.h"
#include "names/index.h"
#include "names/path.h"
#include "names/petscii.h"

namespace {

// ---------------------------------------------------------------- building

// The last track the BAM covers; a D71's track 53 holds its second BAM and
// stays allocated whole, as a drive's format leaves it.
int bamtracks(const imageformat *f)
{
    return f->bam == BAM_D64 ? 35 : f->tracks;
}

bool reservedtrack(const imageformat *f, int t)
{
    return f->bam == BAM_D71 && t == 53;
}

void allocate(const diskimage &img, int t, int s)
{
    setfree(img, t, s, false);
}

} // namespace

void image_build(const imageformat *f, const char *name, size_t namelen, const char id[2], unsigned char *out)
{
    // Error bytes, where the format has them, say "no error" for every sector.
    size_t sectors = static_cast<size_t>(totalsectors(f)) * SECTOR;
    memset(out, 0, sectors);
    memset(out + sectors, 0x01, f->size - sectors);
    diskimage img{f, f->size, out};
    for (int t = 1; t <= bamtracks(f); t++)
        for (int s = 0; !reservedtrack(f, t) && s < sectorsof(f, t); s++)
            setfree(img, t, s, true);

    unsigned char *h = sectorat(img, f->dirtrack, f->headersector);
    h[0] = static_cast<unsigned char>(f->dirtrack);
    h[1] = static_cast<unsigned char>(f->firstdir);
    h[2] = f->dosversion;
    h[3] = f->bam == BAM_D71 ? 0x80 : 0x00; // double-sided
    if (namelen > IMAGENAME)
        namelen = IMAGENAME;
    memset(h + f->nameoffset, PAD, IMAGENAME + 2);
    memcpy(h + f->nameoffset, name, namelen);
    unsigned char *i = h + f->idoffset;
    i[0] = static_cast<unsigned char>(id[0]);
    i[1] = static_cast<unsigned char>(id[1]);
    i[2] = PAD;
    const char *dostype = f->bam == BAM_D81 ? "3D" : "2A";
    i[3] = static_cast<unsigned char>(dostype[0]);
    i[4] = static_cast<unsigned char>(dostype[1]);
    memset(i + 5, PAD, f->bam == BAM_D81 ? 2 : 4);
    allocate(img, f->dirtrack, f->headersector);

    if (f->bam == BAM_D81) {
        // Two BAM sectors, chained, each with the ID and its complement marks.
        for (int s = 1; s <= 2; s++) {
            unsigned char *b = sectorat(img, 40, s);
            b[0] = s == 1 ? 40 : 0;
            b[1] = s == 1 ? 2 : 0xFF;
            b[2] = f->dosversion;
            b[3] = static_cast<unsigned char>(~f->dosversion);
            b[4] = i[0];
            b[5] = i[1];
            b[6] = 0xC0; // verify on, check header CRC
            allocate(img, 40, s);
        }
    }
    unsigned char *d = sectorat(img, f->dirtrack, f->firstdir);
    d[1] = 0xFF; // the last directory sector, all its slots empty
    allocate(img, f->dirtrack, f->firstdir);
}

namespace {

constexpr unsigned char COMMA = ',';

// The new image, built whole before any of it is written.
unsigned char fresh[IMAGEMAX];

// What follows the colon: the disk name and, after a comma, the ID.
struct newname {
    const char *name;
    size_t namelen;
    bool hasid;
    char id[2];
};

// Splits text; 0, 34 for no name or an ID shorter than two characters, 33 for
// a character a name may not hold. needid: the ID must be there.
int splitnew(const char *text, bool needid, newname &n)
{
    const char *comma = strchr(text, COMMA);
    n.name = text;
    n.namelen = comma ? static_cast<size_t>(comma - text) : strlen(text);
    n.hasid = comma != nullptr;
    if (!n.namelen)
        return ST_NONAME;
    for (size_t k = 0; k < n.namelen; k++)
        if (strchr("*?:=", text[k]) || static_cast<unsigned char>(text[k]) == PAD)
            return ST_BADNAME;
    if (n.hasid) {
        // A drive takes the first two characters of the ID.
        if (!comma[1] || !comma[2])
            return ST_NONAME;
        n.id[0] = comma[1];
        n.id[1] = comma[2];
    } else if (needid) {
        return ST_NONAME;
    }
    return 0;
}

// ---------------------------------------------------------------- inside an image

// Writes the bytes of img from..to, in as many calls as the host needs.
bool putrange(int fd, const diskimage &img, size_t from, size_t to)
{
    while (from < to) {
        ssize_t r = imagesys.pwrite(fd, img.data + from, to - from, static_cast<off_t>(from));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        from += static_cast<size_t>(r);
    }
    return true;
}

// Writes every byte of img but the header, BAM and first directory sectors.
bool putrest(int fd, const diskimage &img)
{
    const imageformat *f = img.fmt;
    size_t skip[4];
    int n = 0;
    int bam[2][2];
    int nb = bamsectors(f, bam);
    skip[n++] = tsoffset(f, f->dirtrack, f->headersector);
    skip[n++] = tsoffset(f, f->dirtrack, f->firstdir);
    for (int k = 0; k < nb; k++)
        skip[n++] = tsoffset(f, bam[k][0], bam[k][1]);
    size_t start = 0;
    for (size_t at = 0; at < f->size; at += SECTOR) {
        bool skipped = false;
        for (int k = 0; k < n; k++)
            skipped = skipped || skip[k] == at;
        if (!skipped)
            continue;
        if (!putrange(fd, img, start, at))
            return false;
        start = at + SECTOR;
    }
    return putrange(fd, img, start, f->size);
}

// The order of a format's writes, so that a crash at any point leaves a sound
// image: first the empty first directory sector (the old files are then only
// allocated blocks nothing uses), a barrier, then the header and the fresh BAM,
// a barrier; a full format then clears every other sector, all of them free
// by now, and a barrier ends it.
void formatimage(const char *path, const char *text)
{
    fprintf(lf, "New disk \"%s\"\n", quoted(path).text);
    newname n;
    if (int code = splitnew(text, false, n)) {
        seterror(code, 0);
        return;
    }
    imagestep step(path, false);
    if (step.code) {
        report(step.code);
        return;
    }
    imagefile &file = step.file;
    // A new disk with an ID is formatted whole, as a drive formats both sides
    // of a D71; without one only the directory and the BAM of the disk as it
    // stands are cleared.
    const imageformat *fmt = n.hasid ? twosided(step.fmt) : step.fmt;
    diskimage &img = step.img;
    img.fmt = fmt;
    char id[2];
    memcpy(id, n.hasid ? n.id : reinterpret_cast<const char *>(sectorat(img, fmt->dirtrack, fmt->headersector) +
                                                               fmt->idoffset),
           2);
    image_build(fmt, n.name, n.namelen, id, fresh);
    diskimage made{fmt, fmt->size, fresh};
    if (n.hasid) {
        memcpy(img.data, fresh, fmt->size);
    } else {
        int bam[2][2];
        int nb = bamsectors(fmt, bam);
        memcpy(sectorat(img, fmt->dirtrack, fmt->headersector), sectorat(made, fmt->dirtrack, fmt->headersector),
               SECTOR);
        memcpy(sectorat(img, fmt->dirtrack, fmt->firstdir), sectorat(made, fmt->dirtrack, fmt->firstdir), SECTOR);
        for (int k = 0; k < nb; k++)
            memcpy(sectorat(img, bam[k][0], bam[k][1]), sectorat(made, bam[k][0], bam[k][1]), SECTOR);
    }
    // A save open into this image loses its file with all the others: its
    // entry is gone, which its next block or its close sees.
    bool ok = put(file.fd, img, fmt->dirtrack, fmt->firstdir) && syncimage(file.fd);
    // Only a D81's header is a sector of its own; elsewhere it is a BAM
    // sector, which the BAM's order of writes stores.
    ok = ok && (fmt->bam != BAM_D81 || put(file.fd, img, fmt->dirtrack, fmt->headersector));
    ok = ok && putbam(file.fd, img) && syncimage(file.fd);
    if (n.hasid)
        ok = ok && putrest(file.fd, img) && syncimage(file.fd);
    if (!ok) {
        errtochannel15(1);
        fprintf(lf, "Couldn't write the image \"%s\".\n", quoted(path).text);
        return;
    }
    settled(file.fd);
    seterror(ST_OK, 0);
}

// ---------------------------------------------------------------- in a host directory

// The format a new image of this host name gets: the extension decides, and
// the size is the plain one, without error bytes.
const imageformat *newformat(const char *host)
{
    static const size_t sizes[] = {174848, 349696, 819200};
    for (size_t size : sizes)
        if (const imageformat *f = imageformatof(host, size))
            return f;
    return nullptr;
}

struct fdguard {
    int fd;
    ~fdguard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// An unnamed file in the directory, or (where the file system has none, or
// the test switched them off) one under a hidden name of its own.
int unnamedfile(int dirfd, char (&hidden)[NAME_MAX + 1])
{
    hidden[0] = 0;
    if (replace_tmpfile) {
        int fd = hostopenat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
            return fd;
    }
    static unsigned serial;
    for (int attempt = 0; attempt < 100; attempt++) {
        snprintf(hidden, sizeof hidden, ".vantord-new-%ld-%u", static_cast<long>(getpid()), serial++);
        int fd = hostopenat(dirfd, hidden, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    hidden[0] = 0;
    return -1;
}

// Gives the written file its name; never replaces one (EEXIST).
int givename(int dirfd, int fd, const char *hidden, const char *host)
{
    if (hidden[0]) {
        int r = hostlinkat(dirfd, hidden, dirfd, host, 0);
        int saved = errno;
        hostunlinkat(dirfd, hidden, 0);
        errno = saved;
        return r;
    }
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (hostlinkat(AT_FDCWD, proc, dirfd, host, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno == EEXIST)
        return -1;
    // Without /proc mounted the descriptor itself can be linked (this needs
    // more privilege, so it comes second).
    return hostlinkat(fd, "", dirfd, host, AT_EMPTY_PATH);
}

bool writeall(int fd, const unsigned char *p, size_t n)
{
    while (n) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The image is whole and on stable storage before it gets its name, so that
// no crash leaves half an image under it; the name is never taken from a file
// that has it already.
void createimage(const char *dir, const char *host, const imageformat *fmt, const newname &n)
{
    fdguard d{hostopen(dir[0] ? dir : ".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    struct stat st;
    if (d.fd < 0) {
        errtochannel15(1);
        return;
    }
    // A quick answer; the link at the end decides (a dangling link has the name too).
    if (hoststatat(d.fd, host, &st) == 0) {
        seterror(ST_EXISTS, 0);
        return;
    }
    if (errno != ENOENT) {
        errtochannel15(1);
        return;
    }
    image_build(fmt, n.name, n.namelen - 4, n.id, fresh);
    char hidden[NAME_MAX + 1];
    fdguard f{unnamedfile(d.fd, hidden)};
    if (f.fd < 0) {
        errtochannel15(1);
        return;
    }
    if (!writeall(f.fd, fresh, fmt->size) || hostdatasync(f.fd) != 0) {
        int saved = errno;
        if (hidden[0])
            hostunlinkat(d.fd, hidden, 0);
        errno = saved;
        errtochannel15(1);
        return;
    }
    if (givename(d.fd, f.fd, hidden, host) != 0) {
        errtochannel15(1);
        return;
    }
    index_created(dir, host, f.fd);
    errtochannel15(hostsyncdir(d.fd));
}

// "N:NAME.D64,ID" in a host directory; false when the name ends in no image kind.
bool hostnewdisk(char *cmd, const char *rest)
{
    const char *comma = strchr(rest, COMMA);
    size_t len = comma ? static_cast<size_t>(comma - rest) : strlen(rest);
    char name[NAME_MAX + 1] = {};
    char host[NAME_MAX + 1] = {};
    if (len < 4 || len > NAME_MAX || rest[len - 4] != '.')
        return false;
    memcpy(name, rest, len);
    appendhost(host, sizeof host, name);
    const imageformat *fmt = newformat(host);
    if (!fmt)
        return false;
    char dir[FULLPATH] = {};
    if (!resolv_path(cmd, dir, PATH_FILE)) {
        // What resolution leaves of a path it could not follow says nothing.
        seterror(ST_NOPATH, 0);
        fprintf(lf, "New disk \"%s\"\n", quoted(host).text);
        return true;
    }
    // cmd now holds the name and what follows it. The log shows the path whole.
    char full[FULLPATH + NAME_MAX + 1];
    snprintf(full, sizeof full, "%s%s", dir, host);
    fprintf(lf, "New disk \"%s\"\n", quoted(full).text);
    newname n;
    int code = splitnew(cmd, true, n);
    if (!code && n.namelen == 4)
        code = ST_NONAME; // ".D64" alone names no disk
    if (code) {
        seterror(code, 0);
        return true;
    }
    createimage(dir, host, fmt, n);
    return true;
}

} // namespace

bool image_newdisk(char *cmd)
{
    if (!strchr(cmd, ':')) {
        if (!mounted[0])
            return false;
        seterror(ST_NONAME, 0);
        fprintf(lf, "New disk \"%s\"\n", quoted(mounted).text);
        return true;
    }
    imageloc loc;
    int where = image_locate(cmd, PATH_FILE, loc);
    switch (where) {
    case LOC_IMAGE: formatimage(loc.path, loc.rest); return true;
    case LOC_HOST: return hostnewdisk(cmd, loc.rest);
    default:
        seterror(where == LOC_GONE ? ST_NOTREADY : ST_NOPATH, 0);
        fprintf(lf, "New disk \"%s/%s\"\n", quoted(loc.path).text, quoted(loc.rest).text);
        return true;
    }
}
