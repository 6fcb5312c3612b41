// client.h: plays the client: starts the real vantord on a pseudo-terminal pair
// and talks to it byte by byte with poll() deadlines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// A server ends with its test however the test ends (cleanup runs again on
// destruction), so that a failed assertion leaves no server behind holding
// the test's output open.
struct server {
    server() = default;
    server(const server &) = delete;
    server &operator=(const server &) = delete;
    // Ends the server held so far and takes over o's.
    server &operator=(server &&o);
    ~server();

    pid_t pid = -1;
    int master = -1;      // our end of the line, raw and non-blocking
    std::string dir;      // the server's working directory (a fresh temporary one)
    std::string logpath;  // the server's log file
    std::string slave;    // the pty's device path
    std::string device;   // the path the server was given: slave, or link
    // Set before startserver: the server is given a symbolic link to the
    // slave (which replug re-points, as udev does), and the test holds a
    // descriptor of the slave as well. Linked is the default: a server whose
    // line was unplugged comes back only through a re-pointed link, since a
    // bare /dev/pts/N goes to the pty of whichever program asks next.
    bool linked = true;
    // The link is given relative to the server's working directory.
    bool relative = false;
    bool holdslave = false;
    std::string link;
    int slavefd = -1;
    // Set before startserver: the binary to run (empty: the server as built),
    // files to put into the temporary directory before the start, and the
    // user to run as (>= 0: the directory, its contents and the line are
    // handed to that user, and the server runs with that user and group alone).
    std::string binary;
    void (*prepare)(const std::string &dir) = nullptr;
    int uid = -1;
    // Runs in the server's process just before the exec (after the change of user).
    void (*inchild)() = nullptr;
    // Set before startserver: the directory served, where not dir (which
    // then holds only the log): a second server on the same files.
    std::string serves;
    // Set before startserver: no -d and -l of its own, so that the server
    // finds its port and log itself; barelog is where the log is looked for.
    bool bare = false;
    std::string barelog;
};

// A new raw, non-blocking pty master (close-on-exec, so that no server started
// later shares it); its slave's path in slave. -1 on failure.
int newpty(std::string &slave);
// Pulls the adapter: closes our end of the line and removes the link, as a
// pulled adapter's device node goes away.
void unplug(server &s);
// Plugs a new adapter: a new pty, and the server's link re-pointed at its slave.
bool replug(server &s);
// CPU time the process has used so far, in clock ticks; -1 when it is gone.
long cputicks(pid_t pid);

// Starts vantord in a fresh temporary directory on a new pty pair, with -d and
// -l filled in and extra arguments after them; env entries ("NAME=value") are
// added in place of the same name's, a bare "NAME" removes it, and DISPLAY is
// removed unless given. Waits until "ready.\n" is logged.
bool startserver(server &s, const std::vector<std::string> &args = {},
                 const std::vector<std::string> &env = {});
// Starts vantord in a fresh temporary directory on a port it makes itself
// (device "pty", "pty:LINK", "tcp:PORT", ...), with -l filled in and its
// stdout in s.dir/stdout.log. Waits until it prints where it serves and gives
// that back in where ("/dev/pts/N", "127.0.0.1:PORT"); false when it does not.
// Extra arguments follow -l; env as for startserver, and s.binary and s.uid
// as well.
bool startowned(server &s, const std::string &device, std::string &where,
                const std::vector<std::string> &args = {}, const std::vector<std::string> &env = {});
// A client's working directory of its own (a fresh temporary one, in local)
// and a server started on a pty it makes itself behind the link device in
// that directory, waited for until it is ready.
bool startlinked(server &s, std::string &local, std::string &device);
// Runs vantord with exactly these arguments (no -d/-l), collecting stdout and
// stderr; returns the exit status. cwd is the working directory; uid >= 0
// runs it as that user (with that group and no others); env as for
// startserver; binary, when given, runs in place of the server as built.
int runvantord(const std::vector<std::string> &args, const std::string &cwd, std::string &out,
               std::string &errout, int uid = -1, void (*inchild)() = nullptr,
               const std::vector<std::string> &env = {}, const std::string &binary = "");

