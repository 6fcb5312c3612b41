// hostnames.cpp: names typed on the host as the server's names: the
// characters the client's set has, local-style extensions as types, the
// 16-character cut, and what a save tells of the name it was kept under.
#include <cctype>
#include <cstdint>
#include <cstring>

#include "client/client.h"
#include "names/parse.h"

namespace {

// The letters U+00C0..U+00DF and U+0100..U+017F without their marks, one
// character each; '#' stands for the few that become two (below).
constexpr char LATIN1[] = "AAAAAA#CEEEEIIII"
                          "DNOOOOOxOUUUUY##";
constexpr char EXTENDED[] = "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIi##JjKkkLlLlLlLlLl"
                            "NnNnNnnNnOoOoOo##RrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";
static_assert(sizeof LATIN1 == 0x20 + 1 && sizeof EXTENDED == 0x80 + 1);

struct pair {
    uint32_t code;
    const char *ascii;
};
constexpr pair DOUBLES[] = {{0xC6, "AE"}, {0x132, "IJ"}, {0x133, "ij"}, {0x152, "OE"}, {0x153, "oe"}};

// The character that starts at text[i] and its length in bytes.
uint32_t nextchar(const std::string &text, size_t i, size_t &len)
{
    return utf8char(reinterpret_cast<const uint8_t *>(text.data()) + i, text.size() - i, len);
}

// Whether the client has the character: ASCII, and U+00A0..U+00FF, which
// the server keeps as the codes 0x80..0xFF, but for the codes its tables
// turn into something else (0xA4 into '_', 0xC1..0xDB into 'A'..'[').
bool clienthas(uint32_t code)
{
    return code < 0x80 || (code >= 0xA0 && code < 0x100 && code != 0xA4 && (code < 0xC1 || code > 0xDB));
}

// The nearest the client has to a character it has not.
std::string nearest(uint32_t code)
{
    for (const pair &d : DOUBLES)
        if (d.code == code)
            return d.ascii;
    if (code >= 0xC0 && code < 0xE0)
        return std::string(1, LATIN1[code - 0xC0]);
    if (code >= 0x100 && code < 0x180)
        return std::string(1, EXTENDED[code - 0x100]);
    return "_";
}

void addutf8(std::string &out, uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool endswith(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tolower(static_cast<unsigned char>(tail[i])))
            return false;
    return true;
}

// Where a local-style extension starts in rest (a name with no type of its
// own), npos for none; local says whether it is one of the client's types.
size_t extension(const std::string &rest, bool &local)
{
    local = false;
    size_t dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == rest.size() || rest.find_first_of(",=") != std::string::npos)
        return std::string::npos;
    for (const char *ext : {".prg", ".seq", ".usr"})
        if (rest.size() - dot == 4 && endswith(rest, ext))
            local = true;
    return dot;
}

} // namespace

uint32_t utf8char(const uint8_t *p, size_t n, size_t &len)
{
    unsigned char c = p[0];
    len = 1;
    if (c < 0x80)
        return c;
    size_t need = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (!need || (need == 3 && c >= 0xF0) || need > n)
        return 0xFFFD;
    uint32_t code = c & (0x7F >> need);
    for (size_t k = 1; k < need; k++) {
        unsigned char b = p[k];
        if ((b & 0xC0) != 0x80)
            return 0xFFFD;
        code = code << 6 | (b & 0x3F);
    }
    // Overlong forms, surrogates and codes past U+10FFFF are no characters.
    uint32_t least = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
    if (code < least || (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF)
        return 0xFFFD;
    len = need;
    return code;
}

std::string clientname(const std::string &text, std::string *replaced)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t len;
        uint32_t code = nextchar(text, i, len);
        if (clienthas(code)) {
            addutf8(out, code);
        } else {
            out += nearest(code);
            std::string shown = text.substr(i, len);
            if (code == 0xFFFD && len == 1) {
                static const char hex[] = "0123456789ABCDEF";
                unsigned char b = static_cast<unsigned char>(text[i]);
                shown = std::string("\\x") + hex[b >> 4] + hex[b & 15];
            }
            if (replaced && replaced->find(shown) == std::string::npos)
                *replaced += (replaced->empty() ? "" : " ") + shown;
        }
        i += len;
    }
    return out;
}

