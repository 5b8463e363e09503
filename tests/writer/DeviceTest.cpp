#include "WriterFixture.h"

#include "drive/FloppyDevice.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <functional>

#include <winioctl.h>

using ::testing::ElementsAre;

static uint32_t Le32(const uint8_t *b)
{
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Sector-aligned, as unbuffered transfers on the volume need.
struct alignas(512) SectorBuffer {
    uint8_t bytes[CHUNK];
    uint8_t *data() { return bytes; }
};

class DeviceTest : public FakeWin32Test
{
  protected:
    HANDLE OpenVwin32()
    {
        fake::SetPlatform(VER_PLATFORM_WIN32_WINDOWS);
        HANDLE device = OpenFloppyDevice();
        EXPECT_NE(INVALID_HANDLE_VALUE, device);
        return device;
    }
};

// The calls the program made on one device, in order.
static std::vector<std::string> CallsOn(const std::string &device)
{
    std::vector<std::string> found;
    for (const std::string &call : fake::Calls())
        if (call.find(device) != std::string::npos)
            found.push_back(call);
    return found;
}

TEST_F(DeviceTest, OpensTheRawVolumeOnTheNtFamilyAndLocksIt)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_NT);
    HANDLE device = OpenFloppyDevice();
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    CloseFloppyDevice(device);
    // Read and write, unbuffered and write-through: a read-back comes from the disk.
    EXPECT_THAT(CallsOn("\\\\.\\A:"),
                ElementsAre("CreateFileA \\\\.\\A: C0000000 3 3 A0000000",
                            "DeviceIoControl \\\\.\\A: 90018 0 0", "DeviceIoControl \\\\.\\A: 90020 0 0",
                            "DeviceIoControl \\\\.\\A: 9001C 0 0", "CloseHandle \\\\.\\A:"))
        << "open, lock, dismount, unlock, close";
    EXPECT_TRUE(CallsOn("vwin32").empty());
    EXPECT_EQ(0, fake::OpenHandleCount());
}

TEST_F(DeviceTest, OpensVwin32OnTheWindows95FamilyAndLocksTheVolume)
{
    HANDLE device = OpenVwin32();
    CloseFloppyDevice(device);
    EXPECT_THAT(CallsOn("vwin32"),
                ElementsAre("CreateFileA \\\\.\\vwin32 40000000 3 3 80",
                            "DeviceIoControl \\\\.\\vwin32 1 28 28 same",
                            "DeviceIoControl \\\\.\\vwin32 1 28 28 same", "CloseHandle \\\\.\\vwin32"))
        << "open, lock, unlock, close";
    EXPECT_TRUE(CallsOn("\\\\.\\A:").empty());

    // Interrupt 21h 440Dh for drive A: at level 0: 084Ah locks, 086Ah unlocks.
    std::vector<fake::VwinRequest> requests = fake::VwinRequests();
    ASSERT_EQ(2u, requests.size());
    const DWORD minor[] = {0x084A, 0x086A};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "the lock" : "the unlock");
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

TEST_F(DeviceTest, RefusedVwin32LockStillOpensAndWrites)
{
    // Wine refuses the lock with the carry set (AX = 0Fh).
    fake::CarryOnRequest(0, fake::VWIN32_IOCTL);
    HANDLE device = OpenVwin32();
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    SectorBuffer data;
    std::fill(std::begin(data.bytes), std::end(data.bytes), 0x3C);
    EXPECT_TRUE(WriteFloppyChunk(device, data.data(), 0, CHUNK));
    EXPECT_EQ(0x3C, fake::Floppy()[0]);
    CloseFloppyDevice(device);
    EXPECT_EQ(0, fake::OpenHandleCount());
}

TEST_F(DeviceTest, FailedOpenIsReportedThroughTheLastError)
{
    fake::SetDrivePresent(false);
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenFloppyDevice());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_TRUE(fake::CallsStartingWith("DeviceIoControl").empty());
    CloseFloppyDevice(INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fake::CallsStartingWith("CloseHandle").empty());
}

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
    std::vector<fake::VwinRequest> requests;
    for (const fake::VwinRequest &request : fake::VwinRequests())
        if (request.code == 6)
            requests.push_back(request);
    EXPECT_EQ(1u, requests.size());
    return requests.empty() ? fake::VwinRequest() : requests[0];
}

