#include "WriterFixture.h"

#include "writer/WriterThread.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using ::testing::ElementsAre;

class WriterTest : public WriterFixture, public ::testing::WithParamInterface<DWORD>
{
  protected:
    void SetUp() override
    {
        platform_ = GetParam();
        FakeWin32Test::SetUp();
    }

    // Chunks 0 .. count-1 hold the image; everything after them is untouched.
    void ExpectImageUpToChunk(size_t count)
    {
        std::vector<uint8_t> floppy = fake::Floppy();
        for (size_t k = 0; k < 45; ++k) {
            if (k < count)
                EXPECT_TRUE(FloppyChunk(floppy, k) == ImageChunk(k)) << "chunk " << k;
            else
                EXPECT_TRUE(FloppyChunk(floppy, k) == std::vector<uint8_t>(CHUNK, EARLIER)) << "chunk " << k;
        }
    }

    void ExpectCancelledAfter(size_t chunks)
    {
        std::vector<std::string> titles;
        for (size_t k = 0; k < chunks; ++k)
            titles.push_back(Percent(FULL_IMAGE_PERCENTS[k]));
        titles.push_back(TITLE);
        EXPECT_EQ(titles, Titles());
        std::vector<int> bar(FULL_IMAGE_PERCENTS.begin(), FULL_IMAGE_PERCENTS.begin() + chunks);
        EXPECT_EQ(bar, BarPositions());
        EXPECT_EQ(CANCELLED, Status());
        EXPECT_TRUE(MessagesTo(IDC_ACTION).empty()) << "the writer leaves the button alone";
        EXPECT_EQ(0, fake::OpenHandleCount());
    }

    std::vector<fake::Box> AriBoxes()
    {
        std::vector<fake::Box> boxes = fake::Boxes();
        for (const fake::Box &box : boxes) {
            EXPECT_EQ(MB_ABORTRETRYIGNORE | MB_ICONERROR, box.type);
            EXPECT_EQ("Bootable Floppy Creator Error", box.caption);
        }
        return boxes;
    }
};

INSTANTIATE_TEST_SUITE_P(Families, WriterTest,
                         ::testing::Values(VER_PLATFORM_WIN32_NT, VER_PLATFORM_WIN32_WINDOWS),
                         [](const ::testing::TestParamInfo<DWORD> &info) {
                             return info.param == VER_PLATFORM_WIN32_NT ? "NT" : "Windows95";
                         });

TEST_P(WriterTest, CopiesTheWholeImageIn45Chunks)
{
    EXPECT_EQ(1u, RunWriter());

    EXPECT_TRUE(fake::Floppy() == image_);
    std::vector<std::string> titles;
    for (int percent : FULL_IMAGE_PERCENTS)
        titles.push_back(Percent(percent));
    titles.push_back(TITLE);
    EXPECT_EQ(titles, Titles());
    std::vector<int> bar = FULL_IMAGE_PERCENTS;
    bar.push_back(100);
    EXPECT_EQ(bar, BarPositions());

    std::vector<fake::Message> messages = fake::Messages();
    ASSERT_GE(messages.size(), 4u);
    std::vector<fake::Message> last(messages.end() - 4, messages.end());
    EXPECT_EQ(IDC_PROGRESS, last[0].target);
    EXPECT_EQ(100u, last[0].wParam);
    EXPECT_EQ(IDC_ACTION, last[1].target);
    EXPECT_EQ("CLOSE", last[1].text);
    EXPECT_EQ(IDC_STATUS, last[2].target);
    EXPECT_EQ(SUCCESS, last[2].text);
    EXPECT_EQ(0, last[3].target);
    EXPECT_EQ(TITLE, last[3].text);
    EXPECT_EQ(STATE_FINISHED, g_dialogState);
    EXPECT_TRUE(fake::Boxes().empty());
    EXPECT_EQ(0, fake::OpenHandleCount());
}

