// ports.cpp: picks the kind of port from the device string and fronts the
// open, close and wake of whichever kind is in use.
#include "link/ports.h"

#include <cstdio>
#include <cstring>

#include "link/pty.h"
#include "link/serial.h"
#include "link/tcp.h"

namespace {

enum kind { SERIAL, PTY, TCP };
kind inuse = SERIAL;
char banner[512];

} // namespace

int port_open(const char *device)
{
    banner[0] = 0;
    if (!strcmp(device, "pty") || !strncmp(device, "pty:", 4)) {
        inuse = PTY;
        if (pty_open(device[3] ? device + 4 : nullptr) != 0)
            return SERIAL_NOPORT;
        port = &ptyops;
    } else if (!strncmp(device, "tcp:", 4)) {
        inuse = TCP;
        if (tcp_open(device + 4) != 0)
            return SERIAL_NOPORT;
        port = &tcpops;
    } else {
        inuse = SERIAL;
        int r = serial_open(device);
        if (r == SERIAL_OK)
            port = &serialops;
        return r;
    }
    snprintf(banner, sizeof banner, "Serving on %s\n", inuse == PTY ? pty_path() : tcp_path());
    return SERIAL_OK;
}

const char *port_path()
{
    switch (inuse) {
    case PTY: return pty_path();
    case TCP: return tcp_path();
    default: return serial_path();
    }
}

int port_errno()
{
    switch (inuse) {
    case PTY: return pty_errno();
    case TCP: return tcp_errno();
    default: return serial_errno();
    }
}

const char *port_warning() { return inuse == SERIAL ? serial_warning() : nullptr; }

const char *port_banner() { return banner[0] ? banner : nullptr; }

void port_close()
{
    switch (inuse) {
    case PTY: pty_close(); break;
    case TCP: tcp_close(); break;
    default: serial_close(); break;
    }
}

void port_wake()
{
    switch (inuse) {
    case PTY: pty_wake(); break;
    case TCP: tcp_wake(); break;
    default: serial_wake(); break;
    }
}
