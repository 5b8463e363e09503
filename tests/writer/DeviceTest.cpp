/*
 * Drives the floppy device layer against a simulated Win32 and checks both what it returns and the
 * exact requests it sends. A test picks the platform family, arranges the disk or a fault, opens a
 * device, moves a chunk or asks for the geometry, and then reads the simulation's record of calls,
 * register blocks and floppy bytes. The family has to be set before the open, and on the Windows
 * 95 family the lock has to be held before a write. What a device has learnt or holds travels in
 * its FLOPPY_DEVICE, while calls, faults and disk contents are state of the simulation, so tests
 * that loop over cases reset it between them. Parameterised tests repeat one body over refusal
 * codes, offsets, VWIN32 kinds and disk geometries.
 */
#include "WriterFixture.h"

#include "drive/FloppyDevice.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <functional>

#include <winioctl.h>

using ::testing::ElementsAre;

// Reads a little-endian 32-bit value from any address, aligned or not. The bytes 4A 08 00 00 give
// 084Ah.
static uint32_t Le32(const uint8_t *b)
{
    // The top byte is widened to unsigned first: as a promoted int, a value of 80h or more would
    // be shifted into the sign bit.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Sector-aligned, as unbuffered transfers on the volume need.
struct alignas(512) SectorBuffer {
    // The struct's alignment places this array, its first member, on a 512-byte boundary. Tests
    // that run on the NT family use this type rather than a plain array for that reason.
    uint8_t bytes[CHUNK];
    uint8_t *data() { return bytes; }
};

// Adds the Windows 95 opening sequence to the simulated Win32. Tests that need the device
// unlocked, or a refused lock, call OpenFloppyDevice themselves instead.
class DeviceTest : public FakeWin32Test
{
  protected:
    // Opened and locked, as the writer does before its first chunk.
    FLOPPY_DEVICE OpenVwin32()
    {
        fake::SetPlatform(VER_PLATFORM_WIN32_WINDOWS);
        FLOPPY_DEVICE device = OpenFloppyDevice();
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_NE(INVALID_HANDLE_VALUE, device.handle);
        EXPECT_TRUE(LockFloppyDevice(&device)) << "the level-0 lock is granted";
        // The device goes to the caller by value with its lock held, so the caller must close it
        // to release the lock and the handle.
        return device;
    }
};

// The calls the program made on one device, in order.
static std::vector<std::string> CallsOn(const std::string &device)
{
    // Matches the device's name anywhere in the recorded text, since the call's own name comes
    // first, and keeps the order, which the callers compare.
    std::vector<std::string> found;
    for (const std::string &call : fake::Calls())
        if (call.find(device) != std::string::npos)
            found.push_back(call);
    return found;
}

TEST_F(DeviceTest, OpensTheRawVolumeOnTheNtFamilyAndLocksIt)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_NT);
    FLOPPY_DEVICE device = OpenFloppyDevice();
    ASSERT_NE(INVALID_HANDLE_VALUE, device.handle);
    // Closed before the calls are compared, so that the unlock and the CloseHandle are in the list
    // too.
    CloseFloppyDevice(&device);
    // Read and write, unbuffered and write-through: a read-back comes from the disk.
    EXPECT_THAT(CallsOn("\\\\.\\A:"),
                ElementsAre("CreateFileA \\\\.\\A: C0000000 3 3 A0000000",
                            "DeviceIoControl \\\\.\\A: 90018 0 0", "DeviceIoControl \\\\.\\A: 90020 0 0",
                            "DeviceIoControl \\\\.\\A: 9001C 0 0", "CloseHandle \\\\.\\A:"))
        << "open, lock, dismount, unlock, close";
    // The two families must not mix: an open on the NT family leaves VWIN32 alone, and the test
    // for the other family checks the reverse.
    EXPECT_TRUE(CallsOn("vwin32").empty());
    EXPECT_EQ(0, fake::OpenHandleCount());
}

TEST_F(DeviceTest, OpensVwin32OnTheWindows95FamilyAndLocksTheVolume)
{
    // The helper asks for the lock as well, so one lock request is already on record when the test
    // goes on.
    FLOPPY_DEVICE device = OpenVwin32();
    EXPECT_TRUE(fake::VolumeLocked());
    CloseFloppyDevice(&device);
    EXPECT_FALSE(fake::VolumeLocked()) << "unlocked at the close";
    EXPECT_THAT(CallsOn("vwin32"),
                ElementsAre("CreateFileA \\\\.\\vwin32 40000000 3 3 80",
                            "DeviceIoControl \\\\.\\vwin32 1 28 28 same",
                            "DeviceIoControl \\\\.\\vwin32 1 28 28 same", "CloseHandle \\\\.\\vwin32"))
        << "open, lock, unlock, close";
    EXPECT_TRUE(CallsOn("\\\\.\\A:").empty());

    // Interrupt 21h 440Dh for drive A: at level 0: 084Ah locks, 086Ah unlocks.
    std::vector<fake::VwinRequest> requests = fake::VwinRequests();
    // Fatal, because the loop below indexes both requests.
    ASSERT_EQ(2u, requests.size());
    const DWORD minor[] = {0x084A, 0x086A};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "the lock" : "the unlock");
        // The register block is seven 32-bit values in the order EBX, EDX, ECX, EAX, EDI, ESI,
        // flags, at offsets 0 to 24. That makes the 28 bytes seen in the recorded calls, in and
        // out, through the same buffer.
        const uint8_t *r = requests[i].registers;
        EXPECT_EQ(1u, requests[i].code) << "VWIN32_DIOC_DOS_IOCTL";
        EXPECT_EQ(1u, Le32(r)) << "EBX: BL = 1 (A:), BH = 0 (level 0)";
        EXPECT_EQ(0u, Le32(r + 4)) << "EDX: permissions 0";
        EXPECT_EQ(minor[i], Le32(r + 8)) << "ECX";
        EXPECT_EQ(0x440Du, Le32(r + 12)) << "EAX";
        EXPECT_EQ(0u, Le32(r + 16)) << "EDI";
        EXPECT_EQ(0u, Le32(r + 20)) << "ESI";
        EXPECT_EQ(0u, Le32(r + 24)) << "flags";
    }
}

