// Raw access to drive A: on both families of 32-bit Windows: the raw volume on
// the NT family, VWIN32 with interrupt 21h function 7305h on Windows 95/98/Me.
#pragma once

#include <windows.h>

#define SECTOR_SIZE 512

#define FLOPPY_VOLUME_NAME "\\\\.\\A:"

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
