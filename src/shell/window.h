// window.h: the status window, the server's only user interface while it serves.
#pragma once

// Creates and shows the window, with the live status area below the
// controls when statusarea is set; false when no display can be opened, and
// the server then serves without one.
bool window_create(bool statusarea);
// Runs the window's event loop on the calling thread. Returns true when the
// close button was pressed (the window is hidden by then), false as soon as
// wakefd becomes readable.
bool window_run(int wakefd);
// Shows text in a modal message box and returns once its button is pressed;
// at once when no display can be opened.
void window_errorbox(const char *text);
