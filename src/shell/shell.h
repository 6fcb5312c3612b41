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

// Prints a fatal message on stderr and gives the exit status back.
int err(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The log's descriptor, so that the last line can be written without the
// stream's lock when a stuck worker may hold it.
extern int logfd;

// The orderly end short of the exit. When the worker has stopped: closes open
// file channels, drains and closes the port, logs "Terminated.\n" and closes
// the log. When it is stuck (and may hold any stream's lock): drains and
// closes the port and writes the last line past the log stream.
void finish(bool workerstopped);
// finish(), then the end of the process with status 0.
[[noreturn]] void terminate(bool workerstopped);

// Runs the server until SIGINT, SIGTERM or the window's button; returns the exit status.
int serve();
