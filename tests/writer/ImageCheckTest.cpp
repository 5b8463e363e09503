// The raw image is checked against the digests of its chunks before anything
// is written: between start-up and START any process of the user may have
// changed the file. On several processors the chunks are checked side by side.
#include "WriterFixture.h"

#include <algorithm>
#include <functional>
#include <map>

// Changes the image file, its digests or the platform before a run, and checks that the writer
// either copies a good image or shows one box and leaves the disk alone. Evidence comes from the
// fake platform's log of calls: CheckCalls cuts out the part between the image's open and the
// drive's open, and the tests count and order the calls in it. Tests that run several cases reset
// the platform before each, then set the processors and plant the fault, and only then run the
// writer.
class ImageCheckTest : public WriterFixture
{
  protected:
    // The file in the temporary directory, not the image the program carries.
    void ReplaceFile(const std::vector<uint8_t> &bytes) { WriteBytes(TempFile(RAW_IMAGE_FILE), bytes); }

    // Shared by the tests in which the check fails. The disk must still hold the EARLIER byte
    // everywhere, so even a write that was later undone in part would show.
    void ExpectNothingWritten()
    {
        EXPECT_TRUE(fake::Floppy() == std::vector<uint8_t>(fake::FLOPPY_BYTES, EARLIER));
        // The prefix is that of device paths in general, so opening any device counts, not just
        // drive A.
        EXPECT_TRUE(fake::CallsStartingWith("CreateFileA \\\\.\\").empty()) << "the drive is not opened";
        EXPECT_EQ(EARLY_END, MessageLines());
        EXPECT_EQ(STATE_WRITING, g_dialogState) << "the button stays STOP";
        EXPECT_EQ(0, fake::OpenHandleCount()) << "the image and every thread of the check closed";
    }

    // The calls from the image's open until the drive's open: the check.
    std::vector<std::string> CheckCalls() const
    {
        std::vector<std::string> calls = fake::Calls();
        // The space at the end closes the path, so a file whose name merely begins the same is not
        // taken for the image.
        const std::string open = "CreateFileA " + TempFile(RAW_IMAGE_FILE) + " ";
        auto opened = std::find_if(calls.begin(), calls.end(),
                                   [&](const std::string &call) { return call.rfind(open, 0) == 0; });
        // Searches from the image's open onwards, so an earlier device open cannot put the end of
        // the range before its start. With no device opened later, the range runs to the end of
        // the log; with no image opened, it is empty.
        auto drive = std::find_if(opened, calls.end(), [](const std::string &call) {
            return call.rfind("CreateFileA \\\\.\\", 0) == 0;
        });
        return std::vector<std::string>(opened, drive);
    }

    static size_t CountStartingWith(const std::vector<std::string> &calls, const std::string &prefix)
    {
        // Searching backwards from position 0 can match only at the start of the text, so a prefix
        // found further inside a call does not count.
        return static_cast<size_t>(std::count_if(
            calls.begin(), calls.end(), [&](const std::string &call) { return call.rfind(prefix, 0) == 0; }));
    }
};

// The processors GetSystemInfo reports, and the threads the check starts
// beside the writer's own: one share for each processor, two at most.
static const struct {
    DWORD processors;
    size_t threads;
} SHARES[] = {{1, 0}, {2, 1}, {4, 1}, {15, 1}};

struct Change {
    const char *name;
    // Works in place on a copy of the good image and may change its length as well as its bytes.
    std::function<void(std::vector<uint8_t> &)> apply;
};

void PrintTo(const Change &c, std::ostream *out)
{
    *out << c.name;
}

class ChangedImageTest : public ImageCheckTest, public ::testing::WithParamInterface<Change>
{
};

TEST_P(ChangedImageTest, ShowsTheBoxAndWritesNothing)
{
    // One processor, and two, on which each share has a changed chunk in some row.
    for (DWORD processors : {1, 2}) {
        SCOPED_TRACE(std::to_string(processors) + " processors");
        // Has to come first in each round: the checks below expect exactly one box, so nothing of
        // the round before may remain, and the processor count and the changed file are set up
        // after it.
        ResetPlatform();
        fake::SetProcessorCount(processors);
        std::vector<uint8_t> changed = image_;
        GetParam().apply(changed);
        ReplaceFile(changed);

        // A run refused by the check returns 0; a run that goes on to the copy returns 1.
        EXPECT_EQ(0u, RunWriter());

        std::vector<fake::Box> boxes = fake::Boxes();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(CHANGED_IMAGE, boxes[0].text);
        EXPECT_EQ("Bootable Floppy Creator Error", boxes[0].caption);
        EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
        ExpectNothingWritten();
        EXPECT_EQ(changed, ReadBytes(TempFile(RAW_IMAGE_FILE))) << "the file is left as it was found";
        EXPECT_EQ(0, fake::LiveAllocations());
    }
}