TEST_P(WriterTest, EachChunkIsWrittenReadBackAtItsOffsetThenShownThenPaused)
{
    RunWriter();
    std::vector<std::string> steps;
    std::vector<uint64_t> offsets;
    for (const std::string &call : fake::Calls()) {
        bool write = call.rfind("WriteFile \\\\.\\A:", 0) == 0;
        if (write || call.rfind("ReadFile \\\\.\\A:", 0) == 0) {
            steps.push_back(write ? "write" : "read");
            EXPECT_NE(std::string::npos, call.find(" 32768 at ")) << call;
            offsets.push_back(std::stoull(call.substr(call.find(" at ") + 4)));
        } else if (call == "DeviceIoControl \\\\.\\vwin32 6 28 28 same") {
            steps.push_back("write");
        } else if (call == "DeviceIoControl \\\\.\\vwin32 6 28 28 same read") {
            steps.push_back("read");
        } else if (call == "SendMessageA 0 C") {
            steps.push_back("title");
        } else if (call == "SendMessageA 1006 402") {
            steps.push_back("bar");
        } else if (call.rfind("WaitForSingleObject", 0) == 0) {
            EXPECT_EQ("WaitForSingleObject self 10", call);
            steps.push_back("pause");
        }
    }
    std::vector<std::string> expected;
    for (int k = 0; k < 45; ++k)
        expected.insert(expected.end(), {"write", "read", "title", "bar", "pause"});
    expected.insert(expected.end(), {"bar", "title"}); // 100 at the end, then the title
    EXPECT_EQ(expected, steps);

    if (platform_ != VER_PLATFORM_WIN32_NT) {
        for (const fake::VwinRequest &request : fake::VwinRequests())
            if (request.code == 6)
                offsets.push_back(
                    uint64_t(request.diskio[0] | request.diskio[1] << 8 | request.diskio[2] << 16) * 512);
    }
    // The write and the read-back of each chunk at its own offset.
    ASSERT_EQ(90u, offsets.size());
    for (size_t i = 0; i < 90; ++i)
        EXPECT_EQ(i / 2 * CHUNK, offsets[i]) << i;
}

TEST_P(WriterTest, ImageThatCannotBeOpenedShowsOneOkBoxAndSendsNothing)
{
    std::remove(TempFile("FloppyImage.dim").c_str());
    EXPECT_EQ(0u, RunWriter());
    std::vector<fake::Box> boxes = fake::Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
    EXPECT_EQ(fake::SystemText(ERROR_FILE_NOT_FOUND), boxes[0].text);
    EXPECT_TRUE(fake::Messages().empty());
    EXPECT_EQ(1u, fake::CallsStartingWith("CreateFileA").size()) << "the drive is not opened";
    EXPECT_EQ(STATE_WRITING, g_dialogState);
}

TEST_P(WriterTest, TemporaryPathTooLongIsLikeAnImageThatCannotBeOpened)
{
    fake::SetTempPath("C:\\" + std::string(300, 'd') + "\\");
    EXPECT_EQ(0u, RunWriter());
    std::vector<fake::Box> boxes = fake::Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
    EXPECT_EQ(fake::SystemText(ERROR_BUFFER_OVERFLOW), boxes[0].text);
    EXPECT_TRUE(fake::Messages().empty());
    EXPECT_TRUE(fake::CallsStartingWith("CreateFileA").empty());
}

TEST_P(WriterTest, RetryAtAFailedOpenUsesTheDriveOnceItIsThere)
{
    fake::FailCall("CreateFileA", 2, ERROR_NOT_READY);
    fake::QueueAnswers({IDRETRY});
    EXPECT_EQ(1u, RunWriter());
    std::vector<fake::Box> boxes = AriBoxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(fake::SystemText(ERROR_NOT_READY), boxes[0].text);
    EXPECT_EQ(3u, fake::CallsStartingWith("CreateFileA").size());
    EXPECT_TRUE(fake::Floppy() == image_);
    EXPECT_EQ(SUCCESS, Status());
}

TEST_P(WriterTest, AbortAtAFailedOpenClosesTheImageAndSendsNothing)
{
    fake::FailCall("CreateFileA", 2, ERROR_NOT_READY);
    fake::QueueAnswers({IDABORT});
    EXPECT_EQ(0u, RunWriter());
    EXPECT_EQ(1u, AriBoxes().size());
    EXPECT_TRUE(fake::Messages().empty());
    EXPECT_EQ(0, fake::OpenHandleCount());
    EXPECT_EQ(1u, fake::CallsStartingWith("CloseHandle " + TempFile("FloppyImage.dim")).size());
    EXPECT_EQ(STATE_WRITING, g_dialogState);
    EXPECT_EQ(0, g_cancelRequested);
}

