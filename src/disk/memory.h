// memory.h: the memory commands, which a server without drive memory answers
// as harmlessly as it can.
#pragma once

// cmd holds len bytes and begins with "M-"; its parameter bytes are binary.
void do_memory(const unsigned char *cmd, unsigned len);
