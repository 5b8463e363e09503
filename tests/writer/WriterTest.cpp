/*
 * Runs the writer on a fake platform and checks what it leaves behind: the bytes on the floppy,
 * the calls it made, the boxes it showed and the messages it sent to the dialog. A test first
 * arranges its faults and box answers, then calls RunWriter, then reads the fake's records; a test
 * that runs several rounds resets the platform before arranging the next one. STOP is played by
 * setting g_cancelRequested and g_dialogState, which the writer shares with the dialog, from a
 * fault hook, a box handler or the test's own thread. Tables of rows cover a failure in the middle
 * of the copy and the image sizes.
 */
#include "WriterFixture.h"

#include "copy/WriterThread.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using ::testing::ElementsAre;

// The parameter is the Windows family, which the tests read as platform_: NT writes through
// WriteFile, the other family through DeviceIoControl on vwin32.
class WriterTest : public FamilyTest<>
{
};

INSTANTIATE_TEST_SUITE_P(Families, WriterTest, Families(), FamilyTestName());

TEST_P(WriterTest, CopiesTheWholeImageIn45Chunks)
{
    // A result of 1 means that the copy was begun, not that it succeeded: a cancelled copy returns
    // 1 as well. A run that ends before the copy returns 0.
    EXPECT_EQ(1u, RunWriter());

    // On the NT family the fake refuses unbuffered transfers from buffers
    // that are not sector-aligned, as Windows does.
    EXPECT_TRUE(fake::Floppy() == image_);
    ExpectFinished();

    std::vector<fake::Message> messages = fake::Messages();
    // Stops the test here if there are fewer than four messages, because end() - 4 would then
    // point before the start of the vector.
    ASSERT_GE(messages.size(), 4u);
    std::vector<fake::Message> last(messages.end() - 4, messages.end());
    EXPECT_EQ(IDC_PROGRESS, last[0].target);
    EXPECT_EQ(100u, last[0].wParam);
    EXPECT_EQ(IDC_ACTION, last[1].target);
    EXPECT_EQ(CLOSE_BUTTON, last[1].text);
    EXPECT_EQ(IDC_STATUS, last[2].target);
    EXPECT_EQ(SUCCESS, last[2].text);
    // Target 0 is the dialog itself, so this text is its title and not that of a control.
    EXPECT_EQ(0, last[3].target);
    EXPECT_EQ(TITLE, last[3].text);
    EXPECT_TRUE(fake::Boxes().empty());
    EXPECT_EQ(0, fake::OpenHandleCount());
    EXPECT_EQ(0, fake::LiveAllocations()) << "the chunk buffers are freed";
}

// Turns the call log into a list of plain steps, so that one comparison checks the order of the
// whole run on both families. The offsets are gathered beside it and checked afterwards.
TEST_P(WriterTest, EachChunkIsWrittenReadBackAtItsOffsetThenShownThenPaused)
{
    RunWriter();
    std::vector<std::string> steps;
    std::vector<uint64_t> offsets;
    for (const std::string &call : fake::Calls()) {
        // The drive's name is part of the prefix, so reads of the image file do not count as
        // steps.
        bool write = call.rfind("WriteFile \\\\.\\A:", 0) == 0;
        if (write || call.rfind("ReadFile \\\\.\\A:", 0) == 0) {
            steps.push_back(write ? "write" : "read");
            EXPECT_NE(std::string::npos, call.find(" 32768 at ")) << call;
            // The offset is the number after " at "; the 4 skips those four characters.
            offsets.push_back(std::stoull(call.substr(call.find(" at ") + 4)));
        } else if (call == "DeviceIoControl \\\\.\\vwin32 6 28 28 same") {
            // The log line has no offset here. It is taken from the recorded vwin32 requests
            // further down. Write and read-back differ only in the ending " read", so both lines
            // are compared whole.
            steps.push_back("write");
        } else if (call == "DeviceIoControl \\\\.\\vwin32 6 28 28 same read") {
            steps.push_back("read");
        } else if (call == "SendMessageA 0 C") {
            steps.push_back("title");
        } else if (call == "SendMessageA 1006 402") {
            steps.push_back("bar");
        } else if (call.rfind("WaitForSingleObject", 0) == 0) {
            steps.push_back("pause");
        }
    }
    // 45 chunks of five steps and three closing steps make 228 entries. A step too many, missing
    // or out of order fails the comparison.
    std::vector<std::string> expected;
    for (int k = 0; k < 45; ++k)
        expected.insert(expected.end(), {"write", "read", "title", "bar", "pause"});
    // Chunk 0 once more, then 100 at the end, then the title.
    expected.insert(expected.end(), {"read", "bar", "title"});
    EXPECT_EQ(expected, steps);

    // On this family the loop above has found no offsets. Each request holds its start sector with
    // the lowest byte first: chunk 1 starts at sector 64, bytes 64, 0, 0, and 64 * 512 gives
    // 32768.
    if (platform_ != VER_PLATFORM_WIN32_NT) {
        for (const fake::VwinRequest &request : fake::VwinRequests())
            if (request.code == 6)
                offsets.push_back(
                    uint64_t(request.diskio[0] | request.diskio[1] << 8 | request.diskio[2] << 16) * 512);
    }
    // The write and the read-back of each chunk at its own offset, then the
    // final read-back of chunk 0.
    ASSERT_EQ(91u, offsets.size());
    // The offsets come in pairs, so i / 2 is the chunk: entries 0 and 1 belong to chunk 0, entries
    // 88 and 89 to chunk 44.
    for (size_t i = 0; i < 90; ++i)
        EXPECT_EQ(i / 2 * CHUNK, offsets[i]) << (i % 2 ? "read-back " : "write ") << i / 2;
    EXPECT_EQ(0u, offsets[90]) << "the final read-back";
}

