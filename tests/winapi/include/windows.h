// A small stand-in for the Win32 API, so that the program's sources build and
// run on Linux against the scriptable fake in ../fake. It declares only what
// the program uses, with the sizes and values that Windows gives them.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define WINAPI
#define CALLBACK
#define APIENTRY

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
// A DWORD must have 32 bits. Windows makes it an unsigned long, but long has 64 bits on 64-bit
// Linux, which would change structure sizes and the wrapping of sums.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint64_t ULONGLONG;
typedef unsigned int UINT;
// The _PTR types are as wide as a pointer, whatever the platform, so a cast there and back loses
// nothing.
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef UINT_PTR WPARAM;
// Wide enough for a pointer: WM_SETTEXT carries its text in it.
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef char CHAR;
// Windows has 16-bit wide characters while wchar_t on Linux has 32, so literals for these
// functions are written u"..." and not L"...".
typedef char16_t WCHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef BOOL *LPBOOL;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;
typedef LONG *PLONG;
typedef const char *LPCCH;
typedef const WCHAR *LPCWCH;

// Any object pointer converts to this without a cast, so the compiler does not notice a wrong kind
// of handle.
typedef void *HANDLE;
// Windows, modules and resources each get a structure of their own, so mixing them up is a compile
// error. The fake's handle is the address of its FakeWindow, which it can follow directly.
typedef struct FakeWindow *HWND;
typedef struct FakeModule *HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct FakeResource *HRSRC;
typedef void *HGLOBAL;

typedef union _LARGE_INTEGER {
    int64_t QuadPart;
} LARGE_INTEGER;

// Declared but not defined: the program can pass a pointer, such as null, but cannot make one of
// these.
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

// The fields in the order that Windows gives them; the processor
// architecture and its reserved word stand as one DWORD.
typedef struct _SYSTEM_INFO {
    // Takes the four bytes of two WORDs, so the fields after it keep their offsets.
    DWORD dwOemId;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    // One bit per processor, as wide as a pointer: four processors numbered from 0 give 0xF.
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

// Opaque to the program: the fake keeps its lock behind it.
typedef struct _CRITICAL_SECTION {
    void *fakeLock;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;
// PeekMessageA fills the first four fields and leaves the rest 0.
typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    // Two LONGs lie in memory just as the POINT of Windows does.
    LONG ptX, ptY;
} MSG, *LPMSG;

typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// A nonzero return means that the message was handled; Deliver then skips the window's own action.
typedef INT_PTR(CALLBACK *DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef DWORD(WINAPI *LPTHREAD_START_ROUTINE)(LPVOID);

// A 64-bit count in two halves, to be joined as high * 2^32 + low. Two times compare correctly
// only if the high halves are compared first.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    // The high half stands before the low one, here and in the index. High 1 and low 0 make
    // 4294967296 bytes, so the low half alone is wrong from 4 GiB up.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    // The two index halves tell files apart only within one volume; compare the volume serial
    // number as well.
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

// Carries no parameters or real return type: cast it to the function's true type before calling.
typedef INT_PTR(WINAPI *FARPROC)(void);

typedef struct _OSVERSIONINFOA {
    // The caller fills this in before GetVersionExA, to tell which form of the structure it
    // passes: here 5 * 4 + 128 = 148 bytes.
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *LPOSVERSIONINFOA;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
// The largest DWORD, so a computed timeout must not reach it by chance: MsgWaitForMultipleObjects
// would then never time out.
#define INFINITE 0xFFFFFFFFu

// Not null: a test of the handle against null does not catch a failed CreateFileA. CreateThread
// and CreateFileMappingA do report failure with null.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// Also the low half of a possible size, as in a file of 4294967295 bytes, so GetLastError has to
// settle whether the call failed. The same goes for INVALID_SET_FILE_POINTER.
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define DELETE 0x00010000u
#define FILE_WRITE_ATTRIBUTES 0x00000100u
#define FILE_TYPE_UNKNOWN 0
#define FILE_TYPE_DISK 1
#define FILE_TYPE_CHAR 2
#define FILE_TYPE_PIPE 3
#define SEM_FAILCRITICALERRORS 0x0001
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
// Has every bit set, so it must be ruled out before testing an attribute: masked with
// FILE_ATTRIBUTE_DIRECTORY it would make a missing file look like a directory.
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
// The same bit as GENERIC_READ, but it belongs in the flags of CreateFileA and not in the access.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_BEGIN 0

// The codes are signed longs, as in Windows, while GetLastError returns an unsigned DWORD. The
// values are small and positive, so comparing the two is exact.
#define NO_ERROR 0L
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_INVALID_DRIVE 15L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_CRC 23L
#define ERROR_SECTOR_NOT_FOUND 27L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_WRONG_DISK 34L
#define ERROR_HANDLE_EOF 38L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DRIVE_LOCKED 108L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INVALID_NAME 123L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L

// The index of the handle is added to this, so a result of 1 means the second handle or, after a
// wait on one handle, a waiting message.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define QS_SENDMESSAGE 0x0040
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
// Equal in value to INFINITE, but this one is a result and that one a timeout.
#define WAIT_FAILED 0xFFFFFFFFu

#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000

#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_RELEASE 0x00008000
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define FILE_MAP_READ 0x0004

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

#define CP_ACP 0

#define MB_OK 0x00000000u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_RETRYCANCEL 0x00000005u
#define MB_ICONERROR 0x00000010u
#define MB_ICONINFORMATION 0x00000040u
// MessageBoxA returns one of these; 0 is none of them and means that the box could not be shown.
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5

#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_CLOSE 0x0010
#define WM_QUERYENDSESSION 0x0011
#define WM_ENDSESSION 0x0016
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
// From here up to WM_APP the meaning depends on the window's class: 0x401 is PBM_SETRANGE only for
// a progress bar.
#define WM_USER 0x0400
#define WM_APP 0x8000

// An offset and not a message or flag: it names the slot in which a dialog procedure leaves its
// result.
#define DWLP_MSGRESULT 0

#define SW_HIDE 0
#define SW_SHOWNORMAL 1

// Goes through an unsigned type of pointer width, so pointers and negative values can be split
// too. 0x00640005 gives 5 here and 100 from HIWORD.
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xFFFF))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xFFFF))
// Each half is cut to 16 bits first, so a negative low half cannot spill into the high one. The
// shift is done unsigned, because a high half from 0x8000 up reaches the sign bit: MAKELONG(1, 2)
// is 0x20001.
#define MAKELONG(a, b)                                                                                       \
    ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xFFFF)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xFFFF))) << 16))
