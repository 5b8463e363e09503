#include "Helpers.h"

#include <string.h>

// TRUE when the ANSI text converts back to the wide one of length characters.
static BOOL ConvertsBackTo(const char *ansi, const WCHAR *wide, DWORD length)
{
    WCHAR back[MAX_PATH];
    int converted = MultiByteToWideChar(CP_ACP, 0, ansi, -1, back, MAX_PATH);
    return converted == (int)length + 1 && memcmp(back, wide, converted * sizeof(WCHAR)) == 0;
}

// On the NT family GetTempPathA converts the real, wide path to the ANSI code
// page, and a character outside it comes back as '?', which no path may hold,
// or as a look-alike by best fit (U+0141 as 'L'), which names another folder.
// The short 8.3 form, where the volume keeps one, is often plain ANSI; it is
// taken only if it converts to ANSI and back unchanged, so that neither a lost
// character nor a look-alike stands in for the real name.
static BOOL GetShortTempPathA(char *directory)
{
    WCHAR wide[MAX_PATH];
    WCHAR shortWide[MAX_PATH];

    DWORD length = GetTempPathW(MAX_PATH, wide);
    if (length == 0 || length >= MAX_PATH)
        return FALSE;
    length = GetShortPathNameW(wide, shortWide, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return FALSE;
    if (WideCharToMultiByte(CP_ACP, 0, shortWide, -1, directory, MAX_PATH, NULL, NULL) == 0)
        return FALSE;
    return ConvertsBackTo(directory, shortWide, length);
}

// TRUE when the ANSI text names the folder that GetTempPathW gives. If the
// wide path cannot be had, only a '?' tells that the text is not usable.
static BOOL IsTrueAnsiTempPath(const char *directory)
{
    WCHAR wide[MAX_PATH];

    if (strchr(directory, '?') != NULL)
        return FALSE;
    DWORD length = GetTempPathW(MAX_PATH, wide);
    if (length == 0 || length >= MAX_PATH)
        return TRUE;
    return ConvertsBackTo(directory, wide, length);
}

BOOL MakeTempPath(char *path, const char *fileName)
{
    char directory[MAX_PATH] = {0};
    path[0] = '\0';

    // A result of MAX_PATH or more is the size the directory would need: the
    // buffer was left untouched and nothing may be built from it. A result of
    // 0 is a failure; an empty directory would put the file in the root.
    SetLastError(NO_ERROR);
    DWORD length = GetTempPathA(MAX_PATH, directory);
    if (length == 0 || length >= MAX_PATH) {
        DWORD error = GetLastError();
        SetLastError(length == 0 && error != NO_ERROR ? error : ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }

    // The Windows 95 family keeps its names in the ANSI code page already:
    // there is no other form to ask for, and the path goes on as it is.
    if (IsWindowsNT() && !IsTrueAnsiTempPath(directory) && !GetShortTempPathA(directory)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }

    size_t used = strlen(directory);
    if (used > 0 && directory[used - 1] == '\\')
        directory[used - 1] = '\0';

    int composed = FormatText(path, MAX_PATH, "%s\\%s", directory, fileName);
    if (composed < 0) {
        path[0] = '\0';
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    return TRUE;
}
