// fakeport.h: an in-memory serial port that plays scripted client bytes and
// records every byte the server sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/port.h"

namespace fake {

// A script item: a byte, or SILENCE, which makes one receive time out.
constexpr int SILENCE = -1;

void reset();
// Appends client bytes (or SILENCE) to the script.
void feed(const std::vector<int> &bytes);
void feedtext(const std::string &bytes);
// Every byte the server has sent so far.
const std::vector<uint8_t> &sent();
void clearsent();
// Bytes of the script not yet received.
size_t pending();
// The next send that would make sent() this long fails (a CTS hold-up); -1 never.
void failsendat(long index);
// The nth drain from now on (1 = the next) misses its deadline; 0 never.
void faildrain(int nth);
// Deadlines asked of each drain, in order.
const std::vector<int> &drains();

extern const portops ops;

} // namespace fake

// Framing helpers for building client requests.
uint8_t crcof(const std::vector<int> &bytes, uint8_t start = 0);