std::string clientbytes(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t len;
        uint32_t code = nextchar(text, i, len);
        if (code < 0x100)
            out += static_cast<char>(code);
        else
            out += text.substr(i, len);
        i += len;
    }
    return out;
}

std::string madename(const std::string &path)
{
    size_t at = path.find_last_of("/:") + 1;
    return path.substr(0, at) + clientname(path.substr(at));
}

std::string savename(const std::string &file)
{
    std::string base = file.substr(file.rfind('/') + 1);
    // The three types a client file has; any other extension is part of the name.
    for (const char *ext : {".prg", ".seq", ".usr"})
        if (base.size() > 4 && endswith(base, ext))
            return base.substr(0, base.size() - 4) + "," + (ext + 1);
    return base;
}

std::string keptname(const std::string &name)
{
    std::string path, rest;
    splitpath(clientname(name), path, rest);
    size_t comma = rest.find(',');
    std::string base = rest.substr(0, comma), type = comma == std::string::npos ? "" : rest.substr(comma);
    // Cut at a character, counting characters: those past ASCII are two bytes.
    size_t at = 0;
    for (int n = 0; at < base.size() && n < NAMELEN; n++)
        at += static_cast<unsigned char>(base[at]) < 0x80 ? 1 : 2;
    return path + base.substr(0, at) + type;
}

std::string savedas(const std::string &local, const std::string &name)
{
    std::string replaced;
    std::string held = clientname(name, &replaced), kept = keptname(name);
    if (kept == name)
        return "";
    std::string why;
    if (!replaced.empty())
        why = replaced + ": not in the client's characters";
    if (kept != held)
        why += std::string(why.empty() ? "" : "; ") + "a name holds " + std::to_string(NAMELEN) + " characters";
    return "saved " + local + " as " + kept + " (" + why + ")";
}

std::vector<std::string> lookupnames(const std::string &name, char typesep)
{
    std::string path, rest;
    splitpath(name, path, rest);
    bool local;
    size_t dot = extension(rest, local);
    if (dot == std::string::npos)
        return {name};
    std::string type = rest.substr(dot + 1);
    // game.prg is the file put saved from game.prg (or game.PRG, as savename
    // spells its type); test.d64 is the name put would have saved whole, else
    // the host file test.d64 itself.
    if (local) {
        for (char &c : type)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return {path + rest.substr(0, dot) + typesep + type};
    }
    std::string typed = path + rest.substr(0, dot) + typesep + type;
    return {name, typed};
}

std::vector<std::string> commandnames(const std::string &text)
{
    // S:NAME and R:NEW=OLD name files; the word and any path come before the
    // last ':' before the names.
    size_t eq = text.find('=');
    size_t colon = text.rfind(':', eq == std::string::npos ? std::string::npos : eq);
    if (colon == std::string::npos)
        return {text};
    std::string head = text.substr(0, colon + 1);
    char word = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
    std::vector<std::string> out;
    if (word == 'S' && eq == std::string::npos) {
        for (const std::string &n : lookupnames(text.substr(colon + 1), '='))
            out.push_back(head + n);
        return out;
    }
    if (word != 'R' || eq == std::string::npos || text.find(',', eq) != std::string::npos)
        return {text};
    // A rename keeps the old file's type: the same extension on the new name
    // says nothing more.
    std::string newname = text.substr(colon + 1, eq - colon - 1), oldname = text.substr(eq + 1);
    bool newlocal, oldlocal;
    size_t newdot = extension(newname, newlocal), olddot = extension(oldname, oldlocal);
    for (const std::string &n : lookupnames(oldname, ',')) {
        std::string to = newname;
        bool typed = n != oldname;
        if (typed && newdot != std::string::npos &&
            (newlocal || (olddot != std::string::npos && endswith(newname, oldname.substr(olddot).c_str()))))
            to.resize(newdot);
        out.push_back(head + to + "=" + n);
    }
    return out;
}
