#pragma once

#include <windows.h>

// TRUE when file, size bytes long, holds exactly the raw image that the
// embedded member unpacks to, by the length and CRC-32 in the member's
// trailer. Otherwise shows a box (the changed image, or the system's text
// when the check itself fails) and returns FALSE.
BOOL CheckImageFile(HANDLE file, DWORD size);
