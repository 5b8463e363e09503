// The read-back after every chunk, the disk check before the first one and
// the writer's buffers.
#include "WriterFixture.h"

#include "copy/WriterThread.h"

#include <winioctl.h>

#include <functional>

// What happens to chunk 3 (the fourth write or read-back of the run).
struct VerifyCase {
    const char *name;
    std::function<void(const std::string &write, const std::string &readBack)> arrange;
    // Handed out in order, one for each box the run shows, so this list and boxTexts have the same
    // length in each row.
    std::vector<int> answers;
    std::vector<std::string> boxTexts; // "" stands for the system's text of shownError
    // Read only where boxTexts holds "", so the rows that expect just MISMATCH leave it 0.
    DWORD shownError;
    const char *status; // nullptr: one ignored failure
    // After a Retry, chunks 0 to 2 are read back once more.
    size_t writes, readBacks;
    // Whether the fake floppy ends up with the image's chunk 3, whatever the status says: a
    // read-back that was altered or failed can be ignored and counted although the write itself
    // was good.
    bool chunk3Kept;
};

void PrintTo(const VerifyCase &c, std::ostream *out)
{
    *out << c.name;
}

// The tuple is what Combine() produces: each VerifyCase runs once for each value that Families()
// yields.
class VerifyTest : public FamilyTest<std::tuple<DWORD, VerifyCase>>
{
};

TEST_P(VerifyTest, Chunk3)
{
    const VerifyCase &c = Row();
    // The fixture names the two calls, so a row can place its fault by count without knowing which
    // system call carries the data on this platform.
    c.arrange(WriteCallName(), ReadBackCallName());
    fake::QueueAnswers(c.answers);

    // 1 is expected of the Abort rows as well, because the run had reached its chunks. The tests
    // that expect 0 are those where the writer gives up earlier and sends EARLY_END.
    EXPECT_EQ(1u, RunWriter());

    std::vector<fake::Box> boxes = fake::Boxes();
    // Must be an ASSERT: the loop indexes boxTexts with the index of a shown box, and one box too
    // many would read past its end.
    ASSERT_EQ(c.boxTexts.size(), boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE("box " + std::to_string(i));
        std::string expected = c.boxTexts[i].empty() ? fake::SystemText(c.shownError) : c.boxTexts[i];
        EXPECT_EQ(expected, boxes[i].text);
        // A mismatch and a failed call offer the same three buttons. Only the text tells them
        // apart.
        EXPECT_EQ(MB_ABORTRETRYIGNORE | MB_ICONERROR, boxes[i].type);
        EXPECT_EQ("Bootable Floppy Creator Error", boxes[i].caption);
    }
    // None of the rows ignores more than one failure, so nullptr can stand for IgnoredStatus(1).
    EXPECT_EQ(c.status ? std::string(c.status) : IgnoredStatus(1), Status());
    EXPECT_EQ(c.writes, WriteCount()) << "writes";
    EXPECT_EQ(c.readBacks, ReadBackCount()) << "read-backs";

    std::vector<uint8_t> floppy = fake::Floppy();
    // Chunks 0 to 2 have to be intact however chunk 3 ended. Later chunks are not compared here,
    // since an Abort row stops before writing them.
    for (size_t k = 0; k < 3; ++k)
        EXPECT_TRUE(FloppyChunk(floppy, k) == ImageChunk(k)) << "chunk " << k;
    // Compares two bools, so a row that expects the chunk to be missing fails if the data turns up
    // on the floppy after all.
    EXPECT_EQ(c.chunk3Kept, FloppyChunk(floppy, 3) == ImageChunk(3)) << "chunk 3";
    // The Abort rows leave in the middle of the copy and still have to close both files and free
    // the buffers.
    EXPECT_EQ(0, fake::OpenHandleCount());
    EXPECT_EQ(0, fake::LiveAllocations());
}

static void LoseWrite(const std::string &write, const std::string &)
{
    // Calls are counted from 1, so call 4 belongs to chunk 3. The write reports success, which
    // leaves the read-back as the one step that can notice the loss.
    fake::LoseData(write, 4);
}

static void FailReadBack(const std::string &, const std::string &read)
{
    // The write before it was good, so the data is on the floppy and a Retry has only to read
    // again: 45 writes in that row, not 46.
    fake::FailCall(read, 4, ERROR_READ_FAULT);
}

