#include "ImageResource.h"

// Some of the resource calls fail without a code of their own.
static BOOL FailResource(void)
{
    if (GetLastError() == NO_ERROR)
        SetLastError(ERROR_INVALID_DATA);
    return FALSE;
}

BOOL FindImageResource(WORD id, LPCSTR type, DWORD minimum, const BYTE **bytes, DWORD *size)
{
    HMODULE module = GetModuleHandleA(NULL);
    SetLastError(NO_ERROR);
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id), type);
    if (found == NULL)
        return FailResource();
    *size = SizeofResource(module, found);
    if (*size == 0)
        return FailResource();
    if (*size < minimum) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    HGLOBAL loaded = LoadResource(module, found);
    if (loaded == NULL)
        return FailResource();
    *bytes = (const BYTE *)LockResource(loaded);
    if (*bytes == NULL)
        return FailResource();
    return TRUE;
}
