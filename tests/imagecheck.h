// imagecheck.h: an independent consistency checker for D64, D71 and D81 images,
// written for the tests from the formats' published layout.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct imagereport {
    std::vector<std::string> faults; // anything that makes the image unsound
    int leaks = 0;                   // sectors allocated in the BAM that nothing uses, but
    int reserved = 0;                // those the server reserved ahead for a save, counted here
    int splats = 0;                  // entries not closed
    int lags = 0;                    // D71 second-side tracks whose count (in 18/0) is below their bitmap (53/0)
    long blocksfree = -1;            // as a drive counts it
    // Relative files whose entry's block count is not their blocks and side
    // sectors: a growth a crash cut short before its last write, which the
    // file's next write mends. Reported apart; sound images have none.
    std::vector<std::string> lagging;
};

// Checks the image bytes; kind is 64, 71 or 81.
imagereport checkimage(const std::vector<uint8_t> &img, int kind);
// Reads a whole file.
std::vector<uint8_t> slurp(const std::string &path);

// Fixtures and the outside tools that judge them (cc1541, cbmconvert).

// The source files of every fixture, by host name: hello.prg (122 bytes, one
// block), b254.prg, b255.prg, big.prg (30,000 bytes) and notes.seq (18 bytes).
const std::map<std::string, std::string> &sources();
// Writes the sources into dir.
void putsources(const std::string &dir);
// Builds dir/name from the sources given by host name: a D64 with cc1541,
// a D71 or D81 with cbmconvert (kind 64, 71 or 81). True on success.
bool buildimage(const std::string &dir, const std::string &name, int kind,
                const std::vector<std::string> &files);
// Runs a shell command quietly; its exit status.
int quiet(const std::string &cmd);
// What cc1541 -q -V says of a copy of the D64 ("" when it finds it sound).
std::string validate(const std::string &path);
// Every file cbmconvert extracts from the image, by host name.
std::map<std::string, std::string> extract(const std::string &path);
// The bytes of the entry named name (PETSCII, as stored) by following its
// chain; closed tells whether the entry is closed. Empty when there is none.
// blocks gets the entry's block count.
std::string chainbytes(const std::vector<uint8_t> &img, int kind, const std::string &name, bool &closed,
                       unsigned &blocks);
