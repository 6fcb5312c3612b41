// listing.cpp: the listing branch of open: program-style, raw and partition listings.
#include "commands/commands.h"

int listbranch(int, char *) { return REPLY_NOTHING; }
