// A failed unpacking leaves nothing in the temporary directory, already while
// its box is up: the disk is most often full.
#include "ProductTexts.h"
#include "TestSupport.h"

#include "image/TempFiles.h"
#include "resource.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <functional>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand);

struct UnpackFailure {
    const char *name;
    std::function<void(std::vector<uint8_t> &member, const std::string &rawPath)> arrange;
    std::vector<std::string> leftBehind; // what was there before the run and is no file of ours
};

void PrintTo(const UnpackFailure &c, std::ostream *out)
{
    *out << c.name;
}

class UnpackCleanUpTest : public FakeWin32Test, public ::testing::WithParamInterface<UnpackFailure>
{
};

TEST_P(UnpackCleanUpTest, RemovesBothFilesBeforeTheBoxIsAnswered)
{
    std::vector<uint8_t> member = PackedImage();
    GetParam().arrange(member, TempFile(RAW_IMAGE_FILE));
    fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, member);
    std::vector<std::string> whileTheBoxIsUp;
    fake::SetBoxHandler([&](const fake::Box &) {
        whileTheBoxIsUp = TempFiles();
        return IDOK;
    });

    EXPECT_EQ(IDOK, WinMain(fake::Module(), nullptr, nullptr, 1));

    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ(UNPACK_FAILED, fake::Boxes()[0].text);
    EXPECT_EQ(MB_OK | MB_ICONERROR, fake::Boxes()[0].type);
    EXPECT_EQ(GetParam().leftBehind, whileTheBoxIsUp);
    EXPECT_EQ(GetParam().leftBehind, TempFiles());
    EXPECT_TRUE(fake::CallsStartingWith("DialogBoxParamA").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, UnpackCleanUpTest,
                         ::testing::Values(
                             // The raw image runs into a full disk at its first bytes (the
                             // packed image's write is the first).
                             UnpackFailure{"DiskFullWhileUnpacking",
                                           [](std::vector<uint8_t> &, const std::string &) {
                                               fake::FailCall("WriteFile", 2, ERROR_DISK_FULL);
                                           },
                                           {}},
                             UnpackFailure{"DamagedMemberAfterPartOfTheImage",
                                           [](std::vector<uint8_t> &member, const std::string &) {
                                               member[member.size() - 8] ^= 1;
                                           },
                                           {}}),
                         [](const ::testing::TestParamInfo<UnpackFailure> &info) { return info.param.name; });

// What holds one of the two names and is not a plain file of one name is
// left alone, and so is what it leads to: start-up is refused with its own
// box, and nothing of the program's stays behind.
struct TakenName {
    const char *name;
    const char *file;
    std::function<void(const std::string &path, const std::string &other)> arrange;
};

void PrintTo(const TakenName &c, std::ostream *out)
{
    *out << c.name;
}

class TakenNameTest : public FakeWin32Test, public ::testing::WithParamInterface<TakenName>
{
};

TEST_P(TakenNameTest, IsRefusedAndLeftAsItWas)
{
    const TakenName &c = GetParam();
    const std::string other = root_ + "/other";
    const std::vector<uint8_t> otherBytes(5000, 0xBB);
    WriteBytes(other, otherBytes);
    const std::string path = TempFile(c.file);
    c.arrange(path, other);
    if (IsSkipped())
        return;
    fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, PackedImage());

    EXPECT_EQ(-1, WinMain(fake::Module(), nullptr, nullptr, 1));

    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ(path +
                  " is in the way: it is a folder, a link or a file with more than one name. Remove it and "
                  "start the program again.",
              fake::Boxes()[0].text);
    EXPECT_EQ(MB_OK | MB_ICONERROR, fake::Boxes()[0].type);
    EXPECT_EQ(otherBytes, ReadBytes(other)) << "the other file is untouched";
    EXPECT_EQ(std::vector<std::string>{c.file}, TempFiles()) << "only what was there before stays";
    EXPECT_TRUE(fake::CallsStartingWith("DeleteFileA " + path).empty());
    EXPECT_TRUE(fake::CallsStartingWith("SetFileInformationByHandle " + path).empty());
    EXPECT_TRUE(fake::CallsStartingWith("DialogBoxParamA").empty());
    EXPECT_EQ(0, fake::OpenHandleCount());
}

