#pragma once

#include <windows.h>

INT_PTR CALLBACK CreatorDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Waits until the writer thread started by the dialog has ended, if one was
// started. Call only after the dialog has ended: the writer sends messages to it.
void WaitForWriterThread(void);
