// dirs.cpp: change, make and remove directory, and scratch files.
#include "disk/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "image/image.h"
#include "host/hostfs.h"
#include "link/log.h"
#include "names/index.h"
#include "names/parse.h"
#include "names/path.h"
#include "names/petscii.h"
#include "names/scan.h"

namespace {

// The client's name and type patterns for one search; the type is "*" where
// the command ignores types.
struct patterns {
    const char *name;
    const char *type;
};

// Whether an entry's record is the one a command looks for.
using sieve = entrysieve;

// Make directory: only a directory of that name counts as existing.
bool existingdir(const unsigned char *rec, const void *ctx)
{
    const patterns &p = *static_cast<const patterns *>(ctx);
    return (rec[DE_ATTR] & ATTR_KIND) == KIND_DIR && recordmatches(rec, p.name, p.type);
}

// Remove directory: a directory, never a symbolic link to one.
bool removabledir(const unsigned char *rec, const void *ctx)
{
    const patterns &p = *static_cast<const patterns *>(ctx);
    return (rec[DE_ATTR] & (ATTR_CLOSED | ATTR_KIND)) == (ATTR_CLOSED | KIND_DIR) &&
           (rec[DE_ATTR] & ATTR_DELETABLE) && recordmatches(rec, p.name, "*");
}

// Scratch: regular files and symbolic links (the link, not its target);
// devices, pipes and sockets lack the deletable bit.
bool scratchable(const unsigned char *rec, const void *ctx)
{
    const patterns &p = *static_cast<const patterns *>(ctx);
    return (rec[DE_ATTR] & ATTR_KIND) != KIND_DIR && (rec[DE_ATTR] & ATTR_DELETABLE) &&
           recordmatches(rec, p.name, p.type);
}

// Searches the directory dir ("" for the working directory) in host order and
// copies the host name of the first entry that passes into found. Returns 1
// found, 0 nothing passed, -1 the directory could not be opened (reported).
int search(const char *dir, sieve pass, const patterns &p, char (&found)[NAME_MAX + 1])
{
    dirhandle d(dir);
    if (!d) {
        dirfailure(dir);
        return -1;
    }
    return findentry(d, p.name, pass, &p, found) ? 1 : 0;
}

void append(char (&path)[FULLPATH], const char *text)
{
    size_t n = strlen(path);
    snprintf(path + n, sizeof path - n, "%s", text);
}

// Carries out a make directory whose path resolved; false when the target
// directory could not be opened, which ends the command without its log line.
bool makedir(char *cmd, char (&path)[FULLPATH])
{
    char type[TYPELEN + 1];
    char mode;
    convertfilename(cmd, ',', cmd, type, &mode);
    char host[NAME_MAX + 1];
    int found = search(path, existingdir, {cmd, "*"}, host);
    if (found < 0)
        return false;
    if (found) {
        append(path, host);
        seterror(ST_EXISTS, 0);
        return true;
    }
    size_t dirlen = strlen(path);
    appendhost(path, sizeof path, cmd);
    if (strpbrk(path + dirlen, "*?:="))
        seterror(ST_BADNAME, 0);
    else
        errtochannel15(hostmkdir(path, 0777));
    return true;
}

} // namespace

void do_chdir(char *path)
{
    if (image_chdir(path))
        return;
    char dir[PATHMAX] = {};
    if (!resolv_path(path, dir, 1)) {
        seterror(ST_NOPATH, 0);
        fprintf(lf, "No such directory called \"%s\".\n", quoted(dir).text);
        return;
    }
    fprintf(lf, "Chdir to \"%s\".\n", quoted(dir).text);
    errtochannel15(hostchdir(dir));
}

void do_mkdir(char *cmd)
{
    if (image_mkdir(cmd))
        return;
    char path[FULLPATH] = {};
    if (!strchr(cmd, ':'))
        seterror(ST_NOCOLON, 0);
    else if (!resolv_path(cmd, path, 0))
        seterror(ST_NOPATH, 0);
    else if (!makedir(cmd, path))
        return;
    if (!cmd[0])
        seterror(ST_NONAME, 0);
    fprintf(lf, "Mkdir \"%s\".\n", quoted(path).text);
}

void do_scratch(char *cmd, int flag)
{
    if (image_scratch(cmd, flag))
        return;
    char path[FULLPATH] = {};
    char type[TYPELEN + 1] = {};
    char host[NAME_MAX + 1];
    int found = 0;
    if (!strchr(cmd, ':')) {
        seterror(ST_NOCOLON, 0);
    } else if (!resolv_path(cmd, path, 0)) {
        seterror(ST_NOPATH, 0);
    } else {
        char mode;
        convertfilename(cmd, '=', cmd, type, &mode);
        if (!type[0])
            snprintf(type, sizeof type, "*");
        found = search(path, flag ? removabledir : scratchable, {cmd, type}, host);
        if (found < 0)
            return;
        if (!found)
            seterror(ST_SCRATCHED, 0);
    }
    if (found) {
        char dir[FULLPATH];
        snprintf(dir, sizeof dir, "%s", path);
        append(path, host);
        int r = flag ? hostrmdir(path) : hostunlink(path);
        int saved = errno;
        if (r == 0)
            index_removed(dir, host);
        errno = saved;
        errtochannel15(r);
    } else {
        // What the client asked for, as the host would have spelt it.
        appendhost(path, sizeof path, cmd);
        if (!flag) {
            append(path, ",");
            appendhost(path, sizeof path, type);
        }
    }
    if (!cmd[0])
        seterror(ST_NONAME, 0);
    fprintf(lf, flag ? "Rmdir \"%s\"\n" : "Rm \"%s\"\n", quoted(path).text);
}
