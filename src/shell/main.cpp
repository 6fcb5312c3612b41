// main.cpp: the entry point of the vantord server.
#include "shell/shell.h"

#ifdef VANTORD_TESTHOOKS
#include <cstdlib>

#include "link/hostfs.h"
#endif

int main(int argc, char **argv)
{
#ifdef VANTORD_TESTHOOKS
    // A test build only: how much of the confinement the traversal suite
    // leaves standing, to show what the kernel holds on its own.
    if (const char *c = getenv("VANTORD_TEST_CHECKS"))
        hostfs_checks = atoi(c);
#endif
    int status = init(argc, argv);
    if (status != ARGS_SERVE)
        return status;
    return serve();
}
