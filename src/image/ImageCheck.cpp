#include "ImageCheck.h"

#include <cryptopp/sha.h>

#include <string.h>

#include "../base/Helpers.h"
#include "ImageResource.h"
#include "resource.h"

#define CHANGED_IMAGE_TEXT                                                                                   \
    "The floppy image in the temporary directory has been changed. Start the program again."
#define DIGEST_SIZE CryptoPP::SHA256::DIGESTSIZE

// The check at START is shared between two threads where there are two
// processors: it sits between START and the first chunk, and hashing the
// image takes one processor longer than writing a chunk. More threads gained
// little under Wine, where each costs about 1 MB.
#define CHECK_SHARES_MAX 2
#define NO_FAILED_CHUNK 0xFFFFFFFFu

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

BOOL ReadAtOffset(HANDLE file, void *data, DWORD offset, DWORD length, DWORD *bytesRead)
{
    *bytesRead = 0;
    if (SetFilePointer(file, (LONG)offset, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        return FALSE;
    BOOL succeeded = ReadFile(file, data, length, bytesRead, NULL);
    if (succeeded && *bytesRead == length)
        return TRUE;
    if (succeeded)
        SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
}

// The digests that the build recorded for the image's chunks, one after
// another: at least chunks of them.
static BOOL FindChunkDigests(DWORD chunks, const BYTE **digests)
{
    DWORD size = 0;
    if (!FindProgramResource(IDR_CHUNK_DIGESTS, DIGEST_RESOURCE_TYPE, DIGEST_SIZE, digests, &size))
        return FALSE;
    if (size / DIGEST_SIZE < chunks) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    return TRUE;
}

static BOOL IsChunkAsRecorded(const BYTE *data, DWORD length, const BYTE *expected)
{
    BYTE digest[DIGEST_SIZE];
    CryptoPP::SHA256().CalculateDigest(digest, data, length);
    return memcmp(digest, expected, sizeof(digest)) == 0;
}

// One thread's part of the check at START. The shares read through one
// handle and take the chunks one after another as they come to them, so
// that a thread that starts late takes fewer.
typedef struct CHECK_SHARE {
    HANDLE file;
    CRITICAL_SECTION *reading; // the next chunk taken, sought and read: one share at a time
    DWORD *nextChunk;          // the chunk that the next share to read takes
    DWORD size;
    const BYTE *digests;
    DWORD failedChunk; // the share's chunk that failed, or NO_FAILED_CHUNK
    DWORD error;       // why it failed: NO_ERROR when its bytes differ from the digest
} CHECK_SHARE;

static void CheckShareChunks(CHECK_SHARE *share, BYTE *buffer)
{
    DWORD chunks = (share->size + CHUNK_SIZE - 1) / CHUNK_SIZE;
    for (;;) {
        EnterCriticalSection(share->reading);
        DWORD chunk = (*share->nextChunk)++;
        DWORD offset = chunk * CHUNK_SIZE;
        DWORD length = share->size - offset < CHUNK_SIZE ? share->size - offset : CHUNK_SIZE;
        DWORD bytesRead = 0;
        BOOL whole = chunk < chunks && ReadAtOffset(share->file, buffer, offset, length, &bytesRead);
        DWORD error = GetLastError();
        LeaveCriticalSection(share->reading);
        if (chunk >= chunks)
            return;
        if (!whole || !IsChunkAsRecorded(buffer, length, share->digests + chunk * DIGEST_SIZE)) {
            share->failedChunk = chunk;
            share->error = whole ? NO_ERROR : error;
            return;
        }
    }
}

static DWORD WINAPI CheckShareProc(LPVOID parameter)
{
    CHECK_SHARE *share = (CHECK_SHARE *)parameter;
    BYTE *buffer = (BYTE *)VirtualAlloc(NULL, CHUNK_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (buffer == NULL) {
        share->failedChunk = 0;
        share->error = GetLastError();
        return 0;
    }
    CheckShareChunks(share, buffer);
    VirtualFree(buffer, 0, MEM_RELEASE);
    return 0;
}

// One share for each processor, no more than there are chunks. The Windows
// 95 family runs on one processor.
static DWORD CountCheckShares(DWORD chunks)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    DWORD shares = system.dwNumberOfProcessors;
    if (shares > CHECK_SHARES_MAX)
        shares = CHECK_SHARES_MAX;
    if (shares > chunks)
        shares = chunks;
    return shares < 1 ? 1 : shares;
}

// Checks every chunk, the calling thread taking a share of its own; what a
// thread that cannot be started would have taken, the others take. The
// result is the share that failed at the lowest chunk, or NULL.
static const CHECK_SHARE *CheckShares(CHECK_SHARE *shares, DWORD count)
{
    HANDLE threads[CHECK_SHARES_MAX] = {NULL};
    for (DWORD i = 1; i < count; ++i) {
        DWORD threadId = 0;
        threads[i] = CreateThread(NULL, 0, CheckShareProc, &shares[i], 0, &threadId);
    }
    CheckShareProc(&shares[0]);
    const CHECK_SHARE *failed = &shares[0];
    for (DWORD i = 1; i < count; ++i) {
        if (threads[i] != NULL) {
            WaitForSingleObject(threads[i], INFINITE);
            CloseHandle(threads[i]);
        }
        if (shares[i].failedChunk < failed->failedChunk)
            failed = &shares[i];
    }
    return failed->failedChunk == NO_FAILED_CHUNK ? NULL : failed;
}

// The raw image lies closed in the temporary directory from start-up until
// START, open to every process of the user, and the read-back of each chunk
// compares with the file: only this check can tell that it changed. A CRC
// would not do: four bytes forge one. Every chunk is compared with its own
// digest, so that the chunks can be checked side by side.
BOOL CheckImageFile(HANDLE file, DWORD size, DWORD expectedSize)
{
    DWORD chunks = (expectedSize + CHUNK_SIZE - 1) / CHUNK_SIZE;
    const BYTE *digests = NULL;
    if (!FindChunkDigests(chunks, &digests))
        return FailCheck(GetLastError());
    // Another length is told without reading the file.
    if (size != expectedSize)
        return ShowChangedImage();

    CRITICAL_SECTION reading;
    InitializeCriticalSection(&reading);
    DWORD nextChunk = 0;
    CHECK_SHARE shares[CHECK_SHARES_MAX];
    DWORD count = CountCheckShares(chunks);
    for (DWORD i = 0; i < count; ++i) {
        CHECK_SHARE share = {file, &reading, &nextChunk, size, digests, NO_FAILED_CHUNK, NO_ERROR};
        shares[i] = share;
    }
    const CHECK_SHARE *failed = CheckShares(shares, count);
    DeleteCriticalSection(&reading);
    if (failed != NULL && failed->error != NO_ERROR)
        return FailCheck(failed->error);
    if (failed != NULL)
        return ShowChangedImage();
    return TRUE;
}

// Share mode 0 binds Windows processes only: under Wine, or from another
// system on the same disk, the file may still change after START.
BOOL CheckImageChunk(DWORD chunk, const BYTE *data, DWORD length)
{
    const BYTE *digests = NULL;
    if (!FindChunkDigests(chunk + 1, &digests))
        return FailCheck(GetLastError());
    if (!IsChunkAsRecorded(data, length, digests + chunk * DIGEST_SIZE))
        return ShowChangedImage();
    return TRUE;
}