static void FlipByteOfChunk(std::vector<uint8_t> &b, size_t chunk)
{
    // Flipping a bit always changes the byte, whatever the image holds there. The offset lies well
    // inside the chunk: for chunk 1 it is 32768 + 300 = 33068. The image must reach that far,
    // since the index is not checked.
    b[chunk * CHUNK + 300] ^= 0x01;
}

// Chunk 0 is the first taken and 44 the last; on two processors 1 and 2
// are most often taken by different shares, and may fail in both at once.
INSTANTIATE_TEST_SUITE_P(
    Table, ChangedImageTest,
    ::
        testing::Values(Change{"TruncatedTo100000Bytes", [](std::vector<uint8_t> &b) { b.resize(100000); }},
                        Change{"ReplacedByZeros", [](std::vector<uint8_t> &b) { b.assign(b.size(), 0); }},
                        Change{"GrownToTwiceItsSize",
                               [](std::vector<uint8_t> &b) { b.insert(b.end(), b.begin(), b.end()); }},
                        Change{"FirstByte", [](std::vector<uint8_t> &b) { b.front() ^= 0x01; }},
                        Change{"ChunkOne", [](std::vector<uint8_t> &b) { FlipByteOfChunk(b, 1); }},
                        Change{"ChunkTwo", [](std::vector<uint8_t> &b) { FlipByteOfChunk(b, 2); }},
                        Change{
                            "ChunksOneAndTwo",
                            [](std::vector<uint8_t> &b) {
                                // Two changed chunks must still lead to a single box, also when
                                // different shares find them.
                                FlipByteOfChunk(b, 1);
                                FlipByteOfChunk(b, 2);
                            }},
                        Change{"OneByteInTheMiddle",
                               [](std::vector<uint8_t> &b) { b[b.size() / 2] ^= 0x01; }},
                        Change{"LastByte", [](std::vector<uint8_t> &b) { b.back() ^= 0x80; }},
                        Change{
                            "TwoChunksSwapped",
                            [](std::vector<uint8_t> &
                                   b) { std::swap_ranges(b.begin(), b.begin() + CHUNK, b.begin() + CHUNK); }}),
    [](const ::testing::TestParamInfo<Change> &info) { return info.param.name; });

TEST_F(ImageCheckTest, ChecksTheFileItHoldsWithoutSharingBeforeTheDriveIsOpened)
{
    EXPECT_EQ(1u, RunWriter());
    EXPECT_TRUE(fake::Floppy() == image_);

    std::vector<std::string> calls = fake::Calls();
    // The index of the first call with this prefix. A call that was not made gets the size of the
    // log and so counts as later than all that were, which makes the comparisons with EXPECT_LT
    // fail for a missing earlier call.
    auto at = [&](const std::string &prefix) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].rfind(prefix, 0) == 0)
                return i;
        return calls.size();
    };
    // The hexadecimal value is GENERIC_READ and the 0 after it the share mode; the space at the
    // end keeps a longer share mode from matching.
    size_t opened = at("CreateFileA " + TempFile(RAW_IMAGE_FILE) + " 80000000 0 ");
    size_t read = at("ReadFile " + TempFile(RAW_IMAGE_FILE) + " 32768");
    size_t drive = at("CreateFileA \\\\.\\A:");
    size_t closed = at("CloseHandle " + TempFile(RAW_IMAGE_FILE));
    ASSERT_LT(opened, calls.size()) << "read access, no sharing";
    EXPECT_LT(opened, read);
    EXPECT_LT(read, drive);
    // 1441792 is 44 * 32768, the offset of the last chunk. Closing the file before that write
    // would let another process change it between the check and the copy.
    EXPECT_GT(closed, at("WriteFile \\\\.\\A: 32768 at 1441792")) << "held until the last chunk is written";
    std::vector<std::string> check = CheckCalls();
    EXPECT_EQ(45u, CountStartingWith(check, "ReadFile " + TempFile(RAW_IMAGE_FILE) + " 32768"))
        << "read chunk by chunk, the whole image never at once";
    // Together with the count above, which is limited to the image in pieces of 32768 bytes, an
    // equal total proves that the check read no other file and no other size.
    EXPECT_EQ(45u, CountStartingWith(check, "ReadFile ")) << "nothing else read";
    EXPECT_TRUE(fake::CallsStartingWith("CreateFileMappingA").empty());
    EXPECT_LT(at("VirtualAlloc 32768 "), read) << "the chunk's buffer, allocated";
    EXPECT_EQ(0, fake::LiveAllocations());
}

