// options.cpp: the command line, the port and log set-up of start-up.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/hostfs.h"
#include "host/replace.h"
#include "link/devhint.h"
#include "link/link.h"
#include "link/log.h"
#include "link/ports.h"
#include "link/serial.h"
#include "names/wrapped.h"
#include "volume/volume.h"
#include "shell/shell.h"
#include "version.h"

settings arguments{};
const char *const argp_program_version = "zazerez " VANTORD_VERSION;

namespace {

const char helptext[] =
    "Usage: vantord [OPTION...]\n"
    "BRONWEL 0.9x Tavrel fileserver\n"
    "\n"
    "  -d SERIALPORT\t     Serial port device (COM1)\n"
    "  -l FILE\t\t     Logfile (zazerez.log)\n"
    "      --crc-only\t     Serve only CRC-framed requests\n"
    "      --root DIR\t     Serve only the directory tree DIR\n"
    "      --read-only\t     Refuse every change to the served files\n"
    "      --sync=MODE\t     close: a saved file is on stable storage before\n"
    "\t\t\t     its close is answered (the default); block: each\n"
    "\t\t\t     block too, before it is answered\n"
    "      --error-box\t     Show start-up errors in a message box too\n"
    "      --status-area\t     Show the port, directory and transfer in the window\n"
    "      --x00\t\t     List and load .P00/.S00/.U00/.R00 files by the name\n"
    "\t\t\t     in their header\n"
    "      --like-a-drive\t     In host directories answer as a drive: a scratch\n"
    "\t\t\t     removes every match and takes several names, $0\n"
    "\t\t\t     lists every file, CD:<- is the parent, UI+/UI- are OK\n"
    "      --desktop\t     Serve the first USB serial adapter and log under\n"
    "\t\t\t     ~/.local/state/vantord unless -d, -l say otherwise\n"
    "  -?, --help\t\t     Give this help list\n"
    "      --usage\t     Give a short usage message\n"
    "  -V, --version\t     Print program version\n"
    "\n"
    "\n"
    "Report bugs to <bugs@vantord.example>.\n";

const char usagetext[] =
    "Usage: vantord [-dh?V] [-d SERIALPORT] [-l FILE] [--hog] [--help]\n"
    "\t    [--usage] [--version] [--crc-only] [--root DIR] [--read-only]\n"
    "\t    [--sync=close|block] [--error-box] [--status-area] [--x00]\n"
    "\t    [--like-a-drive] [--desktop]\n";

const char closingtext[] = "Try `zazerez --help' or `zazerez --usage' for more information.\n";

// Values given on the command line live as long as the process.
std::string devicearg, logfilearg, rootarg;

int argerror(const char *text)
{
    fputs(text, stderr);
    fputs(closingtext, stderr);
    devicearg.clear();
    logfilearg.clear();
    rootarg.clear();
    return 1;
}

// The second line of a port failure: which device, and what the user can do.
void portreason(const char *path, int e)
{
    switch (e) {
    case EACCES: {
        char hint[256];
        if (deviceaccesshint(path, hint, sizeof hint))
            fprintf(stderr, "%s: %s; %s\n", path, strerror(e), hint);
        else
            fprintf(stderr, "%s: %s\n", path, strerror(e));
        break;
    }
    case EBUSY:
        fprintf(stderr, "%s: busy or in use by another program\n", path);
        break;
    case EEXIST:
        fprintf(stderr, "%s: exists and is no symbolic link to a pseudo-terminal; not replaced\n", path);
        break;
    case ENOTTY:
        fprintf(stderr, "%s: not a serial port (%s)\n", path, strerror(e));
        break;
    default:
        fprintf(stderr, "%s: %s\n", path, strerror(e));
        break;
    }
}

} // namespace

int logfd = -1;

namespace {

// The options whose value is the next word, whatever it looks like.
bool takesvalue(const char *a)
{
    return !strcmp(a, "-l") || !strcmp(a, "-d") || !strcmp(a, "--root");
}

} // namespace

bool errorbox_asked(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (takesvalue(argv[i]))
            i++;
        else if (!strcmp(argv[i], "--error-box"))
            return true;
    }
    return false;
}

int testarg(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "-?") || !strcmp(a, "--help")) {
            fputs(helptext, stdout);
            return 1;
        }
        if (!strcmp(a, "--usage")) {
            fputs(usagetext, stdout);
            return 1;
        }
        if (!strcmp(a, "-V") || !strcmp(a, "--version")) {
            printf("%s\n", argp_program_version);
            return 1;
        }
        if (!strcmp(a, "-h") || !strcmp(a, "--hog")) {
            arguments.hog = 1;
        } else if (!strcmp(a, "--crc-only")) {
            crconly = true;
        } else if (!strcmp(a, "--read-only")) {
            arguments.readonly = 1;
        } else if (!strcmp(a, "--sync=close") || !strcmp(a, "--sync=block")) {
            syncblocks = a[7] == 'b';
        } else if (!strcmp(a, "--error-box")) {
            arguments.errorbox = 1;
        } else if (!strcmp(a, "--status-area")) {
            arguments.statusarea = 1;
        } else if (!strcmp(a, "--x00")) {
            wrapped_on = true;
        } else if (!strcmp(a, "--like-a-drive")) {
            likeadrive = true;
        } else if (!strcmp(a, "--desktop")) {
            arguments.desktop = 1;
        } else if (takesvalue(a)) {
            if (i + 1 >= argc)
                return argerror("Zazerez: option requires an argument!\n");
            // The next word is the value whatever it looks like; a later
            // one replaces an earlier one.
            if (a[1] == '-') {
                rootarg = argv[++i];
                arguments.root = rootarg.c_str();
            } else if (a[1] == 'l') {
                logfilearg = argv[++i];
                arguments.logfile = logfilearg.c_str();
            } else {
                devicearg = argv[++i];
                arguments.device = devicearg.c_str();
            }
        } else {
            return argerror("Usage: vantord [OPTION...]\n");
        }
    }
    return ARGS_SERVE;
}

