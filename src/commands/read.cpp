// read.cpp: the read command, which hands the client one block of a channel.
#include <fcntl.h>
#include <sys/time.h>

#include <cstdint>

#include "channels/channels.h"
#include "commands/commands.h"
#include "commands/request.h"
#include "link/link.h"
#include "link/log.h"

namespace {

// Reads the stream into the slot; sets n and the end flag by a look-ahead and
// gives back how many bytes the read produced. A read error ends the data
// here: the status says why, and the block goes out short with what came.
size_t fillfromfile(int ch, unsigned count, unsigned &n, int &endflag)
{
    FILE *f = files[ch];
    size_t want = count ? count : SLOTSIZE;
    size_t got = fread(buffer[ch], 1, want, f);
    n = static_cast<unsigned>(got) & 0xFFFF;
    if (ferror(f)) {
        errtochannel15(1);
        clearerr(f);
        endflag = END_SHORT;
        return got;
    }
    if (feof(f)) {
        endflag = END_SHORT;
        return got;
    }
    long pos = ftell(f);
    fgetc(f);
    if (feof(f))
        endflag = END_EXACT;
    fseek(f, pos, SEEK_SET);
    return got;
}

// A stream opened for writing has nothing to read: the client is answered as
// for a closed channel, whose end flag ends its load loop.
bool writeonly(FILE *f)
{
    int fl = fcntl(fileno(f), F_GETFL);
    return fl >= 0 && (fl & O_ACCMODE) == O_WRONLY;
}

// Count bytes 00 00, the CRC of those two zero bytes, end flag 00.
void closedreply(int crc)
{
    sendb(0);
    if (tout)
        return;
    sendb(0);
    if (tout)
        return;
    if (crc) {
        sendb(0);
        if (tout)
            return;
    }
    sendb(END_MORE);
}

// Sends the count, the block, its CRC and the end flag; false when the link
// timed out before the end flag had been handed to the port.
bool sendblock(int ch, int crc, unsigned n, unsigned start, bool zeroblock, int endflag)
{
    unsigned wirecount = 0xFFFF - n;
    uint8_t dc = 0;
    sendb(wirecount & 0xFF);
    if (tout)
        return false;
    sendb(wirecount >> 8);
    if (tout)
        return false;
    if (n)
        dc = crcstep(crcstep(dc, static_cast<uint8_t>(wirecount & 0xFF)),
                     static_cast<uint8_t>(wirecount >> 8));
    drainwatch(COUNTDRAIN_MS);
    if (tout)
        return false;

    timeval t0, t1;
    gettimeofday(&t0, nullptr);
    unsigned total = n ? n : SLOTSIZE;
    for (unsigned i = 0; i < total; i++) {
        uint8_t b = zeroblock ? 0 : buffer[ch][(start + i) & 0xFFFF];
        dc = crcstep(dc, b);
        sendb(b);
        if (tout)
            return false;
    }
    if (crc) {
        sendb(dc);
        if (tout)
            return false;
    }
    gettimeofday(&t1, nullptr);
    int32_t us = elapsedus(t0, t1);
    if (us != 0)
        fprintf(lf, "Read %u bytes at %llu bytes/seconds\n", total,
                static_cast<unsigned long long>(byterate(total, us)));
    sendb(endflag);
    return !tout;
}

} // namespace

void readfile(int crc)
{
    header h;
    if (!getheader(CMD_READ, crc, true, h))
        return;
    if (!h.crcok) {
        seterror(ST_CRC, 1);
        fprintf(lf, "CRC error\n");
        return;
    }
    int ch = h.ch;
    unsigned count = h.count;
    fprintf(lf, "Read [%d] %u bytes\n", ch, count);
    sendb(REPLY_OK);
    if (tout)
        return;

    if (channelmode[ch] == MODE_CLOSED || (channelmode[ch] == MODE_FILE && writeonly(files[ch]))) {
        closedreply(crc);
        return;
    }

    unsigned n = 0;
    unsigned start = 0;
    int endflag = END_MORE;
    // A block count of 0 that this read did not fill still sends 65536 bytes
    // (the wire cannot say 0): they are all zero, never what the slot holds
    // from an earlier transfer, which may belong to another file.
    bool zeroblock;
    // Where the block began, so that a reply the client held up can be served
    // again from its start.
    long filepos = -1;
    if (channelmode[ch] == MODE_FILE) {
        filepos = ftell(files[ch]);
        zeroblock = fillfromfile(ch, count, n, endflag) == 0;
    } else {
        unsigned left = buffp[ch] <= buffbytes[ch] ? buffbytes[ch] - buffp[ch] : 0;
        if (count == left)
            endflag = END_EXACT;
        if (count > left) {
            n = left;
            endflag = END_SHORT;
        } else {
            n = count;
        }
        start = buffp[ch];
        buffp[ch] = static_cast<uint16_t>(buffp[ch] + n);
        zeroblock = n == 0;
    }

    // Until the end flag is with the port the client cannot have taken the
    // block, and it will ask for it again: a reply cut off before then puts
    // the channel back where the block began. Once only the final drain is
    // late, the client may hold the whole block, so nothing is undone.
    if (!sendblock(ch, crc, n, start, zeroblock, endflag)) {
        if (channelmode[ch] == MODE_FILE)
            fseek(files[ch], filepos, SEEK_SET);
        else
            buffp[ch] = static_cast<uint16_t>(start);
        return;
    }
    drainwatch(DRAIN_MS);
    if (tout)
        return;
    if (ch == CMDCHANNEL && buffp[ch] == buffbytes[ch])
        seterror(ST_OK, 0);
}
