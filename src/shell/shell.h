// shell.h: start-up settings, command line, log and the orderly end of the process.
#pragma once

// Start-up settings, filled by the command line.
struct settings {
    const char *device;
    const char *logfile;
    int hog;
};
extern settings arguments;
extern const char *const argp_program_version;

// What a command-line argument asks for.
enum : int { ARGS_SERVE = -1 };

// Reads argv into arguments. Prints any box text (help and version on stdout,
// errors on stderr) and returns the exit status when the process must end,
// else ARGS_SERVE.
int testarg(int argc, char **argv);

// Reads the command line, opens the port and the log. Returns ARGS_SERVE when
// both are open, else the exit status (its message already printed).
int init(int argc, char **argv);

// Prints a fatal message on stderr and gives the exit status 1 back.
int err(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Closes open file channels, drains and closes the port, logs "Terminated.\n",
// closes the log and ends the process with status 0.
[[noreturn]] void terminate(bool workerstopped);

// Runs the server until SIGINT, SIGTERM or the window's button; returns the exit status.
int serve();
