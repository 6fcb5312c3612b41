// request.cpp: request headers of the channel commands and their rate figures.
#include "commands/request.h"

#include "link/link.h"

bool getheader(uint8_t command, int crc, bool withcount, header &h)
{
    uint8_t c = crc8[command | CMD_CRC];
    int got[3] = {0, 0, 0};
    int n = withcount ? 3 : 1;
    for (int i = 0; i < n; i++) {
        got[i] = getb();
        if (tout)
            return false;
        c = crcstep(c, static_cast<uint8_t>(got[i]));
    }
    if (crc) {
        int crcbyte = getb();
        if (tout)
            return false;
        c = crcstep(c, static_cast<uint8_t>(crcbyte));
    }
    getb(); // the trailer byte: any value, not covered by the CRC
    if (tout)
        return false;
    h.ch = got[0] & 0x0F;
    h.count = static_cast<unsigned>(got[1] | (got[2] << 8));
    h.crcok = !crc || c == 0;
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
