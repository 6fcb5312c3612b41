// dirs.h: the disk commands that name files and directories, each sent to
// the volume its path leads to.
#pragma once

#include "volume/volume.h"

// path begins with ':' (the interpreter made it so).
void do_chdir(char *path);
// Leaves the entered image, or moves to the host directory's parent.
void do_leave();
// XP: answers with where the client stands, as a host path and a carriage
// return: the directory, or the image or tape entered in it.
void do_where();
// A sector command of the current directory's volume; false when the
// command is none (or the volume has none), and nothing was done.
bool do_sector(const char *cmd, unsigned len);
// N: a new disk where the command's path leads.
void do_newdisk(char *cmd);
// V: validates the current directory's volume.
void do_validate(char *cmd);
// cmd is the whole command text, rewritten in place.
void do_mkdir(char *cmd);
// SCRATCH_DIRS (1) removes a directory, SCRATCH_FILES (0) scratches files.
void do_scratch(char *cmd, scratchwhat what);
// R:NEW=OLD, with a path before the colon as in the other commands.
void do_rename(char *cmd);
// C:NEW=OLD and C:NEW=A,B,C; each source may carry a path of its own.
void do_copy(char *cmd);
