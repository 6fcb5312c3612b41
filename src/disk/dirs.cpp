// dirs.cpp: change, make and remove directory, and scratch files.
#include "disk/dirs.h"

#include "channels/channels.h"

// Recognised and routed; not carried out yet.
void do_chdir(char *) { seterror(ST_UNKNOWN, 0); }
void do_mkdir(char *) { seterror(ST_UNKNOWN, 0); }
void do_scratch(char *, int) { seterror(ST_UNKNOWN, 0); }
