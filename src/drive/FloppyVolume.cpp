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

// The serial of the volume that really holds the folder, from a handle of
// the folder: every spelling of it leads to the same one. GetVolumeInformationA
// would not do: Wine answers it for the letter, even for a drive that is
// only a device.
static BOOL GetFolderSerial(const char *folder, DWORD *serial)
{
    HANDLE handle = CreateFileA(folder, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return FALSE;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL known = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    *serial = info.dwVolumeSerialNumber;
    return known;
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
        return GetFolderSerial(FLOPPY_ROOT, &floppy) && GetFolderSerial(folder, &own) && own == floppy;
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
