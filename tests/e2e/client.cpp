// client.cpp: the pseudo-terminal client that drives the real server binary.
#include "client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

// A passed deadline gives 0, so poll() returns at once; a negative timeout would make it block
// without limit. Fractions are cut off: 0.9 ms left counts as 0.
int msleft(clock_type::time_point deadline)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

std::string maketempdir()
{
    // mkdtemp() fills in the X's in place, so the template has to be a writable array. An empty
    // result tells the callers that no directory was made.
    char tmpl[] = "/tmp/vantord-e2e-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}

// Builds envp: the current environment without DISPLAY, and the extra
// entries: "NAME=value" in place of any NAME there, a bare "NAME" without it.
std::vector<std::string> buildenv(const std::vector<std::string> &extra)
{
    // The "=" is part of the comparison, so that a name does not match a longer one: for x
    // "HOME=/x" the name is "HOME", and "HOME=/root" matches while "HOMEDIR=/y" does not. A bare
    // name works the same, as substr() then takes the whole string.
    auto named = [](const std::string &e, const std::string &x) {
        std::string name = x.substr(0, x.find('='));
        return e.compare(0, name.size() + 1, name + "=") == 0;
    };
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        bool replaced = strncmp(*e, "DISPLAY=", 8) == 0;
        for (auto &x : extra)
            replaced = replaced || named(*e, x);
        if (!replaced)
            env.emplace_back(*e);
    }
    // A bare name has done its work above by keeping its variable out. An extra "DISPLAY=..." does
    // get in here, as the filter applies to inherited entries.
    for (auto &x : extra)
        if (x.find('=') != std::string::npos)
            env.push_back(x);
    return env;
}

