#include "FloppyDevice.h"

#include <winioctl.h>

#include <string.h>

#include "../base/Helpers.h"

#define VWIN32_DEVICE_NAME "\\\\.\\vwin32"

// The VWIN32 requests: interrupt 21h function 440Dh (generic IOCTL), the
// functions 730xh, and interrupts 25h and 26h (absolute disk read and write).
#define VWIN32_DIOC_DOS_IOCTL 1
#define VWIN32_DIOC_DOS_INT25 2
#define VWIN32_DIOC_DOS_INT26 3
#define VWIN32_DIOC_DOS_DRIVEINFO 6
#define DOS_GENERIC_IOCTL 0x440D
#define DOS_LOCK_LOGICAL_VOLUME 0x084A
#define DOS_UNLOCK_LOGICAL_VOLUME 0x086A
#define DOS_EXTENDED_ABSOLUTE_DISK_IO 0x7305
// Windows 95 before OSR2 answers the function it lacks with AL = 0.
#define DOS_FUNCTION_7305_MISSING 0x7300
#define DOS_DRIVE_A 1
#define INT25_DRIVE_A 0
#define DISKIO_PACKET 0xFFFF
// SI of 7305h: bit 0 is the direction; a write of raw sectors is of the
// "other or unknown" kind (type bits 13-15 clear).
#define DOS_DISKIO_READ 0
#define DOS_DISKIO_WRITE 1
// Interrupts 25h and 26h give the driver's code in AL; the Win32 codes of
// the same names start at ERROR_WRITE_PROTECT.
#define DRIVER_ERROR_BASE ERROR_WRITE_PROTECT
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

// Request record of function 7305h and of interrupts 25h and 26h with
// CX = FFFFh, pointed to by (DS:)BX.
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

static BOOL CallVwin32(HANDLE device, DWORD code, DIOC_REGISTERS *registers)
{
    DWORD returned = 0;
    return DeviceIoControl(device, code, registers, sizeof(*registers), registers, sizeof(*registers),
                           &returned, NULL);
}

// The MS-DOS error codes that the documents give for the lock, 7305h and
// interrupts 25h and 26h: invalid function, access denied, invalid drive,
// the critical errors from write-protected (13h) to general failure (1Fh),
// the sharing and lock violations and the invalid disk change (22h). The
// NT family's codes of the same numbers have the same meaning, and the
// system's text for them.
static BOOL IsDocumentedDosError(DWORD code)
{
    return code == ERROR_INVALID_FUNCTION || code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_DRIVE ||
           (code >= ERROR_WRITE_PROTECT && code <= ERROR_WRONG_DISK);
}

// The code of a failed MS-DOS call where it is one of those; fallbackCode
// for anything else, which the system might give an unrelated text.
static DWORD SystemCodeOr(DWORD code, DWORD fallbackCode)
{
    return IsDocumentedDosError(code) ? code : fallbackCode;
}

// Interrupt 21h function 440Dh, minor code in CL, for drive A: at lock
// level 0 (BH = 0). FALSE leaves the system's code as the last error.
static BOOL LogicalVolumeControlVwin32(HANDLE device, DWORD minorCode)
{
    DIOC_REGISTERS registers;
    memset(&registers, 0, sizeof(registers));
    registers.reg_EAX = DOS_GENERIC_IOCTL;
    registers.reg_EBX = DOS_DRIVE_A;
    registers.reg_ECX = minorCode;
    if (!CallVwin32(device, VWIN32_DIOC_DOS_IOCTL, &registers))
        return FALSE;
    if (registers.reg_Flags & CARRY_FLAG) {
        SetLastError(SystemCodeOr(registers.reg_EAX & 0xFFFF, ERROR_DRIVE_LOCKED));
        return FALSE;
    }
    return TRUE;
}

