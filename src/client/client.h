// client.h: the host-side client's own state and its layers: the line, the
// requests of the wire, the decoded listings and the progress line.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// ---- the line (line.cpp) ----------------------------------------------------

// -v: every run of bytes in and out is shown on stderr.
extern bool verbose;
// --wait: how long a device path that is not there yet is waited for.
extern int linewait_ms;
// Why the last line operation failed, for the message on stderr.
extern std::string lineerror;

// Names the line: a serial device or pty (a path, or COM1..COM256), opened raw
// as the server sets up its own port, or tcp:HOST:PORT (tcp:PORT for
// 127.0.0.1). It is opened by the first request, so that every usage error is
// found before anything touches the line. A path that is no terminal device
// is refused unwritten.
void line_device(const char *device);
// Where the device's name came from when -d did not give it ("named by
// VANTOR_DEVICE"), added to the reason when the line cannot be opened.
extern std::string lineorigin;
bool line_open();
void line_close();
// Whether the line is a pty or a TCP connection, which carry every byte as
// it was sent, at memory speed, rather than a serial port (opens the line).
// Never with --serial (lineserial): a pty or a connection that a bridge
// passes on to a real serial port.
bool line_nowire();
extern bool lineserial;
// Whether a character device of that number is a pty's slave end.
bool ptydevice(dev_t rdev);
// Writes the whole run; false when the line takes none of it for SEND_MS.
bool line_send(const uint8_t *p, size_t n);
// Reads exactly n bytes; false when a gap of timeout_ms passes first.
bool line_recv(uint8_t *p, size_t n, int timeout_ms);

// ---- signals (stop.cpp) ---------------------------------------------------

// Catches the signals that would end vantor, so that it tidies up first.
void catchstops();
// The line in exclusive mode (-1: none), taken off by a signal that ends vantor.
void stop_exclusive(int fd);
// While on, a signal is only noted in stopsignal (a second one ends at once):
// a save or load stops between two requests and drops what it has.
void stop_defer(bool on);
extern volatile sig_atomic_t stopsignal;
// The local file a signal removes (a load's temporary file); nullptr: none.
void stop_tmpfile(const char *path);
// Holds those signals back while on (they come when it is turned off).
void stop_hold(bool on);
// Ends the process with the signal noted, if any, as that signal would have.
void stop_now();

// ---- the requests (wire.cpp) ------------------------------------------------

// CRC framing on every request (the default); --plain turns it off.
extern bool crcframing;

// Reply bytes of an open.
enum : int {
    OPEN_READ = 0x00, OPEN_COMMAND = 0x02, OPEN_WRITE = 0x04, OPEN_NOTHING = 0x06,
};
// End flags of a read reply.
enum : int { END_MORE = 0x00, END_EXACT = 0x40, END_SHORT = 0x42 };
// Outcomes of a read request.
enum : int { READ_FAILED = -1, READ_BLOCK = 0, READ_CLOSED = 1 };

// Sends an open of channel ch with a PETSCII name; the reply byte, -1 for none.
int req_open(int ch, const std::string &name);
// Reads one block of at most count bytes (1..MAXBLOCK) and appends it to out.
int req_read(int ch, unsigned count, bytes &out, int &endflag);
// The two halves of req_read: the request, and the reply to the request for
// count bytes. When ahead >= 0 and the reply's count says a full block comes,
// the next read of count bytes on channel ahead goes out before the block is
// taken, and asked says whether it did; its reply is the next one to take.
bool req_readask(int ch, unsigned count);
int req_readreply(unsigned count, bytes &out, int &endflag, int ahead, bool &asked);
// Writes one block; 0 accepted, 2 refused, -1 no or a malformed reply.
int req_write(int ch, const uint8_t *p, size_t n);
// Its parts: the request with its block as it goes on the line, its sending,
// and the reply to it.
// With at >= 0 the request names the file position of its block (below 4 GiB),
// which a server that has positioned writes checks.
bytes writeframe(int ch, const uint8_t *p, size_t n, int64_t at = -1);
// Whether the server takes positioned writes (asked once a run).
bool positionedwrites();
bool req_writeask(const bytes &frame);
int req_writereply();
// Closes channel ch; false when no reply came.
bool req_close(int ch);
// The requests of an open, a read and a close as they go on the line, for a
// caller that sends several before it takes their replies, in turn, with
// req_openreply (the reply byte, -1 for none), req_readreply and
// req_closereply.
bytes openframe(int ch, const std::string &name);
bytes readframe(int ch, unsigned count);
bytes closeframe(int ch);
int req_openreply();
bool req_closereply();

