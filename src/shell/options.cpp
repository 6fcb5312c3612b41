// options.cpp: the command line, the port and log set-up of start-up.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "link/link.h"
#include "link/log.h"
#include "link/serial.h"
#include "shell/shell.h"

settings arguments{};
const char *const argp_program_version = "zazerez 0.20";

namespace {

const char helptext[] =
    "Usage: vantord [OPTION...]\n"
    "BRONWEL 0.9x Tavrel fileserver\n"
    "\n"
    "  -d SERIALPORT\t     Serial port device (COM1)\n"
    "  -l FILE\t\t     Logfile (zazerez.log)\n"
    "      --crc-only\t     Serve only CRC-framed requests\n"
    "  -?, --help\t\t     Give this help list\n"
    "      --usage\t     Give a short usage message\n"
    "  -V, --version\t     Print program version\n"
    "\n"
    "\n"
    "Report bugs to <bugs@vantord.example>.\n";

const char usagetext[] =
    "Usage: vantord [-dh?V] [-d SERIALPORT] [-l FILE] [--hog] [--help]\n"
    "\t    [--usage] [--version] [--crc-only]\n";

const char closingtext[] = "Try `zazerez --help' or `zazerez --usage' for more information.\n";

// Values given on the command line live as long as the process.
std::string devicearg, logfilearg;

int argerror(const char *text)
{
    fputs(text, stderr);
    fputs(closingtext, stderr);
    devicearg.clear();
    logfilearg.clear();
    return 1;
}

} // namespace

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
        } else if (!strcmp(a, "-l") || !strcmp(a, "-d")) {
            if (i + 1 >= argc)
                return argerror("Zazerez: option requires an argument!\n");
            // The next word is the value whatever it looks like; a later
            // one replaces an earlier one.
            if (a[1] == 'l') {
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
    (void)status;
    return 1;
}

int init(int argc, char **argv)
{
    arguments = settings{nullptr, nullptr, 0};
    int status = testarg(argc, argv);
    if (status != ARGS_SERVE)
        return status;
    if (!arguments.device)
        arguments.device = "COM1";
    if (!arguments.logfile)
        arguments.logfile = "zazerez.log";
    // The port comes before the log, so a bad port leaves an old log untouched.
    int r = serial_open(arguments.device);
    if (r == 1) {
        fputs("Unable to configure the serial port\n", stderr);
        return 1;
    }
    if (r == 2) {
        fputs("Unable to set the timeout parameters\n", stderr);
        return 1;
    }
    lf = fopen(arguments.logfile, "w");
    if (!lf)
        return err(1, "Opening logfile '%s'", arguments.logfile);
    return ARGS_SERVE;
}
