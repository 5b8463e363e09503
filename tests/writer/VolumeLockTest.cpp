/*
 * Runs the whole writer against a faked Windows 95/98/Me and checks when the volume is locked and
 * released, what the user sees when a lock or a write is refused, and which requests carry the
 * data. Each test sets up the fakes first, calls RunWriter() and then judges the recorded
 * requests, the boxes and the floppy's contents. LockSteps() reduces the recorded requests to the
 * order of locks and unlocks. A test that runs the writer several times has to reset the platform
 * before each round.
 */
#include "WriterFixture.h"

#include <gmock/gmock.h>

using ::testing::ElementsAre;

// The writer on Windows 95/98/Me: the level-0 lock at the drive's open, and
// the system's texts for what MS-DOS reports.
class VolumeLockTest : public WriterFixture
{
  protected:
    void SetUp() override
    {
        // Has to come before the base SetUp(), so that the fakes are set up for this platform from
        // the start.
        platform_ = VER_PLATFORM_WIN32_WINDOWS;
        WriterFixture::SetUp();
    }

    // The lock and unlock requests, in order: "lock", "lock refused", "unlock".
    static std::vector<std::string> LockSteps()
    {
        std::vector<std::string> steps;
        for (const fake::VwinRequest &request : fake::VwinRequests()) {
            // Data transfers go through the same device under other codes and are left out.
            if (request.code != 1)
                continue;
            // The low byte comes first: 0x4A and 0x08 give 0x084A.
            DWORD ecx = request.registers[8] | request.registers[9] << 8;
            // Only the request is looked at, not its result. A refused lock is therefore listed as
            // "lock" too, and any other value counts as "unlock".
            steps.push_back(ecx == 0x084A ? "lock" : "unlock");
        }
        return steps;
    }
};

TEST_F(VolumeLockTest, LockIsTakenBeforeTheFirstWriteAndReleasedAfterTheLast)
{
    EXPECT_EQ(1u, RunWriter());
    EXPECT_TRUE(fake::Boxes().empty());
    EXPECT_TRUE(fake::Floppy() == image_);
    std::vector<fake::VwinRequest> requests = fake::VwinRequests();
    // The lock, a write and a read-back a chunk, chunk 0 read once more, the unlock.
    ASSERT_EQ(2u + 2 * 45 + 1, requests.size());
    // The ASSERT on 2 + 90 + 1 = 93 requests comes first, since front() and back() need a list
    // that is not empty.
    EXPECT_EQ(1u, requests.front().code) << "the lock first";
    EXPECT_EQ(1u, requests.back().code) << "the unlock last";
    EXPECT_THAT(LockSteps(), ElementsAre("lock", "unlock"));
    EXPECT_FALSE(fake::VolumeLocked());
}

struct LockAnswerCase {
    const char *name;
    int answer;
};

void PrintTo(const LockAnswerCase &c, std::ostream *out)
{
    *out << c.name;
}

class LockAnswerTest : public VolumeLockTest, public ::testing::WithParamInterface<LockAnswerCase>
{
};

TEST_P(LockAnswerTest, RefusedLockShowsTheSystemsTextWithAbortRetryIgnore)
{
    const LockAnswerCase &c = GetParam();
    // Only the first lock is refused, so the one that follows a Retry is granted.
    fake::RefuseLock(1, 0x05);
    // Ignore goes on unlocked, and the volume then refuses every write.
    fake::QueueAnswers({c.answer, IDABORT});
    RunWriter();
    std::vector<fake::Box> boxes = AriBoxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(fake::SystemText(ERROR_ACCESS_DENIED), boxes[0].text) << "AX = 5";
    if (c.answer == IDRETRY) {
        EXPECT_EQ(1u, boxes.size());
        EXPECT_THAT(LockSteps(), ElementsAre("lock", "lock", "unlock")) << "asked again, released once";
        EXPECT_TRUE(fake::Floppy() == image_);
        EXPECT_EQ(SUCCESS, Status());
    } else if (c.answer == IDABORT) {
        EXPECT_EQ(1u, boxes.size());
        EXPECT_THAT(LockSteps(), ElementsAre("lock")) << "no unlock of a lock never granted";
        EXPECT_EQ(EARLY_END, MessageLines()) << "as an Abort at the open";
        EXPECT_EQ(0u, WriteCount());
    } else {
        ASSERT_EQ(2u, boxes.size());
        EXPECT_EQ(fake::SystemText(ERROR_ACCESS_DENIED), boxes[1].text) << "the first write, unlocked";
        // Going on without the lock must not end in an unlock, as there is nothing to release.
        EXPECT_THAT(LockSteps(), ElementsAre("lock"));
        ExpectCancelledAfter(0);
    }
    EXPECT_EQ(0, fake::OpenHandleCount());
    EXPECT_FALSE(fake::VolumeLocked());
}

INSTANTIATE_TEST_SUITE_P(Answers, LockAnswerTest,
                         ::testing::Values(LockAnswerCase{"Retry", IDRETRY}, LockAnswerCase{"Abort", IDABORT},
                                           LockAnswerCase{"Ignore", IDIGNORE}),
                         [](const ::testing::TestParamInfo<LockAnswerCase> &info) {
                             return std::string(info.param.name);
                         });

// A refusal's AX that no lock is documented to give shows the lock's own text.
TEST_F(VolumeLockTest, LockRefusedWithAnUndocumentedCodeShowsTheDriveLocked)
{
    // Even a refusal with AX = 0 must be shown as a failure and not be taken for success.
    for (WORD code : {0xEA, 0x70, 0x00}) {
        SCOPED_TRACE(code);
        ResetPlatform();
        fake::RefuseLock(1, code);
        fake::QueueAnswers({IDABORT});
        RunWriter();
        std::vector<fake::Box> boxes = AriBoxes();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(fake::SystemText(ERROR_DRIVE_LOCKED), boxes[0].text);
    }
}

TEST_F(VolumeLockTest, WriteProtectedDiskShowsTheSystemsText)
{
    fake::SetWriteProtected(true);
    fake::QueueAnswers({IDABORT});
    RunWriter();
    std::vector<fake::Box> boxes = AriBoxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(fake::SystemText(ERROR_WRITE_PROTECT), boxes[0].text);
    // The disk's write protection does not stop the lock from being granted, so an Abort after it
    // still has to release the volume.
    EXPECT_THAT(LockSteps(), ElementsAre("lock", "unlock"));
}

TEST_F(VolumeLockTest, Retail95CopiesThroughTheInterruptsAndDecidesOnce)
{
    fake::SetVwin32Kind(fake::Vwin32Kind::Retail95NoFunction);
    EXPECT_EQ(1u, RunWriter());
    EXPECT_TRUE(fake::Boxes().empty());
    EXPECT_TRUE(fake::Floppy() == image_);
    // The comparisons add 0 or 1. Codes 2 and 3 share one counter, so only their sum is checked.
    size_t extended = 0, interrupts = 0;
    for (const fake::VwinRequest &request : fake::VwinRequests()) {
        extended += request.code == 6;
        interrupts += request.code == 2 || request.code == 3;
    }
    // The refused attempt is not among the 2 * 45 + 1 = 91 interrupt requests: that transfer is
    // made again the other way, and the choice then holds for the rest of the run.
    EXPECT_EQ(1u, extended) << "7305h tried once";
    EXPECT_EQ(2u * 45 + 1, interrupts)
        << "a write and a read-back a chunk, and chunk 0 read once more at the end";
}