// Opening and locking are separate steps on this family. A device closed without ever being locked
// must not send an unlock.
TEST_F(DeviceTest, OpenAloneTakesNoLock)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_WINDOWS);
    FLOPPY_DEVICE device = OpenFloppyDevice();
    ASSERT_NE(INVALID_HANDLE_VALUE, device.handle);
    CloseFloppyDevice(&device);
    EXPECT_TRUE(fake::VwinRequests().empty()) << "no lock asked for, none released";
    EXPECT_EQ(0, fake::OpenHandleCount());
}

TEST_F(DeviceTest, LockIsNoRequestOnTheNtFamilyNorOnAnInvalidHandle)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_NT);
    FLOPPY_DEVICE volume = OpenFloppyDevice();
    // Counted after the open, which sends its own lock and dismount requests on this family; what
    // matters is that the count does not grow.
    size_t requests = fake::CallsStartingWith("DeviceIoControl").size();
    EXPECT_TRUE(LockFloppyDevice(&volume)) << "the NT family locks at the open";
    EXPECT_EQ(requests, fake::CallsStartingWith("DeviceIoControl").size());
    CloseFloppyDevice(&volume);
    for (DWORD platform : {VER_PLATFORM_WIN32_NT, VER_PLATFORM_WIN32_WINDOWS}) {
        SCOPED_TRACE(FamilyName(platform));
        fake::SetPlatform(platform);
        // A device as a failed open leaves it: no handle, the way to the disk undecided, no lock
        // held.
        FLOPPY_DEVICE failed = {INVALID_HANDLE_VALUE, DISK_IO_UNDECIDED, FALSE};
        // Success here lets a caller whose open failed run the same sequence without a special
        // case.
        EXPECT_TRUE(LockFloppyDevice(&failed)) << "nothing to lock";
    }
    EXPECT_TRUE(fake::CallsStartingWith("DeviceIoControl \\\\.\\vwin32").empty());
}

// One refused lock: the code that the refusal leaves in AX, and the last error that the caller
// must then see.
struct RefusalCase {
    const char *name;
    WORD ax;
    DWORD expected;
};

// GoogleTest finds this overload by the argument's type and prints the name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const RefusalCase &c, std::ostream *out)
{
    *out << c.name;
}

class LockRefusalTest : public DeviceTest, public ::testing::WithParamInterface<RefusalCase>
{
};

// Refuses the one lock request, then checks both the translated error and that the close does not
// take the refused lock for a held one.
TEST_P(LockRefusalTest, RefusedLockGivesTheSystemsCodeAndIsNotReleased)
{
    const RefusalCase &c = GetParam();
    fake::SetPlatform(VER_PLATFORM_WIN32_WINDOWS);
    fake::RefuseLock(1, c.ax);
    FLOPPY_DEVICE device = OpenFloppyDevice();
    ASSERT_NE(INVALID_HANDLE_VALUE, device.handle);
    // Cleared first, so that the expected code can't be left over from an earlier call.
    SetLastError(0);
    EXPECT_FALSE(LockFloppyDevice(&device));
    EXPECT_EQ(c.expected, GetLastError());
    CloseFloppyDevice(&device);
    EXPECT_EQ(1u, fake::VwinRequests().size()) << "the lock only: no unlock of a lock never granted";
    EXPECT_EQ(0, fake::OpenHandleCount());
}

// Codes 05h and 0Fh pass through, as the Win32 errors have the same numbers, 5 and 15. AX 0, which
// would read as success, and a code without a text both become ERROR_DRIVE_LOCKED.
INSTANTIATE_TEST_SUITE_P(Codes, LockRefusalTest,
                         ::testing::Values(RefusalCase{"access denied", 0x05, ERROR_ACCESS_DENIED},
                                           RefusalCase{"invalid drive", 0x0F, ERROR_INVALID_DRIVE},
                                           RefusalCase{"AX 0", 0x00, ERROR_DRIVE_LOCKED},
                                           RefusalCase{"a code with no text", 0x7777, ERROR_DRIVE_LOCKED}));

