// serial.h: the serial port on Linux, behind the port operations table.
#pragma once

#include <termios.h>

#include <cstddef>

#include "link/port.h"

// The port operations of the open serial device.
extern const portops serialops;

// "COM1".."COM256" name /dev/ttyS0..; any other text is a device path.
void devicepath(const char *device, char *out, size_t size);

// The line settings the server asks for, applied to t: raw 8N1, 115200 bit/s,
// RTS/CTS, every byte value passed through unchanged.
void linesettings(termios &t);

// Opens and configures the device with exclusive access. 0 on success, 1 when
// it cannot be opened or configured, 2 when the time-outs cannot be applied.
int serial_open(const char *device);
// Drains (bounded) and closes the port.
void serial_close();
// Wakes a recv blocked on the port, for shutdown; safe from any thread.
void serial_wake();
