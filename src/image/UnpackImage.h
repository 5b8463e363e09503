#pragma once

#include <windows.h>

// Decompresses the gzip member in packedPath into raw, a file open for
// writing that the caller closes. The packed file is closed on return.
// Failures leave as Crypto++ exceptions, or std::bad_alloc.
void UnpackImage(const char *packedPath, HANDLE raw);
