// fixture.h: the common unit-test fixture: fresh channels, a captured log, the
// fake port and a temporary working directory.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "version.h"

// Status lines as the client reads them from channel 15.
inline const std::string OK = "00, OK,000,000,000,000\r";
inline const std::string SCRATCHED = "01, FILES SCRATCHED,000,000,000,000\r";
inline const std::string PROTECT = "26, WRITE PROTECT ON,000,000,000,000\r";
inline const std::string ACCESS = "27, ACCESS DENIED,000,000,000,000\r";
inline const std::string NOCOLON = "30, SYNTAX ERROR,000,000,000,000\r";
inline const std::string UNKNOWN = "31, UNKNOWN COMMAND,000,000,000,000\r";
inline const std::string BADNAME = "33, SYNTAX ERROR,000,000,000,000\r";
inline const std::string NONAME = "34, SYNTAX ERROR,000,000,000,000\r";
inline const std::string NOPATH = "39, PATH NOT FOUND,000,000,000,000\r";
inline const std::string NOTFOUND = "62, FILE NOT FOUND,000,000,000,000\r";
inline const std::string EXISTS = "63, FILE EXISTS,000,000,000,000\r";
inline const std::string BADCHAIN = "66, ILLEGAL TRACK OR SECTOR,000,000,000,000\r";
inline const std::string DIRERROR = "71, DIR ERROR,000,000,000,000\r";
inline const std::string FULL = "72, PARTITION FULL,000,000,000,000\r";
inline const std::string IDENTIFY = "73, VANTOR " VANTORD_VERSION " TAVREL,000,000,000,000\r";
inline const std::string NOTREADY = "74, DRIVE NOT READY,000,000,000,000\r";
// A status line with its first two number fields (a track and a sector, a count).
inline std::string statusline(int code, const std::string &text, int a, int b = 0)
{
    char line[96];
    snprintf(line, sizeof line, "%02d, %s,%03d,%03d,000,000\r", code, text.c_str(), a, b);
    return line;
}

// A clock for dirindex_clock that stands at testnow (the fixture puts the
// real one back for every test), and t moved by ms milliseconds.
extern timespec testnow;
bool testclock(timespec &now);
timespec plusms(timespec t, long ms);

// The unprivileged user that tests of permissions and path traversal run as.
constexpr uid_t NOBODY = 65534;

// Creates entries under the working directory: "name/" a directory (with its
// parents), "name->target" a symbolic link, "name|" a named pipe, anything
// else a file holding contents.
void build(const std::vector<std::string> &entries, const std::string &contents = "x");
// Everything under dir in the notation of build, links as "name@" without
// their targets.
std::set<std::string> tree(const std::filesystem::path &dir = ".");
// Runs one disk command from a 256-byte buffer, as the callers hand it over.
void runcommand(const std::string &cmd);

// How a test body run in a child process ended.
enum childrun { CHILD_PASSED, CHILD_FAILED, CHILD_NOTRUN };

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Everything logged since SetUp (or the last clearlog).
    std::string log();
    void clearlog();
    // The status line as it stands in channel 15's slot.
    static std::string status();
    // Runs the command loop over what has been fed until the script runs dry.
    static void runloop();
    // Runs one plain open request on a fresh port and log; gives back the
    // reply byte, or -1 when the server sent none or more than one byte.
    int openplain(int ch, const std::string &name);
    // Creates a file with the given contents under the temporary directory.
    void puthost(const std::string &rel, const std::string &contents);
    std::string gethost(const std::string &rel);
    // A fresh directory under the temporary one, made the working directory.
    std::filesystem::path casedir(const std::string &name);
    std::filesystem::path casedir(int i);
    // Runs body in a forked child, which reports its own failures; with
    // unprivileged set, a child of root first drops to NOBODY, so that
    // permission bits hold. CHILD_NOTRUN when the child could not drop or
    // body returned false (it could not set itself up): the caller skips.
    childrun inchild(bool unprivileged, const std::function<bool()> &body);

    std::string tmpdir; // the working directory during the test
    std::string olddir;
};
