/*
 * Runs the program's whole WinMain against the faked Win32 layer and judges it by what it leaves:
 * the exit code, the boxes, the files in the temporary directory, the open handles and the order
 * of the recorded calls. A test adds the packed image as a resource, scripts the dialog or a
 * failing call, and only then calls Run. The dialog's script runs inside WinMain, between
 * unpacking and clean-up, so the files can be examined only there. Failures before unpacking exit
 * with -1 and the system's text; a failed unpacking exits with its box's answer.
 */
#include "ProductTexts.h"
#include "TestSupport.h"

#include "dialog/RunState.h"
#include "resource.h"
#include "base/Helpers.h"

#include <algorithm>
#include <functional>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand);

// The members are public because the arrange functions in the tables call them on the fixture from
// outside the class.
class WinMainTest : public FakeWin32Test
{
  public:
    // The previous instance is null, as it always is under Win32.
    int Run() { return WinMain(fake::Module(), nullptr, nullptr, 1); }

    // Puts the member where start-up looks for it. A test that leaves this out gets the failure of
    // a missing resource.
    void AddImage(const std::vector<uint8_t> &member)
    {
        fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, member);
    }

    // The dialog closes itself through its close box, as a user would.
    void CloseDialogAtOnce(std::function<void()> whileOpen = nullptr)
    {
        // whileOpen runs before the close message, when both files are unpacked and not yet
        // deleted. Without a close the script would never show the dialog's normal way out.
        fake::SetDialogScript({IDC_ACTION, IDC_STATUS, IDC_PROMPT, IDC_PROGRESS, IDC_NOTICE},
                              [whileOpen](HWND dialog, DLGPROC proc) {
                                  if (whileOpen)
                                      whileOpen();
                                  proc(dialog, WM_CLOSE, 0, 0);
                              });
    }

    // A call that was not made gives the number of calls, one past the last index.
    size_t IndexOf(const std::string &call)
    {
        std::vector<std::string> calls = fake::Calls();
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    }
};

TEST_F(WinMainTest, NormalRunUnpacksShowsTheDialogAndCleansUp)
{
    AddImage(PackedImage());
    // The checks in the lambda would be skipped without a word if the dialog never opened; this
    // flag shows that they ran.
    bool checked = false;
    CloseDialogAtOnce([&] {
        EXPECT_EQ(PackedImage(), ReadBytes(TempFile(PACKED_IMAGE_FILE)));
        EXPECT_EQ(RawImage(), ReadBytes(TempFile(RAW_IMAGE_FILE)));
        EXPECT_EQ(std::vector<std::string>{MUTEX_NAME}, fake::OpenHandleNames())
            << "both files are closed before the dialog; only the mutex is held";
        checked = true;
    });

    EXPECT_EQ(0, Run());

    EXPECT_TRUE(checked);
    EXPECT_TRUE(fake::Boxes().empty());
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(1, fake::CommonControlsInitialised());
    // The dialog has a progress control, so the common controls must be set up before it is
    // created.
    EXPECT_LT(IndexOf("InitCommonControls"), IndexOf("DialogBoxParamA 0 102 0"));
    EXPECT_EQ("CreateFileA " + TempFile(PACKED_IMAGE_FILE) + " 40000000 0 1 80", FileCreations()[0])
        << "a name of its own: CREATE_NEW";
    // The list is compared in order: the packed file goes first, then the raw image. The files
    // vanish through their handles, which is why no DeleteFileA call may appear.
    EXPECT_EQ((std::vector<std::string>{"SetFileInformationByHandle " + TempFile(PACKED_IMAGE_FILE) + " 4 1",
                                        "SetFileInformationByHandle " + TempFile(RAW_IMAGE_FILE) + " 4 1"}),
              fake::CallsStartingWith("SetFileInformationByHandle"))
        << "each deleted through the handle that was checked";
    EXPECT_TRUE(fake::CallsStartingWith("DeleteFileA").empty());
}

