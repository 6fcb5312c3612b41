// verbs.cpp: the subcommands of vantor, one function each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "names/parse.h"
#include "names/petscii.h"

clientoptions opts;

namespace {

constexpr int CH_LOAD = 0;    // always reads; '$' gives the program-style listing
constexpr int CH_SAVE = 1;    // always writes
constexpr int CH_RAWLIST = 2; // '$' gives the raw listing
constexpr uint8_t LEFTARROW = 0x5F; // the parent directory in "CD" + left arrow

int linefailed()
{
    fprintf(stderr, "vantor: %s\n", lineerror.c_str());
    return EXIT_FAILED;
}

// Reads the status line after a refused request and reports it.
int refused(const char *what)
{
    std::string text;
    if (!fetchstatus("", text))
        return linefailed();
    fprintf(stderr, "vantor: %s: %s\n", what, text.c_str());
    return EXIT_FAILED;
}

// Reads channel ch to its end into out; counts every block on the progress line.
bool readall(int ch, bytes &out, progress *p)
{
    for (;;) {
        int end = END_MORE;
        size_t before = out.size();
        int r = req_read(ch, opts.block, out, end);
        if (r == READ_FAILED)
            return false;
        if (r == READ_CLOSED) {
            lineerror = "the channel is not open";
            return false;
        }
        if (p)
            progress_add(*p, out.size() - before);
        if (end != END_MORE)
            return true;
    }
}

// Fetches a listing of name ("$..." in PETSCII) on channel ch.
int fetchlisting(int ch, const std::string &name, bytes &out)
{
    int r = req_open(ch, name);
    if (r < 0)
        return linefailed();
    if (r != OPEN_READ)
        return refused("ls");
    bool ok = readall(ch, out, nullptr);
    if (!req_close(ch) || !ok)
        return linefailed();
    return EXIT_OK;
}

// Splits a client name at its last ':' into the path part (with the ':') and
// the rest.
void splitpath(const std::string &name, std::string &path, std::string &rest)
{
    size_t colon = name.rfind(':');
    path = colon == std::string::npos ? "" : name.substr(0, colon + 1);
    rest = colon == std::string::npos ? name : name.substr(colon + 1);
}

// Keeps the records of a raw listing whose name and type match the PETSCII
// pattern, as the program-style listing would pick them; the header stays.
bytes filterraw(const bytes &raw, const std::string &pattern)
{
    char name[NAMELEN + 1], type[TYPELEN + 1], mode;
    convertfilename(pattern.c_str(), '=', name, type, &mode);
    if (!name[0])
        strcpy(name, "*");
    if (!type[0])
        strcpy(type, "*");
    bytes out(raw.begin(), raw.begin() + std::min<size_t>(raw.size(), 1 + DIRENTRY));
    for (size_t pos = 1 + DIRENTRY; pos + DIRENTRY <= raw.size(); pos += DIRENTRY) {
        char rn[DE_NAMESIZE + 1] = {}, rt[DE_TYPESIZE + 1] = {};
        memcpy(rn, &raw[pos + DE_NAME], DE_NAMESIZE);
        memcpy(rt, &raw[pos + DE_TYPE], DE_TYPESIZE);
        if (matchname(rn, name) && matchname(rt, type))
            out.insert(out.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + DIRENTRY));
    }
    return out;
}

// The listing's name: '$' and the pattern in PETSCII. Built by appending, as
// GCC 12 at -O3 warns of a false overlap in "$" + std::string.
std::string dollar(const std::string &pattern)
{
    std::string name = "$";
    name += topet(pattern);
    return name;
}

