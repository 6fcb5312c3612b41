// hostvol.h: the host directory's entries of the volume table.
#pragma once

#include "volume/volume.h"

int host_openfile(int ch, char *name, const volume &v);
int host_list(int ch, char *name, const volume &v);
// path begins with ':' (the interpreter made it so).
void host_chdir(char *path);
void host_mkdir(char *cmd, const volume &v);
void host_scratch(char *cmd, scratchwhat what, const volume &v);
void host_rename(const volume &v, const char *newname, const char *oldname);
bool host_copyout(const volume &v, const char *name, copysource &src);
bool host_exists(const volume &v, const char *name);
bool host_copyin(const volume &v, const char *name, const copysource &first, long size, copytarget &t);
bool host_copyend(copytarget &t, bool keep);
