// ports.cpp: picks the kind of port from the device string and fronts the
// open, close and wake of whichever kind is in use.
#include "link/ports.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/holder.h"
#include "link/link.h"
#include "link/pty.h"
#include "link/serial.h"
#include "link/tcp.h"

namespace {

enum kind { SERIAL, PTY, TCP };
kind inuse = SERIAL;
char banner[512];
char taken[2 * PATH_MAX + 160];

// A device that is the pty of a live server (its link, or the pty itself) is
// no port: a second server would hold it exclusively and keep every client
// from the first one. True with the refusal in taken.
bool servedpty(const char *device)
{
    char path[PATH_MAX];
    devicepath(device, path, sizeof path);
    long pid = 0;
    linkstate state = linkholder(path, pid);
    if ((state != linkstate::live && state != linkstate::behind) || pid <= 0)
        pid = ptyowner(path);
    if (pid <= 0)
        return false;
    char who[64];
    processname(pid, who, sizeof who);
    snprintf(taken, sizeof taken, "%s: the pty of a live server (%s), which serves its clients there; reach that "
             "server with vantor -d %s\n", path, who, path);
    return true;
}

} // namespace

const char *port_check(const char *device)
{
    return strncmp(device, "tcp:", 4) == 0 ? tcp_check(device + 4) : nullptr;
}

int port_open(const char *device)
{
    banner[0] = 0;
    taken[0] = 0;
    if (!strcmp(device, "pty") || !strncmp(device, "pty:", 4)) {
        inuse = PTY;
        link_virtual(true);
        if (pty_open(device[3] ? device + 4 : nullptr) != 0)
            return SERIAL_NOPORT;
        port = &ptyops;
    } else if (!strncmp(device, "tcp:", 4)) {
        inuse = TCP;
        link_virtual(true);
        if (tcp_open(device + 4) != 0)
            return SERIAL_NOPORT;
        port = &tcpops;
    } else {
        inuse = SERIAL;
        link_virtual(false);
        if (servedpty(device))
            return SERIAL_NOPORT;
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

const char *port_where() { return port_path(); }

bool port_target(char *out, size_t size)
{
    const char *t = nullptr;
    if (inuse == PTY)
        t = pty_link() ? pty_link() : pty_path();
    else if (inuse == TCP)
        t = tcp_reach();
    if (!t)
        return false;
    // snprintf gives the length it wanted: text of exactly size characters has lost its last one
    // to the zero, hence the strict comparison.
    return snprintf(out, size, "%s%s", inuse == TCP ? "tcp:" : "", t) < static_cast<int>(size);
}

const char *port_refusal()
{
    if (inuse == PTY)
        return pty_refusal();
    return taken[0] ? taken : nullptr;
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

bool absolutepath(const char *path, char *out, size_t size)
{
    if (path[0] == '/')
        return snprintf(out, size, "%s", path) < static_cast<int>(size);
    // The directory part resolved, the last name kept as it is: it may be
    // a symbolic link that is meant itself, or not exist yet.
    std::string p = path, dir = ".", name = path;
    size_t slash = p.rfind('/');
    if (slash != std::string::npos) {
        dir = p.substr(0, slash);
        name = p.substr(slash + 1);
    }
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real)) {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return false;
        return snprintf(out, size, "%s/%s", cwd, path) < static_cast<int>(size);
    }
    if (name.empty() || name == "." || name == "..")
        return realpath(path, out) && strlen(out) < size;
    // From a directory directly under the root, "../x" resolves its directory part to "/"; leaving
    // out the separator then gives "/x" rather than "//x".
    return snprintf(out, size, "%s%s%s", real, strcmp(real, "/") ? "/" : "", name.c_str()) < static_cast<int>(size);
}
