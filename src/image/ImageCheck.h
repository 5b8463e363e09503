#pragma once

#include <windows.h>

// TRUE when file, size bytes long, holds exactly the raw image that the
// program carries: expectedSize bytes (the length in the embedded member's
// trailer), then the SHA-256 that the build gave the program. Otherwise
// shows a box (the changed image, or the system's text when the check itself
// fails) and returns FALSE.
BOOL CheckImageFile(HANDLE file, DWORD size, DWORD expectedSize);
