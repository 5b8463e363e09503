// Drive A: is known by its volume, not by how a path spells it: the
// program neither runs from it nor keeps its temporary files there, under
// any name of A:'s folder.
#include "ProductTexts.h"
#include "TestSupport.h"

#include "resource.h"

#include <sys/stat.h>

#include <filesystem>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand);

constexpr char RUNS_FROM_FLOPPY[] =
    "The Bootable Floppy Creator cannot run from drive A:, the drive it writes. "
    "Copy it to the hard disk and start it from there.";
constexpr char TEMP_ON_FLOPPY[] =
    "The temporary directory is on drive A:, the drive the Bootable Floppy "
    "Creator writes. Set TEMP to a folder on the hard disk and start the program "
    "again.";
constexpr DWORD FLOPPY_SERIAL = 0x41000000;
constexpr DWORD HARD_DISK_SERIAL = 0x43000000;

// The image and its digests, and a dialog that is closed at once.
static void GiveTheProgramItsImage()
{
    fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, PackedImage());
    AddDigestResources(RawImage());
    fake::SetDialogScript({IDC_ACTION, IDC_STATUS, IDC_PROMPT, IDC_PROGRESS, IDC_NOTICE},
                          [](HWND dialog, DLGPROC proc) { proc(dialog, WM_CLOSE, 0, 0); });
}

struct PlaceCase {
    const char *name;
    const char *module; // nullptr: on C:
    const char *temp;   // nullptr: on C:
    bool diskInA;
    const char *refusal; // nullptr: the program starts
};

void PrintTo(const PlaceCase &c, std::ostream *out)
{
    *out << c.name;
}

// A: and B: are two letters for one folder, as `SUBST B: A:\` makes them, or
// two dosdevices links under Wine; C: is the hard disk.
class FloppyVolumeTest : public FakeWin32Test,
                         public ::testing::WithParamInterface<std::tuple<DWORD, PlaceCase>>
{
  protected:
    void SetUp() override
    {
        FakeWin32Test::SetUp();
        floppy_ = root_ + "/floppy";
        disk_ = root_ + "/disk";
        for (const std::string &folder : {floppy_, floppy_ + "/t", disk_, disk_ + "/t"})
            ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        fake::SetPlatform(std::get<0>(GetParam()));
        fake::MapDrive('A', floppy_, FLOPPY_SERIAL);
        fake::MapDrive('B', floppy_, FLOPPY_SERIAL);
        fake::MapDrive('C', disk_, HARD_DISK_SERIAL);
        fake::SetModulePath("C:\\QuorvelFloppyCreator.exe");
        fake::SetTempPath("C:\\t\\");
        GiveTheProgramItsImage();
    }

    std::string floppy_, disk_;
};

TEST_P(FloppyVolumeTest, RefusedOnlyOnTheVolumeOfDriveA)
{
    const PlaceCase &c = std::get<1>(GetParam());
    if (c.module)
        fake::SetModulePath(c.module);
    if (c.temp)
        fake::SetTempPath(c.temp);
    fake::SetDrivePresent(c.diskInA);

    int result = WinMain(fake::Module(), nullptr, nullptr, 1);

    if (c.refusal) {
        EXPECT_EQ(-1, result);
        ASSERT_EQ(1u, fake::Boxes().size());
        EXPECT_EQ(c.refusal, fake::Boxes()[0].text);
        EXPECT_EQ(MB_OK | MB_ICONERROR, fake::Boxes()[0].type);
        EXPECT_TRUE(FileCreations().empty()) << "nothing is unpacked";
        EXPECT_TRUE(fake::CallsStartingWith("DialogBoxParamA").empty());
    } else {
        EXPECT_EQ(0, result);
        EXPECT_TRUE(fake::Boxes().empty()) << (fake::Boxes().empty() ? "" : fake::Boxes()[0].text);
        EXPECT_EQ(2u, FileCreations().size()) << "both files unpacked";
        EXPECT_EQ(1u, fake::CallsStartingWith("DialogBoxParamA").size());
    }
    EXPECT_EQ(fake::CallsStartingWith("SetErrorMode 1").size(),
              fake::CallsStartingWith("SetErrorMode 0").size())
        << "the error mode put back each time";
}

static const PlaceCase NT_CASES[] = {
    {"TempThroughLongPrefix", nullptr, "\\\\?\\A:\\t\\", true, TEMP_ON_FLOPPY},
    {"TempThroughDevicePrefix", nullptr, "\\\\.\\A:\\t\\", true, TEMP_ON_FLOPPY},
    {"TempOnSecondLetter", nullptr, "B:\\t\\", true, TEMP_ON_FLOPPY},
    {"TempOnSecondLetterWithLongPrefix", nullptr, "\\\\?\\B:\\t\\", true, TEMP_ON_FLOPPY},
    {"TempInSecondLettersRoot", nullptr, "B:\\", true, TEMP_ON_FLOPPY},
    {"ProgramOnSecondLetter", "B:\\QuorvelFloppyCreator.exe", nullptr, true, RUNS_FROM_FLOPPY},
    {"ProgramThroughLongPrefix", "\\\\?\\A:\\QuorvelFloppyCreator.exe", nullptr, true, RUNS_FROM_FLOPPY},
    {"ProgramOnSecondLetterTempToo", "B:\\QuorvelFloppyCreator.exe", "B:\\t\\", true, RUNS_FROM_FLOPPY},
    // With no disk in A: the volumes cannot match; A: spelled out is still A:.
    {"TempOnSecondLetterNoDisk", nullptr, "B:\\t\\", false, nullptr},
    {"ProgramOnSecondLetterNoDisk", "B:\\QuorvelFloppyCreator.exe", nullptr, false, nullptr},
    {"TempSpelledANoDisk", nullptr, "A:\\t\\", false, TEMP_ON_FLOPPY},
    {"BothOnTheHardDisk", nullptr, nullptr, true, nullptr},
};

