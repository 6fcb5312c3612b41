// serve.cpp: signals, the worker thread and the main thread's wait until the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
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
#include "control/control.h"
#include "disk/interp.h"
#include "link/link.h"
#include "link/log.h"
#include "link/ports.h"
#include "shell/shell.h"
#include "shell/window.h"

namespace {

// SIGINT and SIGTERM are blocked in every thread and wait here until the
// main thread reads them: no handler runs at an unknown point of the
// program, and a signal that comes while the worker is being started is
// kept by the kernel, never lost.
int sigfd = -1;

// How long the main thread waits for the worker to reach its next byte.
constexpr auto WORKER_STOP = std::chrono::seconds(5);

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// it starts after, and opens the descriptor that receives them.
bool installsignals()
{
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &ends, nullptr) != 0)
        return false;
    sigfd = signalfd(-1, &ends, SFD_CLOEXEC | SFD_NONBLOCK);
    return sigfd >= 0;
}

void waitsignal()
{
    pollfd p{sigfd, POLLIN, 0};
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
    commandtable = handlers{openfile, readfile, writefile, closefile, positioned ? writefileat : nullptr};
    // The server's own pty and TCP carry a client's requests as fast as it
    // sends them: closes that come together share their syncs.
    closeshares = port_banner() != nullptr;

    bool windowed = window_create(arguments.statusarea != 0);
    // From here on the process reaches no file it has not opened already but
    // those it serves and the port's device; the worker inherits this.
    if (!confine())
        return err(1, "Unable to restrict the server to '%s'", arguments.root);
    if (arguments.remember)
        remember_restore();
    // The host's requests are served in a thread of their own, confined as
    // the worker is.
    if (!control_start(windowed && arguments.statusarea))
        return err(1, "Unable to start serving the control socket: %s", strerror(errno));

    std::promise<void> done;
    std::future<void> stopped = done.get_future();
    std::thread worker([&done] {
        TavrelLoop(nullptr);
        done.set_value();
    });

    if (windowed)
        window_run(sigfd);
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
    control_stop();
    terminate(ok);
}
