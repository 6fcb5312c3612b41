// interp.h: the interpreter of command strings sent to channel 15.
#pragma once

// Runs one zero-terminated PETSCII command string (in a 256-byte buffer the
// caller owns and lets it rewrite); the outcome is the status line.
void commandchannel(char *cmd);
