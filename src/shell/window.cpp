// window.cpp: the status window; every FLTK call of the server lives here.
#include "shell/window.h"

bool window_create() { return false; }
bool window_run(int) { return false; }