// The pause after each chunk is the dialog's moment: a STOP taken while the
// writer pauses holds the next chunk back, and the pause takes its time.
TEST_P(WriterTest, StopDuringThePauseEndsTheCopyBeforeTheNextChunk)
{
    // The time is measured on a real clock below, so the pauses have to last as long as they would
    // in use.
    fake::SetRealPauses(true);
    int pauses = 0;
    std::chrono::steady_clock::time_point started;
    fake::SetFaultHook([&](const std::string &name) {
        // The count goes up only for the writer's own pauses, since the name is tested first. The
        // sixth pause follows chunk 5, so six chunks are out by then.
        if (name == "WaitForSingleObject self" && ++pauses == 6) {
            started = std::chrono::steady_clock::now();
            g_cancelRequested = 1;
            g_dialogState = STATE_FINISHED;
        }
        return fake::Fault();
    });
    EXPECT_EQ(1u, RunWriter());
    // Measured from the start of the sixth pause to the end of the run. It includes the closing
    // work, so it can only be checked against a lower bound.
    auto paused = std::chrono::steady_clock::now() - started;

    ExpectImageUpToChunk(6);
    ExpectCancelledAfter(6);
    EXPECT_GE(paused, std::chrono::milliseconds(10)) << "the STOP had at least 10 ms to come";
}

TEST_P(WriterTest, ImageThatCannotBeOpenedShowsOneOkBoxThenTheCancelledStatus)
{
    // The path handed to the writer stays the same; only the file behind it is gone.
    std::remove(TempFile(RAW_IMAGE_FILE).c_str());
    EXPECT_EQ(0u, RunWriter());
    std::vector<fake::Box> boxes = fake::Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
    EXPECT_EQ(fake::SystemText(ERROR_FILE_NOT_FOUND), boxes[0].text);
    EXPECT_EQ(EARLY_END, MessageLines());
    EXPECT_EQ(1u, fake::CallsStartingWith("CreateFileA").size()) << "the drive is not opened";
    // A run that ends before the copy leaves the dialog's state as it was.
    EXPECT_EQ(STATE_WRITING, g_dialogState);
}

TEST_P(WriterTest, CopiesTheImageThatStartUpHandedOverWithoutAskingForTheTemporaryDirectory)
{
    // A temporary directory that changed since start-up, or that can no
    // longer be had, does not matter: the writer has the path.
    fake::SetTempPath("C:\\" + std::string(300, 'd') + "\\");
    EXPECT_EQ(1u, RunWriter());
    EXPECT_TRUE(fake::Boxes().empty());
    EXPECT_TRUE(fake::CallsStartingWith("GetTempPath").empty());
    ASSERT_FALSE(fake::CallsStartingWith("CreateFileA").empty());
    // rfind with position 0 returns 0 only if the call starts with this text. The space after the
    // path keeps a longer file name from matching.
    EXPECT_EQ(0u, fake::CallsStartingWith("CreateFileA")[0].rfind(
                      "CreateFileA " + TempFile(RAW_IMAGE_FILE) + " ", 0));
    EXPECT_TRUE(fake::Floppy() == image_);
    EXPECT_EQ(SUCCESS, Status());
}

