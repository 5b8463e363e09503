#include "ProductTexts.h"
#include "TestSupport.h"

#include "copy/CancelRequest.h"
#include "copy/WriterThread.h"
#include "dialog/CreatorDlg.h"
#include "dialog/RunState.h"
#include "resource.h"

#include <commctrl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand);

static const char TITLE[] = "Quorvel(c) Bootable Floppy Creator";
static const std::vector<int> CONTROLS = {IDC_ACTION, IDC_STATUS, IDC_PROMPT, IDC_PROGRESS, IDC_NOTICE};

static const char *StateName(LONG state)
{
    return state == STATE_IDLE ? "idle" : state == STATE_WRITING ? "writing" : "finished";
}

class CreatorDlgTest : public FakeWin32Test
{
  protected:
    void ResetPlatform() override
    {
        FakeWin32Test::ResetPlatform();
        dialog_ = fake::CreateDialogWindow(CONTROLS, CreatorDlgProc);
        fake::SetVisible(Control(IDC_PROGRESS), false);
    }

    void TearDown() override
    {
        // A writer started by START must be gone before the fake is reset.
        LetTheWriterEnd();
        FakeWin32Test::TearDown();
    }

    HWND Control(int id) { return GetDlgItem(dialog_, id); }
    INT_PTR Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        return CreatorDlgProc(dialog_, message, wParam, lParam);
    }
    INT_PTR Press(WORD id = IDC_ACTION) { return Send(WM_COMMAND, MAKELONG(id, 0)); }

    // Starts the copy with a writer that ends at once (no image to open).
    void Start()
    {
        fake::SetBoxHandler([](const fake::Box &) { return IDOK; });
        Press();
        LetTheWriterEnd();
    }

    HWND dialog_ = nullptr;
};

TEST_F(CreatorDlgTest, InitDialogSetsTheTitleAndTheThreeTexts)
{
    RAW_IMAGE image = {"C:\\TEMP\\FloppyImage.dim", 1474560};
    EXPECT_EQ(TRUE, Send(WM_INITDIALOG, 0, (LPARAM)&image));
    EXPECT_EQ(TITLE, fake::WindowText(dialog_));
    EXPECT_EQ(WARNING, fake::WindowText(Control(IDC_STATUS)));
    EXPECT_EQ(PROMPT, fake::WindowText(Control(IDC_PROMPT)));
    EXPECT_FALSE(fake::WindowText(Control(IDC_NOTICE)).empty());
    // The rest stays as the resource script made it until START.
    EXPECT_EQ("", fake::WindowText(Control(IDC_ACTION)));
    EXPECT_TRUE(fake::IsVisible(Control(IDC_PROMPT)));
    EXPECT_FALSE(fake::IsVisible(Control(IDC_PROGRESS)));
    EXPECT_TRUE(fake::ThreadStarts().empty());
    EXPECT_EQ(STATE_IDLE, g_dialogState);
}

