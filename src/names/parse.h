// parse.h: splitting client names into name, type and mode, and wildcard matching.
#pragma once

constexpr int NAMELEN = 16; // name characters kept, plus a zero byte
constexpr int TYPELEN = 3;

// Splits text at sep into name[17], type[4] and mode; name may alias text or text - 1.
void convertfilename(const char *text, char sep, char *name, char *type, char *mode);
// 1 when the whole text matches the pattern ('?' one character, '*' any run), else 0.
int matchname(const char *text, const char *pattern);
// Cuts a list of names ("A,B,C") at its commas in place: the names, at most
// max of them (the last keeps any commas beyond), into parts; their count.
int splitlist(char *list, char **parts, int max);
