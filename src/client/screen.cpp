// screen.cpp: what the client's screen shows: PETSCII as host characters, the
// program-style listing as LIST prints it, and the raw records as a table.
#include <algorithm>
#include <cstdio>

#include "client/client.h"
#include "names/petscii.h"

namespace {

// Converts between the server's bytes and host text in both directions, keeping no state between
// calls. Typed names and commands go out through topet or topetescaped, while listings and replies
// come back as printable ASCII. decodelisting and rawtable append to the caller's string and
// return false when the data end early, so the rows before the cut can still be printed.
constexpr size_t LOADADDRESS = 2;

unsigned word(const uint8_t *p) { return p[0] | (p[1] << 8); }

// Reverse on and off and the other control codes print nothing.
bool control(uint8_t c) { return c < 0x20 || (c >= 0x80 && c < 0xA0); }

int hexdigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The length of the UTF-8 sequence of a character past U+00FF at p, else 0:
// the server keeps such characters of host names as their bytes.
size_t utf8length(const uint8_t *p, size_t n)
{
    size_t len;
    return utf8char(p, n, len) > 0xFF && len > 1 ? len : 0;
}

const char *kindname(uint8_t attr)
{
    switch (attr & ATTR_KIND) {
    case KIND_FILE: return "file";
    case KIND_DIR: return "dir";
    case KIND_LINK: return "link";
    default: return "other";
    }
}

} // namespace

std::string topet(const std::string &host)
{
    std::string out;
    for (unsigned char c : clientbytes(host))
        out += static_cast<char>(topetscii[c]);
    return out;
}

bool topetescaped(const std::string &host, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < host.size(); i++) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        // A letter of either case is the one a client's keyboard sends
        // unshifted: commands, paths and names are typed in capitals as
        // every drive manual prints them, and the host's capitals would
        // otherwise become shifted letters that no command begins with.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            out += static_cast<char>(c & ~0x20);
            continue;
        }
        if (c >= 0x80) {
            // A character of several bytes goes whole, as a name is looked up.
            size_t run = i;
            while (run < host.size() && static_cast<unsigned char>(host[run]) >= 0x80)
                run++;
            out += topet(host.substr(i, run - i));
            i = run - 1;
            continue;
        }
        if (c != '\\') {
            out += static_cast<char>(topetscii[c]);
            continue;
        }
        if (i + 1 < host.size() && host[i + 1] == '\\') {
            out += topet("\\");
            i++;
            continue;
        }
        if (i + 3 >= host.size() || host[i + 1] != 'x' || hexdigit(host[i + 2]) < 0 || hexdigit(host[i + 3]) < 0)
            return false;
        out += static_cast<char>(hexdigit(host[i + 2]) << 4 | hexdigit(host[i + 3]));
        i += 3;
    }
    return true;
}

std::string answertext(const bytes &b)
{
    // One byte outside printable ASCII turns the whole answer to hex, so text and escapes never
    // mix: 41 00 gives "\x41\x00".
    bool text = std::all_of(b.begin(), b.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
    if (text)
        return std::string(b.begin(), b.end());
    std::string out;
    for (uint8_t c : b) {
        char hex[5];
        snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
    }
    return out;
}

std::string screentext(const uint8_t *p, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // A host name's character past U+00FF comes as its UTF-8 bytes.
        size_t len = utf8length(p + i, n - i);
        if (len > 1) {
            out.append(reinterpret_cast<const char *>(p + i), len);
            i += len - 1;
            continue;
        }
        if (control(p[i]))
            continue;
        unsigned char h = c64toascii[p[i]];
        if (h >= 0x20 && h < 0x7F) {
            out += static_cast<char>(h);
        } else if (h > 0xA0) {
            // The server's U+00A1..U+00FF.
            out += static_cast<char>(0xC0 | h >> 6);
            out += static_cast<char>(0x80 | (h & 0x3F));
        } else {
            out += '?';
        }
    }
    return out;
}

bool decodelisting(const bytes &prog, std::string &out)
{
    size_t pos = LOADADDRESS;
    while (pos + 2 <= prog.size()) {
        if (word(&prog[pos]) == 0)
            return true; // the end-of-program link
        if (pos + 4 > prog.size())
            return false;
        unsigned number = word(&prog[pos + 2]);
        pos += 4;
        size_t end = pos;
        while (end < prog.size() && prog[end] != 0)
            end++;
        if (end == prog.size())
            return false;
        std::string text = screentext(&prog[pos], end - pos);
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        out += std::to_string(number) + " " + text + "\n";
        pos = end + 1;
    }
    return false;
}

bool rawtable(const bytes &raw, std::string &out)
{
    if (raw.empty() || raw[0] != 'I')
        return false;
    out += "kind  perm    size       modified             type  name\n";
    size_t pos = 1;
    for (bool header = true; pos + DIRENTRY <= raw.size(); pos += DIRENTRY, header = false) {
        const uint8_t *r = &raw[pos];
        size_t nl = 0, tl = 0;
        // A name that fills its field has no zero after it, so the field size must bound the scan.
        while (nl < DE_NAMESIZE && r[DE_NAME + nl])
            nl++;
        while (tl < DE_TYPESIZE && r[DE_TYPE + tl])
            tl++;
        uint8_t a = r[DE_ATTR];
        char perm[5] = {
            (r[DE_FLAGS] & FLAG_HIDDEN) ? 'h' : '-', (a & ATTR_READ) ? 'r' : '-',
            (a & ATTR_WRITE) ? 'w' : '-', (a & ATTR_EXEC) ? 'x' : '-', 0,
        };
        const uint8_t *d = r + DE_DATE;
        char date[32] = "-";
        // Month and hour are split over the top bits of two bytes each: 5E 6D 6C B1 gives
        // 2024-05-17 13:45:30. Four zero bytes mean no date and print "-".
        if (d[0] | d[1] | d[2] | d[3])
            snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + (d[2] & 63), (d[0] >> 6) * 4 + (d[1] >> 6),
                     d[3] & 31, (d[2] >> 6) * 8 + (d[3] >> 5), d[1] & 63, d[0] & 63);
        unsigned size = r[DE_SIZE] | (r[DE_SIZE + 1] << 8) | (r[DE_SIZE + 2] << 16) |
                        (static_cast<unsigned>(r[DE_SIZE + 3]) << 24);
        char line[160];
        snprintf(line, sizeof line, "%-5s %s %02X %10u %-20s %-5s \"%s\"\n", header ? "head" : kindname(a), perm, a,
                 size, date, screentext(r + DE_TYPE, tl).c_str(), screentext(r + DE_NAME, nl).c_str());
        out += line;
    }
    // Bytes left over that do not fill a record mean the listing was cut.
    return pos == raw.size();
}
