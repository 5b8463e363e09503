// Raw access to drive A: on both families of 32-bit Windows: the raw volume on
// the NT family, VWIN32 with interrupt 21h function 7305h on Windows 95/98/Me.
#pragma once

#include <windows.h>

#define CHUNK_SIZE 32768
#define SECTOR_SIZE 512

#define FLOPPY_VOLUME_NAME "\\\\.\\A:"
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

// What the drive says about the disk in it, before anything is written.
enum FloppyDiskKind {
    DISK_FLOPPY_144,  // a 1.44 MB floppy
    DISK_NOT_READY,   // no disk in the drive
    DISK_OTHER_MEDIA, // a removable disk of another size
    DISK_FIXED,       // a hard disk
    DISK_UNKNOWN      // the drive cannot tell: the writes will
};

// Opens drive A: for raw reading and writing, the way the running family
// needs, and locks the volume, best effort. On the NT family the volume is
// also dismounted (Windows Vista and later refuse writes to a mounted volume)
// and opened unbuffered and write-through, so that a read-back comes from
// the disk; buffers and lengths must then be whole sectors, sector-aligned.
HANDLE OpenFloppyDevice(void);

// Unlocks and closes a handle from OpenFloppyDevice; an invalid handle is
// left alone.
void CloseFloppyDevice(HANDLE device);

// Asks the drive for the disk's geometry (NT family); DISK_NOT_READY leaves
// ERROR_NOT_READY as the last error.
FloppyDiskKind QueryFloppyDisk(HANDLE device);

// Writes, or reads back, length bytes (a whole number of sectors) at
// byteOffset of the disk, the way the running family needs.
BOOL WriteFloppyChunk(HANDLE device, const void *data, DWORD byteOffset, DWORD length);
BOOL ReadFloppyChunk(HANDLE device, void *data, DWORD byteOffset, DWORD length);

// Windows 95 family: writes, or reads, the sectors that length bytes fill,
// from the sector holding byteOffset on, through interrupt 21h function 7305h.
BOOL WriteSectorsVwin32(HANDLE device, const void *data, DWORD byteOffset, DWORD length);
BOOL ReadSectorsVwin32(HANDLE device, void *data, DWORD byteOffset, DWORD length);

// Reads length bytes at offset of a file or volume; a short read fails with
// ERROR_HANDLE_EOF. bytesRead receives what arrived.
BOOL ReadAtOffset(HANDLE file, void *data, DWORD offset, DWORD length, DWORD *bytesRead);