TEST_F(DeviceTest, LockAskedAgainAfterRefusalsIsReleasedOnce)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_WINDOWS);
    // Two refusals, so the first two calls fail and the third succeeds. The fourth call finds the
    // lock held and sends nothing, which is why three lock requests and one unlock are expected
    // below.
    fake::RefuseLock(2, 0x05);
    FLOPPY_DEVICE device = OpenFloppyDevice();
    EXPECT_FALSE(LockFloppyDevice(&device));
    EXPECT_FALSE(LockFloppyDevice(&device));
    EXPECT_TRUE(LockFloppyDevice(&device)) << "the third request is granted";
    EXPECT_TRUE(LockFloppyDevice(&device)) << "held: not asked for again";
    CloseFloppyDevice(&device);
    std::vector<DWORD> minors;
    for (const fake::VwinRequest &request : fake::VwinRequests())
        minors.push_back(Le32(request.registers + 8));
    EXPECT_THAT(minors, ElementsAre(0x084Au, 0x084Au, 0x084Au, 0x086Au));
    EXPECT_FALSE(fake::VolumeLocked());
}

TEST_F(DeviceTest, UnlockedVolumeRefusesWritesButNotReads)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_WINDOWS);
    // The disk is filled with 3Ch and the buffer with 00h, so a write that got through would show
    // in the first byte, and the read afterwards must replace the zeros.
    fake::FillFloppy(0x3C);
    FLOPPY_DEVICE device = OpenFloppyDevice();
    ASSERT_NE(INVALID_HANDLE_VALUE, device.handle);
    SectorBuffer data;
    std::fill(std::begin(data.bytes), std::end(data.bytes), 0x00);
    SetLastError(0);
    EXPECT_FALSE(WriteFloppyChunk(&device, data.data(), 0, CHUNK));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError()) << "AX = 5";
    EXPECT_EQ(0x3C, fake::Floppy()[0]);
    // The read follows the refused write on the same device, which shows that the refusal did not
    // make the device unusable.
    EXPECT_TRUE(ReadFloppyChunk(&device, data.data(), 0, CHUNK));
    EXPECT_EQ(0x3C, data.bytes[0]);
    CloseFloppyDevice(&device);
    EXPECT_EQ(0, fake::OpenHandleCount());
}

TEST_F(DeviceTest, FailedOpenIsReportedThroughTheLastError)
{
    // With no drive the open itself fails. No request may follow it, and the system's error must
    // still be there when the caller asks for it.
    fake::SetDrivePresent(false);
    SetLastError(0);
    FLOPPY_DEVICE failed = OpenFloppyDevice();
    EXPECT_EQ(INVALID_HANDLE_VALUE, failed.handle);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_TRUE(fake::CallsStartingWith("DeviceIoControl").empty());
    // Closing a device that never opened is allowed and must not pass the invalid handle to
    // CloseHandle.
    CloseFloppyDevice(&failed);
    EXPECT_TRUE(fake::CallsStartingWith("CloseHandle").empty());
}

// A transfer as the caller gives it, in bytes, and as the disk must receive it, in 512-byte
// sectors: the start is offset / 512 rounded down, the count is length / 512.
struct RequestCase {
    DWORD offset;
    DWORD length;
    DWORD sector;
    WORD sectors;
};

void PrintTo(const RequestCase &c, std::ostream *out)
{
    *out << "offset " << c.offset << ", " << c.length << " bytes";
}

class Vwin32RequestTest : public DeviceTest, public ::testing::WithParamInterface<RequestCase>
{
};

// The one 7305h request of a call, after the lock of the open.
static fake::VwinRequest DiskRequest()
{
    // Picks out request code 6 and leaves out the lock, code 1. More than one match fails the
    // test, so a transfer that was silently repeated is noticed.
    std::vector<fake::VwinRequest> requests;
    for (const fake::VwinRequest &request : fake::VwinRequests())
        if (request.code == 6)
            requests.push_back(request);
    EXPECT_EQ(1u, requests.size());
    // An empty request stands in when none was found, as indexing an empty vector would be
    // undefined; the failure is already recorded by then.
    return requests.empty() ? fake::VwinRequest() : requests[0];
}

// Checks the registers and the DISKIO packet they point to. Reads and writes differ in the mode
// alone, so both tests share this. The drive counts from 1 here, whereas the interrupt requests
// count from 0.
static void ExpectDiskRecords(const fake::VwinRequest &request, const RequestCase &c, const void *buffer,
                              DWORD mode)
{
    const uint8_t *r = request.registers;
    // Fatal, since the packet's bytes mean nothing if its address could not be followed. It ends
    // this helper, not the test that called it.
    ASSERT_TRUE(request.diskioResolved);
    EXPECT_EQ(1u, Le32(r + 4)) << "EDX: drive A:";
    EXPECT_EQ(0xFFFFFFFFu, Le32(r + 8)) << "ECX";
    EXPECT_EQ(0x7305u, Le32(r + 12)) << "EAX";
    EXPECT_EQ(0u, Le32(r + 16)) << "EDI";
    EXPECT_EQ(mode, Le32(r + 20)) << "ESI: 1 writes, 0 reads";
    EXPECT_EQ(0u, Le32(r + 24)) << "flags";
    // The packet is tightly packed: a 32-bit start sector at 0, a 16-bit count at 4 and the 32-bit
    // buffer address at 6, with no padding before the address.
    const uint8_t *d = request.diskio;
    EXPECT_EQ(c.sector, Le32(d));
    EXPECT_EQ(c.sectors, d[4] | d[5] << 8);
    // The packet has room for 32 bits of address, so the pointer is cut to its low half before the
    // comparison; this matters where the test runs as a 64-bit process.
    EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)), Le32(d + 6));
}

