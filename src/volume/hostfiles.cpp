// hostfiles.cpp: the open of a file in a host directory, which attaches a channel to a host file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "host/hostfs.h"
#include "host/replace.h"
#include "link/link.h"
#include "link/live.h"
#include "link/log.h"
#include "names/index.h"
#include "names/parse.h"
#include "names/path.h"
#include "names/petscii.h"
#include "names/scan.h"
#include "names/wrapped.h"
#include "image/records.h"
#include "volume/hostrecords.h"
#include "volume/hostvol.h"
#include "volume/volume.h"

namespace {

constexpr char MODE_WRITE_LETTER = 'W';

// Host names the client may not create: wildcards and the name syntax's own separators.
constexpr const char *BADHOSTCHARS = "*?:=";

// The patterns of one file search.
struct filepatterns {
    const char *name;
    const char *type;
};

// Directories and symbolic links, even links to files, are never opened as files.
bool regularmatch(const unsigned char *rec, const void *ctx)
{
    const filepatterns &p = *static_cast<const filepatterns *>(ctx);
    return (rec[DE_ATTR] & (ATTR_CLOSED | ATTR_KIND)) == (ATTR_CLOSED | KIND_FILE) &&
           recordmatches(rec, p.name, p.type);
}

// Looks in the open directory for the first regular file whose record matches
// name and type, in host order; copies its host name into host.
bool findfile(dirhandle &d, const char *name, const char *type, char (&host)[NAME_MAX + 1])
{
    filepatterns p{name, type};
    return findentry(d, name, regularmatch, &p, host);
}

// The host name of a new file: name ',' type, in host characters.
void newhostname(const char *name, const char *type, char (&host)[NAME_MAX + 1])
{
    host[0] = 0;
    appendhost(host, sizeof host, name);
    appendhost(host, sizeof host, ",");
    appendhost(host, sizeof host, type);
}

// The channel owns the stream from here on.
int attach(int ch, FILE *f, int reply)
{
    files[ch] = f;
    channelmode[ch] = MODE_FILE;
    errtochannel15(0);
    return reply;
}

// A replace writes aside and takes effect at the close; a plain save writes
// in place, so that every block it was answered for stays on disk.
int openforwrite(int ch, const char *dir, const char *host, const char *path, bool replace)
{
    if (replace) {
        FILE *f = replace_open(ch, path);
        if (!f) {
            errtochannel15(1);
            return REPLY_NOTHING;
        }
        return attach(ch, f, REPLY_WRITING);
    }
    int fd = hostopen(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        errtochannel15(1);
        return REPLY_NOTHING;
    }
    index_created(dir, host, fd);
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        // Without a stream the channel stays closed. The file that this open
        // created is removed again, so that a retry does not meet FILE EXISTS.
        int saved = errno;
        close(fd);
        hostunlink(path);
        errno = saved;
        errtochannel15(1);
        return REPLY_NOTHING;
    }
    plainsave(ch, path);
    return attach(ch, f, REPLY_WRITING);
}

int openforread(int ch, const char *path)
{
    FILE *f = hostfopen(path, "rb");
    if (!f) {
        errtochannel15(1);
        return REPLY_NOTHING;
    }
    // A wrapped file's data start after its header; a relative file has
    // records, which no stream gives, and is not found, as in an image.
    int wrap = wrappedopen(f, path);
    if (wrap == WRAP_REL) {
        fclose(f);
        seterror(ST_NOTFOUND, 0);
        return REPLY_NOTHING;
    }
    // The window's progress bar shows a load against the file's size.
    struct stat st;
    if (fstat(fileno(f), &st) == 0)
        live_total(ch, static_cast<uint64_t>(st.st_size - (wrap ? WRAPHEADER : 0)));
    return attach(ch, f, REPLY_OK);
}

} // namespace

int refusedir(const char *dir)
{
    // The status must come from opendir's error, which sending may overwrite.
    int saved = errno;
    sendb(REPLY_FAIL);
    errno = saved;
    dirfailure(dir);
    return REPLY_SENT;
}

int host_openfile(int ch, char *name, const volume &)
{
    // Decided on the name as received: '@0:NAME' replaces, '@NAME' does not.
    bool replace = name[0] == '@' && strchr(name, ':');

    // A path that does not resolve leaves a directory that cannot be opened
    // (or, by chance, one of exactly that name), so its result is not needed.
    char dir[PATHMAX] = {};
    resolv_path(name, dir, PATH_FILE);
    char type[TYPELEN + 1];
    char mode;
    convertfilename(name, ',', name, type, &mode);

    dirhandle d(dir);
    if (!d)
        return refusedir(dir);
    if (!type[0])
        snprintf(type, sizeof type, "%s", ch == 1 ? "PRG" : "*");

    char host[NAME_MAX + 1];
    bool found = findfile(d, name, type, host);
    d.close();
    if (!found)
        newhostname(name, type, host);

    bool write = mode == MODE_WRITE_LETTER;
    if (ch == 0)
        write = false;
    else if (ch == 1)
        write = true;

    char full[FULLPATH];
    snprintf(full, sizeof full, "%s%s", dir, host);
    fprintf(lf, "Open [%d]: \"%s\": ", ch, quoted(full).text);

    if (!name[0]) {
        seterror(ST_NONAME, 0);
        return REPLY_NOTHING;
    }
    // Channels 2 to 14 open relative files: asked for with ",L,", or found
    // as a wrapped relative file.
    if (ch >= 2 && ch < CMDCHANNEL && (relask.asked || (found && wrappedkind(host) == 'R' && wrappedfile(full)))) {
        if (!wrapped_on || !found)
            return host_relcreate(ch, dir, name);
        if (wrappedkind(host) != 'R' || !wrappedfile(full)) {
            seterror(ST_FILETYPE, 0);
            return REPLY_NOTHING;
        }
        return host_relopen(ch, full);
    }
    if (write) {
        if (strpbrk(host, BADHOSTCHARS)) {
            seterror(ST_BADNAME, 0);
            return REPLY_NOTHING;
        }
        if (found && !replace) {
            seterror(ST_EXISTS, 0);
            return REPLY_NOTHING;
        }
        // A save never writes a wrapped file, so none is replaced by one
        // without its header.
        if (found && wrappedfile(full)) {
            seterror(ST_WRITEPROTECT, 0);
            return REPLY_NOTHING;
        }
        return openforwrite(ch, dir, host, full, replace);
    }
    if (!found) {
        seterror(ST_NOTFOUND, 0);
        return REPLY_NOTHING;
    }
    return openforread(ch, full);
}
