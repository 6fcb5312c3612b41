// commands.h: the four channel command handlers called by the command loop.
#pragma once

#include "channels/channels.h"

// Read end flags.
enum : int { END_MORE = 0x00, END_EXACT = 0x40, END_SHORT = 0x42 };

void openfile(int crc);
void readfile(int crc);
void writefile(int crc);
// A write that names the file position its block belongs at (CMD_WRITEAT).
void writefileat(int crc);
void closefile(int crc);
// Only a test build sets them: the data block of that number (1: the first)
// fails its CRC check, as a block hit by noise on a serial line does, and
// with badafter every block after it too.
extern long badblock;
extern bool badafter;

// On: the close of a plain save is answered only after a round of syncs that
// covers it and every save that the client closed right behind it (the
// command loop starts the round once no request follows at once). Off by
// default; the shell turns it on for a pty or TCP line, where a client may
// send its requests without waiting for each reply.
extern bool closeshares;
// Runs that round now, if one is due: a request whose answer may depend on
// it (the command channel, a read) comes first.
void settlepending();

// Branches of open for channels 0 to 14, each sent to the volume the name
// leads to; each gives back the reply byte or REPLY_SENT.
int filebranch(int ch, char *name);
int listbranch(int ch, char *name);