static std::string PlaceName(const ::testing::TestParamInfo<std::tuple<DWORD, PlaceCase>> &info)
{
    return std::string(std::get<0>(info.param) == VER_PLATFORM_WIN32_NT ? "NT" : "Windows95") +
           std::get<1>(info.param).name;
}

// The Windows 95 family has no \\?\ or \\.\ paths.
static std::vector<PlaceCase> Windows95Cases()
{
    std::vector<PlaceCase> cases;
    for (const PlaceCase &c : NT_CASES)
        if (std::string(c.name).find("Prefix") == std::string::npos)
            cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(NtPlaces, FloppyVolumeTest,
                         ::testing::Combine(::testing::Values(VER_PLATFORM_WIN32_NT),
                                            ::testing::ValuesIn(NT_CASES)),
                         PlaceName);
INSTANTIATE_TEST_SUITE_P(Windows95Places, FloppyVolumeTest,
                         ::testing::Combine(::testing::Values(VER_PLATFORM_WIN32_WINDOWS),
                                            ::testing::ValuesIn(Windows95Cases())),
                         PlaceName);

// The NT family asks the handles of the folders; GetVolumeInformationA,
// which Wine answers for a letter that is only a device, is not asked.
TEST(FloppyVolumeCallsTest, NtComparesTheHandlesOfTheFolders)
{
    fake::Reset();
    fake::MapDrive('A', std::filesystem::temp_directory_path().string(), FLOPPY_SERIAL);
    fake::SetModulePath("C:\\Tools\\QuorvelFloppyCreator.exe");
    fake::SetTempPath("/nonexistent-temp\\");
    WinMain(fake::Module(), nullptr, nullptr, 1);
    EXPECT_TRUE(fake::CallsStartingWith("GetVolumeInformationA").empty());
    EXPECT_FALSE(fake::CallsStartingWith("CreateFileA A:\\ 0 7 3 2000000").empty())
        << "A:'s root opened as a folder, with backup semantics";
    EXPECT_FALSE(fake::CallsStartingWith("CreateFileA C:\\Tools\\ 0 7 3 2000000").empty())
        << "the program's folder, the same way";
    fake::Reset();
}

// Wine gives a folder's handle a volume serial of 0 when its drive letter is
// a link to a folder: 0 names no volume, and the final path, under the
// first letter that leads to the folder, tells A:'s folder by another name.
class ZeroSerialTest : public FakeWin32Test
{
};

TEST_F(ZeroSerialTest, SecondLetterIsToldByTheFinalPath)
{
    struct Case {
        const char *name;
        bool sameFolder;
        int expected;
    } cases[] = {{"B: for A:'s folder", true, -1}, {"B: for another folder", false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetPlatform();
        fake::SetFinalPathKnown(true);
        std::string floppy = root_ + "/floppy-" + std::to_string(c.sameFolder);
        std::string other = c.sameFolder ? floppy : root_ + "/other";
        for (const std::string &folder : {floppy, floppy + "/t", other, other + "/t"})
            mkdir(folder.c_str(), 0700);
        fake::MapDrive('A', floppy, 0);
        fake::MapDrive('B', other, 0);
        fake::SetModulePath("B:\\QuorvelFloppyCreator.exe");
        fake::SetTempPath("B:\\t\\");
        GiveTheProgramItsImage();

        EXPECT_EQ(c.expected, WinMain(fake::Module(), nullptr, nullptr, 1));

        if (c.expected == -1) {
            ASSERT_EQ(1u, fake::Boxes().size());
            EXPECT_EQ(RUNS_FROM_FLOPPY, fake::Boxes()[0].text);
        } else {
            EXPECT_TRUE(fake::Boxes().empty());
            EXPECT_EQ(2u, FileCreations().size());
        }
    }
}

// Wine's Windows 98 mode with drive A: only a device, as the bench maps it:
// its volume information is that of "/", where the program lies, but A:
// has no root, and nothing lies on it.
TEST_F(ZeroSerialTest, Windows95FamilyTrustsNoSerialOfADriveWithoutARoot)
{
    std::string disk = root_ + "/disk";
    for (const std::string &folder : {disk, disk + "/t"})
        mkdir(folder.c_str(), 0700);
    fake::SetPlatform(VER_PLATFORM_WIN32_WINDOWS);
    fake::MapDrive('Z', disk, 0x5A000000);
    fake::MapDeviceOnlyDriveA(0x5A000000);
    fake::SetModulePath("Z:\\QuorvelFloppyCreator.exe");
    fake::SetTempPath("Z:\\t\\");
    GiveTheProgramItsImage();

    EXPECT_EQ(0, WinMain(fake::Module(), nullptr, nullptr, 1));

    EXPECT_TRUE(fake::Boxes().empty());
    EXPECT_EQ(2u, FileCreations().size());
    EXPECT_FALSE(fake::CallsStartingWith("GetDriveTypeA A:\\").empty());
}
