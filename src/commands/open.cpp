// open.cpp: the open command, its CRC check and the command-channel case.
#include <cstring>

#include "channels/channels.h"
#include "commands/commands.h"
#include "disk/interp.h"
#include "host/replace.h"
#include "image/image.h"
#include "image/records.h"
#include "link/link.h"
#include "link/live.h"
#include "link/log.h"
#include "volume/volume.h"

namespace {

// "CRC error %02X: CF %02X ", one "%02X " per name byte, "00 %02X %02X\n".
void logcrcerror(int result, int chbyte, const char *name, int crcbyte, int trailer)
{
    fprintf(lf, "CRC error %02X: CF %02X ", result, chbyte);
    for (const char *p = name; *p; p++)
        fprintf(lf, "%02X ", static_cast<unsigned char>(*p));
    fprintf(lf, "00 %02X %02X\n", crcbyte, trailer);
}

// At most 255 name bytes: a longer name is cut and its rest, with the zero
// byte, reaches the command loop. False on a time-out.
bool getname(char *name, int &len)
{
    len = 0;
    for (;;) {
        int b = getb();
        if (tout)
            return false;
        if (b == 0)
            break;
        name[len++] = static_cast<char>(b);
        if (len == OPENNAME - 1)
            break;
    }
    name[len] = 0;
    return true;
}

// Takes the CRC byte and the trailer of a CRC-framed open and checks the
// request. False when it must be dropped: a time-out, or a CRC error (status
// line and log line set).
bool opencrc(int chbyte, const char *name, int len)
{
    uint8_t c = crc8[CMD_OPEN | CMD_CRC];
    c = crcstep(c, static_cast<uint8_t>(chbyte));
    for (int i = 0; i < len; i++)
        c = crcstep(c, static_cast<uint8_t>(name[i]));
    c = crcstep(c, 0);
    int crcbyte = getb();
    if (tout)
        return false;
    // A name of exactly 255 bytes still ends with its zero byte, which
    // getname stopped short of; the CRC byte comes after it.
    if (len == OPENNAME - 1 && crcbyte == 0) {
        crcbyte = getb();
        if (tout)
            return false;
    }
    c = crcstep(c, static_cast<uint8_t>(crcbyte));
    int trailer = getb();
    if (tout)
        return false;
    if (c != 0) {
        seterror(ST_CRC, 1);
        logcrcerror(c, chbyte, name, crcbyte, trailer);
        return false;
    }
    return true;
}

// Opens the channel by its name: a disk command on channel 15, a listing for
// '$', else a file. Returns the reply byte still to send, or REPLY_SENT.
int openchannel(int ch, char *name)
{
    live_open(ch, name);
    if (ch == CMDCHANNEL) {
        channelmode[ch] = MODE_COMMAND;
        fprintf(lf, "Open [%d]: \"%s\": ", ch, quoted(name).text);
        commandchannel(name);
        return REPLY_FAIL;
    }
    // A replace that the client opens the channel again over, without
    // closing it first, never reached its end: it is dropped.
    if (channelmode[ch] == MODE_FILE)
        endstream(ch, files[ch], streamend::drop);
    if (channelmode[ch] == MODE_RECORD)
        relclose(ch);
    channelmode[ch] = MODE_CLOSED;
    stored[ch] = 0;
    image_closebuffer(ch);
    return name[0] == '$' ? listbranch(ch, name) : filebranch(ch, name);
}

} // namespace

int filebranch(int ch, char *name)
{
    volume v;
    relask = relasked{};
    if (ch >= 2 && ch < CMDCHANNEL)
        relrequest(name);
    return volume_at(name, PATH_FILE, v).openfile(ch, name, v);
}

int listbranch(int ch, char *name)
{
    volume v;
    // Only '$=P' itself asks for partitions, which only the host lists.
    if (name[1] == '=' && name[2] == 'P')
        return hostvolume.list(ch, name, v);
    // A drive reads "$0" as drive 0, every file, as "$0:" is.
    if (likeadrive && name[1] == '0' && name[2] == 0)
        name[2] = ':';
    return volume_at(name + 1, PATH_FILE, v).list(ch, name, v);
}

void openfile(int crc)
{
    char name[OPENNAME] = {};
    int chbyte = getb();
    if (tout)
        return;
    int len;
    if (!getname(name, len))
        return;
    if (crc && !opencrc(chbyte, name, len))
        return;
    if ((chbyte & 0x0F) == CMDCHANNEL)
        settlepending();
    int reply = openchannel(chbyte & 0x0F, name);
    if (reply != REPLY_SENT)
        sendb(reply);
}
