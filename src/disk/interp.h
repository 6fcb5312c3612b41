// interp.h: the interpreter of command strings sent to channel 15.
#pragma once

// Runs one PETSCII command string of len bytes (in a 256-byte buffer the
// caller owns and lets it rewrite, a zero byte after the command); the outcome
// is the status line. The memory commands' parameters are binary and may hold
// zero bytes, which only the count shows.
void commandchannel(char *cmd, unsigned len);
// The same for a zero-terminated string, as the name of an open arrives.
void commandchannel(char *cmd);
// Whether XW says that writes may name their file position. Only a test build
// turns it off, to stand for a server that has no positioned writes.
extern bool positioned;
