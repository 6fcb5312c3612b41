// locate.cpp: the entered image, where a client path leads, and reading an image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/hostfs.h"
#include "image/image.h"
#include "image/store.h"
#include "link/live.h"
#include "names/parse.h"
#include "names/petscii.h"
#include "names/scan.h"

char mounted[NAME_MAX + 1];
size_t mountedsize;

namespace {

constexpr int MAXCOMPS = 128;
constexpr int TEXTMAX = 1024;

bool delimiter(char c)
{
    return c == '/' || c == ':';
}

// The client text split as path resolution splits it.
struct splitpath {
    char buf[TEXTMAX]; // the text with its prefix turned into separators
    bool absolute;
    int n;             // directory components
    int off[MAXCOMPS];
    int len[MAXCOMPS];
    int restoff;       // where the file's component begins (the text's end when none)
};

bool split(const char *text, pathend flag, splitpath &sp)
{
    size_t tl = strlen(text);
    if (tl >= sizeof sp.buf)
        return false;
    memcpy(sp.buf, text, tl + 1);
    size_t start = 0;
    if (strchr(sp.buf, ':')) {
        size_t d = strcspn(sp.buf, "/:");
        memset(sp.buf, '/', d);
        start = d + 1;
    }
    sp.absolute = sp.buf[start] == '/';
    sp.n = 0;
    sp.restoff = static_cast<int>(tl);
    const char *p = sp.buf;
    for (;;) {
        while (delimiter(*p))
            p++;
        if (!*p)
            return true;
        size_t l = strcspn(p, "/:");
        if (flag == PATH_FILE && !p[l]) {
            sp.restoff = static_cast<int>(p - sp.buf);
            return true;
        }
        if (sp.n == MAXCOMPS)
            return false;
        sp.off[sp.n] = static_cast<int>(p - sp.buf);
        sp.len[sp.n] = static_cast<int>(l);
        sp.n++;
        p += l;
    }
}

bool isimage(const char *host, const unsigned char *rec)
{
    if ((rec[DE_ATTR] & (ATTR_CLOSED | ATTR_KIND)) != (ATTR_CLOSED | KIND_FILE))
        return false;
    size_t size = rec[DE_SIZE] | rec[DE_SIZE + 1] << 8 | rec[DE_SIZE + 2] << 16 |
                  static_cast<size_t>(rec[DE_SIZE + 3]) << 24;
    return imageformatof(host, size) != nullptr;
}

// An image matches by its record name, or by name '.' type ("GAME.D64").
bool imagematches(const unsigned char *rec, const char *pattern)
{
    char name[DE_NAMESIZE + 1] = {};
    char full[DE_NAMESIZE + DE_TYPESIZE + 2] = {};
    memcpy(name, rec + DE_NAME, DE_NAMESIZE);
    snprintf(full, sizeof full, "%s.%.3s", name, reinterpret_cast<const char *>(rec + DE_TYPE));
    return matchname(name, pattern) || matchname(full, pattern);
}

// Searches dir for component i: a directory, or (when images) an image; the
// first in host order wins. Appends its host name to dir; 0 none, 1 a
// directory, 2 an image.
int component(splitpath &sp, int i, char (&dir)[FULLPATH], bool images)
{
    dirhandle d(dir);
    if (!d)
        return 0;
    char pattern[NAMELEN + 1];
    char type[TYPELEN + 1];
    char mode;
    convertfilename(sp.buf + sp.off[i], '/', pattern, type, &mode);
    const char *host = nullptr;
    unsigned char rec[DIRENTRY];
    while (nextentry(d, host, rec)) {
        int kind = 0;
        if ((rec[DE_ATTR] & (ATTR_CLOSED | KIND_DIR)) == (ATTR_CLOSED | KIND_DIR)) {
            rec[DE_SIZE] = 0;
            if (matchname(reinterpret_cast<const char *>(rec + DE_NAME), pattern))
                kind = 1;
        } else if (images && isimage(host, rec) && imagematches(rec, pattern)) {
            kind = 2;
        }
        if (!kind)
            continue;
        size_t n = strlen(dir);
        if (n + strlen(host) + 2 > static_cast<size_t>(PATHMAX))
            return 0;
        snprintf(dir + n, sizeof dir - n, kind == 1 ? "%s/" : "%s", host);
        return kind;
    }
    return 0;
}

// Turns the first component (a "..") into separators, which resolution skips
// and which keep a relative path relative.
void dropfirst(char *text, const splitpath &sp)
{
    memset(text + sp.off[0], ':', static_cast<size_t>(sp.len[0]));
}

} // namespace

void image_reset()
{
    mounted[0] = 0;
    mountedsize = 0;
    image_buffers_reset();
    live_image("");
}

int image_locate(char *text, pathend flag, imageloc &loc, bool *left)
{
    splitpath sp;
    loc.path[0] = 0;
    loc.rest = text + strlen(text);
    if (!split(text, flag, sp))
        return LOC_HOST;
    loc.rest = text + sp.restoff;
    if (!sp.absolute && mounted[0]) {
        if (sp.n == 0) {
            snprintf(loc.path, sizeof loc.path, "%s", mounted);
            struct stat st;
            if (hostlstat(mounted, &st) != 0 || !S_ISREG(st.st_mode) ||
                static_cast<size_t>(st.st_size) != mountedsize)
                return LOC_GONE;
            return LOC_IMAGE;
        }
        if (sp.len[0] != 2 || memcmp(sp.buf + sp.off[0], "..", 2) != 0)
            return LOC_NODIR;
        // The image's parent is the host directory that holds it: the rest
        // resolves from the working directory.
        dropfirst(text, sp);
        if (left)
            *left = true;
        if (!split(text, flag, sp))
            return LOC_HOST;
        loc.rest = text + sp.restoff;
    }
    if (sp.n == 0)
        return LOC_HOST;
    char dir[FULLPATH] = {};
    if (sp.absolute)
        snprintf(dir, sizeof dir, "/");
    for (int i = 0; i < sp.n; i++) {
        bool last = i == sp.n - 1;
        int kind = component(sp, i, dir, last);
        if (kind == 2) {
            snprintf(loc.path, sizeof loc.path, "%s", dir);
            return LOC_IMAGE;
        }
        if (kind != 1)
            return LOC_HOST;
    }
    return LOC_HOST;
}

bool image_read(const char *path, diskimage &img)
{
    int fd = hostopen(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    const imageformat *f = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        f = imageformatof(base, static_cast<size_t>(st.st_size));
    bool ok = f && readall(fd, img, f);
    int saved = errno;
    close(fd);
    if (!ok) {
        errno = f ? saved : ENODEV;
        return false;
    }
    return true;
}
