// hostdirs.cpp: the disk commands in a host directory: change, make and
// remove directory, scratch, rename, and the host's halves of a copy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "host/hostfs.h"
#include "host/replace.h"
#include "link/log.h"
#include "names/index.h"
#include "names/parse.h"
#include "names/path.h"
#include "names/petscii.h"
#include "names/scan.h"
#include "names/wrapped.h"
#include "volume/hostrecords.h"
#include "volume/hostvol.h"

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

// A scratch with --like-a-drive, in the directory path its text resolved
// to: every file any of its names ("A,B=S,C*") selects goes, as on a drive,
// and the count is the answer; one log line for each file removed. False,
// with nothing done but cmd cut at its first comma, when the first name is
// empty: that is answered as without the option.
bool scratchevery(char *cmd, char (&path)[FULLPATH])
{
    char *parts[SCRATCHNAMES];
    int n = splitlist(cmd, parts, SCRATCHNAMES);
    char names[SCRATCHNAMES][NAMELEN + 1], types[SCRATCHNAMES][TYPELEN + 1];
    for (int i = 0; i < n; i++) {
        char mode;
        convertfilename(parts[i], '=', names[i], types[i], &mode);
        if (!types[i][0])
            snprintf(types[i], sizeof types[i], "*");
    }
    if (!names[0][0])
        return false;
    const size_t dirlen = strlen(path);
    char dir[FULLPATH];
    snprintf(dir, sizeof dir, "%s", path);
    int count = 0;
    // The files go a batch at a time, each batch found by a pass of its own,
    // so that no pass reads a directory it is removing entries from.
    constexpr int BATCH = 16;
    for (bool more = true; more;) {
        char batch[BATCH][NAME_MAX + 1];
        int got = 0;
        {
            dirhandle d(dir);
            if (!d) {
                dirfailure(dir);
                return true;
            }
            const char *host;
            unsigned char rec[DIRENTRY];
            while (got < BATCH && nextentry(d, host, rec)) {
                bool named = false;
                for (int i = 0; i < n && !named; i++) {
                    patterns p{names[i], types[i]};
                    named = scratchable(rec, &p);
                }
                if (named)
                    snprintf(batch[got++], sizeof batch[0], "%s", host);
            }
        }
        more = got == BATCH;
        for (int k = 0; k < got; k++) {
            size_t len = strnlen(batch[k], NAME_MAX);
            memcpy(path + dirlen, batch[k], len); // a directory path and one host name fit
            path[dirlen + len] = 0;
            if (hostunlink(path) != 0) {
                errtochannel15(1);
                fprintf(lf, "Rm \"%s\"\n", quoted(path).text);
                return true;
            }
            index_removed(dir, batch[k]);
            fprintf(lf, "Rm \"%s\"\n", quoted(path).text);
            count++;
        }
    }
    seterror(ST_SCRATCHED, count);
    if (count)
        return true;
    // Nothing went: what the client asked for, as the host would have spelt it.
    for (int i = 0; i < n; i++) {
        path[dirlen] = 0;
        appendhost(path, sizeof path, names[i]);
        append(path, ",");
        appendhost(path, sizeof path, types[i]);
        fprintf(lf, "Rm \"%s\"\n", quoted(path).text);
    }
    return true;
}

} // namespace

void host_chdir(char *path)
{
    char dir[PATHMAX] = {};
    if (!resolv_path(path, dir, PATH_DIR)) {
        seterror(ST_NOPATH, 0);
        fprintf(lf, "No such directory called \"%s\".\n", quoted(dir).text);
        return;
    }
    fprintf(lf, "Chdir to \"%s\".\n", quoted(dir).text);
    errtochannel15(hostchdir(dir));
}

void host_mkdir(char *cmd, const volume &)
{
    char path[FULLPATH] = {};
    if (!strchr(cmd, ':'))
        seterror(ST_NOCOLON, 0);
    else if (!resolv_path(cmd, path, PATH_FILE))
        seterror(ST_NOPATH, 0);
    else if (!makedir(cmd, path))
        return;
    if (!cmd[0])
        seterror(ST_NONAME, 0);
    fprintf(lf, "Mkdir \"%s\".\n", quoted(path).text);
}

