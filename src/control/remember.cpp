// remember.cpp: the place the client stood in at the end, entered again at the
// next start (--remember).
//
// The file holds two lines, "directory PATH" and "image NAME" (NAME empty in
// a host directory), PATH as the served tree names it. It is opened before the
// server confines itself and kept open, so that the end can write it wherever
// it lies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "control/control.h"
#include "control/swap.h"
#include "host/hostfs.h"
#include "image/image.h"
#include "link/log.h"
#include "names/path.h"

namespace {

int statefd = -1;

} // namespace

bool remember_open(const char *path)
{
    statefd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    return statefd >= 0;
}

void remember_restore()
{
    if (statefd < 0)
        return;
    char text[2 * FULLPATH + 32];
    ssize_t n = pread(statefd, text, sizeof text - 1, 0);
    if (n <= 0)
        return;
    text[n] = 0;
    char dir[FULLPATH] = {}, image[FULLPATH] = {};
    const char *d = strstr(text, "directory ");
    const char *i = strstr(text, "\nimage ");
    if (d != text || !i)
        return;
    size_t dl = static_cast<size_t>(i - (d + 10));
    if (dl >= sizeof dir)
        return;
    memcpy(dir, d + 10, dl);
    snprintf(image, sizeof image, "%s", i + 7);
    size_t il = strcspn(image, "\n");
    image[il] = 0;
    char path[FULLPATH];
    if (place_join("/", dir, path, sizeof path) != PLACE_OK || strchr(image, '/')) {
        fprintf(lf, "Remembered \"%s\" is outside the served tree; not entered.\n", quoted(dir).text);
        return;
    }
    if (hostchdir(path) != 0) {
        fprintf(lf, "Remembered \"%s\" is gone; not entered.\n", quoted(path).text);
        return;
    }
    char full[2 * FULLPATH + 2];
    size_t pl = strlen(path);
    snprintf(full, sizeof full, "%s%s%s", path, pl && path[pl - 1] == '/' ? "" : "/", image);
    if (image[0] && !place_notimage(full) && image_enter(image))
        fprintf(lf, "Remembered \"%s\".\n", quoted(full).text);
    else
        fprintf(lf, "Remembered \"%s\".\n", quoted(path).text);
    // The client's first status line is the one a fresh start gives.
    seterror(ST_IDENTIFY, 0);
}

void remember_save()
{
    if (statefd < 0)
        return;
    char here[FULLPATH];
    if (!place_here(here, sizeof here))
        return;
    char text[2 * FULLPATH + 32];
    int n = snprintf(text, sizeof text, "directory %s\nimage %s\n", here, mounted);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof text)
        return;
    if (pwrite(statefd, text, static_cast<size_t>(n), 0) == n && ftruncate(statefd, n) == 0)
        fdatasync(statefd);
}