TEST_P(WriterTest, IgnoreAtAFailedOpenMakesEveryWriteFailWithItsOwnBox)
{
    fake::FailCall("CreateFileA", 2, ERROR_NOT_READY);
    fake::SetBoxHandler([](const fake::Box &) { return IDIGNORE; });
    EXPECT_EQ(1u, RunWriter());
    std::vector<fake::Box> boxes = AriBoxes();
    ASSERT_EQ(46u, boxes.size());
    for (size_t i = 1; i < boxes.size(); ++i)
        EXPECT_EQ(fake::SystemText(ERROR_INVALID_HANDLE), boxes[i].text) << i;
    ExpectImageUpToChunk(0);
    EXPECT_EQ(IgnoredStatus(46), Status());
    EXPECT_EQ("CLOSE", ButtonText());
    EXPECT_EQ(STATE_FINISHED, g_dialogState);
    EXPECT_EQ(100, BarPositions().back());
}

TEST_P(WriterTest, AbortAtAWriteAfterIgnoringTheOpenCancels)
{
    fake::FailCall("CreateFileA", 2, ERROR_NOT_READY);
    fake::QueueAnswers({IDIGNORE, IDABORT});
    EXPECT_EQ(1u, RunWriter());
    EXPECT_EQ(2u, fake::Boxes().size());
    ExpectCancelledAfter(0);
    EXPECT_EQ(STATE_WRITING, g_dialogState);
}

struct AnswerCase {
    const char *name;
    int answer;
};

void PrintTo(const AnswerCase &c, std::ostream *out)
{
    *out << c.name;
}

class WriterAnswerTest : public WriterFixture,
                         public ::testing::WithParamInterface<std::tuple<DWORD, AnswerCase>>
{
  protected:
    void SetUp() override
    {
        platform_ = std::get<0>(GetParam());
        FakeWin32Test::SetUp();
    }
    int Answer() const { return std::get<1>(GetParam()).answer; }

    // Fails the fourth call of that name (chunk 3's step), answers its one box
    // and returns the floppy; the three chunks before it are there whatever the answer.
    std::vector<uint8_t> RunWithOneFailure(const std::string &call, DWORD error)
    {
        fake::FailCall(call, 4, error);
        fake::QueueAnswers({Answer()});
        EXPECT_EQ(1u, RunWriter());
        std::vector<fake::Box> boxes = fake::Boxes();
        EXPECT_EQ(1u, boxes.size());
        if (!boxes.empty()) {
            EXPECT_EQ(fake::SystemText(error), boxes[0].text);
        }
        std::vector<uint8_t> floppy = fake::Floppy();
        for (size_t k = 0; k < 3; ++k)
            EXPECT_TRUE(FloppyChunk(floppy, k) == ImageChunk(k)) << k;
        return floppy;
    }
};

INSTANTIATE_TEST_SUITE_P(
    Answers, WriterAnswerTest,
    ::testing::Combine(::testing::Values(VER_PLATFORM_WIN32_NT, VER_PLATFORM_WIN32_WINDOWS),
                       ::testing::Values(AnswerCase{"Abort", IDABORT}, AnswerCase{"Retry", IDRETRY},
                                         AnswerCase{"Ignore", IDIGNORE}, AnswerCase{"NoBox", 0})),
    [](const ::testing::TestParamInfo<std::tuple<DWORD, AnswerCase>> &info) {
        return std::string(std::get<0>(info.param) == VER_PLATFORM_WIN32_NT ? "NT" : "Windows95") +
               std::get<1>(info.param).name;
    });

TEST_P(WriterAnswerTest, FailedReadOfChunk3)
{
    std::vector<uint8_t> floppy = RunWithOneFailure("ReadFile", ERROR_READ_FAULT);

    if (Answer() == IDABORT) {
        EXPECT_TRUE(FloppyChunk(floppy, 3) == std::vector<uint8_t>(CHUNK, EARLIER));
        EXPECT_EQ(CANCELLED, Status());
        EXPECT_EQ((std::vector<std::string>{Percent(0), Percent(2), Percent(4), TITLE}), Titles());
        EXPECT_EQ((std::vector<int>{0, 2, 4}), BarPositions());
        EXPECT_EQ("", ButtonText());
        EXPECT_EQ(STATE_WRITING, g_dialogState);
        EXPECT_EQ(1, g_cancelRequested);
    } else if (Answer() == IDRETRY) {
        EXPECT_TRUE(floppy == image_);
        EXPECT_EQ(46u, fake::CallsStartingWith("ReadFile " + TempFile("FloppyImage.dim")).size());
        EXPECT_EQ(SUCCESS, Status());
    } else {
        // What the failed read did not deliver goes out as zeros.
        EXPECT_TRUE(FloppyChunk(floppy, 3) == std::vector<uint8_t>(CHUNK, 0));
        EXPECT_TRUE(FloppyChunk(floppy, 4) == ImageChunk(4));
        EXPECT_EQ(IgnoredStatus(1), Status());
        EXPECT_EQ(STATE_FINISHED, g_dialogState);
    }
    EXPECT_EQ(0, fake::OpenHandleCount());
}