TEST_P(Vwin32RequestTest, WriteFillsEveryFieldOfBothRecords)
{
    const RequestCase &c = GetParam();
    FLOPPY_DEVICE device = OpenVwin32();
    // On the stack: the fake resolves 32-bit addresses against the register
    // block's own.
    std::array<uint8_t, CHUNK> data;
    // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so bytes
    // shifted by one place would not compare equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);

    EXPECT_TRUE(WriteFloppyChunk(&device, data.data(), c.offset, c.length));

    ExpectDiskRecords(DiskRequest(), c, data.data(), 1);
    EXPECT_EQ(1u, fake::CallsStartingWith("DeviceIoControl \\\\.\\vwin32 6 28 28 same").size());
    std::vector<uint8_t> floppy = fake::Floppy();
    // Compared at the start of the sector, not at the byte offset: for offset 229887 the data must
    // lie at 448 * 512 = 229376.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.sectors * 512, floppy.begin() + c.sector * 512));
    CloseFloppyDevice(&device);
}

TEST_P(Vwin32RequestTest, ReadFillsTheSameRecordsWithSiZero)
{
    const RequestCase &c = GetParam();
    fake::SetPlatform(VER_PLATFORM_WIN32_WINDOWS);
    fake::FillFloppy(0x6B);
    FLOPPY_DEVICE device = OpenVwin32();
    std::array<uint8_t, CHUNK> data;
    // Zeroed so that bytes past the requested sectors can be seen to stay untouched. With 1024
    // bytes asked for, 1024 bytes become 6Bh and the rest remains 0; for a full chunk the rest is
    // empty and the check holds trivially.
    data.fill(0);

    EXPECT_TRUE(ReadFloppyChunk(&device, data.data(), c.offset, c.length));

    ExpectDiskRecords(DiskRequest(), c, data.data(), 0);
    EXPECT_TRUE(
        std::all_of(data.begin(), data.begin() + c.sectors * 512, [](uint8_t b) { return b == 0x6B; }));
    EXPECT_TRUE(std::all_of(data.begin() + c.sectors * 512, data.end(), [](uint8_t b) { return b == 0; }))
        << "only the sectors asked for";
    CloseFloppyDevice(&device);
}

// The first and last chunks of a 1.44 MB disk come first: 1441792 / 512 = 2816, and 64 sectors
// more reach the disk's end at 2880. The third offset is 511 bytes past a sector's start and must
// round down to 448, and the last asks for less than a chunk.
INSTANTIATE_TEST_SUITE_P(Offsets, Vwin32RequestTest,
                         ::testing::Values(RequestCase{0, 32768, 0, 64},
                                           RequestCase{1441792, 32768, 2816, 64},
                                           RequestCase{32768 * 7 + 511, 32768, 448, 64},
                                           RequestCase{65536, 1024, 128, 2}));

// How VWIN32 reaches the disk: Windows 98, or Windows 95 before OSR2 in its
// two ways of lacking 7305h.
static const fake::Vwin32Kind KINDS[] = {fake::Vwin32Kind::Windows98,
                                         fake::Vwin32Kind::Retail95UnknownRequest,
                                         fake::Vwin32Kind::Retail95NoFunction};

// Text for failure traces. It has spaces and commas, so it does not serve as a GoogleTest test
// name.
static const char *KindName(fake::Vwin32Kind kind)
{
    switch (kind) {
    case fake::Vwin32Kind::Windows98:
        return "Windows 98";
    case fake::Vwin32Kind::Retail95UnknownRequest:
        return "Windows 95, request 6 unknown";
    default:
        return "Windows 95, 7305h answered with AX = 7300h";
    }
}

// One failing transfer. The arrange function is told whether 7305h is there, because the same
// failure has a different number on the interrupt path.
struct DosFailureCase {
    const char *name;
    bool writing;
    std::function<void(bool extended)> arrange;
    DWORD expected;
};

void PrintTo(const DosFailureCase &c, std::ostream *out)
{
    *out << c.name;
}

class DosFailureTest : public DeviceTest, public ::testing::WithParamInterface<DosFailureCase>
{
};

// 7305h gives MS-DOS's code in AX, interrupts 25h and 26h the driver's in
// AL (13h less); either way the box shows the system's text of that name.
TEST_P(DosFailureTest, CarryGivesTheSystemsCodeOfTheSameName)
{
    const DosFailureCase &c = GetParam();
    for (fake::Vwin32Kind kind : KINDS) {
        SCOPED_TRACE(KindName(kind));
        // Reset puts the simulated VWIN32 back to Windows 98, so the kind and the failure have to
        // be set after it.
        fake::Reset();
        fake::SetVwin32Kind(kind);
        // Arranged before the open, yet OpenVwin32 still expects the handle and the lock to be
        // granted: these failures must reach the transfer alone, even the one with no disk in the
        // drive.
        c.arrange(kind == fake::Vwin32Kind::Windows98);
        FLOPPY_DEVICE device = OpenVwin32();
        SectorBuffer data;
        std::fill(std::begin(data.bytes), std::end(data.bytes), 0x11);
        SetLastError(0);
        BOOL moved = c.writing ? WriteFloppyChunk(&device, data.data(), 0, CHUNK)
                               : ReadFloppyChunk(&device, data.data(), 0, CHUNK);
        EXPECT_FALSE(moved);
        EXPECT_EQ(c.expected, GetLastError());
        CloseFloppyDevice(&device);
    }
}

