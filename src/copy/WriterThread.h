#pragma once

#include <windows.h>

// Copies the unpacked image onto drive A:. The parameter is the creator
// dialog's window handle; progress and the outcome are sent to it.
DWORD WINAPI WriterThreadProc(LPVOID parameter);
