#pragma once

#include <windows.h>

#define STATE_IDLE 0
#define STATE_WRITING 1
#define STATE_FINISHED 2

// Where the run stands, as the button shows it: START, STOP or CLOSE. The
// dialog's own, read and written on its thread only.
extern LONG g_dialogState;

INT_PTR CALLBACK CreatorDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Waits until the writer thread started by the dialog has ended, if one was
// started. Call only after the dialog has ended: the writer sends messages to it.
void WaitForWriterThread(void);