TEST_F(CreatorDlgTest, StartShowsTheBarAndStartsOneWriterInTheWritingState)
{
    g_cancelRequested = 1; // left from nowhere: START must clear it first
    // What the writer finds when it starts.
    LONG stateAtStart = -1, cancelAtStart = -1;
    fake::SetFaultHook([&](const std::string &name) {
        if (name == "CreateThread") {
            stateAtStart = g_dialogState;
            cancelAtStart = g_cancelRequested;
        }
        return fake::Fault();
    });
    // What the dialog shows when it takes the writer's first news: all of it.
    struct AtNews {
        bool seen = false;
        std::string status, button;
        bool promptVisible = true, barVisible = false, rangeSet = false;
        int rangeMin = -1, rangeMax = -1;
    } atNews;
    fake::SetMessageHook([&](const fake::Message &message) {
        if (!message.crossThread || atNews.seen)
            return;
        atNews.seen = true;
        atNews.status = fake::WindowText(Control(IDC_STATUS));
        atNews.button = fake::WindowText(Control(IDC_ACTION));
        atNews.promptVisible = fake::IsVisible(Control(IDC_PROMPT));
        atNews.barVisible = fake::IsVisible(Control(IDC_PROGRESS));
        for (const fake::Message &earlier : fake::Messages())
            atNews.rangeSet |= earlier.target == IDC_PROGRESS && earlier.message == PBM_SETRANGE;
        atNews.rangeMin = fake::ProgressRangeMin(Control(IDC_PROGRESS));
        atNews.rangeMax = fake::ProgressRangeMax(Control(IDC_PROGRESS));
    });
    // The writer finds no image: a box, then its news that the copy ended.
    fake::SetBoxHandler([](const fake::Box &) { return IDOK; });

    EXPECT_EQ(TRUE, Press());
    LetTheWriterEnd();

    EXPECT_EQ(STATE_WRITING, stateAtStart);
    EXPECT_EQ(0, cancelAtStart);
    ASSERT_TRUE(atNews.seen) << "the writer sent the dialog its news";
    EXPECT_EQ(WRITING, atNews.status);
    EXPECT_EQ(STOP_BUTTON, atNews.button);
    EXPECT_FALSE(atNews.promptVisible);
    EXPECT_TRUE(atNews.barVisible);
    EXPECT_TRUE(atNews.rangeSet) << "the bar's range is set, not left to its default";
    EXPECT_EQ(0, atNews.rangeMin);
    EXPECT_EQ(100, atNews.rangeMax);
    std::vector<fake::ThreadStart> starts = fake::ThreadStarts();
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(0xFFFFu, starts[0].stackSize);
    EXPECT_EQ(0u, starts[0].flags);
    EXPECT_TRUE(starts[0].threadIdWasZero);
    EXPECT_EQ(dialog_, static_cast<const WRITER_ORDER *>(starts[0].parameter)->dialog);
}

TEST_F(CreatorDlgTest, StartHandsTheUnpackedImageOverToTheWriter)
{
    RAW_IMAGE image = {"C:\\TEMP\\FloppyImage.dim", 1474560};
    Send(WM_INITDIALOG, 0, (LPARAM)&image);
    image = {"D:\\elsewhere.dim", 5}; // start-up's own copy is not looked at again
    Start();
    std::vector<fake::ThreadStart> starts = fake::ThreadStarts();
    ASSERT_EQ(1u, starts.size());
    const WRITER_ORDER *order = static_cast<const WRITER_ORDER *>(starts[0].parameter);
    EXPECT_STREQ("C:\\TEMP\\FloppyImage.dim", order->image.path);
    EXPECT_EQ(1474560u, order->image.size);
    EXPECT_EQ(dialog_, order->dialog);
}

TEST_F(CreatorDlgTest, StopTurnsTheButtonIntoCloseAndRequestsCancellation)
{
    Start();
    size_t before = fake::Messages().size();
    std::string status = fake::WindowText(Control(IDC_STATUS));
    g_dialogState = STATE_WRITING; // the writer is busy copying

    EXPECT_EQ(TRUE, Press());

    EXPECT_EQ(CLOSE_BUTTON, fake::WindowText(Control(IDC_ACTION)));
    EXPECT_EQ(1, g_cancelRequested);
    EXPECT_EQ(STATE_FINISHED, g_dialogState);
    // The status, the bar and the title are the writer's to change once it has stopped.
    std::vector<fake::Message> messages = fake::Messages();
    ASSERT_EQ(before + 1, messages.size()) << "nothing else changes at once";
    EXPECT_EQ(IDC_ACTION, messages.back().target);
    EXPECT_EQ(1u, fake::ThreadStarts().size()) << "no second writer";
    EXPECT_EQ(status, fake::WindowText(Control(IDC_STATUS)));
    EXPECT_TRUE(fake::IsVisible(Control(IDC_PROGRESS)));
    EXPECT_FALSE(fake::DialogEnded(dialog_));
}

TEST_F(CreatorDlgTest, CloseEndsTheDialogWith1000)
{
    g_dialogState = STATE_FINISHED;
    EXPECT_EQ(TRUE, Press());
    EXPECT_TRUE(fake::DialogEnded(dialog_));
    EXPECT_EQ(1000, fake::DialogResult(dialog_));
}

