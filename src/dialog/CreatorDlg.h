#pragma once

#include <windows.h>

// The creator dialog. WM_INITDIALOG's lParam is the RAW_IMAGE that start-up
// unpacked; the dialog keeps a copy for the writer.
INT_PTR CALLBACK CreatorDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
