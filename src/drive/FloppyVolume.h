// Whether a path lies on drive A:, the drive that the program writes raw:
// from there it would overwrite itself, or Windows would page its code in
// from the disk put in its place.
#pragma once

#include <windows.h>

// TRUE when the folder that holds path lies on drive A:: spelled so, with
// or without \\?\ or \\.\ before it, or on the very volume of the disk in
// drive A: under any other name (another drive letter for the same folder,
// SUBST). The NT family compares the volume serials of open handles of the
// two folders; the Windows 95 family, which has no such handles, those of
// the two roots. With no disk in drive A: only the spelling counts.
BOOL IsOnFloppyDrive(const char *path);
