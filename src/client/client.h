// client.h: the host-side client's own state and its layers: the line, the
// requests of the wire, the decoded listings and the progress line.
#pragma once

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
bool line_open();
void line_close();
// Writes the whole run; false when the line takes none of it for SEND_MS.
bool line_send(const uint8_t *p, size_t n);
// Reads exactly n bytes; false when a gap of timeout_ms passes first.
bool line_recv(uint8_t *p, size_t n, int timeout_ms);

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
// Writes one block; 0 accepted, 2 refused, -1 no or a malformed reply.
int req_write(int ch, const uint8_t *p, size_t n);
// Closes channel ch; false when no reply came.
bool req_close(int ch);

// The largest block: a count of 65535 would read like the closed-channel reply.
constexpr unsigned MAXBLOCK = 65534;

// Opens channel 15 with the PETSCII command cmd (empty: only attach it) and
// reads the status line into text, without its carriage return. False on a
// line failure.
bool fetchstatus(const std::string &cmd, std::string &text);
// The two-digit code at the start of a status line, -1 when there is none.
int statuscode(const std::string &text);
// Codes 20 and above report a failure, except 73, the identification line.
bool statusfailed(int code);

// ---- text on the host (screen.cpp) -----------------------------------------

// Host text to PETSCII and PETSCII to the nearest printable host characters,
// with the server's tables; control codes are left out, the rest become '?'.
std::string topet(const std::string &host);
std::string screentext(const uint8_t *p, size_t n);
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
};
// Starts a progress line when stderr is a terminal.
void progress_start(progress &p, uint64_t total);
// Counts n more bytes; redraws at most four times a second.
void progress_add(progress &p, uint64_t n);
// Draws the final state and ends the line.
void progress_end(progress &p);
// The progress text for the figures given (exposed for the tests).
std::string progresstext(uint64_t done, uint64_t total, int64_t elapsedms);

// ---- the subcommands (verbs.cpp) ------------------------------------------

// Per-command options of the command line.
struct clientoptions {
    unsigned block = 1024; // --block N
    bool raw = false;      // ls --raw
    bool replace = false;  // put --replace
};
extern clientoptions opts;

// Exit statuses.
enum : int { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

// Each takes the positional arguments after the command word.
int cmd_ls(const std::vector<std::string> &args);
int cmd_get(const std::vector<std::string> &args);
int cmd_put(const std::vector<std::string> &args);
int cmd_cmd(const std::vector<std::string> &args);
int cmd_status(const std::vector<std::string> &args);
int cmd_cd(const std::vector<std::string> &args);
int cmd_md(const std::vector<std::string> &args);
int cmd_rd(const std::vector<std::string> &args);
int cmd_rm(const std::vector<std::string> &args);
