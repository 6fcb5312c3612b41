// fakeport.cpp: the scripted in-memory port of the unit tests.
#include "fakeport.h"

#include <sys/time.h>

#include <deque>

#include "link/link.h"

namespace fake {
namespace {

std::deque<int> script;
std::vector<uint8_t> out;
std::vector<int> drainlog, recvlog;
std::vector<size_t> sendsizes, recvsizes;
long failat = -1;
int drainfail = 0;
bool gone = false;
int recovered = 0;
bool recoverfails = false;
int dry = 0; // receives that found the script exhausted

size_t recv(unsigned char *p, size_t n, int timeout_ms)
{
    recvlog.push_back(timeout_ms);
    if (gone)
        return 0;
    if (script.empty()) {
        // An exhausted script ends the command loop, whatever the deadline:
        // a wait without end at once, and a server that polls with short
        // deadlines after one silence, instead of hanging the suite.
        if (timeout_ms == PORT_WAIT || ++dry > 1)
            linkstop = true;
        return 0;
    }
    int v = script.front();
    if (v == SILENCE || v == LOST) {
        script.pop_front();
        gone = v == LOST;
        return 0;
    }
    // What has "arrived": the bytes up to the next silence or loss.
    size_t got = 0;
    while (got < n && !script.empty() && script.front() >= 0) {
        p[got++] = static_cast<unsigned char>(script.front());
        script.pop_front();
    }
    recvsizes.push_back(got);
    return got;
}

// Any real port takes some time to take bytes; this one would take a short
// run within one tick of the microsecond clock, and the server logs a rate
// only for a time it could measure. So a send that takes bytes returns on the
// next microsecond (the wait is below one), and a rate line is always there.
void takeatick()
{
    timeval t0, t;
    gettimeofday(&t0, nullptr);
    do
        gettimeofday(&t, nullptr);
    while (t.tv_sec == t0.tv_sec && t.tv_usec == t0.tv_usec);
}

size_t send(const unsigned char *p, size_t n, int)
{
    if (gone)
        return 0;
    size_t taken = 0;
    while (taken < n && !(failat >= 0 && static_cast<long>(out.size()) == failat))
        out.push_back(p[taken++]);
    sendsizes.push_back(n);
    if (taken > 0)
        takeatick();
    return taken;
}

bool drain(int timeout_ms)
{
    drainlog.push_back(timeout_ms);
    if (drainfail > 0 && --drainfail == 0)
        return false;
    return true;
}

bool lost() { return gone; }

bool recover()
{
    if (recoverfails)
        return false;
    gone = false;
    recovered++;
    return true;
}

} // namespace

const portops ops = {recv, send, drain, lost, recover};

void reset()
{
    script.clear();
    out.clear();
    drainlog.clear();
    recvlog.clear();
    sendsizes.clear();
    recvsizes.clear();
    failat = -1;
    drainfail = 0;
    gone = false;
    recovered = 0;
    recoverfails = false;
    dry = 0;
}

void feed(const std::vector<int> &bytes)
{
    script.insert(script.end(), bytes.begin(), bytes.end());
    dry = 0;
}
void feedtext(const std::string &bytes)
{
    dry = 0;
    for (unsigned char c : bytes)
        script.push_back(c);
}
const std::vector<uint8_t> &sent() { return out; }
void clearsent() { out.clear(); }
size_t pending() { return script.size(); }
void failsendat(long index) { failat = index; }
void faildrain(int nth) { drainfail = nth; }
const std::vector<int> &drains() { return drainlog; }
const std::vector<int> &recvs() { return recvlog; }
const std::vector<size_t> &sendruns() { return sendsizes; }
const std::vector<size_t> &recvruns() { return recvsizes; }
int recoveries() { return recovered; }
void failrecover() { recoverfails = true; }

} // namespace fake

uint8_t crcof(const std::vector<int> &bytes, uint8_t start)
{
    uint8_t c = start;
    for (int b : bytes)
        c = crcstep(c, static_cast<uint8_t>(b));
    return c;
}
