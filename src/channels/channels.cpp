// channels.cpp: the channel table and the status line routines.
#include "channels/channels.h"

#include <cerrno>
#include <cstring>

#include "host/replace.h"
#include "version.h"

// These arrays are parallel tables indexed by channel number, so one channel's state is spread
// over all of them. Channel 15's slot holds the status line or a command's reply, and the routines
// below replace it by writing from the slot's start, setting buffbytes and putting buffp back to
// 0.
int32_t channelmode[NCHANNELS];
FILE *files[NCHANNELS];
unsigned char buffer[NCHANNELS][SLOTSIZE];
uint16_t buffbytes[NCHANNELS];
uint16_t buffp[NCHANNELS];
uint64_t stored[NCHANNELS];

static_assert(NCHANNELS == STREAMSLOTS, "a stream slot for every channel");

namespace {

// Only ST_CRC looks at number. ST_ERRNO has no case of its own and takes the default text, leaving
// the number to tell the cause.
const char *statustext(int code, int number)
{
    switch (code) {
    case ST_OK: return "OK";
    case ST_SCRATCHED: return "FILES SCRATCHED";
    case ST_PARTITION: return "PARTITION SELECTED";
    case ST_CRC: return number ? "CRC ERROR" : "READ ERROR";
    case ST_WRITEPROTECT: return "WRITE PROTECT ON";
    case ST_ACCESS: return "ACCESS DENIED";
    case ST_NOCOLON:
    case ST_BADNAME:
    case ST_NONAME: return "SYNTAX ERROR";
    case ST_UNKNOWN: return "UNKNOWN COMMAND";
    case ST_NOPATH: return "PATH NOT FOUND";
    case ST_NOTFOUND: return "FILE NOT FOUND";
    case ST_EXISTS: return "FILE EXISTS";
    case ST_FILETYPE: return "FILE TYPE MISMATCH";
    case ST_BADCHAIN: return "ILLEGAL TRACK OR SECTOR";
    case ST_DIRERROR: return "DIR ERROR";
    case ST_FULL: return "PARTITION FULL";
    case ST_IDENTIFY: return "VANTOR " VANTORD_VERSION " TAVREL";
    case ST_NOTREADY: return "DRIVE NOT READY";
    case ST_NOBLOCK: return "NO BLOCK";
    case ST_NOCHANNEL: return "NO CHANNEL";
    case ST_NORECORD: return "RECORD NOT PRESENT";
    case ST_OVERFLOW: return "OVERFLOW IN RECORD";
    case ST_TOOLARGE: return "FILE TOO LARGE";
    case ST_RELHOST: return "RELATIVE FILES NEED X00";
    default: return "UNKNOWN ERROR";
    }
}

} // namespace

// For example, code 80 with number 12 gives "80, UNKNOWN ERROR,012,000,000,000" and a carriage
// return.
void seterror(int code, int number)
{
    const char *text = statustext(code, number);
    // Code 23 uses its number only to pick the text; the line shows 000.
    if (code == ST_CRC)
        number = 0;
    char *slot = reinterpret_cast<char *>(buffer[CMDCHANNEL]);
    // snprintf's count leaves out the terminating zero, so the client reads up to the carriage
    // return and no further.
    int n = snprintf(slot, SLOTSIZE, "%02d, %s,%03d,000,000,000\r", code, text, number);
    buffbytes[CMDCHANNEL] = static_cast<uint16_t>(n);
    buffp[CMDCHANNEL] = 0;
}

void seterrorts(int code, int track, int sector)
{
    char *slot = reinterpret_cast<char *>(buffer[CMDCHANNEL]);
    // The masks keep each field to three digits: 300 shows as 044.
    int n = snprintf(slot, SLOTSIZE, "%02d, %s,%03d,%03d,000,000\r", code, statustext(code, 0), track & 0xFF,
                     sector & 0xFF);
    buffbytes[CMDCHANNEL] = static_cast<uint16_t>(n);
    buffp[CMDCHANNEL] = 0;
}

void errtochannel15(int flag)
{
    if (!flag) {
        seterror(ST_OK, 0);
        return;
    }
    // Callers must get here before another library call can overwrite errno.
    int e = errno;
    switch (e) {
    case EPERM:
    case EACCES: seterror(ST_ACCESS, 0); break;
    case ENOENT:
    case ENOTDIR:
    case EISDIR: seterror(ST_NOTFOUND, 0); break;
    case EIO: seterror(ST_CRC, 0); break;
    case EEXIST: seterror(ST_EXISTS, 0); break;
    case ENOSPC: seterror(ST_FULL, 0); break;
    case EROFS: seterror(ST_WRITEPROTECT, 0); break;
    // Deletes nothing, so the line reads "01, FILES SCRATCHED,000".
    case ENOTEMPTY: seterror(ST_SCRATCHED, 0); break;
    default: seterror(ST_ERRNO, e); break;
    }
}

void setreply(const unsigned char *p, unsigned n)
{
    // A count of 65536 would become 0 in the 16-bit buffbytes, and the reply would look empty.
    if (n > SLOTLIMIT)
        n = SLOTLIMIT;
    memcpy(buffer[CMDCHANNEL], p, n);
    buffbytes[CMDCHANNEL] = static_cast<uint16_t>(n);
    buffp[CMDCHANNEL] = 0;
}

bool slotappend(int ch, const unsigned char *p, unsigned n)
{
    unsigned at = buffbytes[ch];
    // With 65000 bytes held, 535 more just fit; 536 are refused and the slot stays as it was.
    if (at + n > SLOTLIMIT)
        return false;
    memcpy(&buffer[ch][at], p, n);
    buffbytes[ch] = static_cast<uint16_t>(at + n);
    return true;
}

void channels_reset()
{
    for (int c = 0; c < NCHANNELS; c++) {
        channelmode[c] = MODE_CLOSED;
        // The pointer is dropped without closing, so a stream still open must be ended first
        // through channels_closeall.
        files[c] = nullptr;
        buffbytes[c] = 0;
        buffp[c] = 0;
        stored[c] = 0;
    }
    replace_reset();
}

void channels_closeall()
{
    for (int c = 0; c < NCHANNELS; c++) {
        if (channelmode[c] == MODE_FILE && files[c]) {
            // A replace the client has not closed yet is dropped, never half done.
            endstream(c, files[c], streamend::drop);
            // Clearing the pointer and mode makes a second call pass this channel by, so its
            // stream is not ended twice.
            files[c] = nullptr;
            channelmode[c] = MODE_CLOSED;
        }
    }
}
