#include "TempFiles.h"

#include <string.h>

#include "../base/Helpers.h"

// The packed and the raw image.
#define MOST_TEMP_FILES 2
// Vista and later; Windows 95 and NT 4.0 lack it, so it is looked up.
#define FINAL_PATH_FUNCTION "GetFinalPathNameByHandleW"
#define FINAL_PATH_LENGTH (MAX_PATH + 8)

typedef DWORD(WINAPI *FINAL_PATH_PROC)(HANDLE, LPWSTR, DWORD, DWORD);

// What tells a file created by this run from anything put in its place.
typedef struct CREATED_FILE {
    char path[MAX_PATH];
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
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel == NULL)
        return FALSE;
    FINAL_PATH_PROC getFinalPath = (FINAL_PATH_PROC)(void *)GetProcAddress(kernel, FINAL_PATH_FUNCTION);
    if (getFinalPath == NULL)
        return FALSE;
    DWORD length = getFinalPath(file, path, FINAL_PATH_LENGTH, 0);
    return length > 0 && length < FINAL_PATH_LENGTH;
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

// Opens what path names, to look at it. Fails with ERROR_FILE_EXISTS for
// what is not a plain file: a folder, a reparse point, or under Wine a
// link whose target is gone.
static HANDLE OpenToInspect(const char *path)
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
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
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

// Deletes path, read-only or not. Real Windows deletes a link itself, never
// its target; Wine deletes the target of a Unix link, which the checks
// before this have ruled out.
static BOOL DeletePlainFile(const char *path, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_READONLY) && !SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL))
        return FALSE;
    return DeleteFileA(path);
}

// Removes a file left at path by an earlier run, if it is one.
static BOOL RemoveLeftover(const char *path)
{
    HANDLE file = OpenToInspect(path);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL plain = IsPlainFileOfOneName(file, path, &info);
    DWORD error = GetLastError();
    CloseHandle(file);
    if (!plain)
        return FailWith(error);
    return DeletePlainFile(path, info.dwFileAttributes);
}

// Notes what tells the new file apart. FALSE leaves the system's code: the
// file could not be deleted at the end, so the caller gives it up now.
static BOOL RememberCreatedFile(HANDLE file, const char *path)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return FALSE;
    CREATED_FILE *created = &g_createdFiles[g_createdCount++];
    strcpy(created->path, path);
    created->volume = info.dwVolumeSerialNumber;
    created->indexHigh = info.nFileIndexHigh;
    created->indexLow = info.nFileIndexLow;
    created->created = info.ftCreationTime;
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

// On the NT family the file's number names it; on Windows 95 it may change
// each time the file is opened, and the creation time names it instead.
static BOOL IsCreatedFile(const CREATED_FILE *created, const BY_HANDLE_FILE_INFORMATION *info)
{
    if (info->dwVolumeSerialNumber != created->volume)
        return FALSE;
    if (!IsWindowsNT())
        return info->ftCreationTime.dwLowDateTime == created->created.dwLowDateTime &&
               info->ftCreationTime.dwHighDateTime == created->created.dwHighDateTime;
    return info->nFileIndexHigh == created->indexHigh && info->nFileIndexLow == created->indexLow;
}

static void DeleteCreatedFile(const CREATED_FILE *created)
{
    HANDLE file = OpenToInspect(created->path);
    if (file == INVALID_HANDLE_VALUE)
        return;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL own = IsPlainFileOfOneName(file, created->path, &info) && IsCreatedFile(created, &info);
    CloseHandle(file);
    if (own)
        DeletePlainFile(created->path, info.dwFileAttributes);
}

void DeleteCreatedTempFiles(void)
{
    for (int i = 0; i < g_createdCount; ++i)
        DeleteCreatedFile(&g_createdFiles[i]);
    g_createdCount = 0;
}
