// The two files that the program keeps in the temporary directory. It
// writes them only through names it has just created, and deletes only the
// files it created itself: the directory is open to every program of the
// user, which may have put a link there in their place.
#pragma once

#include <windows.h>

// Creates path afresh for writing, without sharing. A file left there
// before is removed first when it is provably a plain file of one name;
// anything else (a folder, a link, a file with more than one name, a FIFO,
// device or socket) is left alone and the call fails with ERROR_FILE_EXISTS.
// Other failures leave the system's code. The file is remembered for
// DeleteCreatedTempFiles; a file that cannot be told apart from others (no
// file information) fails the call, as does a third file
// (ERROR_TOO_MANY_OPEN_FILES, nothing created).
HANDLE CreateTempFile(const char *path);

// Closes a file from CreateTempFile after its last write, and takes its
// identity (volume, file number, creation time) from the handle then.
BOOL CloseTempFile(HANDLE file);

// Deletes each file that CreateTempFile created, if its name still leads to
// that very file and to nothing else, after clearing a read-only attribute;
// where the system can (the NT family from Vista on, and Wine) through the
// handle that was checked. Anything else found under the name is left alone.
void DeleteCreatedTempFiles(void);
