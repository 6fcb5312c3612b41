// tcp.h: a TCP listener whose connections are served, one at a time, as the line.
#pragma once

#include "link/port.h"

// The port operations of the TCP connection being served.
extern const portops tcpops;

// Listens on target, "PORT" (on 127.0.0.1) or "HOST:PORT" ("[V6ADDR]:PORT");
// port 0 picks a free one. 0 on success; 1 with errno in tcp_errno().
int tcp_open(const char *target);
// Why target cannot be listened on (one line ending in a newline: no port
// number from 0 to 65535, or no host), or nullptr when it names a port.
const char *tcp_check(const char *target);
// The address listened on ("127.0.0.1:6400"), or on failure the target.
const char *tcp_path();
int tcp_errno();
// Where a client on this machine connects: the address listened on, with
// loopback for a wildcard address ("127.0.0.1:6400", "[::1]:6400").
const char *tcp_reach();
// Closes the connection and the listener.
void tcp_close();
// Wakes every wait, for shutdown; safe from any thread.
void tcp_wake();
