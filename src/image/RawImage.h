// The raw image that start-up unpacked into the temporary directory, as it
// hands it over to the copy.
#pragma once

#include <windows.h>

typedef struct RAW_IMAGE {
    char path[MAX_PATH];
    DWORD size; // as the embedded member's trailer gives it
} RAW_IMAGE;
