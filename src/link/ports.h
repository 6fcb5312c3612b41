// ports.h: the kinds of port and the one that the device string names:
// "pty" or "pty:LINK" (the server's own pty), "tcp:PORT" or "tcp:HOST:PORT"
// (a TCP listener), anything else a serial device.
#pragma once

#include <cstddef>

// Why the device string cannot name a port (one line ending in a newline),
// for a mistake that is seen before anything is opened; else nullptr.
const char *port_check(const char *device);
// Opens the port the device names and points port at its operations. The
// results of serial_open: SERIAL_OK, SERIAL_NOPORT or SERIAL_NOTIMEOUTS.
int port_open(const char *device);
// After a failed port_open: the path or address tried and the errno that stopped it.
const char *port_path();
int port_errno();
// After a failed port_open: a line that says all there is to say about the
// failure (ending in a newline), in place of the errno's, or nullptr.
const char *port_refusal();
// Where the open port serves: the pty's /dev/pts/N, the address listened on,
// the serial device's path.
const char *port_where();
// What a client on this machine gives as its device to reach the open port
// (the link made absolute, /dev/pts/N, tcp:HOST:PORT); false for a serial
// port, whose other end is another machine, and when out is too small.
bool port_target(char *out, size_t size);
// A warning found at the last open (one line ending in a newline), or nullptr.
const char *port_warning();
// "Serving on WHERE\n" for a port that clients must be told of, or nullptr.
const char *port_banner();
// Drains (bounded) and closes the port, and takes away what it published.
void port_close();
// Wakes every wait on the port, for shutdown; safe from any thread.
void port_wake();
// path made absolute from the working directory, its directory part
// resolved; false when out is too small.
bool absolutepath(const char *path, char *out, size_t size);
