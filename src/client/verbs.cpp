// verbs.cpp: the subcommands of vantor, one function each, and the load and
// save of one file that several files and trees are made of.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "names/parse.h"
#include "names/petscii.h"

clientoptions opts;
bool linedown = false;

unsigned blocksize()
{
    if (opts.block)
        return opts.block;
    return line_nowire() ? MAXBLOCK : SERIALBLOCK;
}

namespace {

constexpr int CH_LOAD = 0;    // always reads; '$' gives the program-style listing
constexpr int CH_SAVE = 1;    // always writes
constexpr int CH_RAWLIST = 2; // '$' gives the raw listing
constexpr uint8_t LEFTARROW = 0x5F; // the parent directory in "CD" + left arrow
// Asks the server where the client stands; it answers with a host path.
constexpr const char *WHERECOMMAND = "XP";

int linefailed()
{
    fprintf(stderr, "vantor: %s\n", lineerror.c_str());
    linedown = true;
    return EXIT_FAILED;
}

// Reads the status line after a refused request and reports it.
int refused(const std::string &verb, const std::string &what)
{
    std::string text;
    if (!fetchstatus("", text))
        return linefailed();
    reportstatus(verb, what, text);
    return EXIT_FAILED;
}

// Reads channel ch to its end into out; counts every block on the progress line.
bool readall(int ch, bytes &out, progress *p)
{
    for (;;) {
        int end = END_MORE;
        size_t before = out.size();
        int r = req_read(ch, blocksize(), out, end);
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

// Fetches a listing of name ("$..." in PETSCII) on channel ch; a refusal is
// reported as verb's on what.
int fetchlisting(int ch, const std::string &name, bytes &out, const std::string &verb, const std::string &what)
{
    int r = req_open(ch, name);
    if (r < 0)
        return linefailed();
    if (r != OPEN_READ)
        return refused(verb, what);
    bool ok = readall(ch, out, nullptr);
    if (!req_close(ch) || !ok)
        return linefailed();
    return EXIT_OK;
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

bool endswith(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i])
            return false;
    return true;
}

} // namespace

// ---- names and listings ----------------------------------------------------

void splitpath(const std::string &name, std::string &path, std::string &rest)
{
    size_t colon = name.rfind(':');
    path = colon == std::string::npos ? "" : name.substr(0, colon + 1);
    rest = colon == std::string::npos ? name : name.substr(colon + 1);
}

// Built by appending, as GCC 12 at -O3 warns of a false overlap in "$" +
// std::string.
std::string dollar(const std::string &pattern)
{
    std::string name = "$";
    name += topet(pattern);
    return name;
}

std::vector<remotefile> matchfiles(const bytes &raw, const std::string &petpattern)
{
    char pn[NAMELEN + 1], pt[TYPELEN + 1], mode;
    convertfilename(petpattern.c_str(), ',', pn, pt, &mode);
    if (!pn[0])
        strcpy(pn, "*");
    if (!pt[0])
        strcpy(pt, "*");
    std::vector<remotefile> out;
    for (size_t pos = 1 + DIRENTRY; pos + DIRENTRY <= raw.size(); pos += DIRENTRY) {
        const uint8_t *r = &raw[pos];
        if ((r[DE_ATTR] & (ATTR_CLOSED | ATTR_KIND)) != (ATTR_CLOSED | KIND_FILE))
            continue;
        char rn[DE_NAMESIZE + 1] = {}, rt[DE_TYPESIZE + 1] = {};
        memcpy(rn, r + DE_NAME, DE_NAMESIZE);
        memcpy(rt, r + DE_TYPE, DE_TYPESIZE);
        if (matchname(rn, pn) && matchname(rt, pt))
            out.push_back({rn, rt,
                           r[DE_SIZE] | (r[DE_SIZE + 1] << 8) | (r[DE_SIZE + 2] << 16) |
                               (static_cast<uint64_t>(r[DE_SIZE + 3]) << 24)});
    }
    return out;
}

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
    std::vector<remotefile> found = matchfiles(raw, topet(rest));
    return found.empty() ? 0 : found[0].size;
}

// ---- status lines -----------------------------------------------------------

