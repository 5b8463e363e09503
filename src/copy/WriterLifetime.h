// The one writer thread of a run: started by the dialog at START, asked
// after and waited for by the end of the session, and waited for by
// start-up once the dialog is gone.
#pragma once

#include <windows.h>

#include "../image/RawImage.h"

// Starts the writer on image, with its news sent to dialog. FALSE leaves the
// system's code.
BOOL StartWriterThread(HWND dialog, const RAW_IMAGE *image);

// The copy runs while the writer lives: also after STOP, until it has done
// its chunk, and while it waits in one of its boxes.
BOOL IsWriterRunning(void);

// Waits up to timeout for the writer to end, serving the messages that other
// threads send to the calling thread's windows meanwhile; the queue is left
// alone.
void WaitForWriterOrNews(DWORD timeout);

// Waits until the writer thread has ended, if one was started. Call only
// after the dialog has ended: the writer sends messages to it.
void WaitForWriterThread(void);