// The largest block: a count of 65535 would read like the closed-channel reply.
constexpr unsigned MAXBLOCK = 65534;
// The block on a serial line: a CRC error costs this much again, about 90 ms
// at 115200 bit/s. A pty or a TCP connection takes MAXBLOCK.
constexpr unsigned SERIALBLOCK = 1024;

// Opens channel 15 with the PETSCII command cmd (empty: only attach it) and
// reads the status line into text, without its carriage return. False on a
// line failure.
bool fetchstatus(const std::string &cmd, std::string &text);
// The requests of fetchstatus(cmd) as one run, and the status line from
// their replies; false on a line failure.
bytes statusframes(const std::string &cmd = "");
bool statusreply(std::string &text);
// Sends the PETSCII command cmd, as the name of an open of channel 15 or, with
// bywrite, as a write to it (which can carry a zero byte), and reads channel
// 15 to the end of what it offers: the status line or a command's answer.
bool fetchreply(const std::string &cmd, bool bywrite, bytes &line);
// Status codes the verbs read: a scratch, whose number counts the files, a
// block that did not arrive sound, a command the server does not know, a
// name that is nowhere and a name that is taken.
enum : int {
    STATUS_SCRATCHED = 1, STATUS_CRC = 23, STATUS_UNKNOWN = 31, STATUS_NOTFOUND = 62, STATUS_EXISTS = 63,
};
// The two-digit code at the start of a status line, -1 when there is none.
int statuscode(const std::string &text);
// Codes 20 and above report a failure, except 73, the identification line.
bool statusfailed(int code);
// The number after the text ("01, FILES SCRATCHED,003,..." gives 3), -1 when
// there is none.
int statusnumber(const std::string &text);

// ---- text on the host (screen.cpp) -----------------------------------------

// Host text to PETSCII and PETSCII to the nearest printable host characters,
// with the server's tables; control codes are left out, the rest become '?'.
std::string topet(const std::string &host);
std::string screentext(const uint8_t *p, size_t n);
// A disk command typed on the host to PETSCII: letters of either case as the
// client's unshifted letters, \xNN for the byte NN as it is (a shifted
// letter, a memory command's address) and \\ for a backslash; false for any
// other backslash.
bool topetescaped(const std::string &host, std::string &out);
// What a command answered: as it is when it is all printable ASCII (a status
// line, the clock as text), else every byte as \xNN.
std::string answertext(const bytes &b);
// A program-style listing as the client's LIST prints it, "N text" a line;
// false when the program is cut short (what was decoded is still in out).
bool decodelisting(const bytes &prog, std::string &out);
// The raw listing's 32-byte records as a table, one line each.
bool rawtable(const bytes &raw, std::string &out);

// ---- the progress line (progress.cpp) -------------------------------------

struct progress {
    bool shown = false;     // stderr is a terminal
    uint64_t total = 0;     // 0: not known
    uint64_t done = 0;
    int64_t startms = 0;
    int64_t drawnms = -1;
    std::string label;      // several files: which one, before its figures
    progress *all = nullptr; // several files: the run's line, counted along
};
// Starts a progress line when stderr is a terminal; label and all as above.
void progress_start(progress &p, uint64_t total, const std::string &label = "", progress *all = nullptr);
// Counts n more bytes (in all too); redraws at most four times a second.
void progress_add(progress &p, uint64_t n);
// Draws the final state and ends the line.
void progress_end(progress &p);
// The progress text for the figures given (exposed for the tests).
std::string progresstext(uint64_t done, uint64_t total, int64_t elapsedms);
// The line of one of several files: its label, its figures, the run's share.
std::string progressline(const std::string &label, const std::string &figures, uint64_t alldone,
                         uint64_t alltotal);

// ---- names typed on the host (hostnames.cpp) ------------------------------

// The UTF-8 character at p (n bytes there) and its length in bytes; a byte
// that starts no well-formed sequence is a character of its own, 0xFFFD.
uint32_t utf8char(const uint8_t *p, size_t n, size_t &len);

