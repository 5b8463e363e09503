#pragma once

#include <windows.h>

// The bytes of the program's own resource id of type, which the module keeps
// for its whole life. Fails with the system's code when it is missing, and
// with ERROR_INVALID_DATA when it holds fewer than minimum bytes.
BOOL FindProgramResource(WORD id, LPCSTR type, DWORD minimum, const BYTE **bytes, DWORD *size);

// The gzip member of the floppy image that the program carries, as
// FindProgramResource finds it; one too short for a member's header and
// trailer fails with ERROR_INVALID_DATA.
BOOL FindImageMember(const BYTE **bytes, DWORD *size);

// The length of the member's data, from its trailer.
DWORD MemberDataLength(const BYTE *member, DWORD size);
