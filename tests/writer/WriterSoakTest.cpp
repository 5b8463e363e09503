// Seeded random soak over the writer: any platform call may fail or come back
// short, a write to the drive may not be kept and a read-back may deliver
// nothing or other bytes, every box gets a random answer, the disk may be
// changed while a box is up, and STOP may come at any moment.
#include "WriterFixture.h"

#include "copy/WriterThread.h"

#include <cstring>
#include <random>

namespace
{

const char *const FAULTABLE[] = {"CreateFileA",        "ReadFile",        "WriteFile",        "GetFileSize",
                                 "SetFilePointer",     "DeviceIoControl", "MessageBoxA",      "GetTempPathA",
                                 fake::READ_VOLUME,    fake::VWIN32_READ, fake::VWIN32_IOCTL, "VirtualAlloc",
                                 "CreateFileMappingA", "MapViewOfFile"};

bool ReachesTheDisk(const std::string &name)
{
    return name == "WriteFile" || name == "DeviceIoControl" || name == fake::READ_VOLUME ||
           name == fake::VWIN32_READ;
}
const DWORD ERRORS[] = {ERROR_NOT_READY,     ERROR_WRITE_FAULT, ERROR_READ_FAULT,
                        ERROR_ACCESS_DENIED, ERROR_DISK_FULL,   ERROR_SHARING_VIOLATION};

// 3000 runs in shards that ctest runs side by side, each with its own seed.
const int SHARDS = 8;
const int RUNS_PER_SHARD = 375;

class WriterSoakTest : public WriterFixture, public ::testing::WithParamInterface<int>
{
};

TEST_P(WriterSoakTest, EveryRunClosesItsHandlesWritesOnlyImageBytesAndReportsWhatHappened)
{
    // Four full chunks and a short one keep each run small.
    const std::vector<uint8_t> image = PatternImage(4 * CHUNK + 1000);
    const std::string success = "Bootable Floppy Disk has been successfully created.";
    std::mt19937 random(20261218 + GetParam());
    int successes = 0, cancels = 0, ignoredRuns = 0, early = 0, mismatches = 0, changedSuccesses = 0;

    UseImage(image);
    const size_t tailStart = (image.size() + 511) / 512 * 512;
    const std::vector<uint8_t> untouched(fake::FLOPPY_BYTES - tailStart, EARLIER);
    for (int run = 0; run < RUNS_PER_SHARD; ++run) {
        SCOPED_TRACE("shard " + std::to_string(GetParam()) + ", run " + std::to_string(run));
        // A light reset: the image file stays, the rest starts afresh.
        fake::Reset();
        fake::SetTempPath(tempDir_);
        fake::AddResource(fake::Module(), "DIM", IDR_FLOPPY_IMAGE, MemberFrameFor(image));
        AddDigestResources(image);
        fake::SetPlatform(random() % 2 ? VER_PLATFORM_WIN32_NT : VER_PLATFORM_WIN32_WINDOWS);
        fake::FillFloppy(EARLIER);
        dialog_ = fake::CreateDialogWindow({IDC_ACTION, IDC_STATUS, IDC_PROMPT, IDC_PROGRESS, IDC_NOTICE},
                                           CreatorDlgProc);
        g_dialogState = STATE_WRITING;
        g_cancelRequested = 0;

        bool stopped = false;
        // The other disk, out of the drive: a blank one at first.
        std::vector<uint8_t> outside(fake::FLOPPY_BYTES, EARLIER);
        int changes = 0;
        std::vector<int> answers; // one per box, in order; 0 when the box failed
        const int faultPercent = 2 + static_cast<int>(random() % 10);
        fake::SetFaultHook([&](const std::string &name) {
            fake::Fault fault;
            if (random() % 400 == 0 && !stopped) {
                stopped = true; // STOP in the dialog
                g_cancelRequested = 1;
                g_dialogState = STATE_FINISHED;
            }
            bool faultable = false;
            for (const char *candidate : FAULTABLE)
                faultable = faultable || name == candidate;
            if (!faultable || static_cast<int>(random() % 100) >= faultPercent)
                return fault;
            const unsigned kind = random() % 4;
            if (ReachesTheDisk(name) && kind == 0) {
                fault.lose = true;
            } else if (ReachesTheDisk(name) && kind == 1 && name != "WriteFile" &&
                       name != "DeviceIoControl") {
                fault.flip = true;
            } else if ((name == "ReadFile" || name == "WriteFile" || name == fake::READ_VOLUME) &&
                       random() % 2) {
                fault.shortCount = static_cast<long>(random() % CHUNK);
            } else if ((name == "DeviceIoControl" || name == fake::VWIN32_READ ||
                        name == fake::VWIN32_IOCTL) &&
                       random() % 2) {
                fault.carry = true;
            } else {
                fault.fail = true;
                fault.error = ERRORS[random() % (sizeof(ERRORS) / sizeof(ERRORS[0]))];
                if (name == "MessageBoxA")
                    answers.push_back(0);
            }
            return fault;
        });
        fake::SetBoxHandler([&](const fake::Box &box) {
            static const int choices[] = {IDABORT, IDRETRY, IDRETRY, IDIGNORE, IDIGNORE, IDOK};
            int answer = box.type == (MB_OK | MB_ICONERROR) ? IDOK : choices[random() % 6];
            answers.push_back(answer);
            if (random() % 3 == 0) {
                fake::SwapFloppy(outside);
                ++changes;
            }
            return answer;
        });

        DWORD result = RunWriter();
        fake::SetFaultHook(nullptr);

        ASSERT_EQ(0, fake::OpenHandleCount());
        std::vector<uint8_t> floppy = fake::Floppy();
        size_t bad = 0;
        while (bad < tailStart && (floppy[bad] == EARLIER || floppy[bad] == 0 ||
                                   (bad < image.size() && floppy[bad] == image[bad])))
            ++bad;
        ASSERT_EQ(tailStart, bad) << "a byte that is not the image's";
        // Past the last sector of the image nothing is ever written.
        ASSERT_EQ(0, std::memcmp(floppy.data() + tailStart, untouched.data(), untouched.size()));

        std::vector<fake::Box> boxes = fake::Boxes();
        ASSERT_EQ(boxes.size(), answers.size());
        bool okBox = false, aborted = false;
        int ignored = 0;
        for (size_t i = 0; i < boxes.size(); ++i) {
            if (boxes[i].text.rfind("The data read back", 0) == 0)
                ++mismatches;
            if (boxes[i].type == (MB_OK | MB_ICONERROR))
                okBox = true;
            else if (answers[i] == IDIGNORE)
                ++ignored;
            else if (answers[i] != IDRETRY)
                aborted = true; // Abort, and any other answer, a failed box's 0 included
        }

        std::string status = Status();
        if (result == 0) {
            // Ended before the copy: the cancelled status and the title only.
            ++early;
            ASSERT_EQ(EARLY_END, MessageLines());
            ASSERT_TRUE(okBox || aborted);
        } else if (aborted || stopped) {
            ++cancels;
            ASSERT_EQ("Operation cancelled.", status);
        } else if (ignored > 0) {
            ++ignoredRuns;
            ASSERT_EQ("Finished with " + std::to_string(ignored) +
                          " ignored error(s); the floppy disk may not be bootable.",
                      status);
        } else {
            ++successes;
            ASSERT_EQ(success, status);
        }
        // The success text only when the floppy holds the image.
        if (status == success) {
            ASSERT_TRUE(std::equal(image.begin(), image.end(), floppy.begin()));
            changedSuccesses += changes > 0;
        }
        if (result == 1) {
            ASSERT_EQ("Quorvel(c) Bootable Floppy Creator", fake::WindowText(dialog_));
        }
    }
    // Each shard's seed must reach every outcome, or the soak proves less than it says.
    EXPECT_GT(successes, 0);
    EXPECT_GT(cancels, 0);
    EXPECT_GT(ignoredRuns, 0);
    EXPECT_GT(early, 0);
    EXPECT_GT(mismatches, 0);
    EXPECT_GT(changedSuccesses, 0) << "successes after a disk change";
}

INSTANTIATE_TEST_SUITE_P(Shards, WriterSoakTest, ::testing::Range(0, SHARDS));

} // namespace
