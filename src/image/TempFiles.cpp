#include "TempFiles.h"

#include <string.h>

#include "../base/Helpers.h"

// The packed and the raw image.
#define MOST_TEMP_FILES 2
// Vista and later; Windows 95 and NT 4.0 lack it, so it is looked up.
#define SET_FILE_INFORMATION_FUNCTION "SetFileInformationByHandle"
#define FINAL_PATH_LENGTH (MAX_PATH + 8)
// The classes of SetFileInformationByHandle that the program sets.
#define FILE_BASIC_INFO_CLASS 0
#define FILE_DISPOSITION_INFO_CLASS 4

typedef BOOL(WINAPI *SET_FILE_INFORMATION_PROC)(HANDLE, int, LPVOID, DWORD);

// FILE_BASIC_INFO: times of 0 are left as they are.
typedef struct BASIC_INFO {
    LARGE_INTEGER creationTime, lastAccessTime, lastWriteTime, changeTime;
    DWORD fileAttributes;
} BASIC_INFO;

// FILE_DISPOSITION_INFO.
typedef struct DISPOSITION_INFO {
    BYTE deleteFile;
} DISPOSITION_INFO;

// What tells a file created by this run from anything put in its place.
typedef struct CREATED_FILE {
    char path[MAX_PATH];
    HANDLE file; // until CloseTempFile
    DWORD volume;
    DWORD indexHigh, indexLow;
    FILETIME created;
} CREATED_FILE;

static CREATED_FILE g_createdFiles[MOST_TEMP_FILES];
static int g_createdCount = 0;

// The path that the handle's file really has, as \\?\C:\..., or FALSE where
// the system cannot say (Windows 95 to 2000, XP).
static BOOL GetFinalPath(HANDLE file, WCHAR *path)
{
    return GetFinalPathOfHandle(file, path, FINAL_PATH_LENGTH);
}

