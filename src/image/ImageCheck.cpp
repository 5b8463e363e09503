#include "ImageCheck.h"

#include <cryptopp/sha.h>

#include <string.h>

#include "../base/Helpers.h"
#include "ImageResource.h"
#include "resource.h"

#define CHANGED_IMAGE_TEXT                                                                                   \
    "The floppy image in the temporary directory has been changed. Start the program again."
// The digest as the build wrote it: 64 hexadecimal digits.
#define DIGEST_TEXT_LENGTH (2 * CryptoPP::SHA256::DIGESTSIZE)
// Views of the allocation granularity of every Windows: the whole image is
// never in memory at once.
#define VIEW_SIZE 65536

static int HexDigitValue(BYTE digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

// The raw image's SHA-256, which the build put into the program's resources.
static BOOL FindExpectedDigest(BYTE *digest)
{
    const BYTE *text = NULL;
    DWORD size = 0;
    if (!FindProgramResource(IDR_IMAGE_DIGEST, DIGEST_RESOURCE_TYPE, DIGEST_TEXT_LENGTH, &text, &size))
        return FALSE;
    for (DWORD i = 0; i < CryptoPP::SHA256::DIGESTSIZE; ++i) {
        int high = HexDigitValue(text[2 * i]);
        int low = HexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        digest[i] = (BYTE)(high << 4 | low);
    }
    return TRUE;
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

// The SHA-256 of the mapped file's size bytes, one view at a time. FALSE
// leaves the system's code of the view that failed.
static BOOL HashMapping(HANDLE mapping, DWORD size, BYTE *digest)
{
    CryptoPP::SHA256 hash;
    for (DWORD offset = 0; offset < size; offset += VIEW_SIZE) {
        DWORD length = size - offset < VIEW_SIZE ? size - offset : VIEW_SIZE;
        const BYTE *view = (const BYTE *)MapViewOfFile(mapping, FILE_MAP_READ, 0, offset, length);
        if (view == NULL)
            return FALSE;
        hash.Update(view, length);
        UnmapViewOfFile(view);
    }
    hash.Final(digest);
    return TRUE;
}

// The raw image lies closed in the temporary directory from start-up until
// START, open to every process of the user, and the read-back of each chunk
// compares with the file: only this check can tell that it changed. A CRC
// would not do: four bytes forge one.
BOOL CheckImageFile(HANDLE file, DWORD size, DWORD expectedSize)
{
    BYTE expected[CryptoPP::SHA256::DIGESTSIZE];
    if (!FindExpectedDigest(expected))
        return FailCheck(GetLastError());
    // Another length is told without reading the file.
    if (size != expectedSize)
        return ShowChangedImage();

    // Mapped, not read: the file's position and the copy's reads stay as
    // they were.
    HANDLE mapping = CreateFileMappingA(file, NULL, PAGE_READONLY, 0, 0, NULL);
    if (mapping == NULL)
        return FailCheck(GetLastError());
    BYTE digest[CryptoPP::SHA256::DIGESTSIZE];
    BOOL hashed = HashMapping(mapping, size, digest);
    DWORD error = GetLastError();
    CloseHandle(mapping);
    if (!hashed)
        return FailCheck(error);
    if (memcmp(digest, expected, sizeof(digest)) != 0)
        return ShowChangedImage();
    return TRUE;
}
