#include "WriterThread.h"

#include <commctrl.h>

#include <stdio.h>
#include <string.h>

#include "../dialog/CreatorDlg.h"
#include "../dialog/RunState.h"
#include "../startup/Helpers.h"
#include "FloppyDevice.h"
#include "resource.h"

#define SUCCESS_TEXT "Bootable Floppy Disk has been successfully created."
#define CANCELLED_TEXT "Operation cancelled."
#define IGNORED_TEXT "Finished with %ld ignored error(s); the floppy disk may not be bootable."
#define LARGEST_IMAGE 0x7FFFFFFFu

// Reads the chunk at its own offset, so that a Retry after a short read starts
// again at the chunk's first byte.
static BOOL ReadChunk(HANDLE image, BYTE *buffer, DWORD offset, DWORD length, DWORD *bytesRead)
{
    *bytesRead = 0;
    if (SetFilePointer(image, (LONG)offset, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        return FALSE;
    BOOL succeeded = ReadFile(image, buffer, length, bytesRead, NULL);
    if (succeeded && *bytesRead == length)
        return TRUE;
    if (succeeded)
        SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
}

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

static FailureAnswer AskAboutFailure(LONG *ignoredFailures)
{
    int answer = ShowErrorBox(GetLastError(), MB_ABORTRETRYIGNORE);
    if (answer == IDABORT)
        return GIVE_UP;
    if (answer == IDRETRY)
        return REPEAT;
    ++*ignoredFailures;
    return GO_ON;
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

DWORD WINAPI WriterThreadProc(LPVOID parameter)
{
    HWND dialog = (HWND)parameter;
    char imagePath[MAX_PATH];
    char caption[64];
    char status[96];
    BYTE buffer[CHUNK_SIZE];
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

    // Going on without a drive makes every write fail with its own box.
    HANDLE device = OpenFloppyDevice();
    FailureAnswer answer = GO_ON;
    while (device == INVALID_HANDLE_VALUE && (answer = AskAboutFailure(&ignoredFailures)) == REPEAT)
        device = OpenFloppyDevice();
    if (answer == GIVE_UP) {
        CloseHandle(image);
        return 0;
    }

    DWORD total = QueryImageSize(image);
    if (total == 0) {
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

        DWORD bytesRead = 0;
        answer = GO_ON;
        while (!ReadChunk(image, buffer, offset, length, &bytesRead) &&
               (answer = AskAboutFailure(&ignoredFailures)) == REPEAT)
            ;
        if (answer == GIVE_UP) {
            g_cancelRequested = 1;
            break;
        }
        // What a failed read did not deliver is written as zeros, never as
        // bytes of the previous chunk; a short last chunk is padded to whole
        // sectors the same way.
        if (bytesRead > length)
            bytesRead = 0;
        memset(buffer + bytesRead, 0, padded - bytesRead);

        answer = GO_ON;
        while (!WriteFloppyChunk(device, buffer, offset, padded) &&
               (answer = AskAboutFailure(&ignoredFailures)) == REPEAT)
            ;
        if (answer == GIVE_UP) {
            g_cancelRequested = 1;
            break;
        }

        LONG percent = PercentDone(offset, total);
        snprintf(caption, sizeof(caption), "%d%% completed", (int)percent);
        SendMessageA(dialog, WM_SETTEXT, 0, (LPARAM)caption);
        SendMessageA(GetDlgItem(dialog, IDC_PROGRESS), PBM_SETPOS, (WPARAM)percent, 0);
        // Our own handle never becomes signalled: this always waits 10 ms.
        WaitForSingleObject(GetCurrentThread(), 10);
        remaining -= CHUNK_SIZE;
    }

    CloseHandle(image);
    CloseFloppyDevice(device);

    if (g_cancelRequested == 0) {
        SendMessageA(GetDlgItem(dialog, IDC_PROGRESS), PBM_SETPOS, 100, 0);
        SendMessageA(GetDlgItem(dialog, IDC_ACTION), WM_SETTEXT, 0, (LPARAM) "CLOSE");
        if (ignoredFailures == 0)
            snprintf(status, sizeof(status), "%s", SUCCESS_TEXT);
        else
            snprintf(status, sizeof(status), IGNORED_TEXT, (long)ignoredFailures);
        SendMessageA(GetDlgItem(dialog, IDC_STATUS), WM_SETTEXT, 0, (LPARAM)status);
        g_dialogState = STATE_FINISHED;
    } else {
        SendMessageA(GetDlgItem(dialog, IDC_STATUS), WM_SETTEXT, 0, (LPARAM)CANCELLED_TEXT);
    }
    SendMessageA(dialog, WM_SETTEXT, 0, (LPARAM)DIALOG_TITLE);
    return 1;
}
