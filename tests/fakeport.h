// fakeport.h: an in-memory serial port that plays scripted client bytes and
// records every byte the server sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/port.h"

namespace fake {

// Script items besides bytes: SILENCE makes one receive time out, LOST takes
// the line away (as an unplugged adapter does) until the loop recovers it. A
// receive delivers the bytes before the next such item, up to its count.
constexpr int SILENCE = -1;
constexpr int LOST = -2;

void reset();
// Appends client bytes (or SILENCE, LOST) to the script.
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
// Deadlines asked of each drain and of each receive, in order.
const std::vector<int> &drains();
const std::vector<int> &recvs();
// The length of every run handed to send, and of every run recv delivered.
const std::vector<size_t> &sendruns();
const std::vector<size_t> &recvruns();
// How often the loop has recovered a lost port; after failrecover() the next
// recovery fails, as a shutdown during the wait does.
int recoveries();
void failrecover();

extern const portops ops;

} // namespace fake

// Framing helpers for building client requests.
uint8_t crcof(const std::vector<int> &bytes, uint8_t start = 0);
