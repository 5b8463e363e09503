// What the writer thread tells the creator dialog. Called on the writer
// thread; each call sends its messages to the dialog and returns once the
// dialog thread has handled them.
#pragma once

#include <windows.h>

#define CANCELLED_TEXT "Operation cancelled."

// A chunk is done: the title and the bar show percent.
void ShowChunkDone(HWND dialog, LONG percent);

// The copy has ended. finished: it ran to its end, so the bar shows 100, the
// button CLOSE and the run is over; otherwise only the status changes. Then
// the dialog's own title comes back.
void ShowCopyEnded(HWND dialog, const char *status, BOOL finished);
