// ports.h: the kinds of port and the one that the device string names:
// "pty" or "pty:LINK" (the server's own pty), "tcp:PORT" or "tcp:HOST:PORT"
// (a TCP listener), anything else a serial device.
#pragma once

// Opens the port the device names and points port at its operations. The
// results of serial_open: SERIAL_OK, SERIAL_NOPORT or SERIAL_NOTIMEOUTS.
int port_open(const char *device);
// After a failed port_open: the path or address tried and the errno that stopped it.
const char *port_path();
int port_errno();
// A warning found at the last open (one line ending in a newline), or nullptr.
const char *port_warning();
// "Serving on WHERE\n" for a port that clients must be told of, or nullptr.
const char *port_banner();
// Drains (bounded) and closes the port, and takes away what it published.
void port_close();
// Wakes every wait on the port, for shutdown; safe from any thread.
void port_wake();
