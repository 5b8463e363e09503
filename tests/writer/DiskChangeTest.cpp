// A Retry at a box about chunk k: another disk may have gone in while the
// box was up. The writer reads chunks 0 to k - 1 back again and goes back to
// the first one that the disk no longer holds.
#include "WriterFixture.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// What a freshly formatted disk holds: never a byte of the pattern image.
constexpr uint8_t BLANK = 0xF6;

enum FaultKind { WRITE_FAILS, READ_BACK_FAILS, WRITE_NOT_KEPT, IMAGE_READ_FAILS };

struct Injected {
    FaultKind kind;
    int nth; // counting that kind of transfer from 1
};

// Chunk numbers in the order the disk saw them: runs of first..last.
std::vector<size_t> Chunks(std::initializer_list<std::pair<size_t, size_t>> runs)
{
    return ChunkRuns(runs);
}

struct DiskChangeCase {
    const char *name;
    std::vector<Injected> faults;
    std::vector<int> answers; // one per box, in order
    int blankAtBox;           // while this box is up a blank disk goes in; -1: none
    std::vector<size_t> writes, readBacks;
    const char *status; // nullptr: one ignored failure
};

void PrintTo(const DiskChangeCase &c, std::ostream *out)
{
    *out << c.name;
}

// A failed transfer as each family sees one: the system's error on the
// volume, the carry flag from VWIN32.
void Inject(DWORD platform, const Injected &fault)
{
    bool nt = platform == VER_PLATFORM_WIN32_NT;
    switch (fault.kind) {
    case WRITE_FAILS:
        if (nt)
            fake::FailCall("WriteFile", fault.nth, ERROR_NOT_READY);
        else
            fake::CarryOnRequest(fault.nth);
        break;
    case READ_BACK_FAILS:
        if (nt)
            fake::FailCall(fake::READ_VOLUME, fault.nth, ERROR_NOT_READY);
        else
            fake::CarryOnRequest(fault.nth, fake::VWIN32_READ);
        break;
    case WRITE_NOT_KEPT:
        fake::LoseData(nt ? "WriteFile" : "DeviceIoControl", fault.nth);
        break;
    case IMAGE_READ_FAILS:
        fake::FailCall("ReadFile", CHECK_READS + fault.nth, ERROR_READ_FAULT);
        break;
    }
}

// The chunks that the writes, or the read-backs, went to, in order, failed
// ones included.
std::vector<size_t> Transfers(DWORD platform, bool writes)
{
    std::vector<size_t> chunks;
    if (platform == VER_PLATFORM_WIN32_NT) {
        const std::string prefix = writes ? "WriteFile \\\\.\\A: " : "ReadFile \\\\.\\A: ";
        for (const std::string &call : fake::CallsStartingWith(prefix)) {
            size_t at = call.find(" at ");
            chunks.push_back(std::strtoul(call.c_str() + at + 4, nullptr, 10) / CHUNK);
        }
        return chunks;
    }
    for (const fake::VwinRequest &request : fake::VwinRequests()) {
        if (request.code != 6 || (request.registers[20] == 1) != writes)
            continue;
        const uint8_t *d = request.diskio;
        uint32_t sector = d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
        chunks.push_back(sector * 512 / CHUNK);
    }
    return chunks;
}

// The read-backs end with chunk 0 read once more: the disk in the drive at
// the end is the one that was written.

// The titles of a run that showed these chunks, then the dialog's own title.
std::vector<std::string> TitlesOf(const std::vector<size_t> &shown)
{
    std::vector<std::string> titles;
    for (size_t k : shown)
        titles.push_back(Percent(FULL_IMAGE_PERCENTS[k]));
    titles.push_back(TITLE);
    return titles;
}

class DiskChangeTest : public FamilyTest<std::tuple<DWORD, DiskChangeCase>>
{
};

