// A stand-in for VWIN32, loaded by Wine in place of its own for the creator
// alone, so that the Windows 95/98/Me drive path runs for real: interrupt 21h
// function 7305h, interrupts 25h and 26h and the level-0 lock of 440Dh act on
// the file or device behind \\.\A:. Every request is logged with its
// registers. Test use only; never shipped.
//
// Set through the environment:
//   QUORVEL_VWIN32_LOG           the log, one line a request
//   QUORVEL_VWIN32_REFUSE_LOCK   N[:AX]  refuses the first N locks (AX hex, 5)
//   QUORVEL_VWIN32_FAIL_WRITES   AX:SECTOR[:N]  writes that reach SECTOR fail
//                                with AX (hex), N times (all when left out)
//   QUORVEL_VWIN32_REQUIRE_LOCK  1: writes to an unlocked volume fail
//   QUORVEL_VWIN32_AS            win95-unknown: request 6 is unknown;
//                                win95-7300: 7305h ends with the carry set
//                                and AX = 7300h (Windows 95 before OSR2)
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DIOC_DOS_IOCTL 1
#define DIOC_DOS_INT25 2
#define DIOC_DOS_INT26 3
#define DIOC_DOS_DRIVEINFO 6
#define CARRY 1
#define SECTOR 512

struct Registers {
    DWORD ebx, edx, ecx, eax, edi, esi, flags;
};

#pragma pack(push, 1)
struct DiskIo {
    DWORD sector;
    WORD count;
    DWORD buffer;
};
#pragma pack(pop)

// MS-DOS codes as 7305h gives them in AX; interrupts 25h and 26h give the
// driver's code, 13h less, in AL.
#define DOS_WRITE_PROTECT 0x13
#define DOS_NOT_READY 0x15
#define DOS_SECTOR_NOT_FOUND 0x1B
#define DOS_WRITE_FAULT 0x1D
#define DOS_READ_FAULT 0x1E
#define DOS_GENERAL_FAILURE 0x1F
#define DOS_ACCESS_DENIED 0x05

struct Settings {
    char log[MAX_PATH];
    long lockRefusals;
    DWORD lockRefusalCode;
    BOOL failWrites;
    DWORD failCode;
    DWORD failFromSector;
    long failTimes; // -1: every time
    BOOL requireLock;
    BOOL unknownRequest6;
    BOOL function7305Missing;
};

static Settings g_settings;
static BOOL g_read;
static BOOL g_locked;

static void ReadSettings()
{
    if (g_read)
        return;
    g_read = TRUE;
    char value[MAX_PATH];
    if (GetEnvironmentVariableA("QUORVEL_VWIN32_LOG", value, sizeof(value)) - 1 < sizeof(value) - 1)
        strcpy(g_settings.log, value);
    g_settings.lockRefusalCode = DOS_ACCESS_DENIED;
    if (GetEnvironmentVariableA("QUORVEL_VWIN32_REFUSE_LOCK", value, sizeof(value)) - 1 < sizeof(value) - 1) {
        char *end = NULL;
        g_settings.lockRefusals = strtol(value, &end, 10);
        if (*end == ':')
            g_settings.lockRefusalCode = strtoul(end + 1, NULL, 16);
    }
    g_settings.failTimes = -1;
    if (GetEnvironmentVariableA("QUORVEL_VWIN32_FAIL_WRITES", value, sizeof(value)) - 1 < sizeof(value) - 1) {
        char *end = NULL;
        g_settings.failWrites = TRUE;
        g_settings.failCode = strtoul(value, &end, 16);
        if (*end == ':')
            g_settings.failFromSector = strtoul(end + 1, &end, 10);
        if (*end == ':')
            g_settings.failTimes = strtol(end + 1, NULL, 10);
    }
    if (GetEnvironmentVariableA("QUORVEL_VWIN32_REQUIRE_LOCK", value, sizeof(value)) - 1 < sizeof(value) - 1)
        g_settings.requireLock = strcmp(value, "1") == 0;
    if (GetEnvironmentVariableA("QUORVEL_VWIN32_AS", value, sizeof(value)) - 1 < sizeof(value) - 1) {
        g_settings.unknownRequest6 = strcmp(value, "win95-unknown") == 0;
        g_settings.function7305Missing = strcmp(value, "win95-7300") == 0;
    }
}

