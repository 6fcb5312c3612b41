// game.h: the three disks of a game and their swap list, for the tests of
// the control socket and of the window's buttons.
#pragma once

#include <string>

// game1.d64 holds hello.prg, game2.d64 notes.seq, game3.d64 big.prg; their
// swap list AutoSwap.Lst names the three with a comment, a blank line, a
// missing image (line 5) and a directory (line 6, saves/) between them.
void putgame(const std::string &dir);