int err(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    return status;
}

namespace {

// A word the shell takes as it is, or the word in single quotes.
std::string shellword(const std::string &w)
{
    if (!w.empty() && w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._:+,@%=-") ==
                          std::string::npos)
        return w;
    std::string q = "'";
    for (char c : w)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The client to name: the vantor beside this server, by its full path
// unless its directory is on PATH (then the shell finds it by name).
std::string clientname()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "vantor";
    exe[n] = 0;
    char *slash = strrchr(exe, '/');
    if (!slash)
        return "vantor";
    *slash = 0;
    // exe now names the binary's directory; empty for the root.
    char beside[PATH_MAX + 8];
    snprintf(beside, sizeof beside, "%s/vantor", exe);
    if (access(beside, X_OK) != 0)
        return "vantor";
    const char *dir = exe[0] ? exe : "/";
    const char *path = getenv("PATH");
    std::string entries = path ? path : "";
    for (size_t from = 0; from <= entries.size();) {
        size_t colon = entries.find(':', from);
        if (colon == std::string::npos)
            colon = entries.size();
        std::string e = entries.substr(from, colon - from);
        char real[PATH_MAX];
        if (realpath(e.empty() ? "." : e.c_str(), real) && !strcmp(dir, real))
            return "vantor";
        from = colon + 1;
    }
    return beside;
}

// What a user who started the server needs to know, on stdout at once:
// where it serves, what, where it logs, and how a client here reaches it.
void startuplines(const char *logpath)
{
    char dir[PATH_MAX];
    if (!getcwd(dir, sizeof dir))
        snprintf(dir, sizeof dir, "%s", arguments.root ? arguments.root : ".");
    printf("Serving on %s\nDirectory: %s\nLog: %s\n", port_where(), dir, logpath);
    char target[PATH_MAX + 8];
    if (port_target(target, sizeof target))
        printf("Reach it with: %s -d %s ls\n", shellword(clientname()).c_str(), shellword(target).c_str());
    fflush(stdout);
}

} // namespace

int init(int argc, char **argv)
{
    arguments = settings{};
    wrapped_on = false;
    likeadrive = false;
    int status = testarg(argc, argv);
    if (status != ARGS_SERVE)
        return status;
    // Started from the desktop menu: the adapter a user plugs in, not an
    // on-board port only root may open, and the log where the desktop keeps
    // a program's state, not in the home directory it serves.
    static std::string desktopdevice, desktoplog;
    if (arguments.desktop && !arguments.device) {
        if (!firstadapter(adapterdir, desktopdevice)) {
            fprintf(stderr,
                    "Unable to configure the serial port\n%s/: no USB serial adapter is plugged in; plug one in "
                    "and start again, or name the port with -d\n",
                    adapterdir);
            return 1;
        }
        arguments.device = desktopdevice.c_str();
    }
    if (arguments.desktop && !arguments.logfile) {
        desktoplog = statelog();
        arguments.logfile = desktoplog.c_str();
    }
    if (!arguments.device)
        arguments.device = "COM1";
    if (!arguments.logfile)
        arguments.logfile = "zazerez.log";
    // A device string that can name no port touches nothing.
    if (const char *why = port_check(arguments.device)) {
        fputs("Unable to configure the serial port\n", stderr);
        fputs(why, stderr);
        return 1;
    }
    // The served tree is checked first: a bad one touches neither port nor log.
    if (arguments.root && (status = openroot(arguments.root)) != ARGS_SERVE)
        return status;
    // The port comes before the log, so a bad port leaves an old log untouched.
    int r = port_open(arguments.device);
    if (r != SERIAL_OK) {
        fputs(r == SERIAL_NOTIMEOUTS ? "Unable to set the timeout parameters\n"
                                     : "Unable to configure the serial port\n",
              stderr);
        if (const char *why = port_refusal())
            fputs(why, stderr);
        else
            portreason(port_path(), port_errno());
        return 1;
    }
    if (const char *w = port_warning())
        fputs(w, stderr);
    lf = fopen(arguments.logfile, "w");
    if (!lf) {
        int e = errno;
        err(1, "Opening logfile '%s'", arguments.logfile);
        fprintf(stderr, "%s: %s\n", arguments.logfile, strerror(e));
        return 1;
    }
    logfd = fileno(lf);
    // Every line goes to the end of whatever the file holds, so that a log
    // emptied in place while the server runs (logrotate's copytruncate) goes
    // on at its new start instead of behind a hole as long as it was.
    fcntl(logfd, F_SETFL, fcntl(logfd, F_GETFL) | O_APPEND);
    // Named from where the server was started, before --root moves it.
    char logpath[PATH_MAX];
    if (!absolutepath(arguments.logfile, logpath, sizeof logpath))
        snprintf(logpath, sizeof logpath, "%s", arguments.logfile);
    // The log was named from where the server was started; the client
    // starts at the top of the served tree.
    if (arguments.root && hostfs_top() != 0)
        return err(1, "Entering '%s': %s", arguments.root, strerror(errno));
    if (arguments.readonly)
        hostfs_readonly();
    startuplines(logpath);
    return ARGS_SERVE;
}