int commandexit(const std::string &status, bool removes)
{
    int code = statuscode(status);
    if (statusfailed(code))
        return EXIT_FAILED;
    if (removes && code == STATUS_SCRATCHED && statusnumber(status) == 0)
        return EXIT_FAILED;
    return EXIT_OK;
}

std::string statushint(const std::string &verb, const std::string &status)
{
    int code = statuscode(status);
    if (verb == "put" && code == STATUS_EXISTS)
        return "use put -f to replace it";
    if ((verb == "rm" || verb == "rd") && code == STATUS_SCRATCHED && statusnumber(status) == 0)
        return "nothing was removed";
    if (verb == "pwd" && code == STATUS_UNKNOWN)
        return "the server cannot tell (it is older than this vantor)";
    return "";
}

void reportstatus(const std::string &verb, const std::string &what, const std::string &status)
{
    fprintf(stderr, "vantor: %s%s%s: %s\n", verb.c_str(), what.empty() ? "" : " ", what.c_str(), status.c_str());
    std::string hint = statushint(verb, status);
    if (!hint.empty())
        fprintf(stderr, "vantor: %s\n", hint.c_str());
}

int runcommand(const std::string &verb, const std::string &what, const std::string &text, bool quiet,
               bool removes)
{
    std::string status;
    if (!fetchstatus(text, status))
        return linefailed();
    if (commandexit(status, removes) != EXIT_OK) {
        reportstatus(verb, what, status);
        return EXIT_FAILED;
    }
    if (!quiet)
        printf("%s\n", status.c_str());
    return EXIT_OK;
}

std::string withpath(const char *word, const std::string &path)
{
    return std::string(word) + (path.find(':') == std::string::npos ? ":" : "") + topet(path);
}

int rawlisting(const std::string &verb, const std::string &what, const std::string &petname, bytes &out)
{
    return fetchlisting(CH_RAWLIST, petname, out, verb, what);
}

// ---- names of saved files ---------------------------------------------------

std::string savename(const std::string &file)
{
    std::string base = file.substr(file.rfind('/') + 1);
    // The three types a client file has; any other extension is part of the name.
    for (const char *ext : {".prg", ".seq", ".usr"})
        if (base.size() > 4 && endswith(base, ext))
            return base.substr(0, base.size() - 4) + "," + (ext + 1);
    return base;
}

std::string keptname(const std::string &name)
{
    std::string path, rest;
    splitpath(name, path, rest);
    size_t comma = rest.find(',');
    size_t length = comma == std::string::npos ? rest.size() : comma;
    if (length <= static_cast<size_t>(NAMELEN))
        return name;
    return path + rest.substr(0, NAMELEN) + rest.substr(length);
}

// ---- one file ---------------------------------------------------------------