FLOPPY_DEVICE OpenFloppyDevice(void)
{
    FLOPPY_DEVICE device;
    device.diskIo = DISK_IO_UNDECIDED;
    device.locked = FALSE;
    if (!IsWindowsNT()) {
        device.handle = CreateFileA(VWIN32_DEVICE_NAME, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        return device;
    }

    // Both share bits: the lock needs them.
    device.handle =
        CreateFileA(FLOPPY_VOLUME_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    NULL, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, NULL);
    if (device.handle != INVALID_HANDLE_VALUE) {
        VolumeControl(device.handle, FSCTL_LOCK_VOLUME);
        VolumeControl(device.handle, FSCTL_DISMOUNT_VOLUME);
    }
    return device;
}

BOOL LockFloppyDevice(FLOPPY_DEVICE *device)
{
    if (device->handle == INVALID_HANDLE_VALUE || IsWindowsNT() || device->locked)
        return TRUE;
    device->locked = LogicalVolumeControlVwin32(device->handle, DOS_LOCK_LOGICAL_VOLUME);
    return device->locked;
}

void CloseFloppyDevice(FLOPPY_DEVICE *device)
{
    if (device->handle == INVALID_HANDLE_VALUE)
        return;
    if (IsWindowsNT()) {
        VolumeControl(device->handle, FSCTL_UNLOCK_VOLUME);
    } else if (device->locked) {
        // Nothing is left to do about an unlock that fails.
        LogicalVolumeControlVwin32(device->handle, DOS_UNLOCK_LOGICAL_VOLUME);
        device->locked = FALSE;
    }
    CloseHandle(device->handle);
    device->handle = INVALID_HANDLE_VALUE;
}

FloppyDiskKind QueryFloppyDisk(const FLOPPY_DEVICE *device)
{
    if (!IsWindowsNT())
        return DISK_UNKNOWN;
    DISK_GEOMETRY geometry;
    DWORD returned = 0;
    memset(&geometry, 0, sizeof(geometry));
    if (!DeviceIoControl(device->handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, NULL, 0, &geometry, sizeof(geometry),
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

// The sectors of a chunk, for 7305h and interrupts 25h and 26h alike.
static void FillDiskIo(DISKIO *request, const void *data, DWORD byteOffset, DWORD length)
{
    memset(request, 0, sizeof(*request));
    request->dwStartSector = byteOffset / SECTOR_SIZE;
    request->wSectors = (WORD)((length + SECTOR_SIZE - 1) / SECTOR_SIZE);
    request->dwBuffer = (DWORD)(DWORD_PTR)data;
}

// Interrupt 21h function 7305h on drive A:. *missing tells whether the
// system lacks the function (Windows 95 before OSR2): VWIN32 does not know
// the request, or MS-DOS does not know the function.
static BOOL ExtendedDiskIoVwin32(HANDLE device, DISKIO *request, BOOL writing, BOOL *missing)
{
    DIOC_REGISTERS registers;
    memset(&registers, 0, sizeof(registers));
    registers.reg_EBX = (DWORD)(DWORD_PTR)request;
    registers.reg_EDX = DOS_DRIVE_A;
    registers.reg_ECX = 0xFFFFFFFF;
    registers.reg_EAX = DOS_EXTENDED_ABSOLUTE_DISK_IO;
    registers.reg_ESI = writing ? DOS_DISKIO_WRITE : DOS_DISKIO_READ;

    *missing = FALSE;
    if (!CallVwin32(device, VWIN32_DIOC_DOS_DRIVEINFO, &registers)) {
        *missing = TRUE;
        return FALSE;
    }
    if (!(registers.reg_Flags & CARRY_FLAG))
        return TRUE;
    DWORD code = registers.reg_EAX & 0xFFFF;
    *missing = code == DOS_FUNCTION_7305_MISSING;
    SetLastError(SystemCodeOr(code, writing ? ERROR_WRITE_FAULT : ERROR_READ_FAULT));
    return FALSE;
}

// Interrupt 26h (write) or 25h (read) on drive A:, as on every Windows 95.
static BOOL AbsoluteDiskIoVwin32(HANDLE device, DISKIO *request, BOOL writing)
{
    DIOC_REGISTERS registers;
    memset(&registers, 0, sizeof(registers));
    registers.reg_EBX = (DWORD)(DWORD_PTR)request;
    registers.reg_ECX = DISKIO_PACKET;
    registers.reg_EAX = INT25_DRIVE_A;
    // A request that VWIN32 does not carry out must not pass for done.
    registers.reg_Flags = CARRY_FLAG;

    if (!CallVwin32(device, writing ? VWIN32_DIOC_DOS_INT26 : VWIN32_DIOC_DOS_INT25, &registers))
        return FALSE;
    if (!(registers.reg_Flags & CARRY_FLAG))
        return TRUE;
    SetLastError(SystemCodeOr(DRIVER_ERROR_BASE + (registers.reg_EAX & 0xFF),
                              writing ? ERROR_WRITE_FAULT : ERROR_READ_FAULT));
    return FALSE;
}

// Moves a chunk through 7305h where the system has it, through interrupts
// 25h and 26h where it has not. The first transfer decides, once.
static BOOL DiskIoVwin32(FLOPPY_DEVICE *device, const void *data, DWORD byteOffset, DWORD length,
                         BOOL writing)
{
    DISKIO request;
    FillDiskIo(&request, data, byteOffset, length);
    if (device->diskIo != DISK_IO_INTERRUPTS_25_26) {
        BOOL missing = FALSE;
        BOOL moved = ExtendedDiskIoVwin32(device->handle, &request, writing, &missing);
        if (device->diskIo == DISK_IO_FUNCTION_7305 || !missing) {
            device->diskIo = DISK_IO_FUNCTION_7305;
            return moved;
        }
        device->diskIo = DISK_IO_INTERRUPTS_25_26;
    }
    return AbsoluteDiskIoVwin32(device->handle, &request, writing);
}

BOOL WriteFloppyChunk(FLOPPY_DEVICE *device, const void *data, DWORD byteOffset, DWORD length)
{
    if (IsWindowsNT())
        return WriteVolumeChunk(device->handle, data, byteOffset, length);
    return DiskIoVwin32(device, data, byteOffset, length, TRUE);
}

BOOL ReadFloppyChunk(FLOPPY_DEVICE *device, void *data, DWORD byteOffset, DWORD length)
{
    if (IsWindowsNT())
        return ReadVolumeChunk(device->handle, data, byteOffset, length);
    return DiskIoVwin32(device, data, byteOffset, length, FALSE);
}
