/*
 * Puts the small start-up helpers through a faked Win32 layer: building a path in the temporary
 * directory, showing a system error, telling the Windows family and formatting text. A test first
 * tells the fake what the system will answer, then calls the helper and compares its result with
 * the last error or the message boxes that the fake kept. Loops that script a failure or an answer
 * call fake::Reset before each case, so that nothing armed or recorded earlier counts. FormatText
 * is tested without the fake.
 */
#include "ProductTexts.h"
#include "TestSupport.h"

#include "base/Helpers.h"

#include <cstring>

using fake::Box;

class HelpersTest : public FakeWin32Test
{
};

struct TempPathCase {
    const char *name;
    std::string reported;
    std::string directory; // of the path made
};

void PrintTo(const TempPathCase &c, std::ostream *out)
{
    *out << c.name;
}

class MakeTempPathTest : public FakeWin32Test, public ::testing::WithParamInterface<TempPathCase>
{
};

TEST_P(MakeTempPathTest, ComposesDirectoryAndName)
{
    fake::SetTempPath(GetParam().reported);
    char path[MAX_PATH];
    ASSERT_TRUE(MakeTempPath(path, RAW_IMAGE_FILE));
    EXPECT_EQ(GetParam().directory + RAW_IMAGE_FILE, path);
}

// The join takes one trailing backslash off and puts one back, so "C:\TEMP" gains one and a
// directory that ends in two keeps both.
INSTANTIATE_TEST_SUITE_P(Directories, MakeTempPathTest,
                         ::testing::Values(TempPathCase{"TrailingBackslash", "C:\\TEMP\\", "C:\\TEMP\\"},
                                           TempPathCase{"NoTrailingBackslash", "C:\\TEMP", "C:\\TEMP\\"},
                                           TempPathCase{"RootDirectory", "C:\\", "C:\\"},
                                           // only one trailing backslash is removed
                                           TempPathCase{"TwoTrailingBackslashes", "C:\\TEMP\\\\",
                                                        "C:\\TEMP\\\\"}),
                         [](const ::testing::TestParamInfo<TempPathCase> &info) { return info.param.name; });

// A heap buffer of exactly MAX_PATH, so that AddressSanitizer sees any write past it.
static std::vector<char> PathBuffer()
{
    // Filled with 'x', so a terminator found in it must have been written by the helper.
    return std::vector<char>(MAX_PATH, 'x');
}

TEST_F(HelpersTest, MakeTempPathTakesTheLongestPathThatFits)
{
    const std::string name = RAW_IMAGE_FILE;
    // With the 15-character name this gives 260 - 1 - 15 - 4 = 240 letters, a directory of 244 and
    // a path of 259 characters, which fills the buffer exactly once the terminator is added.
    std::string directory = "C:\\" + std::string(MAX_PATH - 1 - name.size() - 4, 'd') + "\\";
    fake::SetTempPath(directory);
    std::vector<char> path = PathBuffer();
    ASSERT_TRUE(MakeTempPath(path.data(), name.c_str()));
    EXPECT_EQ(MAX_PATH - 1, static_cast<int>(std::strlen(path.data())));
}

TEST_F(HelpersTest, MakeTempPathRefusesAPathOfMoreThan259Characters)
{
    const std::string name = RAW_IMAGE_FILE;
    // One letter more than the longest that fits: 241 letters make a path of 260 characters and
    // leave no byte for the terminator.
    std::string directory = "C:\\" + std::string(MAX_PATH - name.size() - 4, 'd') + "\\";
    fake::SetTempPath(directory);
    std::vector<char> path = PathBuffer();
    // Cleared first, so that the code checked below must come from this call.
    SetLastError(0);
    EXPECT_FALSE(MakeTempPath(path.data(), name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_OVERFLOW), GetLastError());
    // A refusal also empties the buffer, so a caller never finds half a path in it.
    EXPECT_EQ('\0', path[0]);
}

TEST_F(HelpersTest, MakeTempPathRefusesADirectoryThatDoesNotFitItsBuffer)
{
    // The length counts "C:\" and the last backslash, hence the 4 taken off below. A directory of
    // 259 characters would still fit in MAX_PATH by itself, but no name could follow it.
    for (size_t length : {size_t(MAX_PATH - 1), size_t(MAX_PATH), size_t(MAX_PATH + 40)}) {
        SCOPED_TRACE("a directory of " + std::to_string(length) + " characters");
        fake::SetTempPath("C:\\" + std::string(length - 4, 'd') + "\\");
        std::vector<char> path = PathBuffer();
        SetLastError(0);
        EXPECT_FALSE(MakeTempPath(path.data(), RAW_IMAGE_FILE));
        EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_OVERFLOW), GetLastError());
    }
}

TEST_F(HelpersTest, MakeTempPathFailsWhenTheTemporaryDirectoryCannotBeHad)
{
    struct Case {
        const char *name;
        DWORD setByTheSystem;
        DWORD expected;
    } cases[] = {{"the system's code", ERROR_ENVVAR_NOT_FOUND, ERROR_ENVVAR_NOT_FOUND},
                 {"no code: the overflow", NO_ERROR, ERROR_BUFFER_OVERFLOW}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        // GetTempPathA returns 0; an empty directory would name the root.
        fake::FailCall("GetTempPathA", 1, c.setByTheSystem);
        std::vector<char> path = PathBuffer();
        // A stale code that neither case expects: a helper that left it in place would fail the
        // check.
        SetLastError(ERROR_ACCESS_DENIED);
        EXPECT_FALSE(MakeTempPath(path.data(), RAW_IMAGE_FILE));
        EXPECT_EQ(c.expected, GetLastError());
        EXPECT_EQ('\0', path[0]);
    }
}

