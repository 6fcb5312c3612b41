// interp.cpp: recognises disk command strings by their first bytes and runs them.
#include "disk/interp.h"

#include <cstring>

#include "channels/channels.h"
#include "disk/clock.h"
#include "disk/dirs.h"
#include "disk/memory.h"
#include "image/records.h"
#include "link/log.h"

bool positioned = true;

namespace {

constexpr unsigned char LEFTARROW = 0x5F; // PETSCII left arrow: the parent directory
constexpr unsigned char SHIFTED_P = 0xD0;

// The user commands 9 and 10 that reset a drive, which answers with its
// identification line. Only the low four bits count, so "UI", "U9" and a
// shifted I are 9 alike, and "UJ" and "U:" are 10.
bool resetcommand(unsigned char c)
{
    unsigned number = c & 0x0F;
    return number == 9 || number == 10;
}

// Rename and copy are the letter alone, with a drive number, or spelt out,
// before their path or colon: "R:", "R0:", "RENAME:", "R//GAMES/:", "C:".
bool namedcommand(const char *cmd, char letter, const char *word)
{
    if (cmd[0] != letter)
        return false;
    size_t n = strlen(word);
    const char *after = strncmp(cmd, word, n) == 0 ? cmd + n : cmd + 1;
    if (*after >= '0' && *after <= '9')
        after++;
    return *after == 0 || *after == ':' || *after == '/';
}

} // namespace

void commandchannel(char *cmd, unsigned len)
{
    const unsigned char *c = reinterpret_cast<const unsigned char *>(cmd);
    if (likeadrive && c[0] == 'C' && c[1] == 'D' && c[2] == ':' && c[3] == LEFTARROW && c[4] == 0) {
        // "CD:" and the left arrow is the parent, as "CD" and the arrow is.
        do_leave();
    } else if (c[0] == 'C' && c[1] == 'D' && (c[2] == ':' || c[2] == '/')) {
        cmd[2] = ':';
        do_chdir(cmd + 2);
    } else if (c[0] == 'M' && c[1] == 'D') {
        do_mkdir(cmd);
    } else if (c[0] == 'R' && c[1] == 'D') {
        do_scratch(cmd, SCRATCH_DIRS);
    } else if (c[0] == 'S' && c[1] != '-') {
        do_scratch(cmd, SCRATCH_FILES);
    } else if (c[0] == 'C' && c[1] == 'D' && c[2] == LEFTARROW) {
        do_leave();
    } else if (namedcommand(cmd, 'R', "RENAME")) {
        do_rename(cmd);
    } else if (namedcommand(cmd, 'C', "COPY")) {
        do_copy(cmd);
    } else if (c[0] == 'C' && c[1] == SHIFTED_P) {
        seterror(ST_PARTITION, 1);
        // The partition number sits at position 3; in a shorter command that
        // byte is the terminator or lies past it, inside the 256-byte buffer.
        fprintf(lf, "Change to partition %d\n", static_cast<signed char>(cmd[3]));
    } else if (do_sector(cmd, len)) {
        // A sector command inside an entered image has set the status.
    } else if (likeadrive && c[0] == 'U' && (c[1] & 0x0F) == 9 && (c[2] == '+' || c[2] == '-')) {
        // UI+ and UI- switch a drive's bus speed, which a serial line has not.
        seterror(ST_OK, 0);
        fprintf(lf, "Bus speed %c\n", c[2]);
    } else if (c[0] == 'U' && resetcommand(c[1])) {
        seterror(ST_IDENTIFY, 0);
        fprintf(lf, "Identify device\n");
    } else if (c[0] == 'M' && c[1] == '-') {
        do_memory(c, len);
    } else if (c[0] == 'T' && c[1] == '-') {
        do_clock(c, len);
    } else if (c[0] == 'I') {
        seterror(ST_OK, 0);
        fprintf(lf, "Initialize\n");
    } else if (c[0] == 'X' && c[1] == 'W' && c[2] == 0 && positioned) {
        // A client asks whether writes may name their file position
        // (CMD_WRITEAT): a server without them answers 31.
        seterror(ST_OK, 0);
        fprintf(lf, "Positioned writes\n");
    } else if (c[0] == 'P') {
        relposition(c, len);
    } else if (c[0] == 'X' && c[1] == 'P' && c[2] == 0) {
        // Where the client stands, for the host-side client's pwd: the server
        // keeps its directory from one client's run to the next.
        do_where();
    } else if (c[0] == 'V') {
        do_validate(cmd);
    } else if (c[0] == 'N') {
        do_newdisk(cmd);
    } else if (c[0] != 0) {
        seterror(ST_UNKNOWN, 0);
    } else {
        fprintf(lf, "\n");
    }
}

void commandchannel(char *cmd) { commandchannel(cmd, static_cast<unsigned>(strlen(cmd))); }
