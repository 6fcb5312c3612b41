// commands.h: the four channel command handlers called by the command loop.
#pragma once

// Reply bytes of the channel commands.
enum : int {
    REPLY_OK = 0x00,      // acknowledge, success, file opened for reading, listing built
    REPLY_FAIL = 0x02,    // failure; also the answer to every open of channel 15
    REPLY_WRITING = 0x04, // file opened for writing
    REPLY_NOTHING = 0x06, // nothing was opened
    REPLY_SENT = -1,      // a branch has already answered and ended the request
};

// Read end flags.
enum : int { END_MORE = 0x00, END_EXACT = 0x40, END_SHORT = 0x42 };

constexpr int OPENNAME = 256; // name buffer of an open: 255 bytes and a zero

void openfile(int crc);
void readfile(int crc);
void writefile(int crc);
// A write that names the file position its block belongs at (CMD_WRITEAT).
void writefileat(int crc);
void closefile(int crc);

// Branches of open for channels 0 to 14; each gives back the reply byte or REPLY_SENT.
int filebranch(int ch, char *name);
int listbranch(int ch, char *name);
// A branch's host directory could not be opened: answers 0x02 at once, sets the
// status from opendir's errno and logs it; gives back REPLY_SENT.
int refusedir(const char *dir);
