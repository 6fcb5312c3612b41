// status.cpp: the words of the status window's live area.
#include "shell/status.h"

#include <cstring>

namespace {

// The client's bytes as the window can show them: as the client's screen
// shows them in its upper-case set, shifted letters as lower case.
std::string clienttext(const char *s)
{
    std::string out;
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else if (c >= 0xC1 && c <= 0xDA)
            out += static_cast<char>('a' + (c - 0xC1));
        else
            out += '?';
    }
    return out;
}

// The file a channel's name names, as a user calls it: without the replace
// mark, drive or path before its last colon and the type and mode after its
// first comma ("@0:GAME,P,W" is GAME).
std::string filename(const char *name)
{
    std::string n = clienttext(name);
    size_t colon = n.rfind(':');
    if (colon != std::string::npos)
        n.erase(0, colon + 1);
    size_t comma = n.find(',');
    if (comma != std::string::npos)
        n.erase(comma);
    return n.empty() ? "a file" : n;
}

// A host name (the entered image's) as the window can show it.
std::string hosttext(const char *s)
{
    std::string out;
    for (; *s; s++)
        out += (*s >= 0x20 && *s < 0x7F) ? *s : '?';
    return out;
}

std::string listing(const char *name)
{
    return !strcmp(name, "$") ? std::string("the directory") : clienttext(name);
}

std::string linestate(const livesnap &l, const lineinfo &line)
{
    if (line.isvirtual) {
        // A client that closes the line has gone, not a cable: the next one
        // is awaited. Before any request a new line has no client yet.
        bool client = l.port == LIVE_BACK || (l.port == LIVE_SERVING && l.requests > 0);
        return (client ? "Client connected: " : "Waiting for a client: ") + line.name;
    }
    switch (l.port) {
    case LIVE_LOST: return "Port lost, waiting for it: " + line.name;
    case LIVE_BACK: return "Port back: " + line.name;
    default: return "Port: " + line.name;
    }
}

std::string finished(const livesnap &l)
{
    const std::string bytes = ", " + grouped(l.finishedbytes) + (l.finishedbytes == 1 ? " byte" : " bytes");
    switch (l.finished) {
    case DONE_LOADED: return "Last: loaded " + filename(l.finishedname) + bytes;
    case DONE_SAVED: return "Last: saved " + filename(l.finishedname) + bytes;
    case DONE_SAVEFAILED: return "Last: saving " + filename(l.finishedname) + " failed" + bytes;
    case DONE_LISTED: return "Last: listed " + listing(l.finishedname);
    case DONE_COMMAND: return "Last: command " + clienttext(l.finishedname);
    default: return "Last: nothing yet";
    }
}

} // namespace

std::string grouped(uint64_t n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

areatext describe(const livesnap &l, const char *cwd, const lineinfo &line)
{
    areatext t;
    t.port = linestate(l, line);
    if (l.image[0])
        t.place = std::string("Image: ") + cwd + (cwd[strlen(cwd) - 1] == '/' ? "" : "/") + hosttext(l.image);
    else
        t.place = std::string("Directory: ") + cwd;
    // A load or save under way: the reads or writes of a channel other than
    // the command channel since its open.
    t.bar = (l.kind == LIVE_READ || l.kind == LIVE_WRITE) && l.ch != 15 && l.done > 0;
    if (t.bar) {
        t.saving = l.kind == LIVE_WRITE;
        if (t.saving)
            t.last = "Saving " + filename(l.name);
        else if (l.name[0] == '$')
            t.last = "Listing " + listing(l.name);
        else
            t.last = "Loading " + filename(l.name);
        t.done = l.done;
        t.total = l.total;
        t.moved = grouped(l.done);
        if (l.total)
            t.moved += " of " + grouped(l.total);
        t.moved += " bytes";
    } else {
        t.last = finished(l);
    }
    return t;
}