static void SymbolicLink(const std::string &path, const std::string &other)
{
    ASSERT_EQ(0, symlink(other.c_str(), path.c_str()));
}

static void HardLink(const std::string &path, const std::string &other)
{
    ASSERT_EQ(0, link(other.c_str(), path.c_str()));
}

static void Folder(const std::string &path, const std::string &)
{
    std::filesystem::create_directory(path);
}

static void DanglingLink(const std::string &path, const std::string &other)
{
    ASSERT_EQ(0, symlink((other + ".gone").c_str(), path.c_str()));
}

static void Fifo(const std::string &path, const std::string &)
{
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
}

static void Socket(const std::string &path, const std::string &)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
    close(fd);
}

// A character device of its own needs root; /dev/null's numbers are the
// same everywhere.
static void CharacterDevice(const std::string &path, const std::string &)
{
    if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "making a device needs root";
}

INSTANTIATE_TEST_SUITE_P(Table, TakenNameTest,
                         ::testing::Values(TakenName{"PackedSymbolicLink", PACKED_IMAGE_FILE, SymbolicLink},
                                           TakenName{"PackedHardLink", PACKED_IMAGE_FILE, HardLink},
                                           TakenName{"PackedFolder", PACKED_IMAGE_FILE, Folder},
                                           TakenName{"PackedDanglingLink", PACKED_IMAGE_FILE, DanglingLink},
                                           TakenName{"RawSymbolicLink", RAW_IMAGE_FILE, SymbolicLink},
                                           TakenName{"RawHardLink", RAW_IMAGE_FILE, HardLink},
                                           TakenName{"RawFolder", RAW_IMAGE_FILE, Folder},
                                           TakenName{"PackedFifo", PACKED_IMAGE_FILE, Fifo},
                                           TakenName{"RawFifo", RAW_IMAGE_FILE, Fifo},
                                           TakenName{"PackedSocket", PACKED_IMAGE_FILE, Socket},
                                           TakenName{"RawCharacterDevice", RAW_IMAGE_FILE, CharacterDevice}),
                         [](const ::testing::TestParamInfo<TakenName> &info) { return info.param.name; });

// A read-only file of an earlier run is a plain file of one name: replaced,
// and removed at the end like the program's own.
class LeftoverTest : public FakeWin32Test
{
};

TEST_F(LeftoverTest, ReadOnlyLeftoverIsReplacedAndRemoved)
{
    // The final paths asked for: the link's and its folder's; after the raw
    // image's link, also the packed file's and its folder's as it is removed.
    struct Case {
        const char *file;
        size_t finalPaths;
    } cases[] = {{PACKED_IMAGE_FILE, 2}, {RAW_IMAGE_FILE, 4}};
    for (const Case &c : cases) {
        const char *file = c.file;
        SCOPED_TRACE(file);
        ResetPlatform();
        WriteBytes(TempFile(file), std::vector<uint8_t>(100, 0xCC));
        ASSERT_EQ(0, chmod(TempFile(file).c_str(), 0444));
        fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, PackedImage());
        std::vector<uint8_t> during;
        fake::SetDialogScript({IDC_ACTION, IDC_STATUS, IDC_PROMPT, IDC_PROGRESS, IDC_NOTICE},
                              [&](HWND, DLGPROC) { during = ReadBytes(TempFile(RAW_IMAGE_FILE)); });

        EXPECT_EQ(0, WinMain(fake::Module(), nullptr, nullptr, 1));

        EXPECT_TRUE(fake::Boxes().empty());
        EXPECT_EQ(RawImage(), during) << "unpacked in place of the leftover";
        EXPECT_TRUE(TempFiles().empty()) << "the read-only attribute was cleared before the delete";
    }
}