TEST_P(DiskChangeTest, RetryAtChunk20)
{
    const DiskChangeCase &c = Row();
    for (const Injected &fault : c.faults)
        Inject(platform_, fault);
    size_t box = 0;
    fake::SetBoxHandler([&](const fake::Box &) {
        if (static_cast<int>(box) == c.blankAtBox)
            fake::FillFloppy(BLANK);
        return box < c.answers.size() ? c.answers[box++] : IDOK;
    });

    EXPECT_EQ(1u, RunWriter());

    EXPECT_EQ(c.answers.size(), fake::Boxes().size()) << "no box of its own for the re-reading";
    EXPECT_EQ(c.writes, Transfers(platform_, true)) << "chunks written, in order";
    EXPECT_EQ(c.readBacks, Transfers(platform_, false)) << "chunks read back, in order";
    EXPECT_EQ(c.status ? std::string(c.status) : IgnoredStatus(1), Status());
    if (c.status != nullptr && std::string(c.status) == SUCCESS) {
        EXPECT_TRUE(fake::Floppy() == image_) << "the success text only when the disk holds the image";
    }
    EXPECT_EQ(0, fake::OpenHandleCount());
}

const std::vector<size_t> ALL = Chunks({{0, 44}});
// Chunk 2's failure is ignored while chunks 0 to 19 are read again after a
// Retry at chunk 20; a Retry at chunk 29 then reads all but chunk 2 again.
const std::vector<size_t> CHUNK_2_IGNORED_WHILE_REREADING =
    Chunks({{0, 19}, {20, 20}, {0, 19}, {21, 28}, {29, 29}, {0, 1}, {3, 28}, {30, 44}, {0, 0}});
