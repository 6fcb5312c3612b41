// replace.h: file channels that replace a host file. The new content goes to a
// file of its own in the same directory (unnamed where the host allows it) and
// takes the old file's place in one step when the client closes the channel;
// until then the old file is untouched, and a replace that never reaches its
// close leaves it as it was.
#pragma once

#include <cstdio>

// Opens the stream that replaces path (the file need not exist) for channel
// ch; nullptr with errno set when it cannot. Where path names something other
// than a regular file (a directory, a device), there is no content to keep and
// it is opened in place, truncated, as a plain replace always was.
FILE *replace_open(int ch, const char *path);

// Ends the stream of file channel ch. With keep set (the client's close), a
// replace under way takes effect, keeping the old file's permission bits; without it, the
// replace is dropped and the log says so. Plain streams are simply closed.
// False, with errno set, when a replace could not take effect (its new
// content is then dropped and the old file kept). The mode is not changed.
bool endstream(int ch, bool keep);

// Forgets every replace without touching the streams (channels_reset).
void replace_reset();

// Tests switch this off to take the hidden-name way of hosts without O_TMPFILE.
extern bool replace_tmpfile;
