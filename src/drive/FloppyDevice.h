// Raw access to drive A: on both families of 32-bit Windows: the raw volume on
// the NT family, VWIN32 on Windows 95/98/Me, with interrupt 21h function 7305h
// or, where the system lacks it (Windows 95 before OSR2), interrupts 25h and 26h.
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

// How Windows 95/98/Me reach the sectors; decided at the first transfer
// after each open.
enum DiskIoWay { DISK_IO_UNDECIDED, DISK_IO_FUNCTION_7305, DISK_IO_INTERRUPTS_25_26 };

// One open of drive A: and what belongs to it alone.
typedef struct FLOPPY_DEVICE {
    HANDLE handle;    // INVALID_HANDLE_VALUE when the open failed
    DiskIoWay diskIo; // Windows 95/98/Me
    BOOL locked;      // Windows 95/98/Me: the level-0 lock of drive A: is held
} FLOPPY_DEVICE;

// Opens drive A: for raw reading and writing, the way the running family
// needs; the handle is INVALID_HANDLE_VALUE after a failure, with the
// system's code. On the NT family the volume is also locked, best effort,
// and dismounted (Windows Vista and later refuse writes to a mounted volume)
// and opened unbuffered and write-through, so that a read-back comes from
// the disk; buffers and lengths must then be whole sectors, sector-aligned.
FLOPPY_DEVICE OpenFloppyDevice(void);

// Takes the level-0 lock of drive A: that Windows 95/98/Me want before
// direct disk writes. FALSE leaves the system's code for the refusal as the
// last error, and the device open and unlocked; asking again may succeed.
// The NT family (locked at the open) and a failed open give TRUE.
BOOL LockFloppyDevice(FLOPPY_DEVICE *device);

// Releases a lock that LockFloppyDevice was granted, once, and closes the
// handle of the open; a failed open is left alone.
void CloseFloppyDevice(FLOPPY_DEVICE *device);

// Asks the drive for the disk's geometry (NT family); DISK_NOT_READY leaves
// ERROR_NOT_READY as the last error.
FloppyDiskKind QueryFloppyDisk(const FLOPPY_DEVICE *device);

// Writes, or reads back, length bytes (a whole number of sectors) at
// byteOffset of the disk, the way the running family needs. A failure that
// the MS-DOS call reports leaves the system's code of the same name (write
// protected, not ready, ...), or ERROR_WRITE_FAULT / ERROR_READ_FAULT where
// the system has no text for it.
BOOL WriteFloppyChunk(FLOPPY_DEVICE *device, const void *data, DWORD byteOffset, DWORD length);
BOOL ReadFloppyChunk(FLOPPY_DEVICE *device, void *data, DWORD byteOffset, DWORD length);
