// Raw access to drive A: on both families of 32-bit Windows: the raw volume on
// the NT family, VWIN32 with interrupt 21h function 7305h on Windows 95/98/Me.
#pragma once

#include <windows.h>

#define CHUNK_SIZE 32768
#define SECTOR_SIZE 512

#define FLOPPY_VOLUME_NAME "\\\\.\\A:"
#define VWIN32_DEVICE_NAME "\\\\.\\vwin32"

// The VWIN32 request that runs the interrupt 21h functions 730xh.
#define VWIN32_DIOC_DOS_DRIVEINFO 6
#define DOS_EXTENDED_ABSOLUTE_DISK_IO 0x7305
#define DOS_DRIVE_A 1
#define DOS_DISKIO_WRITE 1
#define CARRY_FLAG 1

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

// Opens drive A: for raw writing, the way the running family needs. On the NT
// family the volume is then locked and dismounted, best effort: Windows Vista
// and later refuse writes to a mounted volume.
HANDLE OpenFloppyDevice(void);

// Unlocks (NT family) and closes a handle from OpenFloppyDevice; an invalid
// handle is left alone.
void CloseFloppyDevice(HANDLE device);

// Writes length bytes (a whole number of sectors) from data to the disk at
// byteOffset, the way the running family needs.
BOOL WriteFloppyChunk(HANDLE device, const void *data, DWORD byteOffset, DWORD length);

// Windows 95 family: writes the sectors that length bytes fill, from the
// sector holding byteOffset on, through interrupt 21h function 7305h.
BOOL WriteSectorsVwin32(HANDLE device, const void *data, DWORD byteOffset, DWORD length);
