// Resources, the temporary directory, the platform version, system message
// texts and threads.
#include "FakeState.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <map>
#include <vector>

namespace fake
{

// Simulates, for tests, the kernel32 calls that deal with modules, resources, paths, text
// conversion, threads, locks and memory. Test setters and the API functions meet in the shared
// state behind S(), guarded by its mutex, and ResetKernel puts the settings back between runs.
// Most API functions first write a line to the log, then ask Decide whether a fault is injected,
// and only then read the state and answer. Resources live in a static map here, and the pointers
// handed out as HRSRC point straight into it.
static FakeModule g_modules[4] = {{0}, {1}, {2}, {3}};

void SetFinalPathKnown(bool known)
{
    Lock lock(S().mutex);
    S().finalPathKnown = known;
}

void SetUnixLinksShowTargets(bool show)
{
    Lock lock(S().mutex);
    S().unixLinks = show;
}
// The key is module index, resource type and id. The map has no lock of its own: AddResource,
// FindResourceA and ResetKernel reach it while holding the mutex of S().
static std::map<std::tuple<int, std::string, WORD>, FakeResource> g_resources;

// The index must be 0 to 3. The address itself is the module's identity, so GetProcAddress can
// compare handles with ==; 0 stands for the process and 3 for kernel32.dll.
HMODULE Module(int index)
{
    return &g_modules[index];
}

void AddResource(HMODULE module, const std::string &type, WORD id, const std::vector<uint8_t> &bytes)
{
    Lock lock(S().mutex);
    // A second call with the same module, type and id replaces the bytes in the existing entry. An
    // HRSRC found earlier then still points at the entry, but a data pointer from LockResource may
    // no longer be valid.
    g_resources[{module->index, type, id}] = FakeResource{bytes};
}

void SetTempPath(const std::string &text)
{
    Lock lock(S().mutex);
    S().tempPath = text;
}

void SetModulePath(const std::string &path)
{
    Lock lock(S().mutex);
    S().modulePath = path;
}

// A text that is not empty takes precedence over the one from SetTempPath, in GetTempPathA as well
// as GetTempPathW. An empty text brings the narrow one back.
void SetWideTempPath(const std::u16string &text)
{
    Lock lock(S().mutex);
    S().wideTempPath = text;
}

// GetShortPathNameW looks up longPath exactly as given here, case included; a path without an
// entry is its own short path.
void SetShortPath(const std::u16string &longPath, const std::u16string &shortPath)
{
    Lock lock(S().mutex);
    S().shortPaths[longPath] = shortPath;
}

// Converts one UTF-16 unit at a time, so a character stored as a surrogate pair becomes two
// question marks. usedDefault may be null.
std::string ToAnsi(const std::u16string &text, bool *usedDefault)
{
    std::string ansi;
    if (usedDefault)
        *usedDefault = false;
    for (char16_t c : text) {
        if (c <= 0xFF) {
            // Units up to 0xFF keep their value as a single byte, so FromAnsi restores them
            // exactly.
            ansi += static_cast<char>(c);
        } else if (c == 0x0100 || c == 0x0101) {
            // A close match loses the original letter without being reported: U+0100 becomes 'A'
            // and usedDefault stays false. A caller that relies on that flag alone does not notice
            // the change; only converting back and comparing shows it.
            ansi += c == 0x0100 ? 'A' : 'a';
        } else {
            ansi += '?';
            if (usedDefault)
                *usedDefault = true;
        }
    }
    return ansi;
}

std::u16string FromAnsi(const std::string &text)
{
    std::u16string wide;
    // The step through unsigned char matters where char is signed: byte 0xE9 must become U+00E9,
    // while a direct cast would extend the sign and give U+FFE9.
    for (char c : text)
        wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    return wide;
}

// Anything but VER_PLATFORM_WIN32_NT makes the calls that go through WideCallFails fail, hides
// SetFileInformationByHandle from GetProcAddress and switches GetVersionExA to version 4.10.
void SetPlatform(DWORD platformId)
{
    Lock lock(S().mutex);
    S().platform = platformId;
}

void SetProcessorCount(DWORD count)
{
    Lock lock(S().mutex);
    S().processors = count;
}

// Gives an empty string for a code that is not in the table, which FormatMessageA turns into its
// "not found" error. A text added here needs its closing line break, as the others have, and a '%'
// in it counts as an insert.
std::string SystemText(DWORD code)
{
    static const std::map<DWORD, std::string> texts = {
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
        {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
        {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
        {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\r\n"},
        {ERROR_INVALID_DATA, "The data is invalid.\r\n"},
        {ERROR_INVALID_DRIVE, "The system cannot find the drive specified.\r\n"},
        {ERROR_WRITE_PROTECT, "The media is write protected.\r\n"},
        {ERROR_NOT_READY, "The device is not ready.\r\n"},
        {ERROR_CRC, "Data error (cyclic redundancy check).\r\n"},
        {ERROR_SECTOR_NOT_FOUND, "The drive cannot find the sector requested.\r\n"},
        {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
        {ERROR_DRIVE_LOCKED, "The disk is in use or locked by another process.\r\n"},
        {ERROR_WRITE_FAULT, "The system cannot write to the specified device.\r\n"},
        {ERROR_READ_FAULT, "The system cannot read from the specified device.\r\n"},
        {ERROR_WRONG_DISK,
         "The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial Number: %3) into drive %1.\r\n"},
        {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered.\r\n"},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
        {ERROR_MORE_DATA, "More data is available.\r\n"},
        {ERROR_SHARING_VIOLATION,
         "The process cannot access the file because it is being used by another process.\r\n"},
        {ERROR_HANDLE_EOF, "Reached the end of the file.\r\n"},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
        {ERROR_BUFFER_OVERFLOW, "The file name is too long.\r\n"},
        {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
        {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
        {ERROR_RESOURCE_DATA_NOT_FOUND, "The specified image file did not contain a resource section.\r\n"},
        {ERROR_RESOURCE_TYPE_NOT_FOUND, "The specified resource type cannot be found in the image file.\r\n"},
        {ERROR_RESOURCE_NAME_NOT_FOUND, "The specified resource name cannot be found in the image file.\r\n"},
    };
    auto found = texts.find(code);
    return found == texts.end() ? std::string() : found->second;
}

// Returns a copy taken under the lock, so a test can look through it while threads are still being
// created. Attempts that failed through an injected fault are included.
std::vector<ThreadStart> ThreadStarts()
{
    Lock lock(S().mutex);
    return S().threadStarts;
}

int RunningThreads()
{
    Lock lock(S().mutex);
    int running = 0;
    for (FakeHandle *handle : S().handles)
        if (handle->thread) {
            // The lock order is the state mutex first, then the thread's own. Code that holds a
            // thread's mutex must not take the state mutex, or the two could wait for each other.
            std::lock_guard<std::mutex> threadLock(handle->thread->mutex);
            running += handle->thread->done ? 0 : 1;
        }
    return running;
}

void SetRealPauses(bool real)
{
    Lock lock(S().mutex);
    S().realPauses = real;
}

void SetSystemTextOverflows(bool overflows)
{
    Lock lock(S().mutex);
    S().systemTextOverflows = overflows;
}

// Brings the settings and the resources back to their defaults, which makes every HRSRC found
// before invalid. Open handles, mutex names and live allocations are left alone here.
void ResetKernel()
{
    Lock lock(S().mutex);
    g_resources.clear();
    S().tempPath = "/tmp\\";
    S().modulePath = State().modulePath;
    S().wideTempPath.clear();
    S().shortPaths.clear();
    S().platform = VER_PLATFORM_WIN32_NT;
    S().threadStarts.clear();
    S().realPauses = false;
    S().processors = 1;
    S().systemTextOverflows = false;
    S().finalPathKnown = false;
    S().unixLinks = false;
    S().errorMode = 0;
}

} // namespace fake

using namespace fake;

// The module that kernel32.dll is: only looked up, never given resources.
static const int KERNEL32_MODULE = 3;

// Declared here so that GetProcAddress can hand out its address.
extern "C" BOOL WINAPI FakeSetFileInformationByHandle(HANDLE file, int infoClass, LPVOID info, DWORD size);

extern "C" UINT WINAPI SetErrorMode(UINT mode)
{
    Log("SetErrorMode " + Hex(mode));
    Lock lock(S().mutex);
    // Read before the new mode is stored, since callers use the returned value to restore the old
    // mode later.
    UINT previous = S().errorMode;
    S().errorMode = mode;
    return previous;
}

extern "C" HMODULE WINAPI GetModuleHandleA(LPCSTR name)
{
    Log(std::string("GetModuleHandleA ") + (name ? name : "(process)"));
    // The comparison ignores case, so "KERNEL32.DLL" works too. Any other name fails, while a null
    // name means the process itself, module 0.
    if (name && strcasecmp(name, "kernel32.dll") == 0)
        return Module(KERNEL32_MODULE);
    if (name) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return Module(0);
}

extern "C" DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR path, DWORD size)
{
    Log("GetModuleFileNameA " + std::string(module ? std::to_string(module->index) : "(process)"));
    Fault fault = Decide("GetModuleFileNameA");
    if (fault.fail) {
        SetLastError(fault.error);
        return 0;
    }
    Lock lock(S().mutex);
    const std::string &name = S().modulePath;
    // Has to come before the subtraction below: size is unsigned, and 0 - 1 would wrap to a huge
    // count.
    if (size == 0)
        return 0;
    // A path that is too long is cut and still terminated. With "abcdef" and a size of 4, "abc" is
    // written and 3 returned. The module does not matter for the result; it only shows up in the
    // log.
    size_t copied = std::min<size_t>(name.size(), size - 1);
    std::memcpy(path, name.data(), copied);
    path[copied] = '\0';
    return static_cast<DWORD>(copied);
}

// Windows 95 to XP: no function that the program looks up is there; Vista
// and later (SetFinalPathKnown): kernel32's GetFinalPathNameByHandleW.
extern "C" FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name)
{
    Log("GetProcAddress " + std::string(module ? std::to_string(module->index) : "NULL") + " " + name);
    bool known = false;
    {
        Lock lock(S().mutex);
        known = S().finalPathKnown;
    }
    // name is read as text here and in the log line above, so it must be a string and not an
    // ordinal.
    if (known && module == Module(KERNEL32_MODULE) && std::strcmp(name, "GetFinalPathNameByHandleW") == 0)
        return reinterpret_cast<FARPROC>(&FinalPathOfHandle);
    Lock lock(S().mutex);
    // This function needs both its own switch and the NT platform, whereas
    // GetFinalPathNameByHandleW depends on finalPathKnown alone. Whatever matches neither test
    // ends in ERROR_PROC_NOT_FOUND.
    if (module == Module(KERNEL32_MODULE) && std::strcmp(name, "SetFileInformationByHandle") == 0 &&
        S().handleDeleteKnown && S().platform == VER_PLATFORM_WIN32_NT)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void *>(&FakeSetFileInformationByHandle));
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// Follows the Microsoft rules for a full buffer, which differ from those of vsnprintf: the
// terminator is written only if there is room for it. For "abc", a count of 4 stores the text and
// its terminator and returns 3; a count of 3 stores three characters without a terminator and
// still returns 3; a count of 2 stores "ab" and returns -1.
extern "C" int _vsnprintf(char *buffer, size_t count, const char *format, va_list arguments)
{
    va_list again;
    // The measuring pass uses up its argument list, so it works on a copy and leaves the original
    // for the pass that formats.
    va_copy(again, arguments);
    int length = vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::vector<char> text(static_cast<size_t>(length) + 1);
    vsnprintf(text.data(), text.size(), format, arguments);
    size_t kept = std::min(static_cast<size_t>(length) + 1, count);
    memcpy(buffer, text.data(), kept);
    return static_cast<size_t>(length) <= count ? length : -1;
}

extern "C" int WINAPI lstrcmpiW(LPCWSTR first, LPCWSTR second)
{
    // Only A to Z are folded; letters outside ASCII compare by their exact value.
    auto lower = [](WCHAR c) { return c >= 'A' && c <= 'Z' ? static_cast<WCHAR>(c - 'A' + 'a') : c; };
    // Testing the end of first is enough: if second ends earlier, its terminator differs from the
    // current character and stops the loop. "ab" against "ABC" stops at the third position and
    // gives 0 - 'c', a negative result.
    for (; *first && lower(*first) == lower(*second); ++first, ++second)
        ;
    return static_cast<int>(lower(*first)) - static_cast<int>(lower(*second));
}

extern "C" HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type)
{
    // Resource ids travel as small integers inside the name pointer. The id is taken out before
    // the range test further down so that it can be logged; for a real string pointer it is just
    // the low 16 bits.
    WORD id = static_cast<WORD>(reinterpret_cast<UINT_PTR>(name));
    Log("FindResourceA " + std::to_string(module->index) + " " + std::to_string(id) + " " + type);
    Fault fault = Decide("FindResourceA");
    if (fault.fail) {
        SetLastError(fault.error);
        return nullptr;
    }
    if (reinterpret_cast<UINT_PTR>(name) > 0xFFFF) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    Lock lock(S().mutex);
    auto found = g_resources.find({module->index, type, id});
    // The entry's address serves as the HRSRC. Nodes of a std::map do not move, so adding other
    // resources leaves it valid.
    if (found != g_resources.end())
        return &found->second;
    bool typeKnown = false;
    // Reached only when the exact key is missing. The search tells a module without this type from
    // one that has the type but not the id, since the two report different errors.
    for (const auto &entry : g_resources)
        if (std::get<0>(entry.first) == module->index && std::get<1>(entry.first) == type)
            typeKnown = true;
    SetLastError(typeKnown ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

extern "C" DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource)
{
    Log("SizeofResource " + std::to_string(module->index));
    Fault fault = Decide("SizeofResource");
    if (fault.fail) {
        SetLastError(fault.error);
        return 0;
    }
    return static_cast<DWORD>(resource->bytes.size());
}

extern "C" HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource)
{
    Log("LoadResource " + std::to_string(module->index));
    Fault fault = Decide("LoadResource");
    if (fault.fail) {
        SetLastError(fault.error);
        return nullptr;
    }
    // The HGLOBAL is the same pointer as the HRSRC, which is what LockResource relies on when it
    // casts back. Nothing is copied, so there is nothing to release.
    return resource;
}

extern "C" LPVOID WINAPI LockResource(HGLOBAL data)
{
    Log("LockResource");
    // Points into the stored bytes, whose length only SizeofResource tells; no terminator is
    // added.
    return static_cast<FakeResource *>(data)->bytes.data();
}

extern "C" DWORD WINAPI GetTempPathA(DWORD length, LPSTR buffer)
{
    Log("GetTempPathA " + std::to_string(length));
    Fault fault = Decide("GetTempPathA");
    if (fault.fail) {
        SetLastError(fault.error);
        return 0;
    }
    Lock lock(S().mutex);
    // A wide directory is seen here through ToAnsi, so characters without an ANSI form arrive as
    // '?'.
    const std::string text = S().wideTempPath.empty() ? S().tempPath : ToAnsi(S().wideTempPath);
    // The two results count differently. For the default "/tmp\", five characters long, a length
    // of 5 writes nothing and returns 6, the size needed with the terminator; a length of 6 writes
    // the text and returns 5.
    if (text.size() + 1 > length)
        return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

// Copies a wide text with its terminator as the W functions do: the length
// without it, or the size needed when it does not fit.
static DWORD CopyWide(const std::u16string &text, LPWSTR buffer, DWORD length)
{
    if (text.size() + 1 > length)
        return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(text.size());
}

// An injected fault, or the Windows 95 family, which exports the W
// functions as stubs that always fail.
static bool WideCallFails(const std::string &name)
{
    // Asked before the platform is looked at, so a fault planned for this call is also consulted
    // on the Windows 95 family, and its error code wins over ERROR_CALL_NOT_IMPLEMENTED.
    Fault fault = Decide(name);
    Lock lock(S().mutex);
    if (fault.fail || S().platform != VER_PLATFORM_WIN32_NT) {
        SetLastError(fault.fail ? fault.error : ERROR_CALL_NOT_IMPLEMENTED);
        return true;
    }
    return false;
}

// Hands a converted text with its terminator to the caller's buffer of size
// characters: the count written, the count needed for a size of 0, or 0.
template <typename Text>
static int HandConverted(const Text &converted, typename Text::value_type *out, int size)
{
    // Unlike CopyWide, the count includes the terminator on success too. For "abc", a size of 0
    // returns 4 without touching out, a size of 3 fails with 0, and a size of 4 copies everything
    // and returns 4.
    int needed = static_cast<int>(converted.size() + 1);
    if (size == 0)
        return needed;
    if (needed > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // needed counts characters, so it is scaled by the character size; the same code serves char
    // and char16_t.
    std::memcpy(out, converted.c_str(), needed * sizeof(typename Text::value_type));
    return needed;
}

extern "C" DWORD WINAPI GetTempPathW(DWORD length, LPWSTR buffer)
{
    Log("GetTempPathW " + std::to_string(length));
    if (WideCallFails("GetTempPathW"))
        return 0;
    Lock lock(S().mutex);
    return CopyWide(S().wideTempPath.empty() ? FromAnsi(S().tempPath) : S().wideTempPath, buffer, length);
}

extern "C" DWORD WINAPI GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD length)
{
    std::u16string path(longPath);
    Log("GetShortPathNameW " + ToAnsi(path) + " " + std::to_string(length));
    if (WideCallFails("GetShortPathNameW"))
        return 0;
    Lock lock(S().mutex);
    auto found = S().shortPaths.find(path);
    // A path without a registered short form succeeds and comes back unchanged, so the caller
    // cannot tell it from a path that is short already.
    return CopyWide(found == S().shortPaths.end() ? path : found->second, shortPath, length);
}

extern "C" int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideLength, LPSTR text,
                                          int size, LPCCH defaultChar, LPBOOL usedDefaultChar)
{
    Log("WideCharToMultiByte " + std::to_string(codePage) + " " + Hex(flags) + " " +
        std::to_string(wideLength) + " " + std::to_string(size) + (defaultChar ? " default" : ""));
    // Only the ANSI code page, no flags and a terminated input (length -1) are supported; other
    // combinations fail instead of giving a wrong conversion.
    if (codePage != CP_ACP || flags != 0 || wideLength != -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool used = false;
    std::string ansi = ToAnsi(std::u16string(wide), &used);
    // Set before the size is checked, so the flag is already right on the call with size 0 that
    // only asks for the length. The replacement is '?' whatever defaultChar says.
    if (usedDefaultChar)
        *usedDefaultChar = used;
    return HandConverted(ansi, text, size);
}

extern "C" int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH text, int length, LPWSTR wide,
                                          int size)
{
    Log("MultiByteToWideChar " + std::to_string(codePage) + " " + Hex(flags) + " " + std::to_string(length) +
        " " + std::to_string(size));
    if (codePage != CP_ACP || flags != 0 || length != -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return HandConverted(FromAnsi(text), wide, size);
}

extern "C" BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info)
{
    Log("GetVersionExA " + std::to_string(info->dwOSVersionInfoSize));
    Lock lock(S().mutex);
    // The caller must fill in the structure size beforehand, and only an exact match is accepted;
    // on failure the other fields stay untouched.
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Every platform other than NT gets the same answer, version 4.10 build 2222; NT reports 5.1
    // build 2600.
    bool nt = S().platform == VER_PLATFORM_WIN32_NT;
    info->dwMajorVersion = nt ? 5 : 4;
    info->dwMinorVersion = nt ? 1 : 10;
    info->dwBuildNumber = nt ? 2600 : 2222;
    info->dwPlatformId = S().platform;
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    return TRUE;
}

extern "C" DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                                       LPSTR buffer, DWORD size, void *arguments)
{
    Log("FormatMessageA " + Hex(flags) + " " + std::to_string(messageId) + " " + std::to_string(languageId) +
        " " + std::to_string(size) + (source ? " source" : "") + (arguments ? " arguments" : ""));
    std::string text = SystemText(messageId);
    // A text with inserts and nothing to fill them from fails, as on Windows.
    if (!(flags & FORMAT_MESSAGE_IGNORE_INSERTS) && !arguments && text.find('%') != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Must stay ahead of the overflow branch, which divides by the text's length.
    if (text.empty()) {
        SetLastError(317); // the message number was not found
        return 0;
    }
    bool overflows;
    {
        Lock lock(S().mutex);
        overflows = S().systemTextOverflows;
    }
    // Fills the buffer to its last byte with the text repeated and then reports failure. No
    // terminator is written, so a caller that reads the buffer despite the result of 0 runs past
    // its end.
    if (overflows) {
        for (DWORD i = 0; i < size; ++i)
            buffer[i] = text[i % text.size()];
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminator needs room as well, though the count returned on success leaves it out:
    // "Access is denied." with its line break has 19 characters, needs a size of 20 and returns
    // 19.
    if (text.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

extern "C" HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES security, size_t stackSize,
                                      LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                      LPDWORD threadId)
{
    Log("CreateThread " + std::to_string(stackSize) + " " + Hex(flags) + (security ? " security" : ""));
    {
        Lock lock(S().mutex);
        // Recorded ahead of the fault decision so that failed attempts show up in ThreadStarts.
        // The third value tells whether the caller had set *threadId to 0, so it has to be read
        // before the id is written below; it is false for a null pointer.
        S().threadStarts.push_back({stackSize, flags, threadId && *threadId == 0, parameter});
    }
    Fault fault = Decide("CreateThread");
    if (fault.fail) {
        SetLastError(fault.error);
        return nullptr;
    }
    // Shared by the handle, the running thread and anyone waiting, so it lives until the last of
    // them lets go of it.
    auto state = std::make_shared<ThreadState>();
    FakeHandle *handle = NewHandle(FakeHandle::Thread, "thread", -1, 0, 0);
    handle->thread = state;
    if (threadId)
        *threadId = 4242;
    {
        // The new thread cannot report its end before its std::thread is stored.
        std::lock_guard<std::mutex> threadLock(state->mutex);
        // The thread starts at once, whatever the flags and stack size say; these are only logged
        // and recorded. start runs without the mutex held, so RunningThreads and waits with a
        // timeout are not blocked by a long job. Its return value is dropped.
        state->thread = std::thread([state, start, parameter] {
            start(parameter);
            std::lock_guard<std::mutex> done(state->mutex);
            // Set under the mutex and before the notification: a waiter then either sees it when
            // it first checks or is already waiting and gets woken.
            state->done = true;
            state->finished.notify_all();
        });
    }
    return AddHandle(handle);
}

extern "C" void WINAPI GetSystemInfo(LPSYSTEM_INFO info)
{
    Log("GetSystemInfo");
    Lock lock(S().mutex);
    memset(info, 0, sizeof(*info));
    info->dwPageSize = 4096;
    info->dwAllocationGranularity = 65536;
    info->dwNumberOfProcessors = S().processors;
    // One bit per processor: 4 processors give (1 << 4) - 1 = 15. From 32 on all bits are set,
    // because shifting a 32-bit value by its full width is undefined.
    info->dwActiveProcessorMask = S().processors >= 32 ? ~(DWORD_PTR)0 : ((DWORD_PTR)1 << S().processors) - 1;
}

// Enter is logged once the lock is held and Leave before it is let go: the
// log shows every stretch that a section guards as one piece.
extern "C" void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    Log("InitializeCriticalSection");
    // The section owns this mutex until DeleteCriticalSection. A std::mutex is not recursive, so a
    // thread must leave the section before it enters again.
    section->fakeLock = new std::mutex;
}

extern "C" void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section)
{
    static_cast<std::mutex *>(section->fakeLock)->lock();
    Log("EnterCriticalSection");
}

extern "C" void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    Log("LeaveCriticalSection");
    static_cast<std::mutex *>(section->fakeLock)->unlock();
}

extern "C" void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    Log("DeleteCriticalSection");
    // No thread may hold or wait for the section at this point; destroying a locked mutex is
    // undefined.
    delete static_cast<std::mutex *>(section->fakeLock);
    section->fakeLock = nullptr;
}

extern "C" HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name)
{
    Log(std::string("CreateMutexA ") + (initialOwner ? "owned " : "") + (name ? name : "(unnamed)") +
        (security ? " security" : ""));
    Fault fault = Decide("CreateMutexA");
    if (fault.fail) {
        SetLastError(fault.error);
        return nullptr;
    }
    Lock lock(S().mutex);
    std::string key = name ? name : "";
    FakeHandle *handle = NewHandle(FakeHandle::Mutex, key, -1, 0, 0);
    // Must be looked up before the count goes up, or every named mutex would seem to exist
    // already. Unnamed ones are never counted and so never clash.
    bool existed = !key.empty() && S().mutexes.count(key) > 0;
    if (!key.empty())
        ++S().mutexes[key];
    // Success also sets the error code, since callers learn from it whether the name was taken; a
    // value left from an earlier call would mislead them. The handle is valid in both cases.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : NO_ERROR);
    return AddHandle(handle);
}

extern "C" LPVOID WINAPI VirtualAlloc(LPVOID address, size_t size, DWORD allocationType, DWORD protect)
{
    Log("VirtualAlloc " + std::to_string(size) + " " + Hex(allocationType) + " " + Hex(protect) +
        (address ? " at" : ""));
    Fault fault = Decide("VirtualAlloc");
    if (fault.fail) {
        SetLastError(fault.error);
        return nullptr;
    }
    // Pages of 4 KiB, as on x86 Windows; committed memory starts zeroed.
    size_t rounded = (size + 4095) / 4096 * 4096;
    void *block = std::aligned_alloc(4096, rounded);
    std::memset(block, 0, rounded);
    Lock lock(S().mutex);
    S().allocations[block] = rounded;
    return block;
}

extern "C" BOOL WINAPI VirtualFree(LPVOID address, size_t size, DWORD freeType)
{
    Log("VirtualFree " + std::to_string(size) + " " + Hex(freeType));
    Lock lock(S().mutex);
    auto found = S().allocations.find(address);
    // Only the exact address from VirtualAlloc is a key in the table, so a pointer into the middle
    // of a block is refused, as is a size other than 0. A refused block stays allocated and still
    // counts in LiveAllocations.
    if (found == S().allocations.end() || size != 0 || freeType != MEM_RELEASE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Freed before the entry is erased, since erasing invalidates the iterator that holds the
    // address.
    std::free(found->first);
    S().allocations.erase(found);
    return TRUE;
}

// Raises the count without making a handle, as if another process held the name: the next
// CreateMutexA for it reports ERROR_ALREADY_EXISTS.
void fake::HoldMutexElsewhere(const std::string &name)
{
    Lock lock(S().mutex);
    ++S().mutexes[name];
}

// Lists a name once, however many times it was created or held.
std::vector<std::string> fake::MutexNames()
{
    Lock lock(S().mutex);
    std::vector<std::string> names;
    for (const auto &entry : S().mutexes)
        names.push_back(entry.first);
    return names;
}

int fake::LiveAllocations()
{
    Lock lock(S().mutex);
    return static_cast<int>(S().allocations.size());
}

extern "C" HANDLE WINAPI GetCurrentThread(void)
{
    // The fixed pseudo handle for the calling thread. It is in no table, so WaitForSingleObject
    // has to recognise the value itself.
    return (HANDLE)(LONG_PTR)-2;
}

extern "C" DWORD WINAPI GetTickCount(void)
{
    using namespace std::chrono;
    // The cast keeps the low 32 bits, so the value wraps about every 49.7 days. Elapsed time
    // should be taken as an unsigned difference, which stays right across one wrap.
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    // A thread cannot see its own end, so waiting for itself is a plain pause that always times
    // out. By default it returns at once; only SetRealPauses makes it sleep.
    if (object == (HANDLE)(LONG_PTR)-2) {
        Log("WaitForSingleObject self " + std::to_string(milliseconds));
        // The result is not used: an injected fault does not change what this wait returns.
        Decide("WaitForSingleObject self");
        bool real;
        {
            Lock lock(S().mutex);
            real = S().realPauses;
        }
        if (real)
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return WAIT_TIMEOUT;
    }
    Log("WaitForSingleObject thread " + std::to_string(milliseconds));
    std::shared_ptr<ThreadState> state;
    {
        Lock lock(S().mutex);
        FakeHandle *handle = Find(object);
        if (!handle || !handle->thread) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // The shared pointer is copied so that the state lock can be released before the wait.
        // Holding it would block each call the thread makes that needs the same lock, and the
        // thread might never finish.
        state = handle->thread;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    if (milliseconds == INFINITE) {
        // The condition is tested before sleeping and after each wake-up, so a thread that ended
        // earlier returns at once and a spurious wake-up does no harm.
        state->finished.wait(lock, [&] { return state->done; });
        return WAIT_OBJECT_0;
    }
    bool done =
        state->finished.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return state->done; });
    // wait_for gives the condition's last value, so a thread that finishes right at the deadline
    // still counts as done. A timeout of 0 just asks whether it has ended.
    return done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}
