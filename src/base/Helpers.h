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

// Vista and later; Windows 95 and NT 4.0 lack it, so it is looked up.
#define FINAL_PATH_FUNCTION "GetFinalPathNameByHandleW"
typedef DWORD(WINAPI *FINAL_PATH_PROC)(HANDLE, LPWSTR, DWORD, DWORD);

// A function of KERNEL32 that older systems lack, or NULL.
FARPROC FindKernelFunction(const char *name);

// The path that the handle's file really has, as \\?\C:\..., in path of
// length characters; FALSE where the system cannot say (Windows 95 to 2000,
// XP) or the path does not fit.
BOOL GetFinalPathOfHandle(HANDLE file, WCHAR *path, DWORD length);

// Formats into buffer, which holds size characters, and always ends it with
// a terminator; returns the text's length, or -1 when it had to be cut.
int FormatText(char *buffer, size_t size, const char *format, ...);
