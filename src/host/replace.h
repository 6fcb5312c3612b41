// replace.h: the end of file channels that write a host file. A replace's new
// content goes to a file of its own in the same directory (unnamed where the
// host allows it) and takes the old file's place in one step when the client
// closes the channel; until then the old file is untouched, and a replace that
// never reaches its close leaves it as it was. Every file the client wrote is
// on stable storage, its name included, when its close is answered.
#pragma once

#include <climits>
#include <cstdio>

// One slot per client channel: the channel number names the stream.
constexpr int STREAMSLOTS = 16;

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
    END_TOLD = 3,      // a save into a disk image could not be ended; its stream has set the status line
};

// How a stream ends: the client's close keeps what it wrote; anything else
// (a reopen of the channel, the server's end) drops an unfinished replace.
enum class streamend { keep, drop };

// Ends the stream f of file channel ch. Kept (the client's close), a replace
// under way takes effect, keeping the old file's permission bits, and whatever
// the client wrote reaches stable storage; dropped, the replace is undone and
// the log says so, and other streams are simply closed. Any outcome but
// END_OK and END_TOLD comes with errno set. The mode is not changed.
int endstream(int ch, FILE *f, streamend how);

// Closes a stream given up on. A stream of the server's own with no
// descriptor (a save into a disk image) learns from streamdropping, while it
// is closed so, that it is to undo what it wrote instead of keeping it: a
// replacement keeps the old file, a new file is removed. fclose's result.
int closedropped(FILE *f);
bool streamdropping(const FILE *f);

// A new file written aside in the directory dirfd (unnamed where the host
// allows it, else under a hidden name put into hidden) that gets its name only
// when it is complete, so that an interrupted writer leaves no half file.
// nullptr with errno set.
FILE *newfile_open(int dirfd, char (&hidden)[NAME_MAX + 1]);
// Ends it: kept, it is put on stable storage and linked as name, which it never
// replaces (EEXIST when taken); dropped, nothing is left. Closes f.
int newfile_end(FILE *f, int dirfd, const char *hidden, const char *name, streamend how);

// The closes of plain saves whose syncs are shared: a close that other
// requests follow at once is answered only after one round of syncs for all
// of them, each file's data and one sync of each directory.
constexpr int LATERMAX = 64;
// Ends the stream f of file channel ch as a kept endstream does, but leaves
// its syncs to settle_later: the file's writeback is started, and its
// descriptor and directory are kept. Only a plain save of a regular file in
// --sync=close is so; for any other -1, with nothing done (end it with
// endstream), else its place among those waiting.
int endstream_later(int ch, FILE *f);
// How many are waiting.
int later_count();
// Syncs every file that endstream_later ended (its data, then each directory
// once) and forgets them; outcome[i] is END_OK or END_NOTSTORED for the i-th,
// err[i] the errno of a failure. Gives back how many there were.
int settle_later(int (&outcome)[LATERMAX], int (&err)[LATERMAX]);

// --sync=block: every block is on stable storage before it is answered.
extern bool syncblocks;
// Puts the name of the new file that channel ch writes (a plain save) on
// stable storage, once: the blocks of a file whose name a power cut may take
// are not on stable storage either. 0, or -1 with errno set.
int syncnewname(int ch);

// Forgets every replace without touching the streams (channels_reset).
void replace_reset();

// Tests switch this off to take the hidden-name way of hosts without O_TMPFILE.
extern bool replace_tmpfile;