TEST_F(WinMainTest, FilesLeftByAnEarlierRunAreReplaced)
{
    AddImage(PackedImage());
    // Both leftovers are longer than what replaces them, the raw image being 1,474,560 bytes. A
    // file that was overwritten without being cut would keep a tail and compare unequal.
    WriteBytes(TempFile(PACKED_IMAGE_FILE), std::vector<uint8_t>(2000000, 0xAA));
    WriteBytes(TempFile(RAW_IMAGE_FILE), std::vector<uint8_t>(2000000, 0xBB));
    CloseDialogAtOnce([&] {
        EXPECT_EQ(PackedImage(), ReadBytes(TempFile(PACKED_IMAGE_FILE)));
        EXPECT_EQ(RawImage(), ReadBytes(TempFile(RAW_IMAGE_FILE)));
    });
    EXPECT_EQ(0, Run());
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(WinMainTest, ADialogThatCannotBeCreatedStillCleansUp)
{
    AddImage(PackedImage());
    fake::SetDialogCreateFails(true);
    // A dialog that fails does not change the exit code, and the clean-up after it runs as usual.
    EXPECT_EQ(0, Run());
    EXPECT_TRUE(TempFiles().empty());
}

// arrange prepares the failure before the run, and shownError is the code whose system text the
// box must carry.
struct StartupFailure {
    const char *name;
    std::function<void(WinMainTest &)> arrange;
    DWORD shownError;
    std::vector<std::string> leftBehind;
    // Compared only when leftBehind names a file.
    size_t packedBytesLeft;
};

void PrintTo(const StartupFailure &c, std::ostream *out)
{
    *out << c.name;
}

class StartupFailureTest : public WinMainTest, public ::testing::WithParamInterface<StartupFailure>
{
};

TEST_P(StartupFailureTest, ShowsTheSystemTextAndExitsWithMinusOne)
{
    const StartupFailure &failure = GetParam();
    failure.arrange(*this);

    EXPECT_EQ(-1, Run());

    std::vector<fake::Box> boxes = fake::Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(fake::SystemText(failure.shownError), boxes[0].text);
    // The comparison above would also hold for a code without any text, so the box is checked to
    // say something.
    EXPECT_FALSE(boxes[0].text.empty());
    EXPECT_EQ("Bootable Floppy Creator Error", boxes[0].caption);
    EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
    EXPECT_EQ(failure.leftBehind, TempFiles());
    if (!failure.leftBehind.empty()) {
        EXPECT_EQ(failure.packedBytesLeft, ReadBytes(TempFile(PACKED_IMAGE_FILE)).size());
    }
    // Each of these failures comes before the dialog, so none is scripted here.
    EXPECT_TRUE(fake::CallsStartingWith("DialogBoxParamA").empty());
    EXPECT_EQ(0, fake::OpenHandleCount());
}

// The first case adds no image, so the search for the resource itself fails. The others add a
// sound one and then spoil a single later step, so that the code shown can come only from that
// step.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupFailureTest,
    ::testing::Values(
        StartupFailure{"ResourceNotFound", [](WinMainTest &) {}, ERROR_RESOURCE_TYPE_NOT_FOUND, {}, 0},
        StartupFailure{"ResourceSizeZero",
                       [](WinMainTest &t) {
                           t.AddImage(PackedImage());
                           // A size of zero is taken as a failure, and the system's code for it is
                           // shown.
                           fake::FailCall("SizeofResource", 1, ERROR_RESOURCE_DATA_NOT_FOUND);
                       },
                       ERROR_RESOURCE_DATA_NOT_FOUND,
                       {},
                       0},
        StartupFailure{"ResourceNotLoaded",
                       [](WinMainTest &t) {
                           t.AddImage(PackedImage());
                           fake::FailCall("LoadResource", 1, ERROR_NOT_ENOUGH_MEMORY);
                       },
                       ERROR_NOT_ENOUGH_MEMORY,
                       {},
                       0},
        StartupFailure{"TemporaryDirectoryMissing",
                       [](WinMainTest &t) {
                           t.AddImage(PackedImage());
                           // The path is well formed and short enough, so it is the creation of
                           // the packed file that fails.
                           fake::SetTempPath("/nonexistent-quorvel-dir/t\\");
                       },
                       ERROR_PATH_NOT_FOUND,
                       {},
                       0},
        StartupFailure{"TemporaryPathTooLong",
                       [](WinMainTest &t) {
                           t.AddImage(PackedImage());
                           // The directory has 254 characters and fits by itself; with the
                           // 15-character file name the path would have 269, over the 259 allowed.
                           fake::SetTempPath("C:\\" + std::string(250, 'd') + "\\");
                       },
                       ERROR_BUFFER_OVERFLOW,
                       {},
                       0},
        StartupFailure{"TemporaryDirectoryNotReported",
                       [](WinMainTest &t) {
                           t.AddImage(PackedImage());
                           // A code given by the system is shown as it is; only a failure without
                           // one becomes the overflow error.
                           fake::FailCall("GetTempPathA", 0, ERROR_ENVVAR_NOT_FOUND);
                       },
                       ERROR_ENVVAR_NOT_FOUND,
                       {},
                       0},
        StartupFailure{"WriteFails",
                       [](WinMainTest &t) {
                           t.AddImage(PackedImage());
                           fake::FailCall("WriteFile", 1, ERROR_DISK_FULL);
                       },
                       // The partial file is the program's own: it goes.
                       ERROR_DISK_FULL,
                       {},
                       0},
        StartupFailure{"ShortWrite",
                       [](WinMainTest &t) {
                           t.AddImage(PackedImage());
                           // The write reports success for 1000 bytes only. There is no system
                           // code to show for that, so the program supplies ERROR_WRITE_FAULT.
                           fake::ShortCount("WriteFile", 1, 1000);
                       },
                       ERROR_WRITE_FAULT,
                       {},
                       0}),
    [](const ::testing::TestParamInfo<StartupFailure> &info) { return info.param.name; });