TEST_F(HelpersTest, ShowErrorBoxShowsTheSystemTextWithTheCallersButtons)
{
    struct Case {
        const char *name;
        UINT buttons;
        int answer;
    } cases[] = {{"OK", MB_OK, IDOK},
                 {"Abort", MB_ABORTRETRYIGNORE, IDABORT},
                 {"Retry", MB_ABORTRETRYIGNORE, IDRETRY},
                 {"Ignore", MB_ABORTRETRYIGNORE, IDIGNORE}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's box, since exactly one is expected per case.
        fake::Reset();
        fake::QueueAnswers({c.answer});
        EXPECT_EQ(c.answer, ShowErrorBox(ERROR_DISK_FULL, c.buttons));
        std::vector<Box> boxes = fake::Boxes();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(fake::SystemText(ERROR_DISK_FULL), boxes[0].text);
        EXPECT_EQ("Bootable Floppy Creator Error", boxes[0].caption);
        // The caller passes the buttons only; the error icon is added by the helper.
        EXPECT_EQ(c.buttons | MB_ICONERROR, boxes[0].type);
        EXPECT_TRUE(boxes[0].ownerless);
    }
}

TEST_F(HelpersTest, ShowErrorBoxShowsATextWithInsertsAsItIs)
{
    // Without FORMAT_MESSAGE_IGNORE_INSERTS the system finds nothing to fill
    // %1 from and gives no text at all.
    EXPECT_EQ(IDOK, ShowErrorBox(ERROR_WRONG_DISK, MB_OK));
    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ(fake::SystemText(ERROR_WRONG_DISK), fake::Boxes()[0].text);
    EXPECT_NE(std::string::npos, fake::Boxes()[0].text.find("%1")) << "the insert stays as it is";
}

TEST_F(HelpersTest, ShowErrorBoxWithACodeWithoutTextShowsAnEmptyBox)
{
    // The fake has no text for this code, and the box must come up all the same.
    EXPECT_EQ(IDOK, ShowErrorBox(0xDEAD, MB_OK));
    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ("", fake::Boxes()[0].text);
    EXPECT_EQ(MB_OK | MB_ICONERROR, fake::Boxes()[0].type);
}

TEST_F(HelpersTest, ShowErrorBoxEndsATextThatFilledTheWholeBuffer)
{
    fake::SetSystemTextOverflows(true);
    EXPECT_EQ(IDOK, ShowErrorBox(ERROR_DISK_FULL, MB_OK));
    ASSERT_EQ(1u, fake::Boxes().size());
    const std::string text = fake::Boxes()[0].text;
    EXPECT_EQ(254u, text.size()) << "the buffer's last byte becomes the terminator";
    const std::string full = fake::SystemText(ERROR_DISK_FULL);
    // The start is compared to show that the cut takes characters from the end only.
    EXPECT_EQ(full.substr(0, 20), text.substr(0, 20));
}

TEST_F(HelpersTest, ShowErrorBoxReturnsZeroWhenNoBoxCanBeShown)
{
    fake::FailCall("MessageBoxA", 1, ERROR_NOT_ENOUGH_MEMORY);
    // Zero is no button's id, so a caller can tell a box that failed from every answer.
    EXPECT_EQ(0, ShowErrorBox(ERROR_DISK_FULL, MB_ABORTRETRYIGNORE));
}

TEST_F(HelpersTest, IsWindowsNTTellsTheFamilies)
{
    fake::SetPlatform(VER_PLATFORM_WIN32_NT);
    // The fake refuses a version block whose size is not set, as Windows does.
    EXPECT_TRUE(IsWindowsNT());
    fake::SetPlatform(VER_PLATFORM_WIN32_WINDOWS);
    EXPECT_FALSE(IsWindowsNT());
}

// length is the expected return value: the characters written without the terminator, or -1 when
// the text was cut.
struct FormatCase {
    size_t size;
    int length;
    const char *text;
};

// MSVCRT's formatter leaves a buffer that the text fills unterminated; the
// program's never does, and says when it cut the text.
TEST(FormatTextTest, EndsEveryBufferAndTellsACut)
{
    // "Disk 12" needs 8 bytes with its terminator. A size of 7 keeps six characters and returns
    // -1, and a size of 1 has room for the terminator alone.
    const FormatCase cases[] = {
        {16, 7, "Disk 12"}, {8, 7, "Disk 12"}, {7, -1, "Disk 1"}, {3, -1, "Di"}, {1, -1, ""},
    };
    for (const FormatCase &c : cases) {
        char buffer[16];
        // Refilled for each case, so that the terminator of an earlier one cannot end the text.
        memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(c.length, FormatText(buffer, c.size, "%s %d", "Disk", 12)) << "a buffer of " << c.size;
        EXPECT_STREQ(c.text, buffer) << "a buffer of " << c.size;
    }
}
