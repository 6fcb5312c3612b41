// main.cpp: the entry point of the vantord server.
#include "shell/shell.h"

int main(int argc, char **argv)
{
    int status = init(argc, argv);
    if (status != ARGS_SERVE)
        return status;
    return serve();
}
