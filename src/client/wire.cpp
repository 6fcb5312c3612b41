// wire.cpp: the client's side of the four requests and their replies, plain or
// with CRC framing, and the status line of channel 15.
#include <cstdio>

#include "client/client.h"
#include "link/link.h"

bool crcframing = true;

namespace {

// How long a reply may keep the client waiting between two of its bytes: the
// server may read a large directory before it answers an open, and holds the
// data of a read back for up to 3 s while the count drains.
constexpr int REPLY_MS = 5000;
// The close of a saved file is answered once the server's disk holds it, which
// on a slow disk with much still in the page cache can take a while.
constexpr int CLOSE_MS = 60000;
constexpr uint8_t TRAILER = 0x00;
constexpr unsigned READ_STATUS = 255;
constexpr int CMDCHANNEL = 15;

uint8_t crcof(const uint8_t *p, size_t n, uint8_t c = 0) { return crcrun(c, p, n); }

// Command byte and header, then the CRC byte and the trailer byte as the
// framing asks; a plain open ends with its zero byte.
bytes request(uint8_t command, const bytes &header, bool trailer)
{
    bytes b;
    b.push_back(crcframing ? command | CMD_CRC : command);
    for (uint8_t h : header)
        b.push_back(h);
    if (crcframing)
        b.push_back(crcof(b.data(), b.size()));
    if (crcframing || trailer)
        b.push_back(TRAILER);
    return b;
}

bool sendrun(const bytes &b) { return line_send(b.data(), b.size()); }

bytes counted(int ch, unsigned n)
{
    return {static_cast<uint8_t>(ch), static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
}

} // namespace

bytes openframe(int ch, const std::string &name)
{
    bytes h = {static_cast<uint8_t>(ch)};
    h.insert(h.end(), name.begin(), name.end());
    h.push_back(0);
    return request(CMD_OPEN, h, false);
}

bytes readframe(int ch, unsigned count) { return request(CMD_READ, counted(ch, count), true); }

bytes closeframe(int ch) { return request(CMD_CLOSE, {static_cast<uint8_t>(ch)}, true); }

int req_openreply()
{
    uint8_t reply;
    return line_recv(&reply, 1, REPLY_MS) ? reply : -1;
}

bool req_closereply()
{
    uint8_t reply;
    return line_recv(&reply, 1, CLOSE_MS);
}

int req_open(int ch, const std::string &name) { return sendrun(openframe(ch, name)) ? req_openreply() : -1; }

bool req_readask(int ch, unsigned count) { return sendrun(readframe(ch, count)); }

int req_read(int ch, unsigned count, bytes &out, int &endflag)
{
    bool asked = false;
    if (!req_readask(ch, count))
        return READ_FAILED;
    return req_readreply(count, out, endflag, -1, asked);
}

int req_readreply(unsigned count, bytes &out, int &endflag, int ahead, bool &asked)
{
    asked = false;
    uint8_t head[3];
    if (!line_recv(head, 3, REPLY_MS))
        return READ_FAILED;
    if (head[0] != 0x00) {
        lineerror = "malformed read reply";
        return READ_FAILED;
    }
    unsigned wire = head[1] | (head[2] << 8);
    unsigned n = 0xFFFF - wire;
    // A closed channel answers with the count bytes 00 00, which no block of
    // at most MAXBLOCK bytes can give.
    if (wire == 0 && count <= MAXBLOCK) {
        uint8_t rest[2];
        if (!line_recv(rest, crcframing ? 2 : 1, REPLY_MS))
            return READ_FAILED;
        endflag = END_MORE;
        return READ_CLOSED;
    }
    if (n > count && n != 0) {
        lineerror = "the server sent more than was asked for";
        return READ_FAILED;
    }
    // The server takes the next request once this reply is out, so one that
    // waits in the line meanwhile spares the round trip between two blocks.
    // Only a full block can be followed by more.
    if (ahead >= 0 && n == count) {
        if (!req_readask(ahead, count))
            return READ_FAILED;
        asked = true;
    }
    // A count of 0 is the server's way of saying "nothing left": 65536 bytes
    // follow that are no data, and the CRC covers them alone.
    size_t len = n ? n : 65536;
    size_t at = out.size();
    out.resize(at + len);
    if (!line_recv(out.data() + at, len, REPLY_MS)) {
        out.resize(at);
        return READ_FAILED;
    }
    uint8_t tail[2];
    if (!line_recv(tail, crcframing ? 2 : 1, REPLY_MS)) {
        out.resize(at);
        return READ_FAILED;
    }
    if (crcframing) {
        uint8_t c = n ? crcof(head + 1, 2) : 0;
        if (crcof(out.data() + at, len, c) != tail[0]) {
            out.resize(at);
            lineerror = "CRC error in a read reply";
            return READ_FAILED;
        }
    }
    endflag = tail[crcframing ? 1 : 0];
    if (n == 0)
        out.resize(at);
    return READ_BLOCK;
}

bytes writeframe(int ch, const uint8_t *p, size_t n, int64_t at)
{
    bytes h = counted(ch, static_cast<unsigned>(n));
    if (at >= 0)
        for (int i = 0; i < 4; i++)
            h.push_back(static_cast<uint8_t>(static_cast<uint64_t>(at) >> (8 * i)));
    bytes b = request(at >= 0 ? CMD_WRITEAT : CMD_WRITE, h, true);
    b.insert(b.end(), p, p + n);
    if (crcframing)
        b.push_back(crcof(p, n));
    b.push_back(TRAILER);
    return b;
}

// The data phase goes out with the header: the server takes each byte within
// 10 ms of the one before, even across its acknowledge byte, and a client
// that waited for that byte could miss the deadline when it is scheduled
// late. The caller writes only to channels it opened for writing, so the
// server takes the data phase.
bool req_writeask(const bytes &frame) { return sendrun(frame); }

int req_writereply()
{
    uint8_t reply[2];
    if (!line_recv(reply, 1, REPLY_MS))
        return -1;
    if (reply[0] != 0x00)
        return 2;
    if (!line_recv(reply + 1, 1, REPLY_MS))
        return -1;
    return reply[1] == 0x00 ? 0 : 2;
}

int req_write(int ch, const uint8_t *p, size_t n) { return req_writeask(writeframe(ch, p, n)) ? req_writereply() : -1; }

bool req_close(int ch) { return sendrun(closeframe(ch)) && req_closereply(); }

bool fetchreply(const std::string &cmd, bool bywrite, bytes &line)
{
    // An empty name attaches the command channel and leaves the line alone.
    int r = req_open(CMDCHANNEL, bywrite ? "" : cmd);
    if (r < 0)
        return false;
    if (r != OPEN_COMMAND) {
        lineerror = "the command channel did not open";
        return false;
    }
    if (bywrite) {
        // The line end that BASIC's PRINT# sends too: the server takes one
        // away, so a last byte of 0x0D in the command stays its own.
        bytes data(cmd.begin(), cmd.end());
        data.push_back('\r');
        int w = req_write(CMDCHANNEL, data.data(), data.size());
        if (w < 0)
            return false;
        if (w != 0) {
            lineerror = "the command channel refused the command";
            return false;
        }
    }
    line.clear();
    for (;;) {
        int end = END_MORE;
        int r2 = req_read(CMDCHANNEL, READ_STATUS, line, end);
        if (r2 == READ_FAILED)
            return false;
        if (r2 == READ_CLOSED || end != END_MORE)
            break;
    }
    return req_close(CMDCHANNEL);
}

namespace {

// The line is the server's own ASCII text, not a name: no table applies.
void statustext(bytes line, std::string &text)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    text.clear();
    for (uint8_t c : line)
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
}

} // namespace

