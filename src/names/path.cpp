// path.cpp: resolution of client paths to host directories.
#include "names/path.h"

#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "link/log.h"
#include "names/parse.h"
#include "names/petscii.h"
#include "names/scan.h"

namespace {

bool delimiter(char c)
{
    return c == '/' || c == ':';
}

// Step 8: appends len bytes of text (converted to host characters when
// convert is set) and a '/' to out, which holds outlen characters; false,
// leaving out alone, when the result would not fit the 999-character limit.
bool appendcomponent(char *out, size_t &outlen, const char *text, size_t len, bool convert)
{
    if (len + outlen + 2 > static_cast<size_t>(PATHMAX))
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out[outlen + i] = static_cast<char>(convert ? c64toascii[c] : c);
    }
    outlen += len;
    out[outlen++] = '/';
    out[outlen] = 0;
    return true;
}

} // namespace

int resolv_path(char *path, char *out, int flag)
{
    // 1. The prefix up to the first '/' or ':' vanishes into separators.
    size_t start = 0;
    if (strchr(path, ':')) {
        size_t d = strcspn(path, "/:");
        memset(path, '/', d);
        start = d + 1;
    }

    // 2. Absolute test.
    bool found = path[start] == '/';
    size_t outlen = 0;
    if (found)
        out[outlen++] = '/';
    out[outlen] = 0;

    // 3. The walk starts at position 0, so the overwritten prefix is skipped.
    char *p = path;
    for (;;) {
        while (delimiter(*p))
            p++;
        if (!*p) {
            if (!flag)
                path[0] = 0;
            return found ? 1 : 0;
        }
        char *comp = p;
        char *end = comp + strcspn(comp, "/:");
        if (!flag && !*end) {
            // The last component is the caller's: never searched for.
            memmove(path, comp, strlen(comp) + 1);
            return 1;
        }

        dirhandle dir(out);
        if (!dir) {
            dirfailure(out);
            return 0;
        }
        // A ':' within the component's text restarts the pattern.
        char pattern[NAMELEN + 1];
        char type[TYPELEN + 1];
        char mode;
        convertfilename(comp, '/', pattern, type, &mode);

        found = false;
        const char *host = nullptr;
        unsigned char rec[DIRENTRY];
        while (nextentry(dir, host, rec)) {
            // Directories only: a symbolic link (kind 4) is never entered by name.
            if ((rec[DE_ATTR] & (ATTR_CLOSED | KIND_DIR)) != (ATTR_CLOSED | KIND_DIR))
                continue;
            rec[DE_SIZE] = 0;
            if (matchname(reinterpret_cast<const char *>(rec + DE_NAME), pattern)) {
                found = true;
                break;
            }
        }
        // The matched host name in full, or the literal rest of the whole path.
        bool fits = found ? appendcomponent(out, outlen, host, strlen(host), false)
                          : appendcomponent(out, outlen, comp, strlen(comp), true);
        dir.close();
        if (!fits || !found)
            return 0;
        p = end;
    }
}
