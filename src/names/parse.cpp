// parse.cpp: splitting client names into name, type and mode, and wildcard matching.
#include "names/parse.h"

#include <cstring>

namespace {

enum state { NAME, TYPE, MODE, DONE };

// The one-letter types, compared on the byte as received.
const char *expansion(char letter)
{
    switch (letter) {
    case 'B': return "DIR";
    case 'J': return "LNK";
    case 'P': return "PRG";
    case 'S': return "SEQ";
    case 'U': return "USR";
    default: return nullptr;
    }
}

} // namespace

void convertfilename(const char *text, char sep, char *name, char *type, char *mode)
{
    // The name is written at index nl <= the index being read, so name may be
    // text itself or text - 1: no text byte is overwritten before it is read.
    // The text is read through its own pointer; nothing is cached ahead.
    state st = NAME;
    int nl = 0;
    int tl = 0;
    *mode = 0;
    for (const char *p = text; *p && *p != '/'; p++) {
        char c = *p;
        if (c == ':') { // a fresh start; truncation never ends the parse
            st = NAME;
            nl = tl = 0;
            *mode = 0;
            continue;
        }
        switch (st) {
        case NAME:
            if (c == sep)
                st = TYPE;
            else if (nl < NAMELEN)
                name[nl++] = c;
            break;
        case TYPE:
            if (c == ',')
                st = MODE;
            else if (tl < TYPELEN)
                type[tl++] = c;
            break;
        case MODE:
            *mode = c;
            st = DONE;
            break;
        case DONE:
            break;
        }
    }
    name[nl] = 0;
    type[tl] = 0;
    if (tl == 1) {
        if (const char *full = expansion(type[0]))
            memcpy(type, full, TYPELEN + 1);
    }
}

int matchname(const char *text, const char *pattern)
{
    for (;;) {
        char t = *text;
        char p = *pattern;
        // Equality comes first, so '*' and '?' in the text match themselves.
        if (t == p || (p == '?' && t != 0)) {
            if (t == 0)
                return 1;
            text++;
            pattern++;
            continue;
        }
        if (p != '*')
            return 0;
        pattern++;
        if (*pattern == 0)
            return 1;
        // A '*' that is not last needs at least one remaining text character to try.
        for (; *text; text++) {
            if (matchname(text, pattern))
                return 1;
        }
        return 0;
    }
}

int splitlist(char *list, char **parts, int max)
{
    int n = 0;
    for (char *p = list; n < max;) {
        parts[n++] = p;
        char *comma = strchr(p, ',');
        if (!comma || n == max)
            break;
        *comma = 0;
        p = comma + 1;
    }
    return n;
}
