// fakeport.cpp: the scripted in-memory port of the unit tests.
#include "fakeport.h"

#include <deque>

#include "link/link.h"

namespace fake {
namespace {

std::deque<int> script;
std::vector<uint8_t> out;
std::vector<int> drainlog;
long failat = -1;
int drainfail = 0;

bool recv(unsigned char &b, int timeout_ms)
{
    if (script.empty()) {
        // Waiting forever on an exhausted script ends the command loop.
        if (timeout_ms == PORT_WAIT)
            linkstop = true;
        return false;
    }
    int v = script.front();
    script.pop_front();
    if (v == SILENCE)
        return false;
    b = static_cast<unsigned char>(v);
    return true;
}

bool send(unsigned char b, int)
{
    if (failat >= 0 && static_cast<long>(out.size()) == failat)
        return false;
    out.push_back(b);
    return true;
}

bool drain(int timeout_ms)
{
    drainlog.push_back(timeout_ms);
    if (drainfail > 0 && --drainfail == 0)
        return false;
    return true;
}

} // namespace

const portops ops = {recv, send, drain};

void reset()
{
    script.clear();
    out.clear();
    drainlog.clear();
    failat = -1;
    drainfail = 0;
}

void feed(const std::vector<int> &bytes) { script.insert(script.end(), bytes.begin(), bytes.end()); }
void feedtext(const std::string &bytes)
{
    for (unsigned char c : bytes)
        script.push_back(c);
}
const std::vector<uint8_t> &sent() { return out; }
void clearsent() { out.clear(); }
size_t pending() { return script.size(); }
void failsendat(long index) { failat = index; }
void faildrain(int nth) { drainfail = nth; }
const std::vector<int> &drains() { return drainlog; }

} // namespace fake

uint8_t crcof(const std::vector<int> &bytes, uint8_t start)
{
    uint8_t c = start;
    for (int b : bytes)
        c = crcstep(c, static_cast<uint8_t>(b));
    return c;
}
