// Files (host files, used under the exact names the program builds), the
// raw volume of drive A:, the VWIN32 device and handle bookkeeping.
#include "FakeState.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace fake
{

// Each handle the program gets is a pointer to a FakeHandle registered in the shared state S();
// calls look it up again with Find, so a closed or made-up value is turned down instead of
// followed. A call that can be made to fail writes its log line, asks Decide for an injected fault
// and only then does its work, so failed calls show in the log too. Host files go through POSIX
// calls, while the volume and VWIN32 transfers both work on the one in-memory floppy. ResetFiles
// brings this state back to its defaults between tests.
static const char VOLUME_NAME[] = "\\\\.\\A:";
static const char VWIN32_NAME[] = "\\\\.\\vwin32";
const char READ_VOLUME[] = "ReadFile volume";
const char VWIN32_READ[] = "DeviceIoControl read";
const char VWIN32_IOCTL[] = "DeviceIoControl ioctl";

// Gives the registered handle or null. The value is only compared with the set and not
// dereferenced, so null, INVALID_HANDLE_VALUE and closed handles all come out as null. Callers
// such as ReadFile call this while they hold the lock, so the mutex has to let one thread take it
// more than once.
FakeHandle *Find(HANDLE handle)
{
    Lock lock(S().mutex);
    FakeHandle *found = static_cast<FakeHandle *>(handle);
    return S().handles.count(found) ? found : nullptr;
}

// Text for the log only. A handle that is already closed is logged as "?", so the log line must be
// built before CloseHandle removes the handle from the set.
static std::string NameOf(HANDLE handle)
{
    FakeHandle *found = Find(handle);
    if (found)
        return found->name;
    return handle == INVALID_HANDLE_VALUE ? "INVALID" : "?";
}

// Releases whatever the last test left open, then restores the defaults. Handles marked
// deleteOnClose are simply closed here; the deletion itself happens only in CloseHandle, so their
// files stay on disk.
void ResetFiles()
{
    Lock lock(S().mutex);
    for (FakeHandle *handle : S().handles) {
        if (handle->fd >= 0)
            close(handle->fd);
        // The thread may still be running, and joining it could block the reset. A std::thread
        // that is destroyed while joinable ends the process, so it is detached.
        if (handle->thread && handle->thread->thread.joinable())
            handle->thread->thread.detach();
        delete handle;
    }
    S().handles.clear();
    S().fileSizeOverride = -1;
    S().drivePresent = true;
    // The floppy must hold exactly FLOPPY_BYTES at all times, because the transfers check their
    // range against that constant and not against the vector's size.
    S().floppy.assign(FLOPPY_BYTES, 0);
    S().vwinRequests.clear();
    S().vwin32Kind = Vwin32Kind::Windows98;
    S().volumeLocked = false;
    S().lockRefusals = 0;
    S().lockRefusalCode = 0;
    S().writeProtected = false;
    S().geometryError = 0;
    S().geometry = DiskGeometry();
    S().mutexes.clear();
    S().drives.clear();
    S().handleDeleteKnown = true;
    S().creationIsLastWrite = false;
    S().deviceOnlyA = false;
    for (const auto &block : S().allocations)
        std::free(block.first);
    S().allocations.clear();
    // munmap needs the length as well as the address, which is why each view is kept with the
    // length it was mapped with.
    for (const auto &view : S().views)
        munmap(const_cast<void *>(view.first), view.second);
    S().views.clear();
}

void SetDiskGeometry(const DiskGeometry &geometry)
{
    Lock lock(S().mutex);
    S().geometry = geometry;
}

void SetGeometryError(DWORD error)
{
    Lock lock(S().mutex);
    S().geometryError = error;
}

// Unbuffered transfers on the volume need sector-aligned buffers, lengths and
// positions, as on Windows.
// Where a flipped read changes the disk's bytes.
static size_t FlipOffset(const Fault &fault, size_t length)
{
    // Callers make sure that length is above 0; with 0 this subtraction would wrap around to a
    // huge offset.
    if (fault.flipAt == FLIP_LAST)
        return length - 1;
    // An offset beyond the transfer falls back to the middle: flipAt 600 in a transfer of 512
    // bytes changes byte 256, while flipAt 511 changes the last one.
    if (fault.flipAt >= 0 && static_cast<size_t>(fault.flipAt) < length)
        return static_cast<size_t>(fault.flipAt);
    return length / 2;
}

// Applies only to handles opened with FILE_FLAG_NO_BUFFERING. A length of 1024 at position 512
// passes if the buffer's address is a multiple of 512 too; a length of 1000 fails, as 1000 % 512
// is 488.
static bool Misaligned(const FakeHandle &handle, const void *buffer, DWORD length)
{
    if (!(handle.flags & FILE_FLAG_NO_BUFFERING))
        return false;
    return reinterpret_cast<uintptr_t>(buffer) % 512 != 0 || length % 512 != 0 || handle.position % 512 != 0;
}

// Builds a handle that nobody can find yet. The caller fills in what else the kind needs, such as
// flags or the host path, and then passes it to AddHandle; until then the caller owns it. An fd of
// -1 means that no host descriptor stands behind it.
FakeHandle *NewHandle(FakeHandle::Kind kind, const std::string &name, int fd, DWORD access, DWORD share)
{
    FakeHandle *handle = new FakeHandle();
    handle->kind = kind;
    handle->name = name;
    handle->fd = fd;
    handle->access = access;
    handle->share = share;
    return handle;
}

// Registers the handle, which from here on belongs to the set until CloseHandle or ResetFiles
// deletes it. The pointer itself is the HANDLE value that the program sees.
HANDLE AddHandle(FakeHandle *handle)
{
    Lock lock(S().mutex);
    S().handles.insert(handle);
    return handle;
}

// Turns a host error into the Windows code. The path is needed only for ENOENT, where Windows
// tells a missing file from a missing folder.
static DWORD ErrorFromErrno(int error, const std::string &path)
{
    switch (error) {
    case ENOENT: {
        size_t slash = path.rfind('/');
        // The slash is kept so that "/x" gives the parent "/" and not an empty name. For
        // "/tmp/a/b.txt" the folder "/tmp/a/" is looked up: if it exists, the file is what is
        // missing, otherwise the path is.
        std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        struct stat info;
        return stat(parent.c_str(), &info) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case ENXIO: // a socket, which no open() opens
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_WRITE_FAULT;
    }
}

// Sharing has to hold both ways: the new access must be allowed by the open handle's share mode,
// and the access already held must be allowed by the new share mode. With a writer open that
// shares reading, a reader that shares only reading still conflicts, by the last test, since it
// does not allow the writer. An access without the generic bits is not checked against the open
// handle's share mode.
static bool Conflicts(const FakeHandle &open, DWORD access, DWORD share)
{
    if ((access & GENERIC_READ) && !(open.share & FILE_SHARE_READ))
        return true;
    if ((access & GENERIC_WRITE) && !(open.share & FILE_SHARE_WRITE))
        return true;
    if ((open.access & GENERIC_READ) && !(share & FILE_SHARE_READ))
        return true;
    if ((open.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE))
        return true;
    return false;
}

void SetVwin32Kind(Vwin32Kind kind)
{
    Lock lock(S().mutex);
    S().vwin32Kind = kind;
}

// Replaces any refusals still pending. CarryOutDosIoctl uses one up for each lock request that
// gets that far and puts the code in AX; once the count is 0, locks succeed again.
void RefuseLock(int times, WORD code)
{
    Lock lock(S().mutex);
    S().lockRefusals = times;
    S().lockRefusalCode = code;
}

bool VolumeLocked()
{
    Lock lock(S().mutex);
    return S().volumeLocked;
}

// Consulted by the VWIN32 writes in CarryOutDiskIo, and there only after the check that the volume
// is locked.
void SetWriteProtected(bool writeProtected)
{
    Lock lock(S().mutex);
    S().writeProtected = writeProtected;
}

void SetDrivePresent(bool present)
{
    Lock lock(S().mutex);
    S().drivePresent = present;
}

// Returns a copy, so a test can compare it at leisure while the program goes on writing.
std::vector<uint8_t> Floppy()
{
    Lock lock(S().mutex);
    return S().floppy;
}

void FillFloppy(uint8_t value)
{
    Lock lock(S().mutex);
    S().floppy.assign(FLOPPY_BYTES, value);
}

void SwapFloppy(std::vector<uint8_t> &outside)
{
    Lock lock(S().mutex);
    // Brings the incoming disk to the full size before the swap, which keeps the floppy's fixed
    // length. An empty vector thus acts as a disk full of zeros, and one that is too long is cut.
    outside.resize(FLOPPY_BYTES);
    S().floppy.swap(outside);
}

std::vector<VwinRequest> VwinRequests()
{
    Lock lock(S().mutex);
    return S().vwinRequests;
}

// A negative value switches the override off. Only GetFileSize looks at it; reads, mappings and
// GetFileInformationByHandle keep to the real size.
void OverrideFileSize(long long size)
{
    Lock lock(S().mutex);
    S().fileSizeOverride = size;
}

// The letter is stored in upper case, as the lookups convert theirs too. Mapping a letter again
// replaces its folder and serial.
void MapDrive(char letter, const std::string &hostFolder, DWORD serial)
{
    Lock lock(S().mutex);
    S().drives[static_cast<char>(toupper(letter))] = State::MappedDrive{hostFolder, serial};
}

void SetCreationTimeIsLastWrite(bool lastWrite)
{
    Lock lock(S().mutex);
    S().creationIsLastWrite = lastWrite;
}

void MapDeviceOnlyDriveA(DWORD serial)
{
    Lock lock(S().mutex);
    S().deviceOnlyA = true;
    S().deviceOnlySerial = serial;
}

void SetHandleDeleteKnown(bool known)
{
    Lock lock(S().mutex);
    S().handleDeleteKnown = known;
}

// The host path of a name on a mapped drive letter, with the drive's
// serial; any other name is its own host path. FALSE: the letter is A:'s
// and the drive holds no disk.
static bool HostName(const std::string &name, std::string *host, const State::MappedDrive **drive)
{
    *host = name;
    *drive = nullptr;
    // Skips a four-character prefix, so that at is the index of the drive letter: 0 in "L:\x" and
    // 4 in "\\?\L:\x".
    size_t at = name.compare(0, 4, "\\\\?\\") == 0 || name.compare(0, 4, "\\\\.\\") == 0 ? 4 : 0;
    // A mapped name needs the letter, the colon and a backslash. The raw volume "\\.\A:" has 6
    // characters, fewer than the 4 + 3 needed, and so stays as it is.
    if (name.size() < at + 3 || name[at + 1] != ':' || name[at + 2] != '\\')
        return true;
    auto found = S().drives.find(static_cast<char>(toupper(name[at])));
    if (found == S().drives.end())
        return true;
    // This comes after the lookup, so only a mapped A: can be not ready; on an unmapped A: the
    // name has already been returned unchanged.
    if (found->first == 'A' && !S().drivePresent)
        return false;
    // With L: mapped to /tmp/x, "L:\a\b.txt" becomes "/tmp/x/a/b.txt". The root "L:\" becomes
    // "/tmp/x/" with a slash at its end, which MappedFinalPath strips again.
    std::string rest = name.substr(at + 3);
    for (char &c : rest)
        if (c == '\\')
            c = '/';
    *host = found->second.folder + "/" + rest;
    *drive = &found->second;
    return true;
}

// HostName for the calls that take a name: FALSE after setting the error.
static bool HostNameOf(const std::string &name, std::string *host)
{
    const State::MappedDrive *drive = nullptr;
    if (HostName(name, host, &drive))
        return true;
    SetLastError(ERROR_NOT_READY);
    return false;
}

int OpenHandleCount()
{
    Lock lock(S().mutex);
    return static_cast<int>(S().handles.size());
}

std::vector<std::string> OpenHandleNames()
{
    Lock lock(S().mutex);
    std::vector<std::string> names;
    for (FakeHandle *handle : S().handles)
        names.push_back(handle->name);
    return names;
}

} // namespace fake

using namespace fake;

extern "C" HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD shareMode,
                                     LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                     HANDLE templateFile)
{
    Log("CreateFileA " + std::string(name) + " " + Hex(access) + " " + Hex(shareMode) + " " +
        Hex(disposition) + " " + Hex(flags) + (security ? " security" : "") +
        (templateFile ? " template" : ""));
    Fault fault = Decide("CreateFileA");
    if (fault.fail) {
        SetLastError(fault.error);
        return INVALID_HANDLE_VALUE;
    }

    Lock lock(S().mutex);
    // The two device names are matched exactly and before the drive letters are looked at, so no
    // mapping can take their place.
    if (std::strcmp(name, VOLUME_NAME) == 0) {
        if (!S().drivePresent) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        FakeHandle *volume = NewHandle(FakeHandle::Volume, name, -1, access, shareMode);
        // Only volume handles keep the flags; Misaligned reads them on each transfer.
        volume->flags = flags;
        return AddHandle(volume);
    }
    // The VWIN32 device exists only while the platform is not the NT family, so a program can tell
    // the families apart by this open failing.
    if (std::strcmp(name, VWIN32_NAME) == 0) {
        if (S().platform == VER_PLATFORM_WIN32_NT) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        return AddHandle(NewHandle(FakeHandle::Vwin32, name, -1, access, shareMode));
    }

    std::string host;
    const State::MappedDrive *drive = nullptr;
    if (!HostName(name, &host, &drive)) {
        SetLastError(ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
    }
    // Sharing is judged between file handles opened under the same text, before the host file is
    // touched. CREATE_ALWAYS would otherwise truncate a file that the caller is then refused.
    for (FakeHandle *open : S().handles)
        if (open->kind == FakeHandle::File && open->name == name && Conflicts(*open, access, shareMode)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    // An access with neither generic bit, such as 0 or DELETE alone, opens the file read-only on
    // the host. That is enough for fstat and fchmod, and ReadFile still refuses it, as it checks
    // the access that was asked for.
    int mode = (access & GENERIC_READ) && (access & GENERIC_WRITE) ? O_RDWR
               : (access & GENERIC_WRITE)                          ? O_WRONLY
                                                                   : O_RDONLY;
    // The other dispositions add nothing to the mode, so for them a missing file fails with ENOENT
    // and is not created.
    if (disposition == CREATE_ALWAYS)
        mode |= O_CREAT | O_TRUNC;
    // As on Windows, a name that is there, a link included, is never opened.
    if (disposition == CREATE_NEW)
        mode |= O_CREAT | O_EXCL;
    // Non-blocking, so that a FIFO opens at once, as under Wine.
    int fd = open(host.c_str(), mode | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        // EEXIST can come up here through O_EXCL and has its own Windows code, which
        // ErrorFromErrno does not know.
        SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : ErrorFromErrno(errno, host));
        return INVALID_HANDLE_VALUE;
    }
    // The handle keeps both names: the program's own for sharing checks and the log, and the
    // host's for deletion at close and for the final path.
    FakeHandle *file = NewHandle(FakeHandle::File, name, fd, access, shareMode);
    file->host = host;
    file->mapped = drive != nullptr;
    file->serial = drive ? drive->serial : 0;
    return AddHandle(file);
}

extern "C" BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                                LPOVERLAPPED overlapped)
{
    // This early lookup serves the log line and the choice of the name to count under: volume
    // reads are counted as READ_VOLUME, so faults on them do not shift the numbering of file
    // reads.
    FakeHandle *found = Find(file);
    bool volume = found && found->kind == FakeHandle::Volume;
    Log("ReadFile " + NameOf(file) + " " + std::to_string(toRead) +
        (volume ? " at " + std::to_string(found->position) : "") + (overlapped ? " overlapped" : ""));
    *read = 0;
    Fault fault = Decide(volume ? READ_VOLUME : "ReadFile");
    // A failure with afterData goes on, so that the disk's bytes reach the buffer first. On a
    // plain file the option has no effect and the call fails here.
    if (fault.fail && !(volume && fault.afterData)) {
        SetLastError(fault.error);
        return FALSE;
    }
    Lock lock(S().mutex);
    // Looked up again under the lock, because another thread may have closed the handle since the
    // first lookup.
    FakeHandle *handle = Find(file);
    if (!handle || (handle->kind != FakeHandle::File && handle->kind != FakeHandle::Volume) ||
        !(handle->access & GENERIC_READ)) {
        SetLastError(handle ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD wanted = toRead;
    // A short count can only lower the request. The default of -1 leaves it alone, and a count
    // equal to or above toRead changes nothing.
    if (fault.shortCount >= 0 && static_cast<DWORD>(fault.shortCount) < wanted)
        wanted = static_cast<DWORD>(fault.shortCount);
    if (handle->kind == FakeHandle::Volume) {
        // Tests the length the program asked for, not the shortened one. A short count of 100
        // therefore succeeds but leaves the position at 100, and the next unbuffered transfer is
        // refused until SetFilePointer moves to a multiple of 512.
        if (Misaligned(*handle, buffer, toRead)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // At the end of the disk a read succeeds with 0 bytes. Closer to it the read is cut: 1024
        // bytes at 1474048 become 512. Testing the position first keeps the subtraction from
        // wrapping.
        if (handle->position >= FLOPPY_BYTES)
            wanted = 0;
        else if (handle->position + wanted > FLOPPY_BYTES)
            wanted = static_cast<DWORD>(FLOPPY_BYTES - handle->position);
        uint8_t *bytes = static_cast<uint8_t *>(buffer);
        // A lost read leaves the caller's buffer as it was, yet reports the full count and moves
        // the position.
        if (!fault.lose)
            std::memcpy(bytes, S().floppy.data() + handle->position, wanted);
        if (fault.flip && wanted > 0)
            bytes[FlipOffset(fault, wanted)] ^= 0x01;
        handle->position += wanted;
        // Only a failure with afterData gets this far. The buffer is filled and the position has
        // moved, but the count stays 0, so a program that ignores the result sees plausible data.
        if (fault.fail) {
            SetLastError(fault.error);
            return FALSE;
        }
        *read = wanted;
        return TRUE;
    }
    // The position is kept in the handle and passed along each time, so the descriptor's own
    // offset does not matter. A pipe cannot be read at an offset and ends in the read fault below.
    ssize_t got = pread(handle->fd, buffer, wanted, static_cast<off_t>(handle->position));
    if (got < 0) {
        SetLastError(ERROR_READ_FAULT);
        return FALSE;
    }
    handle->position += static_cast<uint64_t>(got);
    *read = static_cast<DWORD>(got);
    return TRUE;
}

extern "C" BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                                 LPOVERLAPPED overlapped)
{
    FakeHandle *handle = Find(file);
    Log("WriteFile " + NameOf(file) + " " + std::to_string(toWrite) +
        (handle ? " at " + std::to_string(handle->position) : "") + (overlapped ? " overlapped" : ""));
    *written = 0;
    Fault fault = Decide("WriteFile");
    if (fault.fail) {
        SetLastError(fault.error);
        return FALSE;
    }
    Lock lock(S().mutex);
    // The pointer from before the lock served only the log line and may be stale by now.
    handle = Find(file);
    if (!handle || (handle->kind != FakeHandle::File && handle->kind != FakeHandle::Volume)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(handle->access & GENERIC_WRITE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD count = toWrite;
    if (fault.shortCount >= 0 && static_cast<DWORD>(fault.shortCount) < count)
        count = static_cast<DWORD>(fault.shortCount);
    if (handle->kind == FakeHandle::Volume) {
        if (Misaligned(*handle, buffer, toWrite)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Unlike a read, a write that starts at the end of the disk fails. One that starts before
        // the end and runs over it is cut to what fits and succeeds with the smaller count.
        if (handle->position >= FLOPPY_BYTES) {
            SetLastError(ERROR_WRITE_FAULT);
            return FALSE;
        }
        if (handle->position + count > FLOPPY_BYTES)
            count = static_cast<DWORD>(FLOPPY_BYTES - handle->position);
        // A lost write reports success and moves the position while the disk keeps its old bytes,
        // so only reading back reveals it.
        if (!fault.lose)
            std::memcpy(S().floppy.data() + handle->position, buffer, count);
    } else {
        ssize_t put = pwrite(handle->fd, buffer, count, static_cast<off_t>(handle->position));
        if (put < 0) {
            SetLastError(ErrorFromErrno(errno, handle->name));
            return FALSE;
        }
        // The host may take fewer bytes than asked, and the caller is told that smaller number.
        count = static_cast<DWORD>(put);
    }
    handle->position += count;
    *written = count;
    return TRUE;
}

extern "C" DWORD WINAPI GetFileSize(HANDLE file, LPDWORD sizeHigh)
{
    Log("GetFileSize " + NameOf(file) + (sizeHigh ? " high" : ""));
    Fault fault = Decide("GetFileSize");
    if (fault.fail) {
        SetLastError(fault.error);
        return INVALID_FILE_SIZE;
    }
    Lock lock(S().mutex);
    FakeHandle *handle = Find(file);
    struct stat info;
    // Only host files have a size here; a volume handle is turned down as invalid.
    if (!handle || handle->kind != FakeHandle::File || fstat(handle->fd, &info) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    uint64_t size = static_cast<uint64_t>(info.st_size);
    // The override replaces the whole 64-bit size before it is split. 5368709120 bytes (5 GiB)
    // come out as 1 in the high part and 1073741824 in the low part.
    if (S().fileSizeOverride >= 0)
        size = static_cast<uint64_t>(S().fileSizeOverride);
    if (sizeHigh)
        *sizeHigh = static_cast<DWORD>(size >> 32);
    return static_cast<DWORD>(size);
}

// Sets the position that the next ReadFile or WriteFile starts from. Only absolute moves from the
// beginning are supported.
extern "C" DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method)
{
    Log("SetFilePointer " + NameOf(file) + " " + std::to_string(distance) + " " + std::to_string(method) +
        (distanceHigh ? " high" : ""));
    Fault fault = Decide("SetFilePointer");
    if (fault.fail) {
        SetLastError(fault.error);
        return INVALID_SET_FILE_POINTER;
    }
    Lock lock(S().mutex);
    FakeHandle *handle = Find(file);
    if (!handle || (handle->kind != FakeHandle::File && handle->kind != FakeHandle::Volume)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    // The high part is taken when it is 0: no fake file reaches 2 GiB.
    if (method != FILE_BEGIN || distance < 0 || (distanceHigh && *distanceHigh != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // The end of the file or disk is not checked here; a position beyond it shows its effect in
    // the next transfer.
    handle->position = static_cast<uint64_t>(distance);
    return static_cast<DWORD>(distance);
}

extern "C" BOOL WINAPI CloseHandle(HANDLE object)
{
    Log("CloseHandle " + NameOf(object));
    // An injected failure is only reported at the end: the handle is closed all the same, so a
    // test of a failing close leaks nothing.
    Fault fault = Decide("CloseHandle");
    FakeHandle *handle;
    {
        Lock lock(S().mutex);
        handle = Find(object);
        if (!handle) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Once erased under the lock, the handle can no longer be found by another call, so the
        // rest can be taken apart without holding the lock.
        S().handles.erase(handle);
        // The map counts the holders of each mutex name. With a count of 2, this close leaves 1
        // and the name stays; at 0 the name goes.
        if (handle->kind == FakeHandle::Mutex && --S().mutexes[handle->name] <= 0)
            S().mutexes.erase(handle->name);
    }
    // The thread's own lock is taken only after the fake's: never the other way.
    if (handle->deleteOnClose) {
        // The file that the handle holds, under the name it was opened by.
        struct stat held, named;
        // Deletes only if the name still leads to the very file that is held, by device and inode.
        // If the file was renamed and another took its name, or if the name is a link, nothing is
        // removed. The descriptor must still be open here, so this comes before close.
        if (fstat(handle->fd, &held) == 0 && lstat(handle->host.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            unlink(handle->host.c_str());
    }
    if (handle->fd >= 0)
        close(handle->fd);
    // A finished thread is joined, which returns at once. One still running is detached, as
    // joining would make CloseHandle wait for it, or for itself if the thread closes its own
    // handle.
    if (handle->thread) {
        std::unique_lock<std::mutex> threadLock(handle->thread->mutex);
        bool done = handle->thread->done;
        threadLock.unlock();
        if (handle->thread->thread.joinable()) {
            if (done)
                handle->thread->thread.join();
            else
                handle->thread->thread.detach();
        }
    }
    delete handle;
    if (fault.fail) {
        SetLastError(fault.error);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI DeleteFileA(LPCSTR name)
{
    Log("DeleteFileA " + std::string(name));
    Fault fault = Decide("DeleteFileA");
    if (fault.fail) {
        SetLastError(fault.error);
        return FALSE;
    }
    Lock lock(S().mutex);
    // Any file handle open under this name blocks the deletion, whatever its share mode. Mapping
    // handles are of another kind and do not count.
    for (FakeHandle *open : S().handles)
        if (open->kind == FakeHandle::File && open->name == name) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
    std::string host;
    if (!HostNameOf(name, &host))
        return FALSE;
    // unlink removes a link itself and not its target, and it fails on a folder.
    if (unlink(host.c_str()) != 0) {
        SetLastError(ErrorFromErrno(errno, host));
        return FALSE;
    }
    return TRUE;
}

// Attributes as Windows Vista and later give them: a symbolic link is a
// reparse point with its own attributes, and a file without write permission
// is read-only.
static DWORD AttributesOf(const struct stat &info, bool link)
{
    // The attributes are added up from the mode bits. Whether it is a link is passed in by the
    // caller, since a stat that followed the link no longer shows it.
    DWORD attributes = 0;
    if (link)
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (S_ISDIR(info.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (!(info.st_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it is given just when nothing else is
    // set.
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

extern "C" DWORD WINAPI GetFileAttributesA(LPCSTR name)
{
    Log("GetFileAttributesA " + std::string(name));
    Fault fault = Decide("GetFileAttributesA");
    struct stat info;
    std::string host;
    if (!fault.fail && !HostNameOf(name, &host))
        return INVALID_FILE_ATTRIBUTES;
    // With an injected failure lstat is not reached, so errno is read only after a real failure.
    if (fault.fail || lstat(host.c_str(), &info) != 0) {
        SetLastError(fault.fail ? fault.error : ErrorFromErrno(errno, host));
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat target;
    Lock lock(S().mutex);
    if (S_ISLNK(info.st_mode) && S().unixLinks && stat(name, &target) == 0)
        return AttributesOf(target, false);
    return AttributesOf(info, S_ISLNK(info.st_mode));
}

extern "C" BOOL WINAPI SetFileAttributesA(LPCSTR name, DWORD attributes)
{
    Log("SetFileAttributesA " + std::string(name) + " " + Hex(attributes));
    Fault fault = Decide("SetFileAttributesA");
    struct stat info;
    std::string host;
    if (!fault.fail && !HostNameOf(name, &host))
        return FALSE;
    if (fault.fail || lstat(host.c_str(), &info) != 0) {
        SetLastError(fault.fail ? fault.error : ErrorFromErrno(errno, host));
        return FALSE;
    }
    // Read-only takes the write permission from everyone, and clearing it gives it back to the
    // owner alone: 0666 becomes 0444 and then 0644. Other attributes are ignored.
    mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (info.st_mode & ~0222) : (info.st_mode | S_IWUSR);
    // chmod would follow a link and change its target, so for a link the call succeeds without
    // changing anything. The mask drops the file type bits that st_mode also carries.
    if (!S_ISLNK(info.st_mode) && chmod(host.c_str(), mode & 07777) != 0) {
        SetLastError(ErrorFromErrno(errno, host));
        return FALSE;
    }
    return TRUE;
}

// The path of a file on a mapped drive letter as Wine gives it: under the
// first letter whose folder holds it, "\\\\?\\L:\\rest"; empty for any other.
static std::string MappedFinalPath(const FakeHandle &handle)
{
    if (!handle.mapped)
        return "";
    std::string host = handle.host;
    // A drive's root was opened with a slash at its end, which would keep it from matching its
    // folder. A lone "/" is kept.
    while (host.size() > 1 && host.back() == '/')
        host.pop_back();
    for (const auto &drive : S().drives) {
        const std::string &folder = drive.second.folder;
        // The character after the folder must be a slash or the end, so that the folder /tmp/a
        // does not claim /tmp/ab/x.
        if (host.compare(0, folder.size(), folder) != 0 ||
            (host.size() > folder.size() && host[folder.size()] != '/'))
            continue;
        std::string rest = host.substr(folder.size());
        for (char &c : rest)
            if (c == '/')
                c = '\\';
        // rest either starts with a backslash or is empty. With C: mapped to /tmp/a, the file
        // /tmp/a/b/c.txt gives "\\?\C:\b\c.txt" and the folder itself gives "\\?\C:\".
        std::string final = std::string("\\\\?\\") + drive.first + ":" + (rest.empty() ? "\\" : rest);
        return final;
    }
    return "";
}

DWORD WINAPI fake::FinalPathOfHandle(HANDLE file, LPWSTR path, DWORD length, DWORD flags)
{
    Log("GetFinalPathNameByHandleW " + NameOf(file) + " " + std::to_string(length) + " " + Hex(flags));
    Fault fault = Decide("GetFinalPathNameByHandleW");
    Lock lock(S().mutex);
    FakeHandle *handle = Find(file);
    char resolved[PATH_MAX];
    // The entry in /proc/self/fd leads to what the descriptor really has open, so realpath gives a
    // path with every link resolved, even if the file was opened through one. Devices without a
    // descriptor are refused.
    if (fault.fail || !handle || handle->fd < 0 ||
        realpath(("/proc/self/fd/" + std::to_string(handle->fd)).c_str(), resolved) == nullptr) {
        SetLastError(fault.fail ? fault.error : ERROR_INVALID_HANDLE);
        return 0;
    }
    std::string mapped = MappedFinalPath(*handle);
    std::u16string text = FromAnsi(mapped.empty() ? std::string("\\\\?\\") + resolved : mapped);
    // Too small a buffer: the length it needs, with the terminator.
    if (text.size() + 1 > length)
        return static_cast<DWORD>(text.size() + 1);
    std::copy(text.begin(), text.end(), path);
    path[text.size()] = 0;
    // The terminator is not counted on success, but it is in the length asked for above. A text of
    // 10 characters returns 11 for a buffer of 10, and 10 for a buffer of 11, so a result below
    // the buffer's length means success.
    return static_cast<DWORD>(text.size());
}

extern "C" BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info)
{
    Log("GetFileInformationByHandle " + NameOf(file));
    Fault fault = Decide("GetFileInformationByHandle");
    Lock lock(S().mutex);
    FakeHandle *handle = Find(file);
    struct stat host;
    if (fault.fail || !handle || handle->fd < 0 || fstat(handle->fd, &host) != 0) {
        SetLastError(fault.fail ? fault.error : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Fields not set below, the last write time among them, read as 0.
    std::memset(info, 0, sizeof(*info));
    // The descriptor refers to the opened target and not to a link, so no reparse point is
    // reported.
    info->dwFileAttributes = AttributesOf(host, false);
    // The birth time where the host keeps one: unlike the change time it
    // stays through writes and renames, as a creation time does.
    uint64_t created = static_cast<uint64_t>(host.st_ctime) * 10000000u;
    // Times are counted in units of 100 nanoseconds, so a second is 10000000 of them. statx may
    // succeed without a birth time, so its mask is checked as well; otherwise the change time set
    // above stays.
    struct statx birth;
    if (statx(handle->fd, "", AT_EMPTY_PATH, STATX_BTIME, &birth) == 0 && (birth.stx_mask & STATX_BTIME))
        created = static_cast<uint64_t>(birth.stx_btime.tv_sec) * 10000000u + birth.stx_btime.tv_nsec / 100;
    // As Wine 8 gives it, where asked: the last write's time.
    if (S().creationIsLastWrite)
        created = (static_cast<uint64_t>(host.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
                  static_cast<uint64_t>(host.st_mtim.tv_nsec) / 100;
    info->ftCreationTime.dwLowDateTime = static_cast<DWORD>(created);
    info->ftCreationTime.dwHighDateTime = static_cast<DWORD>(created >> 32);
    // The serial and the file index together identify a file, so two names for one file can be
    // recognised. Unmapped files use the host's device number as their serial.
    info->dwVolumeSerialNumber = handle->mapped ? handle->serial : static_cast<DWORD>(host.st_dev);
    info->nFileSizeLow = static_cast<DWORD>(host.st_size);
    info->nNumberOfLinks = static_cast<DWORD>(host.st_nlink);
    // The 64-bit inode number is split over the two halves and must be compared in both.
    info->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(host.st_ino) >> 32);
    info->nFileIndexLow = static_cast<DWORD>(host.st_ino);
    return TRUE;
}

extern "C" DWORD WINAPI GetFileType(HANDLE file)
{
    Log("GetFileType " + NameOf(file));
    Lock lock(S().mutex);
    FakeHandle *handle = Find(file);
    struct stat host;
    // Volume and VWIN32 handles have no descriptor and so end up here as invalid.
    if (!handle || handle->fd < 0 || fstat(handle->fd, &host) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    if (S_ISCHR(host.st_mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(host.st_mode) || S_ISSOCK(host.st_mode))
        return FILE_TYPE_PIPE;
    // Whatever is neither a character device, a pipe nor a socket counts as disk, folders
    // included.
    return FILE_TYPE_DISK;
}

extern "C" BOOL WINAPI GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize,
                                             LPDWORD serial, LPDWORD maximumComponentLength, LPDWORD flags,
                                             LPSTR fileSystemName, DWORD fileSystemNameSize)
{
    Log("GetVolumeInformationA " + std::string(root));
    Fault fault = Decide("GetVolumeInformationA");
    if (fault.fail) {
        SetLastError(fault.error);
        return FALSE;
    }
    Lock lock(S().mutex);
    std::string host;
    const State::MappedDrive *drive = nullptr;
    if (!HostName(root, &host, &drive)) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    // Declared out here because drive may point to it until the end of the call.
    State::MappedDrive deviceOnly{"", S().deviceOnlySerial};
    // A mapped A: takes precedence; the device-only serial is used only when no mapping was found.
    if (!drive && S().deviceOnlyA && toupper(root[0]) == 'A' && std::strcmp(root + 1, ":\\") == 0)
        drive = &deviceOnly;
    // Only a bare root such as "L:\" is accepted. A folder on the drive, or the root with the
    // "\\?\" prefix, is longer than 3 characters and fails.
    if (!drive || std::strlen(root) != 3) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // Each output is optional. The names are returned empty, so the serial is the only answer that
    // depends on the drive.
    if (volumeName && volumeNameSize > 0)
        volumeName[0] = '\0';
    if (fileSystemName && fileSystemNameSize > 0)
        fileSystemName[0] = '\0';
    if (serial)
        *serial = drive->serial;
    if (maximumComponentLength)
        *maximumComponentLength = 255;
    if (flags)
        *flags = 0;
    return TRUE;
}

extern "C" UINT WINAPI GetDriveTypeA(LPCSTR root)
{
    Log("GetDriveTypeA " + std::string(root));
    Lock lock(S().mutex);
    if (std::strlen(root) != 3 || root[1] != ':' || root[2] != '\\')
        return DRIVE_NO_ROOT_DIR;
    char letter = static_cast<char>(toupper(root[0]));
    // Only the mapping counts, not whether a disk is in: a mapped A: is called removable even
    // while it is empty.
    if (!S().drives.count(letter))
        return DRIVE_NO_ROOT_DIR;
    return letter == 'A' ? DRIVE_REMOVABLE : DRIVE_FIXED;
}

// SetFileInformationByHandle, found through GetProcAddress only: FileBasicInfo
// (0) sets the read-only attribute, FileDispositionInfo (4) marks the file
// for deletion at the handle's close, and fails on a read-only file, as
// Windows does.
extern "C" BOOL WINAPI FakeSetFileInformationByHandle(HANDLE file, int infoClass, LPVOID info, DWORD size)
{
    Log("SetFileInformationByHandle " + NameOf(file) + " " + std::to_string(infoClass) + " " +
        std::to_string(size));
    Fault fault = Decide("SetFileInformationByHandle");
    if (fault.fail) {
        SetLastError(fault.error);
        return FALSE;
    }
    Lock lock(S().mutex);
    FakeHandle *handle = Find(file);
    struct stat host;
    if (!handle || handle->kind != FakeHandle::File || fstat(handle->fd, &host) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (infoClass == 0 && size == 40) {
        // This right must have been asked for by name when the file was opened; GENERIC_WRITE does
        // not stand in for it here.
        if (!(handle->access & FILE_WRITE_ATTRIBUTES)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        DWORD attributes;
        // The attributes follow four 64-bit times and so start at byte 32. The times are ignored.
        std::memcpy(&attributes, static_cast<uint8_t *>(info) + 32, 4);
        mode_t mode =
            (attributes & FILE_ATTRIBUTE_READONLY) ? (host.st_mode & ~0222) : (host.st_mode | S_IWUSR);
        fchmod(handle->fd, mode & 07777);
        return TRUE;
    }
    if (infoClass == 4 && size == 1) {
        // The permission is read afresh from the host file, so a read-only file can be marked once
        // its attribute has been cleared, also through this same handle.
        if (!(handle->access & DELETE) || !(host.st_mode & S_IWUSR)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // Nothing is deleted yet: CloseHandle does that. A value of 0 takes an earlier mark back.
        handle->deleteOnClose = *static_cast<uint8_t *>(info) != 0;
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// Carries out interrupt 21h function 7305h from the register block, in the
// mode that SI gives. On a 64-bit host the records hold only the low 32 bits
// of each address; they are resolved against the block's own address (all of
// them live on one stack, or in one of the program's allocations nearby).
static uint8_t *Resolve(const uint8_t *block, DWORD low)
{
    const uintptr_t self = reinterpret_cast<uintptr_t>(block);
    // Puts the high half of the block's address in front of the low half. A block at 7FFC12345678h
    // and low bits of 12340000h give 7FFC12340000h.
    const uintptr_t address = (self & ~static_cast<uintptr_t>(0xFFFFFFFFu)) | low;
    // Known allocations are tried first, as their high half may differ from the block's. Only the
    // low halves are compared, and the offset found is added to the allocation's full address.
    for (const auto &allocation : S().allocations) {
        uintptr_t start = reinterpret_cast<uintptr_t>(allocation.first);
        if ((start & 0xFFFFFFFFu) <= low && low < (start & 0xFFFFFFFFu) + allocation.second)
            return reinterpret_cast<uint8_t *>(start + (low - (start & 0xFFFFFFFFu)));
    }
    // A guess further than 8 MiB from the block is refused, so a wrong address gives null and not
    // a wild access. The example above is 5678h, or 22136, bytes away and passes.
    uintptr_t distance = address > self ? address - self : self - address;
    return distance < (8u << 20) ? reinterpret_cast<uint8_t *>(address) : nullptr;
}

// The request as the program sent it, for the tests to look at.
static VwinRequest RecordOf(DWORD code, const uint8_t *block)
{
    VwinRequest request;
    request.code = code;
    // The block is seven 32-bit registers, 28 bytes. It is copied before the request is carried
    // out, as the results overwrite it.
    std::memcpy(request.registers, block, 28);
    std::memset(request.diskio, 0, sizeof(request.diskio));
    request.diskioResolved = false;
    return request;
}

// The failures of a transfer, as MS-DOS codes: 7305h gives them in AX,
// interrupts 25h and 26h give the driver's code in AL.
struct DiskIoCodes {
    DWORD invalid, refused, general, notReady, writeProtected, sectorNotFound;
};
// The values stand in the order of the fields. A drive without a disk thus gives 15h through 7305h
// and 02h through the interrupts.
static const DiskIoCodes FUNCTION_7305_CODES = {0x01, 0x05, 0x1F, 0x15, 0x13, 0x1B};
static const DiskIoCodes INTERRUPT_CODES = {0x01, 0x0C, 0x0C, 0x02, 0x00, 0x08};

// SI of 7305h: 0 reads; a write sets bit 0 and at most one type in bits 13-15
// (2000h FAT, 4000h directory, 6000h file data).
static bool KnownDiskIoMode(DWORD esi)
{
    // A type without the write bit, such as 2000h, is refused, and so is a write with two types.
    return esi == 0 || esi == 1 || esi == 0x2001 || esi == 0x4001 || esi == 0x6001;
}

// Carries out 7305h (code 6) or interrupt 25h/26h (codes 2 and 3) from the
// register block.
static void CarryOutDiskIo(DWORD code, uint8_t *block, const Fault &fault)
{
    // Works on a copy of the registers: flags and eax below refer into it, and the program sees
    // the results only when the copy goes back at the end. In this block reg[0] is EBX, reg[1]
    // EDX, reg[2] ECX, reg[3] EAX, reg[5] ESI and reg[6] the flags.
    DWORD reg[7];
    std::memcpy(reg, block, sizeof(reg));
    VwinRequest request = RecordOf(code, block);

    DWORD &flags = reg[6];
    DWORD &eax = reg[3];
    uint8_t *diskio = Resolve(block, reg[0]);
    request.diskioResolved = diskio != nullptr;
    if (diskio)
        std::memcpy(request.diskio, diskio, sizeof(request.diskio));
    // Recorded before the outcome is known, so requests that end with the carry set are listed as
    // well.
    S().vwinRequests.push_back(request);

    bool extended = code == 6;
    const DiskIoCodes &codes = extended ? FUNCTION_7305_CODES : INTERRUPT_CODES;
    bool writing = extended ? (reg[5] & 1) == 1 : code == 3;
    // A record that cannot be resolved is invalid too, which is what allows diskio to be read
    // further down. The drive is numbered differently: A: is 1 in DL for 7305h but 0 in AL for the
    // interrupts.
    bool valid = diskio && (reg[2] & 0xFFFF) == 0xFFFF &&
                 (extended ? (eax & 0xFFFF) == 0x7305 && (reg[1] & 0xFF) == 1 && KnownDiskIoMode(reg[5])
                           : (eax & 0xFF) == 0);
    DWORD failure = 0;
    bool failed = true;
    // The order decides which failure is seen when several apply. A system without 7305h refuses
    // it before looking at the registers, and a write to an unlocked, protected disk reports the
    // missing lock.
    if (extended && S().vwin32Kind == Vwin32Kind::Retail95NoFunction)
        failure = 0x7300;
    else if (!valid)
        failure = codes.invalid;
    else if (fault.carry)
        failure = fault.carryCode >= 0 ? static_cast<DWORD>(fault.carryCode) : codes.general;
    else if (!S().drivePresent)
        failure = codes.notReady;
    else if (writing && !S().volumeLocked)
        failure = codes.refused;
    else if (writing && S().writeProtected)
        failure = codes.writeProtected;
    else
        failed = false;
    if (!failed) {
        DWORD sector;
        WORD count;
        DWORD buffer;
        // The record is packed: the sector at byte 0, the count at 4 and the buffer's address at
        // 6, which is not aligned, hence the copies.
        std::memcpy(&sector, diskio, 4);
        std::memcpy(&count, diskio + 4, 2);
        std::memcpy(&buffer, diskio + 6, 4);
        uint8_t *data = Resolve(block, buffer);
        // The sum is made in 64 bits so that a huge sector cannot wrap into range. Sector 2879
        // with a count of 1 ends exactly at 1474560 and passes; with a count of 2 the whole
        // request fails and nothing is transferred.
        if (!data || (static_cast<uint64_t>(sector) + count) * 512 > FLOPPY_BYTES) {
            failed = true;
            failure = codes.sectorNotFound;
        } else {
            uint8_t *disk = S().floppy.data() + static_cast<size_t>(sector) * 512;
            size_t bytes = static_cast<size_t>(count) * 512;
            if (!fault.lose)
                std::memcpy(writing ? disk : data, writing ? data : disk, bytes);
            // Only the caller's copy is changed and the disk keeps its bytes, so reading again
            // gives the right data.
            if (fault.flip && !writing && bytes > 0)
                data[FlipOffset(fault, bytes)] ^= 0x01;
        }
    }
    if (failed) {
        // Bit 0 of the flags is the carry, by which MS-DOS reports failure. EAX is replaced only
        // on failure; after a success it still holds what the program sent.
        flags |= 1;
        // Interrupts 25h and 26h give a status in AH as well.
        eax = extended ? failure : 0x0200 | failure;
    } else {
        flags &= ~1u;
    }
    std::memcpy(block, reg, sizeof(reg));
}

// Interrupt 21h function 440Dh: only the lock and unlock of drive A: at
// level 0 are known; an unlock needs a lock.
static void CarryOutDosIoctl(uint8_t *block, const Fault &fault)
{
    DWORD reg[7];
    std::memcpy(reg, block, sizeof(reg));
    S().vwinRequests.push_back(RecordOf(1, block));

    DWORD minor = reg[2] & 0xFFFF;
    // BX must be exactly 1, drive A: in BL and level 0 in BH. A lock at level 1 would come as
    // 0101h and counts as unknown.
    bool known =
        (reg[3] & 0xFFFF) == 0x440D && (reg[0] & 0xFFFF) == 1 && (minor == 0x084A || minor == 0x086A);
    bool locking = minor == 0x084A;
    bool failed = true;
    DWORD failure = 0x05; // access denied
    if (!known) {
        failure = 0x01; // invalid function
    } else if (fault.carry || (!locking && !S().volumeLocked)) {
    } else if (locking && S().lockRefusals > 0) {
        // Reached only by a well-formed lock without an injected carry, so other requests do not
        // use up refusals.
        --S().lockRefusals;
        failure = S().lockRefusalCode;
    } else {
        failed = false;
        // The lock is a flag and not a count: locking twice succeeds, and one unlock releases it.
        S().volumeLocked = locking;
    }
    if (failed) {
        reg[6] |= 1;
        reg[3] = failure;
    } else {
        reg[6] &= ~1u;
    }
    std::memcpy(block, reg, sizeof(reg));
}

// Picks the name that faults are counted under, before Decide is asked. Only a full register block
// is looked into; anything else keeps the function's own name.
static std::string CountedName(FakeHandle *handle, DWORD code, LPVOID in, DWORD inSize)
{
    if (!handle || handle->kind != FakeHandle::Vwin32 || !in || inSize != 28)
        return "DeviceIoControl";
    if (code == 1)
        return VWIN32_IOCTL;
    DWORD esi;
    std::memcpy(&esi, static_cast<uint8_t *>(in) + 20, 4);
    // ESI lies at byte 20 of the block. Code 6 with ESI 0 counts as a read, with 2001h as a write.
    return code == 2 || (code == 6 && (esi & 1) == 0) ? VWIN32_READ : "DeviceIoControl";
}

extern "C" BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                       DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped)
{
    std::string counted = CountedName(Find(device), code, in, inSize);
    Log("DeviceIoControl " + NameOf(device) + " " + Hex(code) + " " + std::to_string(inSize) + " " +
        std::to_string(outSize) + (in && in == out ? " same" : "") + (overlapped ? " overlapped" : "") +
        (counted == VWIN32_READ ? " read" : ""));
    Fault fault = Decide(counted);
    // Only a VWIN32 read can deliver its data and then fail; for any other request afterData is
    // ignored and the failure comes at once.
    if (fault.fail && !(counted == VWIN32_READ && fault.afterData)) {
        SetLastError(fault.error);
        return FALSE;
    }
    Lock lock(S().mutex);
    FakeHandle *handle = Find(device);
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (handle->kind == FakeHandle::Volume) {
        // These requests succeed without any effect; in particular they leave volumeLocked alone,
        // which only VWIN32 requests change.
        if (code == 0x00090018u || code == 0x0009001Cu || code == 0x00090020u)
            return TRUE;
        if (code == 0x00070000u && out && outSize >= 24 && !in) {
            if (S().geometryError != 0) {
                SetLastError(S().geometryError);
                return FALSE;
            }
            uint8_t *bytes = static_cast<uint8_t *>(out);
            const DiskGeometry &g = S().geometry;
            // The reply is 24 bytes, written field by field. The default geometry multiplies to 80
            // * 2 * 18 * 512 = 1474560, the size of the floppy.
            std::memcpy(bytes, &g.cylinders, 8);
            std::memcpy(bytes + 8, &g.mediaType, 4);
            std::memcpy(bytes + 12, &g.heads, 4);
            std::memcpy(bytes + 16, &g.sectorsPerTrack, 4);
            std::memcpy(bytes + 20, &g.bytesPerSector, 4);
            if (returned)
                *returned = 24;
            return TRUE;
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Here the call itself fails and nothing is recorded. Retail95NoFunction instead lets the call
    // succeed and reports the refusal through the carry flag.
    if (handle->kind == FakeHandle::Vwin32 && code == 6 &&
        S().vwin32Kind == Vwin32Kind::Retail95UnknownRequest) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // Input and output must be the same block, since the results are written back over the
    // registers that were sent.
    if (handle->kind == FakeHandle::Vwin32 && (code == 6 || code == 1 || code == 2 || code == 3) && in &&
        in == out && inSize == 28 && outSize == 28) {
        if (code != 1)
            CarryOutDiskIo(code, static_cast<uint8_t *>(in), fault);
        else
            CarryOutDosIoctl(static_cast<uint8_t *>(in), fault);
        if (returned)
            *returned = 28;
        // True only for a read that was to fail after delivering its data.
        if (fault.fail) {
            SetLastError(fault.error);
            return FALSE;
        }
        // TRUE says only that the request was passed on. Whether it worked stands in the carry
        // flag of the block, so a caller must check both.
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// A read-only mapping of a whole file, as the program asks for one.
extern "C" HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                                            DWORD sizeHigh, DWORD sizeLow, LPCSTR name)
{
    Log("CreateFileMappingA " + NameOf(file) + " " + Hex(protect) + " " + std::to_string(sizeHigh) + " " +
        std::to_string(sizeLow) + (security ? " security" : "") + (name ? " named" : ""));
    Fault fault = Decide("CreateFileMappingA");
    if (fault.fail) {
        SetLastError(fault.error);
        return nullptr;
    }
    Lock lock(S().mutex);
    FakeHandle *handle = Find(file);
    if (!handle || handle->kind != FakeHandle::File || !(handle->access & GENERIC_READ)) {
        SetLastError(handle ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Only a read-only, unnamed mapping of the whole file is supported, with both size halves 0.
    if (protect != PAGE_READONLY || sizeHigh != 0 || sizeLow != 0 || name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The descriptor is duplicated so that the mapping goes on working after the program closes
    // the file's handle; each handle closes its own descriptor.
    return AddHandle(
        NewHandle(FakeHandle::Mapping, "mapping of " + handle->name, dup(handle->fd), GENERIC_READ, 0));
}

extern "C" LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                                       size_t bytes)
{
    Log("MapViewOfFile " + NameOf(mapping) + " " + Hex(access) + " " + std::to_string(offsetHigh) + " " +
        std::to_string(offsetLow) + " " + std::to_string(bytes));
    Fault fault = Decide("MapViewOfFile");
    if (fault.fail) {
        SetLastError(fault.error);
        return nullptr;
    }
    Lock lock(S().mutex);
    FakeHandle *handle = Find(mapping);
    struct stat info;
    // Offsets in whole units of the allocation granularity, as on Windows.
    if (!handle || handle->kind != FakeHandle::Mapping || access != FILE_MAP_READ || offsetHigh != 0 ||
        offsetLow % 65536 != 0 || fstat(handle->fd, &info) != 0 ||
        offsetLow + bytes > static_cast<size_t>(info.st_size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A length of 0 means from the offset to the end: offset 65536 in a file of 100000 bytes maps
    // 34464. If nothing is left, as in an empty file, mmap refuses the zero length and the call
    // fails.
    size_t length = bytes == 0 ? static_cast<size_t>(info.st_size) - offsetLow : bytes;
    void *view = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, handle->fd, offsetLow);
    if (view == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Kept for UnmapViewOfFile. A view does not depend on its mapping handle, which may be closed
    // while the view is in use.
    S().views[view] = length;
    return view;
}

extern "C" BOOL WINAPI UnmapViewOfFile(LPCVOID view)
{
    Log("UnmapViewOfFile");
    Lock lock(S().mutex);
    // Only the exact start address of a view is accepted. An address inside one, or a view already
    // unmapped, fails.
    auto found = S().views.find(view);
    if (found == S().views.end()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    munmap(const_cast<void *>(found->first), found->second);
    S().views.erase(found);
    return TRUE;
}