// Hands the temporary directory, all it holds and the pty's slave to the
// server's user, so that only the server's own rules stand between it and them.
bool handover(const server &s)
{
    uid_t u = static_cast<uid_t>(s.uid);
    gid_t g = static_cast<gid_t>(s.uid);
    // The uid's number serves as the group's too. lchown() changes a symbolic link itself, so a
    // link that a test put into the directory does not pass its target to the server's user.
    if (lchown(s.dir.c_str(), u, g) != 0 || chown(s.slave.c_str(), u, g) != 0)
        return false;
    // If the directory can't be opened, the iterator starts at its end and the loop is skipped; ec
    // is what turns that into a failure.
    std::error_code ec;
    for (auto &e : std::filesystem::recursive_directory_iterator(s.dir, ec))
        if (lchown(e.path().c_str(), u, g) != 0)
            return false;
    return !ec;
}

} // namespace

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged until
// execve() has used it. The closing null pointer is how execve() finds the end of the list.
std::vector<char *> cstrings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (auto &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Returns the master, which the caller must close, or -1; slave is set on success. Close-on-exec
// matters here: a child that inherited the master would keep the line up after unplug() closed it.
int newpty(std::string &slave)
{
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return -1;
    if (grantpt(m) < 0 || unlockpt(m) < 0) {
        close(m);
        return -1;
    }
    // Raw before the first byte (set through the master, for the slave's
    // side): otherwise echo and line editing mangle the traffic, even bytes
    // sent before the server has opened the slave.
    termios t{};
    tcgetattr(m, &t);
    cfmakeraw(&t);
    tcsetattr(m, TCSANOW, &t);
    // Non-blocking, so that sendbytes() and recvbytes() get control back when the pty is full or
    // empty and can watch their deadlines.
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    slave = ptsname(m);
    return m;
}

// Closing the master is what hangs up the slave's side. The link goes first, so the path no longer
// leads to a terminal by the time the hang-up is seen. The -1 keeps cleanup() from closing the
// descriptor again.
void unplug(server &s)
{
    if (!s.link.empty())
        unlink(s.link.c_str());
    if (s.master >= 0)
        close(s.master);
    s.master = -1;
}

// The new pty may have another name, so s.slave changes while s.device, which names the link,
// stays valid. That is why a server without a link gets false here, although its new master is
// already in place.
bool replug(server &s)
{
    unplug(s);
    s.master = newpty(s.slave);
    if (s.master < 0 || s.link.empty())
        return false;
    // A new link renamed into place: the path appears whole.
    std::string tmp = s.link + ".new";
    // symlink() fails on an existing name, so a leftover from an earlier attempt has to go first;
    // rename() then replaces the old link in one step.
    unlink(tmp.c_str());
    return symlink(s.slave.c_str(), tmp.c_str()) == 0 && rename(tmp.c_str(), s.link.c_str()) == 0;
}

long cputicks(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f)
        return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The program's name, in parentheses, may itself hold spaces or brackets, so fields are
    // counted from the last ")". rest + 2 is field 3, the state; that one and the ten after it are
    // skipped, which leads to field 14. Skipped fields do not count in sscanf()'s result, hence
    // the 2.
    const char *rest = strrchr(buf, ')');
    // Fields 14 and 15 are utime and stime in clock ticks.
    long utime = 0, stime = 0;
    if (!rest || sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
        return -1;
    return utime + stime;
}

namespace {

// The programs as a user the test drops to can run them. Such a user may not
// reach the build tree (a checkout under /root, mode 0700), so it runs copies
// from a directory of their own that anyone may enter, made at the first need
// and removed when the tests end. They sit side by side as installed programs
// do, so that a server finds vantor beside itself there too.
std::string runnable(const std::string &binary, int uid)
{
    if (uid < 0)
        return binary;
    // Being static, the object lasts for the whole run, and its destructor removes the copies on a
    // normal exit. Children must therefore leave through _exit(), which runs no destructors.
    static struct copies {
        std::string dir;
        ~copies()
        {
            std::error_code ec;
            if (!dir.empty())
                std::filesystem::remove_all(dir, ec);
        }
    } c;
    namespace fs = std::filesystem;
    // mkdtemp() makes the directory with mode 0700, which would shut out the very user the copies
    // are for. When a step of the copying fails, the original path is returned instead.
    if (c.dir.empty()) {
        c.dir = maketempdir();
        if (c.dir.empty() || chmod(c.dir.c_str(), 0755) != 0)
            return binary;
    }
    std::error_code ec;
    // A copy is known by its file name alone, and one that already exists is used again, so
    // repeated starts don't copy the programs anew.
    for (const std::string &b : {binary, std::string(VANTOR_BINARY)}) {
        fs::path to = fs::path(c.dir) / fs::path(b).filename();
        if (!fs::exists(to, ec) && !fs::copy_file(b, to, ec))
            return binary;
        fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec, ec);
    }
    return (fs::path(c.dir) / fs::path(binary).filename()).string();
}

// The child's part of every start: into cwd, down to uid (>= 0: that user and
// group alone), inchild, then the program. Never returns.
[[noreturn]] void execchild(const std::string &cwd, int uid, void (*inchild)(), std::vector<char *> &av,
                            std::vector<char *> &ev)
{
    // Entered before the user changes, so cwd need not be reachable for that user by its full
    // path.
    if (chdir(cwd.c_str()) != 0)
        _exit(127);
    // The order matters: once setuid() has given up root, the process may no longer change its
    // groups. A failure ends the child with 126, while a failed chdir() or execve() gives 127.
    if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
                     setuid(static_cast<uid_t>(uid)) != 0))
        _exit(126);
    // Runs with the final directory and user, so what it sets up is done with that user's rights
    // and carries over into the program where exec keeps it.
    if (inchild)
        inchild();
    // There is no search through PATH: av[0] must be a usable path as it stands. _exit() rather
    // than exit(), as the child shares the test's exit handlers and would delete the copies made
    // by runnable().
    execve(av[0], av.data(), ev.data());
    _exit(127);
}

