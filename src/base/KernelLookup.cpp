/*
 * Resolves newer KERNEL32 functions at run time, so the program still loads without them.
 */
#include "Helpers.h"

FARPROC FindKernelFunction(const char *name)
{
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    return kernel == NULL ? NULL : GetProcAddress(kernel, name);
}

BOOL GetFinalPathOfHandle(HANDLE file, WCHAR *path, DWORD length)
{
    FINAL_PATH_PROC getFinalPath = (FINAL_PATH_PROC)(void *)FindKernelFunction(FINAL_PATH_FUNCTION);
    if (getFinalPath == NULL)
        return FALSE;
    DWORD used = getFinalPath(file, path, length, 0);
    // A result of length or more is the size needed, not a path.
    return used > 0 && used < length;
}