// The size of the file a load of name would open, from a raw listing of its
// directory: the first regular file that matches, in the server's order.
// 0 when it cannot be told.
uint64_t filesize(const std::string &name)
{
    std::string path, rest;
    splitpath(name, path, rest);
    bytes raw;
    if (req_open(CH_RAWLIST, dollar(path)) != OPEN_READ)
        return 0;
    bool ok = readall(CH_RAWLIST, raw, nullptr);
    req_close(CH_RAWLIST);
    if (!ok)
        return 0;
    char pn[NAMELEN + 1], pt[TYPELEN + 1], mode;
    convertfilename(topet(rest).c_str(), ',', pn, pt, &mode);
    if (!pt[0])
        strcpy(pt, "*");
    for (size_t pos = 1 + DIRENTRY; pos + DIRENTRY <= raw.size(); pos += DIRENTRY) {
        const uint8_t *r = &raw[pos];
        if ((r[DE_ATTR] & (ATTR_CLOSED | ATTR_KIND)) != (ATTR_CLOSED | KIND_FILE))
            continue;
        char rn[DE_NAMESIZE + 1] = {}, rt[DE_TYPESIZE + 1] = {};
        memcpy(rn, r + DE_NAME, DE_NAMESIZE);
        memcpy(rt, r + DE_TYPE, DE_TYPESIZE);
        if (matchname(rn, pn) && matchname(rt, pt))
            return r[DE_SIZE] | (r[DE_SIZE + 1] << 8) | (r[DE_SIZE + 2] << 16) |
                   (static_cast<uint64_t>(r[DE_SIZE + 3]) << 24);
    }
    return 0;
}

bool writeall(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Runs a disk command (PETSCII) and reports its status line: on stdout when quiet is
// false and it succeeded, on stderr when it failed. Codes in alsofail count as
// failures too.
int runcommand(const std::string &text, bool quiet, int alsofail = -1)
{
    std::string status;
    if (!fetchstatus(text, status))
        return linefailed();
    int code = statuscode(status);
    if (statusfailed(code) || code == alsofail) {
        fprintf(stderr, "vantor: %s\n", status.c_str());
        return EXIT_FAILED;
    }
    if (!quiet)
        printf("%s\n", status.c_str());
    return EXIT_OK;
}

// A disk command word followed by a client path given in host characters:
// "MD:NEW", or "MD//DIR/:NEW" when the path brings its own prefix. The word is
// written in PETSCII as it stands, the path goes through the table.
std::string withpath(const char *word, const std::string &path)
{
    return std::string(word) + (path.find(':') == std::string::npos ? ":" : "") + topet(path);
}

} // namespace

