#include "Helpers.h"

#include <stdio.h>
#include <string.h>

BOOL MakeTempPath(char *path, const char *fileName)
{
    char directory[MAX_PATH] = {0};
    path[0] = '\0';

    // A result of MAX_PATH or more is the size the directory would need: the
    // buffer was left untouched and nothing may be built from it.
    DWORD length = GetTempPathA(MAX_PATH, directory);
    if (length >= MAX_PATH) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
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
