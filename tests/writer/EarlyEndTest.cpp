// Every end before the first chunk says so: CANCELLED and the
// dialog's own title, after the box that told why; the button stays STOP.
#include "WriterFixture.h"

#include "dialog/CreatorDlg.h"

#include <winioctl.h>

#include <cstdio>
#include <functional>

// Makes the writer end before the first chunk and checks that such ends look alike to the user. A
// row's arrange plants the trouble in the fake platform, the queued answers serve the boxes, and
// after the run the last box, the message lines, the title and the shared g_dialogState are
// compared. The last test goes through the dialog procedure instead of RunWriter, because there
// the writer's thread itself cannot be created.
struct EarlyEnd {
    const char *name;
    std::function<void(WriterFixture &)> arrange;
    std::vector<int> answers;
    // Rows that give a text here leave shown at 0, which is then not looked at.
    std::string boxText; // "" stands for the system's text of shown
    DWORD shown;
    LONG state = STATE_WRITING; // the button stays STOP, unless STOP was pressed
};

void PrintTo(const EarlyEnd &c, std::ostream *out)
{
    *out << c.name;
}

// The using-declaration makes UseImage public here, so a lambda in the table, which is no member
// of the fixture, can call it after a cast from WriterFixture to this class.
class EarlyEndTest : public WriterFixture, public ::testing::WithParamInterface<EarlyEnd>
{
  public:
    using WriterFixture::UseImage;
};

TEST_P(EarlyEndTest, ShowsTheCancelledStatusAndTheTitle)
{
    const EarlyEnd &c = GetParam();
    c.arrange(*this);
    fake::QueueAnswers(c.answers);

    RunWriter();

    std::vector<fake::Box> boxes = fake::Boxes();
    // Stops the test here when no box came up, since back() of an empty vector is undefined.
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(c.boxText.empty() ? fake::SystemText(c.shown) : c.boxText, boxes.back().text);
    EXPECT_EQ(EARLY_END, MessageLines()) << "the status, then the title, and nothing else";
    EXPECT_EQ(CANCELLED, Status());
    EXPECT_EQ(TITLE, fake::WindowText(dialog_));
    EXPECT_EQ(c.state, g_dialogState);
    EXPECT_EQ(0u, WriteCount());
    EXPECT_EQ(0, fake::OpenHandleCount());
}

static void HardDisk(WriterFixture &)
{
    fake::DiskGeometry geometry;
    geometry.mediaType = FixedMedia;
    fake::SetDiskGeometry(geometry);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EarlyEndTest,
    ::testing::Values(
        EarlyEnd{"ImageMissing",
                 [](WriterFixture &) { fake::FailCall("CreateFileA", 1, ERROR_FILE_NOT_FOUND); },
                 {},
                 "",
                 ERROR_FILE_NOT_FOUND},
        EarlyEnd{"ImageEmpty",
                 [](WriterFixture &t) { static_cast<EarlyEndTest &>(t).UseImage({}); },
                 {},
                 "",
                 ERROR_INVALID_DATA},
        EarlyEnd{
            "ImageChanged", [](WriterFixture &) { fake::OverrideFileSize(100000); }, {}, CHANGED_IMAGE, 0},
        EarlyEnd{"BuffersCannotBeHad",
                 [](WriterFixture &) { fake::FailCall("VirtualAlloc", 1, ERROR_NOT_ENOUGH_MEMORY); },
                 {},
                 "",
                 ERROR_NOT_ENOUGH_MEMORY},
        EarlyEnd{"AbortAtTheDrivesOpen",
                 [](WriterFixture &) { fake::SetDrivePresent(false); },
                 {IDABORT},
                 "",
                 ERROR_FILE_NOT_FOUND},
        EarlyEnd{"HardDisk", HardDisk, {}, FIXED_DISK, 0},
        EarlyEnd{"AbortAtTheDiskCheck",
                 [](WriterFixture &) { fake::SetGeometryError(ERROR_NOT_READY); },
                 {IDABORT},
                 "",
                 ERROR_NOT_READY},
        // STOP while the box about the drive is up: Retry finds the drive,
        // and the copy loop ends before its first chunk.
        EarlyEnd{"StopWhileTheDriveBoxIsUp",
                 [](WriterFixture &) {
                     fake::SetDrivePresent(false);
                     // The handler runs in place of the user while the writer waits for the
                     // answer, so the cancel flag is set before Retry is acted on. It returns the
                     // answer itself, which is why the row queues none. The drive is present again
                     // before Retry is returned, so the run gets past the open and it is the flag
                     // that ends it.
                     fake::SetBoxHandler([](const fake::Box &) {
                         g_cancelRequested = 1;
                         g_dialogState = STATE_FINISHED;
                         fake::SetDrivePresent(true);
                         return IDRETRY;
                     });
                 },
                 {},
                 "",
                 ERROR_FILE_NOT_FOUND,
                 STATE_FINISHED}),
    [](const ::testing::TestParamInfo<EarlyEnd> &info) { return info.param.name; });

TEST_F(WriterFixture, WriterThatCannotBeStartedShowsTheCancelledStatusAndTheTitle)
{
    // The press of the button has to find the dialog idle to count as START; the test ends with
    // STATE_WRITING, so the state moves on although no thread ever ran.
    g_dialogState = STATE_IDLE;
    fake::FailCall("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);

    CreatorDlgProc(dialog_, WM_COMMAND, IDC_ACTION, 0);

    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ(fake::SystemText(ERROR_NOT_ENOUGH_MEMORY), fake::Boxes()[0].text);
    EXPECT_EQ(CANCELLED, Status());
    EXPECT_EQ(TITLE, fake::WindowText(dialog_));
    EXPECT_EQ(STOP_BUTTON, ButtonText());
    EXPECT_EQ(STATE_WRITING, g_dialogState);
}