// A vantor under way: its pid and our ends of its stdout and stderr. One
// that a failed assertion leaves behind is killed and its pipes closed.
struct vantorrun {
    vantorrun() = default;
    vantorrun(const vantorrun &) = delete;
    vantorrun &operator=(const vantorrun &) = delete;
    ~vantorrun();
    pid_t pid = -1;
    int out = -1, err = -1;
};
// Starts vantor with args in cwd (as that user and group alone when uid >= 0),
// stdin from /dev/null; its output waits in pipes until finishvantor.
bool spawnvantor(vantorrun &r, const std::vector<std::string> &args, const std::string &cwd, int uid = -1);
// Reads its output until it exits, killing it after timeout_ms; the exit
// status, -1 when it was killed or ended by a signal.
// With signalled, the signal that ended it goes there (0: it exited).
int finishvantor(vantorrun &r, std::string &out, std::string &err, int timeout_ms = 20000,
                 int *signalled = nullptr);

// argv/envp for exec: pointers into v, ending in a null pointer (v must outlive them).
std::vector<char *> cstrings(std::vector<std::string> &v);

// Reads exactly n bytes from fd, or fewer when timeout_ms passes between two.
bytes readn(int fd, size_t n, int timeout_ms = 1000);
// Writes all of b to a non-blocking fd.
void writeall(int fd, const bytes &b);
// Opens a pty (or its link) as a client would: raw, and never inherited.
int openline(const std::string &path);
// Connects from loopback to the port of a TCP server's address as it was
// printed ("127.0.0.1:PORT"), never inherited; -1 on failure.
int connecttcp(const std::string &where);

void sendbytes(server &s, const bytes &b);
// Reads exactly n bytes, or fewer when timeout_ms passes first.
bytes recvbytes(server &s, size_t n, int timeout_ms = 2000);
// True when nothing at all arrives within ms.
bool silent(server &s, int ms);

std::string readlog(const server &s);
// A host file's bytes ("" when it cannot be read), and a file written with data.
std::string filetext(const std::string &path);
void spit(const std::string &path, const std::string &data);
// n bytes of repeatable noise.
std::string noisetext(size_t n, unsigned seed);
// Waits until the log contains needle (it is flushed whenever the server goes idle).
bool waitlog(const server &s, const std::string &needle, int timeout_ms = 3000);

// Waits until the log tells of the line lost and gives that line back, or ""
// when none came. A pulled line is a hang-up, which the kernel reports as
// such or as an I/O error, depending on which of the server's calls meets it.
std::string waitlost(const server &s, int timeout_ms = 3000);

// Sends sig and waits for the exit; returns the exit status, or -1 when it did
// not end within timeout_ms (it is then killed).
int stopserver(server &s, int sig, int timeout_ms = 5000);
// Waits for an exit that something else caused.
int waitexit(server &s, int timeout_ms = 5000);
// Closes our end of the line and removes the temporary directory.
void cleanup(server &s);

// Request builders: plain or CRC-framed, as the client sends them.
uint8_t crc8of(const bytes &b, uint8_t start = 0);
bytes openreq(int ch, const std::string &name, bool crc);
bytes readreq(int ch, unsigned count, bool crc);
bytes writereq(int ch, const bytes &data, bool crc);
// A CRC-framed write request with its data phase: the data, their CRC and a trailer.
bytes writewhole(int ch, const bytes &data);
bytes closereq(int ch, bool crc);
// Reads one read reply; data and end flag out, false on a malformed reply.
bool readreply(server &s, bytes &data, int &endflag, bool crc, int timeout_ms = 3000);
// Reads channel ch in CRC-framed blocks of 254 bytes until its end flag or a
// malformed reply; everything read so far.
bytes readall(server &s, int ch);
