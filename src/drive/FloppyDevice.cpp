#include "FloppyDevice.h"

#include <winioctl.h>

#include <string.h>

#include "../base/Helpers.h"

#define VWIN32_DEVICE_NAME "\\\\.\\vwin32"

// The VWIN32 requests that run interrupt 21h function 440Dh (generic IOCTL)
// and the functions 730xh.
#define VWIN32_DIOC_DOS_IOCTL 1
#define VWIN32_DIOC_DOS_DRIVEINFO 6
#define DOS_GENERIC_IOCTL 0x440D
#define DOS_LOCK_LOGICAL_VOLUME 0x084A
#define DOS_UNLOCK_LOGICAL_VOLUME 0x086A
#define DOS_EXTENDED_ABSOLUTE_DISK_IO 0x7305
#define DOS_DRIVE_A 1
#define DOS_DISKIO_READ 0
#define DOS_DISKIO_WRITE 1
#define CARRY_FLAG 1

// A 3.5-inch 1.44 MB floppy: 80 cylinders, 2 heads, 18 sectors per track.
#define FLOPPY_CYLINDERS 80
#define FLOPPY_HEADS 2
#define FLOPPY_SECTORS_PER_TRACK 18

// Register block that VWIN32 loads before the interrupt and fills after it.
typedef struct DIOC_REGISTERS {
    DWORD reg_EBX;
    DWORD reg_EDX;
    DWORD reg_ECX;
    DWORD reg_EAX;
    DWORD reg_EDI;
    DWORD reg_ESI;
    DWORD reg_Flags;
} DIOC_REGISTERS;

// Request record of function 7305h, pointed to by DS:BX.
#pragma pack(push, 1)
typedef struct DISKIO {
    DWORD dwStartSector;
    WORD wSectors;
    DWORD dwBuffer;
} DISKIO;
#pragma pack(pop)

static_assert(sizeof(DIOC_REGISTERS) == 28, "VWIN32 expects seven 32-bit registers");
static_assert(sizeof(DISKIO) == 10, "DISKIO is packed");

static void VolumeControl(HANDLE device, DWORD code)
{
    DWORD returned = 0;
    // A refusal is no error: the writes then report their own failures.
    DeviceIoControl(device, code, NULL, 0, NULL, 0, &returned, NULL);
}

// Interrupt 21h function 440Dh, minor code in CL, for drive A: at lock level 0.
static void LogicalVolumeControlVwin32(HANDLE device, DWORD minorCode)
{
    DIOC_REGISTERS registers;
    DWORD returned = 0;
    memset(&registers, 0, sizeof(registers));
    registers.reg_EAX = DOS_GENERIC_IOCTL;
    registers.reg_EBX = DOS_DRIVE_A;
    registers.reg_ECX = minorCode;
    // Best effort, as on the NT family: floppies take writes unlocked, but
    // only a locked volume is read back from the disk and not from a cache.
    DeviceIoControl(device, VWIN32_DIOC_DOS_IOCTL, &registers, sizeof(registers), &registers,
                    sizeof(registers), &returned, NULL);
}

HANDLE OpenFloppyDevice(void)
{
    if (!IsWindowsNT()) {
        HANDLE vwin32 = CreateFileA(VWIN32_DEVICE_NAME, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (vwin32 != INVALID_HANDLE_VALUE)
            LogicalVolumeControlVwin32(vwin32, DOS_LOCK_LOGICAL_VOLUME);
        return vwin32;
    }

    // Both share bits: the lock needs them.
    HANDLE volume =
        CreateFileA(FLOPPY_VOLUME_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    NULL, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, NULL);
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
    else
        LogicalVolumeControlVwin32(device, DOS_UNLOCK_LOGICAL_VOLUME);
    CloseHandle(device);
}

FloppyDiskKind QueryFloppyDisk(HANDLE device)
{
    if (!IsWindowsNT())
        return DISK_UNKNOWN;
    DISK_GEOMETRY geometry;
    DWORD returned = 0;
    memset(&geometry, 0, sizeof(geometry));
    if (!DeviceIoControl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, NULL, 0, &geometry, sizeof(geometry),
                         &returned, NULL))
        return GetLastError() == ERROR_NOT_READY ? DISK_NOT_READY : DISK_UNKNOWN;
    if (geometry.MediaType == FixedMedia)
        return DISK_FIXED;
    if (geometry.Cylinders.QuadPart == FLOPPY_CYLINDERS && geometry.TracksPerCylinder == FLOPPY_HEADS &&
        geometry.SectorsPerTrack == FLOPPY_SECTORS_PER_TRACK && geometry.BytesPerSector == SECTOR_SIZE)
        return DISK_FLOPPY_144;
    return DISK_OTHER_MEDIA;
}