// Drive A: is the one the program writes: it runs neither from there nor
// with its temporary files there, and unpacks nothing.
TEST_F(LeftoverTest, DriveAIsRefusedBeforeAnythingIsUnpacked)
{
    struct Case {
        const char *module, *temp, *text;
    } cases[] = {
        {"A:\\QuorvelFloppyCreator.exe", nullptr,
         "The Bootable Floppy Creator cannot run from drive A:, the drive it writes. Copy it to the hard "
         "disk and "
         "start it from there."},
        {"a:\\TOOLS\\QFC.EXE", nullptr,
         "The Bootable Floppy Creator cannot run from drive A:, the drive it writes. Copy it to the hard "
         "disk and "
         "start it from there."},
        {"C:\\QuorvelFloppyCreator.exe", "A:\\TEMP\\",
         "The temporary directory is on drive A:, the drive the Bootable Floppy Creator writes. Set TEMP to "
         "a "
         "folder on the hard disk and start the program again."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module);
        ResetPlatform();
        fake::SetModulePath(c.module);
        if (c.temp)
            fake::SetTempPath(c.temp);
        fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, PackedImage());

        EXPECT_EQ(-1, WinMain(fake::Module(), nullptr, nullptr, 1));

        ASSERT_EQ(1u, fake::Boxes().size());
        EXPECT_EQ(c.text, fake::Boxes()[0].text);
        EXPECT_EQ(MB_OK | MB_ICONERROR, fake::Boxes()[0].type);
        EXPECT_TRUE(FileCreations().empty()) << "nothing is unpacked";
        EXPECT_TRUE(TempFiles().empty());
    }
}

// Vista and later tell where an open file really lies: under Wine, a Unix
// link at one of the names shows its target's attributes and link count,
// and only its final path gives it away.
class FinalPathTest : public FakeWin32Test
{
  protected:
    void ResetPlatform() override
    {
        FakeWin32Test::ResetPlatform();
        fake::SetFinalPathKnown(true);
        fake::SetUnixLinksShowTargets(true);
        // The temporary directory as a folder of the host, so that it can be opened.
        std::filesystem::create_directory(root_ + "/t");
        fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, PackedImage());
    }

    size_t FinalPathCalls() { return fake::CallsStartingWith("GetFinalPathNameByHandleW").size(); }
};

TEST_F(FinalPathTest, LinkToAPlainFileElsewhereIsRefusedAndLeftAsItWas)
{
    // The final paths asked for: the link's and its folder's; after the raw
    // image's link, also the packed file's and its folder's as it is removed.
    struct Case {
        const char *file;
        size_t finalPaths;
    } cases[] = {{PACKED_IMAGE_FILE, 2}, {RAW_IMAGE_FILE, 4}};
    for (const Case &c : cases) {
        const char *file = c.file;
        SCOPED_TRACE(file);
        ResetPlatform();
        const std::string other = root_ + "/other";
        const std::vector<uint8_t> otherBytes(5000, 0xBB);
        WriteBytes(other, otherBytes);
        const std::string path = TempFile(file);
        ASSERT_EQ(0, symlink(other.c_str(), path.c_str()));

        EXPECT_EQ(-1, WinMain(fake::Module(), nullptr, nullptr, 1));

        ASSERT_EQ(1u, fake::Boxes().size());
        EXPECT_EQ(
            path + " is in the way: it is a folder, a link or a file with more than one name. Remove it and "
                   "start the program again.",
            fake::Boxes()[0].text);
        EXPECT_EQ(c.finalPaths, FinalPathCalls());
        EXPECT_EQ(otherBytes, ReadBytes(other)) << "the link's target is untouched";
        EXPECT_EQ(std::vector<std::string>{file}, TempFiles()) << "only the link stays";
        EXPECT_EQ(0, fake::OpenHandleCount()) << "the file and its folder are closed again";
        std::remove(path.c_str());
    }
}

TEST_F(FinalPathTest, PlainFilesReachedDirectlyAreReplacedAndRemoved)
{
    WriteBytes(TempFile(PACKED_IMAGE_FILE), std::vector<uint8_t>(3000, 0xAA));
    WriteBytes(TempFile(RAW_IMAGE_FILE), std::vector<uint8_t>(3000, 0xBB));
    fake::SetDialogScript({IDC_ACTION, IDC_STATUS, IDC_PROMPT, IDC_PROGRESS, IDC_NOTICE}, [](HWND dialog,
                                                                                             DLGPROC proc) {
        EXPECT_EQ(std::vector<std::string>{MUTEX_NAME}, fake::OpenHandleNames()) << "only the mutex is held";
        proc(dialog, WM_CLOSE, 0, 0);
    });

    EXPECT_EQ(0, WinMain(fake::Module(), nullptr, nullptr, 1));

    EXPECT_TRUE(fake::Boxes().empty());
    // Each leftover when it is replaced, each file of the run when it is
    // removed: the file's final path and its folder's.
    EXPECT_EQ(8u, FinalPathCalls());
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(0, fake::OpenHandleCount());
}

