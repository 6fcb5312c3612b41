// verbs.cpp: the subcommands of vantor, one function each, and the load and
// save of one file that several files and trees are made of.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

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
constexpr int RESENDS = 8;     // blocks of one save sent again after a CRC error
constexpr uint8_t LEFTARROW = 0x5F; // the parent directory in "CD" + left arrow
// Asks the server where the client stands; it answers with a host path.
constexpr const char *WHERECOMMAND = "XP";

} // namespace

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

namespace {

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

} // namespace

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

// ---- one file: a load -------------------------------------------------------

namespace {

// How the blocks of a transfer went.
enum class moved { all, refused, local, line, stopped };

} // namespace

bool opentarget(loadtarget &t)
{
    if (t.file == "-")
        return true;
    t.tmp = t.file + ".vantor-XXXXXX";
    // A signal between its making and its noting would leave it behind.
    stop_hold(true);
    t.fd = mkostemp(t.tmp.data(), O_CLOEXEC);
    int saved = errno;
    if (t.fd >= 0)
        stop_tmpfile(t.tmp.c_str());
    stop_hold(false);
    if (t.fd < 0) {
        fprintf(stderr, "vantor: %s: %s\n", t.file.c_str(), strerror(saved));
        return false;
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(t.fd, 0666 & ~mask);
    return true;
}

// Puts the loaded file in place (false with errno set), or with keep clear
// removes it.
bool settle(loadtarget &t, bool keep)
{
    if (t.file == "-")
        return true;
    bool ok = close(t.fd) == 0 && keep && rename(t.tmp.c_str(), t.file.c_str()) == 0;
    int saved = errno;
    if (!ok)
        unlink(t.tmp.c_str());
    stop_tmpfile(nullptr);
    errno = saved;
    return ok;
}

namespace {

// The blocks of a load are written by a thread of their own, so that the
// local disk takes one while the line brings the next: on a fast line the
// writes cost as much as the transfer. At most WRITESAHEAD blocks wait.
constexpr size_t WRITESAHEAD = 8;

struct blockwriter {
    int fd = -1;
    std::mutex m;
    std::condition_variable cv;
    std::deque<bytes> queue;
    bool ended = false; // no more blocks come
    int err = 0;        // errno of a write that failed; nothing is written after it
    std::thread t;
};

void writeblocks(blockwriter &w)
{
    std::unique_lock<std::mutex> lock(w.m);
    for (;;) {
        w.cv.wait(lock, [&w] { return !w.queue.empty() || w.ended; });
        if (w.queue.empty())
            return;
        bytes b = std::move(w.queue.front());
        w.queue.pop_front();
        w.cv.notify_all();
        lock.unlock();
        bool ok = writeall(w.fd, b.data(), b.size());
        int e = errno;
        lock.lock();
        if (!ok) {
            w.err = e ? e : EIO;
            w.queue.clear();
            w.cv.notify_all();
            return;
        }
    }
}

// The thread takes no signal: the one that serves the line sees them all,
// as it stops between two requests.
void startwriter(blockwriter &w, int fd)
{
    w.fd = fd;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    w.t = std::thread(writeblocks, std::ref(w));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Hands a block over; false with errno set once a write has failed.
bool handover(blockwriter &w, bytes &&b)
{
    std::unique_lock<std::mutex> lock(w.m);
    w.cv.wait(lock, [&w] { return w.queue.size() < WRITESAHEAD || w.err; });
    if (w.err) {
        errno = w.err;
        return false;
    }
    w.queue.push_back(std::move(b));
    w.cv.notify_all();
    return true;
}

// Waits for every block handed over to be written: 0, or the errno of the write that failed.
int endwriter(blockwriter &w)
{
    {
        std::lock_guard<std::mutex> lock(w.m);
        w.ended = true;
        w.cv.notify_all();
    }
    w.t.join();
    return w.err;
}

// Reads in flight at most on a pty or TCP, and the blocks that must have
// come whole for each one more: the server finds the next one waiting
// whenever a block is out, so neither end sleeps between two blocks. Reads
// past the end are answered all the same (with a full block's worth of
// bytes that are no data), so a file has more in flight only as it proves
// long: one of fewer than RAMP blocks is asked for as without them.
constexpr int READSAHEAD = 4;
constexpr int RAMP = 16;

// Takes the blocks of channel CH_LOAD into fd up to its end flag, counting
// them on p. On a pty or TCP the next read goes out as soon as the count of
// a full block comes, while the server is still sending it, and more go
// ahead of it as the file proves long; a serial line keeps one request at a
// time.
moved receiveblocks(int fd, progress &p, int &err)
{
    unsigned bs = blocksize();
    const bool nowire = line_nowire();
    int inflight = 0;
    blockwriter w;
    startwriter(w, fd);
    moved m = moved::all;
    for (int whole = 0; m == moved::all;) {
        int want = nowire ? 1 + std::min(READSAHEAD - 1, whole / RAMP) : 1;
        while (inflight < want) {
            if (!req_readask(CH_LOAD, bs)) {
                m = moved::line;
                break;
            }
            inflight++;
        }
        if (m != moved::all)
            break;
        bytes block;
        int end = END_MORE;
        bool asked = false;
        int rr = req_readreply(bs, block, end, nowire ? CH_LOAD : -1, asked);
        inflight += asked ? 0 : -1;
        if (rr != READ_BLOCK) {
            if (rr == READ_CLOSED)
                lineerror = "the channel is not open";
            m = moved::line;
            break;
        }
        size_t n = block.size();
        whole += n == bs;
        if (!handover(w, std::move(block))) {
            err = errno;
            m = moved::local;
            break;
        }
        progress_add(p, n);
        if (end != END_MORE)
            break;
        // A signal stops the load between two blocks, the line in step.
        if (stopsignal)
            m = moved::stopped;
    }
    // The reads sent ahead of a block that turned out to be the last (or
    // that failed its CRC) are answered all the same; their replies are
    // taken and dropped so that the close's reply is the next byte. A line
    // that fails on one is out of step, and the rest are not waited for.
    std::string why = lineerror;
    for (; inflight > 0; inflight--) {
        bytes junk;
        int end = END_MORE;
        bool more = false;
        if (req_readreply(bs, junk, end, -1, more) == READ_FAILED) {
            if (m == moved::all)
                m = moved::line;
            else
                lineerror = why;
            break;
        }
        lineerror = why;
    }
    // A write that failed after the last block was handed over counts as one
    // that failed on the way: the file is not whole.
    int werr = endwriter(w);
    if (werr && m != moved::local) {
        err = werr;
        m = moved::local;
    }
    return m;
}

int loadone(const std::string &petname, const std::string &what, const std::string &file, uint64_t size,
            const std::string &label, progress *all, const std::string &other, bool named)
{
    int r = req_open(CH_LOAD, petname);
    // test.d64 is the name put would have saved whole, else the host file.
    if (r == OPEN_NOTHING && !other.empty())
        r = req_open(CH_LOAD, other);
    if (r < 0)
        return linefailed();
    if (r != OPEN_READ) {
        // A load opens no relative file; its records come another way.
        int rel = getrecords(petname, what, named || file == "-" ? file : file + ".rel");
        return rel >= 0 ? rel : refused("get", what);
    }
    loadtarget t;
    t.file = file;
    if (!opentarget(t)) {
        if (!req_close(CH_LOAD))
            linefailed();
        return EXIT_FAILED;
    }
    progress p;
    progress_start(p, size, label, all);
    int err = 0;
    moved m = receiveblocks(t.fd, p, err);
    progress_end(p);
    if (!req_close(CH_LOAD) && m != moved::local)
        m = moved::line;
    // A read error on the server ends the data short, as the end of the file
    // does; only the status line tells the two apart.
    std::string status;
    if (m == moved::all && !fetchstatus("", status))
        m = moved::line;
    if (m == moved::all && statusfailed(statuscode(status)))
        m = moved::refused;
    if (!settle(t, m == moved::all) && m == moved::all) {
        err = errno;
        m = moved::local;
    }
    switch (m) {
    case moved::all: return EXIT_OK;
    case moved::refused: reportstatus("get", what, status); return EXIT_FAILED;
    case moved::local: fprintf(stderr, "vantor: %s: %s\n", file.c_str(), strerror(err)); return EXIT_FAILED;
    case moved::stopped: fprintf(stderr, "vantor: get %s: interrupted\n", what.c_str()); return EXIT_FAILED;
    default: return linefailed();
    }
}

} // namespace

int getfile(const std::string &petname, const std::string &what, const std::string &file, uint64_t size,
            const std::string &label, progress *all, const std::string &other, bool named)
{
    // A signal from here on ends the load between two blocks and removes its
    // temporary file; a second one ends vantor at once, and removes it too.
    stop_defer(true);
    int r = loadone(petname, what, file, size, label, all, other, named);
    stop_defer(false);
    stop_now();
    return r;
}

bool getinone(uint64_t size) { return line_nowire() && size < blocksize(); }

bool getsend(const std::string &petname)
{
    bytes run = openframe(CH_LOAD, petname);
    for (const bytes &more : {readframe(CH_LOAD, blocksize()), closeframe(CH_LOAD), statusframes()})
        run.insert(run.end(), more.begin(), more.end());
    return line_send(run.data(), run.size());
}

int gettake(const std::string &file, uint64_t size, const std::string &label, progress *all, bool keep)
{
    int r = req_openreply();
    if (r < 0)
        return linefailed();
    bytes block;
    int end = END_MORE;
    bool asked = false;
    int rr = req_readreply(blocksize(), block, end, -1, asked);
    std::string status;
    if (rr == READ_FAILED || !req_closereply() || !statusreply(status))
        return linefailed();
    // Anything but a whole file that the status line calls sound (a name
    // not found, a file grown past one block, a read error) is loaded again
    // as a file alone is, which tells why.
    if (!keep || r != OPEN_READ || rr != READ_BLOCK || end == END_MORE || statusfailed(statuscode(status)))
        return GET_AGAIN;
    loadtarget t;
    t.file = file;
    if (!opentarget(t))
        return EXIT_FAILED;
    progress p;
    progress_start(p, size, label, all);
    bool ok = writeall(t.fd, block.data(), block.size());
    int err = errno;
    if (ok)
        progress_add(p, block.size());
    progress_end(p);
    if (!settle(t, ok) && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        fprintf(stderr, "vantor: %s: %s\n", file.c_str(), strerror(err));
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// ---- one file: a save -------------------------------------------------------

namespace {

// What a partial file's name adds to the first characters of its name.
constexpr char PARTIAL[] = ".part";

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

struct localfile {
    int fd = -1;
    ~localfile()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool openlocal(const std::string &file, localfile &f, struct stat &st)
{
    f.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd >= 0 && fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode))
        return true;
    fprintf(stderr, "vantor: put %s: %s\n", file.c_str(),
            f.fd < 0             ? strerror(errno)
            : S_ISDIR(st.st_mode) ? "a directory (put -r saves a tree)"
                                  : "not a regular file");
    return false;
}

// The names of one save, in host characters. A new file is written under a
// partial name and renamed into place once it is closed, so that a save cut
// off leaves nothing that looks whole under its name; a replace goes to
// "@:NAME", which the server writes aside and puts in place at the close.
struct saveplan {
    std::string what;  // for messages: the local file, and the name where it is not its own
    std::string path;  // the name's path, with its ':' ("" for none)
    std::string kept;  // the name the server keeps, without its type
    std::string type;  // from the name's first ',' on ("" for none: PRG)
    std::string part;  // the partial name, without its type
};

saveplan plansave(const std::string &file, const std::string &name)
{
    saveplan plan;
    plan.what = file;
    if (name != savename(file))
        plan.what += " as " + name;
    std::string rest;
    splitpath(keptname(name), plan.path, rest);
    size_t comma = rest.find(',');
    plan.kept = rest.substr(0, comma);
    plan.type = comma == std::string::npos ? "" : rest.substr(comma);
    plan.part = plan.kept.substr(0, NAMELEN - (sizeof PARTIAL - 1)) + PARTIAL;
    return plan;
}

// The partial file as a scratch names it: its type after '=', PRG by default.
std::string scratchpart(const saveplan &plan)
{
    std::string type = plan.type.empty() ? "prg" : plan.type.substr(1, plan.type.find(',', 1) - 1);
    return withpath("S", plan.path + plan.part + "=" + type);
}

// Whether the name is free for a new file: a rename of it onto itself
// changes nothing and is refused 63 when the name is there (whatever its
// type, as the rename at the end would be) and 62 when it is not.
int namefree(const saveplan &plan)
{
    std::string status;
    if (!fetchstatus(withpath("R", plan.path + plan.kept + "=" + plan.kept), status))
        return linefailed();
    if (statuscode(status) == STATUS_NOTFOUND)
        return EXIT_OK;
    reportstatus("put", plan.what, status);
    return EXIT_FAILED;
}

// Sends the file's blocks on channel CH_SAVE until its end, a refusal (its
// status line in status), a local read error (in readerr), a failed line or
// a signal; a block refused for its CRC goes again, a few times at most. With ahead a block goes out before the reply to the one before
// it has come, which the server checks by the place each block names: a
// block it refuses then takes the ones behind it along, and the file has no
// hole. Each block is read and framed while the server stores the one before.
moved sendblocks(int fd, bool ahead, progress &p, std::string &status, int &readerr)
{
    bytes block(blocksize());
    const int window = ahead ? 2 : 1;
    size_t inflight[2] = {};
    int nin = 0;
    int64_t at = 0, acked = 0; // the next block's place, and the bytes the server has taken
    int resent = 0;
    bool stopped = false;
    ssize_t n = readblock(fd, block, readerr);
    bytes frame = n > 0 ? writeframe(CH_SAVE, block.data(), static_cast<size_t>(n), ahead ? at : -1) : bytes();
    while (n > 0 || nin > 0) {
        // A signal sends nothing more; the replies to what went still come.
        if (n > 0 && stopsignal) {
            stopped = true;
            n = 0;
        }
        if (n > 0) {
            if (!req_writeask(frame))
                return moved::line;
            inflight[nin++] = static_cast<size_t>(n);
            at += n;
            n = readblock(fd, block, readerr);
            frame = n > 0 ? writeframe(CH_SAVE, block.data(), static_cast<size_t>(n), ahead ? at : -1) : bytes();
            if (n > 0 && nin < window)
                continue;
        }
        if (nin == 0)
            break;
        int w = req_writereply();
        if (w < 0)
            return moved::line;
        size_t done = inflight[0];
        inflight[0] = inflight[1];
        nin--;
        if (w != 0) {
            // The blocks sent behind it are refused as well; their replies
            // come first. The refusal's reason is on channel 15; read it
            // before anything sets a line of its own.
            for (; nin > 0; nin--)
                if (req_writereply() < 0)
                    return moved::line;
            if (!fetchstatus("", status))
                return moved::line;
            // A block that did not arrive sound (a CRC error, or on a busy
            // machine a block the server had to give up on) was not stored,
            // and nothing behind it was: it goes again from its place.
            if (statuscode(status) != STATUS_CRC || ++resent > RESENDS || stopsignal)
                return moved::refused;
            if (lseek(fd, static_cast<off_t>(acked), SEEK_SET) < 0) {
                readerr = errno;
                return moved::local;
            }
            at = acked;
            n = readblock(fd, block, readerr);
            frame = n > 0 ? writeframe(CH_SAVE, block.data(), static_cast<size_t>(n), ahead ? at : -1) : bytes();
            continue;
        }
        acked += static_cast<int64_t>(done);
        progress_add(p, static_cast<uint64_t>(done));
    }
    if (stopped)
        return moved::stopped;
    return n < 0 ? moved::local : moved::all;
}

// A save cut off is dropped, not closed: a new open of the channel (with no
// name, so that nothing is opened) leaves a replace's old file as it was,
// and the partial file of a new one is scratched.
bool dropsave(const saveplan &plan)
{
    std::string status;
    if (req_open(CH_SAVE, "") < 0)
        return false;
    return opts.replace || fetchstatus(scratchpart(plan), status);
}

void tellstopped(const saveplan &plan)
{
    fprintf(stderr, "vantor: put %s: interrupted; %s\n", plan.what.c_str(),
            opts.replace ? "the old file is as it was" : "nothing was saved");
}

// Closes the whole file and, for a new one, renames it into place. The
// close's reply says only whether the file is on the server's disk (a
// replace taken effect); the status line tells why it is not.
int endsave(const saveplan &plan, const std::string &file, const std::string &name)
{
    std::string status;
    if (!req_close(CH_SAVE) || !fetchstatus("", status))
        return linefailed();
    bool ok = commandexit(status, false) == EXIT_OK;
    // A replace has taken effect with its close; a new file is whole but
    // still under its partial name.
    if (ok && !opts.replace) {
        std::string scratched;
        if (stopsignal) {
            if (!fetchstatus(scratchpart(plan), scratched))
                return linefailed();
            tellstopped(plan);
            return EXIT_FAILED;
        }
        if (!fetchstatus(withpath("R", plan.path + plan.kept + "=" + plan.part + plan.type), status))
            return linefailed();
        ok = commandexit(status, false) == EXIT_OK;
    }
    if (!ok) {
        std::string scratched;
        if (!opts.replace && !fetchstatus(scratchpart(plan), scratched))
            return linefailed();
        reportstatus("put", plan.what, status);
        return EXIT_FAILED;
    }
    std::string told = savedas(file, name);
    if (!told.empty())
        fprintf(stderr, "vantor: %s\n", told.c_str());
    return EXIT_OK;
}

int saveone(const std::string &file, const std::string &name, const std::string &label, progress *all)
{
    saveplan plan = plansave(file, name);
    localfile f;
    struct stat st {};
    if (!openlocal(file, f, st))
        return EXIT_FAILED;
    if (!opts.replace) {
        int r = namefree(plan);
        if (r != EXIT_OK)
            return r;
    }
    bool ahead = line_nowire() && st.st_size > static_cast<off_t>(blocksize()) && st.st_size < (off_t{1} << 32) &&
                 positionedwrites();
    std::string opened = opts.replace ? (plan.path.empty() ? "@:" : "@" + plan.path) + plan.kept + plan.type
                                      : plan.path + plan.part + plan.type;
    int r = req_open(CH_SAVE, topet(opened));
    if (r < 0)
        return linefailed();
    if (r != OPEN_WRITE) {
        std::string status;
        if (!fetchstatus("", status))
            return linefailed();
        if (opts.replace || statuscode(status) != STATUS_EXISTS) {
            reportstatus("put", plan.what, status);
        } else {
            fprintf(stderr, "vantor: put %s: %s\n", plan.what.c_str(), status.c_str());
            fprintf(stderr, "vantor: %s%s is left from a put that was cut off; vantor rm removes it\n",
                    plan.path.c_str(), plan.part.c_str());
        }
        return EXIT_FAILED;
    }
    progress p;
    progress_start(p, static_cast<uint64_t>(st.st_size), label, all);
    std::string status;
    int readerr = 0;
    moved m = sendblocks(f.fd, ahead, p, status, readerr);
    progress_end(p);
    if (m == moved::line)
        return linefailed();
    if (m == moved::all)
        return endsave(plan, file, name);
    if (!dropsave(plan))
        return linefailed();
    if (m == moved::refused)
        reportstatus("put", plan.what, status);
    else if (m == moved::local)
        fprintf(stderr, "vantor: put %s: %s\n", file.c_str(), strerror(readerr));
    else
        tellstopped(plan);
    return EXIT_FAILED;
}

} // namespace

int putfile(const std::string &file, const std::string &name, const std::string &label, progress *all)
{
    // A signal from here on lets the save tidy up the server's side first.
    stop_defer(true);
    int r = saveone(file, name, label, all);
    stop_defer(false);
    stop_now();
    return r;
}

namespace {

// One file of putmany: its plan, its bytes and how its requests went.
struct quicksave {
    saveplan plan;
    std::string file, name, label;
    bytes data;
    std::string probe, renamed; // the status lines of its name's check and of its rename
    int ch = CH_SAVE; // each file of a run has a channel of its own
    int opened = -1;
    int written = 0, closed = 0;
};

void append(bytes &run, const bytes &more) { run.insert(run.end(), more.begin(), more.end()); }

// Whether the file is saved as planned so far: its name free, the partial
// file opened, written and closed.
bool wentwell(const quicksave &q)
{
    return statuscode(q.probe) == STATUS_NOTFOUND && q.opened == OPEN_WRITE && q.written == 0 && q.closed;
}

} // namespace

void putmany(const std::vector<std::string> &files, const std::vector<std::string> &names,
             const std::vector<std::string> &labels, progress *all, std::vector<int> &results)
{
    stop_defer(true);
    std::vector<quicksave> qs(files.size());
    bytes run;
    for (size_t i = 0; i < files.size(); i++) {
        quicksave &q = qs[i];
        q.file = files[i];
        q.name = names[i];
        q.label = labels[i];
        q.plan = plansave(q.file, q.name);
        q.ch = i == 0 ? CH_SAVE : CH_RAWLIST + static_cast<int>(i);
        localfile f;
        struct stat st {};
        // A file that cannot be read whole goes alone, which says why.
        f.fd = open(q.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) > blocksize()) {
            q.opened = -2;
            continue;
        }
        q.data.resize(static_cast<size_t>(st.st_size) + 1);
        int err = 0;
        ssize_t n = readblock(f.fd, q.data, err);
        if (n < 0 || static_cast<uint64_t>(n) != static_cast<uint64_t>(st.st_size)) {
            q.opened = -2;
            continue;
        }
        q.data.resize(static_cast<size_t>(n));
        append(run, statusframes(withpath("R", q.plan.path + q.plan.kept + "=" + q.plan.kept)));
        // Channels but 1 write only when the name says so, with its type.
        std::string opened = q.plan.path + q.plan.part + q.plan.type;
        if (q.ch != CH_SAVE)
            opened += (q.plan.type.empty() ? ",prg" : "") + std::string(",w");
        append(run, openframe(q.ch, topet(opened)));
    }
    bool line = line_send(run.data(), run.size());
    for (quicksave &q : qs)
        if (line && q.opened != -2)
            line = statusreply(q.probe) && (q.opened = req_openreply()) >= 0;
    // Only a channel that opened takes a block: the server reads the data of
    // a write to any other as requests of their own.
    run.clear();
    for (quicksave &q : qs) {
        if (q.opened != OPEN_WRITE)
            continue;
        if (!q.data.empty() && statuscode(q.probe) == STATUS_NOTFOUND)
            append(run, writeframe(q.ch, q.data.data(), q.data.size()));
        append(run, closeframe(q.ch));
    }
    line = line && line_send(run.data(), run.size());
    for (quicksave &q : qs) {
        if (!line || q.opened != OPEN_WRITE)
            continue;
        if (!q.data.empty() && statuscode(q.probe) == STATUS_NOTFOUND)
            line = (q.written = req_writereply()) >= 0;
        line = line && (q.closed = req_closereply());
    }
    // Every file saved as planned is renamed into place, all in one run.
    run.clear();
    for (quicksave &q : qs)
        if (line && wentwell(q) && !stopsignal)
            append(run, statusframes(withpath("R", q.plan.path + q.plan.kept + "=" + q.plan.part + q.plan.type)));
    line = line && line_send(run.data(), run.size());
    for (quicksave &q : qs)
        if (line && wentwell(q) && !stopsignal)
            line = statusreply(q.renamed);
    results.assign(files.size(), EXIT_FAILED);
    bool told = false;
    for (size_t i = 0; i < qs.size(); i++) {
        quicksave &q = qs[i];
        if (!line || linedown) {
            if (!linedown)
                linefailed();
            break;
        }
        bool done = wentwell(q) && !q.renamed.empty() && commandexit(q.renamed, false) == EXIT_OK;
        std::string scratched;
        // What this run made under the partial name and did not put in place goes again.
        if (q.opened == OPEN_WRITE && !done && !fetchstatus(scratchpart(q.plan), scratched)) {
            linefailed();
            break;
        }
        if (done) {
            progress p;
            progress_start(p, q.data.size(), q.label, all);
            progress_add(p, q.data.size());
            progress_end(p);
            std::string cut = savedas(q.file, q.name);
            if (!cut.empty())
                fprintf(stderr, "vantor: %s\n", cut.c_str());
            results[i] = EXIT_OK;
        } else if (q.opened != -2 && statuscode(q.probe) != STATUS_NOTFOUND) {
            reportstatus("put", q.plan.what, q.probe);
        } else if (stopsignal) {
            if (!told)
                tellstopped(q.plan);
            told = true;
        } else if (q.opened == -2 || !wentwell(q)) {
            stop_defer(false);
            results[i] = putfile(q.file, q.name, q.label, all);
            stop_defer(true);
        } else {
            reportstatus("put", q.plan.what, q.renamed);
        }
    }
    stop_defer(false);
    stop_now();
}

// ---- the single verbs -------------------------------------------------------

int cmd_ls(const std::vector<std::string> &args)
{
    std::string given = args.empty() ? "" : args[0];
    std::vector<std::string> patterns = lookupnames(given, '=');
    for (size_t i = 0; i < patterns.size(); i++) {
        const std::string &pattern = patterns[i];
        bytes out;
        int r = fetchlisting(opts.raw ? CH_RAWLIST : CH_LOAD, dollar(pattern), out, "ls", given.empty() ? "$" : given);
        if (r != EXIT_OK)
            return r;
        std::string text;
        bool whole, none;
        if (opts.raw) {
            std::string path, rest;
            splitpath(pattern, path, rest);
            bytes kept = filterraw(out, topet(rest));
            none = kept.size() <= 1 + DIRENTRY;
            whole = rawtable(kept, text);
        } else {
            whole = decodelisting(out, text);
            // The header and the blocks line, and no file between them.
            none = std::count(text.begin(), text.end(), '\n') <= 2;
        }
        if (none && whole && i + 1 < patterns.size())
            continue;
        fputs(text.c_str(), stdout);
        if (!whole) {
            fprintf(stderr, "vantor: the listing is cut short\n");
            return EXIT_FAILED;
        }
        break;
    }
    return EXIT_OK;
}

// Whether a command's status says it found nothing to work on, so that the
// next meaning of its names may be tried.
bool foundnothing(const std::string &status)
{
    int code = statuscode(status);
    return code == STATUS_NOTFOUND || (code == STATUS_SCRATCHED && statusnumber(status) == 0);
}

int cmd_cmd(const std::vector<std::string> &args)
{
    std::vector<std::string> meanings = commandnames(args[0]);
    std::string shown;
    for (const std::string &meaning : meanings) {
        std::string text;
        if (!topetescaped(meaning, text)) {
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
        shown = answertext(reply);
        if (!foundnothing(shown))
            break;
    }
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

int cmd_md(const std::vector<std::string> &args)
{
    return runcommand("md", args[0], withpath("MD", madename(args[0])), true);
}

int cmd_rd(const std::vector<std::string> &args)
{
    return runcommand("rd", args[0], withpath("RD", args[0]), true, true);
}

int cmd_rm(const std::vector<std::string> &args)
{
    std::vector<std::string> names = lookupnames(args[0], '=');
    for (size_t i = 0; i + 1 < names.size(); i++) {
        std::string status;
        if (!fetchstatus(withpath("S", names[i]), status))
            return linefailed();
        if (!foundnothing(status))
            return commandexit(status, true) == EXIT_OK ? EXIT_OK : (reportstatus("rm", args[0], status), EXIT_FAILED);
    }
    return runcommand("rm", args[0], withpath("S", names.back()), true, true);
}