static void ExpectDiskRecords(const fake::VwinRequest &request, const RequestCase &c, const void *buffer,
                              DWORD mode)
{
    const uint8_t *r = request.registers;
    ASSERT_TRUE(request.diskioResolved);
    EXPECT_EQ(1u, Le32(r + 4)) << "EDX: drive A:";
    EXPECT_EQ(0xFFFFFFFFu, Le32(r + 8)) << "ECX";
    EXPECT_EQ(0x7305u, Le32(r + 12)) << "EAX";
    EXPECT_EQ(0u, Le32(r + 16)) << "EDI";
    EXPECT_EQ(mode, Le32(r + 20)) << "ESI: 1 writes, 0 reads";
    EXPECT_EQ(0u, Le32(r + 24)) << "flags";
    const uint8_t *d = request.diskio;
    EXPECT_EQ(c.sector, Le32(d));
    EXPECT_EQ(c.sectors, d[4] | d[5] << 8);
    EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)), Le32(d + 6));
}

TEST_P(Vwin32RequestTest, WriteFillsEveryFieldOfBothRecords)
{
    const RequestCase &c = GetParam();
    HANDLE device = OpenVwin32();
    // On the stack: the fake resolves 32-bit addresses against the register
    // block's own.
    std::array<uint8_t, CHUNK> data;
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);

    EXPECT_TRUE(WriteFloppyChunk(device, data.data(), c.offset, c.length));

    ExpectDiskRecords(DiskRequest(), c, data.data(), 1);
    EXPECT_EQ(1u, fake::CallsStartingWith("DeviceIoControl \\\\.\\vwin32 6 28 28 same").size());
    std::vector<uint8_t> floppy = fake::Floppy();
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.sectors * 512, floppy.begin() + c.sector * 512));
    CloseFloppyDevice(device);
}

TEST_P(Vwin32RequestTest, ReadFillsTheSameRecordsWithSiZero)
{
    const RequestCase &c = GetParam();
    fake::SetPlatform(VER_PLATFORM_WIN32_WINDOWS);
    fake::FillFloppy(0x6B);
    HANDLE device = OpenVwin32();
    std::array<uint8_t, CHUNK> data;
    data.fill(0);

    EXPECT_TRUE(ReadFloppyChunk(device, data.data(), c.offset, c.length));

    ExpectDiskRecords(DiskRequest(), c, data.data(), 0);
    EXPECT_TRUE(
        std::all_of(data.begin(), data.begin() + c.sectors * 512, [](uint8_t b) { return b == 0x6B; }));
    EXPECT_TRUE(std::all_of(data.begin() + c.sectors * 512, data.end(), [](uint8_t b) { return b == 0; }))
        << "only the sectors asked for";
    CloseFloppyDevice(device);
}

INSTANTIATE_TEST_SUITE_P(Offsets, Vwin32RequestTest,
                         ::testing::Values(RequestCase{0, 32768, 0, 64},
                                           RequestCase{1441792, 32768, 2816, 64},
                                           RequestCase{32768 * 7 + 511, 32768, 448, 64},
                                           RequestCase{65536, 1024, 128, 2}));

TEST_F(DeviceTest, CarryFlagGivesWriteOrReadFaultWhateverDosSaid)
{
    HANDLE device = OpenVwin32();
    std::array<uint8_t, CHUNK> data{};
    fake::CarryOnRequest(1);
    SetLastError(0);
    EXPECT_FALSE(WriteFloppyChunk(device, data.data(), 0, CHUNK));
    EXPECT_EQ(static_cast<DWORD>(ERROR_WRITE_FAULT), GetLastError());
    fake::CarryOnRequest(1, fake::VWIN32_READ);
    SetLastError(0);
    EXPECT_FALSE(ReadFloppyChunk(device, data.data(), 0, CHUNK));
    EXPECT_EQ(static_cast<DWORD>(ERROR_READ_FAULT), GetLastError());
    // An absent drive fails the DOS call too (carry, AX = not ready).
    fake::SetDrivePresent(false);
    SetLastError(0);
    EXPECT_FALSE(WriteFloppyChunk(device, data.data(), 0, CHUNK));
    EXPECT_EQ(static_cast<DWORD>(ERROR_WRITE_FAULT), GetLastError());
    CloseFloppyDevice(device);
}

