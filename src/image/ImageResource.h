#pragma once

#include <windows.h>

// The bytes of the program's own resource id of type, which the module keeps
// for its whole life. Fails with the system's code when it is missing, and
// with ERROR_INVALID_DATA when it holds fewer than minimum bytes.
BOOL FindImageResource(WORD id, LPCSTR type, DWORD minimum, const BYTE **bytes, DWORD *size);
