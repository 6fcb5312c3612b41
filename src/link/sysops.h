// sysops.h: the system calls under the serial port, in a table, so that the
// receive, send, drain and reopen loops can run against scripted results; the
// sends of the server's own pty and TCP connection go through it as well.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct pollfd;
struct stat;
struct termios;

// Each call returns what the system call of the same name returns, with errno
// set on failure. Every wait of the serial layer is a ppoll, so a fake that
// advances its clock inside ppoll controls all time the layer sees.
struct sysops {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void *buf, size_t n);
    ssize_t (*write)(int fd, const void *buf, size_t n);
    ssize_t (*send)(int fd, const void *buf, size_t n, int flags);
    // poll with its time-out in microseconds (-1 without end): the waits of a
    // line whose bytes take 87 us each are far shorter than a millisecond.
    int (*ppoll)(pollfd *fds, unsigned long nfds, int64_t timeout_us);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    int (*flock)(int fd, int operation);
    int (*tcgetattr)(int fd, termios *t);
    int (*tcsetattr)(int fd, int when, const termios *t);
    int (*fstat)(int fd, struct stat *st);
    int (*lstat)(const char *path, struct stat *st);
    // A non-blocking, close-on-exec event counter.
    int (*eventfd)();
    // Monotonic time in microseconds.
    int64_t (*now_us)();
};

// The kernel's calls.
extern const sysops realsys;
// What the serial layer uses; unit tests point it at a fake.
extern const sysops *sys;