// Host text (UTF-8) in the characters the client has, for a name a save
// makes: ASCII, and U+00A0..U+00FF but for U+00A4 and U+00C1..U+00DB (which
// the server's tables would turn into '_' and capitals), kept as the client's
// codes 0xA0..0xFF. A letter the client has not loses its mark (Ä -> A, ł -> l),
// a few become two (Æ -> AE, œ -> oe, ĳ -> ij), and every other
// character, or a byte that is no UTF-8, becomes '_'. The characters
// replaced, each once, are added to replaced (a byte that is no UTF-8 as \xNN).
std::string clientname(const std::string &text, std::string *replaced = nullptr);
// Host text as the client's bytes, for a name that is looked up: a character
// up to U+00FF is its code, and any other is left as its UTF-8 bytes, as the
// server lists a host name that holds one.
std::string clientbytes(const std::string &text);
// A path whose last name is made anew (a directory): that name as clientname
// makes it, the rest as it is looked up.
std::string madename(const std::string &path);
// The name a local file is saved under when no NAME is given: its base name;
// for a name ending in .prg, .seq or .usr (any case) its stem with that type.
std::string savename(const std::string &file);
// The name the server keeps of name: in the client's characters
// (clientname), its name part cut to the 16 characters a directory entry holds.
std::string keptname(const std::string &name);
// What a save of local as name tells: "saved LOCAL as KEPT (why)", or "" when
// the name is kept as it was given.
std::string savedas(const std::string &local, const std::string &name);
// The client names a name typed on the host may mean, in the order to try
// them: game.prg (.seq, .usr, any case) is the file game of that type, with
// typesep between (',' for an open, '=' for a scratch or a listing); any
// other extension (test.d64) is first the name put would have saved whole,
// then the host file of that type.
std::vector<std::string> lookupnames(const std::string &name, char typesep);
// A disk command typed on the host with its file names read as lookupnames
// reads them (S:NAME, R:NEW=OLD), one command for each meaning to try.
std::vector<std::string> commandnames(const std::string &text);

// ---- the line when -d names none (config.cpp) -----------------------------

// The configuration file: $XDG_CONFIG_HOME/vantor/config, by default
// ~/.config/vantor/config.
std::string configpath();
// The line VANTOR_DEVICE names, else the file's "device = ..." (lines of
// "name = value", # comments), else COM1, and where it came from. False with
// error set when the file cannot be read or holds a line it does not know.
bool defaultdevice(std::string &device, std::string &origin, std::string &error);

// ---- the subcommands (verbs.cpp) ------------------------------------------

// Per-command options of the command line.
struct clientoptions {
    unsigned block = 0;     // --block N; 0: by the kind of line (blocksize)
    bool raw = false;       // ls --raw
    bool replace = false;   // put -f, --replace
    bool recursive = false; // put -r, --recursive
    unsigned rel = 0;       // put --rel LEN: a relative file of records of LEN bytes
};
extern clientoptions opts;
// The bytes per read or write request: --block, else MAXBLOCK on a pty or a
// TCP connection and SERIALBLOCK on a serial port.
unsigned blocksize();

