#include "WriterThread.h"

#include <stdio.h>
#include <string.h>

#include "../dialog/Progress.h"
#include "../dialog/RunState.h"
#include "../startup/Helpers.h"
#include "../startup/ImageCheck.h"
#include "FloppyDevice.h"

#define CHUNK_SIZE 32768

#define SUCCESS_TEXT "Bootable Floppy Disk has been successfully created."
#define IGNORED_TEXT "Finished with %ld ignored error(s); the floppy disk may not be bootable."
#define LARGEST_IMAGE 0x7FFFFFFFu
#define MISMATCH_TEXT                                                                                        \
    "The data read back from the floppy disk differs from the data written. The disk may be damaged."
#define OTHER_MEDIA_TEXT "The disk in drive A: is not a 1.44 MB floppy disk."
#define FIXED_DISK_TEXT "Drive A: is a hard disk. Nothing has been written."

// The x87 unit would keep extra precision: each step is rounded to a double.
static LONG PercentDone(DWORD done, DWORD total)
{
    volatile double share = (double)done / (double)total;
    volatile double scaled = share * 100.0;
    return (LONG)scaled;
}

// What the user chose for a failed step: Abort gives the run up, Retry
// repeats the step, and any other answer (also a box that failed) goes on as
// if the step had succeeded, which is counted.
enum FailureAnswer { GIVE_UP, REPEAT, GO_ON };

static FailureAnswer CountAnswer(int answer, LONG *ignoredFailures)
{
    if (answer == IDABORT)
        return GIVE_UP;
    if (answer == IDRETRY)
        return REPEAT;
    ++*ignoredFailures;
    return GO_ON;
}

static FailureAnswer AskAboutFailure(LONG *ignoredFailures)
{
    return CountAnswer(ShowErrorBox(GetLastError(), MB_ABORTRETRYIGNORE), ignoredFailures);
}

static FailureAnswer AskAboutText(const char *text, LONG *ignoredFailures)
{
    return CountAnswer(MessageBoxA(NULL, text, ERROR_BOX_CAPTION, MB_ABORTRETRYIGNORE | MB_ICONERROR),
                       ignoredFailures);
}

// Reads length bytes at offset of the image; a short read fails with
// ERROR_HANDLE_EOF. bytesRead receives what arrived.
static BOOL ReadAtOffset(HANDLE file, void *data, DWORD offset, DWORD length, DWORD *bytesRead)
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

// Returns the size, or 0 after a box when the size cannot be copied.
static DWORD QueryImageSize(HANDLE image)
{
    DWORD high = 0;
    SetLastError(NO_ERROR);
    DWORD size = GetFileSize(image, &high);
    DWORD error = GetLastError();
    if (size == INVALID_FILE_SIZE && error != NO_ERROR) {
        ShowErrorBox(error, MB_OK);
        return 0;
    }
    if (high != 0 || size == 0 || size > LARGEST_IMAGE) {
        ShowErrorBox(ERROR_INVALID_DATA, MB_OK);
        return 0;
    }
    return size;
}

// Looks at the disk before the first chunk. FALSE ends the run as Abort at
// the drive's open does; after a STOP pressed while a box is up, the copy
// loop ends the run before its first chunk.
static BOOL CheckDisk(HANDLE device, LONG *ignoredFailures)
{
    FailureAnswer answer = REPEAT;
    while (answer == REPEAT && g_cancelRequested == 0) {
        switch (QueryFloppyDisk(device)) {
        case DISK_FIXED:
            MessageBoxA(NULL, FIXED_DISK_TEXT, ERROR_BOX_CAPTION, MB_OK | MB_ICONERROR);
            return FALSE;
        case DISK_NOT_READY:
            answer = AskAboutFailure(ignoredFailures);
            break;
        case DISK_OTHER_MEDIA:
            answer = AskAboutText(OTHER_MEDIA_TEXT, ignoredFailures);
            break;
        default:
            // A drive that cannot tell leaves it to the writes and the read-back.
            return TRUE;
        }
    }
    return answer != GIVE_UP;
}

// Writes one chunk and reads it back until the disk holds it or the user
// decides otherwise; returns GIVE_UP or GO_ON. A write or read-back failure
// that the user ignored is counted once and not compared.
static FailureAnswer WriteAndVerifyChunk(HANDLE device, const BYTE *data, BYTE *check, DWORD offset,
                                         DWORD length, LONG *ignoredFailures)
{
    FailureAnswer answer = REPEAT;
    while (answer == REPEAT) {
        while (!WriteFloppyChunk(device, data, offset, length))
            if ((answer = AskAboutFailure(ignoredFailures)) != REPEAT)
                return answer;

        for (;;) {
            // Bytes unlike the written ones: a read that delivers nothing cannot pass.
            for (DWORD i = 0; i < length; ++i)
                check[i] = (BYTE)~data[i];
            if (ReadFloppyChunk(device, check, offset, length))
                break;
            if ((answer = AskAboutFailure(ignoredFailures)) != REPEAT)
                return answer;
        }
        if (memcmp(check, data, length) == 0)
            return GO_ON;
        // Retry writes the chunk again.
        answer = AskAboutText(MISMATCH_TEXT, ignoredFailures);
    }
    return answer;
}

