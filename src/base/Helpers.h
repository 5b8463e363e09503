// Small helpers shared by start-up, the dialog and the writer thread.
#pragma once

#include <windows.h>

#include "Product.h"

#define PACKED_IMAGE_NAME "FloppyImage.gzp"
#define RAW_IMAGE_NAME "FloppyImage.dim"
#define IMAGE_RESOURCE_TYPE "DIM"
#define DIGEST_RESOURCE_TYPE "DIGEST"
#define ERROR_BOX_CAPTION "Bootable Floppy Creator Error"

// Places fileName in the user's temporary directory. path must hold MAX_PATH
// characters. Fails when the temporary directory cannot be had (with the
// system's code, or ERROR_BUFFER_OVERFLOW when it gave none) or when the
// directory or the whole path does not fit (ERROR_BUFFER_OVERFLOW), or, on
// the NT family, when the directory's name does not fit the ANSI code page
// and has no short form that does (ERROR_INVALID_NAME); path is then an
// empty string.
BOOL MakeTempPath(char *path, const char *fileName);

// Shows the system's text for errorCode with the caller's buttons and the
// error icon; returns the button pressed, or 0 when no box could be shown.
int ShowErrorBox(DWORD errorCode, UINT buttons);

// TRUE on the Windows NT family, FALSE on Windows 95, 98 and Me.
BOOL IsWindowsNT(void);

// Formats into buffer, which holds size characters, and always ends it with
// a terminator; returns the text's length, or -1 when it had to be cut.
int FormatText(char *buffer, size_t size, const char *format, ...);
