// channels.h: the sixteen client channels and the status line of channel 15.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int NCHANNELS = 16;
constexpr int CMDCHANNEL = 15;
constexpr int SLOTSIZE = 65536;

// What a channel is attached to.
enum : int32_t { MODE_CLOSED = 0, MODE_FILE = 1, MODE_BUFFER = 2, MODE_COMMAND = 3 };

extern int32_t channelmode[NCHANNELS];
// Meaningful only while the channel is MODE_FILE.
extern FILE *files[NCHANNELS];
// Bytes stored through the channel since its file was opened.
extern uint64_t stored[NCHANNELS];
// One 64 KiB staging slot per channel; channel 15's holds the status line.
extern unsigned char buffer[NCHANNELS][SLOTSIZE];
// Fill count and read position; 16 bits wide, so positions wrap at 65536.
extern uint16_t buffbytes[NCHANNELS];
extern uint16_t buffp[NCHANNELS];
// The 16-bit fill count can offer at most this many bytes of a slot.
constexpr unsigned SLOTLIMIT = SLOTSIZE - 1;

// Appends n bytes to the channel's slot, or nothing when they would not fit
// within what the fill count can offer: a listing never wraps.
bool slotappend(int ch, const unsigned char *p, unsigned n);

// Reply bytes of the channel commands.
enum : int {
    REPLY_OK = 0x00,      // acknowledge, success, file opened for reading, listing built
    REPLY_FAIL = 0x02,    // failure; also the answer to every open of channel 15
    REPLY_WRITING = 0x04, // file opened for writing
    REPLY_NOTHING = 0x06, // nothing was opened
    REPLY_SENT = -1,      // a branch has already answered and ended the request
};

constexpr int OPENNAME = 256; // name buffer of an open: 255 bytes and a zero

// Status codes the client reads from channel 15.
enum : int {
    ST_OK = 0, ST_SCRATCHED = 1, ST_PARTITION = 2, ST_CRC = 23, ST_WRITEPROTECT = 26,
    ST_ACCESS = 27, ST_NOCOLON = 30, ST_UNKNOWN = 31, ST_BADNAME = 33, ST_NONAME = 34,
    ST_NOPATH = 39, ST_NOTFOUND = 62, ST_EXISTS = 63, ST_FILETYPE = 64, ST_FULL = 72, ST_IDENTIFY = 73,
    ST_ERRNO = 80,
    // Only disk images produce these: a broken chain, an unsound image, an
    // image that vanished or changed size while entered.
    ST_BADCHAIN = 66, ST_DIRERROR = 71, ST_NOTREADY = 74,
    // Sector access inside an image: a sector already in use, a channel that
    // holds no sector buffer.
    ST_NOBLOCK = 65, ST_NOCHANNEL = 70,
    // Relative files: a record past the end, more bytes than a record holds,
    // no room for more records.
    ST_NORECORD = 50, ST_OVERFLOW = 51, ST_TOOLARGE = 52,
    // A relative file asked of a host directory, which keeps them only as
    // wrapped files (--x00).
    ST_RELHOST = 79,
};

// Replaces the status line with code and number and restarts its reading.
void seterror(int code, int number);
// seterror with a track and a sector in the line's number fields, as the
// sector commands report them ("65, NO BLOCK,017,001,000,000").
void seterrorts(int code, int track, int sector);
// flag 0: status OK; otherwise the status mapped from the current errno.
void errtochannel15(int flag);
// Puts the n bytes a command answers with (at most a slot's worth) where the
// status line stands, to be read from channel 15 as the line is: once read to
// the end the line is 00, OK again, and the next status replaces them unread.
void setreply(const unsigned char *p, unsigned n);

// All channels closed (open streams are left alone) and every count zeroed.
void channels_reset();
// Flushes and closes the stream of every file channel, dropping unfinished
// replaces; used at shutdown.
void channels_closeall();
