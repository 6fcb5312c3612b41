// replace.h: the end of file channels that write a host file. A replace's new
// content goes to a file of its own in the same directory (unnamed where the
// host allows it) and takes the old file's place in one step when the client
// closes the channel; until then the old file is untouched, and a replace that
// never reaches its close leaves it as it was. Every file the client wrote is
// on stable storage, its name included, when its close is answered.
#pragma once

#include <cstdio>

// Opens the stream that replaces path (the file need not exist) for channel
// ch; nullptr with errno set when it cannot. Where path names something other
// than a regular file (a directory, a device), there is no content to keep and
// it is opened in place, truncated, as a plain replace always was.
FILE *replace_open(int ch, const char *path);

// Notes that file channel ch writes the new file path (a plain save), so that
// its close can put the file's name on stable storage as well as its data.
void plainsave(int ch, const char *path);

// What ending a stream came to.
enum : int {
    END_OK = 0,
    END_NOTDONE = 1,   // a replace could not take effect: its new content is dropped, the old file kept
    END_NOTSTORED = 2, // what the client wrote is not known to be on stable storage
};

// Ends the stream of file channel ch. With keep set (the client's close), a
// replace under way takes effect, keeping the old file's permission bits, and
// whatever the client wrote reaches stable storage; without it, the replace is
// dropped and the log says so, and other streams are simply closed. Any
// outcome but END_OK comes with errno set. The mode is not changed.
int endstream(int ch, bool keep);

// --sync=block: every block is on stable storage before it is answered.
extern bool syncblocks;

// Forgets every replace without touching the streams (channels_reset).
void replace_reset();

// Tests switch this off to take the hidden-name way of hosts without O_TMPFILE.
extern bool replace_tmpfile;
