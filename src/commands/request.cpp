// request.cpp: request headers of the channel commands and their rate figures.
#include "commands/request.h"

#include "channels/channels.h"
#include "link/link.h"
#include "link/log.h"

namespace {

// Receives body header bytes (the channel first, then the count and what
// follows it), the CRC byte with framing and the trailer byte, which may be
// any value and is not covered by the CRC; got holds them all.
bool headerbytes(uint8_t command, int crc, size_t body, uint8_t *got, header &h)
{
    size_t n = body + (crc ? 1 : 0) + 1;
    if (getrun(got, n) < n)
        return false;
    uint8_t c = crc8[command | CMD_CRC];
    for (size_t i = 0; i + 1 < n; i++)
        c = crcstep(c, got[i]);
    h.ch = got[0] & 0x0F;
    h.count = body >= 3 ? static_cast<unsigned>(got[1] | (got[2] << 8)) : 0;
    h.crcok = !crc || c == 0;
    return true;
}

} // namespace

bool getheader(uint8_t command, int crc, bool withcount, header &h)
{
    // Channel byte and, for read and write, the count.
    uint8_t got[5] = {};
    return headerbytes(command, crc, withcount ? 3 : 1, got, h);
}

bool getheaderat(uint8_t command, int crc, header &h, uint32_t &at)
{
    uint8_t got[9] = {};
    if (!headerbytes(command, crc, 7, got, h))
        return false;
    at = static_cast<uint32_t>(got[3]) | static_cast<uint32_t>(got[4]) << 8 | static_cast<uint32_t>(got[5]) << 16 |
         static_cast<uint32_t>(got[6]) << 24;
    return true;
}

bool getsoundheader(uint8_t command, int crc, bool withcount, header &h)
{
    if (!getheader(command, crc, withcount, h))
        return false;
    if (!h.crcok) {
        seterror(ST_CRC, 1);
        fprintf(lf, "CRC error\n");
        return false;
    }
    return true;
}

int32_t elapsedus(const timeval &a, const timeval &b)
{
    return static_cast<int32_t>((b.tv_sec - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec));
}

uint64_t byterate(unsigned n, int32_t us)
{
    if (us <= 0)
        return 0;
    return static_cast<uint64_t>(n) * 1000000u / static_cast<uint64_t>(us);
}