TEST_F(WinMainTest, TemporaryDirectoryThatCannotBeHadCreatesNoFile)
{
    // Both cases end in the same box: the first path really is too long, and the second failure
    // has no code of its own, for which MakeTempPath gives the overflow error.
    struct Case {
        const char *name;
        std::function<void()> arrange;
    } cases[] = {
        {"path too long", [] { fake::SetTempPath("C:\\" + std::string(300, 'd') + "\\"); }},
        // GetTempPathA returns 0 with no code: "\\FloppyImage.gzp" would be the root.
        {"no directory reported", [] { fake::FailCall("GetTempPathA", 0, NO_ERROR); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        // Reset also drops the directory and the resource, so both are set up again. The case's
        // own arrangement comes last because it may replace the directory.
        fake::SetTempPath(tempDir_);
        AddImage(PackedImage());
        c.arrange();
        EXPECT_EQ(-1, Run());
        EXPECT_TRUE(FileCreations().empty());
        ASSERT_EQ(1u, fake::Boxes().size());
        EXPECT_EQ(fake::SystemText(ERROR_BUFFER_OVERFLOW), fake::Boxes()[0].text);
    }
}

TEST_F(WinMainTest, MutexComesFirstAndIsClosedAtTheEnd)
{
    AddImage(PackedImage());
    CloseDialogAtOnce();
    EXPECT_EQ(0, Run());
    std::vector<std::string> calls = fake::Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(std::string("CreateMutexA ") + MUTEX_NAME, calls[0]) << "before any file is touched";
    // Held until after the clean-up, so that a copy started meanwhile still finds it and cannot
    // have its files deleted under it.
    EXPECT_EQ("CloseHandle " + std::string(MUTEX_NAME), calls.back());
    EXPECT_TRUE(fake::MutexNames().empty());
    EXPECT_EQ(0, fake::OpenHandleCount());
}

TEST_F(WinMainTest, SecondCopyShowsItsBoxAndLeavesEveryFileAlone)
{
    // A mutex made by another user may refuse access instead of being reported as existing. That,
    // too, counts as a copy already running.
    struct Case {
        const char *name;
        std::function<void()> arrange;
    } cases[] = {
        {"mutex exists", [] { fake::HoldMutexElsewhere(MUTEX_NAME); }},
        {"mutex of another user", [] { fake::FailCall("CreateMutexA", 1, ERROR_ACCESS_DENIED); }},
    };
    // Differs from the real image in length and in content, so any rewriting would show.
    const std::vector<uint8_t> firstCopysImage(5000, 0x5A);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        fake::SetTempPath(tempDir_);
        AddImage(PackedImage());
        WriteBytes(TempFile(RAW_IMAGE_FILE), firstCopysImage);
        c.arrange();

        // Finding another copy is no error: the box is for information and the exit code is 0.
        EXPECT_EQ(0, Run());

        std::vector<fake::Box> boxes = fake::Boxes();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(ALREADY_RUNNING, boxes[0].text);
        EXPECT_EQ("Quorvel(c) Bootable Floppy Creator", boxes[0].caption);
        EXPECT_EQ(MB_OK | MB_ICONINFORMATION, boxes[0].type);
        // Not even the resource is looked up, so the second copy stops before any work on the
        // image.
        EXPECT_TRUE(fake::CallsStartingWith("FindResourceA").empty());
        EXPECT_TRUE(fake::CallsStartingWith("CreateFileA").empty());
        EXPECT_TRUE(fake::CallsStartingWith("DeleteFileA").empty());
        EXPECT_EQ(firstCopysImage, ReadBytes(TempFile(RAW_IMAGE_FILE)));
        // Covers a deletion through a handle as well, which DeleteFileA's record would not show.
        EXPECT_EQ(std::vector<std::string>{RAW_IMAGE_FILE}, TempFiles());
        EXPECT_EQ(0, fake::OpenHandleCount());
    }
}

TEST_F(WinMainTest, MutexThatCannotBeMadeDoesNotStopTheOnlyCopy)
{
    AddImage(PackedImage());
    // Only a denied access points to another copy. With any other code the program cannot tell,
    // and it runs on without the mutex.
    fake::FailCall("CreateMutexA", 1, ERROR_NOT_ENOUGH_MEMORY);
    CloseDialogAtOnce();
    EXPECT_EQ(0, Run());
    EXPECT_TRUE(fake::Boxes().empty());
    // The mutex failure is passed over silently: no box, and the dialog opens once as in a normal
    // run.
    EXPECT_EQ(1u, fake::CallsStartingWith("DialogBoxParamA").size());
    EXPECT_TRUE(TempFiles().empty());
}

// apply changes a copy of the packed member in place, before it becomes the resource.
struct Damage {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> apply;
};

void PrintTo(const Damage &c, std::ostream *out)
{
    *out << c.name;
}

class DamagedMemberTest : public WinMainTest, public ::testing::WithParamInterface<Damage>
{
};

TEST_P(DamagedMemberTest, ShowsTheFixedTextAndExitsWithTheBoxesResult)
{
    std::vector<uint8_t> member = PackedImage();
    GetParam().apply(member);
    AddImage(member);
    // No dialog is expected here; one that opened by mistake would close itself and be reported by
    // the check on DialogBoxParamA.
    CloseDialogAtOnce();

    // The box's answer becomes the exit code: IDOK, which is 1, and not the -1 of the earlier
    // failures.
    EXPECT_EQ(IDOK, Run());

    std::vector<fake::Box> boxes = fake::Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(UNPACK_FAILED, boxes[0].text);
    EXPECT_EQ("Bootable Floppy Creator Error", boxes[0].caption);
    EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
    // Unpacking comes before the common controls are set up, so a damaged member stops the run
    // ahead of them.
    EXPECT_EQ(0, fake::CommonControlsInitialised());
    EXPECT_TRUE(fake::CallsStartingWith("DialogBoxParamA").empty());
    EXPECT_TRUE(TempFiles().empty()) << "both files are removed after a failed unpacking";
}

// A gzip member ends with four bytes of CRC and four of length, low byte first. Hence size - 8 is
// the lowest CRC byte, and size - 2 is the third length byte: 0x16 becomes 0x17, which claims
// 65,536 bytes too many. Halving the member removes the trailer along with part of the data.
INSTANTIATE_TEST_SUITE_P(
    Members, DamagedMemberTest,
    ::testing::Values(Damage{"BadMagic", [](std::vector<uint8_t> &m) { m[1] = 0x8C; }},
                      Damage{"WrongCrc", [](std::vector<uint8_t> &m) { m[m.size() - 8] ^= 0x01; }},
                      Damage{"WrongLength", [](std::vector<uint8_t> &m) { m[m.size() - 2] ^= 0x01; }},
                      Damage{"TruncatedDeflateData",
                             [](std::vector<uint8_t> &m) { m.resize(m.size() / 2); }}),
    [](const ::testing::TestParamInfo<Damage> &info) { return info.param.name; });

TEST_F(WinMainTest, UnpackingFailureReturnsZeroWhenTheBoxCannotBeShown)
{
    std::vector<uint8_t> member = PackedImage();
    // Spoils the first byte of the gzip signature, so unpacking fails at the header.
    member[0] = 0;
    AddImage(member);
    fake::FailCall("MessageBoxA", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(0, Run());
    // The fake records the attempt even though the call fails, and the exit code is the 0 that
    // MessageBoxA returned.
    EXPECT_EQ(1u, fake::Boxes().size());
}

// The raw image that cannot be created fails as its unpacking does: the
// unpacking's box, the box's answer as the exit code, and no file left. Only
// a name that something else holds gets the box that names it.
TEST_F(WinMainTest, RawImageThatCannotBeCreatedShowsTheUnpackingBox)
{
    // The codes differ, but the user sees the same fixed text for each and never the system's own.
    for (DWORD error : {DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_DISK_FULL), DWORD(ERROR_SHARING_VIOLATION)}) {
        SCOPED_TRACE("error " + std::to_string(error));
        ResetPlatform();
        AddImage(PackedImage());
        CloseDialogAtOnce();
        // Drive A:'s root is opened first, once for the program's folder and
        // once for the temporary one; then the packed file is created, then
        // the raw image.
        fake::FailCall("CreateFileA", 4, error);

        EXPECT_EQ(IDOK, Run());

        std::vector<fake::Box> boxes = fake::Boxes();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(UNPACK_FAILED, boxes[0].text);
        EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
        // The packed file is creation 0 and the raw image creation 1; the assertion keeps the
        // index on the next line in range.
        ASSERT_LE(2u, FileCreations().size());
        // rfind from position 0 asks only whether the call starts with this text, so the access
        // and sharing values after the name are not compared.
        EXPECT_EQ(0u, FileCreations()[1].rfind("CreateFileA " + TempFile(RAW_IMAGE_FILE), 0));
        EXPECT_TRUE(fake::CallsStartingWith("DialogBoxParamA").empty());
        EXPECT_TRUE(TempFiles().empty()) << "the packed file is removed too";
        EXPECT_EQ(0, fake::OpenHandleCount());
    }
}

// CLOSE deletes only the files that this run made: one moved aside while the
// dialog was open stays where it went, and a new file put at its name, plain
// and of one name, is someone else's and stays too.
TEST_F(WinMainTest, FileRenamedAsideAndANewOneAtItsNameAreBothKeptAtClose)
{
    // Both Windows families must tell the run's own file from a stranger's, each with the calls it
    // has.
    for (DWORD platform : {DWORD(VER_PLATFORM_WIN32_NT), DWORD(VER_PLATFORM_WIN32_WINDOWS)}) {
        SCOPED_TRACE(platform == VER_PLATFORM_WIN32_NT ? "NT" : "Windows 95");
        ResetPlatform();
        fake::SetPlatform(platform);
        AddImage(PackedImage());
        const std::string raw = TempFile(RAW_IMAGE_FILE);
        const std::vector<uint8_t> theirs(1000, 0x5A);
        CloseDialogAtOnce([&] {
            // Moves the run's file away first, so that the write below makes a new file instead of
            // changing the old one.
            ASSERT_EQ(0, std::rename(raw.c_str(), (raw + ".aside").c_str()));
            WriteBytes(raw, theirs);
        });

        EXPECT_EQ(0, Run());

        EXPECT_EQ(theirs, ReadBytes(raw)) << "the new file at the name is left alone";
        EXPECT_EQ(RawImage(), ReadBytes(raw + ".aside")) << "the run's own file is no longer at its name";
        EXPECT_FALSE(FileExists(TempFile(PACKED_IMAGE_FILE))) << "the packed file, still there, is removed";
        // The program rightly left both files, so the test removes them; otherwise the second
        // family would start with them in its directory.
        std::remove((raw + ".aside").c_str());
        std::remove(raw.c_str());
    }
}
