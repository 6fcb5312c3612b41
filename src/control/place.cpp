// place.cpp: where the client stands, paths of the served tree, and the files
// that leaving a place would cut.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "control/control.h"
#include "host/hostfs.h"
#include "image/format.h"
#include "image/image.h"
#include "image/tape.h"
#include "link/live.h"
#include "names/petscii.h"

bool place_here(char *out, size_t size)
{
    int n;
    if (hostfs_rootfd() >= 0) {
        n = snprintf(out, size, "/%s", hostfs_cwd());
    } else {
        if (!getcwd(out, size))
            return false;
        size_t l = strlen(out);
        n = l > 1 ? snprintf(out + l, size - l, "/") + static_cast<int>(l) : static_cast<int>(l);
    }
    return n > 0 && static_cast<size_t>(n) < size;
}

int place_join(const char *base, const char *rel, char *out, size_t size)
{
    // Cleaned as the served tree's paths are. Serving the whole host, ".."
    // at "/" stays there as the kernel's does; serving one tree, a climb
    // above its top leads out of it.
    if (size < 2)
        return PLACE_LONG;
    bool above = false;
    out[0] = '/';
    if (!hostfs_clean(base[0] == '/' ? base + 1 : base, rel, out + 1, size - 1, &above))
        return PLACE_LONG;
    if (above && hostfs_rootfd() >= 0)
        return PLACE_OUTSIDE;
    // A file's path ends where its name does.
    size_t n = strlen(out), rl = strlen(rel);
    if (n > 1 && (rl == 0 || rel[rl - 1] != '/'))
        out[n - 1] = 0;
    return PLACE_OK;
}

const char *place_notimage(const char *path)
{
    struct stat st;
    if (hostlstat(path, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? "missing" : strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (!S_ISREG(st.st_mode))
        return "no regular file";
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    size_t size = static_cast<size_t>(st.st_size);
    if (!imageformatof(base, size) && !tape_accepted(base, size))
        return "no disk image";
    return nullptr;
}

bool place_openfile(int &ch, char *name, size_t size)
{
    for (int c = 0; c < CMDCHANNEL; c++) {
        if (channelmode[c] != MODE_FILE && !image_isbuffer(c))
            continue;
        char opened[LIVE_NAME];
        uint64_t done;
        live_channel(c, opened, done);
        name[0] = 0;
        appendhost(name, size, opened);
        ch = c;
        return true;
    }
    return false;
}