TEST_P(WriterAnswerTest, FailedWriteOfChunk3)
{
    std::vector<uint8_t> floppy = RunWithOneFailure(WriteCallName(), ERROR_NOT_READY);

    if (Answer() == IDABORT) {
        EXPECT_TRUE(FloppyChunk(floppy, 3) == std::vector<uint8_t>(CHUNK, EARLIER));
        EXPECT_EQ(CANCELLED, Status());
        EXPECT_EQ((std::vector<int>{0, 2, 4}), BarPositions());
        EXPECT_EQ(STATE_WRITING, g_dialogState);
    } else if (Answer() == IDRETRY) {
        EXPECT_TRUE(floppy == image_);
        EXPECT_EQ(SUCCESS, Status());
    } else {
        // The chunk counts as written; the next one still lands at its own offset.
        EXPECT_TRUE(FloppyChunk(floppy, 3) == std::vector<uint8_t>(CHUNK, EARLIER));
        for (size_t k = 4; k < 45; ++k)
            EXPECT_TRUE(FloppyChunk(floppy, k) == ImageChunk(k)) << k;
        EXPECT_EQ(IgnoredStatus(1), Status());
    }
    EXPECT_EQ(0, fake::OpenHandleCount());
}

TEST_P(WriterTest, StopDuringAChunkEndsTheCopyAfterThatChunk)
{
    for (int stopAt : {0, 10, 44}) {
        ResetPlatform();
        // STOP as the dialog does it, while chunk stopAt is being written.
        int reads = 0;
        fake::SetFaultHook([&](const std::string &name) {
            if (name == "ReadFile" && reads++ == stopAt) {
                g_cancelRequested = 1;
                g_dialogState = STATE_FINISHED;
            }
            return fake::Fault();
        });
        EXPECT_EQ(1u, RunWriter());
        ExpectImageUpToChunk(static_cast<size_t>(stopAt) + 1);
        ExpectCancelledAfter(static_cast<size_t>(stopAt) + 1);
        EXPECT_EQ(STATE_FINISHED, g_dialogState);
        EXPECT_EQ(stopAt + 1, static_cast<int>(fake::CallsStartingWith("WaitForSingleObject").size()));
    }
}

TEST_P(WriterTest, StopWhileTheOpenBoxIsUpEndsBeforeTheFirstChunk)
{
    fake::FailCall("CreateFileA", 2, ERROR_NOT_READY);
    fake::SetBoxHandler([](const fake::Box &) {
        g_cancelRequested = 1; // STOP in the dialog, then Retry once the drive is there
        g_dialogState = STATE_FINISHED;
        return IDRETRY;
    });
    EXPECT_EQ(1u, RunWriter());
    EXPECT_TRUE(fake::CallsStartingWith("ReadFile").empty());
    ExpectImageUpToChunk(0);
    ExpectCancelledAfter(0);
}

struct SizeCase {
    const char *name;
    size_t size;
};

void PrintTo(const SizeCase &c, std::ostream *out)
{
    *out << c.name;
}

