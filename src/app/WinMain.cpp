#include <windows.h>
#include <commctrl.h>

#include "../dialog/CreatorDlg.h"
#include "../base/Helpers.h"
#include "../image/UnpackImage.h"
#include "resource.h"

#define SINGLE_INSTANCE_MUTEX "Quorvel Bootable Floppy Creator"
#define ALREADY_RUNNING_TEXT "The Bootable Floppy Creator is already running."

static int FailStartup(DWORD errorCode)
{
    ShowErrorBox(errorCode, MB_OK);
    return -1;
}

// Writes the embedded member unchanged into packedPath.
static BOOL StorePackedImage(const char *packedPath, const void *bytes, DWORD size)
{
    HANDLE file = CreateFileA(packedPath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;

    DWORD written = 0;
    BOOL succeeded = WriteFile(file, bytes, size, &written, NULL);
    BOOL complete = written == size;
    // A short count reported as success carries no code of its own.
    if (!complete && succeeded)
        SetLastError(ERROR_WRITE_FAULT);
    DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return complete;
}

// Unpacks the image, runs the dialog and cleans up; the process's exit code.
static int RunCreator(HINSTANCE instance)
{
    HRSRC found = FindResourceA(instance, MAKEINTRESOURCEA(IDR_FLOPPY_IMAGE), IMAGE_RESOURCE_TYPE);
    if (found == NULL)
        return FailStartup(GetLastError());
    DWORD size = SizeofResource(instance, found);
    if (size == 0)
        return FailStartup(GetLastError());
    HGLOBAL loaded = LoadResource(instance, found);
    if (loaded == NULL)
        return FailStartup(GetLastError());
    const void *bytes = LockResource(loaded);

    char packedPath[MAX_PATH];
    char rawPath[MAX_PATH];
    if (!MakeTempPath(packedPath, PACKED_IMAGE_NAME) || !MakeTempPath(rawPath, RAW_IMAGE_NAME))
        return FailStartup(GetLastError());

    if (!StorePackedImage(packedPath, bytes, size))
        return FailStartup(GetLastError());

    try {
        UnpackImage(packedPath, rawPath);
        InitCommonControls();
        DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_CREATOR), NULL, CreatorDlgProc, 0);
        // After STOP the writer may still finish a chunk or wait in a box; it
        // holds the raw image open and must not touch the drive after we exit.
        WaitForWriterThread();
        DeleteFileA(packedPath);
        DeleteFileA(rawPath);
        return 0;
    } catch (...) {
        // Most often the disk is full: a partial image there helps nobody.
        // The library has closed both files while the exception left it.
        DeleteFileA(packedPath);
        DeleteFileA(rawPath);
        return MessageBoxA(NULL, "Unknown error occured while unpacking disk image.", ERROR_BOX_CAPTION,
                           MB_OK | MB_ICONERROR);
    }
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand)
{
    (void)previous;
    (void)commandLine;
    (void)showCommand;

    // Two copies would share the temporary files and the drive. A mutex that
    // cannot be made at all does not keep the only copy from running; one
    // that we may not open belongs to a copy of another user.
    SetLastError(NO_ERROR);
    HANDLE mutex = CreateMutexA(NULL, FALSE, SINGLE_INSTANCE_MUTEX);
    DWORD error = GetLastError();
    if ((mutex != NULL && error == ERROR_ALREADY_EXISTS) || (mutex == NULL && error == ERROR_ACCESS_DENIED)) {
        if (mutex != NULL)
            CloseHandle(mutex);
        MessageBoxA(NULL, ALREADY_RUNNING_TEXT, DIALOG_TITLE, MB_OK | MB_ICONINFORMATION);
        return 0;
    }
    int result = RunCreator(instance);
    if (mutex != NULL)
        CloseHandle(mutex);
    return result;
}
