// shutdown.cpp: the orderly end of the process, with a worker that stopped and
// with one that is stuck in a host call.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "channels/channels.h"
#include "image/records.h"
#include "link/log.h"
#include "link/ports.h"
#include "shell/shell.h"

void finish(bool workerstopped)
{
    if (workerstopped) {
        // The worker has stopped: its streams, the port and the log are ours alone.
        channels_closeall();
        // A relative file on the host is synced as a closed one is.
        for (int ch = 0; ch < NCHANNELS; ch++)
            if (isrecord(ch))
                relclose(ch);
        port_close();
        fprintf(lf, "Terminated.\n");
        fclose(lf);
        lf = nullptr;
        return;
    }
    // The worker is left behind in a host call and may hold the lock of any
    // stream, the log's included: nothing here may take one. The port is the
    // worker's no more; the last line goes straight to the log's descriptor.
    port_close();
    static const char last[] = "Terminated.\n";
    if (logfd >= 0) {
        ssize_t r = write(logfd, last, sizeof last - 1);
        (void)r;
    }
}

void terminate(bool workerstopped)
{
    finish(workerstopped);
    if (workerstopped)
        exit(0);
    // exit() would flush every stream, taking the locks the worker may hold.
    _exit(0);
}