// The counts build on a run without faults: 45 writes, and 46 read-backs because chunk 0 is read
// once more at the end. A Retry after a mismatch adds one write and one read-back of chunk 3 plus
// the three of chunks 0 to 2, which gives 46 and 50. Ignore adds nothing, and Abort stops both
// counts at 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyTest,
    ::testing::Combine(
        Families(),
        ::testing::Values(
            VerifyCase{"WriteNotKeptThenRetryRewritesAndPasses",
                       LoseWrite,
                       {IDRETRY},
                       {MISMATCH},
                       0,
                       SUCCESS,
                       46,
                       50,
                       true},
            VerifyCase{"WriteNotKeptThenIgnoreIsCounted",
                       LoseWrite,
                       {IDIGNORE},
                       {MISMATCH},
                       0,
                       nullptr,
                       45,
                       46,
                       false},
            VerifyCase{
                "WriteNotKeptThenAbortCancels", LoseWrite, {IDABORT}, {MISMATCH}, 0, CANCELLED, 4, 4, false},
            VerifyCase{"WriteNotKeptTwiceShowsTheBoxTwice",
                       [](const std::string &write, const std::string &) {
                           // Write 5 is the rewrite that the first Retry causes, so chunk 3 is
                           // lost twice and kept the third time. The second Retry adds one write
                           // and one read-back, 47 and 51: chunks 0 to 2 are not read again for
                           // it.
                           fake::LoseData(write, 4);
                           fake::LoseData(write, 5);
                       },
                       {IDRETRY, IDRETRY},
                       {MISMATCH, MISMATCH},
                       0,
                       SUCCESS,
                       47,
                       51,
                       true},
            VerifyCase{"ReadBackOtherBytesThenRetryPasses",
                       [](const std::string &, const std::string &read) { fake::FlipData(read, 4); },
                       {IDRETRY},
                       {MISMATCH},
                       0,
                       SUCCESS,
                       46,
                       50,
                       true},
            // Every byte of the chunk is compared, its first and its last sector too.
            VerifyCase{"ReadBackOtherFirstByteThenRetryPasses",
                       [](const std::string &, const std::string &read) { fake::FlipData(read, 4, 0); },
                       {IDRETRY},
                       {MISMATCH},
                       0,
                       SUCCESS,
                       46,
                       50,
                       true},
            VerifyCase{"ReadBackOtherLastByteThenRetryPasses",
                       [](const std::string &, const std::string &read) {
                           fake::FlipData(read, 4, fake::FLIP_LAST);
                       },
                       {IDRETRY},
                       {MISMATCH},
                       0,
                       SUCCESS,
                       46,
                       50,
                       true},
            VerifyCase{
                "ReadBackOtherByteInTheLastSectorThenIgnoreIsCounted",
                [](const std::string &, const std::string &read) { fake::FlipData(read, 4, CHUNK - 512); },
                {IDIGNORE},
                {MISMATCH},
                0,
                nullptr,
                45,
                46,
                true},
            VerifyCase{"ReadBackFailsThenRetryReadsAgain",
                       FailReadBack,
                       {IDRETRY},
                       {""},
                       ERROR_READ_FAULT,
                       SUCCESS,
                       45,
                       50,
                       true},
            // The failed read left the disk's bytes in the buffer: the next
            // read, which delivers nothing, must not pass on them.
            VerifyCase{"ReadBackFailsThenRetryDeliversNothing",
                       [](const std::string &, const std::string &read) {
                           // The first Retry follows a failed read and only reads again. That read
                           // mismatches, so the second Retry writes the chunk anew: 45 + 1 writes,
                           // and 46 + 3 + 2 = 51 read-backs.
                           fake::FailAfterData(read, 4, ERROR_READ_FAULT);
                           fake::LoseData(read, 5);
                       },
                       {IDRETRY, IDRETRY},
                       {"", MISMATCH},
                       ERROR_READ_FAULT,
                       SUCCESS,
                       46,
                       51,
                       true},
            VerifyCase{"ReadBackFailsThenIgnoreIsCountedOnce",
                       FailReadBack,
                       {IDIGNORE},
                       {""},
                       ERROR_READ_FAULT,
                       nullptr,
                       45,
                       46,
                       true},
            VerifyCase{"ReadBackFailsThenAbortCancels",
                       FailReadBack,
                       {IDABORT},
                       {""},
                       ERROR_READ_FAULT,
                       CANCELLED,
                       4,
                       4,
                       true},
            VerifyCase{"IgnoredWriteIsNotReadBack",
                       [](const std::string &write,
                          const std::string &) { fake::FailCall(write, 4, ERROR_NOT_READY); },
                       {IDIGNORE},
                       {""},
                       ERROR_NOT_READY,
                       nullptr,
                       45,
                       45,
                       false})),
    FamilyTestName());

