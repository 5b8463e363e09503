#include <windows.h>
#include <commctrl.h>

#include "../base/Helpers.h"
#include "../copy/WriterLifetime.h"
#include "../dialog/CreatorDlg.h"
#include "../drive/FloppyVolume.h"
#include "../image/ImageResource.h"
#include "../image/TempFiles.h"
#include "../image/UnpackImage.h"
#include "resource.h"

#define SINGLE_INSTANCE_MUTEX "Quorvel Bootable Floppy Creator"
#define ALREADY_RUNNING_TEXT "The Bootable Floppy Creator is already running."
#define RUNS_FROM_FLOPPY_TEXT                                                                                \
    "The Bootable Floppy Creator cannot run from drive A:, the drive it writes. Copy it to the hard disk "   \
    "and start it from there."
#define TEMP_ON_FLOPPY_TEXT                                                                                  \
    "The temporary directory is on drive A:, the drive the Bootable Floppy Creator writes. Set TEMP to a "   \
    "folder on the hard disk and start the program again."
#define NOT_OWN_FILE_TEXT                                                                                    \
    "%s is in the way: it is a folder, a link or a file with more than one name. Remove it and start the "   \
    "program again."
#define UNPACK_FAILED_TEXT "Unknown error occured while unpacking disk image."

// Each step of start-up returns TRUE to go on, or FALSE with the process's
// exit code in *exitCode after its box.
static BOOL FailStartup(DWORD errorCode, int *exitCode)
{
    ShowErrorBox(errorCode, MB_OK);
    *exitCode = -1;
    return FALSE;
}

static BOOL RefuseStartup(const char *text, int *exitCode)
{
    MessageBoxA(NULL, text, ERROR_BOX_CAPTION, MB_OK | MB_ICONERROR);
    *exitCode = -1;
    return FALSE;
}

// A file that could not be created: the system's text, or ours for a name
// that something else holds.
static BOOL FailCreate(const char *path, int *exitCode)
{
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS)
        return FailStartup(error, exitCode);
    char text[MAX_PATH + 160];
    FormatText(text, sizeof(text), NOT_OWN_FILE_TEXT, path);
    return RefuseStartup(text, exitCode);
}

static BOOL CheckModulePlace(int *exitCode)
{
    char modulePath[MAX_PATH];
    if (GetModuleFileNameA(NULL, modulePath, sizeof(modulePath)) == 0)
        return FailStartup(GetLastError(), exitCode);
    if (IsOnFloppyDrive(modulePath))
        return RefuseStartup(RUNS_FROM_FLOPPY_TEXT, exitCode);
    return TRUE;
}

static BOOL FindMember(const BYTE **member, DWORD *size, int *exitCode)
{
    if (!FindImageMember(member, size))
        return FailStartup(GetLastError(), exitCode);
    return TRUE;
}

static BOOL MakeTempPaths(char *packedPath, RAW_IMAGE *image, int *exitCode)
{
    if (!MakeTempPath(packedPath, PACKED_IMAGE_NAME) || !MakeTempPath(image->path, RAW_IMAGE_NAME))
        return FailStartup(GetLastError(), exitCode);
    if (IsOnFloppyDrive(packedPath))
        return RefuseStartup(TEMP_ON_FLOPPY_TEXT, exitCode);
    return TRUE;
}

// Writes the embedded member unchanged into a packedPath of our own.
static BOOL StorePackedImage(const char *packedPath, const void *bytes, DWORD size)
{
    HANDLE file = CreateTempFile(packedPath);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;

    DWORD written = 0;
    BOOL succeeded = WriteFile(file, bytes, size, &written, NULL);
    BOOL complete = written == size;
    // A short count reported as success carries no code of its own.
    if (!complete && succeeded)
        SetLastError(ERROR_WRITE_FAULT);
    DWORD error = GetLastError();
    CloseTempFile(file);
    SetLastError(error);
    return complete;
}

// Unpacks into raw; FALSE after any failure of the library or the memory.
static BOOL UnpackRawImage(const char *packedPath, HANDLE raw)
{
    try {
        UnpackImage(packedPath, raw);
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

// Stores the member and unpacks it into the raw image. *unpackFailed: the
// unpacking went wrong, or the raw image could not be created, which fails
// as its unpacking does; its box comes once both files are gone.
static BOOL UnpackTempFiles(const char *packedPath, const BYTE *member, DWORD size, const RAW_IMAGE *image,
                            BOOL *unpackFailed, int *exitCode)
{
    if (!StorePackedImage(packedPath, member, size))
        return FailCreate(packedPath, exitCode);
    HANDLE raw = CreateTempFile(image->path);
    if (raw == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
        return FailCreate(image->path, exitCode);
    BOOL unpacked = raw != INVALID_HANDLE_VALUE && UnpackRawImage(packedPath, raw);
    if (raw != INVALID_HANDLE_VALUE)
        CloseTempFile(raw);
    *unpackFailed = !unpacked;
    return unpacked;
}

// Unpacks the image, runs the dialog and cleans up; the process's exit code.
static int RunCreator(HINSTANCE instance)
{
    char packedPath[MAX_PATH];
    RAW_IMAGE image;
    const BYTE *member = NULL;
    DWORD size = 0;
    BOOL unpackFailed = FALSE;
    int exitCode = 0;
    if (CheckModulePlace(&exitCode) && FindMember(&member, &size, &exitCode) &&
        MakeTempPaths(packedPath, &image, &exitCode) &&
        UnpackTempFiles(packedPath, member, size, &image, &unpackFailed, &exitCode)) {
        image.size = MemberDataLength(member, size);
        InitCommonControls();
        DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_CREATOR), NULL, CreatorDlgProc, (LPARAM)&image);
        // After STOP the writer may still finish a chunk or wait in a box; it
        // holds the raw image open and must not touch the drive after we exit.
        WaitForWriterThread();
    }
    // Most often the unpacking fails on a full disk: a partial image there
    // helps nobody.
    DeleteCreatedTempFiles();
    // The box's answer is the exit code: OK, which is not 0, tells a script
    // that the program ended without a floppy; 0, a box that could not be
    // shown, is all the message that is left.
    if (unpackFailed)
        exitCode = MessageBoxA(NULL, UNPACK_FAILED_TEXT, ERROR_BOX_CAPTION, MB_OK | MB_ICONERROR);
    return exitCode;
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
    int result = 0;
    if ((mutex != NULL && error == ERROR_ALREADY_EXISTS) || (mutex == NULL && error == ERROR_ACCESS_DENIED))
        MessageBoxA(NULL, ALREADY_RUNNING_TEXT, DIALOG_TITLE, MB_OK | MB_ICONINFORMATION);
    else
        result = RunCreator(instance);
    if (mutex != NULL)
        CloseHandle(mutex);
    return result;
}