// Each chunk once, whatever share takes it; the taking, the seek and the
// read of a chunk as one step, since the shares read through one handle.
TEST_F(ImageCheckTest, ChunksAreSharedBetweenUpToTwoThreadsAndEachIsReadOnce)
{
    // The rows go beyond two processors to show that the number of threads stops growing: four and
    // fifteen still give one thread beside the writer's own.
    for (const auto &shares : SHARES) {
        SCOPED_TRACE(std::to_string(shares.processors) + " processors");
        ResetPlatform();
        fake::SetProcessorCount(shares.processors);

        EXPECT_EQ(1u, RunWriter());

        EXPECT_TRUE(fake::Floppy() == image_);
        EXPECT_TRUE(fake::Boxes().empty());
        std::vector<std::string> check = CheckCalls();
        EXPECT_EQ(shares.threads, CountStartingWith(check, "CreateThread "))
            << "threads beside the calling one";
        // The key is the whole text of the call, so a second seek to the same offset raises a
        // count instead of adding an entry. 45 entries, each counted once, mean that no chunk was
        // skipped or taken twice.
        std::map<std::string, int> seeks;
        std::vector<std::string> guarded;
        for (const std::string &call : check) {
            if (call.rfind("SetFilePointer " + TempFile(RAW_IMAGE_FILE) + " ", 0) == 0)
                ++seeks[call];
            // Keeps just the names of the four calls that matter, in the order they were made.
            // Since the shares run side by side, a seek or read outside the section could land
            // between the calls of another share and break the pattern checked below.
            if (call.rfind("SetFilePointer ", 0) == 0 || call.rfind("ReadFile ", 0) == 0 ||
                call.rfind("EnterCriticalSection", 0) == 0 || call.rfind("LeaveCriticalSection", 0) == 0)
                guarded.push_back(call.substr(0, call.find(' ')));
        }
        ASSERT_EQ(45u, seeks.size()) << "every chunk's offset";
        for (const auto &seek : seeks)
            EXPECT_EQ(1, seek.second) << seek.first;
        // A section holds one chunk's seek and read, or nothing: a share that
        // finds no chunk left ends.
        size_t sections = 0, empty = 0;
        // Walks section by section: i moves by 2 for an empty section and by 4 for one with a seek
        // and a read. The loop header counts both kinds, because continue runs it too, so the
        // empty ones are subtracted afterwards.
        for (size_t i = 0; i < guarded.size(); ++sections) {
            // Must stop the test on a mismatch, since each later step relies on i standing at the
            // start of a section.
            ASSERT_EQ("EnterCriticalSection", guarded[i]) << "call " << i;
            if (i + 1 < guarded.size() && guarded[i + 1] == "LeaveCriticalSection") {
                ++empty;
                i += 2;
                continue;
            }
            // Makes sure that all four names exist before they are indexed.
            ASSERT_LT(i + 3, guarded.size());
            EXPECT_EQ("SetFilePointer", guarded[i + 1]) << "call " << i + 1;
            EXPECT_EQ("ReadFile", guarded[i + 2]) << "call " << i + 2;
            EXPECT_EQ("LeaveCriticalSection", guarded[i + 3]) << "call " << i + 3;
            i += 4;
        }
        EXPECT_EQ(45u, sections - empty) << "a section for each chunk";
        // With two processors there are two shares and so two empty sections, 47 in all; with one
        // processor there is one, 46 in all.
        EXPECT_EQ(shares.threads + 1, empty) << "each share ends at a section with no chunk left";
        EXPECT_EQ(0, fake::LiveAllocations());
        EXPECT_EQ(0, fake::OpenHandleCount()) << "every thread's handle closed";
    }
}