// For tests whose steps are the same on each platform family and need no row of their own.
class VerifyFamilyTest : public FamilyTest<>
{
};

INSTANTIATE_TEST_SUITE_P(Families, VerifyFamilyTest, Families(), FamilyTestName());

TEST_P(VerifyFamilyTest, ReadBackThatDeliversNothingDoesNotPassForAChunkOfZeros)
{
    // A fresh read buffer holds zeros too: only a buffer filled with other
    // bytes before the read tells a read that delivered nothing.
    std::vector<uint8_t> image = PatternImage(fake::FLOPPY_BYTES);
    // Only chunk 0 becomes zeros. The rest keeps its pattern, so the final comparison still
    // notices chunks that were swapped or left out.
    std::fill(image.begin(), image.begin() + CHUNK, 0);
    UseImage(image);
    // Read-back 1 is that of chunk 0. The write itself was kept, so the box can come only from the
    // buffer's contents.
    fake::LoseData(ReadBackCallName(), 1);
    // One answer is enough: the Retry writes and reads chunk 0 again without a fault, and no
    // second box is expected.
    fake::QueueAnswers({IDRETRY});

    EXPECT_EQ(1u, RunWriter());

    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ(MISMATCH, fake::Boxes()[0].text);
    EXPECT_EQ(SUCCESS, Status());
    EXPECT_TRUE(fake::Floppy() == image_);
}

TEST_P(VerifyFamilyTest, DriveThatKeepsNothingFailsEveryChunk)
{
    // Like /dev/zero: every write succeeds and nothing is kept.
    fake::LoseData(WriteCallName(), 0);
    // A handler answers any number of boxes, where a queue would need 45 entries.
    fake::SetBoxHandler([](const fake::Box &) { return IDIGNORE; });

    EXPECT_EQ(1u, RunWriter());

    std::vector<fake::Box> boxes = fake::Boxes();
    // One box for each of the 45 chunks and none beyond, so reading chunk 0 again at the end must
    // not ask about it a second time.
    ASSERT_EQ(45u, boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i)
        EXPECT_EQ(MISMATCH, boxes[i].text) << "box of chunk " << i;
    // Each Ignore counts, so the status has to carry 45. A run that kept nothing must not end with
    // the text of a good one.
    EXPECT_EQ(IgnoredStatus(45), Status());
    EXPECT_NE(SUCCESS, Status());
}

