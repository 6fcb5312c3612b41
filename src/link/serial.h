// serial.h: the serial port on Linux, behind the port operations table.
#pragma once

#include <cstddef>

#include "link/port.h"

struct termios;

// The port operations of the open serial device.
extern const portops serialops;

// "COM1".."COM256" name /dev/ttyS0..; any other text is a device path.
void devicepath(const char *device, char *out, size_t size);

// The line settings the server asks for, applied to t: raw 8N1, 115200 bit/s,
// RTS/CTS, every byte value passed through unchanged.
void linesettings(struct termios &t);
// The read rule: a read returns what is waiting (EAGAIN when nothing is, on a
// non-blocking descriptor), so that a read of 0 bytes can only mean hang-up.
void readtimeouts(struct termios &t);

// What serial_open gives back.
enum : int {
    SERIAL_OK = 0,
    SERIAL_NOPORT = 1,     // the device cannot be opened, locked or given its line settings
    SERIAL_NOTIMEOUTS = 2, // the read rule of readtimeouts cannot be applied
};
// Opens and configures the device with exclusive access, the same way every
// time the port comes back after a loss.
int serial_open(const char *device);
// After a failed serial_open: the device path tried and the errno that
// stopped it (EBUSY when another program holds the port or its lock).
const char *serial_path();
int serial_errno();
// The warning on a slow latency timer found by the last open (one line ending
// in a newline), or nullptr.
const char *serial_warning();
// Where the latency timers are looked up; tests point it at a directory of their own.
extern const char *sysfsroot;

// Hands a run of bytes to the port (the send of serialops); gives back how
// many it took, fewer than n when for timeout_ms it took none, or when the
// line has gone.
size_t serial_send(const unsigned char *p, size_t n, int timeout_ms);
// Drains (bounded) and closes the port.
void serial_close();
// Wakes a recv, drain or reopen wait on the port, for shutdown; safe from any
// thread and for good: every later wait returns at once.
void serial_wake();