// FALSE when the file that the handle reaches lies elsewhere than path says:
// a symbolic link, or under Wine a Unix one, which shows its target's
// attributes and link count. A system that cannot tell has no such links
// (Windows 95, NT 4.0) or shows them as reparse points (Windows 2000, XP).
static BOOL IsReachedDirectly(HANDLE file, const char *path)
{
    WCHAR reached[FINAL_PATH_LENGTH];
    if (!GetFinalPath(file, reached))
        return TRUE;

    // The folder's own final path, so that a link higher up counts for both.
    char folder[MAX_PATH];
    strcpy(folder, path);
    char *name = strrchr(folder, '\\');
    if (name == NULL)
        return FALSE;
    *name++ = '\0';
    HANDLE directory = CreateFileA(folder, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (directory == INVALID_HANDLE_VALUE)
        return FALSE;
    WCHAR expected[FINAL_PATH_LENGTH + MAX_PATH];
    BOOL known = GetFinalPath(directory, expected);
    CloseHandle(directory);
    if (!known)
        return FALSE;
    size_t used = 0;
    while (expected[used] != 0)
        ++used;
    expected[used++] = '\\';
    // The names are the program's own, plain ASCII.
    for (const char *c = path + (name - folder); *c != '\0' && used < FINAL_PATH_LENGTH + MAX_PATH - 1; ++c)
        expected[used++] = (WCHAR)(BYTE)*c;
    expected[used] = 0;
    return lstrcmpiW(reached, expected) == 0;
}

static BOOL FailWith(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

static BOOL IsSameTime(const FILETIME *a, const FILETIME *b)
{
    return a->dwLowDateTime == b->dwLowDateTime && a->dwHighDateTime == b->dwHighDateTime;
}

// On the NT family the file's number names it, but a file number is free
// again once its file is gone (under Wine it is the inode, which ext4 gives
// the next new file at once): the creation time tells the two apart. On
// Windows 95 the number may change each time the file is opened, and the
// creation time alone names it.
static BOOL IsCreatedFile(const CREATED_FILE *created, const BY_HANDLE_FILE_INFORMATION *info)
{
    if (info->dwVolumeSerialNumber != created->volume ||
        !IsSameTime(&info->ftCreationTime, &created->created))
        return FALSE;
    return !IsWindowsNT() ||
           (info->nFileIndexHigh == created->indexHigh && info->nFileIndexLow == created->indexLow);
}

// SetFileInformationByHandle where the system has it (Vista and later, and
// Wine), through which a file is deleted by the handle that was checked.
static SET_FILE_INFORMATION_PROC FindSetFileInformation(void)
{
    if (!IsWindowsNT())
        return NULL;
    return (SET_FILE_INFORMATION_PROC)(void *)FindKernelFunction(SET_FILE_INFORMATION_FUNCTION);
}

// Opens what path names, to look at it, with the access that deleting it
// through the handle needs where the system can. Fails with
// ERROR_FILE_EXISTS for what is not a plain file: a folder, a reparse
// point, under Wine a link whose target is gone, or a FIFO, device or
// socket, which Wine will not open as a file.
static HANDLE OpenToInspect(const char *path, BOOL forDelete)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        FailWith(GetLastError() == ERROR_FILE_NOT_FOUND ? ERROR_FILE_EXISTS : GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        FailWith(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    DWORD access = GENERIC_READ | (forDelete ? DELETE | FILE_WRITE_ATTRIBUTES : 0);
    HANDLE file = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)
        FailWith(ERROR_FILE_EXISTS);
    if (file != INVALID_HANDLE_VALUE && GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        FailWith(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// TRUE when the open file is a plain file with no other name than path.
static BOOL IsPlainFileOfOneName(HANDLE file, const char *path, BY_HANDLE_FILE_INFORMATION *info)
{
    if (!GetFileInformationByHandle(file, info))
        return FALSE;
    if (info->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return FailWith(ERROR_FILE_EXISTS);
    if (info->nNumberOfLinks != 1)
        return FailWith(ERROR_FILE_EXISTS);
    if (!IsReachedDirectly(file, path))
        return FailWith(ERROR_FILE_EXISTS);
    return TRUE;
}

// Marks the open file for deletion when its last handle closes, read-only
// or not: no name is looked up again between the check and the delete.
static BOOL DeleteThroughHandle(SET_FILE_INFORMATION_PROC setInformation, HANDLE file, DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        BASIC_INFO basic;
        memset(&basic, 0, sizeof(basic));
        basic.fileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (!setInformation(file, FILE_BASIC_INFO_CLASS, &basic, sizeof(basic)))
            return FALSE;
    }
    DISPOSITION_INFO disposition = {TRUE};
    return setInformation(file, FILE_DISPOSITION_INFO_CLASS, &disposition, sizeof(disposition));
}

// Deletes path by name, read-only or not, where the system cannot delete
// through a handle. Real Windows deletes a link itself, never its target;
// Wine deletes the target of a Unix link, but Wine has the other way.
static BOOL DeleteByName(const char *path, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_READONLY) && !SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL))
        return FALSE;
    return DeleteFileA(path);
}

// Deletes the plain file of one name at path if it is the created one, or
// any such file for a NULL created; FALSE with the reason otherwise.
static BOOL DeleteCheckedFile(const char *path, const CREATED_FILE *created)
{
    SET_FILE_INFORMATION_PROC setInformation = FindSetFileInformation();
    HANDLE file = OpenToInspect(path, setInformation != NULL);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL passed = IsPlainFileOfOneName(file, path, &info);
    if (passed && created != NULL && !IsCreatedFile(created, &info))
        passed = FailWith(ERROR_FILE_EXISTS);
    BOOL deleted =
        passed && setInformation != NULL && DeleteThroughHandle(setInformation, file, info.dwFileAttributes);
    DWORD error = GetLastError();
    CloseHandle(file);
    if (passed && setInformation == NULL)
        return DeleteByName(path, info.dwFileAttributes);
    SetLastError(error);
    return deleted;
}

// Removes a file left at path by an earlier run, if it is one.
static BOOL RemoveLeftover(const char *path)
{
    return DeleteCheckedFile(path, NULL);
}

// The identity of the open file, as the created file's.
static BOOL TakeIdentity(HANDLE file, CREATED_FILE *created)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return FALSE;
    created->volume = info.dwVolumeSerialNumber;
    created->indexHigh = info.nFileIndexHigh;
    created->indexLow = info.nFileIndexLow;
    created->created = info.ftCreationTime;
    return TRUE;
}

// Notes what tells the new file apart. FALSE leaves the system's code: the
// file could not be deleted at the end, so the caller gives it up now.
static BOOL RememberCreatedFile(HANDLE file, const char *path)
{
    CREATED_FILE *created = &g_createdFiles[g_createdCount];
    if (!TakeIdentity(file, created))
        return FALSE;
    ++g_createdCount;
    strcpy(created->path, path);
    created->file = file;
    return TRUE;
}

HANDLE CreateTempFile(const char *path)
{
    // Every file made must be remembered, or it would never be deleted.
    if (g_createdCount == MOST_TEMP_FILES) {
        FailWith(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    // CREATE_NEW never opens what is there, a link included: the file is
    // always one that this call made.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE &&
        (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
        if (!RemoveLeftover(path))
            return INVALID_HANDLE_VALUE;
        file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    }
    if (file != INVALID_HANDLE_VALUE && !RememberCreatedFile(file, path)) {
        // Not deleted by its name once closed: what is there then may no
        // longer be this file. Left empty, it is a leftover to the next run.
        DWORD error = GetLastError();
        CloseHandle(file);
        FailWith(error);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

BOOL CloseTempFile(HANDLE file)
{
    // Wine 8 gives the last write's time as the creation time: the identity
    // holds from the last write on.
    for (int i = 0; i < g_createdCount; ++i)
        if (g_createdFiles[i].file == file) {
            TakeIdentity(file, &g_createdFiles[i]);
            g_createdFiles[i].file = NULL;
        }
    return CloseHandle(file);
}

static void DeleteCreatedFile(const CREATED_FILE *created)
{
    // Whatever is there now and is not that file stays.
    DeleteCheckedFile(created->path, created);
}

void DeleteCreatedTempFiles(void)
{
    for (int i = 0; i < g_createdCount; ++i)
        DeleteCreatedFile(&g_createdFiles[i]);
    g_createdCount = 0;
}