// The copy itself, with the two chunk buffers of WriterThreadProc.
static DWORD CopyImage(HWND dialog, BYTE *buffer, BYTE *check)
{
    char imagePath[MAX_PATH];
    char status[96];
    LONG ignoredFailures = 0;

    if (!MakeTempPath(imagePath, RAW_IMAGE_NAME)) {
        ShowErrorBox(GetLastError(), MB_OK);
        return 0;
    }
    HANDLE image = CreateFileA(imagePath, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (image == INVALID_HANDLE_VALUE) {
        ShowErrorBox(GetLastError(), MB_OK);
        return 0;
    }
    // Held open without sharing from here on, the file can no longer change:
    // only the image that the program carries goes onto the floppy.
    DWORD total = QueryImageSize(image);
    if (total == 0 || !CheckImageFile(image, total)) {
        CloseHandle(image);
        return 0;
    }

    // Going on without a drive makes every write fail with its own box.
    HANDLE device = OpenFloppyDevice();
    FailureAnswer answer = GO_ON;
    while (device == INVALID_HANDLE_VALUE && (answer = AskAboutFailure(&ignoredFailures)) == REPEAT)
        device = OpenFloppyDevice();
    if (answer == GIVE_UP) {
        CloseHandle(image);
        return 0;
    }

    if (!CheckDisk(device, &ignoredFailures)) {
        CloseHandle(image);
        CloseFloppyDevice(device);
        return 0;
    }

    // The dialog cleared the request at START; a STOP pressed since then,
    // while a box about the drive was up, ends the run before the first chunk.
    LONG remaining = (LONG)total;
    while (remaining > 0 && g_cancelRequested == 0) {
        DWORD offset = total - (DWORD)remaining;
        DWORD length = remaining < CHUNK_SIZE ? (DWORD)remaining : CHUNK_SIZE;
        DWORD padded = (length + SECTOR_SIZE - 1) & ~(DWORD)(SECTOR_SIZE - 1);

        // Each read at the chunk's own offset, so that a Retry after a short
        // read starts again at its first byte.
        DWORD bytesRead = 0;
        answer = GO_ON;
        while (!ReadAtOffset(image, buffer, offset, length, &bytesRead) &&
               (answer = AskAboutFailure(&ignoredFailures)) == REPEAT)
            ;
        if (answer == GIVE_UP) {
            g_cancelRequested = 1;
            break;
        }
        // What a failed read did not deliver is written as zeros, never as
        // bytes of the previous chunk; a short last chunk is padded to whole
        // sectors the same way.
        memset(buffer + bytesRead, 0, padded - bytesRead);

        if (WriteAndVerifyChunk(device, buffer, check, offset, padded, &ignoredFailures) == GIVE_UP) {
            g_cancelRequested = 1;
            break;
        }

        ShowChunkDone(dialog, PercentDone(offset, total));
        // Our own handle never becomes signalled: this always waits 10 ms.
        WaitForSingleObject(GetCurrentThread(), 10);
        remaining -= CHUNK_SIZE;
    }

    CloseHandle(image);
    CloseFloppyDevice(device);

    BOOL finished = g_cancelRequested == 0;
    if (!finished)
        snprintf(status, sizeof(status), "%s", CANCELLED_TEXT);
    else if (ignoredFailures == 0)
        snprintf(status, sizeof(status), "%s", SUCCESS_TEXT);
    else
        snprintf(status, sizeof(status), IGNORED_TEXT, (long)ignoredFailures);
    ShowCopyEnded(dialog, status, finished);
    return 1;
}

DWORD WINAPI WriterThreadProc(LPVOID parameter)
{
    HWND dialog = (HWND)parameter;
    DWORD result = 0;
    // The chunk and its read-back: page-aligned, as unbuffered transfers
    // need, and off the thread's 64 KiB stack.
    BYTE *buffers = (BYTE *)VirtualAlloc(NULL, 2 * CHUNK_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (buffers == NULL) {
        ShowErrorBox(GetLastError(), MB_OK);
    } else {
        result = CopyImage(dialog, buffers, buffers + CHUNK_SIZE);
        VirtualFree(buffers, 0, MEM_RELEASE);
    }
    // Ended before the first chunk: the box has told why, and nothing is in
    // progress any more. The button stays STOP, as after an Abort.
    if (result == 0)
        ShowCopyEnded(dialog, CANCELLED_TEXT, FALSE);
    return result;
}
