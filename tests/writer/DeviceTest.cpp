#include "TestSupport.h"

#include "writer/FloppyDevice.h"

#include <gmock/gmock.h>

#include <array>

using ::testing::ElementsAre;

static uint32_t Le32(const uint8_t *b)
{
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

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

TEST_F(DeviceTest, OpensTheRawVolumeOnTheNtFamilyAndLocksIt)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_NT);
    HANDLE device = OpenFloppyDevice();
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    CloseFloppyDevice(device);
    EXPECT_THAT(fake::Calls(), ElementsAre("GetVersionExA 148", "CreateFileA \\\\.\\A: 40000000 3 3 0",
                                           "DeviceIoControl \\\\.\\A: 90018 0 0",
                                           "DeviceIoControl \\\\.\\A: 90020 0 0", "GetVersionExA 148",
                                           "DeviceIoControl \\\\.\\A: 9001C 0 0", "CloseHandle \\\\.\\A:"));
    EXPECT_EQ(0, fake::OpenHandleCount());
}

TEST_F(DeviceTest, OpensVwin32OnTheWindows95Family)
{
    HANDLE device = OpenVwin32();
    CloseFloppyDevice(device);
    EXPECT_THAT(fake::Calls(), ElementsAre("GetVersionExA 148", "CreateFileA \\\\.\\vwin32 40000000 3 3 80",
                                           "GetVersionExA 148", "CloseHandle \\\\.\\vwin32"));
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

TEST_P(Vwin32RequestTest, FillsEveryFieldOfBothRecords)
{
    const RequestCase &c = GetParam();
    HANDLE device = OpenVwin32();
    // On the stack, like the writer's buffer: the fake resolves 32-bit
    // addresses against the register block's own.
    std::array<uint8_t, CHUNK_SIZE> data;
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);

    EXPECT_TRUE(WriteSectorsVwin32(device, data.data(), c.offset, c.length));

    std::vector<fake::VwinRequest> requests = fake::VwinRequests();
    ASSERT_EQ(1u, requests.size());
    const uint8_t *r = requests[0].registers;
    ASSERT_TRUE(requests[0].diskioResolved);
    EXPECT_EQ(1u, Le32(r + 4)) << "EDX: drive A:";
    EXPECT_EQ(0xFFFFFFFFu, Le32(r + 8)) << "ECX";
    EXPECT_EQ(0x7305u, Le32(r + 12)) << "EAX";
    EXPECT_EQ(0u, Le32(r + 16)) << "EDI";
    EXPECT_EQ(1u, Le32(r + 20)) << "ESI: write";
    EXPECT_EQ(0u, Le32(r + 24)) << "flags";
    const uint8_t *d = requests[0].diskio;
    EXPECT_EQ(c.sector, Le32(d));
    EXPECT_EQ(c.sectors, d[4] | d[5] << 8);
    EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data.data())), Le32(d + 6));
    EXPECT_EQ(1u, fake::CallsStartingWith("DeviceIoControl \\\\.\\vwin32 6 28 28 same").size());

    std::vector<uint8_t> floppy = fake::Floppy();
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.sectors * 512, floppy.begin() + c.sector * 512));
    CloseFloppyDevice(device);
}

INSTANTIATE_TEST_SUITE_P(Offsets, Vwin32RequestTest,
                         ::testing::Values(RequestCase{0, 32768, 0, 64},
                                           RequestCase{1441792, 32768, 2816, 64},
                                           RequestCase{32768 * 7 + 511, 32768, 448, 64},
                                           RequestCase{65536, 1024, 128, 2}));

TEST_F(DeviceTest, CarryFlagGivesWriteFaultWhateverDosSaid)
{
    HANDLE device = OpenVwin32();
    std::array<uint8_t, CHUNK_SIZE> data{};
    fake::CarryOnRequest(1);
    SetLastError(0);
    EXPECT_FALSE(WriteSectorsVwin32(device, data.data(), 0, CHUNK_SIZE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_WRITE_FAULT), GetLastError());
    // An absent drive fails the DOS call too (carry, AX = not ready).
    fake::SetDrivePresent(false);
    SetLastError(0);
    EXPECT_FALSE(WriteSectorsVwin32(device, data.data(), 0, CHUNK_SIZE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_WRITE_FAULT), GetLastError());
    CloseFloppyDevice(device);
}

TEST_F(DeviceTest, FailingDeviceIoControlKeepsItsOwnCode)
{
    HANDLE device = OpenVwin32();
    std::array<uint8_t, CHUNK_SIZE> data{};
    fake::FailCall("DeviceIoControl", 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(WriteSectorsVwin32(device, data.data(), 0, CHUNK_SIZE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    CloseFloppyDevice(device);
}

TEST_F(DeviceTest, WritesOnAnInvalidHandleFailWithTheSystemsCode)
{
    std::array<uint8_t, CHUNK_SIZE> data{};
    for (DWORD platform : {VER_PLATFORM_WIN32_NT, VER_PLATFORM_WIN32_WINDOWS}) {
        fake::SetPlatform(platform);
        SetLastError(0);
        EXPECT_FALSE(WriteFloppyChunk(INVALID_HANDLE_VALUE, data.data(), 0, CHUNK_SIZE));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError()) << platform;
    }
}

TEST_F(DeviceTest, NtChunkWritesLandAtTheirOffsets)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_NT);
    fake::FillFloppy(0xE5);
    HANDLE device = OpenFloppyDevice();
    std::vector<uint8_t> first(CHUNK_SIZE, 0x11), second(CHUNK_SIZE, 0x22);
    EXPECT_TRUE(WriteFloppyChunk(device, first.data(), 0, CHUNK_SIZE));
    EXPECT_TRUE(WriteFloppyChunk(device, second.data(), 2 * CHUNK_SIZE, CHUNK_SIZE));
    std::vector<uint8_t> floppy = fake::Floppy();
    EXPECT_EQ(0x11, floppy[0]);
    EXPECT_EQ(0x11, floppy[CHUNK_SIZE - 1]);
    EXPECT_EQ(0xE5, floppy[CHUNK_SIZE]);
    EXPECT_EQ(0x22, floppy[2 * CHUNK_SIZE]);
    EXPECT_EQ(0xE5, floppy[3 * CHUNK_SIZE]);
    CloseFloppyDevice(device);
}

TEST_F(DeviceTest, NtWriteThatReportsSuccessWithAShortCountIsAWriteFault)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_NT);
    HANDLE device = OpenFloppyDevice();
    std::vector<uint8_t> data(CHUNK_SIZE, 0x11);
    fake::ShortCount("WriteFile", 1, 4096);
    SetLastError(0);
    EXPECT_FALSE(WriteFloppyChunk(device, data.data(), 0, CHUNK_SIZE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_WRITE_FAULT), GetLastError());
    fake::FailCall("WriteFile", 2, ERROR_NOT_READY);
    EXPECT_FALSE(WriteFloppyChunk(device, data.data(), 0, CHUNK_SIZE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), GetLastError());
    CloseFloppyDevice(device);
}