// The pairs of codes differ by 13h: a CRC error is 17h from 7305h and 04h from interrupt 25h, and
// 22h pairs with 0Fh. Codes outside the known disk failures end as ERROR_WRITE_FAULT or
// ERROR_READ_FAULT by the direction of the transfer, so a caller does not get success or an
// unrelated message.
INSTANTIATE_TEST_SUITE_P(
    Codes, DosFailureTest,
    ::testing::Values(
        DosFailureCase{"write protected", true, [](bool) { fake::SetWriteProtected(true); },
                       ERROR_WRITE_PROTECT},
        DosFailureCase{"no disk, writing", true, [](bool) { fake::SetDrivePresent(false); }, ERROR_NOT_READY},
        DosFailureCase{"no disk, reading", false, [](bool) { fake::SetDrivePresent(false); },
                       ERROR_NOT_READY},
        DosFailureCase{"general failure", true, [](bool) { fake::CarryOnRequest(0); }, ERROR_GEN_FAILURE},
        DosFailureCase{
            "CRC, reading", false,
            [](bool extended) { fake::CarryOnRequest(0, fake::VWIN32_READ, extended ? 0x17 : 0x04); },
            ERROR_CRC},
        DosFailureCase{
            "sector not found", true,
            [](bool extended) { fake::CarryOnRequest(0, "DeviceIoControl", extended ? 0x1B : 0x08); },
            ERROR_SECTOR_NOT_FOUND},
        DosFailureCase{
            "write fault", true,
            [](bool extended) { fake::CarryOnRequest(0, "DeviceIoControl", extended ? 0x1D : 0x0A); },
            ERROR_WRITE_FAULT},
        DosFailureCase{"AX 0 while writing", true,
                       // Interrupt 26h has no AX 0 failure: AL 60h, a code with no text.
                       [](bool extended) { fake::CarryOnRequest(0, "DeviceIoControl", extended ? 0 : 0x60); },
                       ERROR_WRITE_FAULT},
        DosFailureCase{
            "a code with no text while reading", false,
            [](bool extended) { fake::CarryOnRequest(0, fake::VWIN32_READ, extended ? 0x4444 : 0x60); },
            ERROR_READ_FAULT},
        DosFailureCase{
            "invalid disk change", true,
            [](bool extended) { fake::CarryOnRequest(0, "DeviceIoControl", extended ? 0x22 : 0x0F); },
            ERROR_WRONG_DISK},
        // Numbers that the system has a Win32 text for, but no MS-DOS call
        // of these gives: "More data is available." is no disk's failure.
        DosFailureCase{
            "more data while writing", true,
            [](bool extended) { fake::CarryOnRequest(0, "DeviceIoControl", extended ? 0xEA : 0xD7); },
            ERROR_WRITE_FAULT},
        DosFailureCase{
            "more data while reading", false,
            [](bool extended) { fake::CarryOnRequest(0, fake::VWIN32_READ, extended ? 0xEA : 0xD7); },
            ERROR_READ_FAULT},
        DosFailureCase{
            "disk full's number while writing", true,
            [](bool extended) { fake::CarryOnRequest(0, "DeviceIoControl", extended ? 0x70 : 0x5D); },
            ERROR_WRITE_FAULT}));

