// dirs.h: change, make and remove directory, and scratch files.
#pragma once

// path begins with ':' (the interpreter made it so).
void do_chdir(char *path);
// cmd is the whole command text, rewritten in place.
void do_mkdir(char *cmd);
// flag 1 removes a directory, 0 scratches a file.
void do_scratch(char *cmd, int flag);
