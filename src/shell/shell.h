// shell.h: start-up settings, command line, log and the orderly end of the process.
#pragma once

#include <string>

// Start-up settings, filled by the command line.
struct settings {
    const char *device;
    const char *logfile;
    int hog;
    const char *root; // --root: the one tree served, or nullptr for the whole host
    int readonly;     // --read-only
    int errorbox;     // --error-box
    int statusarea;   // --status-area
    int desktop;      // --desktop
};
extern settings arguments;
extern const char *const argp_program_version;

// What a command-line argument asks for.
enum : int { ARGS_SERVE = -1 };

// Reads argv into arguments. Prints any box text (help and version on stdout,
// errors on stderr) and returns the exit status when the process must end,
// else ARGS_SERVE.
int testarg(int argc, char **argv);

// Whether --error-box stands among the arguments (not as the value of
// another option); main() needs to know before testarg has said anything.
bool errorbox_asked(int argc, char **argv);

// Reads the command line, opens the port and the log. Returns ARGS_SERVE when
// both are open, else the exit status (its message already printed).
int init(int argc, char **argv);

// Where --desktop looks for USB serial adapters (a test build may move it).
extern const char *adapterdir;
// The first USB serial adapter's link in dir (udev's usb-... names, in name
// order) into path; false when there is none.
bool firstadapter(const char *dir, std::string &path);
// The log of a server started from the desktop: zazerez.log in vantord/ under
// the user's state directory ($XDG_STATE_HOME, else ~/.local/state), whose
// missing directories it makes.
std::string statelog();

// Opens the tree served by --root and checks that the kernel can keep the
// server inside it; ARGS_SERVE, or the exit status with the message printed.
int openroot(const char *dir);
// Restricts the process's own file-system access to what serving needs: the
// served tree (read-only with --read-only) and the port's device. Called
// once start-up has opened everything else, before the worker starts. False
// when --root needs it and it cannot be had.
bool confine();
// Lets the process read anywhere but change files only beneath dir, for a
// harness that runs fuzzed disk commands: one that wanders off can harm
// nothing. False when the kernel cannot restrict a process.
bool confine_changes(const char *dir);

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
