#include "Helpers.h"

#include <stdio.h>
#include <string.h>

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

    size_t used = strlen(directory);
    if (used > 0 && directory[used - 1] == '\\')
        directory[used - 1] = '\0';

    int composed = snprintf(path, MAX_PATH, "%s\\%s", directory, fileName);
    if (composed < 0 || composed >= MAX_PATH) {
        path[0] = '\0';
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    return TRUE;
}