static void Log(const char *line)
{
    if (g_settings.log[0] == '\0')
        return;
    HANDLE file = CreateFileA(g_settings.log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, line, (DWORD)strlen(line), &written, NULL);
    CloseHandle(file);
}

static void LogRequest(DWORD code, const Registers *in, const Registers *out, const DiskIo *diskio,
                       const char *how)
{
    char line[400];
    int used = snprintf(line, sizeof(line),
                        "%lu eax=%08lx ebx=%08lx ecx=%08lx edx=%08lx esi=%08lx edi=%08lx flags=%08lx", code,
                        in->eax, in->ebx, in->ecx, in->edx, in->esi, in->edi, in->flags);
    if (diskio)
        used += snprintf(line + used, sizeof(line) - used, " sector=%lu count=%u buffer=%08lx",
                         diskio->sector, diskio->count, diskio->buffer);
    if (out)
        used += snprintf(line + used, sizeof(line) - used, " -> eax=%08lx flags=%08lx", out->eax, out->flags);
    snprintf(line + used, sizeof(line) - used, " %s\r\n", how);
    Log(line);
}

// The MS-DOS code for what Wine said about the file behind A:.
static DWORD DosCode(DWORD error, BOOL writing)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NOT_READY:
        return DOS_NOT_READY;
    case ERROR_WRITE_PROTECT:
    case ERROR_ACCESS_DENIED:
        return DOS_WRITE_PROTECT;
    case ERROR_HANDLE_EOF:
    case ERROR_SECTOR_NOT_FOUND:
        return DOS_SECTOR_NOT_FOUND;
    default:
        return writing ? DOS_WRITE_FAULT : DOS_READ_FAULT;
    }
}

