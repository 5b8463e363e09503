// A temporary directory whose name lies outside the ANSI code page.
#include "ProductTexts.h"
#include "TestSupport.h"

#include "dialog/CreatorDlg.h"
#include "resource.h"
#include "base/Helpers.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand);

static const std::u16string CYRILLIC_TEMP = u"C:\\Users\\\u041a\u0430\u0442\u044f\\AppData\\Local\\Temp\\";
static const std::u16string CYRILLIC_SHORT = u"C:\\Users\\3D4F~1\\AppData\\Local\\Temp\\";
static const std::u16string LOOK_ALIKE_TEMP = u"C:\\Users\\\u0100nna\\Temp\\";

struct OutsideCodePage {
    const char *name;
    DWORD platform;
    std::string ansi;         // GetTempPathA's text, when no wide one is given
    std::u16string wide;      // GetTempPathW's text
    std::u16string shortForm; // what GetShortPathNameW gives for it
    const char *failingCall;  // fails with ERROR_ACCESS_DENIED
    std::string expected;     // the path built, "" when refused
    size_t shortFormCalls;    // how often GetShortPathNameW is asked
};

void PrintTo(const OutsideCodePage &c, std::ostream *out)
{
    *out << c.name;
}

class ShortTempPathTest : public FakeWin32Test, public ::testing::WithParamInterface<OutsideCodePage>
{
};

TEST_P(ShortTempPathTest, TakesTheShortFormOnlyWhenItIsPlainAnsi)
{
    const OutsideCodePage &c = GetParam();
    fake::SetPlatform(c.platform);
    if (!c.ansi.empty())
        fake::SetTempPath(c.ansi);
    if (!c.wide.empty())
        fake::SetWideTempPath(c.wide);
    if (!c.shortForm.empty())
        fake::SetShortPath(c.wide, c.shortForm);
    if (c.failingCall)
        fake::FailCall(c.failingCall, 0, ERROR_ACCESS_DENIED);
    std::vector<char> path(MAX_PATH, 'x');
    SetLastError(NO_ERROR);

    BOOL made = MakeTempPath(path.data(), RAW_IMAGE_FILE);

    if (c.expected.empty()) {
        EXPECT_FALSE(made);
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
        EXPECT_EQ('\0', path[0]) << "nothing is built from a name with '?' in it";
    } else {
        EXPECT_TRUE(made);
        EXPECT_EQ(c.expected, path.data());
    }
    EXPECT_EQ(c.shortFormCalls, fake::CallsStartingWith("GetShortPathNameW").size());
    if (c.platform != VER_PLATFORM_WIN32_NT) {
        EXPECT_TRUE(fake::CallsStartingWith("GetTempPathW").empty())
            << "the Windows 95 family's stubs are never called";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortTempPathTest,
    ::testing::Values(
        OutsideCodePage{"ShortFormInAnsi", VER_PLATFORM_WIN32_NT, "", CYRILLIC_TEMP, CYRILLIC_SHORT, nullptr,
                        "C:\\Users\\3D4F~1\\AppData\\Local\\Temp\\FloppyImage.dim", 1},
        // A volume without short names gives the long name back.
        OutsideCodePage{"NoShortForm", VER_PLATFORM_WIN32_NT, "", CYRILLIC_TEMP, u"", nullptr, "", 1},
        // Best fit turns U+0100 into 'A' without a default character: only
        // the conversion back shows that the name is another one.
        OutsideCodePage{"ShortFormWithALookAlike", VER_PLATFORM_WIN32_NT, "", CYRILLIC_TEMP,
                        u"C:\\Users\\\u0100BC~1\\", nullptr, "", 1},
        OutsideCodePage{"ShortFormCannotBeHad", VER_PLATFORM_WIN32_NT, "", CYRILLIC_TEMP, CYRILLIC_SHORT,
                        "GetShortPathNameW", "", 1},
        OutsideCodePage{"WidePathCannotBeHad", VER_PLATFORM_WIN32_NT, "", CYRILLIC_TEMP, CYRILLIC_SHORT,
                        "GetTempPathW", "", 0},
        OutsideCodePage{"ShortFormDoesNotFit", VER_PLATFORM_WIN32_NT, "", CYRILLIC_TEMP,
                        u"C:\\" + std::u16string(MAX_PATH, u'd') + u"\\", nullptr, "", 1},
        // The Windows 95 family is left as it was, and its stubs are never called.
        OutsideCodePage{"Windows95FamilyUnchanged", VER_PLATFORM_WIN32_WINDOWS, "C:\\WINDOWS\\TEMP\\??\\",
                        u"", u"", nullptr, "C:\\WINDOWS\\TEMP\\??\\FloppyImage.dim", 0},
        OutsideCodePage{"AnsiNameNeedsNothingElse", VER_PLATFORM_WIN32_NT, "C:\\TEMP\\", u"", u"", nullptr,
                        "C:\\TEMP\\FloppyImage.dim", 0},
        // Best fit gives 'A' for U+0100 in the temporary folder itself: the
        // ANSI text has no '?' and names a folder that does not exist.
        OutsideCodePage{"LookAlikeTakesTheShortForm", VER_PLATFORM_WIN32_NT, "", LOOK_ALIKE_TEMP,
                        u"C:\\Users\\NNA~1\\Temp\\", nullptr, "C:\\Users\\NNA~1\\Temp\\FloppyImage.dim", 1},
        OutsideCodePage{"LookAlikeWithoutShortForm", VER_PLATFORM_WIN32_NT, "", LOOK_ALIKE_TEMP, u"", nullptr,
                        "", 1}),
    [](const ::testing::TestParamInfo<OutsideCodePage> &info) { return info.param.name; });

class OutsideCodePageRunTest : public FakeWin32Test
{
  protected:
    void SetUp() override
    {
        FakeWin32Test::SetUp();
        fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, PackedImage());
        AddDigestResources(RawImage());
        // The long name lies beside the short one, which is the folder that
        // the fake's files use.
        wide_ = fake::FromAnsi(root_) + u"/\u041a\u0430\u0442\u044f\\";
        fake::SetWideTempPath(wide_);
    }

    std::u16string wide_;
};

TEST_F(OutsideCodePageRunTest, StartsCopiesAndCleansUpThroughTheShortForm)
{
    fake::SetShortPath(wide_, fake::FromAnsi(tempDir_));
    fake::SetDialogScript({IDC_ACTION, IDC_STATUS, IDC_PROMPT, IDC_PROGRESS, IDC_NOTICE},
                          [this](HWND dialog, DLGPROC proc) {
                              EXPECT_EQ(RawImage(), ReadBytes(TempFile(RAW_IMAGE_FILE)));
                              proc(dialog, WM_COMMAND, IDC_ACTION, 0); // START
                              LetTheWriterEnd();
                              proc(dialog, WM_COMMAND, IDC_ACTION, 0); // CLOSE
                          });

    EXPECT_EQ(0, WinMain(fake::Module(), nullptr, nullptr, 1));

    EXPECT_TRUE(fake::Boxes().empty());
    EXPECT_EQ(RawImage(), fake::Floppy()) << "the writer found the image in the short folder";
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(OutsideCodePageRunTest, WithoutAShortFormStopsBeforeAnyFile)
{
    EXPECT_EQ(-1, WinMain(fake::Module(), nullptr, nullptr, 1));

    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ(fake::SystemText(ERROR_INVALID_NAME), fake::Boxes()[0].text);
    EXPECT_TRUE(FileCreations().empty());
    EXPECT_TRUE(fake::CallsStartingWith("DialogBoxParamA").empty());
}
