#pragma once

#include <windows.h>

#include "../image/RawImage.h"

// What the writer thread is given; it must outlive the thread.
typedef struct WRITER_ORDER {
    HWND dialog;     // the creator dialog: progress and the outcome are sent to it
    RAW_IMAGE image; // the image to copy onto drive A:
} WRITER_ORDER;

// Copies the unpacked image onto drive A:. The parameter is a WRITER_ORDER.
DWORD WINAPI WriterThreadProc(LPVOID parameter);