// The same when chunk 2 of the image cannot be read then: nothing of chunk 2
// is read back.
const std::vector<size_t> CHUNK_2_IMAGE_IGNORED_WHILE_REREADING =
    Chunks({{0, 19}, {20, 20}, {0, 1}, {3, 19}, {21, 28}, {29, 29}, {0, 1}, {3, 28}, {30, 44}, {0, 0}});

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskChangeTest,
    ::testing::Combine(
        ::testing::Values(VER_PLATFORM_WIN32_NT, VER_PLATFORM_WIN32_WINDOWS),
        ::testing::Values(
            // A blank disk in the drive: chunk 0 differs, the copy starts again.
            DiskChangeCase{"WriteFailsNewDiskRewritesFromChunk0",
                           {{WRITE_FAILS, 21}},
                           {IDRETRY},
                           0,
                           Chunks({{0, 20}, {20, 20}, {0, 44}}),
                           Chunks({{0, 19}, {20, 20}, {0, 0}, {0, 44}, {0, 0}}),
                           SUCCESS},
            DiskChangeCase{"ReadBackFailsNewDiskRewritesFromChunk0",
                           {{READ_BACK_FAILS, 21}},
                           {IDRETRY, IDRETRY},
                           0,
                           Chunks({{0, 20}, {20, 20}, {0, 44}}),
                           // The new disk's chunk 20 differs first: the mismatch box.
                           Chunks({{0, 20}, {20, 20}, {20, 20}, {0, 0}, {0, 44}, {0, 0}}),
                           SUCCESS},
            DiskChangeCase{"MismatchNewDiskRewritesFromChunk0",
                           {{WRITE_NOT_KEPT, 21}},
                           {IDRETRY},
                           0,
                           Chunks({{0, 20}, {20, 20}, {0, 44}}),
                           Chunks({{0, 20}, {20, 20}, {0, 0}, {0, 44}, {0, 0}}),
                           SUCCESS},
            // The same disk: chunks 0 to 19 are read again, nothing rewritten.
            DiskChangeCase{"WriteFailsSameDiskRereadsChunks0To19",
                           {{WRITE_FAILS, 21}},
                           {IDRETRY},
                           -1,
                           Chunks({{0, 20}, {20, 20}, {21, 44}}),
                           Chunks({{0, 19}, {20, 20}, {0, 19}, {21, 44}, {0, 0}}),
                           SUCCESS},
            DiskChangeCase{"ReadBackFailsSameDiskRereadsChunks0To19",
                           {{READ_BACK_FAILS, 21}},
                           {IDRETRY},
                           -1,
                           ALL,
                           Chunks({{0, 20}, {20, 20}, {0, 19}, {21, 44}, {0, 0}}),
                           SUCCESS},
            DiskChangeCase{"MismatchSameDiskRereadsChunks0To19",
                           {{WRITE_NOT_KEPT, 21}},
                           {IDRETRY},
                           -1,
                           Chunks({{0, 20}, {20, 20}, {21, 44}}),
                           Chunks({{0, 20}, {20, 20}, {0, 19}, {21, 44}, {0, 0}}),
                           SUCCESS},
            // A chunk whose failure was ignored is not read again.
            DiskChangeCase{"IgnoredWriteIsNotReread",
                           {{WRITE_FAILS, 6}, {WRITE_FAILS, 21}},
                           {IDIGNORE, IDRETRY},
                           -1,
                           Chunks({{0, 20}, {20, 20}, {21, 44}}),
                           Chunks({{0, 4}, {6, 19}, {20, 20}, {0, 4}, {6, 19}, {21, 44}, {0, 0}}),
                           nullptr},
            DiskChangeCase{"IgnoredReadBackIsNotReread",
                           {{READ_BACK_FAILS, 6}, {WRITE_FAILS, 21}},
                           {IDIGNORE, IDRETRY},
                           -1,
                           Chunks({{0, 20}, {20, 20}, {21, 44}}),
                           Chunks({{0, 19}, {20, 20}, {0, 4}, {6, 19}, {21, 44}, {0, 0}}),
                           nullptr},
            // A box during the re-reading (chunk 2's) means what it means
            // for any read-back; a Retry there reads everything again.
            DiskChangeCase{"AbortWhileRereadingCancels",
                           {{WRITE_FAILS, 21}, {READ_BACK_FAILS, 24}},
                           {IDRETRY, IDABORT},
                           -1,
                           Chunks({{0, 20}, {20, 20}}),
                           Chunks({{0, 19}, {20, 20}, {0, 2}}),
                           CANCELLED},
            DiskChangeCase{"IgnoreWhileRereadingIsCounted",
                           {{WRITE_FAILS, 21}, {READ_BACK_FAILS, 24}},
                           {IDRETRY, IDIGNORE},
                           -1,
                           Chunks({{0, 20}, {20, 20}, {21, 44}}),
                           Chunks({{0, 19}, {20, 20}, {0, 19}, {21, 44}, {0, 0}}),
                           nullptr},
            DiskChangeCase{"IgnoredWhileRereadingIsNotReadAtALaterRetry",
                           {{WRITE_FAILS, 21}, {READ_BACK_FAILS, 24}, {WRITE_FAILS, 31}},
                           {IDRETRY, IDIGNORE, IDRETRY},
                           -1,
                           Chunks({{0, 20}, {20, 29}, {29, 44}}),
                           CHUNK_2_IGNORED_WHILE_REREADING,
                           nullptr},
            DiskChangeCase{"IgnoredImageWhileRereadingIsNotReadAtALaterRetry",
                           {{WRITE_FAILS, 21}, {IMAGE_READ_FAILS, 24}, {WRITE_FAILS, 31}},
                           {IDRETRY, IDIGNORE, IDRETRY},
                           -1,
                           Chunks({{0, 20}, {20, 29}, {29, 44}}),
                           CHUNK_2_IMAGE_IGNORED_WHILE_REREADING,
                           nullptr},
            DiskChangeCase{"RetryWhileRereadingReadsChunks0To20Again",
                           {{WRITE_FAILS, 21}, {READ_BACK_FAILS, 24}},
                           {IDRETRY, IDRETRY},
                           -1,
                           Chunks({{0, 20}, {20, 20}, {21, 44}}),
                           Chunks({{0, 19}, {20, 20}, {0, 2}, {2, 2}, {0, 20}, {21, 44}, {0, 0}}),
                           SUCCESS},
            DiskChangeCase{"NewDiskWhileRereadingRewritesFromChunk0",
                           {{WRITE_FAILS, 21}, {READ_BACK_FAILS, 24}},
                           {IDRETRY, IDRETRY},
                           1,
                           Chunks({{0, 20}, {20, 20}, {0, 44}}),
                           Chunks({{0, 19}, {20, 20}, {0, 2}, {2, 2}, {0, 0}, {0, 44}, {0, 0}}),
                           SUCCESS})),
    FamilyTestName());