TEST_F(DeviceTest, FailingDeviceIoControlKeepsItsOwnCode)
{
    HANDLE device = OpenVwin32();
    std::array<uint8_t, CHUNK> data{};
    fake::FailCall("DeviceIoControl", 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(WriteFloppyChunk(device, data.data(), 0, CHUNK));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    CloseFloppyDevice(device);
}

TEST_F(DeviceTest, WritesOnAnInvalidHandleFailWithTheSystemsCode)
{
    std::array<uint8_t, CHUNK> data{};
    for (DWORD platform : {VER_PLATFORM_WIN32_NT, VER_PLATFORM_WIN32_WINDOWS}) {
        SCOPED_TRACE(FamilyName(platform));
        fake::SetPlatform(platform);
        SetLastError(0);
        EXPECT_FALSE(WriteFloppyChunk(INVALID_HANDLE_VALUE, data.data(), 0, CHUNK));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    }
}

TEST_F(DeviceTest, NtChunkWritesLandAtTheirOffsets)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_NT);
    fake::FillFloppy(0xE5);
    HANDLE device = OpenFloppyDevice();
    SectorBuffer first, second;
    std::fill(std::begin(first.bytes), std::end(first.bytes), 0x11);
    std::fill(std::begin(second.bytes), std::end(second.bytes), 0x22);
    EXPECT_TRUE(WriteFloppyChunk(device, first.data(), 0, CHUNK));
    EXPECT_TRUE(WriteFloppyChunk(device, second.data(), 2 * CHUNK, CHUNK));
    std::vector<uint8_t> floppy = fake::Floppy();
    EXPECT_EQ(0x11, floppy[0]);
    EXPECT_EQ(0x11, floppy[CHUNK - 1]);
    EXPECT_EQ(0xE5, floppy[CHUNK]);
    EXPECT_EQ(0x22, floppy[2 * CHUNK]);
    EXPECT_EQ(0xE5, floppy[3 * CHUNK]);
    CloseFloppyDevice(device);
}

TEST_F(DeviceTest, NtWriteThatReportsSuccessWithAShortCountIsAWriteFault)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_NT);
    HANDLE device = OpenFloppyDevice();
    SectorBuffer data;
    std::fill(std::begin(data.bytes), std::end(data.bytes), 0x11);
    fake::ShortCount("WriteFile", 1, 4096);
    SetLastError(0);
    EXPECT_FALSE(WriteFloppyChunk(device, data.data(), 0, CHUNK));
    EXPECT_EQ(static_cast<DWORD>(ERROR_WRITE_FAULT), GetLastError());
    fake::FailCall("WriteFile", 2, ERROR_NOT_READY);
    EXPECT_FALSE(WriteFloppyChunk(device, data.data(), 0, CHUNK));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), GetLastError());
    CloseFloppyDevice(device);
}

TEST_F(DeviceTest, NtReadBackComesFromTheChunksOffset)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_NT);
    HANDLE device = OpenFloppyDevice();
    SectorBuffer written, read;
    for (size_t i = 0; i < CHUNK; ++i)
        written.bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_TRUE(WriteFloppyChunk(device, written.data(), 5 * CHUNK, CHUNK));
    // The volume's position is past the chunk now: the read must seek back.
    EXPECT_TRUE(ReadFloppyChunk(device, read.data(), 5 * CHUNK, CHUNK));
    EXPECT_TRUE(std::equal(std::begin(read.bytes), std::end(read.bytes), std::begin(written.bytes)));
    EXPECT_EQ(1u, fake::CallsStartingWith("ReadFile \\\\.\\A: 32768 at 163840").size());
    CloseFloppyDevice(device);
}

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
        fake::Reset();
        fake::SetPlatform(VER_PLATFORM_WIN32_NT);
        HANDLE device = OpenFloppyDevice();
        SectorBuffer read;
        c.arrange();
        SetLastError(0);
        EXPECT_FALSE(ReadFloppyChunk(device, read.data(), 0, CHUNK));
        EXPECT_EQ(c.expected, GetLastError());
        CloseFloppyDevice(device);
    }
}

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
    HANDLE device = OpenFloppyDevice();
    EXPECT_EQ(c.expected, QueryFloppyDisk(device));
    EXPECT_EQ(1u, fake::CallsStartingWith("DeviceIoControl \\\\.\\A: 70000 0 24").size());
    CloseFloppyDevice(device);
}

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
        HANDLE device = OpenFloppyDevice();
        EXPECT_EQ(c.expected, QueryFloppyDisk(device)) << c.error;
        CloseFloppyDevice(device);
    }
    // Without a drive (Ignore at its open) the request fails on the handle.
    EXPECT_EQ(DISK_UNKNOWN, QueryFloppyDisk(INVALID_HANDLE_VALUE));
}

TEST_F(DeviceTest, Windows95FamilyIsNotAskedForTheGeometry)
{
    HANDLE device = OpenVwin32();
    EXPECT_EQ(DISK_UNKNOWN, QueryFloppyDisk(device));
    EXPECT_TRUE(fake::CallsStartingWith("DeviceIoControl \\\\.\\vwin32 70000").empty());
    CloseFloppyDevice(device);
}
