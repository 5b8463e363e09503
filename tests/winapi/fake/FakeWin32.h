// Control panel of the fake Win32 platform that the native tests run on:
// resources, files with injected failures, the temporary directory, message
// boxes, the platform family, a 1.44 MB drive, VWIN32, windows and threads,
// and an ordered log of the calls the program made.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake
{

// Forgets everything: files stay on disk, but handles, faults, boxes,
// windows, the drive and the call log start afresh.
void Reset();

// ---- call log ---------------------------------------------------------------
// One line per platform call, e.g. "CreateFileA \\.\A: 40000000 3 3 0".
std::vector<std::string> Calls();
std::vector<std::string> CallsStartingWith(const std::string &prefix);

// ---- faults -----------------------------------------------------------------
struct Fault {
    bool fail = false; // the call fails with error
    DWORD error = 0;
    long shortCount = -1;   // ReadFile/WriteFile: succeed with this many bytes
    bool carry = false;     // VWIN32 request: succeeds with the carry flag set
    long carryCode = -1;    // with carry: AX (AL for interrupts 25h/26h); -1: general failure
    bool lose = false;      // a write to drive A: succeeds and keeps nothing; a read
                            // from it succeeds and delivers nothing
    bool flip = false;      // a read from drive A: delivers the disk's bytes, one changed
    long flipAt = -1;       // with flip: the changed byte's offset in the transfer; -1: the middle,
                            // -2: the last
    bool afterData = false; // with fail: a read from drive A: first delivers the disk's bytes
};
// Decides, for each call by name ("ReadFile", "WriteFile", "CreateFileA", ...),
// whether it fails. nth counts the calls of that name from 1; 0 means every one.
void FailCall(const std::string &name, int nth, DWORD error);
void ShortCount(const std::string &name, int nth, long count);
void CarryOnRequest(int nth, const std::string &name = "DeviceIoControl", long code = -1);
void LoseData(const std::string &name, int nth);
// at: the changed byte's offset in the transfer, FLIP_MIDDLE or FLIP_LAST.
constexpr long FLIP_MIDDLE = -1;
constexpr long FLIP_LAST = -2;
void FlipData(const std::string &name, int nth, long at = FLIP_MIDDLE);
// A read from drive A: that fills the buffer with the disk's bytes and fails
// all the same, as a read may that stops at a bad sector.
void FailAfterData(const std::string &name, int nth, DWORD error);
// The names under which the calls on drive A: are counted, beside the
// functions' own: reads of the volume, and the VWIN32 requests by kind.
extern const char READ_VOLUME[];  // ReadFile on \\.\A:
extern const char VWIN32_READ[];  // 7305h with SI = 0, and interrupt 25h
extern const char VWIN32_IOCTL[]; // 440Dh, the lock and the unlock
// (7305h writes and interrupt 26h are counted as "DeviceIoControl", like
// every other request.)
// A hook consulted before the fixed faults, for random soaks.
void SetFaultHook(std::function<Fault(const std::string &name)> hook);

// ---- resources --------------------------------------------------------------
HMODULE Module(int index = 0);
void AddResource(HMODULE module, const std::string &type, WORD id, const std::vector<uint8_t> &bytes);

// What GetModuleFileNameA gives for the program.
void SetModulePath(const std::string &path);

// ---- temporary directory ----------------------------------------------------
// The text GetTempPathA reports, used verbatim as a host path by the fake files.
void SetTempPath(const std::string &text);

// The wide text GetTempPathW reports (NT family only). GetTempPathA then
// reports its conversion to the ANSI code page, with '?' for each character
// that the code page lacks.
void SetWideTempPath(const std::u16string &text);
// What GetShortPathNameW gives for a path. Any other path comes back as it
// is, as on a volume that keeps no short names.
void SetShortPath(const std::u16string &longPath, const std::u16string &shortPath);
// The fake's ANSI code page: Latin-1, where U+0100 and U+0101 fit best as
// 'A' and 'a' (as Windows' best fit does, with no default character used),
// and every other character becomes '?'.
std::string ToAnsi(const std::u16string &text, bool *usedDefault = nullptr);
std::u16string FromAnsi(const std::string &text);

// Drive letters for host folders (with SetFinalPathKnown, the final path of
// a file there is "\\\\?\\L:\\rest" under the first letter that leads to its
// folder, as Wine gives it): "L:\\rest", "\\\\?\\L:\\rest" and "\\\\.\\L:\\rest"
// (but the raw volume "\\\\.\\A:") name hostFolder/rest, and the files there
// report serial as their volume's, as does GetVolumeInformationA for "L:\\".
// Two letters for one folder give it the same serial. Drive A:'s letter
// reaches its folder only while the drive is present (SetDrivePresent);
// with no disk, names on it fail with ERROR_NOT_READY. GetDriveTypeA calls
// A: removable and the others fixed; an unmapped letter has no root.
void MapDrive(char letter, const std::string &hostFolder, DWORD serial);
// Drive A: as only a device, as the Wine bench maps it: GetDriveTypeA says
// it has no root, yet GetVolumeInformationA("A:\\") answers with serial, as
// Wine answers with the serial of the volume of "/".
void MapDeviceOnlyDriveA(DWORD serial);
// GetFileInformationByHandle's creation time as Wine 8 gives it: the time of
// the file's last write (off by default: the host's birth time).
void SetCreationTimeIsLastWrite(bool lastWrite);
// Whether GetProcAddress finds SetFileInformationByHandle in KERNEL32, as on
// Windows Vista and later and Wine (the default), or not, as before Vista.
void SetHandleDeleteKnown(bool known);

// GetFileSize reports this size instead of the file's own (-1: the file's own).
void OverrideFileSize(long long size);

// ---- platform ---------------------------------------------------------------
void SetPlatform(DWORD platformId);
// The processors that GetSystemInfo reports (1 by default, as on the
// Windows 95 family, which runs on one).
void SetProcessorCount(DWORD count);
// Vista and later: GetProcAddress hands out GetFinalPathNameByHandleW, which
// gives "\\?\" and the host's own path of the open file or folder, every
// link resolved (off by default, as on Windows 95 to XP).
void SetFinalPathKnown(bool known);
// Links as Wine shows a Unix symbolic link: GetFileAttributesA gives its
// target's attributes, no reparse point (off by default: Vista's way).
void SetUnixLinksShowTargets(bool show);

// ---- message boxes ----------------------------------------------------------
struct Box {
    std::string text;
    std::string caption;
    UINT type = 0;
    bool ownerless = true;
};
// Answers boxes from the queue first, then with the handler, then with IDOK.
void QueueAnswers(const std::vector<int> &answers);
void SetBoxHandler(std::function<int(const Box &box)> handler);
std::vector<Box> Boxes();
// The system's text for a code, as FormatMessageA gives it ("" if none).
std::string SystemText(DWORD code);
// Makes FormatMessageA fill the caller's whole buffer with the text, repeated,
// with no terminator, and fail with ERROR_INSUFFICIENT_BUFFER: a text that
// did not fit (off by default).
void SetSystemTextOverflows(bool overflows);

// ---- drive A: ---------------------------------------------------------------
constexpr size_t FLOPPY_BYTES = 1474560;
// An absent drive cannot be opened (ERROR_FILE_NOT_FOUND) and fails VWIN32
// requests with the carry flag set.
void SetDrivePresent(bool present);
std::vector<uint8_t> Floppy();
void FillFloppy(uint8_t value);
// A disk change: the disk in the drive comes out into outside, and the one
// that outside held goes in.
void SwapFloppy(std::vector<uint8_t> &outside);
struct VwinRequest {
    DWORD code;
    uint8_t registers[28]; // as sent
    uint8_t diskio[10];
    bool diskioResolved;
};
std::vector<VwinRequest> VwinRequests();
// What VWIN32 knows: Windows 98 (7305h, interrupts 25h and 26h, 440Dh), or
// Windows 95 before OSR2, whose VWIN32 fails request 6 (ERROR_INVALID_FUNCTION)
// or whose MS-DOS answers 7305h with the carry set and AX = 7300h.
enum class Vwin32Kind { Windows98, Retail95UnknownRequest, Retail95NoFunction };
void SetVwin32Kind(Vwin32Kind kind);
// The next `times` level-0 locks of A: are refused: the carry set, AX = code.
// Writes (7305h with SI bit 0 set, interrupt 26h) to an unlocked volume fail
// with access denied (AX = 5; interrupt 26h: AL = 0Ch, general failure).
void RefuseLock(int times, WORD code);
bool VolumeLocked();
// Writes to the disk fail as write-protected (AX = 13h; AL = 00h).
void SetWriteProtected(bool writeProtected);
// What IOCTL_DISK_GET_DRIVE_GEOMETRY reports on the volume: a 1.44 MB floppy
// unless told otherwise; with an error set, the request fails with it.
struct DiskGeometry {
    int64_t cylinders = 80;
    int mediaType = 2; // F3_1Pt44_512
    DWORD heads = 2;
    DWORD sectorsPerTrack = 18;
    DWORD bytesPerSector = 512;
};
void SetDiskGeometry(const DiskGeometry &geometry);
void SetGeometryError(DWORD error);

// ---- named mutexes and memory -----------------------------------------------
// A mutex of that name held by another process.
void HoldMutexElsewhere(const std::string &name);
std::vector<std::string> MutexNames();
// Blocks from VirtualAlloc not yet freed.
int LiveAllocations();

// ---- handles ----------------------------------------------------------------
int OpenHandleCount();
std::vector<std::string> OpenHandleNames();

// ---- windows ----------------------------------------------------------------
// A dialog window with the given child control identifiers, owned by the
// calling thread. proc, if given, receives every message sent to the dialog
// first; what it leaves (returns FALSE for) the window does itself. A message
// sent from another thread waits until the owner serves its messages.
HWND CreateDialogWindow(const std::vector<int> &controlIds, DLGPROC proc = nullptr);
// The dialog's own loop on the calling thread: serves the messages that other
// threads send to its windows until done() holds; FALSE after timeoutMs.
// Messages posted to the thread's windows are delivered by this loop only,
// one at a time, once nothing sent waits and done() does not hold yet.
bool RunMessageLoop(std::function<bool()> done, int timeoutMs = 20000);
std::string WindowText(HWND window);
bool IsVisible(HWND window);
int ProgressPos(HWND window);
int ProgressRangeMin(HWND window);
int ProgressRangeMax(HWND window);
bool DialogEnded(HWND dialog);
INT_PTR DialogResult(HWND dialog);
// What the dialog procedure last stored at DWLP_MSGRESULT.
LONG_PTR MessageResult(HWND dialog);
struct Message {
    int target; // control identifier, or 0 for the dialog itself
    UINT message;
    WPARAM wParam;
    std::string text; // for WM_SETTEXT
    bool crossThread; // sent from a thread other than the window's
};
std::vector<Message> Messages();
// Called with each message as it reaches its window, before the window acts on it.
void SetMessageHook(std::function<void(const Message &message)> hook);
void SetVisible(HWND window, bool visible);
// DialogBoxParamA runs WM_INITDIALOG, then this script, then returns the result
// that EndDialog set (or -1 when the script leaves the dialog open).
void SetDialogScript(const std::vector<int> &controlIds,
                     std::function<void(HWND dialog, DLGPROC proc)> script);
void SetDialogCreateFails(bool fails);
int CommonControlsInitialised();

// ---- threads ----------------------------------------------------------------
struct ThreadStart {
    size_t stackSize;
    DWORD flags;
    bool threadIdWasZero;
    LPVOID parameter;
};
std::vector<ThreadStart> ThreadStarts();
// Threads from CreateThread that have not returned yet.
int RunningThreads();
// Makes waits on the thread's own handle really sleep (off by default).
void SetRealPauses(bool real);

} // namespace fake
