// log.cpp: storage of the log stream.
#include "link/log.h"

FILE *lf = nullptr;
