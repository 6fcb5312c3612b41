// serve.cpp: signals, the worker thread, the main thread's wait and the orderly end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "channels/channels.h"
#include "commands/commands.h"
#include "link/link.h"
#include "link/log.h"
#include "link/serial.h"
#include "shell/shell.h"
#include "shell/window.h"

namespace {

// SIGINT and SIGTERM only write a byte here; the main thread does the rest.
int sigpipe[2] = {-1, -1};

// How long the main thread waits for the worker to reach its next byte.
constexpr auto WORKER_STOP = std::chrono::seconds(5);

void onsignal(int)
{
    int saved = errno;
    char b = 1;
    ssize_t r = write(sigpipe[1], &b, 1);
    (void)r;
    errno = saved;
}

bool installsignals()
{
    if (pipe2(sigpipe, O_CLOEXEC | O_NONBLOCK) < 0)
        return false;
    struct sigaction sa {};
    sa.sa_handler = onsignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    return true;
}

void waitsignal()
{
    pollfd p{sigpipe[0], POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

} // namespace

// The orderly end: the worker has stopped (or is stuck in a host call and is
// left behind), so its streams, the port and the log are ours alone.
[[noreturn]] void terminate(bool workerstopped)
{
    if (workerstopped)
        channels_closeall();
    serial_close();
    if (workerstopped) {
        fprintf(lf, "Terminated.\n");
        fclose(lf);
        exit(0);
    }
    // The worker may hold the log stream's lock: write around it.
    fflush(nullptr);
    static const char last[] = "Terminated.\n";
    ssize_t r = write(fileno(lf), last, sizeof last - 1);
    (void)r;
    _exit(0);
}

int serve()
{
    fprintf(lf, "%s\n", argp_program_version);
    installsignals();
    channels_reset();
    seterror(ST_IDENTIFY, 0);
    commandtable = handlers{openfile, readfile, writefile, closefile};
    port = &serialops;

    bool windowed = window_create();

    std::promise<void> done;
    std::future<void> stopped = done.get_future();
    std::thread worker([&done] {
        TavrelLoop(nullptr);
        done.set_value();
    });

    if (windowed)
        window_run(sigpipe[0]);
    else
        waitsignal();

    // Every later byte in or out of the worker now times out silently, and a
    // worker blocked waiting for a command byte is woken.
    linkstop.store(true);
    serial_wake();
    bool ok = stopped.wait_for(WORKER_STOP) == std::future_status::ready;
    if (ok)
        worker.join();
    else
        worker.detach();
    terminate(ok);
}