// What a thread that cannot be started would have taken, the calling thread
// takes: the copy goes on, with every chunk checked.
TEST_F(ImageCheckTest, ChunksOfAThreadThatCannotStartAreCheckedByTheCallingThread)
{
    fake::SetProcessorCount(2);
    fake::FailCall("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);
    std::vector<uint8_t> changed = image_;
    // The changed copy stays in memory during the first run, which must succeed with the good
    // image; it goes into the file only for the second.
    FlipByteOfChunk(changed, 43);

    EXPECT_EQ(1u, RunWriter());
    EXPECT_TRUE(fake::Floppy() == image_);
    // All 45 reads are still made though the only extra thread never started, so no chunk was set
    // aside for it in advance.
    EXPECT_EQ(45u, CountStartingWith(CheckCalls(), "ReadFile " + TempFile(RAW_IMAGE_FILE)));

    ResetPlatform();
    fake::SetProcessorCount(2);
    // Planted anew for the second run, which must also have the calling thread alone to find chunk
    // 43.
    fake::FailCall("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);
    ReplaceFile(changed);

    EXPECT_EQ(0u, RunWriter());
    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ(CHANGED_IMAGE, fake::Boxes()[0].text) << "the calling thread finds the changed chunk";
    ExpectNothingWritten();
}

TEST_F(ImageCheckTest, ImageOfAnotherSizeIsRefusedBeforeItIsRead)
{
    // One sector short of a floppy. The size alone decides, so the file is opened but none of it
    // is read.
    ReplaceFile(PatternImage(fake::FLOPPY_BYTES - 512));
    EXPECT_EQ(0u, RunWriter());
    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ(CHANGED_IMAGE, fake::Boxes()[0].text);
    EXPECT_TRUE(fake::CallsStartingWith("ReadFile").empty());
}

// Covers the ways the check itself can break down, as opposed to finding a changed image: the box
// then gives the system's reason and not CHANGED_IMAGE. In the rows with two processors the fault
// is planted by call number, so either share may meet it, and its error must still reach the one
// box.
TEST_F(ImageCheckTest, CheckThatCannotBeMadeShowsTheSystemText)
{
    struct Case {
        const char *name;
        DWORD processors;
        std::function<void()> arrange;
        // The error whose text the box must show. For the short reads it is not the one planted:
        // the call succeeds with 1000 bytes instead of 32768, and the check has to turn that into
        // ERROR_HANDLE_EOF itself.
        DWORD shown;
    } cases[] = {
        {"buffer refused", 1, [] { fake::FailCall("VirtualAlloc", 1, ERROR_NOT_ENOUGH_MEMORY); },
         ERROR_NOT_ENOUGH_MEMORY},
        {"a share's buffer refused", 2, [] { fake::FailCall("VirtualAlloc", 2, ERROR_NOT_ENOUGH_MEMORY); },
         ERROR_NOT_ENOUGH_MEMORY},
        {"first read fails", 1, [] { fake::FailCall("ReadFile", 1, ERROR_ACCESS_DENIED); },
         ERROR_ACCESS_DENIED},
        {"read fails midway", 1, [] { fake::FailCall("ReadFile", 5, ERROR_READ_FAULT); }, ERROR_READ_FAULT},
        {"a share's read fails", 2, [] { fake::FailCall("ReadFile", 30, ERROR_READ_FAULT); },
         ERROR_READ_FAULT},
        {"short read midway", 1, [] { fake::ShortCount("ReadFile", 5, 1000); }, ERROR_HANDLE_EOF},
        {"a share's short read", 2, [] { fake::ShortCount("ReadFile", 30, 1000); }, ERROR_HANDLE_EOF},
        {"resource gone", 1, [] { fake::FailCall("FindResourceA", 1, ERROR_RESOURCE_NAME_NOT_FOUND); },
         ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetPlatform();
        fake::SetProcessorCount(c.processors);
        c.arrange();

        EXPECT_EQ(0u, RunWriter());

        std::vector<fake::Box> boxes = fake::Boxes();
        // One box even with two shares at work: a failure in either is reported once, for the
        // whole check.
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(fake::SystemText(c.shown), boxes[0].text);
        EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
        ExpectNothingWritten();
        // Buffers are given back on the failing paths too, including the one where only the second
        // share's buffer was refused.
        EXPECT_EQ(0, fake::LiveAllocations());
    }
}

// Fewer digests than the image has chunks check nothing: refused before
// anything is read or written.
TEST_F(ImageCheckTest, ChunkDigestsFewerThanTheChunksAreInvalidData)
{
    // One digest takes 32 bytes, so the full table for 45 chunks has 1440. The cases cut it to 32,
    // 1408 and 1439 bytes; the last shows that a digest cut short does not count as one.
    const std::vector<uint8_t> digests = ChunkDigestsFor(image_);
    struct Case {
        const char *name;
        std::vector<uint8_t> resource;
    } cases[] = {
        {"one digest", std::vector<uint8_t>(digests.begin(), digests.begin() + 32)},
        {"44 digests", std::vector<uint8_t>(digests.begin(), digests.end() - 32)},
        {"a byte short of 45", std::vector<uint8_t>(digests.begin(), digests.end() - 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetPlatform();
        // Put in after the reset so that this run finds the short table. The image itself stays
        // good, so the table alone is the reason for the refusal.
        fake::AddResource(fake::Module(), DIGEST_RESOURCE_TYPE, IDR_CHUNK_DIGESTS, c.resource);

        EXPECT_EQ(0u, RunWriter());

        std::vector<fake::Box> boxes = fake::Boxes();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(fake::SystemText(ERROR_INVALID_DATA), boxes[0].text);
        EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
        ExpectNothingWritten();
        // The table's length is judged before the first chunk is read, even though the digests of
        // the first chunks are there.
        EXPECT_TRUE(fake::CallsStartingWith("ReadFile").empty());
    }
}
