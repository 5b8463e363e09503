// Test-only program: what the system deletes when a file marked for
// deletion through its handle has had its name swapped before the close.
//   qvdeletecheck disposition PATH   DELETE access, then the disposition set
//                                    through SetFileInformationByHandle
//   qvdeletecheck close-flag PATH    FILE_FLAG_DELETE_ON_CLOSE
// Prints "marked" once the file is marked, closes the handle when a line
// arrives on standard input, then prints "closed".
//   qvdeletecheck serial PATH        the volume serial of a folder's handle
#define _WIN32_WINNT 0x0600
#include <windows.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    if (strcmp(argv[1], "serial") == 0) {
        HANDLE folder = CreateFileA(argv[2], 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        BY_HANDLE_FILE_INFORMATION info;
        if (folder == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(folder, &info)) {
            printf("failed %lu\n", GetLastError());
            return 1;
        }
        printf("%08lx\n", info.dwVolumeSerialNumber);
        CloseHandle(folder);
        return 0;
    }
    BOOL flag = strcmp(argv[1], "close-flag") == 0;
    HANDLE file =
        CreateFileA(argv[2], GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    NULL, OPEN_EXISTING, flag ? FILE_FLAG_DELETE_ON_CLOSE : 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        printf("open failed %lu\n", GetLastError());
        return 1;
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    if (!flag && !SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition))) {
        printf("disposition failed %lu\n", GetLastError());
        return 1;
    }
    printf("marked\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof(line), stdin) == NULL)
        return 1;
    CloseHandle(file);
    printf("closed\n");
    fflush(stdout);
    return 0;
}
