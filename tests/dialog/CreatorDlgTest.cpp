#include "TestSupport.h"

#include "dialog/CreatorDlg.h"
#include "dialog/RunState.h"
#include "resource.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using ::testing::ElementsAre;

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand);

static const char TITLE[] = "Quorvel(c) Bootable Floppy Creator";
static const char WARNING[] = "WARNING! All existing data on floppy disk will be overwritten.";
static const char WRITING[] = "Creation of Quorvel(c) floppy bootable disk is in progress...";
static const std::vector<int> CONTROLS = {IDC_ACTION, IDC_STATUS, IDC_PROMPT, IDC_PROGRESS, IDC_NOTICE};

class CreatorDlgTest : public FakeWin32Test
{
  protected:
    void ResetPlatform() override
    {
        FakeWin32Test::ResetPlatform();
        dialog_ = fake::CreateDialogWindow(CONTROLS);
        fake::SetVisible(Control(IDC_PROGRESS), false);
    }

    void TearDown() override
    {
        // A writer started by START must be gone before the fake is reset.
        WaitForWriterThread();
        FakeWin32Test::TearDown();
    }

    HWND Control(int id) { return GetDlgItem(dialog_, id); }
    INT_PTR Send(UINT message, WPARAM wParam = 0) { return CreatorDlgProc(dialog_, message, wParam, 0); }
    INT_PTR Press(WORD id = IDC_ACTION) { return Send(WM_COMMAND, MAKELONG(id, 0)); }

    std::vector<std::string> CallsAfter(size_t start)
    {
        std::vector<std::string> calls = fake::Calls();
        return std::vector<std::string>(calls.begin() + static_cast<long>(start), calls.end());
    }

    // Starts the copy with a writer that ends at once (no image to open).
    void Start()
    {
        fake::SetBoxHandler([](const fake::Box &) { return IDOK; });
        Press();
        WaitForWriterThread();
    }

    HWND dialog_ = nullptr;
};

TEST_F(CreatorDlgTest, InitDialogSetsTheTitleAndTheThreeTexts)
{
    EXPECT_EQ(TRUE, Send(WM_INITDIALOG));
    EXPECT_EQ(TITLE, fake::WindowText(dialog_));
    EXPECT_EQ(WARNING, fake::WindowText(Control(IDC_STATUS)));
    EXPECT_EQ("Please insert an empty floppy disk to the drive A:\r\n"
              "and click 'Start' to begin bootable floppy disk creation.",
              fake::WindowText(Control(IDC_PROMPT)));
    EXPECT_FALSE(fake::WindowText(Control(IDC_NOTICE)).empty());
    EXPECT_THAT(fake::Calls(), ElementsAre("SetDlgItemTextA 1002", "SetDlgItemTextA 1004",
                                           "SetDlgItemTextA 1007", "SendMessageA 0 C"));
    EXPECT_EQ(STATE_IDLE, g_dialogState);
}

TEST_F(CreatorDlgTest, StartShowsTheBarAndStartsOneWriterInTheWritingState)
{
    g_cancelRequested = 1; // left from nowhere: START must clear it first
    LONG stateAtStart = -1, cancelAtStart = -1;
    fake::SetFaultHook([&](const std::string &name) {
        if (name == "CreateThread") {
            stateAtStart = g_dialogState;
            cancelAtStart = g_cancelRequested;
        }
        return fake::Fault();
    });
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    fake::SetBoxHandler([release](const fake::Box &) {
        release.wait();
        return IDOK;
    });

    EXPECT_EQ(TRUE, Press());

    EXPECT_EQ(STATE_WRITING, stateAtStart);
    EXPECT_EQ(0, cancelAtStart);
    EXPECT_EQ(WRITING, fake::WindowText(Control(IDC_STATUS)));
    EXPECT_EQ("STOP", fake::WindowText(Control(IDC_ACTION)));
    EXPECT_FALSE(fake::IsVisible(Control(IDC_PROMPT)));
    EXPECT_TRUE(fake::IsVisible(Control(IDC_PROGRESS)));
    EXPECT_EQ(0, fake::ProgressRangeMin(Control(IDC_PROGRESS)));
    EXPECT_EQ(100, fake::ProgressRangeMax(Control(IDC_PROGRESS)));
    std::vector<std::string> calls = fake::Calls();
    std::vector<std::string> first(calls.begin(), calls.begin() + 6);
    EXPECT_THAT(first, ElementsAre("SendMessageA 1002 C", "SendMessageA 1000 C", "ShowWindow 1004 0",
                                   "ShowWindow 1006 1", "SendMessageA 1006 401", "CreateThread 65535 0"));
    std::vector<fake::ThreadStart> starts = fake::ThreadStarts();
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(0xFFFFu, starts[0].stackSize);
    EXPECT_EQ(0u, starts[0].flags);
    EXPECT_TRUE(starts[0].threadIdWasZero);
    EXPECT_EQ(static_cast<LPVOID>(dialog_), starts[0].parameter);
    released.set_value();
}

