// path.cpp: resolution of client paths to host directories.
#include "names/path.h"

#include <cstdio>
#include <cstring>

#include "names/index.h"
#include "names/parse.h"
#include "names/petscii.h"
#include "names/scan.h"

namespace {

bool delimiter(char c)
{
    return c == '/' || c == ':';
}

// Appends len bytes of text (converted to host characters when convert is
// set) and a '/' to out, which holds outlen characters; false, leaving out
// alone, when the result would not fit the 999-character limit.
bool appendcomponent(char *out, size_t &outlen, const char *text, size_t len, bool convert)
{
    char b[2];
    size_t host = len;
    for (size_t i = 0; convert && i < len; i++)
        host += hostchar(static_cast<unsigned char>(text[i]), b) - 1;
    if (host + outlen + 2 > static_cast<size_t>(PATHMAX))
        return false;
    for (size_t i = 0; i < len; i++) {
        size_t n = convert ? hostchar(static_cast<unsigned char>(text[i]), b) : 1;
        if (!convert)
            b[0] = text[i];
        memcpy(out + outlen, b, n);
        outlen += n;
    }
    out[outlen++] = '/';
    out[outlen] = 0;
    return true;
}

// A drive prefix such as "0:" or "CD:" says nothing about directories: when
// the path holds a ':', everything before the first '/' or ':' becomes
// separators. Gives back where the path proper starts.
size_t dropprefix(char *path)
{
    if (!strchr(path, ':'))
        return 0;
    size_t d = strcspn(path, "/:");
    memset(path, '/', d);
    return d + 1;
}

// A subdirectory, never a symbolic link to one, whose name matches the pattern ctx.
bool subdirmatch(const unsigned char *rec, const void *ctx)
{
    return (rec[DE_ATTR] & (ATTR_CLOSED | ATTR_KIND)) == (ATTR_CLOSED | KIND_DIR) &&
           recordmatches(rec, static_cast<const char *>(ctx), "*");
}

// Searches the directory out for the first subdirectory (never a symbolic
// link) whose name matches the component comp; 1 with its host name in host,
// 0 when none matches, -1 when out cannot be opened (reported).
int findcomponent(const char *out, const char *comp, char (&host)[NAME_MAX + 1])
{
    dirhandle dir(out);
    if (!dir) {
        dirfailure(out);
        return -1;
    }
    // A ':' within the component's text restarts the pattern.
    char pattern[NAMELEN + 1];
    char type[TYPELEN + 1];
    char mode;
    convertfilename(comp, '/', pattern, type, &mode);

    return findentry(dir, pattern, subdirmatch, pattern, host) ? 1 : 0;
}

} // namespace

int resolv_path(char *path, char *out, pathend flag)
{
    size_t start = dropprefix(path);
    bool absolute = path[start] == '/';
    size_t outlen = 0;
    if (absolute)
        out[outlen++] = '/';
    out[outlen] = 0;

    // The walk starts at position 0: the prefix, now separators, is skipped.
    bool found = absolute;
    char *p = path;
    for (;;) {
        while (delimiter(*p))
            p++;
        if (!*p) {
            if (flag == PATH_FILE)
                path[0] = 0;
            return found ? 1 : 0;
        }
        char *comp = p;
        char *end = comp + strcspn(comp, "/:");
        if (flag == PATH_FILE && !*end) {
            // The last component is the caller's: never searched for.
            memmove(path, comp, strlen(comp) + 1);
            return 1;
        }

        char host[NAME_MAX + 1];
        int r = findcomponent(out, comp, host);
        if (r < 0)
            return 0;
        found = r == 1;
        // The matched host name in full, or the literal rest of the whole path.
        bool fits = found ? appendcomponent(out, outlen, host, strlen(host), false)
                          : appendcomponent(out, outlen, comp, strlen(comp), true);
        if (!fits || !found)
            return 0;
        p = end;
    }
}