// Positioned each time: after a failed or short write that the user ignored,
// the next chunk must still land at its own offset.
static BOOL SeekVolume(HANDLE volume, DWORD byteOffset)
{
    return SetFilePointer(volume, (LONG)byteOffset, NULL, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
}

// A transfer that the system reports as whole but that moved fewer bytes
// sets no code of its own: it gets shortCode.
static BOOL WholeTransfer(DWORD moved, DWORD length, DWORD shortCode)
{
    if (moved == length)
        return TRUE;
    SetLastError(shortCode);
    return FALSE;
}

static BOOL WriteVolumeChunk(HANDLE volume, const void *data, DWORD byteOffset, DWORD length)
{
    DWORD written = 0;
    if (!SeekVolume(volume, byteOffset) || !WriteFile(volume, data, length, &written, NULL))
        return FALSE;
    return WholeTransfer(written, length, ERROR_WRITE_FAULT);
}

static BOOL ReadVolumeChunk(HANDLE volume, void *data, DWORD byteOffset, DWORD length)
{
    DWORD bytesRead = 0;
    if (!SeekVolume(volume, byteOffset) || !ReadFile(volume, data, length, &bytesRead, NULL))
        return FALSE;
    return WholeTransfer(bytesRead, length, ERROR_HANDLE_EOF);
}

// Interrupt 21h function 7305h on drive A: in the given mode; a failure that
// the MS-DOS call reports through the carry flag becomes failureCode.
static BOOL DiskIoVwin32(HANDLE device, const void *data, DWORD byteOffset, DWORD length, DWORD mode,
                         DWORD failureCode)
{
    DIOC_REGISTERS registers;
    DISKIO request;
    DWORD returned = 0;
    memset(&registers, 0, sizeof(registers));
    memset(&request, 0, sizeof(request));

    request.dwStartSector = byteOffset / SECTOR_SIZE;
    request.wSectors = (WORD)((length + SECTOR_SIZE - 1) / SECTOR_SIZE);
    request.dwBuffer = (DWORD)(DWORD_PTR)data;

    registers.reg_EBX = (DWORD)(DWORD_PTR)&request;
    registers.reg_EDX = DOS_DRIVE_A;
    registers.reg_ECX = 0xFFFFFFFF;
    registers.reg_EAX = DOS_EXTENDED_ABSOLUTE_DISK_IO;
    registers.reg_ESI = mode;

    if (!DeviceIoControl(device, VWIN32_DIOC_DOS_DRIVEINFO, &registers, sizeof(registers), &registers,
                         sizeof(registers), &returned, NULL))
        return FALSE;
    // The MS-DOS code in AX is not passed on: every carry becomes one fault.
    if (registers.reg_Flags & CARRY_FLAG) {
        SetLastError(failureCode);
        return FALSE;
    }
    return TRUE;
}

static BOOL WriteSectorsVwin32(HANDLE device, const void *data, DWORD byteOffset, DWORD length)
{
    return DiskIoVwin32(device, data, byteOffset, length, DOS_DISKIO_WRITE, ERROR_WRITE_FAULT);
}

static BOOL ReadSectorsVwin32(HANDLE device, void *data, DWORD byteOffset, DWORD length)
{
    return DiskIoVwin32(device, data, byteOffset, length, DOS_DISKIO_READ, ERROR_READ_FAULT);
}

BOOL WriteFloppyChunk(HANDLE device, const void *data, DWORD byteOffset, DWORD length)
{
    if (IsWindowsNT())
        return WriteVolumeChunk(device, data, byteOffset, length);
    return WriteSectorsVwin32(device, data, byteOffset, length);
}

BOOL ReadFloppyChunk(HANDLE device, void *data, DWORD byteOffset, DWORD length)
{
    if (IsWindowsNT())
        return ReadVolumeChunk(device, data, byteOffset, length);
    return ReadSectorsVwin32(device, data, byteOffset, length);
}
