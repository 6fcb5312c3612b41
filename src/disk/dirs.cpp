// dirs.cpp: the disk commands that name files and directories: each finds
// its volume once and calls through the volume's table.
#include "disk/dirs.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "host/hostfs.h"
#include "image/image.h"
#include "link/log.h"
#include "names/parse.h"
#include "names/path.h"
#include "volume/hostvol.h"

void do_chdir(char *path)
{
    // Changing directory is the one request that may move between kinds, so
    // the image decides first whether the path enters, stays in or leaves it.
    if (image_chdir(path))
        return;
    host_chdir(path);
}

void do_leave()
{
    if (image_leave())
        return;
    errtochannel15(hostchdir(".."));
    fprintf(lf, "Chdir \"..\"\n");
}

void do_where()
{
    // The path as the host user who started the server knows it; serving one
    // tree, as a path inside it, since nothing outside is served. An entered
    // image or tape is named after the host directory that holds it.
    char path[PATH_MAX + NAME_MAX + 2];
    if (hostfs_rootfd() >= 0) {
        snprintf(path, sizeof path, "/%s", hostfs_cwd());
    } else if (!getcwd(path, PATH_MAX)) {
        errtochannel15(1);
        return;
    }
    size_t n = strlen(path);
    if (n > 1 && path[n - 1] == '/')
        path[--n] = 0;
    if (mounted[0])
        n += static_cast<size_t>(snprintf(path + n, sizeof path - n, "%s%s", n > 1 ? "/" : "", mounted));
    fprintf(lf, "Current directory \"%s\"\n", quoted(path).text);
    // Ended as the clock's answer is, so that a client reads it as a line.
    path[n++] = '\r';
    setreply(reinterpret_cast<const unsigned char *>(path), static_cast<unsigned>(n));
}

bool do_sector(const char *cmd, unsigned len)
{
    volume v;
    const volops &ops = volume_here(v);
    return ops.sector && ops.sector(cmd, len);
}

void do_newdisk(char *cmd)
{
    volume v;
    const volops &ops = volume_here(v);
    if (ops.format)
        ops.format(cmd, v);
    else
        seterror(ST_UNKNOWN, 0);
}

void do_validate(char *cmd)
{
    volume v;
    const volops &ops = volume_here(v);
    if (ops.validate) {
        ops.validate(cmd, v);
        return;
    }
    // Nothing a host directory needs: the answer a drive gives a sound disk.
    seterror(ST_OK, 0);
    fprintf(lf, "Validate\n");
}

void do_mkdir(char *cmd)
{
    volume v;
    volume_ofcommand(cmd, v).mkdir(cmd, v);
}

void do_scratch(char *cmd, scratchwhat what)
{
    volume v;
    volume_ofcommand(cmd, v).scratch(cmd, what, v);
}