// Moves the sectors of the packet; 0 or the MS-DOS code of the failure. The
// drive is opened anew each time: a disk changed between requests is seen.
static DWORD Transfer(const DiskIo *diskio, BOOL writing)
{
    if (writing && g_settings.requireLock && !g_locked)
        return DOS_ACCESS_DENIED;
    if (writing && g_settings.failWrites && g_settings.failTimes != 0 &&
        diskio->sector + diskio->count > g_settings.failFromSector) {
        if (g_settings.failTimes > 0)
            --g_settings.failTimes;
        return g_settings.failCode;
    }
    HANDLE drive = CreateFileA("\\\\.\\A:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               NULL, OPEN_EXISTING, 0, NULL);
    if (drive == INVALID_HANDLE_VALUE)
        return DosCode(GetLastError(), writing);
    DWORD bytes = (DWORD)diskio->count * SECTOR;
    DWORD moved = 0;
    DWORD code = 0;
    void *buffer = (void *)(DWORD_PTR)diskio->buffer;
    if (SetFilePointer(drive, (LONG)(diskio->sector * SECTOR), NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        code = DOS_SECTOR_NOT_FOUND;
    else if (!(writing ? WriteFile(drive, buffer, bytes, &moved, NULL)
                       : ReadFile(drive, buffer, bytes, &moved, NULL)))
        code = DosCode(GetLastError(), writing);
    else if (moved != bytes)
        code = DOS_SECTOR_NOT_FOUND;
    CloseHandle(drive);
    return code;
}

typedef void(WINAPI *IntHandler)(BYTE interrupt, CONTEXT *context);

// Wine's own handlers, for what the stand-in does not carry out itself.
static BOOL PassOn(DWORD code, const Registers *in, Registers *out)
{
    BYTE interrupt = 0;
    if (code == DIOC_DOS_IOCTL || code == DIOC_DOS_DRIVEINFO || code == 0x10)
        interrupt = 0x21;
    else if (code == 4)
        interrupt = 0x13;
    else if (code == 0x29)
        interrupt = 0x31;
    HMODULE krnl386 = LoadLibraryA("krnl386.exe16");
    IntHandler handler =
        krnl386 ? (IntHandler)(void *)GetProcAddress(krnl386, "__wine_call_int_handler16") : NULL;
    if (interrupt == 0 || handler == NULL) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // Segment registers of 0: Wine reads the 32-bit registers as flat addresses.
    CONTEXT context;
    memset(&context, 0, sizeof(context));
    context.ContextFlags = CONTEXT_INTEGER | CONTEXT_CONTROL;
    context.Eax = in->eax;
    context.Ebx = in->ebx;
    context.Ecx = in->ecx;
    context.Edx = in->edx;
    context.Esi = in->esi;
    context.Edi = in->edi;
    context.EFlags = in->flags;
    handler(interrupt, &context);
    out->eax = context.Eax;
    out->ebx = context.Ebx;
    out->ecx = context.Ecx;
    out->edx = context.Edx;
    out->esi = context.Esi;
    out->edi = context.Edi;
    out->flags = context.EFlags;
    return TRUE;
}

static void Finish(Registers *out, DWORD failure, BOOL failed)
{
    if (failed) {
        out->flags |= CARRY;
        out->eax = failure;
    } else {
        out->flags &= ~(DWORD)CARRY;
    }
}

extern "C" BOOL WINAPI StandInDeviceIoControl(DWORD code, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                                              DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped)
{
    (void)overlapped;
    ReadSettings();
    if (!inBuffer || inSize < sizeof(Registers) || !outBuffer || outSize < sizeof(Registers)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Registers in;
    memcpy(&in, inBuffer, sizeof(in));
    Registers out = in;
    const DiskIo *diskio = NULL;
    BOOL handled = TRUE;

    if (code == DIOC_DOS_DRIVEINFO && g_settings.unknownRequest6) {
        LogRequest(code, &in, NULL, NULL, "unknown");
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    if (code == DIOC_DOS_DRIVEINFO && (in.eax & 0xFFFF) == 0x7305 && (in.edx & 0xFF) == 1 &&
        (in.ecx & 0xFFFF) == 0xFFFF) {
        diskio = (const DiskIo *)(DWORD_PTR)in.ebx;
        if (g_settings.function7305Missing) {
            Finish(&out, 0x7300, TRUE);
        } else {
            BOOL writing = (in.esi & 1) != 0;
            BOOL knownMode =
                in.esi == 0 || in.esi == 1 || in.esi == 0x2001 || in.esi == 0x4001 || in.esi == 0x6001;
            DWORD failure = knownMode ? Transfer(diskio, writing) : 0x01;
            Finish(&out, failure, failure != 0);
        }
    } else if ((code == DIOC_DOS_INT25 || code == DIOC_DOS_INT26) && (in.ecx & 0xFFFF) == 0xFFFF) {
        diskio = (const DiskIo *)(DWORD_PTR)in.ebx;
        // Only drive A: is behind this stand-in.
        DWORD failure = (in.eax & 0xFF) == 0 ? Transfer(diskio, code == DIOC_DOS_INT26) : DOS_GENERAL_FAILURE;
        // The driver's code in AL, a status in AH; a refusal that is no
        // driver's is a general failure.
        if (failure != 0 && (failure < DOS_WRITE_PROTECT || failure > DOS_GENERAL_FAILURE))
            failure = DOS_GENERAL_FAILURE;
        Finish(&out, 0x0200 | (failure - DOS_WRITE_PROTECT), failure != 0);
    } else if (code == DIOC_DOS_IOCTL && (in.eax & 0xFFFF) == 0x440D && (in.ebx & 0xFFFF) == 1 &&
               ((in.ecx & 0xFFFF) == 0x084A || (in.ecx & 0xFFFF) == 0x086A)) {
        BOOL locking = (in.ecx & 0xFFFF) == 0x084A;
        if (locking && g_settings.lockRefusals > 0) {
            --g_settings.lockRefusals;
            Finish(&out, g_settings.lockRefusalCode, TRUE);
        } else if (!locking && !g_locked) {
            Finish(&out, DOS_ACCESS_DENIED, TRUE);
        } else {
            g_locked = locking;
            Finish(&out, 0, FALSE);
        }
    } else {
        handled = FALSE;
        if (!PassOn(code, &in, &out)) {
            LogRequest(code, &in, NULL, NULL, "unknown");
            return FALSE;
        }
    }
    LogRequest(code, &in, &out, diskio, handled ? "done" : "passed");
    memcpy(outBuffer, &out, sizeof(out));
    if (returned)
        *returned = sizeof(out);
    return TRUE;
}
