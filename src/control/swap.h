// swap.h: what the control requests share inside the subsystem: the swap
// list's walk and list, and leaving and entering a place.
#pragma once

#include <cstddef>

#include "control/control.h"

// The swap list that names the image the client stands in: the one given with
// swap list FILE, else AUTOSWAP.LST (any case) beside the image. pos and count
// as ctl_position; list gets the list's path. With say, skipped lines are logged.
bool swap_find(bool say, int &pos, int &count, char *list, size_t size);
void swap_step(ctlverb v, ctlanswer &a);
void swap_list(const char *file, ctlanswer &a);

// When a file is open on the line: logs it, fails the answer with the channel
// and the file, and gives true. what names the request refused.
bool place_refused(ctlanswer &a, const char *what);
// Leaves any image and enters the image at path (status 00 for the client);
// false with the answer failed.
bool place_enter(const char *path, ctlanswer &a);