// Exit statuses.
enum : int { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

// Set once the line has failed: a run of several files stops there, as every
// further request would fail the same way.
extern bool linedown;

// The exit status a disk command's status line gives. A scratch or a remove
// directory (removes) that removed nothing fails, though its line reads 01:
// only its count of 0 tells, as an image reports "01, FILES SCRATCHED,003"
// for three files scratched.
int commandexit(const std::string &status, bool removes);
// What to add to a failed status line of verb ("" for nothing).
std::string statushint(const std::string &verb, const std::string &status);
// Prints "vantor: WHAT: STATUS" and the hint, if any, on stderr.
void reportstatus(const std::string &verb, const std::string &what, const std::string &status);

// Splits a client name at its last ':' into the path part (with the ':') and
// the rest.
void splitpath(const std::string &name, std::string &path, std::string &rest);
// The listing's name: '$' and the pattern in PETSCII.
std::string dollar(const std::string &pattern);
// A file of a raw listing: PETSCII name and type, size in bytes.
struct remotefile {
    std::string name, type;
    uint64_t size;
};
// The closed regular files of a raw listing that match the PETSCII pattern
// ("NAME,TYPE", as a load takes it), in the server's order.
std::vector<remotefile> matchfiles(const bytes &raw, const std::string &petpattern);
// The size of the file a load of name would open, from a raw listing of its
// directory; 0 when it cannot be told.
uint64_t filesize(const std::string &name);

// One file each: saves file as name (host characters): nothing is left
// under the name when the save is cut off (a refused block, a local read
// error, a signal), and a signal ends vantor once the server's side is tidy.
// Loads the PETSCII name petname (or other, when petname is not found) into
// file (- for stdout), shown as what, of size bytes (0: not known). progress
// as for progress_start.
int putfile(const std::string &file, const std::string &name, const std::string &label, progress *all);
// A name the server opens only as a relative file is loaded as one: file gets
// ".rel" after it unless named says the user gave it.
int getfile(const std::string &petname, const std::string &what, const std::string &file, uint64_t size,
            const std::string &label, progress *all, const std::string &other = "", bool named = true);
// A load as one run of requests, for a file that one block holds (on a pty
// or TCP, where the runs of the files after it may go out before its replies
// are in): getsend sends the open of petname, its read and its close and the
// status line's fetch; gettake takes their replies in turn and, with keep,
// puts the file in place. GET_AGAIN when the file is to be loaded again by
// getfile (it was not found, is larger or failed; or keep was clear), which
// then tells why; else as getfile.
bool getinone(uint64_t size);
// The most files putmany takes: each has a channel of its own (1 and 3 to 14).
constexpr size_t PUTMANY = 13;
// Saves of several small files (each one block at most) as one run of
// requests: every file's check that its name is free, open, write and close
// go out together, then the renames into place, so that the server syncs
// the files that closed together at once. results[i] is putfile's for
// files[i] as names[i]; a file whose save went otherwise than planned is
// tidied up and saved again alone, as putfile does, which tells why.
void putmany(const std::vector<std::string> &files, const std::vector<std::string> &names,
             const std::vector<std::string> &labels, progress *all, std::vector<int> &results);
bool getsend(const std::string &petname);
constexpr int GET_AGAIN = -2;
int gettake(const std::string &file, uint64_t size, const std::string &label, progress *all, bool keep);
// Relative files (records.cpp): the records of petname end to end into file
// (- for stdout), the record length told on stderr; -1 when petname opens as
// no relative file (nothing reported). And a relative file name of records of
// len bytes from file (put --rel), refused for a name that is taken unless
// put -f, which scratches it first.
int getrecords(const std::string &petname, const std::string &what, const std::string &file);
int putrecords(const std::string &file, const std::string &name, unsigned len);
// A line failure reported (the run stops); a refused request's status line
// read and reported as verb's on what. Both give EXIT_FAILED.
int linefailed();
int refused(const std::string &verb, const std::string &what);
// Writes the n bytes at p to fd whole; false with errno set.
bool writeall(int fd, const uint8_t *p, size_t n);
// Where a load's data go: a temporary file beside the target, renamed over
// it only when the whole file has come, so that a failed load leaves the old
// file alone; or stdout. opentarget makes it (false reported on stderr),
// settle puts it in place (false with errno set) or, with keep clear,
// removes it.
struct loadtarget {
    std::string file, tmp;
    int fd = STDOUT_FILENO;
};
bool opentarget(loadtarget &t);
bool settle(loadtarget &t, bool keep);
// Runs the disk command text (PETSCII) and reports a failure of it as verb's
// on what; quiet: prints nothing on success.
int runcommand(const std::string &verb, const std::string &what, const std::string &text, bool quiet,
               bool removes = false);
// A disk command word followed by a client path given in host characters:
// "MD:NEW", or "MD//DIR/:NEW" when the path brings its own prefix.
std::string withpath(const char *word, const std::string &path);
// Fetches the raw listing of petname ("$PATH:", PETSCII); a refusal is
// reported as verb's on what.
int rawlisting(const std::string &verb, const std::string &what, const std::string &petname, bytes &out);

// Each takes the positional arguments after the command word.
int cmd_ls(const std::vector<std::string> &args);
int cmd_get(const std::vector<std::string> &args); // batch.cpp
int cmd_put(const std::vector<std::string> &args); // batch.cpp
int cmd_cmd(const std::vector<std::string> &args);
int cmd_status(const std::vector<std::string> &args);
int cmd_pwd(const std::vector<std::string> &args);
int cmd_cd(const std::vector<std::string> &args);
int cmd_md(const std::vector<std::string> &args);
int cmd_rd(const std::vector<std::string> &args);
int cmd_rm(const std::vector<std::string> &args);

// ---- the control socket (control.cpp) ---------------------------------------

// Whether words (the request's verb and its arguments) make a control
// request; false with why set to the usage line.
bool controlverb(const std::vector<std::string> &words, std::string &why);
// Sends the request to the server's control socket at path and prints its
// answer (the refusal on stderr); the exit status.
int controlrequest(const std::string &path, const std::vector<std::string> &words);