TEST_P(VerifyFamilyTest, BuffersThatCannotBeHadShowOneOkBox)
{
    // Only the first allocation fails. The run has to end there with 0 and a box that has nothing
    // to choose, as the writer cannot go on without its buffers.
    fake::FailCall("VirtualAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(0u, RunWriter());
    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ(MB_OK | MB_ICONERROR, fake::Boxes()[0].type);
    EXPECT_EQ(fake::SystemText(ERROR_NOT_ENOUGH_MEMORY), fake::Boxes()[0].text);
    // The prefix matches device paths only, so opening the image file does not count here.
    EXPECT_TRUE(fake::CallsStartingWith("CreateFileA \\\\.\\").empty()) << "the drive is not opened";
    EXPECT_EQ(0, fake::OpenHandleCount()) << "the image is closed again";
    EXPECT_EQ(0, fake::LiveAllocations());
    EXPECT_EQ(EARLY_END, MessageLines());
}

TEST_F(WriterFixture, Windows95VolumeIsLockedBeforeTheFirstChunkAndUnlockedBeforeClosing)
{
    platform_ = VER_PLATFORM_WIN32_WINDOWS;
    // The fixture's SetUp() has already run by now, so the changed platform_ takes effect only
    // through this second reset.
    ResetPlatform();
    EXPECT_EQ(1u, RunWriter());
    std::vector<std::string> device;
    // Keeps the calls on vwin32 in order and folds a run of code 6 requests into one "chunks"
    // entry. Any other request between two chunks would split it into two entries and fail the
    // comparison. back() relies on an earlier entry, which the CreateFileA call provides.
    for (const std::string &call : fake::Calls())
        if (call.find("vwin32") == std::string::npos)
            continue;
        else if (call.rfind("DeviceIoControl \\\\.\\vwin32 6 ", 0) != 0)
            device.push_back(call);
        else if (device.back() != "chunks")
            device.push_back("chunks");
    // Lock and unlock leave the same text in the call log, so only their places before and after
    // "chunks" tell them apart here.
    EXPECT_EQ((std::vector<std::string>{
                  "CreateFileA \\\\.\\vwin32 40000000 3 3 80", "DeviceIoControl \\\\.\\vwin32 1 28 28 same",
                  "chunks", "DeviceIoControl \\\\.\\vwin32 1 28 28 same", "CloseHandle \\\\.\\vwin32"}),
              device);
    EXPECT_EQ(SUCCESS, Status());
}

// The disk check before the first chunk (NT family).
struct DiskCase {
    const char *name;
    std::function<void()> arrange;
    // Returned by the box handler, so it has no effect in the rows that show no box.
    int answer;
    const char *boxText; // nullptr: no box; "" : the system's text of ERROR_NOT_READY
    // 0 goes with a null status: the run ended before the first chunk. The rows that go on expect
    // 1.
    DWORD result;
    const char *status; // nullptr: nothing sent
    // 2 only after a Retry, which has to look at the new disk. Ignore goes on without asking the
    // drive again.
    size_t geometryQueries;
};

void PrintTo(const DiskCase &c, std::ostream *out)
{
    *out << c.name;
}

class DiskCheckTest : public WriterFixture, public ::testing::WithParamInterface<DiskCase>
{
};

static void NoDisk()
{
    // The error stays until it is set back to 0, so a Retry without a change of disk would meet it
    // again.
    fake::SetGeometryError(ERROR_NOT_READY);
}

static void Disk720()
{
    // Only the media type and the sectors per track are changed. The other fields keep the fake's
    // defaults.
    fake::DiskGeometry geometry;
    geometry.mediaType = F3_720_512;
    geometry.sectorsPerTrack = 9;
    fake::SetDiskGeometry(geometry);
}

TEST_P(DiskCheckTest, BeforeTheFirstChunk)
{
    const DiskCase &c = GetParam();
    c.arrange();
    // Retry comes after the user has put a 1.44 MB floppy in.
    const int answer = c.answer;
    // The disk is swapped whatever the answer is. This matters only for Retry, as the other
    // answers lead to no second query.
    fake::SetBoxHandler([answer](const fake::Box &) {
        fake::SetGeometryError(0);
        fake::SetDiskGeometry(fake::DiskGeometry());
        return answer;
    });

    EXPECT_EQ(c.result, RunWriter());

    std::vector<fake::Box> boxes = fake::Boxes();
    // Null and "" mean different things and have to be tested in this order: null is no box at
    // all, and reading its first character would crash.
    if (c.boxText == nullptr) {
        EXPECT_TRUE(boxes.empty());
    } else {
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(*c.boxText ? std::string(c.boxText) : fake::SystemText(ERROR_NOT_READY), boxes[0].text);
        // Going on past a disk of another kind would write what is not a
        // floppy: that box has no Ignore.
        UINT buttons = std::string(c.boxText) == FIXED_DISK    ? MB_OK
                       : std::string(c.boxText) == OTHER_MEDIA ? MB_RETRYCANCEL
                                                               : MB_ABORTRETRYIGNORE;
        EXPECT_EQ(buttons | MB_ICONERROR, boxes[0].type);
        EXPECT_EQ("Bootable Floppy Creator Error", boxes[0].caption);
    }
    EXPECT_EQ(c.geometryQueries, fake::CallsStartingWith("DeviceIoControl \\\\.\\A: 70000").size());
    if (c.status == nullptr) {
        // Like Abort at the drive's open: nothing written, the cancelled status.
        EXPECT_EQ(EARLY_END, MessageLines());
        EXPECT_EQ(0u, WriteCount());
        // The floppy still holds the filler it had before the run, so not a single sector was
        // touched.
        EXPECT_TRUE(fake::Floppy() == std::vector<uint8_t>(fake::FLOPPY_BYTES, EARLIER));
        EXPECT_EQ(STATE_WRITING, g_dialogState);
    } else {
        EXPECT_EQ(c.status, Status());
        // Holds for the ignored check too: the failure counted there is the query's, and all
        // chunks are still written.
        EXPECT_TRUE(fake::Floppy() == image_);
    }
    EXPECT_EQ(0, fake::OpenHandleCount());
}

// DiskCase keeps bare pointers, so the string behind c_str() has to outlive the rows. A temporary
// from IgnoredStatus(1) would be gone by the time a test reads it.
static const std::string IGNORED_ONE = IgnoredStatus(1);

INSTANTIATE_TEST_SUITE_P(
    Disks, DiskCheckTest,
    ::testing::Values(DiskCase{"Floppy144GoesOn", [] {}, IDOK, nullptr, 1, SUCCESS, 1},
                      DiskCase{"NotSupportedGoesOn", [] { fake::SetGeometryError(ERROR_NOT_SUPPORTED); },
                               IDOK, nullptr, 1, SUCCESS, 1},
                      DiskCase{"NoDiskRetryAsksAgain", NoDisk, IDRETRY, "", 1, SUCCESS, 2},
                      DiskCase{"NoDiskIgnoreGoesOn", NoDisk, IDIGNORE, "", 1, IGNORED_ONE.c_str(), 1},
                      DiskCase{"NoDiskAbortEndsTheRun", NoDisk, IDABORT, "", 0, nullptr, 1},
                      DiskCase{"OtherFloppyRetryAsksAgain", Disk720, IDRETRY, OTHER_MEDIA, 1, SUCCESS, 2},
                      DiskCase{"OtherFloppyCancelEndsTheRun", Disk720, IDCANCEL, OTHER_MEDIA, 0, nullptr, 1},
                      // Esc or the close box under Wine, or a box that failed.
                      DiskCase{"OtherFloppyAnyOtherAnswerEndsTheRun", Disk720, 0, OTHER_MEDIA, 0, nullptr, 1},
                      DiskCase{"NoDiskCancelEndsTheRun", NoDisk, IDCANCEL, "", 0, nullptr, 1},
                      DiskCase{"HardDiskEndsTheRun",
                               [] {
                                   fake::DiskGeometry geometry;
                                   geometry.mediaType = FixedMedia;
                                   geometry.cylinders = 30401;
                                   geometry.heads = 255;
                                   geometry.sectorsPerTrack = 63;
                                   fake::SetDiskGeometry(geometry);
                               },
                               IDOK, FIXED_DISK, 0, nullptr, 1}),
    [](const ::testing::TestParamInfo<DiskCase> &info) { return info.param.name; });

// A TEST_F on a parameterized class has no row, so GetParam() must not be called in here.
TEST_F(DiskCheckTest, StopWhileItsBoxIsUpEndsTheRunBeforeTheFirstChunk)
{
    for (int answer : {IDRETRY, IDIGNORE}) {
        SCOPED_TRACE(answer == IDRETRY ? "Retry" : "Ignore");
        // Both rounds expect exactly one box and one query, so each has to start from fresh fakes,
        // with the missing disk and the handler set up again after the reset.
        ResetPlatform();
        NoDisk();
        fake::SetBoxHandler([answer](const fake::Box &) {
            // Set while the box is still up, so the writer has to look at the request after the
            // answer comes back and before acting on it.
            g_cancelRequested = 1; // STOP in the dialog
            g_dialogState = STATE_FINISHED;
            return answer;
        });
        // 1 with the CANCELLED status, unlike Abort in the same box, which gives 0 and EARLY_END.
        EXPECT_EQ(1u, RunWriter());
        EXPECT_EQ(1u, fake::Boxes().size());
        EXPECT_EQ(1u, fake::CallsStartingWith("DeviceIoControl \\\\.\\A: 70000").size()) << "not asked again";
        EXPECT_EQ(0u, WriteCount());
        EXPECT_EQ(CANCELLED, Status());
        EXPECT_EQ(0, fake::OpenHandleCount());
    }
}
