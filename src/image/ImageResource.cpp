#include "ImageResource.h"

#include "../base/Helpers.h"
#include "resource.h"

// A gzip member's header and trailer: a shorter resource holds no image.
#define SMALLEST_MEMBER 18
// The trailer ends with the length of the member's data, little-endian.
#define LENGTH_FIELD_SIZE 4

// Some of the resource calls fail without a code of their own.
static BOOL FailResource(void)
{
    if (GetLastError() == NO_ERROR)
        SetLastError(ERROR_INVALID_DATA);
    return FALSE;
}

BOOL FindProgramResource(WORD id, LPCSTR type, DWORD minimum, const BYTE **bytes, DWORD *size)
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

BOOL FindImageMember(const BYTE **bytes, DWORD *size)
{
    return FindProgramResource(IDR_FLOPPY_IMAGE, IMAGE_RESOURCE_TYPE, SMALLEST_MEMBER, bytes, size);
}

DWORD MemberDataLength(const BYTE *member, DWORD size)
{
    const BYTE *field = member + size - LENGTH_FIELD_SIZE;
    return field[0] | (DWORD)field[1] << 8 | (DWORD)field[2] << 16 | (DWORD)field[3] << 24;
}
