// petscii.h: PETSCII/host character tables and the 32-byte directory entry record.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

extern const unsigned char topetscii[256];  // host to client
extern const unsigned char c64toascii[256]; // client to host

// One client character as host text: its table code, which is ASCII or, for
// the codes 0x80..0xFF, the character U+0080..U+00FF in UTF-8 (two bytes), so
// that every host name made stays valid UTF-8; the bytes written to out.
size_t hostchar(unsigned char pet, char out[2]);
// Appends text, converted to host characters, to the zero-terminated out of
// size bytes, as far as it fits (never half a character).
void appendhost(char *out, size_t size, const char *text);

// The directory entry record, a wire format sent as is by the raw listing.
constexpr int DIRENTRY = 32;
enum : int {
    DE_NAME = 0,  // 16 bytes of PETSCII name, zero-filled
    DE_SIZE = 16, // low 32 bits of the size, little-endian
    DE_FLAGS = 20, // bit 7: hidden
    DE_RECLEN = 21, // a relative file in an image: record length, first side sector (zero elsewhere)
    DE_ATTR = 24, // attribute byte, bits below
    DE_TYPE = 25, // 3 bytes of PETSCII type, zero-filled
    DE_DATE = 28, // packed local modification time
    DE_NAMESIZE = 16, // width of the name field
    DE_TYPESIZE = 3,  // width of the type field
};
enum : uint8_t {
    FLAG_HIDDEN = 0x80,
    ATTR_CLOSED = 0x80, ATTR_DELETABLE = 0x40, ATTR_READ = 0x20, ATTR_WRITE = 0x10,
    ATTR_EXEC = 0x08, ATTR_KIND = 0x07,
    KIND_OTHER = 0, KIND_FILE = 1, KIND_DIR = 3, KIND_LINK = 4,
};

// Fills all 32 bytes of rec from a host entry name and its lstat status.
// The modification time is broken down with localtime_r (a private copy).
void createdirentry(const char *hostname, const struct stat &st, unsigned char rec[DIRENTRY]);
// The name, type and attribute fields that createdirentry gives an entry of
// this host name whose attribute byte it made attr; every other byte zero.
void namedrecord(const char *hostname, unsigned char attr, unsigned char rec[DIRENTRY]);
// Packs a broken-down local time into the record's bytes 28..31 (out[0..3]):
// seconds and minutes modulo 60, year code ((year - 1980) % 100) & 63.
// Used by createdirentry; exposed so the packing can be tested directly.
void packdate(const struct tm &tm, unsigned char out[4]);