TEST_F(CreatorDlgTest, StopTurnsTheButtonIntoCloseAndRequestsCancellation)
{
    Start();
    size_t before = fake::Calls().size();
    std::vector<fake::Message> messagesBefore = fake::Messages();
    g_dialogState = STATE_WRITING; // the writer is busy copying

    EXPECT_EQ(TRUE, Press());

    EXPECT_EQ("CLOSE", fake::WindowText(Control(IDC_ACTION)));
    EXPECT_EQ(1, g_cancelRequested);
    EXPECT_EQ(STATE_FINISHED, g_dialogState);
    EXPECT_THAT(CallsAfter(before), ElementsAre("SetDlgItemTextA 1000"));
    EXPECT_EQ(messagesBefore.size() + 1, fake::Messages().size()) << "nothing else changes at once";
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
        g_dialogState = state;
        size_t before = fake::Calls().size();
        for (WORD id : {WORD(IDCANCEL), WORD(IDOK), WORD(1002), WORD(1234)})
            EXPECT_EQ(TRUE, Press(id)) << id;
        EXPECT_EQ(before, fake::Calls().size()) << state;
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
        ResetPlatform();
        g_dialogState = c.state;
        EXPECT_EQ(FALSE, Send(WM_CLOSE)) << c.state;
        EXPECT_EQ(c.ends, fake::DialogEnded(dialog_)) << c.state;
        if (c.ends) {
            EXPECT_EQ(0, fake::DialogResult(dialog_));
        }
        EXPECT_EQ(0, fake::DialogResult(dialog_));
        EXPECT_EQ(c.state, g_dialogState);
    }
}

TEST_F(CreatorDlgTest, OtherMessagesAreLeftToTheSystem)
{
    for (UINT message : {UINT(WM_SETTEXT), UINT(WM_USER), UINT(0x0002)})
        EXPECT_EQ(FALSE, Send(message));
    EXPECT_TRUE(fake::Calls().empty());
}

TEST_F(CreatorDlgTest, QuickSecondPressIsTakenAsStop)
{
    fake::SetBoxHandler([](const fake::Box &) { return IDOK; });
    Press();
    Press();
    EXPECT_EQ("CLOSE", fake::WindowText(Control(IDC_ACTION)));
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
    EXPECT_EQ("STOP", fake::WindowText(Control(IDC_ACTION)));
    Press();
    EXPECT_EQ("CLOSE", fake::WindowText(Control(IDC_ACTION)));
    Press();
    EXPECT_TRUE(fake::DialogEnded(dialog_));
}

// WinMain with the real dialog procedure and writer: CLOSE after STOP while the
// writer waits in its box about the drive.
TEST_F(CreatorDlgTest, WinMainWaitsForAWriterStillInAnErrorBoxBeforeCleaningUp)
{
    fake::AddResource(fake::Module(), "DIM", IDR_FLOPPY_IMAGE, PackedImage());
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
    EXPECT_TRUE(FileExists(TempFile("FloppyImage.dim")));

    fake::SetDrivePresent(true);
    {
        std::lock_guard<std::mutex> lock(mutex);
        answer = true;
    }
    changed.notify_all();
    main.join();

    EXPECT_EQ(0, result);
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_TRUE(fake::CallsStartingWith("ReadFile").empty()) << "the STOP was honoured";
    EXPECT_EQ(std::vector<uint8_t>(fake::FLOPPY_BYTES, 0xE5), fake::Floppy());
    EXPECT_EQ(0, fake::OpenHandleCount());
}