// A first good transfer settles that 7305h works. A later failure of DeviceIoControl is then a
// real error to report, unlike a failure of the very first request 6, which sends the transfer to
// the interrupts.
TEST_F(DeviceTest, FailingDeviceIoControlAfterAGood7305KeepsItsOwnCode)
{
    FLOPPY_DEVICE device = OpenVwin32();
    std::array<uint8_t, CHUNK> data{};
    EXPECT_TRUE(WriteFloppyChunk(&device, data.data(), 0, CHUNK)) << "7305h is there";
    fake::FailCall("DeviceIoControl", 2, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(WriteFloppyChunk(&device, data.data(), 0, CHUNK));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_TRUE(fake::CallsStartingWith("DeviceIoControl \\\\.\\vwin32 3").empty())
        << "decided once: no interrupt 26h";
    CloseFloppyDevice(&device);
}

class Retail95Test : public DeviceTest, public ::testing::WithParamInterface<fake::Vwin32Kind>
{
};

// The requests of the transfers, without the lock and the unlock.
static std::vector<fake::VwinRequest> TransferRequests()
{
    // Lock and unlock both use request code 1. What remains is 6 for 7305h, 3 for interrupt 26h
    // (write) and 2 for interrupt 25h (read), in the order sent.
    std::vector<fake::VwinRequest> found;
    for (const fake::VwinRequest &request : fake::VwinRequests())
        if (request.code != 1)
            found.push_back(request);
    return found;
}

// Runs write, read, write on one device. The first transfer has to discover that 7305h is missing
// and still succeed, and the other two must use what it learnt.
TEST_P(Retail95Test, WithoutFunction7305ChunksGoThroughInterrupts26hAnd25h)
{
    fake::SetVwin32Kind(GetParam());
    FLOPPY_DEVICE device = OpenVwin32();
    SectorBuffer data;
    for (size_t i = 0; i < CHUNK; ++i)
        data.bytes[i] = static_cast<uint8_t>(i * 5 + 1);
    // Byte 98304, which is sector 192. The last write goes to sector 0 instead, so the packets
    // checked below can be told apart.
    const DWORD offset = 32768 * 3;
    EXPECT_TRUE(WriteFloppyChunk(&device, data.data(), offset, CHUNK));
    SectorBuffer back;
    // Zeroed, so a read that reports success without moving data fails the comparison.
    std::fill(std::begin(back.bytes), std::end(back.bytes), 0);
    EXPECT_TRUE(ReadFloppyChunk(&device, back.data(), offset, CHUNK));
    EXPECT_TRUE(std::equal(std::begin(data.bytes), std::end(data.bytes), std::begin(back.bytes)));
    std::vector<uint8_t> floppy = fake::Floppy();
    EXPECT_TRUE(std::equal(std::begin(data.bytes), std::end(data.bytes), floppy.begin() + offset));
    EXPECT_TRUE(WriteFloppyChunk(&device, data.data(), 0, CHUNK));
    CloseFloppyDevice(&device);

    // 7305h is tried once; every transfer after it goes by the interrupts.
    EXPECT_EQ(1u, fake::CallsStartingWith("DeviceIoControl \\\\.\\vwin32 6 ").size());
    std::vector<fake::VwinRequest> requests = TransferRequests();
    std::vector<DWORD> codes;
    for (const fake::VwinRequest &request : requests)
        codes.push_back(request.code);
    // The refused 7305h call is among the register blocks when VWIN32 answers it with a carry, but
    // not when VWIN32 rejects request 6 outright. The call list shows it in both cases, hence the
    // separate count above.
    if (GetParam() == fake::Vwin32Kind::Retail95NoFunction)
        EXPECT_THAT(codes, ElementsAre(6u, 3u, 2u, 3u)) << "7305h refused, then 26h, 25h, 26h";
    else
        EXPECT_THAT(codes, ElementsAre(3u, 2u, 3u)) << "VWIN32 failed request 6, then 26h, 25h, 26h";
    // Takes the last three requests, which skips a refused 7305h at the front: four codes start at
    // 1, three at 0. With fewer than three the unsigned subtraction wraps to a huge index and the
    // loop does not run.
    for (size_t i = codes.size() - 3; i < codes.size(); ++i) {
        SCOPED_TRACE(i);
        const uint8_t *r = requests[i].registers;
        ASSERT_TRUE(requests[i].diskioResolved);
        EXPECT_EQ(0u, Le32(r + 12) & 0xFF) << "AL = 0: drive A:";
        EXPECT_EQ(0xFFFFu, Le32(r + 8)) << "CX = FFFFh: a DISKIO packet at EBX";
        EXPECT_EQ(1u, Le32(r + 24) & 1) << "sent with the carry set, as Q174569 does";
        const uint8_t *d = requests[i].diskio;
        // The last request is the write at offset 0; the write and read before it are at 98304 /
        // 512 = 192.
        EXPECT_EQ(i + 1 == codes.size() ? 0u : 192u, Le32(d)) << "start sector";
        EXPECT_EQ(64, d[4] | d[5] << 8) << "sectors";
    }
}

// The choice between 7305h and the interrupts belongs to one open device. If it outlived the
// close, the second device would go on using the interrupts.
TEST_P(Retail95Test, NewOpenDecidesAgain)
{
    fake::SetVwin32Kind(GetParam());
    FLOPPY_DEVICE device = OpenVwin32();
    std::array<uint8_t, CHUNK> data{};
    EXPECT_TRUE(WriteFloppyChunk(&device, data.data(), 0, CHUNK));
    CloseFloppyDevice(&device);
    // Brings back Windows 98 and drops the earlier requests, so the single request counted below
    // belongs to the second device.
    fake::Reset();
    device = OpenVwin32();
    EXPECT_TRUE(WriteFloppyChunk(&device, data.data(), 0, CHUNK));
    CloseFloppyDevice(&device);
    std::vector<fake::VwinRequest> requests = TransferRequests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(6u, requests[0].code) << "Windows 98 after Windows 95: 7305h";
}

INSTANTIATE_TEST_SUITE_P(Kinds, Retail95Test,
                         ::testing::Values(fake::Vwin32Kind::Retail95UnknownRequest,
                                           fake::Vwin32Kind::Retail95NoFunction),
                         [](const ::testing::TestParamInfo<fake::Vwin32Kind> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the descriptive text of KindName can't be used.
                             return std::string(info.param == fake::Vwin32Kind::Retail95NoFunction
                                                    ? "CarryWithAx7300"
                                                    : "RequestUnknown");
                         });

TEST_F(DeviceTest, WritesOnAnInvalidHandleFailWithTheSystemsCode)
{
    std::array<uint8_t, CHUNK> data{};
    for (DWORD platform : {VER_PLATFORM_WIN32_NT, VER_PLATFORM_WIN32_WINDOWS}) {
        SCOPED_TRACE(FamilyName(platform));
        fake::SetPlatform(platform);
        SetLastError(0);
        // Built anew for each family, with the way to the disk undecided. On the Windows 95 family
        // the error must therefore come out right even though no earlier transfer has settled the
        // path.
        FLOPPY_DEVICE failed = {INVALID_HANDLE_VALUE, DISK_IO_UNDECIDED, FALSE};
        EXPECT_FALSE(WriteFloppyChunk(&failed, data.data(), 0, CHUNK));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    }
}

TEST_F(DeviceTest, NtChunkWritesLandAtTheirOffsets)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_NT);
    // E5h marks what no write has touched. Chunks 0 and 2 are written and 1 is left out, so a
    // second write that merely went on from the volume's position would land in chunk 1 and be
    // caught.
    fake::FillFloppy(0xE5);
    FLOPPY_DEVICE device = OpenFloppyDevice();
    SectorBuffer first, second;
    std::fill(std::begin(first.bytes), std::end(first.bytes), 0x11);
    std::fill(std::begin(second.bytes), std::end(second.bytes), 0x22);
    EXPECT_TRUE(WriteFloppyChunk(&device, first.data(), 0, CHUNK));
    EXPECT_TRUE(WriteFloppyChunk(&device, second.data(), 2 * CHUNK, CHUNK));
    std::vector<uint8_t> floppy = fake::Floppy();
    EXPECT_EQ(0x11, floppy[0]);
    EXPECT_EQ(0x11, floppy[CHUNK - 1]);
    EXPECT_EQ(0xE5, floppy[CHUNK]);
    EXPECT_EQ(0x22, floppy[2 * CHUNK]);
    EXPECT_EQ(0xE5, floppy[3 * CHUNK]);
    CloseFloppyDevice(&device);
}

