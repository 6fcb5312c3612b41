// serve.cpp: signals, the worker thread and the main thread's wait until the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "channels/channels.h"
#include "commands/commands.h"
#include "link/link.h"
#include "link/log.h"
#include "link/ports.h"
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
    return sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGINT, &sa, nullptr) == 0;
}

void waitsignal()
{
    pollfd p{sigpipe[0], POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

} // namespace

int serve()
{
    fprintf(lf, "%s\n", argp_program_version);
    if (const char *w = port_warning())
        fputs(w, lf);
    if (const char *b = port_banner())
        fputs(b, lf);
    if (!installsignals())
        return err(1, "Unable to install the signal handlers: %s", strerror(errno));
    channels_reset();
    seterror(ST_IDENTIFY, 0);
    commandtable = handlers{openfile, readfile, writefile, closefile, writefileat};

    bool windowed = window_create(arguments.statusarea != 0);
    // From here on the process reaches no file it has not opened already but
    // those it serves and the port's device; the worker inherits this.
    if (!confine())
        return err(1, "Unable to restrict the server to '%s'", arguments.root);

    std::promise<void> done;
    std::future<void> stopped = done.get_future();
    // SIGTERM and SIGINT go to the main thread alone, which waits for them:
    // the worker, which may sit in a host call or a wait of its own, never
    // takes one (the handler's byte would wait with it).
    sigset_t ends, was;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ends, &was);
    std::thread worker([&done] {
        TavrelLoop(nullptr);
        done.set_value();
    });
    pthread_sigmask(SIG_SETMASK, &was, nullptr);

    if (windowed)
        window_run(sigpipe[0]);
    else
        waitsignal();

    // Every later byte in or out of the worker now times out silently, and a
    // worker blocked waiting for a command byte is woken.
    linkstop.store(true);
    port_wake();
    bool ok = stopped.wait_for(WORKER_STOP) == std::future_status::ready;
    if (ok)
        worker.join();
    else
        worker.detach();
    terminate(ok);
}