TEST_F(CreatorDlgTest, OtherCommandsDoNothingInEveryState)
{
    for (LONG state : {STATE_IDLE, STATE_WRITING, STATE_FINISHED}) {
        SCOPED_TRACE(StateName(state));
        g_dialogState = state;
        size_t before = fake::Calls().size();
        for (WORD id : {WORD(IDCANCEL), WORD(IDOK), WORD(1002), WORD(1234)})
            EXPECT_EQ(TRUE, Press(id)) << "command " << id;
        EXPECT_EQ(before, fake::Calls().size()) << "no call at all";
        EXPECT_EQ(state, g_dialogState);
    }
    // The notification code in the high word is not looked at.
    g_dialogState = STATE_FINISHED;
    EXPECT_EQ(TRUE, Send(WM_COMMAND, MAKELONG(IDC_ACTION, 1)));
    EXPECT_TRUE(fake::DialogEnded(dialog_));
}

TEST_F(CreatorDlgTest, CloseBoxEndsTheDialogExceptWhileWriting)
{
    struct Case {
        LONG state;
        bool ends;
    } cases[] = {{STATE_IDLE, true}, {STATE_WRITING, false}, {STATE_FINISHED, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(StateName(c.state));
        ResetPlatform();
        g_dialogState = c.state;
        EXPECT_EQ(FALSE, Send(WM_CLOSE));
        EXPECT_EQ(c.ends, fake::DialogEnded(dialog_));
        EXPECT_EQ(0, fake::DialogResult(dialog_));
        EXPECT_EQ(c.state, g_dialogState);
    }
}

TEST_F(CreatorDlgTest, OtherMessagesAreLeftToTheSystem)
{
    for (UINT message : {UINT(WM_SETTEXT), UINT(WM_USER), UINT(0x0002)})
        EXPECT_EQ(FALSE, Send(message)) << "message " << message;
    EXPECT_TRUE(fake::Calls().empty());
}

TEST_F(CreatorDlgTest, QuickSecondPressIsTakenAsStop)
{
    fake::SetBoxHandler([](const fake::Box &) { return IDOK; });
    Press();
    Press();
    EXPECT_EQ(CLOSE_BUTTON, fake::WindowText(Control(IDC_ACTION)));
    EXPECT_EQ(1, g_cancelRequested);
    EXPECT_EQ(STATE_FINISHED, g_dialogState);
    EXPECT_EQ(1u, fake::ThreadStarts().size());
}

TEST_F(CreatorDlgTest, WriterThatCannotBeCreatedShowsTheSystemTextThenStopAndClose)
{
    fake::FailCall("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);
    Press();
    std::vector<fake::Box> boxes = fake::Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
    EXPECT_EQ(fake::SystemText(ERROR_NOT_ENOUGH_MEMORY), boxes[0].text);
    EXPECT_EQ(STATE_WRITING, g_dialogState);
    EXPECT_EQ(STOP_BUTTON, fake::WindowText(Control(IDC_ACTION)));
    Press();
    EXPECT_EQ(CLOSE_BUTTON, fake::WindowText(Control(IDC_ACTION)));
    Press();
    EXPECT_TRUE(fake::DialogEnded(dialog_));
}

// START with the real writer on its own thread and the dialog's loop on this
// one: the writer hands each piece of news over by one message of the
// program's own to the dialog, which changes its controls on its own thread.
TEST_F(CreatorDlgTest, WriterHandsItsNewsOverAndTheDialogChangesItsOwnControls)
{
    WriteBytes(TempFile(RAW_IMAGE_FILE), RawImage());
    fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, PackedImage());
    AddDigestResources(RawImage());
    RAW_IMAGE image = {};
    snprintf(image.path, sizeof(image.path), "%s", TempFile(RAW_IMAGE_FILE).c_str());
    image.size = static_cast<DWORD>(RawImage().size());
    Send(WM_INITDIALOG, 0, (LPARAM)&image);
    const size_t before = fake::Messages().size();
    // Whenever a press would be taken as CLOSE, the button must say so.
    int finishedBeforeClose = 0;
    fake::SetMessageHook([&](const fake::Message &) {
        if (g_dialogState == STATE_FINISHED && fake::WindowText(Control(IDC_ACTION)) != CLOSE_BUTTON)
            ++finishedBeforeClose;
    });

    Press();
    LetTheWriterEnd();

    std::vector<fake::Message> handedOver;
    std::vector<std::string> titles;
    const std::vector<fake::Message> messages = fake::Messages();
    for (const fake::Message &message :
         std::vector<fake::Message>(messages.begin() + before, messages.end())) {
        if (message.crossThread)
            handedOver.push_back(message);
        else if (message.target == 0 && message.message == WM_SETTEXT)
            titles.push_back(message.text);
    }
    ASSERT_EQ(46u, handedOver.size()) << "one message for each of the 45 chunks and one for the end";
    for (const fake::Message &message : handedOver) {
        EXPECT_EQ(0, message.target) << "to the dialog, never to a control";
        EXPECT_GE(message.message, UINT(WM_APP)) << "a message of the program's own";
    }
    EXPECT_NE(handedOver.front().message, handedOver.back().message);
    ASSERT_EQ(46u, titles.size());
    EXPECT_EQ(Percent(0), titles.front());
    EXPECT_EQ(Percent(97), titles[44]);
    EXPECT_EQ(TITLE, titles.back());
    EXPECT_EQ(0, finishedBeforeClose) << "the run was finished while the button still read STOP";
    EXPECT_EQ(STATE_FINISHED, g_dialogState);
    EXPECT_EQ(CLOSE_BUTTON, fake::WindowText(Control(IDC_ACTION)));
    EXPECT_EQ(SUCCESS, fake::WindowText(Control(IDC_STATUS)));
    EXPECT_EQ(100, fake::ProgressPos(Control(IDC_PROGRESS)));
    EXPECT_EQ(RawImage(), fake::Floppy());
}

// WinMain with the real dialog procedure and writer: CLOSE after STOP while the
// writer waits in its box about the drive.
TEST_F(CreatorDlgTest, WinMainWaitsForAWriterStillInAnErrorBoxBeforeCleaningUp)
{
    fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, PackedImage());
    fake::SetDrivePresent(false);
    fake::FillFloppy(0xE5);

    std::mutex mutex;
    std::condition_variable changed;
    bool boxUp = false, answer = false;
    fake::SetBoxHandler([&](const fake::Box &) {
        std::unique_lock<std::mutex> lock(mutex);
        boxUp = true;
        changed.notify_all();
        changed.wait(lock, [&] { return answer; });
        return IDRETRY;
    });
    fake::SetDialogScript(CONTROLS, [&](HWND dialog, DLGPROC proc) {
        proc(dialog, WM_COMMAND, IDC_ACTION, 0); // START
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return boxUp; });
        proc(dialog, WM_COMMAND, IDC_ACTION, 0); // STOP
        proc(dialog, WM_COMMAND, IDC_ACTION, 0); // CLOSE
    });

    std::atomic<bool> returned(false);
    int result = -2;
    std::thread main([&] {
        result = WinMain(fake::Module(), nullptr, nullptr, 1);
        returned = true;
    });

    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return boxUp; });
    }
    for (int i = 0; i < 50 && fake::CallsStartingWith("EndDialog").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(1u, fake::CallsStartingWith("EndDialog 1000").size());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "WinMain must wait for the writer";
    EXPECT_TRUE(FileExists(TempFile(RAW_IMAGE_FILE)));

    fake::SetDrivePresent(true);
    {
        std::lock_guard<std::mutex> lock(mutex);
        answer = true;
    }
    changed.notify_all();
    main.join();

    EXPECT_EQ(0, result);
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_TRUE(fake::CallsStartingWith("ReadFile " + TempFile("FloppyImage.dim")).empty())
        << "the STOP was honoured";
    EXPECT_EQ(std::vector<uint8_t>(fake::FLOPPY_BYTES, 0xE5), fake::Floppy());
    EXPECT_EQ(0, fake::OpenHandleCount());
}