int getfile(const std::string &petname, const std::string &what, const std::string &file, uint64_t size,
            const std::string &label, progress *all)
{
    bool tostdout = file == "-";
    int r = req_open(CH_LOAD, petname);
    if (r < 0)
        return linefailed();
    if (r != OPEN_READ)
        return refused("get", what);

    // The data go to a temporary file beside the target, renamed over it only
    // when the whole file has come: a failed load leaves the old file alone.
    std::string tmp;
    int fd = STDOUT_FILENO;
    if (!tostdout) {
        tmp = file + ".vantor-XXXXXX";
        fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "vantor: %s: %s\n", file.c_str(), strerror(errno));
            if (!req_close(CH_LOAD))
                linefailed();
            return EXIT_FAILED;
        }
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    progress p;
    progress_start(p, size, label, all);
    bool ok = true, written = true;
    // On a pty or TCP the next read goes out while the server is still
    // sending the block before it; a serial line keeps one request at a time.
    unsigned bs = blocksize();
    int ahead = line_nowire() ? CH_LOAD : -1;
    bool asked = false;
    ok = req_readask(CH_LOAD, bs);
    while (ok) {
        bytes block;
        int end = END_MORE;
        int rr = req_readreply(bs, block, end, ahead, asked);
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
        if (!asked && !req_readask(CH_LOAD, bs))
            ok = false;
    }
    // A read sent ahead of a block that turned out to be the last (or that
    // failed its CRC) is answered all the same; its reply is taken and
    // dropped so that the close's reply is the next byte.
    if (asked) {
        bytes junk;
        int end = END_MORE;
        bool more = false;
        std::string why = lineerror;
        bool drained = req_readreply(bs, junk, end, -1, more) != READ_FAILED;
        if (!ok || drained)
            lineerror = why;
        ok = ok && drained;
    }
    progress_end(p);
    int saved = errno;
    bool closed = req_close(CH_LOAD);
    // A read error on the server ends the data short, as the end of the file
    // does; only the status line tells the two apart.
    std::string status;
    bool whole = true;
    if (written && ok && closed) {
        ok = fetchstatus("", status);
        whole = !ok || !statusfailed(statuscode(status));
    }
    if (!tostdout) {
        if (written && ok && close(fd) < 0) {
            written = false;
            saved = errno;
        }
        if (!written || !ok || !closed || !whole || rename(tmp.c_str(), file.c_str()) < 0) {
            if (written && ok && closed && whole) {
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
    if (!whole) {
        reportstatus("get", what, status);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

namespace {

// One block of the file: its size, 0 at the end, -1 with err set.
ssize_t readblock(int fd, bytes &block, int &err)
{
    for (;;) {
        ssize_t n = read(fd, block.data(), block.size());
        if (n >= 0 || errno != EINTR) {
            err = n < 0 ? errno : 0;
            return n;
        }
    }
}

} // namespace

int putfile(const std::string &file, const std::string &name, const std::string &label, progress *all)
{
    // Messages name the local file, and the name it is saved as where that
    // is not its own.
    std::string what = file;
    if (name != savename(file))
        what += " as " + name;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "vantor: put %s: %s\n", file.c_str(),
                fd < 0                 ? strerror(errno)
                : S_ISDIR(st.st_mode) ? "a directory (put -r saves a tree)"
                                       : "not a regular file");
        if (fd >= 0)
            close(fd);
        return EXIT_FAILED;
    }
    std::string sent = name;
    if (opts.replace)
        sent = (name.find(':') == std::string::npos ? "@:" : "@") + name;
    // On a pty or TCP a block goes out before the reply to the one before it
    // has come, when the server checks where each block belongs: a block it
    // refuses then takes the ones behind it along, and the file has no hole.
    bool ahead = line_nowire() && st.st_size > static_cast<off_t>(blocksize()) && st.st_size < (off_t{1} << 32) &&
                 positionedwrites();

    int r = req_open(CH_SAVE, topet(sent));
    if (r != OPEN_WRITE) {
        close(fd);
        return r < 0 ? linefailed() : refused("put", what);
    }
    progress p;
    progress_start(p, static_cast<uint64_t>(st.st_size), label, all);
    bytes block(blocksize());
    int result = EXIT_OK;
    std::string status;
    // Each block is read from the file and framed while the server stores
    // the one before it, so that the line waits for neither.
    const int window = ahead ? 2 : 1;
    size_t inflight[2] = {};
    int nin = 0;
    int64_t at = 0;
    int readerr = 0;
    ssize_t n = readblock(fd, block, readerr);
    bytes frame = n > 0 ? writeframe(CH_SAVE, block.data(), static_cast<size_t>(n), ahead ? at : -1) : bytes();
    while (n > 0 || nin > 0) {
        if (n > 0) {
            if (!req_writeask(frame)) {
                result = -1;
                break;
            }
            inflight[nin++] = static_cast<size_t>(n);
            at += n;
            n = readblock(fd, block, readerr);
            frame = n > 0 ? writeframe(CH_SAVE, block.data(), static_cast<size_t>(n), ahead ? at : -1) : bytes();
            if (n > 0 && nin < window)
                continue;
        }
        int w = req_writereply();
        if (w < 0) {
            result = -1;
            break;
        }
        size_t done = inflight[0];
        inflight[0] = inflight[1];
        nin--;
        if (w != 0) {
            // The blocks sent behind it are refused as well; their replies
            // come first. The refusal's reason is on channel 15; read it
            // before the close sets a line of its own.
            while (nin > 0 && result == EXIT_OK) {
                if (req_writereply() < 0)
                    result = -1;
                nin--;
            }
            if (result == EXIT_OK)
                result = fetchstatus("", status) ? EXIT_FAILED : -1;
            break;
        }
        progress_add(p, static_cast<uint64_t>(done));
    }
    if (n < 0 && result == EXIT_OK) {
        fprintf(stderr, "vantor: put %s: %s\n", file.c_str(), strerror(readerr));
        result = EXIT_FAILED;
    }
    progress_end(p);
    close(fd);
    // A replace that failed is dropped, not closed: the close would put the
    // part that arrived in the old file's place, while a new open of the
    // channel (with no name, so that nothing is opened) leaves the old file
    // as it was.
    bool ended = result == EXIT_OK || !opts.replace ? req_close(CH_SAVE) : req_open(CH_SAVE, "") >= 0;
    if (!ended || result < 0)
        return linefailed();
    if (!status.empty()) {
        reportstatus("put", what, status);
        return EXIT_FAILED;
    }
    if (result != EXIT_OK)
        return result;
    // The close's reply says only whether the file is on the server's disk
    // (a replace taken effect); the status line tells why it is not.
    if (runcommand("put", what, "", true) != EXIT_OK)
        return EXIT_FAILED;
    std::string kept = keptname(name);
    if (kept != name)
        fprintf(stderr, "vantor: saved %s as %s (a name holds %d characters)\n", file.c_str(),
                kept.c_str(), NAMELEN);
    return EXIT_OK;
}

// ---- the single verbs -------------------------------------------------------

int cmd_ls(const std::vector<std::string> &args)
{
    std::string pattern = args.empty() ? "" : args[0];
    bytes out;
    int r = fetchlisting(opts.raw ? CH_RAWLIST : CH_LOAD, dollar(pattern), out, "ls", pattern.empty() ? "$" : pattern);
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

int cmd_cmd(const std::vector<std::string> &args)
{
    std::string text;
    if (!topetescaped(args[0], text)) {
        fprintf(stderr, "vantor: cmd %s: a backslash is followed by xNN (two hex digits) or by a backslash\n",
                args[0].c_str());
        return EXIT_USAGE;
    }
    // A zero byte would end the name of an open; a write carries any byte.
    bytes reply;
    if (!fetchreply(text, text.find('\0') != std::string::npos, reply))
        return linefailed();
    if (!reply.empty() && reply.back() == '\r')
        reply.pop_back();
    std::string shown = answertext(reply);
    // A status line begins "NN, "; anything else is what the command answered
    // (a memory read, the clock), and the line is back at 00, OK.
    bool isstatus = shown.size() >= 4 && statuscode(shown) >= 0 && shown[2] == ',' && shown[3] == ' ';
    if (isstatus && commandexit(shown, false) != EXIT_OK) {
        reportstatus("cmd", args[0], shown);
        return EXIT_FAILED;
    }
    printf("%s\n", shown.c_str());
    return EXIT_OK;
}

int cmd_status(const std::vector<std::string> &) { return runcommand("status", "", "", false); }

int cmd_pwd(const std::vector<std::string> &)
{
    bytes reply;
    if (!fetchreply(WHERECOMMAND, false, reply))
        return linefailed();
    if (!reply.empty() && reply.back() == '\r')
        reply.pop_back();
    std::string text(reply.begin(), reply.end());
    // The answer is a host path, which begins with '/'; anything else is the
    // status line of a server that cannot tell.
    if (text.empty() || text[0] != '/') {
        reportstatus("pwd", "", text);
        return EXIT_FAILED;
    }
    printf("%s\n", text.c_str());
    return EXIT_OK;
}

int cmd_cd(const std::vector<std::string> &args)
{
    const std::string &dir = args[0];
    if (dir == "..")
        return runcommand("cd", dir, std::string("CD") + static_cast<char>(LEFTARROW), true);
    return runcommand("cd", dir, "CD:" + topet(dir), true);
}

int cmd_md(const std::vector<std::string> &args) { return runcommand("md", args[0], withpath("MD", args[0]), true); }

int cmd_rd(const std::vector<std::string> &args)
{
    return runcommand("rd", args[0], withpath("RD", args[0]), true, true);
}

int cmd_rm(const std::vector<std::string> &args)
{
    return runcommand("rm", args[0], withpath("S", args[0]), true, true);
}