class DiskChangeFamilyTest : public FamilyTest<>
{
};

// Each box brings a blank disk and is answered Retry; a writer that asks
// again and again is stopped by Abort at the tenth box.
void RetryWithABlankDiskAtEveryBox()
{
    fake::SetBoxHandler([](const fake::Box &) {
        fake::FillFloppy(BLANK);
        return fake::Boxes().size() < 10 ? IDRETRY : IDABORT;
    });
}

TEST_P(DiskChangeFamilyTest, NewDiskTakesTheTitleAndTheBarBackToChunk0)
{
    Inject(platform_, {WRITE_FAILS, 21});
    RetryWithABlankDiskAtEveryBox();

    EXPECT_EQ(1u, RunWriter());

    EXPECT_EQ(1u, fake::Boxes().size());
    // Chunk 0's percent while it is read again and found blank, then again
    // as it is written.
    std::vector<size_t> shown = Chunks({{0, 20}, {0, 0}, {0, 44}});
    EXPECT_EQ(TitlesOf(shown), Titles());
    std::vector<int> bar;
    for (size_t k : shown)
        bar.push_back(FULL_IMAGE_PERCENTS[k]);
    bar.push_back(100);
    EXPECT_EQ(bar, BarPositions());
    EXPECT_EQ(SUCCESS, Status());
    EXPECT_TRUE(fake::Floppy() == image_);
}

TEST_P(DiskChangeFamilyTest, SameDiskShowsEachChunkAsItIsReadAgain)
{
    Inject(platform_, {WRITE_FAILS, 21});
    fake::QueueAnswers({IDRETRY});

    EXPECT_EQ(1u, RunWriter());

    EXPECT_EQ(TitlesOf(Chunks({{0, 20}, {0, 19}, {21, 44}})), Titles())
        << "the re-reading shows the percent of the chunk it reads, from the first up";
    EXPECT_EQ(SUCCESS, Status());
}

TEST_P(DiskChangeFamilyTest, StopWhileRereadingEndsTheRun)
{
    Inject(platform_, {WRITE_FAILS, 21});
    fake::QueueAnswers({IDRETRY});
    // STOP as the dialog does it, while chunk 1 is read again (read-back 23).
    int readBacks = 0;
    const std::string readBack = ReadBackCallName();
    fake::SetFaultHook([&](const std::string &name) {
        if (name == readBack && ++readBacks == 23) {
            g_cancelRequested = 1;
            g_dialogState = STATE_FINISHED;
        }
        return fake::Fault();
    });

    EXPECT_EQ(1u, RunWriter());

    EXPECT_EQ(Chunks({{0, 19}, {20, 20}, {0, 1}}), Transfers(platform_, false));
    EXPECT_EQ(Chunks({{0, 20}, {20, 20}}), Transfers(platform_, true));
    EXPECT_EQ(CANCELLED, Status());
    EXPECT_EQ(0, fake::OpenHandleCount());
}

TEST_P(DiskChangeFamilyTest, RetryAtTheLastChunkStillChecksTheDisk)
{
    Inject(platform_, {WRITE_FAILS, 45});
    RetryWithABlankDiskAtEveryBox();

    EXPECT_EQ(1u, RunWriter());

    EXPECT_EQ(1u, fake::Boxes().size());

    EXPECT_EQ(Chunks({{0, 44}, {44, 44}, {0, 44}}), Transfers(platform_, true));
    EXPECT_EQ(SUCCESS, Status());
    EXPECT_TRUE(fake::Floppy() == image_);
}

INSTANTIATE_TEST_SUITE_P(Families, DiskChangeFamilyTest, Families(), FamilyTestName());

} // namespace
