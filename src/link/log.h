// log.h: the plain-text log stream that every subsystem writes its lines to.
#pragma once

#include <cstdio>

// Opened by the shell at start-up (tests point it at a temporary file) and
// closed by terminate. Every writer uses fprintf(lf, ...) directly.
extern FILE *lf;
