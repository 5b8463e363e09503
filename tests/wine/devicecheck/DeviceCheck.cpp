// Test-only program: the program's own device code on the real kernel.
//   qvdevicecheck volume   lock and dismount on a handle of our own, then
//                          three chunks through the program's NT path
//   qvdevicecheck family   which family IsWindowsNT reports
//   qvdevicecheck vwin32   one chunk through the program's Windows 95 path
// Prints one JSON object.
#include <windows.h>
#include <winioctl.h>

#include <stdio.h>
#include <string.h>

#include "base/Helpers.h"
#include "drive/FloppyDevice.h"

#define CHUNK_BYTES 32768

// Shared by both write tests: each Fill overwrites the pattern of the chunk before, so a chunk has
// to be written before the next Fill.
static BYTE g_chunk[CHUNK_BYTES];

// Gives each byte a value from 1 to 200, never 0, and shifts the pattern by chunk: chunks 0, 3 and
// 44 begin with 1, 52 and 149, so data at the wrong offset can be told apart.
static void Fill(DWORD chunk)
{
    for (DWORD i = 0; i < CHUNK_BYTES; ++i)
        g_chunk[i] = (BYTE)(1 + (i * 31 + chunk * 17) % 200);
}

static int Volume(void)
{
    HANDLE own = CreateFileA(FLOPPY_VOLUME_NAME, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_EXISTING, 0, NULL);
    // Read before any other call can replace it; it means something only when "open" is 0.
    DWORD openError = GetLastError();
    DWORD returned = 0;
    BOOL locked = FALSE, dismounted = FALSE, unlocked = FALSE;
    DWORD lockError = 0, dismountError = 0;
    if (own != INVALID_HANDLE_VALUE) {
        locked = DeviceIoControl(own, FSCTL_LOCK_VOLUME, NULL, 0, NULL, 0, &returned, NULL);
        lockError = locked ? 0 : GetLastError();
        // Tried even when the lock was refused, so the output shows both results independently.
        dismounted = DeviceIoControl(own, FSCTL_DISMOUNT_VOLUME, NULL, 0, NULL, 0, &returned, NULL);
        dismountError = dismounted ? 0 : GetLastError();
        unlocked = DeviceIoControl(own, FSCTL_UNLOCK_VOLUME, NULL, 0, NULL, 0, &returned, NULL);
        // Our own handle is gone before the program's device code opens the drive, so the two
        // never overlap.
        CloseHandle(own);
    }
    // The JSON stays open here; the loop adds the array elements and the last printf closes it.
    printf("{\"open\":%d,\"openError\":%lu,\"lock\":%d,\"lockError\":%lu,\"dismount\":%d,"
           "\"dismountError\":%lu,\"unlock\":%d,\"writes\":[",
           own != INVALID_HANDLE_VALUE, openError, locked, lockError, dismounted, dismountError, unlocked);

    FLOPPY_DEVICE device = OpenFloppyDevice();
    // First, early and last chunk of a 1.44 MB disk: 44 * 32768 = 1441792, and one more chunk ends
    // at 1474560.
    static const DWORD chunks[] = {0, 3, 44};
    for (int i = 0; i < 3; ++i) {
        Fill(chunks[i]);
        // Keeps an error left by an earlier call from being reported for this write.
        SetLastError(0);
        BOOL written = WriteFloppyChunk(&device, g_chunk, chunks[i] * CHUNK_BYTES, CHUNK_BYTES);
        printf("%s{\"chunk\":%lu,\"ok\":%d,\"error\":%lu}", i ? "," : "", chunks[i], written,
               written ? 0 : GetLastError());
    }
    CloseFloppyDevice(&device);
    printf("]}\n");
    return 0;
}

static int Vwin32(void)
{
    FLOPPY_DEVICE device = OpenFloppyDevice();
    DWORD openError = GetLastError();
    Fill(3);
    BYTE buffer[CHUNK_BYTES];
    memcpy(buffer, g_chunk, sizeof(buffer));
    // With no open device the write is skipped, "ok" is 0 and "error" repeats the open's error.
    BOOL written = device.handle != INVALID_HANDLE_VALUE &&
                   WriteFloppyChunk(&device, buffer, 3 * CHUNK_BYTES, CHUNK_BYTES);
    printf("{\"open\":%d,\"openError\":%lu,\"ok\":%d,\"error\":%lu,\"buffer\":%lu}\n",
           device.handle != INVALID_HANDLE_VALUE, openError, written, written ? 0 : GetLastError(),
           (unsigned long)(DWORD_PTR)buffer);
    CloseFloppyDevice(&device);
    return 0;
}

// Failed device calls still exit with 0, as their outcome is in the JSON; 2 means wrong arguments.
int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "volume") == 0)
        return Volume();
    if (argc == 2 && strcmp(argv[1], "vwin32") == 0)
        return Vwin32();
    if (argc == 2 && strcmp(argv[1], "family") == 0) {
        printf("{\"nt\":%d}\n", IsWindowsNT());
        return 0;
    }
    fprintf(stderr, "usage: qvdevicecheck volume|vwin32|family\n");
    return 2;
}
