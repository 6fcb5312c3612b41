// log.cpp: storage of the log stream and the quoting of client text in it.
#include "link/log.h"

#include <stdio_ext.h>

// Holds the shared log stream, tells whether its stdio buffer still has unwritten bytes, and
// escapes client text into a buffer returned by value.
FILE *lf = nullptr;

bool logpending() { return lf && __fpending(lf) > 0; }

logtext quoted(const char *s)
{
    static const char hex[] = "0123456789ABCDEF";
    logtext q;
    size_t o = 0;
    // The limit counts input bytes, not output: 4096 bytes at four characters each plus the zero
    // exactly fill text.
    for (size_t i = 0; s[i] && i < LOGTEXT_MAX; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) {
            q.text[o++] = '\\';
            q.text[o++] = 'x';
            q.text[o++] = hex[c >> 4];
            q.text[o++] = hex[c & 0x0F];
        } else if (c == '\\') {
            q.text[o++] = '\\';
            q.text[o++] = '\\';
        } else {
            q.text[o++] = static_cast<char>(c);
        }
    }
    q.text[o] = 0;
    return q;
}
