// files.cpp: the file branch of open, which attaches a channel to a host file.
#include "commands/commands.h"

int filebranch(int, char *) { return REPLY_NOTHING; }
