// write.cpp: the write command (disk commands and file data) and the close command.
#include <sys/time.h>

#include <cstdint>

#include "channels/channels.h"
#include "commands/commands.h"
#include "commands/request.h"
#include "disk/interp.h"
#include "link/link.h"
#include "link/log.h"

namespace {

constexpr int CMDBUF = 256; // a command string of at most 255 bytes and a zero

void crcfailure()
{
    sendb(REPLY_FAIL);
    seterror(ST_CRC, 1);
    fprintf(lf, "CRC error\n");
}

// Receives the data CRC byte (with framing) and the trailer byte; false when the
// request was abandoned, or failed its CRC and has been answered so.
bool datatrailer(int crc, uint8_t c)
{
    uint8_t tail[2];
    size_t n = crc ? 2 : 1;
    if (getrun(tail, n) < n)
        return false;
    if (crc && crcstep(c, tail[0]) != 0) {
        crcfailure();
        return false;
    }
    return true;
}

void writecommand(int crc, unsigned count)
{
    char cmd[CMDBUF] = {};
    sendb(REPLY_OK);
    if (tout)
        return;
    // Bytes past the 255th are received and lost: the terminating zero takes
    // the last position.
    unsigned k = count < CMDBUF - 1 ? count : CMDBUF - 1;
    uint8_t *u = reinterpret_cast<uint8_t *>(cmd);
    if (getrun(u, k) < k)
        return;
    for (unsigned rest = count - k; rest > 0;) {
        uint8_t drop[CMDBUF];
        unsigned part = rest < CMDBUF ? rest : CMDBUF;
        if (getrun(drop, part) < part)
            return;
        rest -= part;
    }
    uint8_t c = 0;
    for (unsigned i = 0; i < k; i++)
        c = crcstep(c, u[i]);
    if (!datatrailer(crc, c))
        return;
    cmd[k] = 0;
    if (k && cmd[k - 1] == '\r')
        cmd[k - 1] = 0;
    sendb(REPLY_OK);
    commandchannel(cmd);
}

void writedata(int ch, int crc, unsigned count)
{
    sendb(REPLY_OK);
    if (tout)
        return;
    timeval t0, t1;
    gettimeofday(&t0, nullptr);
    // A block cut short by a time-out never reaches the file.
    if (getrun(buffer[ch], count) < count)
        return;
    gettimeofday(&t1, nullptr);
    uint8_t c = 0;
    for (unsigned i = 0; i < count; i++)
        c = crcstep(c, buffer[ch][i]);
    if (!datatrailer(crc, c))
        return;
    // Flushing at once means a full disk is answered 0x02 now, instead of
    // 0x00 with the data lost silently when the stream is closed.
    size_t put = fwrite(buffer[ch], 1, count, files[ch]);
    bool ok = put == count && fflush(files[ch]) == 0;
    sendb(ok ? REPLY_OK : REPLY_FAIL);
    int32_t us = elapsedus(t0, t1);
    if (us != 0)
        fprintf(lf, "Wrote %u bytes at %llu bytes/seconds\n", count,
                static_cast<unsigned long long>(byterate(count, us)));
}

} // namespace

void writefile(int crc)
{
    header h;
    if (!getheader(CMD_WRITE, crc, true, h))
        return;
    if (!h.crcok) {
        crcfailure();
        return;
    }
    int ch = h.ch;
    unsigned count = h.count;
    fprintf(lf, "Write [%d] %u bytes\n", ch, count);
    switch (channelmode[ch]) {
    case MODE_COMMAND: writecommand(crc, count); break;
    case MODE_FILE: writedata(ch, crc, count); break;
    default:
        fprintf(lf, "Not writeable.\n");
        sendb(REPLY_FAIL);
        break;
    }
}

void closefile(int crc)
{
    header h;
    if (!getheader(CMD_CLOSE, crc, false, h))
        return;
    if (!h.crcok) {
        seterror(ST_CRC, 1);
        fprintf(lf, "CRC error\n");
        return;
    }
    int ch = h.ch;
    sendb(REPLY_OK);
    fprintf(lf, "Close [%d]\n", ch);
    if (channelmode[ch] == MODE_FILE)
        fclose(files[ch]);
    channelmode[ch] = MODE_CLOSED;
}