// A short write leaves no error code of its own, because WriteFile reported success. The device
// layer has to notice the count, 4096 of 32768 bytes, and supply ERROR_WRITE_FAULT.
TEST_F(DeviceTest, NtWriteThatReportsSuccessWithAShortCountIsAWriteFault)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_NT);
    FLOPPY_DEVICE device = OpenFloppyDevice();
    SectorBuffer data;
    std::fill(std::begin(data.bytes), std::end(data.bytes), 0x11);
    fake::ShortCount("WriteFile", 1, 4096);
    SetLastError(0);
    EXPECT_FALSE(WriteFloppyChunk(&device, data.data(), 0, CHUNK));
    EXPECT_EQ(static_cast<DWORD>(ERROR_WRITE_FAULT), GetLastError());
    // The second write fails outright, and here the system's own code must come through instead of
    // the general write fault.
    fake::FailCall("WriteFile", 2, ERROR_NOT_READY);
    EXPECT_FALSE(WriteFloppyChunk(&device, data.data(), 0, CHUNK));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), GetLastError());
    CloseFloppyDevice(&device);
}

TEST_F(DeviceTest, NtReadBackComesFromTheChunksOffset)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_NT);
    FLOPPY_DEVICE device = OpenFloppyDevice();
    SectorBuffer written, read;
    for (size_t i = 0; i < CHUNK; ++i)
        written.bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    // Fatal, as the read-back has nothing to compare with if the chunk was not written.
    ASSERT_TRUE(WriteFloppyChunk(&device, written.data(), 5 * CHUNK, CHUNK));
    // The volume's position is past the chunk now: the read must seek back.
    EXPECT_TRUE(ReadFloppyChunk(&device, read.data(), 5 * CHUNK, CHUNK));
    EXPECT_TRUE(std::equal(std::begin(read.bytes), std::end(read.bytes), std::begin(written.bytes)));
    // The offset is 5 * 32768 = 163840, and one call shows that the chunk was read whole rather
    // than in pieces.
    EXPECT_EQ(1u, fake::CallsStartingWith("ReadFile \\\\.\\A: 32768 at 163840").size());
    CloseFloppyDevice(&device);
}

// Covers the three ways a read-back can go wrong. Failures of the seek and the read keep the
// system's code; a read that succeeds with 512 of 32768 bytes has none, so it is reported as
// ERROR_HANDLE_EOF.
TEST_F(DeviceTest, NtReadBackFailuresKeepTheirCodes)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        DWORD expected;
    } cases[] = {
        {"read fails", [] { fake::FailCall(fake::READ_VOLUME, 1, ERROR_NOT_READY); }, ERROR_NOT_READY},
        {"short count", [] { fake::ShortCount(fake::READ_VOLUME, 1, 512); }, ERROR_HANDLE_EOF},
        {"seek fails", [] { fake::FailCall("SetFilePointer", 1, ERROR_INVALID_PARAMETER); },
         ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts every case from a clean simulation, so the fault of one case and its count of
        // calls do not reach the next.
        fake::Reset();
        fake::SetPlatform(VER_PLATFORM_WIN32_NT);
        FLOPPY_DEVICE device = OpenFloppyDevice();
        SectorBuffer read;
        c.arrange();
        SetLastError(0);
        EXPECT_FALSE(ReadFloppyChunk(&device, read.data(), 0, CHUNK));
        EXPECT_EQ(c.expected, GetLastError());
        CloseFloppyDevice(&device);
    }
}

