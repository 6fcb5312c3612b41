// sysops.cpp: the kernel's calls behind the table that the serial port and
// the server's own pty and TCP connection move their bytes through.
#include "link/sysops.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Thin forwarders give each kernel call the exact signature of its slot in the table, and callers
// reach them through one global pointer. Results and errno pass through unchanged; only the wait
// and the clock do work of their own, converting between microseconds and timespec on the
// monotonic clock.
int sysopen(const char *path, int flags) { return ::open(path, flags); }
int sysclose(int fd) { return ::close(fd); }
ssize_t sysread(int fd, void *buf, size_t n) { return ::read(fd, buf, n); }
ssize_t syswrite(int fd, const void *buf, size_t n) { return ::write(fd, buf, n); }
ssize_t syssend(int fd, const void *buf, size_t n, int flags) { return ::send(fd, buf, n, flags); }
int sysppoll(pollfd *fds, unsigned long n, int64_t us)
{
    // A wait that watches nothing is a plain sleep, the cheaper call.
    if (n == 0 && us >= 0) {
        // 1500087 us becomes 1 s and 500087000 ns; the remainder keeps tv_nsec below the
        // 1000000000 the kernel rejects.
        timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        int e = clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
        // clock_nanosleep returns its error instead of setting errno, so it is moved there to fail
        // as ppoll does, EINTR included.
        if (e != 0) {
            errno = e;
            return -1;
        }
        return 0;
    }
    // A null timespec waits without end, even with no descriptors, when only a signal ends it.
    if (us < 0)
        return ::ppoll(fds, static_cast<nfds_t>(n), nullptr, nullptr);
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    return ::ppoll(fds, static_cast<nfds_t>(n), &ts, nullptr);
}
int sysioctl(int fd, unsigned long req, void *arg) { return ::ioctl(fd, req, arg); }
int sysflock(int fd, int op) { return ::flock(fd, op); }
int systcget(int fd, termios *t) { return ::tcgetattr(fd, t); }
int systcset(int fd, int when, const termios *t) { return ::tcsetattr(fd, when, t); }
int sysfstat(int fd, struct stat *st) { return ::fstat(fd, st); }
int syslstat(const char *path, struct stat *st) { return ::lstat(path, st); }
int syseventfd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
int64_t sysnow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Rounds down: 12 s and 345678 ns give 12000345.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

const sysops realsys = {sysopen, sysclose, sysread, syswrite, syssend, sysppoll, sysioctl,
                        sysflock, systcget, systcset, sysfstat, syslstat, syseventfd, sysnow};
const sysops *sys = &realsys;
