/*
 * Tells the NT family by platform id; a failed query leaves zero, hence FALSE.
 */
#include "Helpers.h"

#include <string.h>

BOOL IsWindowsNT(void)
{
    OSVERSIONINFOA info;
    memset(&info, 0, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);
    GetVersionExA(&info);
    return info.dwPlatformId == VER_PLATFORM_WIN32_NT;
}