// Starts a server's process: stdin from /dev/null, stdout into outpath when
// one is given. The pid, or -1.
pid_t spawnserver(std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &cwd,
                  int uid, void (*inchild)(), const std::string &outpath)
{
    // All strings and pointer lists are built before the fork, so the child has just system calls
    // left to make. The caller's argv[0] is changed when a copy is to be run.
    std::vector<std::string> envv = buildenv(env);
    argv[0] = runnable(argv[0], uid);
    auto av = cstrings(argv);
    auto ev = cstrings(envv);
    pid_t pid = fork();
    if (pid == 0) {
        // dup2() clears close-on-exec on the new descriptor, so 0 and 1 survive the exec while the
        // originals close. outpath is opened before the user changes, so that user needs no right
        // to create it. stderr stays the test's own.
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(devnull, 0);
        if (!outpath.empty()) {
            int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup2(out, 1);
        }
        execchild(cwd, uid, inchild, av, ev);
    }
    return pid;
}

} // namespace

// True means that the server has written "ready." to its log within 5 seconds. On false, whatever
// was made so far, even a running process, stays recorded in s for cleanup() to release.
bool startserver(server &s, const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    s.dir = maketempdir();
    if (s.dir.empty())
        return false;
    s.master = newpty(s.slave);
    if (s.master < 0)
        return false;
    s.logpath = s.dir + "/test.log";
    s.device = s.slave;
    if (s.linked) {
        // Beside the served directory, not in it, so that no listing shows it.
        s.link = s.dir + ".port";
        if (symlink(s.slave.c_str(), s.link.c_str()) != 0)
            return false;
        // With s.dir "/tmp/vantord-e2e-ab" the link is "/tmp/vantord-e2e-ab.port" and the relative
        // form "../vantord-e2e-ab.port". It resolves from s.dir, the working directory when
        // s.serves is empty.
        s.device = s.relative ? "../" + std::filesystem::path(s.link).filename().string() : s.link;
    }
    // Opened before the server takes the port exclusively.
    if (s.holdslave && (s.slavefd = open(s.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) < 0)
        return false;

    // Before handover(), so that the files prepared here change owner with the rest.
    if (s.prepare)
        s.prepare(s.dir);
    if (s.uid >= 0 && !handover(s))
        return false;
    std::vector<std::string> argv = {s.binary.empty() ? VANTORD_BINARY : s.binary};
    // A bare server gets neither device nor log option from here, so log searches have to look at
    // s.barelog instead.
    if (s.bare)
        s.logpath = s.barelog;
    else
        argv.insert(argv.end(), {"-d", s.device, "-l", s.logpath});
    argv.insert(argv.end(), args.begin(), args.end());
    // Its start-up lines would only clutter the test's own output.
    s.pid = spawnserver(argv, env, s.serves.empty() ? s.dir : s.serves, s.uid, s.inchild, "/dev/null");
    if (s.pid < 0)
        return false;
    return waitlog(s, "ready.\n", 5000);
}

// For a server that sets up its own endpoint: no pty is made and s.master is left as it was. The
// endpoint is read from the first line of the server's stdout and returned in where.
bool startowned(server &s, const std::string &device, std::string &where, const std::vector<std::string> &args,
                const std::vector<std::string> &env)
{
    s.dir = maketempdir();
    if (s.dir.empty())
        return false;
    s.logpath = s.dir + "/test.log";
    s.device = device;
    if (s.uid >= 0 && lchown(s.dir.c_str(), static_cast<uid_t>(s.uid), static_cast<gid_t>(s.uid)) != 0)
        return false;
    std::string outpath = s.dir + "/stdout.log";
    std::vector<std::string> argv = {s.binary.empty() ? VANTORD_BINARY : s.binary, "-d", device, "-l", s.logpath};
    argv.insert(argv.end(), args.begin(), args.end());
    s.pid = spawnserver(argv, env, s.dir, s.uid, s.inchild, outpath);
    if (s.pid < 0)
        return false;
    const std::string mark = "Serving on ";
    auto deadline = clock_type::now() + std::chrono::seconds(5);
    do {
        std::ifstream f(outpath);
        std::string line;
        // getline() also returns a line that is still being written, but then it stops at the end
        // of the file and sets eof. Requiring !eof means the newline was there, so a half-written
        // address is not taken; the file is read again 5 ms later.
        if (std::getline(f, line) && !f.eof() && line.compare(0, mark.size(), mark) == 0) {
            where = line.substr(mark.size());
            return true;
        }
        // The process has been reaped by this call, so its number must be forgotten: the system
        // may give it to another process, which cleanup() would then kill.
        if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
            s.pid = -1; // it ended without serving
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (msleft(deadline) > 0);
    return false;
}

// Takes the port after the last colon and connects to the loopback address whatever host where
// names. Without a colon, rfind() gives npos, npos + 1 wraps to 0 and the whole string is read as
// the port. The caller owns the blocking socket returned.
int connecttcp(const std::string &where)
{
    unsigned port = static_cast<unsigned>(std::stoul(where.substr(where.rfind(':') + 1)));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The link goes into a directory of its own, apart from s.dir, so cleanup(s) does not remove it;
// its path is returned in local for the caller to do so.
bool startlinked(server &s, std::string &local, std::string &device)
{
    char tmpl[] = "/tmp/vantor-e2e-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    local = tmpl;
    device = local + "/line";
    std::string where;
    return startowned(s, "pty:" + device, where) && waitlog(s, "ready.\n");
}

// Runs the program to its end and collects both outputs. Returns its exit status, or -1 if a
// signal ended it or the pipes could not be made.
int runvantord(const std::vector<std::string> &args, const std::string &cwd, std::string &out,
               std::string &errout, int uid, void (*inchild)(), const std::vector<std::string> &env,
               const std::string &binary)
{
    std::vector<std::string> argv = {runnable(binary.empty() ? VANTORD_BINARY : binary, uid)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto av = cstrings(argv);
    std::vector<std::string> envv = buildenv(env);
    auto ev = cstrings(envv);
    int po[2], pe[2];
    if (pipe2(po, O_CLOEXEC) < 0 || pipe2(pe, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(po[1], 1);
        dup2(pe[1], 2);
        execchild(cwd, uid, inchild, av, ev);
    }
    // As long as the parent held a write end, its own read ends would not report end of file. Both
    // pipes are read in one loop, so the child can't stall on one while the test waits for the
    // other.
    close(po[1]);
    close(pe[1]);
    out.clear();
    errout.clear();
    pollfd p[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
    int open_fds = 2;
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (open_fds > 0 && poll(p, 2, msleft(deadline)) > 0) {
        for (int i = 0; i < 2; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(p[i].fd);
                // poll() skips negative descriptors, so this retires the finished pipe while the
                // other one is still read.
                p[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? out : errout).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto &x : p)
        if (x.fd >= 0)
            close(x.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Returns as soon as the program is started; finishvantor() collects its output and status. Until
// then r owns the process and both read ends, and its destructor releases them.
bool spawnvantor(vantorrun &r, const std::vector<std::string> &args, const std::string &cwd, int uid)
{
    std::vector<std::string> argv = {runnable(VANTOR_BINARY, uid)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto av = cstrings(argv);
    std::vector<std::string> envv = buildenv({});
    auto ev = cstrings(envv);
    int po[2], pe[2];
    if (pipe2(po, O_CLOEXEC) < 0)
        return false;
    if (pipe2(pe, O_CLOEXEC) < 0) {
        close(po[0]);
        close(po[1]);
        return false;
    }
    r.pid = fork();
    if (r.pid == 0) {
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(devnull, 0);
        dup2(po[1], 1);
        dup2(pe[1], 2);
        execchild(cwd, uid, nullptr, av, ev);
    }
    close(po[1]);
    close(pe[1]);
    r.out = po[0];
    r.err = pe[0];
    // Lets drain() in finishvantor() stop at an empty pipe instead of waiting for the program to
    // write more.
    fcntl(r.out, F_SETFL, O_NONBLOCK);
    fcntl(r.err, F_SETFL, O_NONBLOCK);
    return r.pid > 0;
}

// Returns the exit status, or -1 after a timeout, a death by signal or a failed start. signalled,
// if given, tells these apart in part: it gets the signal's number if the program died of one by
// itself, and 0 otherwise, even when the timeout's SIGKILL ended it.
int finishvantor(vantorrun &r, std::string &out, std::string &err, int timeout_ms, int *signalled)
{
    out.clear();
    err.clear();
    auto drain = [](int fd, std::string &to) {
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            to.append(buf, static_cast<size_t>(n));
    };
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    int st = r.pid > 0 ? 0 : -1;
    while (r.pid > 0) {
        // Read while it runs: a full pipe would stop it mid-transfer.
        pollfd p[2] = {{r.out, POLLIN, 0}, {r.err, POLLIN, 0}};
        poll(p, 2, 5);
        drain(r.out, out);
        drain(r.err, err);
        pid_t w = waitpid(r.pid, &st, WNOHANG);
        if (w == r.pid)
            break;
        if (w < 0) { // not ours to wait for, nor to kill
            st = -1;
            break;
        }
        if (msleft(deadline) <= 0) {
            kill(r.pid, SIGKILL);
            waitpid(r.pid, &st, 0);
            st = -1;
            break;
        }
    }
    // Output written between the last drain and the program's end is still in the pipes, so they
    // are read once more before closing.
    drain(r.out, out);
    drain(r.err, err);
    close(r.out);
    close(r.err);
    r.pid = r.out = r.err = -1;
    if (signalled)
        *signalled = st != -1 && WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

vantorrun::~vantorrun()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (out >= 0)
        close(out);
    if (err >= 0)
        close(err);
}

// A write may take just part of the data, so off marks where the next one goes on. After 5 seconds
// the rest is dropped without a report; a test notices by the answer that doesn't come.
void sendbytes(server &s, const bytes &b)
{
    size_t off = 0;
    auto deadline = clock_type::now() + std::chrono::seconds(5);
    while (off < b.size() && msleft(deadline) > 0) {
        ssize_t n = write(s.master, b.data() + off, b.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        // A pty's word on room is not certain to come, and the server waits
        // only 10 ms for the next byte of a request: look again soon.
        pollfd p{s.master, POLLOUT, 0};
        poll(&p, 1, 1);
    }
}

// timeout_ms covers the whole call, and what has arrived by then is returned, so callers check the
// size. No more than n bytes are taken, which leaves the next part of a reply for the next call.
// Reading comes before the deadline check, so a timeout of 0 still picks up waiting bytes.
bytes recvbytes(server &s, size_t n, int timeout_ms)
{
    bytes out;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
        uint8_t buf[65536];
        size_t want = std::min(sizeof buf, n - out.size());
        ssize_t r = read(s.master, buf, want);
        if (r > 0) {
            out.insert(out.end(), buf, buf + r);
            continue;
        }
        int left = msleft(deadline);
        if (left <= 0)
            break;
        pollfd p{s.master, POLLIN, 0};
        // Until the server has opened the slave (after a replug) the master
        // reports a hang-up at once: look again a little later.
        if (poll(&p, 1, left) > 0 && !(p.revents & POLLIN))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
}

// A byte that breaks the silence is consumed and lost to later reads.
bool silent(server &s, int ms)
{
    return recvbytes(s, 1, ms).empty();
}

std::string filetext(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// The same n and seed give the same bytes on each run, as the standard fixes the sequence of
// mt19937. Each byte is the low 8 bits of a draw, so zeros and newlines can occur.
std::string noisetext(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (auto &c : s)
        c = static_cast<char>(rng());
    return s;
}

std::string readlog(const server &s) { return filetext(s.logpath); }

// Searches the whole log each time, so text from an earlier event matches at once. A log that does
// not exist yet reads as empty and is simply tried again.
bool waitlog(const server &s, const std::string &needle, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    do {
        if (readlog(s).find(needle) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (msleft(deadline) > 0);
    return false;
}

// Returns the first "Port lost: " line if its reason is one of the two a hang-up gives, and an
// empty string for another reason or a timeout. The line is judged once its newline is there, so a
// half-written reason is not mistaken for another.
std::string waitlost(const server &s, int timeout_ms)
{
    const std::string mark = "Port lost: ";
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    do {
        std::string log = readlog(s);
        size_t at = log.find(mark);
        size_t end = at == std::string::npos ? at : log.find('\n', at);
        if (end != std::string::npos) {
            std::string line = log.substr(at, end + 1 - at);
            bool hangup = line == "Port lost: hang-up.\n" || line == "Port lost: Input/output error.\n";
            return hangup ? line : "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (msleft(deadline) > 0);
    return "";
}

// Returns the exit status, or -1 if a signal ended the server or it had to be killed at the
// deadline. Either way it is reaped and s.pid reset, so a second call returns -1 without waiting.
int waitexit(server &s, int timeout_ms)
{
    if (s.pid <= 0)
        return -1;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(s.pid, &st, WNOHANG);
        if (r == s.pid) {
            s.pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        if (msleft(deadline) <= 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    s.pid = -1;
    return -1;
}

int stopserver(server &s, int sig, int timeout_ms)
{
    if (s.pid <= 0)
        return -1;
    kill(s.pid, sig);
    return waitexit(s, timeout_ms);
}

// The server is stopped first, so that it can't write into the directory while it is being
// removed. Each handle is reset after its release, which makes a second call, such as the
// destructor's, harmless.
void cleanup(server &s)
{
    if (s.pid > 0)
        stopserver(s, SIGKILL, 2000);
    if (s.master >= 0)
        close(s.master);
    s.master = -1;
    if (s.slavefd >= 0)
        close(s.slavefd);
    s.slavefd = -1;
    if (!s.link.empty()) {
        unlink(s.link.c_str());
        unlink((s.link + ".new").c_str());
    }
    s.link.clear();
    if (!s.dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(s.dir, ec);
    }
    s.dir.clear();
}

server::~server() { cleanup(*this); }

// What this object held is released first; the swaps then leave o with the emptied pid,
// descriptors and paths, so that its destructor does not stop the server that has moved here.
server &server::operator=(server &&o)
{
    if (this == &o)
        return *this;
    cleanup(*this);
    std::swap(pid, o.pid);
    std::swap(master, o.master);
    std::swap(slavefd, o.slavefd);
    std::swap(dir, o.dir);
    std::swap(logpath, o.logpath);
    std::swap(slave, o.slave);
    std::swap(device, o.device);
    std::swap(link, o.link);
    std::swap(linked, o.linked);
    std::swap(relative, o.relative);
    std::swap(holdslave, o.holdslave);
    std::swap(binary, o.binary);
    std::swap(prepare, o.prepare);
    std::swap(uid, o.uid);
    std::swap(inchild, o.inchild);
    return *this;
}

// Works from the lowest bit up: the single byte 0x01 with start 0 gives 0x5E. start allows a sum
// to go on: crc8of(b, crc8of(a)) equals the sum over a followed by b.
uint8_t crc8of(const bytes &b, uint8_t start)
{
    uint8_t c = start;
    for (uint8_t x : b) {
        c ^= x;
        for (int i = 0; i < 8; i++)
            c = (c & 1) ? static_cast<uint8_t>((c >> 1) ^ 0x8C) : static_cast<uint8_t>(c >> 1);
    }
    return c;
}

namespace {

// Adds the CRC byte and the trailer byte of a framed request.
bytes frame(bytes b, bool crc, bool trailer)
{
    // The top bit of the command byte announces the CRC and must be set first, since the sum
    // covers it: 0x52 goes out as 0xD2. A request with a CRC gets the closing zero whatever
    // trailer says.
    if (crc) {
        b[0] |= 0x80;
        b.push_back(crc8of(b));
        b.push_back(0x00);
    } else if (trailer) {
        b.push_back(0x00);
    }
    return b;
}

} // namespace

// The zero after the name already ends a request without a CRC, hence no trailer.
bytes openreq(int ch, const std::string &name, bool crc)
{
    bytes b = {0x4F, static_cast<uint8_t>(ch)};
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    return frame(b, crc, false);
}

// The count goes low byte first: 300 is 0x012C and is sent as 2C 01.
bytes readreq(int ch, unsigned count, bool crc)
{
    return frame({0x52, static_cast<uint8_t>(ch), static_cast<uint8_t>(count & 0xFF),
                  static_cast<uint8_t>(count >> 8)},
                 crc, true);
}

// Builds the header alone; data gives just its size, and the caller sends the bytes themselves. A
// size of 65536 goes out as 00 00.
bytes writereq(int ch, const bytes &data, bool crc)
{
    unsigned n = static_cast<unsigned>(data.size());
    return frame({0x57, static_cast<uint8_t>(ch), static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)},
                 crc, true);
}

// The data carries a CRC of its own, not continued from the header's. Three data bytes make 11 in
// all: 6 of header, 3 of data, the CRC and a zero.
bytes writewhole(int ch, const bytes &data)
{
    bytes req = writereq(ch, data, true);
    req.insert(req.end(), data.begin(), data.end());
    req.push_back(crc8of(data));
    req.push_back(0x00);
    return req;
}

bytes closereq(int ch, bool crc)
{
    return frame({0x43, static_cast<uint8_t>(ch)}, crc, true);
}

// Reads a zero, two length bytes, the data, a CRC if asked for, and the end flag. endflag is set
// on success alone. After a false, part of the reply may have been consumed, and data may already
// have changed.
bool readreply(server &s, bytes &data, int &endflag, bool crc, int timeout_ms)
{
    bytes head = recvbytes(s, 3, timeout_ms);
    if (head.size() != 3 || head[0] != 0x00)
        return false;
    // The length is sent as its distance from 0xFFFF, low byte first: FB FF is 0xFFFB and means 4
    // bytes. FF FF gives 0, which stands for a full 65536.
    unsigned n = 0xFFFF - (head[1] | (head[2] << 8));
    size_t len = n ? n : 65536;
    data = recvbytes(s, len, timeout_ms);
    if (data.size() != len)
        return false;
    if (crc) {
        bytes c = recvbytes(s, 1, timeout_ms);
        if (c.size() != 1)
            return false;
        // The sum covers the two length bytes and then the data, but for a full 65536 bytes the
        // data alone.
        uint8_t want = n ? crc8of(data, crc8of({head[1], head[2]})) : crc8of(data);
        if (c[0] != want)
            return false;
    }
    bytes e = recvbytes(s, 1, timeout_ms);
    if (e.size() != 1)
        return false;
    endflag = e[0];
    return true;
}

// Asks for 254 bytes at a time until a reply carries a nonzero end flag. A failed reply also ends
// the loop, and what was read before it is returned, so a test must compare the content to tell
// the two apart.
bytes readall(server &s, int ch)
{
    bytes all;
    for (;;) {
        sendbytes(s, readreq(ch, 254, true));
        bytes data;
        int end = -1;
        if (!readreply(s, data, end, true))
            return all;
        all.insert(all.end(), data.begin(), data.end());
        if (end != 0x00)
            return all;
    }
}

// Here the timeout applies to each wait, not to the whole call as in recvbytes(). End of file or
// an error also ends it, so the result may be short.
bytes readn(int fd, size_t n, int timeout_ms)
{
    bytes out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        uint8_t buf[4096];
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0)
            break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// Returns once all bytes are written. There is no deadline as in sendbytes(), so the other side
// has to keep reading.
void writeall(int fd, const bytes &b)
{
    for (size_t off = 0; off < b.size();) {
        ssize_t w = write(fd, b.data() + off, b.size() - off);
        if (w > 0)
            off += static_cast<size_t>(w);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Raw mode keeps the terminal from echoing or changing the bytes, and O_NOCTTY from becoming the
// test's controlling terminal. The caller closes the descriptor.
int openline(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}
