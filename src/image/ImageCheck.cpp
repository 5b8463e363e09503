#include "ImageCheck.h"

#include <cryptopp/crc.h>

#include <string.h>

#include "../base/Helpers.h"
#include "resource.h"

#define CHANGED_IMAGE_TEXT                                                                                   \
    "The floppy image in the temporary directory has been changed. Start the program again."
// A gzip member ends with the CRC-32 and the length of its data, little-endian.
#define GZIP_TRAILER_SIZE 8
// Views of the allocation granularity of every Windows: the whole image is
// never in memory at once.
#define VIEW_SIZE 65536

// The member's trailer in the program's own resource, which the module
// keeps for its whole life.
static const BYTE *FindImageTrailer(void)
{
    HMODULE module = GetModuleHandleA(NULL);
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(IDR_FLOPPY_IMAGE), IMAGE_RESOURCE_TYPE);
    if (found == NULL)
        return NULL;
    DWORD size = SizeofResource(module, found);
    HGLOBAL loaded = LoadResource(module, found);
    if (size < GZIP_TRAILER_SIZE || loaded == NULL)
        return NULL;
    return (const BYTE *)LockResource(loaded) + size - GZIP_TRAILER_SIZE;
}

static BOOL ShowChangedImage(void)
{
    MessageBoxA(NULL, CHANGED_IMAGE_TEXT, ERROR_BOX_CAPTION, MB_OK | MB_ICONERROR);
    return FALSE;
}

static BOOL FailCheck(DWORD error)
{
    ShowErrorBox(error, MB_OK);
    return FALSE;
}

// The raw image lies closed in the temporary directory from start-up until
// START, open to every process of the user, and the read-back of each chunk
// compares with the file: only this check can tell that it changed.
BOOL CheckImageFile(HANDLE file, DWORD size)
{
    const BYTE *trailer = FindImageTrailer();
    if (trailer == NULL)
        return FailCheck(GetLastError());
    DWORD expected = trailer[4] | (DWORD)trailer[5] << 8 | (DWORD)trailer[6] << 16 | (DWORD)trailer[7] << 24;
    if (size != expected)
        return ShowChangedImage();

    // Mapped, not read: the file's position and the copy's reads stay as
    // they were.
    HANDLE mapping = CreateFileMappingA(file, NULL, PAGE_READONLY, 0, 0, NULL);
    if (mapping == NULL)
        return FailCheck(GetLastError());
    CryptoPP::CRC32 crc;
    for (DWORD offset = 0; offset < size; offset += VIEW_SIZE) {
        DWORD length = size - offset < VIEW_SIZE ? size - offset : VIEW_SIZE;
        const BYTE *view = (const BYTE *)MapViewOfFile(mapping, FILE_MAP_READ, 0, offset, length);
        if (view == NULL) {
            DWORD error = GetLastError();
            CloseHandle(mapping);
            return FailCheck(error);
        }
        crc.Update(view, length);
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    // Crypto++ gives the CRC-32 in the trailer's own byte order.
    BYTE digest[CryptoPP::CRC32::DIGESTSIZE];
    crc.Final(digest);
    if (memcmp(digest, trailer, sizeof(digest)) != 0)
        return ShowChangedImage();
    return TRUE;
}