void host_scratch(char *cmd, scratchwhat what, const volume &)
{
    bool flag = what == SCRATCH_DIRS;
    char path[FULLPATH] = {};
    char type[TYPELEN + 1] = {};
    char host[NAME_MAX + 1];
    int found = 0;
    if (!strchr(cmd, ':')) {
        seterror(ST_NOCOLON, 0);
    } else if (!resolv_path(cmd, path, PATH_FILE)) {
        seterror(ST_NOPATH, 0);
    } else if (likeadrive && !flag && scratchevery(cmd, path)) {
        return;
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

// ---------------------------------------------------------------- rename and copy

namespace {

// Rename and copy see files, directories and links alike by name; "." and
// ".." are no names a client gives a file.
bool namedentry(const unsigned char *rec, const void *ctx)
{
    const patterns &p = *static_cast<const patterns *>(ctx);
    const char *n = reinterpret_cast<const char *>(rec + DE_NAME);
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
        return false;
    return (rec[DE_ATTR] & ATTR_CLOSED) && recordmatches(rec, p.name, p.type);
}

// The part of a host name that carries its type: from the separator on,
// where the record's type came from (',' always, '.' for anything but a
// directory), or "" when there is none.
const char *typesuffix(const char *host, bool isdir)
{
    const char *split = nullptr;
    for (const char *c = host + 1; *c; c++)
        if (*c == ',' || (*c == '.' && !isdir))
            split = c;
    return split ? split : "";
}

// The host name a client name gets: NAME followed by suffix, in host characters.
bool hostnameof(const char *name, const char *suffix, char (&out)[NAME_MAX + 1])
{
    out[0] = 0;
    appendhost(out, sizeof out, name);
    size_t n = strlen(out);
    if (n + strlen(suffix) >= sizeof out)
        return false;
    memcpy(out + n, suffix, strlen(suffix) + 1);
    return !strpbrk(out, "*?:=/");
}

} // namespace

bool host_exists(const volume &v, const char *name)
{
    char host[NAME_MAX + 1];
    return search(v.loc.path, namedentry, {name, "*"}, host) > 0;
}

namespace {

// The first entry in directory order that the client's name (a pattern, with
// or without a type) selects: its host name and its path. False with the
// status set (62 when there is none).
bool firstnamed(const volume &v, const char *name, char (&host)[NAME_MAX + 1], char (&path)[FULLPATH])
{
    char pat[NAMELEN + 1], type[TYPELEN + 1];
    char mode;
    convertfilename(name, ',', pat, type, &mode);
    if (!type[0])
        snprintf(type, sizeof type, "*");
    int found = search(v.loc.path, namedentry, {pat, type}, host);
    if (found <= 0) {
        if (found == 0)
            seterror(ST_NOTFOUND, 0);
        return false;
    }
    snprintf(path, sizeof path, "%s", v.loc.path);
    append(path, host);
    return true;
}

} // namespace

void host_rename(const volume &v, const char *newname, const char *oldname)
{
    char old[NAME_MAX + 1], from[FULLPATH], to[FULLPATH];
    if (!firstnamed(v, oldname, old, from))
        return;
    if (host_exists(v, newname)) {
        seterror(ST_EXISTS, 0);
        return;
    }
    // A wrapped file's name is in its header, which a rename of the host
    // file leaves as it is.
    if (wrappedfile(from)) {
        seterror(ST_WRITEPROTECT, 0);
        return;
    }
    struct stat st;
    bool isdir = hostlstat(from, &st) == 0 && S_ISDIR(st.st_mode);
    char host[NAME_MAX + 1];
    if (!hostnameof(newname, typesuffix(old, isdir), host)) {
        seterror(ST_BADNAME, 0);
        return;
    }
    snprintf(to, sizeof to, "%s", v.loc.path);
    append(to, host);
    // A host name that differs only where the client cannot see (the case of
    // a type, say) still must not be taken over.
    if (hostlstat(to, &st) == 0) {
        seterror(ST_EXISTS, 0);
        return;
    }
    if (hostrename(from, to) != 0) {
        errtochannel15(1);
        return;
    }
    // The new name is on stable storage before the rename is answered, as a
    // saved file's name is at its close: a client that saves under a name of
    // its own and renames the file into place must not lose that step.
    int dirfd = hostopen(v.loc.path[0] ? v.loc.path : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool synced = dirfd >= 0 && hostsyncdir(dirfd) == 0;
    int saved = errno;
    if (dirfd >= 0)
        close(dirfd);
    errno = saved;
    errtochannel15(synced ? 0 : 1);
}

bool host_copyout(const volume &v, const char *name, copysource &src)
{
    char host[NAME_MAX + 1], path[FULLPATH];
    if (!firstnamed(v, name, host, path))
        return false;
    struct stat st;
    if (hoststat(path, &st) != 0) {
        errtochannel15(1);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        seterror(ST_FILETYPE, 0);
        return false;
    }
    src.f = hostfopen(path, "rb");
    if (!src.f) {
        errtochannel15(1);
        return false;
    }
    unsigned char rec[DIRENTRY] = {};
    createdirentry(host, st, rec);
    size_t n = 0;
    while (n < TYPELEN && n < DE_TYPESIZE && rec[DE_TYPE + n])
        n++;
    memcpy(src.type, rec + DE_TYPE, n);
    src.type[n] = 0;
    snprintf(src.suffix, sizeof src.suffix, "%s", typesuffix(host, false));
    src.size = static_cast<long>(st.st_size);
    // A wrapped file gives its data, as a file of the type it wraps; a
    // relative one its records, with its record length.
    int wrap = wrappedopen(src.f, path);
    if (wrap == WRAP_REL) {
        unsigned char h[WRAPHEADER];
        if (fread(h, 1, sizeof h, src.f) != sizeof h || h[WRAPHEADER - 1] == 0 || h[WRAPHEADER - 1] == 0xFF) {
            fclose(src.f);
            src.f = nullptr;
            seterror(ST_FILETYPE, 0);
            return false;
        }
        src.reclen = h[WRAPHEADER - 1];
        wrap = WRAP_DATA;
    }
    if (wrap == WRAP_DATA) {
        snprintf(src.type, sizeof src.type, "%s", wrappedtype(host));
        snprintf(src.suffix, sizeof src.suffix, ",");
        appendhost(src.suffix, sizeof src.suffix, src.type);
        src.size -= WRAPHEADER;
    }
    return true;
}

bool host_copyin(const volume &v, const char *name, const copysource &first, long, copytarget &t)
{
    char suffix[NAME_MAX + 1];
    // A relative file is kept only as a wrapped one, its header first.
    if (first.reclen && !wrapped_on) {
        seterror(ST_RELHOST, 0);
        return false;
    }
    if (first.reclen)
        snprintf(suffix, sizeof suffix, ".r00");
    else if (first.suffix[0])
        snprintf(suffix, sizeof suffix, "%s", first.suffix);
    else if (first.type[0]) {
        snprintf(suffix, sizeof suffix, ",");
        appendhost(suffix, sizeof suffix, first.type);
    } else
        suffix[0] = 0;
    if (!hostnameof(name, suffix, t.name)) {
        seterror(ST_BADNAME, 0);
        return false;
    }
    // As on a drive, a name is taken whatever its type.
    if (host_exists(v, name)) {
        seterror(ST_EXISTS, 0);
        return false;
    }
    char path[FULLPATH];
    snprintf(path, sizeof path, "%s", v.loc.path);
    append(path, t.name);
    struct stat st;
    if (hostlstat(path, &st) == 0) {
        seterror(ST_EXISTS, 0);
        return false;
    }
    t.dirfd = hostopen(v.loc.path[0] ? v.loc.path : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (t.dirfd < 0) {
        errtochannel15(1);
        return false;
    }
    t.f = newfile_open(t.dirfd, t.hidden);
    if (t.f && first.reclen) {
        unsigned char h[WRAPHEADER];
        relheader(name, first.reclen, h);
        if (fwrite(h, 1, sizeof h, t.f) != sizeof h) {
            newfile_end(t.f, t.dirfd, t.hidden, t.name, streamend::drop);
            t.f = nullptr;
            errno = EIO;
        }
    }
    if (!t.f) {
        int saved = errno;
        close(t.dirfd);
        t.dirfd = -1;
        errno = saved;
        errtochannel15(1);
        return false;
    }
    return true;
}

bool host_copyend(copytarget &t, bool keep)
{
    int end = newfile_end(t.f, t.dirfd, t.hidden, t.name, keep ? streamend::keep : streamend::drop);
    int saved = errno;
    t.f = nullptr;
    close(t.dirfd);
    t.dirfd = -1;
    if (!keep)
        return false;
    errno = saved;
    if (end == END_NOTDONE && errno == EEXIST)
        seterror(ST_EXISTS, 0);
    else if (end != END_OK)
        errtochannel15(1);
    return end == END_OK;
}