// The step through DWORD stops the sign from spreading into the upper 32 bits: MAKELPARAM(0,
// 0x8000) is 0x80000000 and not 0xFFFFFFFF80000000.
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
// Puts a 16-bit number where a name is expected. The result is not an address and must not be read
// as text; 101 becomes a pointer with the value 101.
#define MAKEINTRESOURCEA(i) ((LPSTR)((UINT_PTR)((WORD)(i))))

#ifdef __cplusplus
extern "C" {
#endif

// Read it right after the call that failed, since any later call on the same thread may replace
// it.
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD errorCode);

HMODULE WINAPI GetModuleHandleA(LPCSTR name);
DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR path, DWORD size);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource);
HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource);
LPVOID WINAPI LockResource(HGLOBAL data);

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile);
// At the end of a file this succeeds with a count of 0, so the count has to be checked as well as
// the result.
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
DWORD WINAPI GetFileSize(HANDLE file, LPDWORD sizeHigh);
// The distance is signed and 32 bits wide; without distanceHigh it cannot reach past 2 GiB in one
// step.
DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL WINAPI CloseHandle(HANDLE object);
BOOL WINAPI DeleteFileA(LPCSTR name);
DWORD WINAPI GetFileAttributesA(LPCSTR name);
BOOL WINAPI SetFileAttributesA(LPCSTR name, DWORD attributes);
BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
DWORD WINAPI GetFileType(HANDLE file);
BOOL WINAPI GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                                  LPDWORD maximumComponentLength, LPDWORD flags, LPSTR fileSystemName,
                                  DWORD fileSystemNameSize);
UINT WINAPI SetErrorMode(UINT mode);
UINT WINAPI GetDriveTypeA(LPCSTR root);
int WINAPI lstrcmpiW(LPCWSTR first, LPCWSTR second);
HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect, DWORD sizeHigh,
                                 DWORD sizeLow, LPCSTR name);
LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t bytes);
BOOL WINAPI UnmapViewOfFile(LPCVOID view);
BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                            LPDWORD returned, LPOVERLAPPED overlapped);

// Returns the length without the terminator if the path fits, otherwise the size needed with it. A
// result not below the buffer's size therefore means that nothing usable was stored.
DWORD WINAPI GetTempPathA(DWORD length, LPSTR buffer);
DWORD WINAPI GetTempPathW(DWORD length, LPWSTR buffer);
DWORD WINAPI GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD length);
// With a wideLength of -1 the text ends at its terminator, which is then converted and counted
// too. A size of 0 only asks how much room is needed.
int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideLength, LPSTR text, int size,
                               LPCCH defaultChar, LPBOOL usedDefaultChar);
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH text, int length, LPWSTR wide, int size);
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info);
DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                            DWORD size, void *arguments);

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES security, size_t stackSize, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD flags, LPDWORD threadId);
DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
HANDLE WINAPI GetCurrentThread(void);
// Wraps to 0 after about 49.7 days. Subtract two readings as DWORDs: from 0xFFFFFFF0 to 0x10 is
// 0x20, or 32 ms.
DWORD WINAPI GetTickCount(void);
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name);
void WINAPI GetSystemInfo(LPSYSTEM_INFO info);
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);

LPVOID WINAPI VirtualAlloc(LPVOID address, size_t size, DWORD allocationType, DWORD protect);
// With MEM_RELEASE the size must be 0 and the address the one that VirtualAlloc returned.
BOOL WINAPI VirtualFree(LPVOID address, size_t size, DWORD freeType);

INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc,
                               LPARAM initParam);
BOOL WINAPI EndDialog(HWND dialog, INT_PTR result);
HWND WINAPI GetDlgItem(HWND dialog, int id);
BOOL WINAPI SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
// Returns only when the window's thread has served the message, whereas PostMessageA queues it and
// goes on.
LRESULT WINAPI SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL WINAPI ShowWindow(HWND window, int command);
int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
LONG_PTR WINAPI SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds,
                                       DWORD wakeMask);
BOOL WINAPI PeekMessageA(LPMSG message, HWND window, UINT first, UINT last, UINT remove);

#ifdef __cplusplus
}
#endif

// MSVCRT's formatter, which Windows declares in stdio.h: -1 when the text
// does not fit, and no terminator when it fills the buffer exactly.
extern "C" int _vsnprintf(char *buffer, size_t count, const char *format, va_list arguments);
