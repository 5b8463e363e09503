#include "FloppyDevice.h"

#include <winioctl.h>

#include <string.h>

#include "../startup/Helpers.h"

static void VolumeControl(HANDLE device, DWORD code)
{
    DWORD returned = 0;
    // A refusal is no error: the writes then report their own failures.
    DeviceIoControl(device, code, NULL, 0, NULL, 0, &returned, NULL);
}

HANDLE OpenFloppyDevice(void)
{
    if (!IsWindowsNT())
        return CreateFileA(VWIN32_DEVICE_NAME, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);

    // Both share bits: the lock needs them.
    HANDLE volume = CreateFileA(FLOPPY_VOLUME_NAME, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, 0, NULL);
    if (volume != INVALID_HANDLE_VALUE) {
        VolumeControl(volume, FSCTL_LOCK_VOLUME);
        VolumeControl(volume, FSCTL_DISMOUNT_VOLUME);
    }
    return volume;
}

void CloseFloppyDevice(HANDLE device)
{
    if (device == INVALID_HANDLE_VALUE)
        return;
    if (IsWindowsNT())
        VolumeControl(device, FSCTL_UNLOCK_VOLUME);
    CloseHandle(device);
}

static BOOL WriteVolumeChunk(HANDLE volume, const void *data, DWORD byteOffset, DWORD length)
{
    // Positioned each time: after a failed or short write that the user
    // ignored, the next chunk must still land at its own offset.
    if (SetFilePointer(volume, (LONG)byteOffset, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        return FALSE;
    DWORD written = 0;
    BOOL succeeded = WriteFile(volume, data, length, &written, NULL);
    if (succeeded && written == length)
        return TRUE;
    if (succeeded)
        SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
}

BOOL WriteFloppyChunk(HANDLE device, const void *data, DWORD byteOffset, DWORD length)
{
    if (IsWindowsNT())
        return WriteVolumeChunk(device, data, byteOffset, length);
    return WriteSectorsVwin32(device, data, byteOffset, length);
}

BOOL WriteSectorsVwin32(HANDLE device, const void *data, DWORD byteOffset, DWORD length)
{
    DIOC_REGISTERS registers;
    DISKIO request;
    DWORD returned = 0;
    memset(&registers, 0, sizeof(registers));
    memset(&request, 0, sizeof(request));

    request.dwStartSector = byteOffset >> 9;
    request.wSectors = (WORD)((length + SECTOR_SIZE - 1) / SECTOR_SIZE);
    request.dwBuffer = (DWORD)(DWORD_PTR)data;

    registers.reg_EBX = (DWORD)(DWORD_PTR)&request;
    registers.reg_EDX = DOS_DRIVE_A;
    registers.reg_ECX = 0xFFFFFFFF;
    registers.reg_EAX = DOS_EXTENDED_ABSOLUTE_DISK_IO;
    registers.reg_ESI = DOS_DISKIO_WRITE;

    if (!DeviceIoControl(device, VWIN32_DIOC_DOS_DRIVEINFO, &registers, sizeof(registers), &registers,
                         sizeof(registers), &returned, NULL))
        return FALSE;
    // The MS-DOS code in AX is not passed on: every carry becomes a write fault.
    if (registers.reg_Flags & CARRY_FLAG) {
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}
