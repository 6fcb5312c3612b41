// copy.cpp: rename and copy, on host directories and inside images alike,
// and copies between the two.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "disk/dirs.h"
#include "host/hostfs.h"
#include "link/log.h"
#include "names/parse.h"
#include "names/path.h"

namespace {

// The most sources one copy joins.
constexpr int MAXSOURCES = 8;
constexpr int TEXTBUF = 256;

// Finds where text (a command's path and names) leads. For a host directory
// the directory is resolved into v.loc.path; either way v.loc.rest points at
// the names after the path. False with the status set when the path leads
// nowhere, and, for a change, when the host is served read-only.
bool placeof(char *text, bool change, volume &v, const volops *&ops)
{
    ops = &volume_ofcommand(text, v);
    if (v.kind == volkind::host) {
        if (!resolv_path(text, v.loc.path, PATH_FILE)) {
            seterror(ST_NOPATH, 0);
            return false;
        }
        v.loc.rest = text;
        if (change && hostfs_isreadonly()) {
            seterror(ST_WRITEPROTECT, 0);
            return false;
        }
        return true;
    }
    if (v.where != LOC_IMAGE) {
        seterror(v.where == LOC_GONE ? ST_NOTREADY : ST_NOPATH, 0);
        return false;
    }
    return true;
}

// A new name: not empty (34) and no pattern (33). Any type given is dropped.
bool newnameok(const char *text, char (&name)[NAMELEN + 1])
{
    char type[TYPELEN + 1];
    char mode;
    convertfilename(text, ',', name, type, &mode);
    if (!name[0]) {
        seterror(ST_NONAME, 0);
        return false;
    }
    if (strpbrk(name, "*?")) {
        seterror(ST_BADNAME, 0);
        return false;
    }
    return true;
}

// Takes what follows the '=' after the colon out of cmd into right, so that
// the path before the colon resolves alone and the sources' own paths are
// not read as part of it; newtext gets the new name as the client gave it.
// False when there is no '='.
bool splitnames(char *cmd, char (&newtext)[TEXTBUF], char (&right)[TEXTBUF])
{
    char *colon = strchr(cmd, ':');
    char *eq = strchr(colon, '=');
    snprintf(right, sizeof right, "%s", eq ? eq + 1 : "");
    if (eq)
        *eq = 0;
    snprintf(newtext, sizeof newtext, "%s", colon + 1);
    return eq != nullptr;
}

// Both sides of the '=' are needed (34).
bool bothnames(bool haseq, const char *rest, const char *right)
{
    if (haseq && rest[0] && right[0])
        return true;
    seterror(ST_NONAME, 0);
    return false;
}

// A rename moves nothing between directories: a '/' in OLD could only be a
// path, and the name before it is not what the client meant (33).
bool oldnameok(const char *text)
{
    if (!strchr(text, '/'))
        return true;
    seterror(ST_BADNAME, 0);
    return false;
}

// Everything of one copy that must be let go at its end.
struct copyjob {
    copysource src[MAXSOURCES];
    int nsrc = 0;
    long total = 0;
    ~copyjob()
    {
        for (int i = 0; i < nsrc; i++)
            if (src[i].f)
                fclose(src[i].f);
    }
};

// Opens the source named by text, which carries a path of its own when it
// has a colon and is otherwise in the current directory: each name of a copy
// is read on its own, as a drive reads it, not in the new file's directory.
bool opensource(const char *text, copyjob &job)
{
    if (job.nsrc == MAXSOURCES) {
        seterror(ST_BADNAME, 0);
        return false;
    }
    char where[2 * TEXTBUF];
    snprintf(where, sizeof where, strchr(text, ':') ? "C%s" : "C:%s", text);
    volume v;
    const volops *ops;
    // A read-only host still lends its files to a copy elsewhere.
    if (!placeof(where, false, v, ops))
        return false;
    copysource &s = job.src[job.nsrc];
    if (!ops->copyout(v, v.loc.rest, s))
        return false;
    job.nsrc++;
    job.total += s.size;
    return true;
}

// Moves every source, in order, into the new file.
bool pour(copyjob &job, FILE *to)
{
    char buf[8192];
    for (int i = 0; i < job.nsrc; i++) {
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, job.src[i].f)) > 0)
            if (fwrite(buf, 1, n, to) != n)
                return false;
        if (ferror(job.src[i].f))
            return false;
    }
    return true;
}

} // namespace

void do_rename(char *cmd)
{
    if (!strchr(cmd, ':')) {
        seterror(ST_NOCOLON, 0);
        return;
    }
    volume v;
    const volops *ops;
    char newtext[TEXTBUF], oldtext[TEXTBUF];
    bool haseq = splitnames(cmd, newtext, oldtext);
    char name[NAMELEN + 1];
    if (bothnames(haseq, newtext, oldtext) && oldnameok(oldtext) && placeof(cmd, true, v, ops) &&
        newnameok(v.loc.rest, name))
        ops->rename(v, name, oldtext);
    fprintf(lf, "Rename \"%s\" to \"%s\"\n", quoted(oldtext).text, quoted(newtext).text);
}

void do_copy(char *cmd)
{
    char *colon = strchr(cmd, ':');
    if (!colon) {
        seterror(ST_NOCOLON, 0);
        return;
    }
    volume v;
    const volops *ops = nullptr;
    char newtext[TEXTBUF], list[TEXTBUF];
    bool haseq = splitnames(cmd, newtext, list);
    char name[NAMELEN + 1];
    bool ok = bothnames(haseq, newtext, list) && placeof(cmd, true, v, ops) && newnameok(v.loc.rest, name);
    char shown[TEXTBUF];
    snprintf(shown, sizeof shown, "%s", list);
    copyjob job;
    char *parts[MAXSOURCES + 1];
    int n = ok ? splitlist(list, parts, MAXSOURCES + 1) : 0;
    for (int i = 0; ok && i < n; i++) {
        if (!parts[i][0]) {
            seterror(ST_NONAME, 0);
            ok = false;
        } else {
            ok = opensource(parts[i], job);
        }
    }
    // A relative file's records join no other file.
    for (int i = 0; ok && i < job.nsrc; i++) {
        if (job.src[i].reclen && job.nsrc > 1) {
            seterror(ST_FILETYPE, 0);
            ok = false;
        }
    }
    copytarget t;
    if (ok)
        ok = ops->copyin(v, name, job.src[0], job.total, t);
    if (ok && pour(job, t.f)) {
        if (ops->copyend(t, true))
            seterror(ST_OK, 0);
    } else if (ok) {
        // The status is the failed read's or write's, not the clean-up's.
        int saved = errno;
        ops->copyend(t, false);
        errno = saved;
        errtochannel15(1);
    }
    fprintf(lf, "Copy \"%s\" to \"%s\"\n", quoted(shown).text, quoted(newtext).text);
}
