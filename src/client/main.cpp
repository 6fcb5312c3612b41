// main.cpp: the entry point of vantor, the host-side client: options, the
// table of subcommands and the dispatch.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "version.h"

namespace {

// Options that only some commands take.
enum : unsigned { OPT_RAW = 1, OPT_REPLACE = 2, OPT_RECURSIVE = 4, OPT_REL = 8 };

constexpr size_t MANY = SIZE_MAX; // no limit to the arguments

// One form of a command. Rows with the same name belong together: main runs the first of them and
// takes its minargs, options and synopsis, while maxargs is the largest among them.
struct subcommand {
    const char *name;
    int (*run)(const std::vector<std::string> &args);
    size_t minargs, maxargs;
    // Checked on a command's first row only, so that row has to carry the bits of the later forms
    // too.
    unsigned options; // OPT_ bits it accepts
    const char *synopsis;
    const char *what;
};

// Order matters: the first row of a name needs the smallest minargs and the union of the options.
// The first put row therefore accepts OPT_REPLACE, OPT_RECURSIVE and OPT_REL (2 + 4 + 8 = 14),
// although its synopsis shows just -f.
const subcommand table[] = {
    {"ls", cmd_ls, 0, 1, OPT_RAW, "ls [--raw] [PATTERN]", "list a directory as the client's screen shows it"},
    {"get", cmd_get, 1, 2, 0, "get NAME [FILE]", "load NAME into FILE (- for stdout)"},
    {"get", cmd_get, 2, MANY, 0, "get PATTERN... DIR", "load the files that match into the directory DIR"},
    {"put", cmd_put, 1, 2, OPT_REPLACE | OPT_RECURSIVE | OPT_REL, "put [-f] FILE [NAME]", "save FILE as NAME; -f replaces"},
    {"put", cmd_put, 1, MANY, OPT_REPLACE | OPT_RECURSIVE, "put [-f] [-r] FILE...", "save each FILE; -r saves DIRs as trees"},
    {"put", cmd_put, 1, 2, OPT_REPLACE | OPT_REL, "put [-f] --rel LEN FILE [NAME]",
     "make a relative file of records of LEN bytes (1-254) from FILE"},
    {"cmd", cmd_cmd, 1, 1, 0, "cmd TEXT", "send a disk command (\\xNN a byte), print its answer"},
    {"status", cmd_status, 0, 0, 0, "status", "read the status line of channel 15"},
    {"pwd", cmd_pwd, 0, 0, 0, "pwd", "print the directory or image the server stands in"},
    {"cd", cmd_cd, 1, 1, 0, "cd DIR", "change directory (.. for the parent)"},
    {"md", cmd_md, 1, 1, 0, "md DIR", "make a directory"},
    {"rd", cmd_rd, 1, 1, 0, "rd DIR", "remove an empty directory"},
    {"rm", cmd_rm, 1, 1, 0, "rm NAME", "scratch a file"},
};

void help(FILE *to)
{
    fputs("Usage: vantor [OPTION...] COMMAND [ARG...]\n"
          "Plays the client's side of the protocol against a vantord server.\n"
          "\n"
          "Options:\n"
          "  -d DEVICE     serial device, pty link or tcp:HOST:PORT; without -d,\n"
          "                VANTOR_DEVICE, else device = ... in\n"
          "                ~/.config/vantor/config ($XDG_CONFIG_HOME), else COM1\n"
          "  --plain       plain requests, without CRC framing\n"
          "  --block N     bytes per read or write request, 1-65534 (65534 on a pty\n"
          "                or TCP, 1024 on any other terminal; a pty is a device\n"
          "                of major 136-143 or 3, as /dev/pts/N, or a link to one)\n"
          "  --serial      the line is a serial cable even on a pty or TCP (a bridge\n"
          "                to a real port): 1024-byte blocks, one request at a time\n"
          "  --wait SECONDS\n"
          "                wait this long for a DEVICE path that is not there yet,\n"
          "                as a server started a moment before makes its link,\n"
          "                or takes over the link of a server that is gone (2;\n"
          "                0: not at all; fractions allowed)\n"
          "  -v            show every exchange on stderr\n"
          "  --help        this text\n"
          "  --version     the version\n"
          "\n"
          "Commands:\n",
          to);
    // Each form gets a line of its own, in table order. The width 22 pads but does not cut: the 30
    // characters of the --rel synopsis push its description to the right.
    for (const subcommand &c : table)
        fprintf(to, "  %-22s %s\n", c.synopsis, c.what);
    fputs("\n"
          "put FILE NAME saves under NAME when NAME is no local file; otherwise every\n"
          "argument is a local file, saved under its own name: game.prg as game, type\n"
          "PRG (.seq and .usr likewise), any other name whole as PRG. A name longer\n"
          "than 16 characters is cut, and vantor says so.\n"
          "\n"
          "Names are typed in host characters and converted as the server converts\n"
          "them. In cmd TEXT, letters of either case go as the client's unshifted\n"
          "letters, so commands are typed as a drive's manual prints them\n"
          "(N:WORK.D64,01); \\xNN sends the byte NN (a shifted letter, a binary\n"
          "parameter) and \\\\ a backslash.\n"
          "With several files a failing one is reported and the rest go on.\n"
          "Exit status: 0 success, 1 when the server reports a failure (the\n"
          "status line goes to stderr), a file of several fails or the line fails,\n"
          "2 on a usage error. A DEVICE that is no terminal (a file, a directory,\n"
          "a FIFO) is refused and never written to.\n",
          to);
}

// fmt must be a literal with exactly one %s, since arg is always passed; a fixed message goes
// through "%s" itself. What the user typed belongs in arg, where a percent sign is printed as it
// is. The exit status is returned so that main can end with it directly.
int usage(const char *fmt, const char *arg)
{
    fputs("vantor: ", stderr);
    fprintf(stderr, fmt, arg);
    fputs("\nTry 'vantor --help'.\n", stderr);
    return EXIT_USAGE;
}

// Takes a decimal number from lo to hi, both included; on failure out keeps its old value.
bool number(const char *s, unsigned lo, unsigned hi, unsigned &out)
{
    char *end = nullptr;
    // strtoul leaves errno alone when it succeeds, so an old error would otherwise look like an
    // overflow.
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    // *end refuses trailing text, as in "12x". The test for '-' is needed because strtoul accepts
    // a sign and wraps the value round to an unsigned one, which could land within the range.
    if (!*s || *end || errno || v < lo || v > hi || s[0] == '-')
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

// Seconds, fractions allowed, up to a day; out in milliseconds.
bool seconds(const char *s, int &ms)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    // strtod also reads "nan" and "inf". A NaN makes both range comparisons false, so isfinite has
    // to catch it; the test for '-' refuses "-0", which is not below 0.
    if (!*s || *end || errno || !std::isfinite(v) || v < 0 || v > 86400 || s[0] == '-')
        return false;
    // Rounds to the nearest millisecond: 1.5 gives 1500, and 0.0004 gives 0. The upper limit of a
    // day is 86400000, which fits an int.
    ms = static_cast<int>(std::lround(v * 1000));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *device = nullptr;
    // The OPT_ bits seen so far. They can be judged only after the loop, as an option may stand
    // before the command it belongs to.
    unsigned given = 0;
    std::vector<std::string> words;
    bool optionsdone = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // A lone "-" is a word, since get takes it as the file name for stdout. An empty argument
        // also lands here and is refused further down.
        if (optionsdone || a[0] != '-' || !strcmp(a, "-")) {
            words.emplace_back(a);
        } else if (!strcmp(a, "--")) {
            optionsdone = true;
        } else if (!strcmp(a, "--help") || !strcmp(a, "-?")) {
            help(stdout);
            return EXIT_OK;
        } else if (!strcmp(a, "-v") || !strcmp(a, "--verbose")) {
            verbose = true;
        } else if (!strcmp(a, "--plain")) {
            crcframing = false;
        } else if (!strcmp(a, "--serial")) {
            lineserial = true;
        } else if (!strcmp(a, "--raw")) {
            // The flag in opts is what cmd_ls reads; the bit in given serves the check that the
            // command takes the option.
            opts.raw = true;
            given |= OPT_RAW;
        } else if (!strcmp(a, "--version")) {
            printf("vantor %s\n", VANTORD_VERSION);
            return EXIT_OK;
        } else if (!strcmp(a, "-f") || !strcmp(a, "--replace")) {
            opts.replace = true;
            given |= OPT_REPLACE;
        } else if (!strcmp(a, "-r") || !strcmp(a, "--recursive")) {
            opts.recursive = true;
            given |= OPT_RECURSIVE;
        } else if (!strcmp(a, "--rel")) {
            if (i + 1 >= argc)
                return usage("%s needs a value", a);
            // The next argument is the value whatever it begins with, and the loop does not see it
            // again as an option.
            const char *v = argv[++i];
            if (!number(v, 1, 254, opts.rel))
                return usage("--rel wants a record length from 1 to 254, not '%s'", v);
            given |= OPT_REL;
        } else if (!strcmp(a, "-d") || !strcmp(a, "--block") || !strcmp(a, "--wait")) {
            if (i + 1 >= argc)
                return usage("%s needs a value", a);
            const char *v = argv[++i];
            // One letter tells the three options apart: the second character of -d, or the third
            // of --wait and --block. A good value is stored by the condition itself, and the chain
            // then falls through without an error.
            if (a[1] == 'd')
                device = v;
            else if (a[2] == 'w' && !seconds(v, linewait_ms))
                return usage("--wait wants seconds from 0 to 86400, not '%s'", v);
            else if (a[2] == 'b' && !number(v, 1, MAXBLOCK, opts.block))
                return usage("--block wants a number from 1 to 65534, not '%s'", v);
        } else {
            return usage("unknown option '%s'", a);
        }
    }
    if (words.empty())
        return usage("%s", "no command given");
    // A command may have several rows, one per form; the widest bounds it.
    const subcommand *c = nullptr;
    size_t most = 0;
    for (const subcommand &t : table)
        if (words[0] == t.name) {
            c = c ? c : &t;
            // For get the rows allow 2 and MANY, so most becomes MANY and "get A B C DIR" passes
            // with four arguments.
            most = std::max(most, t.maxargs);
        }
    if (!c)
        return usage("unknown command '%s'", words[0].c_str());
    std::vector<std::string> args(words.begin() + 1, words.end());
    if (args.size() < c->minargs || args.size() > most)
        return usage("usage: vantor %s", c->synopsis);
    // Leaves the bits the command does not accept: put with --raw gives 1 & ~14 = 1 and is
    // refused, ls with --raw gives 1 & ~1 = 0.
    if (given & ~c->options)
        return usage("an option given does not apply to %s", c->name);
    for (const std::string &w : args)
        if (w.empty())
            return usage("%s: an argument is empty", c->name);
    // Without -d the line comes from the environment or the user's file,
    // read only now, so that a mistake in the file spoils no usage message.
    std::string named;
    if (!device) {
        std::string why;
        if (!defaultdevice(named, lineorigin, why)) {
            fprintf(stderr, "vantor: %s\n", why.c_str());
            return EXIT_USAGE;
        }
        // device points into named, which is declared outside this block so that the pointer stays
        // valid while the command runs.
        device = named.c_str();
    }
    line_device(device);
    // The handlers must be in place before the command runs: a save or load relies on them to note
    // a signal in stopsignal and tidy up, where the default action would end the process at once.
    catchstops();
    int status = c->run(args);
    // Reached whether the command succeeded or failed; its status is kept until the line is
    // closed.
    line_close();
    return status;
}
