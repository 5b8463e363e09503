// The end of the Windows session, idle and during a copy.
#include "ProductTexts.h"
#include "TestSupport.h"

#include "copy/CancelRequest.h"
#include "dialog/CreatorDlg.h"
#include "dialog/RunState.h"
#include "image/RawImage.h"
#include "image/TempFiles.h"
#include "resource.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

static const std::vector<int> CONTROLS = {IDC_ACTION, IDC_STATUS, IDC_PROMPT, IDC_PROGRESS, IDC_NOTICE};

// A point where the writer waits until the test lets it go on.
class Gate
{
  public:
    void Pass()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void AwaitArrival()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return reached_; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false, open_ = false;
};

class SessionTest : public FakeWin32Test
{
  public:
    static void CreateFile(const std::string &path, const std::vector<uint8_t> &bytes)
    {
        HANDLE file = CreateTempFile(path.c_str());
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        DWORD written = 0;
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL);
        CloseTempFile(file);
    }

    void ResetPlatform() override
    {
        FakeWin32Test::ResetPlatform();
        dialog_ = fake::CreateDialogWindow(CONTROLS, CreatorDlgProc);
        // Made as start-up makes them: only files of this run are removed.
        CreateFile(TempFile(PACKED_IMAGE_FILE), PackedImage());
        CreateFile(TempFile(RAW_IMAGE_FILE), RawImage());
        fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, PackedImage());
        AddDigestResources(RawImage());
        RAW_IMAGE image = {};
        snprintf(image.path, sizeof(image.path), "%s", TempFile(RAW_IMAGE_FILE).c_str());
        image.size = static_cast<DWORD>(RawImage().size());
        CreatorDlgProc(dialog_, WM_INITDIALOG, 0, (LPARAM)&image);
    }

    void TearDown() override
    {
        gate_->Open();
        LetTheWriterEnd();
        FakeWin32Test::TearDown();
    }

    INT_PTR Send(UINT message, WPARAM wParam = 0) { return CreatorDlgProc(dialog_, message, wParam, 0); }
    void Press() { Send(WM_COMMAND, IDC_ACTION); }

    // START, and the writer waits in its box about the missing drive.
    void StartIntoABox()
    {
        fake::SetDrivePresent(false);
        std::shared_ptr<Gate> gate = gate_;
        fake::SetBoxHandler([gate](const fake::Box &) {
            gate->Pass();
            return IDABORT;
        });
        Press();
        gate_->AwaitArrival();
    }

    // START, and the writer waits inside the write of its first chunk.
    void StartIntoAWrite()
    {
        std::shared_ptr<Gate> gate = gate_;
        fake::SetFaultHook([gate](const std::string &name) {
            if (name == "WriteFile")
                gate->Pass();
            return fake::Fault();
        });
        Press();
        gate_->AwaitArrival();
    }

    // START with no image: the writer shows its box and ends.
    void StartAndLetTheWriterEnd()
    {
        std::remove(TempFile(RAW_IMAGE_FILE).c_str());
        Press();
        ASSERT_TRUE(fake::RunMessageLoop([] { return fake::RunningThreads() == 0; }));
        ASSERT_EQ(STATE_WRITING, g_dialogState) << "the button still reads STOP";
    }

    HWND dialog_ = nullptr;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

struct QueryCase {
    const char *name;
    std::function<void(SessionTest &)> arrange;
    LONG_PTR answer;
};

void PrintTo(const QueryCase &c, std::ostream *out)
{
    *out << c.name;
}

class QueryEndSessionTest : public SessionTest, public ::testing::WithParamInterface<QueryCase>
{
};

TEST_P(QueryEndSessionTest, RefusesOnlyWhileTheWriterRuns)
{
    GetParam().arrange(*this);

    EXPECT_EQ(TRUE, Send(WM_QUERYENDSESSION)) << "the answer goes through DWLP_MSGRESULT";
    EXPECT_EQ(GetParam().answer, fake::MessageResult(dialog_));
    EXPECT_FALSE(fake::DialogEnded(dialog_));
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueryEndSessionTest,
    ::testing::Values(QueryCase{"Idle", [](SessionTest &) {}, TRUE},
                      QueryCase{"WriterWaitsInABox", [](SessionTest &t) { t.StartIntoABox(); }, FALSE},
                      QueryCase{"WriterWrites", [](SessionTest &t) { t.StartIntoAWrite(); }, FALSE},
                      // STOP takes effect at the end of the chunk: until then the copy runs.
                      QueryCase{"AfterStopDuringAChunk",
                                [](SessionTest &t) {
                                    t.StartIntoAWrite();
                                    t.Press();
                                },
                                FALSE},
                      QueryCase{"WriterHasEnded", [](SessionTest &t) { t.StartAndLetTheWriterEnd(); }, TRUE}),
    [](const ::testing::TestParamInfo<QueryCase> &info) { return info.param.name; });

TEST_F(SessionTest, EndOfTheSessionWhileIdleRemovesBothFiles)
{
    EXPECT_EQ(FALSE, Send(WM_ENDSESSION, TRUE));
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SessionTest, SessionThatGoesOnKeepsTheFilesAndTheCopy)
{
    StartIntoAWrite();
    EXPECT_EQ(FALSE, Send(WM_ENDSESSION, FALSE));
    EXPECT_EQ(0, g_cancelRequested);
    EXPECT_EQ((std::vector<std::string>{RAW_IMAGE_FILE, PACKED_IMAGE_FILE}), TempFiles());
    gate_->Open();
    LetTheWriterEnd();
    EXPECT_EQ(RawImage(), fake::Floppy()) << "the copy ran to its end";
}

TEST_F(SessionTest, EndOfTheSessionDuringACopyStopsTheWriterThenRemovesBothFiles)
{
    // The writer is in its third chunk's write when the session ends; it
    // goes on only once the dialog has asked it to stop.
    fake::SetFaultHook([](const std::string &name) {
        if (name == "WriteFile" && fake::CallsStartingWith("WriteFile").size() == 3)
            for (int i = 0; i < 10000 && g_cancelRequested == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return fake::Fault();
    });
    Press();
    ASSERT_TRUE(fake::RunMessageLoop([] { return fake::CallsStartingWith("WriteFile").size() >= 3; }));

    EXPECT_EQ(FALSE, Send(WM_ENDSESSION, TRUE));

    EXPECT_EQ(0, fake::RunningThreads()) << "the writer had ended before the files went";
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(3u, fake::CallsStartingWith("WriteFile").size()) << "the chunk in progress, then nothing";
    EXPECT_EQ(CANCELLED, fake::WindowText(GetDlgItem(dialog_, IDC_STATUS)));
    EXPECT_EQ(std::vector<std::string>{"thread"}, fake::OpenHandleNames())
        << "the image and the drive are closed";
}

TEST_F(SessionTest, EndOfTheSessionGivesUpAWriterThatWaitsInABox)
{
    StartIntoABox();

    EXPECT_EQ(FALSE, Send(WM_ENDSESSION, TRUE));

    EXPECT_EQ(1, fake::RunningThreads()) << "the handler came back without the writer";
    EXPECT_EQ(std::vector<std::string>{RAW_IMAGE_FILE}, TempFiles())
        << "the packed image goes; the raw one is held open by the writer";
    EXPECT_EQ(1, g_cancelRequested);
    gate_->Open();
    LetTheWriterEnd();
    EXPECT_TRUE(fake::Floppy() == std::vector<uint8_t>(fake::FLOPPY_BYTES, 0)) << "nothing was written";
}
