// serial.cpp: all termios calls: opening, configuring and moving single bytes.
#include "link/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int commhandle = -1;
int wakefd = -1;

// A port whose reads fail at once (an unplugged adapter) must not make the
// idle loop spin: each failed wait costs at least this long.
constexpr int HANGUP_PAUSE_MS = 50;

using clock_type = std::chrono::steady_clock;

int msleft(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void pause(int ms)
{
    if (wakefd >= 0) {
        pollfd p{wakefd, POLLIN, 0};
        poll(&p, 1, ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

bool serialrecv(unsigned char &b, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        ssize_t r = read(commhandle, &b, 1);
        if (r == 1)
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        int wait = timeout_ms < 0 ? -1 : msleft(deadline);
        if (timeout_ms >= 0 && wait <= 0)
            return false;
        // A line that has gone makes every read fail at once: wait out the
        // pause, so that the idle loop does not spin on it.
        int hangup = timeout_ms < 0 ? HANGUP_PAUSE_MS : std::min(wait, HANGUP_PAUSE_MS);
        // With VMIN and VTIME at 0 a read with nothing waiting gives 0, not
        // EAGAIN; only an error (EIO once the line has gone) is a failure.
        if (r < 0 && errno != EAGAIN) {
            pause(hangup);
            return false;
        }
        pollfd p[2] = {{commhandle, POLLIN, 0}, {wakefd, POLLIN, 0}};
        int n = poll(p, 2, wait);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || (p[1].revents & POLLIN))
            return false;
        if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p[0].revents & POLLIN)) {
            pause(hangup);
            return false;
        }
    }
}

bool serialsend(unsigned char b, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        ssize_t r = write(commhandle, &b, 1);
        if (r == 1)
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN)
            return false;
        int wait = msleft(deadline);
        if (wait <= 0)
            return false;
        pollfd p{commhandle, POLLOUT, 0};
        int n = poll(&p, 1, wait);
        if (n < 0 && errno != EINTR)
            return false;
        if (n == 0)
            return false;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            return false;
    }
}

// tcdrain cannot be bounded, so the output queue is watched instead.
bool serialdrain(int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int queued = 0;
        if (ioctl(commhandle, TIOCOUTQ, &queued) < 0 || queued == 0)
            return true;
        if (msleft(deadline) <= 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

const portops serialops = {serialrecv, serialsend, serialdrain};

void devicepath(const char *device, char *out, size_t size)
{
    if (strncmp(device, "COM", 3) == 0 && device[3] >= '1' && device[3] <= '9') {
        char *end = nullptr;
        long n = strtol(device + 3, &end, 10);
        if (*end == 0 && n >= 1 && n <= 256 && end - (device + 3) <= 3) {
            snprintf(out, size, "/dev/ttyS%ld", n - 1);
            return;
        }
    }
    snprintf(out, size, "%s", device);
}

void linesettings(termios &t)
{
    cfmakeraw(&t);
    t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNBRK | BRKINT | PARMRK | IGNPAR | ICRNL | INLCR | IGNCR);
    t.c_oflag &= ~OPOST;
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | HUPCL);
    t.c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS;
    t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
}

int serial_open(const char *device)
{
    char path[4096];
    devicepath(device, path, sizeof path);
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 1;
    // A second opener must fail while we hold the port: TIOCEXCL keeps other
    // opens out (but not root's), the advisory lock keeps out cooperating tools.
    if (flock(fd, LOCK_EX | LOCK_NB) < 0 || ioctl(fd, TIOCEXCL) < 0) {
        close(fd);
        return 1;
    }
    termios t{};
    tcgetattr(fd, &t);
    linesettings(t);
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        close(fd);
        return 1;
    }
    int bits = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &bits); // a pseudo-terminal has no modem lines
    commhandle = fd;
    wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakefd < 0) {
        close(fd);
        commhandle = -1;
        return 2;
    }
    return 0;
}

void serial_close()
{
    if (commhandle < 0)
        return;
    serialdrain(1000);
    close(commhandle);
    commhandle = -1;
}

void serial_wake()
{
    if (wakefd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(wakefd, &one, sizeof one);
        (void)r;
    }
}