int cmd_ls(const std::vector<std::string> &args)
{
    std::string pattern = args.empty() ? "" : args[0];
    bytes out;
    int r = fetchlisting(opts.raw ? CH_RAWLIST : CH_LOAD, dollar(pattern), out);
    if (r != EXIT_OK)
        return r;
    std::string text;
    bool whole;
    if (opts.raw) {
        std::string path, rest;
        splitpath(pattern, path, rest);
        whole = rawtable(filterraw(out, topet(rest)), text);
    } else {
        whole = decodelisting(out, text);
    }
    fputs(text.c_str(), stdout);
    if (!whole) {
        fprintf(stderr, "vantor: the listing is cut short\n");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int cmd_get(const std::vector<std::string> &args)
{
    const std::string &name = args[0];
    std::string file;
    if (args.size() > 1) {
        file = args[1];
    } else {
        std::string path;
        splitpath(name, path, file);
        file = file.substr(0, file.find(','));
        if (file.empty() || file.find_first_of("*?") != std::string::npos) {
            fprintf(stderr, "vantor: get: give a FILE to save %s in\n", name.c_str());
            return EXIT_USAGE;
        }
    }
    bool tostdout = file == "-";
    uint64_t total = isatty(STDERR_FILENO) ? filesize(name) : 0;

    int r = req_open(CH_LOAD, topet(name));
    if (r < 0)
        return linefailed();
    if (r != OPEN_READ)
        return refused(name.c_str());

    // The data go to a temporary file beside the target, renamed over it only
    // when the whole file has come: a failed load leaves the old file alone.
    std::string tmp;
    int fd = STDOUT_FILENO;
    if (!tostdout) {
        tmp = file + ".vantor-XXXXXX";
        fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "vantor: %s: %s\n", file.c_str(), strerror(errno));
            req_close(CH_LOAD);
            return EXIT_FAILED;
        }
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    progress p;
    progress_start(p, total);
    bool ok = true, written = true;
    for (;;) {
        bytes block;
        int end = END_MORE;
        int rr = req_read(CH_LOAD, opts.block, block, end);
        if (rr != READ_BLOCK) {
            if (rr == READ_CLOSED)
                lineerror = "the channel is not open";
            ok = false;
            break;
        }
        if (!writeall(fd, block.data(), block.size())) {
            written = false;
            break;
        }
        progress_add(p, block.size());
        if (end != END_MORE)
            break;
    }
    progress_end(p);
    int saved = errno;
    bool closed = req_close(CH_LOAD);
    if (!tostdout) {
        if (written && ok && close(fd) < 0) {
            written = false;
            saved = errno;
        }
        if (!written || !ok || !closed || rename(tmp.c_str(), file.c_str()) < 0) {
            if (written && ok && closed) {
                written = false;
                saved = errno;
            }
            unlink(tmp.c_str());
        }
    }
    if (!written) {
        fprintf(stderr, "vantor: %s: %s\n", file.c_str(), strerror(saved));
        return EXIT_FAILED;
    }
    if (!ok || !closed)
        return linefailed();
    return EXIT_OK;
}

int cmd_put(const std::vector<std::string> &args)
{
    const std::string &file = args[0];
    std::string name = args.size() > 1 ? args[1] : file.substr(file.rfind('/') + 1);
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "vantor: %s: %s\n", file.c_str(), fd < 0 ? strerror(errno) : "not a regular file");
        if (fd >= 0)
            close(fd);
        return EXIT_FAILED;
    }
    if (opts.replace)
        name = (name.find(':') == std::string::npos ? "@:" : "@") + name;

    int r = req_open(CH_SAVE, topet(name));
    if (r != OPEN_WRITE) {
        close(fd);
        return r < 0 ? linefailed() : refused(name.c_str());
    }
    progress p;
    progress_start(p, static_cast<uint64_t>(st.st_size));
    bytes block(opts.block);
    int result = EXIT_OK;
    for (;;) {
        ssize_t n = read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fprintf(stderr, "vantor: %s: %s\n", file.c_str(), strerror(errno));
            result = EXIT_FAILED;
            break;
        }
        if (n == 0)
            break;
        int w = req_write(CH_SAVE, block.data(), static_cast<size_t>(n));
        if (w < 0) {
            result = -1;
            break;
        }
        if (w != 0) {
            lineerror = "the server refused a block";
            result = -1;
            break;
        }
        progress_add(p, static_cast<uint64_t>(n));
    }
    progress_end(p);
    close(fd);
    if (!req_close(CH_SAVE) || result < 0)
        return linefailed();
    if (result != EXIT_OK)
        return result;
    // A replace takes effect when the file is closed, after the close's reply
    // has gone out; only the status line tells whether it did. Reading it
    // also means the server has finished the close when put returns.
    return runcommand("", true);
}

int cmd_cmd(const std::vector<std::string> &args) { return runcommand(topet(args[0]), false); }

int cmd_status(const std::vector<std::string> &) { return runcommand("", false); }

int cmd_cd(const std::vector<std::string> &args)
{
    const std::string &dir = args[0];
    if (dir == "..")
        return runcommand(std::string("CD") + static_cast<char>(LEFTARROW), true);
    return runcommand("CD:" + topet(dir), true);
}

int cmd_md(const std::vector<std::string> &args) { return runcommand(withpath("MD", args[0]), true); }

// Nothing removed is a failure to the caller, though the line reads 01.
int cmd_rd(const std::vector<std::string> &args) { return runcommand(withpath("RD", args[0]), true, 1); }

int cmd_rm(const std::vector<std::string> &args) { return runcommand(withpath("S", args[0]), true, 1); }
