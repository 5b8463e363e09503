#pragma once

#include <windows.h>

// TRUE when file, size bytes long, holds exactly the raw image that the
// program carries: expectedSize bytes (the length in the embedded member's
// trailer), and each chunk of them with the SHA-256 that the build recorded
// for it. Otherwise shows a box (the changed image, or the system's text when
// the check itself fails) and returns FALSE. Moves the file's position.
BOOL CheckImageFile(HANDLE file, DWORD size, DWORD expectedSize);

// TRUE when the length bytes of data are chunk number chunk of the image
// that the program carries, by the SHA-256 that the build recorded for each
// chunk. Otherwise shows the same boxes as CheckImageFile and returns FALSE.
BOOL CheckImageChunk(DWORD chunk, const BYTE *data, DWORD length);

// Reads length bytes at offset of file; a short read fails with
// ERROR_HANDLE_EOF. bytesRead receives what arrived.
BOOL ReadAtOffset(HANDLE file, void *data, DWORD offset, DWORD length, DWORD *bytesRead);
