// write.cpp: the write command (disk commands and file data) and the close command.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "channels/channels.h"
#include "commands/commands.h"
#include "commands/request.h"
#include "disk/interp.h"
#include "host/hostfs.h"
#include "host/replace.h"
#include "image/image.h"
#include "image/records.h"
#include "link/link.h"
#include "link/live.h"
#include "link/log.h"

long badblock = 0;
bool badafter = false;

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

// A stream without a descriptor that reads: the memory copy of a file in an
// image or a tape, loaded for the client to read.
bool readstream(FILE *f) { return fileno(f) < 0 && __freadable(f); }

// A long save has the disk write each stretch of it once the stretch is
// whole, while the blocks after it come in: the sync of its close then waits
// for the last stretch alone, not for the whole file. Only the writing is
// started here, which costs no wait; a descriptor that is no file says no.
constexpr off_t WRITEBEHIND = off_t{4} << 20;

void writebehind(int fd, off_t start, unsigned count)
{
    off_t end = start + static_cast<off_t>(count);
    if (end / WRITEBEHIND != start / WRITEBEHIND)
        sync_file_range(fd, end / WRITEBEHIND * WRITEBEHIND - WRITEBEHIND, WRITEBEHIND, SYNC_FILE_RANGE_WRITE);
}

// Writes one block straight to the stream's descriptor, so that a full disk
// is answered 0x02 now instead of 0x00 with the data lost when the stream is
// closed; with --sync=block it is on stable storage before it is answered,
// and so is the name of a new file with its first block. A block that does
// not go in whole is cut off again, file and position, so that the client's
// re-send of it is stored once. False with errno from the failed write or
// sync.
bool storeblock(int ch, FILE *f, const unsigned char *p, unsigned count)
{
    if (fflush(f) != 0)
        return false;
    int fd = fileno(f);
    // A stream without a descriptor (a save into a disk image) takes the
    // block through its own write function, which keeps its image sound. One
    // that reads is a file of an image or a tape loaded for reading: it takes
    // no bytes, as a host file opened for reading refuses them.
    if (fd < 0 && readstream(f)) {
        errno = EBADF;
        return false;
    }
    if (fd < 0)
        return fwrite(p, 1, count, f) == count && fflush(f) == 0;
    off_t start = lseek(fd, 0, SEEK_CUR);
    size_t done = 0;
    while (done < count) {
        ssize_t r = write(fd, p + done, count - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            errno = EIO;
        int saved = errno;
        if (done && start >= 0) {
            if (ftruncate(fd, start) == 0)
                lseek(fd, start, SEEK_SET);
        }
        errno = saved;
        return false;
    }
    if (!syncblocks && start >= 0)
        writebehind(fd, start, count);
    if (syncblocks && (hostdatasync(fd) != 0 || syncnewname(ch) != 0)) {
        int saved = errno;
        if (start >= 0 && ftruncate(fd, start) == 0)
            lseek(fd, start, SEEK_SET);
        errno = saved;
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
        cmd[--k] = 0;
    sendb(REPLY_OK);
    commandchannel(cmd, k);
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
    uint8_t c = crcrun(0, buffer[ch], count);
    static long blocks = 0;
    if (badblock > 0 && (++blocks == badblock || (badafter && blocks > badblock)))
        c ^= 1;
    if (!datatrailer(crc, c))
        return;
    bool ok = storeblock(ch, files[ch], buffer[ch], count);
    if (ok)
        stored[ch] += count;
    live_request(LIVE_WRITE, ch, ok ? count : 0);
    // An image's save stream has set the status line itself.
    if (!ok && (fileno(files[ch]) >= 0 || readstream(files[ch])))
        errtochannel15(1);
    sendb(ok ? REPLY_OK : REPLY_FAIL);
    int32_t us = elapsedus(t0, t1);
    if (us != 0)
        fprintf(lf, "Wrote %u bytes at %llu bytes/seconds\n", count,
                static_cast<unsigned long long>(byterate(count, us)));
}

// A block for a relative file is one record's bytes, written from the
// channel's position, as a drive takes one PRINT#.
void writerecord(int ch, int crc, unsigned count)
{
    sendb(REPLY_OK);
    if (tout)
        return;
    if (getrun(buffer[ch], count) < count)
        return;
    if (!datatrailer(crc, crcrun(0, buffer[ch], count)))
        return;
    int reply = relwrite(ch, buffer[ch], count);
    live_request(LIVE_WRITE, ch, reply == REPLY_OK ? count : 0);
    sendb(reply);
}

// A block that does not follow the last one stored: its data phase is taken
// and dropped, and it is refused with the status line left as it is, which
// still tells why the block before it was refused.
void dropblock(int crc, unsigned count)
{
    sendb(REPLY_OK);
    if (tout)
        return;
    for (unsigned rest = count + (crc ? 2 : 1); rest > 0;) {
        uint8_t drop[CMDBUF];
        unsigned part = rest < CMDBUF ? rest : CMDBUF;
        if (getrun(drop, part) < part)
            return;
        rest -= part;
    }
    sendb(REPLY_FAIL);
}

// Bytes for a channel that holds a sector go into it at its pointer, once
// the whole block has passed its CRC.
void writesector(int ch, int crc, unsigned count)
{
    static uint8_t incoming[SLOTSIZE];
    sendb(REPLY_OK);
    if (tout)
        return;
    if (getrun(incoming, count) < count)
        return;
    if (!datatrailer(crc, crcrun(0, incoming, count)))
        return;
    image_bufferwrite(ch, incoming, count);
    sendb(REPLY_OK);
}

// The data phase, its CRC byte and its trailer: a block cut off in them is
// refused as one that failed its CRC, once its rest has come, so that the
// client sends it again.
void expectdata(int crc, unsigned count) { link_expect(count + (crc ? 2u : 1u), crcfailure); }

void writeto(int ch, int crc, unsigned count)
{
    switch (channelmode[ch]) {
    case MODE_COMMAND:
        settlepending();
        live_request(LIVE_WRITE, ch, 0);
        writecommand(crc, count);
        break;
    case MODE_FILE: writedata(ch, crc, count); break;
    case MODE_RECORD: writerecord(ch, crc, count); break;
    case MODE_BUFFER:
        if (image_isbuffer(ch)) {
            live_request(LIVE_WRITE, ch, 0);
            writesector(ch, crc, count);
            break;
        }
        [[fallthrough]];
    default:
        // No data phase follows the refusal.
        link_expect(0);
        live_request(LIVE_WRITE, ch, 0);
        fprintf(lf, "Not writeable.\n");
        sendb(REPLY_FAIL);
        break;
    }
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
    fprintf(lf, "Write [%d] %u bytes\n", h.ch, h.count);
    expectdata(crc, h.count);
    writeto(h.ch, crc, h.count);
}

void writefileat(int crc)
{
    header h;
    uint32_t at = 0;
    if (!getheaderat(CMD_WRITEAT, crc, h, at))
        return;
    if (!h.crcok) {
        crcfailure();
        return;
    }
    fprintf(lf, "Write [%d] %u bytes\n", h.ch, h.count);
    expectdata(crc, h.count);
    if (channelmode[h.ch] == MODE_FILE && at != stored[h.ch]) {
        live_request(LIVE_WRITE, h.ch, 0);
        fprintf(lf, "Out of order: the file holds %llu bytes.\n", static_cast<unsigned long long>(stored[h.ch]));
        dropblock(crc, h.count);
        return;
    }
    writeto(h.ch, crc, h.count);
}

namespace {

// Where the reply of each close whose syncs wait is held.
size_t laterreply[LATERMAX];

// The syncs of the closes that wait, then their replies: a close whose file
// did not reach stable storage is answered as failed and sets the status line.
void settlecloses()
{
    int outcome[LATERMAX], err[LATERMAX];
    int n = settle_later(outcome, err);
    for (int i = 0; i < n; i++) {
        if (outcome[i] == END_OK)
            continue;
        errno = err[i];
        errtochannel15(1);
        replies_patch(laterreply[i], REPLY_FAIL);
    }
    if (replies_held())
        replies_release();
}

// A plain save's close that waits for company: its syncs are left to the
// round that the command loop, or the next request that must see them
// done, starts; its reply is held until then.
bool closelater(int ch)
{
    if (!closeshares)
        return false;
    int slot = endstream_later(ch, files[ch]);
    if (slot < 0)
        return false;
    replies_due = settlecloses;
    replies_hold();
    laterreply[slot] = replies_mark();
    channelmode[ch] = MODE_CLOSED;
    image_closebuffer(ch);
    // The status area tells of the save now; a sync that fails is told by
    // the close's reply and the status line.
    live_closed(ch, true);
    sendb(REPLY_OK);
    if (later_count() >= LATERMAX)
        settlecloses();
    return true;
}

} // namespace

bool closeshares = false;

void settlepending()
{
    if (later_count() > 0 || replies_held())
        settlecloses();
}

void closefile(int crc)
{
    header h;
    if (!getsoundheader(CMD_CLOSE, crc, false, h))
        return;
    int ch = h.ch;
    fprintf(lf, "Close [%d]\n", ch);
    live_request(LIVE_CLOSE, ch, 0);
    if (ch == CMDCHANNEL)
        settlepending();
    if (channelmode[ch] == MODE_FILE && closelater(ch))
        return;
    // The reply means that what the client wrote is on stable storage: a
    // replace has taken effect, a file and its name are synced. Anything
    // short of that is a failure, told by the reply and the status line.
    int end = channelmode[ch] == MODE_FILE ? endstream(ch, files[ch], streamend::keep) : END_OK;
    if (end != END_OK && end != END_TOLD)
        errtochannel15(1);
    if (end == END_NOTDONE)
        fprintf(lf, "Replace not done; the file is as it was.\n");
    if (channelmode[ch] == MODE_RECORD && !relclose(ch))
        end = END_TOLD;
    channelmode[ch] = MODE_CLOSED;
    image_closebuffer(ch);
    live_closed(ch, end == END_OK);
    sendb(end == END_OK ? REPLY_OK : REPLY_FAIL);
}
