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
// The check reads the file in pieces: the whole image is never in memory
// at once.
#define PIECE_SIZE 65536
#define DIGEST_SIZE CryptoPP::SHA256::DIGESTSIZE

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
    for (DWORD i = 0; i < DIGEST_SIZE; ++i) {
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

// Hashes size bytes of the file from its start through buffer, PIECE_SIZE
// bytes long. ReadFile, not a mapping: views of 64 KiB cost a page fault
// for each page, and the check sits between START and the first chunk.
static BOOL HashFile(HANDLE file, DWORD size, BYTE *buffer, BYTE *digest)
{
    if (SetFilePointer(file, 0, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        return FALSE;
    CryptoPP::SHA256 hash;
    for (DWORD offset = 0; offset < size; offset += PIECE_SIZE) {
        DWORD length = size - offset < PIECE_SIZE ? size - offset : PIECE_SIZE;
        DWORD bytesRead = 0;
        if (!ReadFile(file, buffer, length, &bytesRead, NULL))
            return FALSE;
        // A file that shrank since its size was taken.
        if (bytesRead != length) {
            SetLastError(ERROR_HANDLE_EOF);
            return FALSE;
        }
        hash.Update(buffer, length);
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
    BYTE expected[DIGEST_SIZE];
    if (!FindExpectedDigest(expected))
        return FailCheck(GetLastError());
    // Another length is told without reading the file.
    if (size != expectedSize)
        return ShowChangedImage();

    BYTE *buffer = (BYTE *)VirtualAlloc(NULL, PIECE_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (buffer == NULL)
        return FailCheck(GetLastError());
    BYTE digest[DIGEST_SIZE];
    BOOL hashed = HashFile(file, size, buffer, digest);
    DWORD error = GetLastError();
    VirtualFree(buffer, 0, MEM_RELEASE);
    if (!hashed)
        return FailCheck(error);
    if (memcmp(digest, expected, sizeof(digest)) != 0)
        return ShowChangedImage();
    return TRUE;
}

// The digest of each chunk, as the build wrote them one after another.
static BOOL FindChunkDigest(DWORD chunk, const BYTE **digest)
{
    const BYTE *digests = NULL;
    DWORD size = 0;
    if (!FindProgramResource(IDR_CHUNK_DIGESTS, DIGEST_RESOURCE_TYPE, DIGEST_SIZE, &digests, &size))
        return FALSE;
    if (size / DIGEST_SIZE <= chunk) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    *digest = digests + chunk * DIGEST_SIZE;
    return TRUE;
}

// Share mode 0 binds Windows processes only: under Wine, or from another
// system on the same disk, the file may still change after START.
BOOL CheckImageChunk(DWORD chunk, const BYTE *data, DWORD length)
{
    const BYTE *expected = NULL;
    if (!FindChunkDigest(chunk, &expected))
        return FailCheck(GetLastError());
    BYTE digest[DIGEST_SIZE];
    CryptoPP::SHA256().CalculateDigest(digest, data, length);
    if (memcmp(digest, expected, sizeof(digest)) != 0)
        return ShowChangedImage();
    return TRUE;
}
