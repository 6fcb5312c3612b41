// records.cpp: relative files for the host client: a get reads every record
// end to end, a put --rel makes one from a local file of whole records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/client.h"

namespace {

constexpr int CH_REL = 2;          // a channel that opens relative files
constexpr unsigned RECORDMAX = 254;
constexpr unsigned RECORDS = 65535; // the highest record a P names
constexpr int STATUS_OVERFLOW = 51;

// P for the relative file's channel: record and byte, both from 1; the status line.
bool position(unsigned rec, unsigned pos, std::string &status)
{
    std::string cmd = {'P', static_cast<char>(96 + CH_REL), static_cast<char>(rec & 0xFF),
                       static_cast<char>(rec >> 8), static_cast<char>(pos)};
    bytes line;
    if (!fetchreply(cmd, true, line))
        return false;
    status.assign(line.begin(), line.end());
    while (!status.empty() && status.back() == '\r')
        status.pop_back();
    return true;
}

// The record length: the furthest byte of record 1 a P reaches without 51.
bool recordlength(unsigned &len)
{
    unsigned lo = 1, hi = RECORDMAX;
    while (lo < hi) {
        unsigned mid = (lo + hi + 1) / 2;
        std::string st;
        if (!position(1, mid, st))
            return false;
        if (statuscode(st) == STATUS_OVERFLOW)
            hi = mid - 1;
        else
            lo = mid;
    }
    len = lo;
    return true;
}

} // namespace

int getrecords(const std::string &petname, const std::string &what, const std::string &file)
{
    int r = req_open(CH_REL, petname);
    if (r < 0)
        return linefailed();
    if (r != OPEN_WRITE) {
        // Not a relative file (or none at all): the load's refusal stands.
        if (r == OPEN_READ && !req_close(CH_REL))
            return linefailed();
        return -1;
    }
    unsigned len = 0;
    std::string st;
    bytes all;
    bool ok = recordlength(len) && position(1, 1, st);
    // Each read gives one record up to its last byte that is not zero; the
    // zeros after it are the record's own. Past the last, the channel gives
    // nothing.
    unsigned long n = 0;
    for (; ok; n++) {
        bytes rec;
        int end = END_MORE;
        int rr = req_read(CH_REL, RECORDMAX, rec, end);
        if (rr == READ_FAILED)
            ok = false;
        if (rr != READ_BLOCK)
            break;
        rec.resize(len, 0);
        all.insert(all.end(), rec.begin(), rec.end());
    }
    if (!req_close(CH_REL) || !ok)
        return linefailed();
    loadtarget t;
    t.file = file;
    if (!opentarget(t))
        return EXIT_FAILED;
    bool written = writeall(t.fd, all.data(), all.size());
    int saved = errno;
    if (!settle(t, written) && written)
        saved = errno;
    else if (written)
        saved = 0;
    errno = saved;
    if (saved || !written) {
        fprintf(stderr, "vantor: %s: %s\n", file.c_str(), strerror(errno));
        return EXIT_FAILED;
    }
    fprintf(stderr, "vantor: %s: a relative file, %lu records of %u bytes\n", what.c_str(), n, len);
    return EXIT_OK;
}

int putrecords(const std::string &file, const std::string &name, unsigned len)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "vantor: put %s: %s\n", file.c_str(), fd < 0 ? strerror(errno) : "not a regular file");
        if (fd >= 0)
            close(fd);
        return EXIT_FAILED;
    }
    unsigned long n = static_cast<unsigned long>(st.st_size) / len;
    if (static_cast<unsigned long>(st.st_size) % len || n == 0 || n > RECORDS) {
        fprintf(stderr, "vantor: put %s: %lld bytes are not 1 to %u whole records of %u bytes\n", file.c_str(),
                static_cast<long long>(st.st_size), RECORDS, len);
        close(fd);
        return EXIT_FAILED;
    }
    bytes data(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        ssize_t k = read(fd, data.data() + got, data.size() - got);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        got += static_cast<size_t>(k);
    }
    close(fd);
    if (got != data.size()) {
        fprintf(stderr, "vantor: put %s: %s\n", file.c_str(), got ? "it changed while read" : strerror(errno));
        return EXIT_FAILED;
    }
    // A relative file of that name opens as it is, so a name that is taken is
    // refused first (a replace scratches it).
    std::string status;
    int r = req_open(CH_REL, topet(name));
    if (r < 0)
        return linefailed();
    if (r == OPEN_WRITE || r == OPEN_READ) {
        if (!req_close(CH_REL))
            return linefailed();
        if (!opts.replace) {
            fprintf(stderr, "vantor: put %s: %s is taken (put -f replaces it)\n", file.c_str(), name.c_str());
            return EXIT_FAILED;
        }
        if (runcommand("put", name, "S:" + topet(name), true, true) != EXIT_OK)
            return EXIT_FAILED;
    }
    r = req_open(CH_REL, topet(name) + ",L," + std::string(1, static_cast<char>(len)));
    if (r < 0)
        return linefailed();
    if (r != OPEN_WRITE)
        return refused("put", file + " as " + name);
    // The last record first, so that the file grows once; then every record
    // in place, each write moving on to the next.
    bool ok = position(static_cast<unsigned>(n), 1, status) &&
              req_write(CH_REL, data.data() + (n - 1) * len, len) == 0 && position(1, 1, status);
    for (unsigned long i = 0; ok && i + 1 < n; i++)
        ok = req_write(CH_REL, data.data() + i * len, len) == 0;
    if (!ok) {
        std::string why;
        fetchstatus("", why);
        req_close(CH_REL);
        reportstatus("put", file + " as " + name, why);
        return EXIT_FAILED;
    }
    if (!req_close(CH_REL))
        return linefailed();
    return runcommand("put", file + " as " + name, "", true);
}