// A file that could not be deleted at the end is not made at all: one whose
// identity cannot be had, and one more than the two the table holds.
class CreatedFilesTest : public FakeWin32Test
{
};

TEST_F(CreatedFilesTest, FileWhoseIdentityCannotBeHadFailsItsCreation)
{
    fake::FailCall("GetFileInformationByHandle", 1, ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateTempFile(TempFile(RAW_IMAGE_FILE).c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ(0, fake::OpenHandleCount()) << "the new file is closed again";
}

TEST_F(CreatedFilesTest, ThirdFileIsRefusedBeforeAnythingIsCreated)
{
    for (const char *name : {PACKED_IMAGE_FILE, RAW_IMAGE_FILE}) {
        HANDLE file = CreateTempFile(TempFile(name).c_str());
        ASSERT_NE(INVALID_HANDLE_VALUE, file) << name;
        CloseHandle(file);
    }
    const std::string third = TempFile("third");
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateTempFile(third.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES), GetLastError());
    EXPECT_FALSE(FileExists(third));
    EXPECT_EQ(2u, fake::CallsStartingWith("CreateFileA").size()) << "no third creation";
    DeleteCreatedTempFiles();
    EXPECT_TRUE(TempFiles().empty()) << "the two that were made are removed";
}

TEST_F(CreatedFilesTest, StartUpStopsWithTheSystemsTextWhenItsFileCannotBeToldApart)
{
    fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, PackedImage());
    // The first file information asked for is the packed file's, as it is made.
    fake::FailCall("GetFileInformationByHandle", 1, ERROR_ACCESS_DENIED);

    EXPECT_EQ(-1, WinMain(fake::Module(), nullptr, nullptr, 1));

    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ(fake::SystemText(ERROR_ACCESS_DENIED), fake::Boxes()[0].text);
    EXPECT_TRUE(fake::CallsStartingWith("DialogBoxParamA").empty());
    EXPECT_EQ(0, fake::OpenHandleCount());
}

struct KeptFileCase {
    const char *name;
    const char *file;
    DWORD platform;
};

void PrintTo(const KeptFileCase &c, std::ostream *out)
{
    *out << c.name;
}

class KeptAtCloseTest : public FakeWin32Test, public ::testing::WithParamInterface<KeptFileCase>
{
};

// A file made at a temporary name while the dialog was up is the user's,
// also when it has the program's file number: on ext4 a new file takes the
// inode of one just deleted at once, and Wine's file number is the inode.
// Its creation time tells it apart; here it is the program's own file,
// written anew in place, which keeps the inode and changes the time that
// Wine gives as the creation time.
TEST_P(KeptAtCloseTest, FileWithTheProgramsNumberButAnotherCreationTimeIsKept)
{
    const KeptFileCase &c = GetParam();
    fake::SetPlatform(c.platform);
    // Wine's creation time: the program's identity must be taken after its
    // own last write, or its own files would not be deleted either.
    fake::SetCreationTimeIsLastWrite(true);
    fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, PackedImage());
    const std::vector<uint8_t> users(3000, 0x77);
    ino_t programs = 0, kept = 0;
    fake::SetDialogScript({IDC_ACTION, IDC_STATUS, IDC_PROMPT, IDC_PROGRESS, IDC_NOTICE},
                          [&](HWND dialog, DLGPROC proc) {
                              struct stat info;
                              ASSERT_EQ(0, stat(TempFile(c.file).c_str(), &info));
                              programs = info.st_ino;
                              // Written anew a moment later: another time.
                              usleep(20000);
                              WriteBytes(TempFile(c.file), users);
                              ASSERT_EQ(0, stat(TempFile(c.file).c_str(), &info));
                              kept = info.st_ino;
                              proc(dialog, WM_CLOSE, 0, 0);
                          });

    EXPECT_EQ(0, WinMain(fake::Module(), nullptr, nullptr, 1));

    EXPECT_EQ(programs, kept) << "the same file number";
    EXPECT_EQ(std::vector<std::string>{c.file}, TempFiles()) << "the other file of the program went";
    EXPECT_EQ(users, ReadBytes(TempFile(c.file))) << "the user's file is kept as it was";
}

