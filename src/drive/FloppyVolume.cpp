#include "FloppyVolume.h"

#include <string.h>

#include "../base/Helpers.h"

#define FLOPPY_ROOT "A:\\"

// "A:..." or "a:...", also as \\?\A:... and \\.\A:...
static BOOL IsSpelledOnFloppyDrive(const char *path)
{
    if (path[0] == '\\' && path[1] == '\\' && (path[2] == '?' || path[2] == '.') && path[3] == '\\')
        path += 4;
    return (path[0] == 'A' || path[0] == 'a') && path[1] == ':';
}

// The folder of path, with its backslash, so that a root stays a root.
static BOOL GetFolderOf(const char *path, char *folder)
{
    const char *name = strrchr(path, '\\');
    if (name == NULL || name - path + 2 > MAX_PATH)
        return FALSE;
    memcpy(folder, path, name - path + 1);
    folder[name - path + 1] = '\0';
    return TRUE;
}

static HANDLE OpenFolder(const char *folder)
{
    return CreateFileA(folder, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

// The serial of the volume that really holds the folder, from a handle of
// the folder: every spelling of it leads to the same one. GetVolumeInformationA
// would not do: Wine answers it for the letter, even for a drive that is
// only a device. 0 names no volume: Wine gives it for a drive letter that
// is a link to a folder.
static DWORD GetFolderSerial(HANDLE folder)
{
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(folder, &info) ? info.dwVolumeSerialNumber : 0;
}

// Vista and later, and Wine, name the folder by its drive: under Wine the
// first letter that leads to it, so a second letter for A:'s folder shows
// as A:.
static BOOL IsFinalPathOnFloppyDrive(HANDLE folder)
{
    WCHAR path[MAX_PATH + 8];
    char spelled[8];
    if (!GetFinalPathOfHandle(folder, path, MAX_PATH + 8))
        return FALSE;
    for (int i = 0; i < 7; ++i)
        spelled[i] = (char)(path[i] < 128 ? path[i] : '?');
    spelled[7] = '\0';
    return IsSpelledOnFloppyDrive(spelled);
}

// NT family: the folder and A:'s root on one volume.
static BOOL IsFolderOnFloppyVolume(const char *folder)
{
    HANDLE floppy = OpenFolder(FLOPPY_ROOT);
    if (floppy == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD floppySerial = GetFolderSerial(floppy);
    CloseHandle(floppy);
    HANDLE own = OpenFolder(folder);
    if (own == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL same = (floppySerial != 0 && GetFolderSerial(own) == floppySerial) || IsFinalPathOnFloppyDrive(own);
    CloseHandle(own);
    return same;
}

// The root of path as GetVolumeInformationA takes it: "X:\" or
// "\\server\share\".
static BOOL GetRootOf(const char *path, char *root)
{
    const char *end = NULL;
    if (path[0] != '\0' && path[1] == ':') {
        end = path + 2;
    } else if (path[0] == '\\' && path[1] == '\\') {
        end = strchr(path + 2, '\\');
        if (end != NULL)
            end = strchr(end + 1, '\\');
    }
    if (end == NULL || end - path + 2 > MAX_PATH)
        return FALSE;
    memcpy(root, path, end - path);
    root[end - path] = '\\';
    root[end - path + 1] = '\0';
    return TRUE;
}

// The Windows 95 family: the serial of the volume at the root of path.
static BOOL GetRootSerial(const char *path, DWORD *serial)
{
    char root[MAX_PATH];
    return GetRootOf(path, root) && GetVolumeInformationA(root, NULL, 0, serial, NULL, NULL, NULL, 0);
}

static BOOL IsOnFloppyVolume(const char *folder)
{
    DWORD floppy = 0;
    DWORD own = 0;
    if (IsWindowsNT())
        return IsFolderOnFloppyVolume(folder);
    // Wine answers GetVolumeInformationA for a drive A: that is only a
    // device with the serial of the volume of "/", where the program lies.
    if (GetDriveTypeA(FLOPPY_ROOT) == DRIVE_NO_ROOT_DIR)
        return FALSE;
    return GetRootSerial(FLOPPY_ROOT, &floppy) && GetRootSerial(folder, &own) && own == floppy;
}

BOOL IsOnFloppyDrive(const char *path)
{
    char folder[MAX_PATH];
    if (IsSpelledOnFloppyDrive(path))
        return TRUE;
    if (!GetFolderOf(path, folder))
        return FALSE;
    // An empty drive A: fails the look, with no box of the system's asking
    // for a disk.
    UINT errorMode = SetErrorMode(SEM_FAILCRITICALERRORS);
    BOOL same = IsOnFloppyVolume(folder);
    SetErrorMode(errorMode);
    return same;
}