TEST_P(WriterTest, RetryAtAFailedOpenUsesTheDriveOnceItIsThere)
{
    // The first CreateFileA opens the image and the second the drive, so this fails the drive
    // alone. The Retry then makes the third call counted below.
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

TEST_P(WriterTest, AbortAtAFailedOpenClosesTheImageAndShowsTheCancelledStatus)
{
    fake::FailCall("CreateFileA", 2, ERROR_NOT_READY);
    fake::QueueAnswers({IDABORT});
    EXPECT_EQ(0u, RunWriter());
    EXPECT_EQ(1u, AriBoxes().size());
    EXPECT_EQ(EARLY_END, MessageLines());
    EXPECT_EQ(0, fake::OpenHandleCount());
    EXPECT_EQ(1u, fake::CallsStartingWith("CloseHandle " + TempFile(RAW_IMAGE_FILE)).size());
    EXPECT_EQ(STATE_WRITING, g_dialogState);
    // Abort at the open does not set the cancel flag, unlike Abort in the middle of the copy,
    // where WriterStepTest expects 1.
    EXPECT_EQ(0, g_cancelRequested);
}

TEST_P(WriterTest, IgnoreAtAFailedOpenMakesEveryWriteFailWithItsOwnBox)
{
    fake::FailCall("CreateFileA", 2, ERROR_NOT_READY);
    fake::SetBoxHandler([](const fake::Box &) { return IDIGNORE; });
    EXPECT_EQ(1u, RunWriter());
    std::vector<fake::Box> boxes = AriBoxes();
    // One box for the open and one for each of the 45 writes. A chunk whose write was ignored
    // brings no second box for its read-back, nor does the final read-back of chunk 0.
    ASSERT_EQ(46u, boxes.size());
    for (size_t i = 1; i < boxes.size(); ++i)
        EXPECT_EQ(fake::SystemText(ERROR_INVALID_HANDLE), boxes[i].text) << "box " << i;
    ExpectImageUpToChunk(0);
    EXPECT_EQ(IgnoredStatus(46), Status());
    EXPECT_EQ(CLOSE_BUTTON, ButtonText());
    EXPECT_EQ(STATE_FINISHED, g_dialogState);
    // The bar still runs to its end although nothing was written; the status line is what tells
    // the user.
    EXPECT_EQ(100, BarPositions().back());
}

TEST_P(WriterTest, AbortAtAWriteAfterIgnoringTheOpenCancels)
{
    fake::FailCall("CreateFileA", 2, ERROR_NOT_READY);
    // The first answer goes to the box for the open, the second to the one for chunk 0's write.
    // The copy has begun by then, so the result is 1 and not 0.
    fake::QueueAnswers({IDIGNORE, IDABORT});
    EXPECT_EQ(1u, RunWriter());
    EXPECT_EQ(2u, fake::Boxes().size());
    ExpectCancelledAfter(0);
    EXPECT_EQ(STATE_WRITING, g_dialogState);
}

// One step of chunk 3 fails (the fourth read of the image or write to the
// drive) and its one box is answered.
struct StepCase {
    const char *name;
    void (*arrange)(const std::string &write); // the running family's write call
    bool ntOnly;                               // a write with a short count is only there
    int answer;                                // 0: the box could not be shown
    // The error whose system text the box must show. A short transfer has no error of its own: a
    // short read is shown as ERROR_HANDLE_EOF, a short write as ERROR_WRITE_FAULT.
    DWORD shownError;
    const char *status; // nullptr: one ignored failure
    // After a Retry, chunks 0 to 2 are read from the image once more, to
    // check that the disk still holds them.
    size_t imageReads, writes;
    // Chunk 3 holds that many bytes of the image, then chunk3Rest.
    size_t chunk3Image;
    // 0 where zeros went out in place of missing data, EARLIER where the drive keeps what it held
    // before. It has no effect when chunk3Image is CHUNK, as nothing is left to fill.
    uint8_t chunk3Rest;
};

// GoogleTest finds this by argument type and prints the row's name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const StepCase &c, std::ostream *out)
{
    *out << c.name;
}

static void FailImageRead(const std::string &)
{
    // The first CHECK_READS reads come before the copy, so the fourth read after them is the one
    // for chunk 3.
    fake::FailCall("ReadFile", CHECK_READS + 4, ERROR_READ_FAULT);
}

static void FailWrite(const std::string &write)
{
    // The call to fail is passed in because it differs between the families. Chunks 0 to 2 take
    // the first three writes.
    fake::FailCall(write, 4, ERROR_NOT_READY);
}

static void ShortImageRead(const std::string &)
{
    fake::ShortCount("ReadFile", CHECK_READS + 4, 100);
}

static void ShortWrite(const std::string &)
{
    // 512 bytes are one whole sector, so the start of the chunk is on the disk and the rest is
    // not.
    fake::ShortCount("WriteFile", 4, 512);
}

// Image reads and writes count the final read-back of chunk 0 (one image
// read) once the copy has run to its end.
static const StepCase STEP_CASES[] = {
    {"ReadFailsThenAbortCancels", FailImageRead, false, IDABORT, ERROR_READ_FAULT, CANCELLED, 4, 3, 0,
     EARLIER},
    {"ReadFailsThenRetryReadsAgain", FailImageRead, false, IDRETRY, ERROR_READ_FAULT, SUCCESS, 50, 45, CHUNK,
     0},
    // What the failed read did not deliver goes out as zeros.
    {"ReadFailsThenIgnoreWritesZeros", FailImageRead, false, IDIGNORE, ERROR_READ_FAULT, nullptr, 46, 45, 0,
     0},
    // Only a choice of Retry or Ignore goes on: a box that failed, Esc and
    // the close box (IDCANCEL under Wine) and any other answer give up.
    {"ReadFailsAndTheBoxFailsLikeAbort", FailImageRead, false, 0, ERROR_READ_FAULT, CANCELLED, 4, 3, 0,
     EARLIER},
    {"ReadFailsAndCancelIsAbort", FailImageRead, false, IDCANCEL, ERROR_READ_FAULT, CANCELLED, 4, 3, 0,
     EARLIER},
    {"WriteFailsThenAbortCancels", FailWrite, false, IDABORT, ERROR_NOT_READY, CANCELLED, 4, 4, 0, EARLIER},
    {"WriteFailsThenRetryWritesAgain", FailWrite, false, IDRETRY, ERROR_NOT_READY, SUCCESS, 49, 46, CHUNK, 0},
    // The chunk counts as written; the next one still lands at its own offset.
    {"WriteFailsThenIgnoreGoesOn", FailWrite, false, IDIGNORE, ERROR_NOT_READY, nullptr, 46, 45, 0, EARLIER},
    {"WriteFailsAndTheBoxFailsLikeAbort", FailWrite, false, 0, ERROR_NOT_READY, CANCELLED, 4, 4, 0, EARLIER},
    {"WriteFailsAndCancelIsAbort", FailWrite, false, IDCANCEL, ERROR_NOT_READY, CANCELLED, 4, 4, 0, EARLIER},
    {"WriteFailsAndOkIsAbort", FailWrite, false, IDOK, ERROR_NOT_READY, CANCELLED, 4, 4, 0, EARLIER},
    // Retry reads the chunk again from its first byte.
    {"ShortReadThenRetryReadsTheWholeChunk", ShortImageRead, false, IDRETRY, ERROR_HANDLE_EOF, SUCCESS, 50,
     45, CHUNK, 0},
    {"ShortReadThenIgnoreWritesZerosForTheRest", ShortImageRead, false, IDIGNORE, ERROR_HANDLE_EOF, nullptr,
     46, 45, 100, 0},
    {"ShortWriteThenRetryWritesAgain", ShortWrite, true, IDRETRY, ERROR_WRITE_FAULT, SUCCESS, 49, 46, CHUNK,
     0},
    // What arrived stays; the next chunk is not shifted.
    {"ShortWriteThenIgnoreGoesOn", ShortWrite, true, IDIGNORE, ERROR_WRITE_FAULT, nullptr, 46, 45, 512,
     EARLIER},
};

// Every row on every family it applies to.
static std::vector<std::tuple<DWORD, StepCase>> StepRows()
{
    // The 15 rows give 15 tests on NT and 13 on the other family, which leaves out the two short
    // writes.
    std::vector<std::tuple<DWORD, StepCase>> rows;
    for (DWORD platform : {VER_PLATFORM_WIN32_NT, VER_PLATFORM_WIN32_WINDOWS})
        for (const StepCase &c : STEP_CASES)
            if (platform == VER_PLATFORM_WIN32_NT || !c.ntOnly)
                rows.emplace_back(platform, c);
    return rows;
}

class WriterStepTest : public FamilyTest<std::tuple<DWORD, StepCase>>
{
};

INSTANTIATE_TEST_SUITE_P(Steps, WriterStepTest, ::testing::ValuesIn(StepRows()), FamilyTestName());

TEST_P(WriterStepTest, FailureOfChunk3)
{
    const StepCase &c = Row();
    c.arrange(WriteCallName());
    // Only one answer is queued, as the fault strikes once; a second box would fail the count
    // below.
    fake::QueueAnswers({c.answer});

    EXPECT_EQ(1u, RunWriter());

    std::vector<fake::Box> boxes = AriBoxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(fake::SystemText(c.shownError), boxes[0].text);
    EXPECT_EQ(c.status ? std::string(c.status) : IgnoredStatus(1), Status());
    // Counts the reads made for the copy, without the CHECK_READS before it. A failed write with
    // Retry gives 45 chunks, 3 checked again and 1 for the final read-back: 49. A failed read with
    // Retry adds the failed call itself: 50.
    EXPECT_EQ(c.imageReads, ImageReadCount()) << "reads of the image";
    EXPECT_EQ(c.writes, WriteCount()) << "writes to the drive";

    // After Abort nothing more reaches the drive.
    const bool cancelled = c.status && std::string(c.status) == CANCELLED;
    std::vector<uint8_t> floppy = fake::Floppy();
    // Builds what each chunk should hold. For the ignored short read, chunk 3 is 100 bytes of the
    // image and 32668 zeros. After a cancel, the chunks behind it still hold the earlier bytes.
    for (size_t k = 0; k < 45; ++k) {
        std::vector<uint8_t> expected = ImageChunk(k);
        if (k == 3)
            std::fill(expected.begin() + static_cast<long>(c.chunk3Image), expected.end(), c.chunk3Rest);
        else if (k > 3 && cancelled)
            expected.assign(CHUNK, EARLIER);
        EXPECT_TRUE(FloppyChunk(floppy, k) == expected) << "chunk " << k;
    }
    if (cancelled) {
        ExpectCancelledAfter(3);
        EXPECT_EQ(STATE_WRITING, g_dialogState) << "STOP and CLOSE are left to the dialog";
        // No test code sets the flag here, so it is the writer that raises it on Abort.
        EXPECT_EQ(1, g_cancelRequested);
    } else {
        // A Retry reads chunks 0 to 2 back again, each shown as it is read.
        ExpectFinished(c.answer == IDRETRY ? ChunkRuns({{0, 3}, {0, 2}, {4, 44}}) : ChunkRuns({{0, 44}}));
        EXPECT_EQ(0, fake::OpenHandleCount());
    }
}

TEST_P(WriterTest, StopDuringAChunkEndsTheCopyAfterThatChunk)
{
    // The first chunk, one in the middle and the last. A STOP during chunk 44 still ends as
    // cancelled, although the whole image is on the floppy by then.
    for (int stopAt : {0, 10, 44}) {
        SCOPED_TRACE("STOP during chunk " + std::to_string(stopAt));
        ResetPlatform();
        // STOP as the dialog does it, while chunk stopAt is being written.
        int reads = 0;
        fake::SetFaultHook([&](const std::string &name) {
            // reads++ yields the number of reads before this one, so the count starts at 0: for
            // stopAt 10 the STOP comes with the eleventh read of the copy.
            if (name == "ReadFile" && reads++ == CHECK_READS + stopAt) {
                g_cancelRequested = 1;
                g_dialogState = STATE_FINISHED;
            }
            return fake::Fault();
        });
        EXPECT_EQ(1u, RunWriter());
        ExpectImageUpToChunk(static_cast<size_t>(stopAt) + 1);
        ExpectCancelledAfter(static_cast<size_t>(stopAt) + 1);
        EXPECT_EQ(STATE_FINISHED, g_dialogState);
        // The chunk that was under way still gets its pause, hence one more than stopAt.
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
    // The Retry opened the drive, so the run counts as begun and returns 1 although no chunk was
    // copied.
    EXPECT_EQ(1u, RunWriter());
    EXPECT_EQ(0u, ImageReadCount()) << "no chunk is read";
    ExpectImageUpToChunk(0);
    ExpectCancelledAfter(0);
}

struct SizeCase {
    const char *name;
    size_t size;
    // The percentage at which each chunk starts, rounded down. For 65636 bytes, chunk 1 starts at
    // 32768, which is 49.9 per cent and shows as 49; chunk 2 starts at 65536 and shows as 99.
    std::vector<int> bar; // before the 100 at the end
};

void PrintTo(const SizeCase &c, std::ostream *out)
{
    *out << c.name;
}

class WriterSizeTest : public FamilyTest<std::tuple<DWORD, SizeCase>>
{
};

// 25 chunks: every chunk ends on a whole percent, and none may come out one less.
static const std::vector<int> EVERY_FOURTH_PERCENT = {0,  4,  8,  12, 16, 20, 24, 28, 32, 36, 40, 44, 48,
                                                      52, 56, 60, 64, 68, 72, 76, 80, 84, 88, 92, 96};

INSTANTIATE_TEST_SUITE_P(
    Sizes, WriterSizeTest,
    ::testing::Combine(Families(),
                       ::testing::Values(SizeCase{"OneByte", 1, {0}}, SizeCase{"Under512", 300, {0}},
                                         SizeCase{"Under32K", 1000, {0}}, SizeCase{"Exactly32K", CHUNK, {0}},
                                         SizeCase{"TwoChunksAndABit", 2 * CHUNK + 100, {0, 49, 99}},
                                         SizeCase{"25Chunks", 25 * CHUNK, EVERY_FOURTH_PERCENT},
                                         SizeCase{"ShortOfAFullDisk", fake::FLOPPY_BYTES - 512,
                                                  FULL_IMAGE_PERCENTS})),
    FamilyTestName());

TEST_P(WriterSizeTest, ShortLastChunkIsPaddedToWholeSectorsWithZeros)
{
    const SizeCase &c = Row();
    UseImage(PatternImage(c.size));
    EXPECT_EQ(1u, RunWriter());

    // Rounds up to whole sectors: 300 becomes 512 and 65636 becomes 66048, while an exact multiple
    // such as 32768 stays as it is.
    const size_t padded = (c.size + 511) / 512 * 512;
    std::vector<uint8_t> floppy = fake::Floppy();
    EXPECT_TRUE(std::equal(image_.begin(), image_.end(), floppy.begin()));
    EXPECT_TRUE(
        std::all_of(floppy.begin() + c.size, floppy.begin() + padded, [](uint8_t b) { return b == 0; }));
    // Behind the padded sector the floppy must keep its earlier bytes; padding to a full chunk
    // would fail here.
    EXPECT_TRUE(std::all_of(floppy.begin() + padded, floppy.end(), [](uint8_t b) { return b == EARLIER; }));

    std::vector<int> bar = c.bar;
    bar.push_back(100);
    EXPECT_EQ(bar, BarPositions());
    EXPECT_EQ(SUCCESS, Status());
}

TEST_P(WriterTest, ImageSizesThatCannotBeCopiedAreRefused)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        // The error the box must name: a size that is out of range is reported as
        // ERROR_INVALID_DATA, a failed query with its own error. The low 32 bits of 0x100000400
        // are only 1024, so a check of that half alone would accept the file.
        DWORD shown;
    } cases[] = {
        {"empty", [this] { UseImage({}); }, ERROR_INVALID_DATA},
        {"over 2 GiB", [] { fake::OverrideFileSize(0x80000000LL); }, ERROR_INVALID_DATA},
        {"over 4 GiB", [] { fake::OverrideFileSize(0x100000400LL); }, ERROR_INVALID_DATA},
        {"query fails", [] { fake::FailCall("GetFileSize", 1, ERROR_ACCESS_DENIED); }, ERROR_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before arrange, so that a size or fault set for one case does not reach the
        // next.
        ResetPlatform();
        c.arrange();
        EXPECT_EQ(0u, RunWriter());
        std::vector<fake::Box> boxes = fake::Boxes();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
        EXPECT_EQ(fake::SystemText(c.shown), boxes[0].text);
        EXPECT_EQ(EARLY_END, MessageLines());
        // The size is refused before any byte of the image is read.
        EXPECT_TRUE(fake::CallsStartingWith("ReadFile").empty());
        EXPECT_EQ(0, fake::OpenHandleCount());
    }
}

TEST_P(WriterTest, StatusCountsEveryIgnoredFailure)
{
    // These numbers count calls and not chunks, so the reads that the Retry adds are counted too.
    fake::FailCall("ReadFile", CHECK_READS + 2, ERROR_READ_FAULT);
    fake::FailCall("ReadFile", CHECK_READS + 7, ERROR_READ_FAULT);
    fake::FailCall("ReadFile", CHECK_READS + 9, ERROR_READ_FAULT);
    fake::QueueAnswers({IDIGNORE, IDRETRY, IDIGNORE});
    EXPECT_EQ(1u, RunWriter());
    // Three failures but two ignored: the one answered with Retry does not count.
    EXPECT_EQ(IgnoredStatus(2), Status());
    EXPECT_EQ(CLOSE_BUTTON, ButtonText());
    EXPECT_EQ(100, BarPositions().back());
    EXPECT_EQ(STATE_FINISHED, g_dialogState);
}

// Takes no family parameter, so its tests run once each, on the platform that the fixture sets up.
class WriterNtTest : public WriterFixture
{
};

TEST_F(WriterNtTest, VolumeIsLockedAndDismountedBeforeTheFirstWriteAndUnlockedBeforeClosing)
{
    RunWriter();
    std::vector<std::string> volume;
    // Keeps the calls on the drive, leaves out the seeks and folds a run of reads and writes into
    // one "chunks" entry. A control call between two chunks would split that entry and fail the
    // comparison.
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
    // The lock is the first DeviceIoControl call and the dismount the second, as the test above
    // shows. Their failure brings no box and does not count as an ignored error.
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
    // The thread gets a pointer to order_, so the order is a member of the fixture and outlives
    // the call that starts the thread.
    order_ = {dialog_, HandedOverImage()};
    HANDLE thread = CreateThread(nullptr, 0xFFFF, WriterThreadProc, &order_, 0, &id);
    ASSERT_NE(nullptr, thread);
    // The dialog's loop shows the news until some chunks have gone out, then
    // STOP is pressed as the dialog does it.
    ASSERT_TRUE(
        fake::RunMessageLoop([] { return fake::CallsStartingWith("WaitForSingleObject self").size() >= 5; }));
    g_cancelRequested = 1;
    g_dialogState = STATE_FINISHED;
    // Messages must go on being handled until the writer has ended: its SendMessageA calls wait
    // for the dialog's thread, and going straight to the endless wait below could block both
    // threads.
    ASSERT_TRUE(fake::RunMessageLoop([] { return fake::RunningThreads() == 0; }));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    CloseHandle(thread);

    EXPECT_EQ(CANCELLED, Status());
    // One pause follows each chunk, the last one before the STOP included, so the pauses give the
    // number of chunks written. "self" leaves out the wait on the thread above.
    size_t written = fake::CallsStartingWith("WaitForSingleObject self").size();
    EXPECT_GE(written, 5u);
    // Fewer than 45 shows that the STOP cut the copy short and did not come after its end.
    EXPECT_LT(written, 45u);
    std::vector<uint8_t> floppy = fake::Floppy();
    for (size_t k = 0; k < 45; ++k)
        EXPECT_TRUE(FloppyChunk(floppy, k) ==
                    (k < written ? ImageChunk(k) : std::vector<uint8_t>(CHUNK, EARLIER)))
            << "chunk " << k;
}
