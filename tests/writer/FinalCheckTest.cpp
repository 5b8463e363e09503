// The final read of chunk 0 once the last chunk is done: a disk swapped
// between chunks, with no box up, is noticed there.
#include "WriterFixture.h"

#include <functional>

namespace
{

// The read-backs of a clean copy: one for each of the 45 chunks, then the
// final read of chunk 0.
constexpr int FINAL_READ = 46;
// A pass of the re-check reads all 45 chunks, then chunk 0 finally again.
constexpr size_t PASS = 45 + 1;

// Makes the read of chunk 0 after the last chunk differ or fail, and checks when the writer reads
// the whole disk again unasked, when it asks first, and where each answer leads. A row's arrange
// plants faults by the number of the read-back, counted over the whole run, and its answers serve
// the boxes in order. The number of read-backs then tells the paths apart: 46 for a clean copy, 46
// more for each full re-check, and one more when a failed read is repeated.
struct FinalCase {
    const char *name;
    // Gets the name of the call that reads the disk back, since the platform families use
    // different calls and the faults are planted by name.
    std::function<void(const std::string &readBack)> arrange;
    std::vector<int> answers;
    // One entry for each expected box, so its length is also the number of boxes.
    std::vector<std::string> boxTexts; // "" stands for the system's text of ERROR_READ_FAULT
    const char *status;                // nullptr: one ignored failure
    size_t readBacks;
    // The final read of chunk 0 adds no entry: a clean copy makes 46 read-backs but shows only the
    // 45 percents of chunks 0 to 44.
    std::vector<size_t> shown; // the chunks whose percent the title showed, in order
};

void PrintTo(const FinalCase &c, std::ostream *out)
{
    *out << c.name;
}

// The DWORD is the platform family, so each case runs once for each family with the same
// expectations.
class FinalCheckTest : public FamilyTest<std::tuple<DWORD, FinalCase>>
{
};

TEST_P(FinalCheckTest, Chunk0)
{
    const FinalCase &c = Row();
    c.arrange(ReadBackCallName());
    fake::QueueAnswers(c.answers);

    EXPECT_EQ(1u, RunWriter());

    std::vector<fake::Box> boxes = fake::Boxes();
    // Has to stop the test on a difference, because the loop below uses one index for both
    // vectors.
    ASSERT_EQ(c.boxTexts.size(), boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE("box " + std::to_string(i));
        EXPECT_EQ(c.boxTexts[i].empty() ? fake::SystemText(ERROR_READ_FAULT) : c.boxTexts[i], boxes[i].text);
        // A read that failed and a chunk that differs must offer the same three choices; only the
        // text tells them apart.
        EXPECT_EQ(MB_ABORTRETRYIGNORE | MB_ICONERROR, boxes[i].type);
    }
    // A null status must not reach the std::string constructor, so it is tested first and stands
    // for the text of one ignored failure.
    EXPECT_EQ(c.status ? std::string(c.status) : IgnoredStatus(1), Status());
    EXPECT_EQ(c.readBacks, ReadBackCount()) << "read-backs of the disk";
    EXPECT_EQ(45u, WriteCount()) << "the disk held every chunk: none is written again";
    std::vector<std::string> titles;
    for (size_t k : c.shown)
        titles.push_back(Percent(FULL_IMAGE_PERCENTS[k]));
    // Whatever the outcome, the dialog's own title comes back after the last percent.
    titles.push_back(TITLE);
    EXPECT_EQ(titles, Titles());
    // Holds for the cancelled rows too: the faults touch only what a read returns, and all 45
    // chunks were written before the first final read.
    EXPECT_TRUE(fake::Floppy() == image_);
    EXPECT_EQ(0, fake::OpenHandleCount());
}

// Changes the data of the given read-backs without failing the calls, so the writer can notice
// only by comparing. The numbers count from 1 over the whole run and do not start again with a new
// pass.
void DiffersAt(const std::string &readBack, std::initializer_list<int> reads)
{
    for (int nth : reads)
        fake::FlipData(readBack, nth);
}

// The titles of the copy followed by one full re-check, which shows the percents from chunk 0 up
// once more.
const std::vector<size_t> TWICE = ChunkRuns({{0, 44}, {0, 44}});
const std::vector<size_t> THRICE = ChunkRuns({{0, 44}, {0, 44}, {0, 44}});

INSTANTIATE_TEST_SUITE_P(Cases, FinalCheckTest,
                         ::testing::Combine(
                             Families(),
                             ::testing::Values(FinalCase{"CleanCopyReadsItOnce",
                                                         [](const std::string &) {},
                                                         {},
                                                         {},
                                                         SUCCESS,
                                                         PASS,
                                                         ChunkRuns({{0, 44}})},
                                               // A drive that kept the chunk only for a while is not asked
                                               // about at once: the disk is read again, and holds everything.
                                               FinalCase{"DiffersOnceReadsEverythingAgainWithoutABox",
                                                         [](const std::string &read) {
                                                             // Read-back 46 differs. Reads 47 to 91 then go over
                                                             // all 45 chunks and read 92 is the next final one,
                                                             // which matches: 92 in all, with no box.
                                                             DiffersAt(read, {FINAL_READ});
                                                         },
                                                         {},
                                                         {},
                                                         SUCCESS,
                                                         2 * PASS,
                                                         TWICE},
                                               // Differs again with no box answered since: the user decides.
                                               FinalCase{"DiffersTwiceInARowThenRetryReadsEverythingOnceMore",
                                                         [](const std::string &read) {
                                                             // The final reads of the first two passes, 46 and
                                                             // 92, both differ. The box comes after the second;
                                                             // Retry leads to a third pass, reads 93 to 138,
                                                             // whose final read matches.
                                                             DiffersAt(read, {FINAL_READ, FINAL_READ + PASS});
                                                         },
                                                         {IDRETRY},
                                                         {MISMATCH},
                                                         SUCCESS,
                                                         3 * PASS,
                                                         THRICE},
                                               FinalCase{"DiffersTwiceInARowThenIgnoreIsCounted",
                                                         [](const std::string &read) {
                                                             // The box comes at read 92 as in the Retry case, but
                                                             // Ignore accepts the difference: no third pass
                                                             // follows, and the status counts one failure.
                                                             DiffersAt(read, {FINAL_READ, FINAL_READ + PASS});
                                                         },
                                                         {IDIGNORE},
                                                         {MISMATCH},
                                                         nullptr,
                                                         2 * PASS,
                                                         TWICE},
                                               FinalCase{"DiffersTwiceInARowThenAbortCancels",
                                                         [](const std::string &read) {
                                                             // Abort at read 92 gives the cancelled status
                                                             // although each chunk was written and found good
                                                             // twice; an unsettled final read is not reported as
                                                             // success.
                                                             DiffersAt(read, {FINAL_READ, FINAL_READ + PASS});
                                                         },
                                                         {IDABORT},
                                                         {MISMATCH},
                                                         CANCELLED,
                                                         2 * PASS,
                                                         TWICE},
                                               // After a Retry another disk may be in the drive: the read
                                               // that then succeeds is not enough, the whole disk is read
                                               // again.
                                               FinalCase{"FailsThenRetryReadsEverythingAgain",
                                                         [](const std::string &read) {
                                                             // A failed read asks at once, where a first
                                                             // difference does not. Retry repeats the read as
                                                             // number 47, which succeeds, and the re-check takes
                                                             // 46 more: 46 + 1 + 46 = 93. The repeated read shows
                                                             // no title of its own, so the titles are still those
                                                             // of two passes.
                                                             fake::FailCall(read, FINAL_READ,
                                                                            ERROR_READ_FAULT);
                                                         },
                                                         {IDRETRY},
                                                         {""},
                                                         SUCCESS,
                                                         PASS + 1 + PASS,
                                                         TWICE},
                                               FinalCase{"FailsThenIgnoreIsCounted",
                                                         [](const std::string &read) {
                                                             // Ignore ends the run at read 46: chunk 0 is neither
                                                             // tried again nor does a re-check start, so the
                                                             // titles of the copy are the only ones.
                                                             fake::FailCall(read, FINAL_READ,
                                                                            ERROR_READ_FAULT);
                                                         },
                                                         {IDIGNORE},
                                                         {""},
                                                         nullptr,
                                                         PASS,
                                                         ChunkRuns({{0, 44}})},
                                               FinalCase{"FailsThenAbortCancels",
                                                         [](const std::string &read) {
                                                             // Abort ends the run at the same read 46 as Ignore;
                                                             // only the status differs.
                                                             fake::FailCall(read, FINAL_READ,
                                                                            ERROR_READ_FAULT);
                                                         },
                                                         {IDABORT},
                                                         {""},
                                                         CANCELLED,
                                                         PASS,
                                                         ChunkRuns({{0, 44}})})),
                         FamilyTestName());

} // namespace