INSTANTIATE_TEST_SUITE_P(Table, KeptAtCloseTest,
                         ::testing::Values(KeptFileCase{"NTPacked", PACKED_IMAGE_FILE, VER_PLATFORM_WIN32_NT},
                                           KeptFileCase{"NTRaw", RAW_IMAGE_FILE, VER_PLATFORM_WIN32_NT},
                                           KeptFileCase{"Windows95Raw", RAW_IMAGE_FILE,
                                                        VER_PLATFORM_WIN32_WINDOWS}),
                         [](const ::testing::TestParamInfo<KeptFileCase> &info) { return info.param.name; });

struct DeleteWayCase {
    const char *name;
    DWORD platform;
    bool handleDeleteKnown;
    bool throughHandle;
};

void PrintTo(const DeleteWayCase &c, std::ostream *out)
{
    *out << c.name;
}

class DeleteWayTest : public FakeWin32Test, public ::testing::WithParamInterface<DeleteWayCase>
{
};

// Where the system has SetFileInformationByHandle, the file is deleted
// through the handle that was checked, a read-only one after its attribute
// is cleared the same way; elsewhere by its name, right after the check.
TEST_P(DeleteWayTest, OwnFilesGoThroughTheCheckedHandleWhereTheSystemCan)
{
    const DeleteWayCase &c = GetParam();
    fake::SetPlatform(c.platform);
    fake::SetHandleDeleteKnown(c.handleDeleteKnown);
    fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, PackedImage());
    fake::SetDialogScript({IDC_ACTION, IDC_STATUS, IDC_PROMPT, IDC_PROGRESS, IDC_NOTICE},
                          [&](HWND dialog, DLGPROC proc) {
                              // The user made one read-only: still the program's.
                              ASSERT_EQ(0, chmod(TempFile(RAW_IMAGE_FILE).c_str(), 0444));
                              proc(dialog, WM_CLOSE, 0, 0);
                          });

    EXPECT_EQ(0, WinMain(fake::Module(), nullptr, nullptr, 1));

    EXPECT_TRUE(TempFiles().empty());
    std::string packed = TempFile(PACKED_IMAGE_FILE), raw = TempFile(RAW_IMAGE_FILE);
    if (c.throughHandle) {
        EXPECT_EQ((std::vector<std::string>{"SetFileInformationByHandle " + packed + " 4 1",
                                            "SetFileInformationByHandle " + raw + " 0 40",
                                            "SetFileInformationByHandle " + raw + " 4 1"}),
                  fake::CallsStartingWith("SetFileInformationByHandle"));
        EXPECT_TRUE(fake::CallsStartingWith("DeleteFileA").empty());
        EXPECT_TRUE(fake::CallsStartingWith("SetFileAttributesA").empty());
        EXPECT_EQ("CreateFileA " + packed + " 80010100 3 3 0",
                  fake::CallsStartingWith("CreateFileA " + packed).back())
            << "opened with the access to delete it";
    } else {
        EXPECT_EQ((std::vector<std::string>{"DeleteFileA " + packed, "DeleteFileA " + raw}),
                  fake::CallsStartingWith("DeleteFileA"));
        EXPECT_TRUE(fake::CallsStartingWith("SetFileInformationByHandle").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeleteWayTest,
    ::testing::Values(DeleteWayCase{"VistaAndLater", VER_PLATFORM_WIN32_NT, true, true},
                      DeleteWayCase{"NtBeforeVista", VER_PLATFORM_WIN32_NT, false, false},
                      DeleteWayCase{"Windows95Family", VER_PLATFORM_WIN32_WINDOWS, true, false}),
    [](const ::testing::TestParamInfo<DeleteWayCase> &info) { return info.param.name; });