class WriterSizeTest : public WriterFixture, public ::testing::WithParamInterface<std::tuple<DWORD, SizeCase>>
{
  protected:
    void SetUp() override
    {
        platform_ = std::get<0>(GetParam());
        FakeWin32Test::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(
    Sizes, WriterSizeTest,
    ::testing::Combine(::testing::Values(VER_PLATFORM_WIN32_NT, VER_PLATFORM_WIN32_WINDOWS),
                       ::testing::Values(SizeCase{"OneByte", 1}, SizeCase{"Under512", 300},
                                         SizeCase{"Under32K", 1000}, SizeCase{"Exactly32K", CHUNK},
                                         SizeCase{"TwoChunksAndABit", 2 * CHUNK + 100},
                                         SizeCase{"ShortOfAFullDisk", fake::FLOPPY_BYTES - 512})),
    [](const ::testing::TestParamInfo<std::tuple<DWORD, SizeCase>> &info) {
        return std::string(std::get<0>(info.param) == VER_PLATFORM_WIN32_NT ? "NT" : "Windows95") +
               std::get<1>(info.param).name;
    });

TEST_P(WriterSizeTest, ShortLastChunkIsPaddedToWholeSectorsWithZeros)
{
    const size_t size = std::get<1>(GetParam()).size;
    UseImage(PatternImage(size));
    EXPECT_EQ(1u, RunWriter());

    const size_t padded = (size + 511) / 512 * 512;
    std::vector<uint8_t> floppy = fake::Floppy();
    EXPECT_TRUE(std::equal(image_.begin(), image_.end(), floppy.begin()));
    EXPECT_TRUE(
        std::all_of(floppy.begin() + size, floppy.begin() + padded, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(floppy.begin() + padded, floppy.end(), [](uint8_t b) { return b == EARLIER; }));

    size_t chunks = (size + CHUNK - 1) / CHUNK;
    std::vector<int> bar;
    for (size_t k = 0; k < chunks; ++k)
        bar.push_back(static_cast<int>(double(k * CHUNK) / double(size) * 100.0));
    bar.push_back(100);
    EXPECT_EQ(bar, BarPositions());
    EXPECT_EQ(SUCCESS, Status());
    EXPECT_EQ(0, BarPositions()[0]);
}

TEST_P(WriterTest, ImageSizesThatCannotBeCopiedAreRefused)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        DWORD shown;
    } cases[] = {
        {"empty", [this] { UseImage({}); }, ERROR_INVALID_DATA},
        {"over 2 GiB", [] { fake::OverrideFileSize(0x80000000LL); }, ERROR_INVALID_DATA},
        {"over 4 GiB", [] { fake::OverrideFileSize(0x100000400LL); }, ERROR_INVALID_DATA},
        {"query fails", [] { fake::FailCall("GetFileSize", 1, ERROR_ACCESS_DENIED); }, ERROR_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        ResetPlatform();
        c.arrange();
        EXPECT_EQ(0u, RunWriter()) << c.name;
        std::vector<fake::Box> boxes = fake::Boxes();
        ASSERT_EQ(1u, boxes.size()) << c.name;
        EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type) << c.name;
        EXPECT_EQ(fake::SystemText(c.shown), boxes[0].text) << c.name;
        EXPECT_TRUE(fake::Messages().empty()) << c.name;
        EXPECT_TRUE(fake::CallsStartingWith("ReadFile").empty()) << c.name;
        EXPECT_EQ(0, fake::OpenHandleCount()) << c.name;
    }
}

TEST_P(WriterTest, ShortReadIsRetriedFromTheChunksFirstByte)
{
    fake::ShortCount("ReadFile", 3, 100);
    fake::QueueAnswers({IDRETRY});
    EXPECT_EQ(1u, RunWriter());
    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ(fake::SystemText(ERROR_HANDLE_EOF), fake::Boxes()[0].text);
    EXPECT_TRUE(fake::Floppy() == image_);
    EXPECT_EQ(SUCCESS, Status());
}

TEST_P(WriterTest, IgnoredShortReadWritesZerosForTheMissingBytes)
{
    fake::ShortCount("ReadFile", 3, 100);
    fake::QueueAnswers({IDIGNORE});
    EXPECT_EQ(1u, RunWriter());
    std::vector<uint8_t> floppy = fake::Floppy();
    std::vector<uint8_t> expected = ImageChunk(2);
    std::fill(expected.begin() + 100, expected.end(), 0);
    EXPECT_TRUE(FloppyChunk(floppy, 2) == expected);
    EXPECT_TRUE(FloppyChunk(floppy, 3) == ImageChunk(3));
    EXPECT_EQ(IgnoredStatus(1), Status());
}

TEST_P(WriterTest, StatusCountsEveryIgnoredFailure)
{
    fake::FailCall("ReadFile", 2, ERROR_READ_FAULT);
    fake::FailCall("ReadFile", 7, ERROR_READ_FAULT);
    fake::FailCall("ReadFile", 9, ERROR_READ_FAULT);
    fake::QueueAnswers({IDIGNORE, IDRETRY, IDIGNORE});
    EXPECT_EQ(1u, RunWriter());
    EXPECT_EQ(IgnoredStatus(2), Status());
    EXPECT_EQ("CLOSE", ButtonText());
    EXPECT_EQ(100, BarPositions().back());
    EXPECT_EQ(STATE_FINISHED, g_dialogState);
}

class WriterNtTest : public WriterFixture
{
};

TEST_F(WriterNtTest, ShortWriteShowsTheWriteFaultAndRetryWritesTheChunkAgain)
{
    fake::ShortCount("WriteFile", 5, 512);
    fake::QueueAnswers({IDRETRY});
    EXPECT_EQ(1u, RunWriter());
    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ(fake::SystemText(ERROR_WRITE_FAULT), fake::Boxes()[0].text);
    EXPECT_TRUE(fake::Floppy() == image_);
}

TEST_F(WriterNtTest, IgnoredShortWriteDoesNotShiftTheChunksAfterIt)
{
    fake::ShortCount("WriteFile", 5, 512);
    fake::QueueAnswers({IDIGNORE});
    EXPECT_EQ(1u, RunWriter());
    std::vector<uint8_t> floppy = fake::Floppy();
    std::vector<uint8_t> expected(CHUNK, EARLIER);
    std::copy(image_.begin() + 4 * CHUNK, image_.begin() + 4 * CHUNK + 512, expected.begin());
    EXPECT_TRUE(FloppyChunk(floppy, 4) == expected);
    for (size_t k = 5; k < 45; ++k)
        EXPECT_TRUE(FloppyChunk(floppy, k) == ImageChunk(k)) << k;
    EXPECT_EQ(IgnoredStatus(1), Status());
}

TEST_F(WriterNtTest, VolumeIsLockedAndDismountedBeforeTheFirstWriteAndUnlockedBeforeClosing)
{
    RunWriter();
    std::vector<std::string> volume;
    for (const std::string &call : fake::Calls())
        if (call.find("\\\\.\\A:") == std::string::npos || call.rfind("SetFilePointer", 0) == 0)
            continue;
        else if (call.rfind("WriteFile", 0) != 0 && call.rfind("ReadFile", 0) != 0)
            volume.push_back(call);
        else if (volume.empty() || volume.back() != "chunks")
            volume.push_back("chunks");
    EXPECT_THAT(volume,
                ElementsAre("CreateFileA \\\\.\\A: C0000000 3 3 A0000000",
                            "DeviceIoControl \\\\.\\A: 90018 0 0", "DeviceIoControl \\\\.\\A: 90020 0 0",
                            "DeviceIoControl \\\\.\\A: 70000 0 24", "chunks",
                            "DeviceIoControl \\\\.\\A: 9001C 0 0", "CloseHandle \\\\.\\A:"))
        << "open, lock, dismount, geometry, the chunks, unlock, close";
}

TEST_F(WriterNtTest, RefusedLockAndDismountDoNotStopTheCopy)
{
    fake::FailCall("DeviceIoControl", 1, ERROR_ACCESS_DENIED);
    fake::FailCall("DeviceIoControl", 2, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(1u, RunWriter());
    EXPECT_TRUE(fake::Boxes().empty());
    EXPECT_TRUE(fake::Floppy() == image_);
    EXPECT_EQ(SUCCESS, Status());
}

TEST_F(WriterNtTest, CopyStoppedFromTheDialogThread)
{
    fake::SetRealPauses(true);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0xFFFF, WriterThreadProc, dialog_, 0, &id);
    ASSERT_NE(nullptr, thread);
    // Wait until some chunks have gone out, then press STOP as the dialog does.
    for (int i = 0; i < 2000 && fake::CallsStartingWith("WaitForSingleObject self").size() < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_cancelRequested = 1;
    g_dialogState = STATE_FINISHED;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    CloseHandle(thread);

    EXPECT_EQ(CANCELLED, Status());
    size_t written = fake::CallsStartingWith("WaitForSingleObject self").size();
    EXPECT_GE(written, 5u);
    EXPECT_LT(written, 45u);
    std::vector<uint8_t> floppy = fake::Floppy();
    for (size_t k = 0; k < 45; ++k)
        EXPECT_TRUE(FloppyChunk(floppy, k) ==
                    (k < written ? ImageChunk(k) : std::vector<uint8_t>(CHUNK, EARLIER)))
            << k;
}
