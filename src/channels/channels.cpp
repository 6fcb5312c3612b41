// channels.cpp: the channel table and the status line routines.
#include "channels/channels.h"

#include <cerrno>
#include <cstring>

#include "channels/replace.h"

int32_t channelmode[NCHANNELS];
FILE *files[NCHANNELS];
unsigned char buffer[NCHANNELS][SLOTSIZE];
uint16_t buffbytes[NCHANNELS];
uint16_t buffp[NCHANNELS];

namespace {

const char *statustext(int code, int number)
{
    switch (code) {
    case 0: return "OK";
    case 1: return "FILES SCRATCHED";
    case 2: return "PARTITION SELECTED";
    case 23: return number ? "CRC ERROR" : "READ ERROR";
    case 26: return "WRITE PROTECT ON";
    case 27: return "ACCESS DENIED";
    case 30:
    case 33:
    case 34: return "SYNTAX ERROR";
    case 31: return "UNKNOWN COMMAND";
    case 39: return "PATH NOT FOUND";
    case 62: return "FILE NOT FOUND";
    case 63: return "FILE EXISTS";
    case 72: return "PARTITION FULL";
    case 73: return "VANTOR 0.20 TAVREL";
    default: return "UNKNOWN ERROR";
    }
}

} // namespace

void seterror(int code, int number)
{
    const char *text = statustext(code, number);
    // Code 23 uses its number only to pick the text; the line shows 000.
    if (code == ST_CRC)
        number = 0;
    char *slot = reinterpret_cast<char *>(buffer[CMDCHANNEL]);
    int n = snprintf(slot, SLOTSIZE, "%02d, %s,%03d,000,000,000\r", code, text, number);
    buffbytes[CMDCHANNEL] = static_cast<uint16_t>(n);
    buffp[CMDCHANNEL] = 0;
}

void errtochannel15(int flag)
{
    if (!flag) {
        seterror(ST_OK, 0);
        return;
    }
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
    case ENOTEMPTY: seterror(ST_SCRATCHED, 0); break;
    default: seterror(ST_ERRNO, e); break;
    }
}

void channels_reset()
{
    for (int c = 0; c < NCHANNELS; c++) {
        channelmode[c] = MODE_CLOSED;
        files[c] = nullptr;
        buffbytes[c] = 0;
        buffp[c] = 0;
    }
    replace_reset();
}

void channels_closeall()
{
    for (int c = 0; c < NCHANNELS; c++) {
        if (channelmode[c] == MODE_FILE && files[c]) {
            // A replace the client has not closed yet is dropped, never half done.
            endstream(c, false);
            files[c] = nullptr;
            channelmode[c] = MODE_CLOSED;
        }
    }
}