// The geometry that the drive reports and the kind it must be taken for. The name also becomes
// part of the test's name, so it may hold only letters, digits and underscores.
struct GeometryCase {
    const char *name;
    int64_t cylinders;
    int mediaType;
    DWORD heads, sectorsPerTrack, bytesPerSector;
    FloppyDiskKind expected;
};

void PrintTo(const GeometryCase &c, std::ostream *out)
{
    *out << c.name;
}

class DiskGeometryTest : public DeviceTest, public ::testing::WithParamInterface<GeometryCase>
{
};

TEST_P(DiskGeometryTest, TellsTheDiskInTheDrive)
{
    const GeometryCase &c = GetParam();
    fake::SetPlatform(VER_PLATFORM_WIN32_NT);
    fake::DiskGeometry geometry;
    geometry.cylinders = c.cylinders;
    geometry.mediaType = c.mediaType;
    geometry.heads = c.heads;
    geometry.sectorsPerTrack = c.sectorsPerTrack;
    geometry.bytesPerSector = c.bytesPerSector;
    fake::SetDiskGeometry(geometry);
    FLOPPY_DEVICE device = OpenFloppyDevice();
    EXPECT_EQ(c.expected, QueryFloppyDisk(&device));
    // One request without input and with 24 bytes of output, the size of the geometry record: 8
    // bytes of cylinders and four 32-bit fields.
    EXPECT_EQ(1u, fake::CallsStartingWith("DeviceIoControl \\\\.\\A: 70000 0 24").size());
    CloseFloppyDevice(&device);
}

// The last case has the dimensions of a 1.44 MB floppy, 80 * 2 * 18 * 512 = 1474560 bytes, but a
// fixed media type and must count as a fixed disk: size alone does not decide. Other floppy
// formats and removable disks share one answer.
INSTANTIATE_TEST_SUITE_P(
    Disks, DiskGeometryTest,
    ::testing::Values(GeometryCase{"Floppy144", 80, F3_1Pt44_512, 2, 18, 512, DISK_FLOPPY_144},
                      GeometryCase{"Floppy720", 80, F3_720_512, 2, 9, 512, DISK_OTHER_MEDIA},
                      GeometryCase{"Floppy12", 80, F5_1Pt2_512, 2, 15, 512, DISK_OTHER_MEDIA},
                      GeometryCase{"Floppy288", 80, F3_2Pt88_512, 2, 36, 512, DISK_OTHER_MEDIA},
                      GeometryCase{"RemovableDisk", 1011, RemovableMedia, 64, 32, 512, DISK_OTHER_MEDIA},
                      GeometryCase{"FixedDisk", 30401, FixedMedia, 255, 63, 512, DISK_FIXED},
                      GeometryCase{"FixedDiskOfFloppySize", 80, FixedMedia, 2, 18, 512, DISK_FIXED}),
    [](const ::testing::TestParamInfo<GeometryCase> &info) { return info.param.name; });

// Of the errors tried, ERROR_NOT_READY alone is told apart, as an absent disk; the others say
// nothing about the disk and give DISK_UNKNOWN.
TEST_F(DeviceTest, GeometryThatCannotBeHadIsNotReadyOrUnknown)
{
    struct Case {
        DWORD error;
        FloppyDiskKind expected;
    } cases[] = {{ERROR_NOT_READY, DISK_NOT_READY},
                 {ERROR_NOT_SUPPORTED, DISK_UNKNOWN},
                 {ERROR_INVALID_PARAMETER, DISK_UNKNOWN}};
    for (const Case &c : cases) {
        fake::Reset();
        fake::SetPlatform(VER_PLATFORM_WIN32_NT);
        fake::SetGeometryError(c.error);
        FLOPPY_DEVICE device = OpenFloppyDevice();
        EXPECT_EQ(c.expected, QueryFloppyDisk(&device)) << c.error;
        CloseFloppyDevice(&device);
    }
    // Without a drive (Ignore at its open) the request fails on the handle.
    FLOPPY_DEVICE failed = {INVALID_HANDLE_VALUE, DISK_IO_UNDECIDED, FALSE};
    // The platform is still the NT family from the last round of the loop, so the request is
    // attempted on the invalid handle and its failure must not be taken for an empty drive.
    EXPECT_EQ(DISK_UNKNOWN, QueryFloppyDisk(&failed));
}

// On this family the answer is DISK_UNKNOWN without a request, so a caller must read that value as
// "can't tell" and not as a wrong disk.
TEST_F(DeviceTest, Windows95FamilyIsNotAskedForTheGeometry)
{
    FLOPPY_DEVICE device = OpenVwin32();
    EXPECT_EQ(DISK_UNKNOWN, QueryFloppyDisk(&device));
    EXPECT_TRUE(fake::CallsStartingWith("DeviceIoControl \\\\.\\vwin32 70000").empty());
    CloseFloppyDevice(&device);
}
