// request.h: the header framing shared by the read, write and close requests,
// and the throughput figure of their rate lines.
#pragma once

#include <sys/time.h>

#include <cstdint>

// The header of a read, write or close request after its command byte.
struct header {
    int ch;         // its low four bits
    unsigned count; // read and write only: the 16-bit count, low byte first
    bool crcok;     // always true without CRC framing
};

// Receives the channel byte, the count when withcount, the CRC byte (with CRC
// framing) and the trailer byte. False when the link timed out on the way.
bool getheader(uint8_t command, int crc, bool withcount, header &h);
// getheader for a write that also names its file position: four bytes, low
// byte first, after the count.
bool getheaderat(uint8_t command, int crc, header &h, uint32_t &at);
// getheader for the requests that answer a CRC failure with nothing (read and
// close): such a request sets status 23, is logged, and gives false as well.
bool getsoundheader(uint8_t command, int crc, bool withcount, header &h);

// Microseconds from a to b as a signed 32-bit number.
int32_t elapsedus(const timeval &a, const timeval &b);
// Bytes per second for n bytes in us microseconds; 0 when us is negative.
uint64_t byterate(unsigned n, int32_t us);
