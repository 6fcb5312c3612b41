// open.cpp: the open command, its CRC check and the command-channel case.
#include <cstring>

#include "channels/channels.h"
#include "channels/replace.h"
#include "commands/commands.h"
#include "disk/interp.h"
#include "link/link.h"
#include "link/log.h"

namespace {

// "CRC error %02X: CF %02X ", one "%02X " per name byte, "00 %02X %02X\n".
void logcrcerror(int result, int chbyte, const char *name, int crcbyte, int trailer)
{
    fprintf(lf, "CRC error %02X: CF %02X ", result, chbyte);
    for (const char *p = name; *p; p++)
        fprintf(lf, "%02X ", static_cast<unsigned char>(*p));
    fprintf(lf, "00 %02X %02X\n", crcbyte, trailer);
}

} // namespace

void openfile(int crc)
{
    char name[OPENNAME] = {};
    int chbyte = getb();
    if (tout)
        return;
    int ch = chbyte & 0x0F;

    // At most 255 name bytes: a longer name is cut and its rest, with the
    // zero byte, reaches the command loop.
    int len = 0;
    for (;;) {
        int b = getb();
        if (tout)
            return;
        if (b == 0)
            break;
        name[len++] = static_cast<char>(b);
        if (len == OPENNAME - 1)
            break;
    }
    name[len] = 0;

    if (crc) {
        uint8_t c = crc8[CMD_OPEN | CMD_CRC];
        c = crcstep(c, static_cast<uint8_t>(chbyte));
        for (int i = 0; i < len; i++)
            c = crcstep(c, static_cast<uint8_t>(name[i]));
        c = crcstep(c, 0);
        int crcbyte = getb();
        if (tout)
            return;
        // A name of exactly 255 bytes still ends with its zero byte, which
        // the loop above stopped short of; the CRC byte comes after it.
        if (len == OPENNAME - 1 && crcbyte == 0) {
            crcbyte = getb();
            if (tout)
                return;
        }
        c = crcstep(c, static_cast<uint8_t>(crcbyte));
        int trailer = getb();
        if (tout)
            return;
        if (c != 0) {
            seterror(ST_CRC, 1);
            logcrcerror(c, chbyte, name, crcbyte, trailer);
            return;
        }
    }

    int reply = REPLY_NOTHING;
    if (ch == CMDCHANNEL) {
        channelmode[ch] = MODE_COMMAND;
        fprintf(lf, "Open [%d]: \"%s\": ", ch, quoted(name).text);
        commandchannel(name);
        reply = REPLY_FAIL;
    } else {
        // A replace that the client opens the channel again over, without
        // closing it first, never reached its end: it is dropped.
        if (channelmode[ch] == MODE_FILE)
            endstream(ch, false);
        channelmode[ch] = MODE_CLOSED;
        if (name[0] == '$')
            reply = listbranch(ch, name);
        else
            reply = filebranch(ch, name);
    }
    if (reply != REPLY_SENT)
        sendb(reply);
}
