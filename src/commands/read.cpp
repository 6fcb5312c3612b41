// read.cpp: the read command, which hands the client one block of a channel.
#include <stdio_ext.h>
#include <sys/time.h>

#include <cstdint>
#include <cstring>

#include "channels/channels.h"
#include "commands/commands.h"
#include "commands/request.h"
#include "image/records.h"
#include "link/link.h"
#include "link/live.h"
#include "link/log.h"

namespace {

// The reply after its count, as one run: the block, its CRC and the end flag.
uint8_t tail[SLOTSIZE + 2];

// Reads the stream straight into the reply; sets n and the end flag by
// reading one byte past the block, which goes back to the stream, and gives
// back how many bytes the read produced. A read error ends the data here:
// the status says why, and the block goes out short with what came.
size_t fillfromfile(int ch, unsigned count, unsigned &n, int &endflag)
{
    FILE *f = files[ch];
    size_t want = count ? count : SLOTSIZE;
    size_t got = fread(tail, 1, want + 1, f);
    bool more = got > want;
    if (more) {
        got = want;
        ungetc(tail[want], f);
    }
    n = static_cast<unsigned>(got) & 0xFFFF;
    if (ferror(f)) {
        errtochannel15(1);
        clearerr(f);
        endflag = END_SHORT;
        return got;
    }
    if (more)
        return got;
    endflag = got < want ? END_SHORT : END_EXACT;
    // A block that ends exactly at the end leaves the stream as if it had
    // read no further: a file that grows meanwhile goes on there.
    if (endflag == END_EXACT)
        clearerr(f);
    return got;
}

// A stream opened for writing has nothing to read: the client is answered as
// for a closed channel, whose end flag ends its load loop. The stream's own
// mode tells, with no call to the kernel at every read: a host file is
// opened for writing alone whenever its stream only writes, and a save into
// a disk image has no descriptor to ask.
bool writeonly(FILE *f) { return !__freadable(f); }

// Ack, count bytes 00 00, the CRC of those two zero bytes, end flag 00.
void closedreply(int crc)
{
    const uint8_t plain[] = {REPLY_OK, 0, 0, END_MORE};
    const uint8_t framed[] = {REPLY_OK, 0, 0, 0, END_MORE};
    if (crc)
        sendrun(framed, sizeof framed);
    else
        sendrun(plain, sizeof plain);
}

// Copies the block behind its data CRC (which starts from c) into tail,
// unless a file's read has put it there already (staged), and gives back
// the length of the block and CRC.
size_t stagetail(int ch, int crc, unsigned total, unsigned start, bool zeroblock, bool staged, uint8_t c)
{
    if (zeroblock) {
        memset(tail, 0, total);
    } else if (!staged) {
        unsigned first = total < SLOTSIZE - start ? total : SLOTSIZE - start;
        memcpy(tail, buffer[ch] + start, first);
        memcpy(tail + first, buffer[ch], total - first);
    }
    c = crcrun(c, tail, total);
    size_t len = total;
    if (crc)
        tail[len++] = c;
    return len;
}

// Sends the acknowledge byte with the count, then the block, its CRC and the
// end flag, two runs in all; false when the link timed out before the end
// flag had been handed to the port.
bool sendblock(int ch, int crc, unsigned n, unsigned start, bool zeroblock, bool staged, int endflag)
{
    unsigned wirecount = 0xFFFF - n;
    const uint8_t head[3] = {REPLY_OK, static_cast<uint8_t>(wirecount & 0xFF),
                             static_cast<uint8_t>(wirecount >> 8)};
    if (sendrun(head, sizeof head) < sizeof head)
        return false;
    uint8_t dc = n ? crcstep(crcstep(0, head[1]), head[2]) : 0;
    drainwatch(COUNTDRAIN_MS);
    if (tout)
        return false;

    timeval t0, t1;
    gettimeofday(&t0, nullptr);
    unsigned total = n ? n : SLOTSIZE;
    size_t len = stagetail(ch, crc, total, start, zeroblock, staged, dc);
    tail[len] = static_cast<uint8_t>(endflag);
    // The rate is timed to the hand-over of the CRC byte (or the last data
    // byte); a time-out there or before abandons the read without a rate line.
    size_t sent = putrun(tail, len + 1, &t1);
    if (sent < len) {
        sendfailed();
        return false;
    }
    int32_t us = elapsedus(t0, t1);
    if (us != 0)
        fprintf(lf, "Read %u bytes at %llu bytes/seconds\n", total,
                static_cast<unsigned long long>(byterate(total, us)));
    if (sent < len + 1) {
        sendfailed();
        return false;
    }
    return true;
}

} // namespace

void readfile(int crc)
{
    header h;
    if (!getsoundheader(CMD_READ, crc, true, h))
        return;
    int ch = h.ch;
    unsigned count = h.count;
    fprintf(lf, "Read [%d] %u bytes\n", ch, count);
    settlepending();

    if (channelmode[ch] == MODE_CLOSED || (channelmode[ch] == MODE_FILE && writeonly(files[ch]))) {
        live_request(LIVE_READ, ch, 0);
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
    // How far the block took the stream, so that a reply the client held up
    // can be served again from its start. The block is staged before the
    // acknowledge byte goes out with its count, so this holds for a reply
    // whose first byte the port never took as well: that leaves the channel
    // as an unanswered request does.
    size_t fileread = 0;
    relchannel &rel = relchans[ch];
    unsigned long relrec = rel.rec;
    unsigned relpos = rel.pos;
    if (channelmode[ch] == MODE_RECORD) {
        // Past the end nothing is read: answered as a stream that has nothing.
        if (!relread(ch, count, n, endflag)) {
            live_request(LIVE_READ, ch, 0);
            closedreply(crc);
            return;
        }
        zeroblock = false;
    } else if (channelmode[ch] == MODE_FILE) {
        fileread = fillfromfile(ch, count, n, endflag);
        zeroblock = fileread == 0;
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
    if (!sendblock(ch, crc, n, start, zeroblock, channelmode[ch] == MODE_FILE, endflag)) {
        if (channelmode[ch] == MODE_FILE) {
            fseek(files[ch], -static_cast<long>(fileread), SEEK_CUR);
        } else if (channelmode[ch] == MODE_RECORD) {
            rel.rec = relrec;
            rel.pos = relpos;
        } else
            buffp[ch] = static_cast<uint16_t>(start);
        return;
    }
    live_request(LIVE_READ, ch, n ? n : SLOTSIZE);
    drainwatch(DRAIN_MS);
    if (tout)
        return;
    if (ch == CMDCHANNEL && buffp[ch] == buffbytes[ch])
        seterror(ST_OK, 0);
}
