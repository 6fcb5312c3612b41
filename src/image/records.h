// records.h: relative files, fixed-length records reached by number with the
// P command: the channel's place in its file, and the file's store (inside a
// disk image here, a wrapped host file in volume/).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "channels/channels.h"
#include "names/path.h"

// A channel that holds a relative file reads and writes records, not a stream.
constexpr int32_t MODE_RECORD = 4;

constexpr unsigned RECORDMAX = 254;  // the longest record
constexpr unsigned long RECORDS = 65535; // the highest record number a P can name

struct relchannel;

// Where a channel's records are kept. Each call sets the status line when it
// fails and gives back 0 or that status code.
struct recordstore {
    // How many records the file holds now.
    int (*count)(relchannel &r, unsigned long &n);
    // Record i (below the count) into rec (reclen bytes).
    int (*get)(relchannel &r, unsigned long i, unsigned char *rec);
    // Record i into the file: in place below the count, else the file grows
    // by empty records (0xFF then zero bytes) up to record i, which takes rec.
    int (*put)(relchannel &r, unsigned long i, const unsigned char *rec);
    // The channel is closed: 0 when what was written is on stable storage.
    int (*close)(relchannel &r);
};

// A channel's relative file.
struct relchannel {
    const recordstore *store = nullptr;
    unsigned reclen = 0;
    unsigned long rec = 0; // the current record, from 0
    unsigned pos = 0;      // the byte in it, from 0
    // In an image: the image file and the entry, known by its slot and first
    // data block, so that a file scratched or replaced meanwhile is not written.
    char path[FULLPATH] = {};
    int et = 0, es = 0, ei = 0, ft = 0, fs = 0;
    // On the host: the wrapped file, open for reading and writing.
    int fd = -1;
    bool written = false; // since the open: the close syncs it
};
extern relchannel relchans[NCHANNELS];

// What an open's name asked of a relative file: "NAME,L,<len>" (asked, with
// its length, 0 when the name ends after the L). Taken out of the name by
// relrequest before the name is parsed; the volume's open reads it.
struct relasked {
    bool asked = false;
    unsigned len = 0;
};
extern relasked relask;
// Recognises ",L," and the length byte (or ",L" alone) at the end of the open's
// name, notes it in relask and rewrites the name as "NAME,REL"; relask is
// cleared for any other name.
void relrequest(char *name);
// The reply byte and status for an open that asked for a record length other
// than the file's, or none for a new file: 0 when the open may go on.
int relcheck(unsigned filelen, bool exists);

// Attaches the channel to a relative file whose store and place in r are set:
// MODE_RECORD at record 1; the open's reply byte (0x04).
int relattach(int ch);
// The channel holds a relative file.
bool isrecord(int ch);
// P: the channel byte's low four bits, record low and high, position (n
// bytes after the P); sets the status.
void relposition(const unsigned char *cmd, unsigned len);
// A read of the channel's current record from its position into the slot:
// false when there is none (past the end); otherwise n bytes and the end flag.
bool relread(int ch, unsigned count, unsigned &n, int &endflag);
// A write of the n bytes at p into the current record: the reply byte.
int relwrite(int ch, const unsigned char *p, unsigned n);
// Ends the channel's relative file: false when its last writes failed to reach stable storage.
bool relclose(int ch);

// Inside an image: opens name (no wildcards when created) in the image at
// path as a relative file on channel ch; create when relask asks for it and
// no entry holds the name. The open's reply byte; status set.
int image_relopen(int ch, const char *path, const char *name);
// A copy's new relative file name in the image at path: the len bytes at
// data as records of reclen bytes, made whole before its entry; false with
// the status set.
bool image_relmake(const char *path, const char *name, unsigned reclen, const unsigned char *data, size_t len);
// The store of relative files inside images.
extern const recordstore imagerecords;