bool fetchstatus(const std::string &cmd, std::string &text)
{
    bytes line;
    if (!fetchreply(cmd, false, line))
        return false;
    statustext(line, text);
    return true;
}

bytes statusframes(const std::string &cmd)
{
    bytes b = openframe(CMDCHANNEL, cmd);
    for (const bytes &more : {readframe(CMDCHANNEL, READ_STATUS), closeframe(CMDCHANNEL)})
        b.insert(b.end(), more.begin(), more.end());
    return b;
}

bool statusreply(std::string &text)
{
    int r = req_openreply();
    if (r < 0)
        return false;
    if (r != OPEN_COMMAND) {
        lineerror = "the command channel did not open";
        return false;
    }
    // A status line is far shorter than the one read asked for.
    bytes line;
    bool asked = false;
    int end = END_MORE;
    if (req_readreply(READ_STATUS, line, end, -1, asked) == READ_FAILED || !req_closereply())
        return false;
    statustext(line, text);
    return true;
}

bool positionedwrites()
{
    static int known = -1;
    std::string text;
    if (known < 0 && fetchstatus("XW", text))
        known = statuscode(text) == 0;
    return known > 0;
}

int statuscode(const std::string &text)
{
    if (text.size() < 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
        return -1;
    return (text[0] - '0') * 10 + (text[1] - '0');
}

bool statusfailed(int code) { return code < 0 || (code >= 20 && code != 73); }

int statusnumber(const std::string &text)
{
    // "NN, TEXT,NNN,...": the text holds no comma, so the number follows the
    // first comma after the code's own.
    size_t at = text.find(',', 3);
    if (text.size() < 4 || at == std::string::npos || at + 1 >= text.size())
        return -1;
    int n = 0;
    size_t i = at + 1;
    for (; i < text.size() && i < at + 4 && text[i] >= '0' && text[i] <= '9'; i++)
        n = n * 10 + (text[i] - '0');
    return i == at + 1 ? -1 : n;
}
