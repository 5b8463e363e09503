// Share mode 0 keeps Windows programs off the raw image during the copy,
// but not a process outside Windows: each chunk is checked against the
// digest that the build recorded for it as it is read, and whatever the copy
// writes or compares later comes from bytes that passed.
#include "WriterFixture.h"

#include <fcntl.h>
#include <unistd.h>

class ChunkDigestTest : public FamilyTest<>
{
  protected:
    // Changes one byte of chunk k of the file in the temporary directory, as
    // a process outside Windows would, through the file's own inode.
    void ChangeImageChunk(size_t k)
    {
        int fd = open(TempFile(RAW_IMAGE_FILE).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        uint8_t byte = static_cast<uint8_t>(image_[k * CHUNK + 100] ^ 0x5A);
        ASSERT_EQ(1, pwrite(fd, &byte, 1, static_cast<off_t>(k * CHUNK + 100)));
        close(fd);
    }

    // The first write of chunk k fails as not ready, on either family.
    void FailWriteOfChunk(size_t k)
    {
        if (platform_ == VER_PLATFORM_WIN32_NT)
            fake::FailCall("WriteFile", static_cast<int>(k) + 1, ERROR_NOT_READY);
        else
            fake::CarryOnRequest(static_cast<int>(k) + 1, "DeviceIoControl", 0x15);
    }

    // The box that refuses a changed image, once, and the copy's end as
    // after an Abort.
    void ExpectRefused(size_t chunksShown)
    {
        std::vector<fake::Box> boxes = fake::Boxes();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(CHANGED_IMAGE, boxes[0].text);
        EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
        ExpectCancelledAfter(chunksShown);
        EXPECT_EQ(1, g_cancelRequested) << "as after an Abort";
    }
};

// The copy's read of chunk k of the image: the check at START reads first.
static int ChunkRead(size_t k)
{
    return CHECK_READS + static_cast<int>(k) + 1;
}

TEST_P(ChunkDigestTest, ChunkChangedAfterTheCheckAtStartIsNeverWritten)
{
    for (size_t changed : {0, 22, 44}) {
        SCOPED_TRACE("chunk " + std::to_string(changed));
        ResetPlatform();
        int reads = 0;
        fake::SetFaultHook([&](const std::string &name) {
            if (name == "ReadFile" && ++reads == ChunkRead(changed))
                ChangeImageChunk(changed);
            return fake::Fault();
        });

        EXPECT_EQ(1u, RunWriter());

        ExpectRefused(changed);
        ExpectImageUpToChunk(changed);
        EXPECT_EQ(changed, WriteCount()) << "nothing of the changed chunk is written";
    }
}

// A Retry writes the chunk again from the bytes that passed, not from the
// file, which may have changed while the box was up.
TEST_P(ChunkDigestTest, RetryWritesTheBytesThatPassed)
{
    const size_t failing = 5;
    FailWriteOfChunk(failing);
    fake::SetBoxHandler([&](const fake::Box &) {
        ChangeImageChunk(failing);
        return IDRETRY;
    });

    EXPECT_EQ(1u, RunWriter());

    EXPECT_TRUE(fake::Floppy() == image_) << "the chunk as it passed, not as the file holds it now";
    EXPECT_EQ(SUCCESS, Status());
}

// After a Retry the chunks before are read again from the file: one that
// changed meanwhile is refused there, and the disk keeps what passed.
TEST_P(ChunkDigestTest, EarlierChunkChangedWhileTheBoxIsUpIsRefusedAtTheReread)
{
    const size_t failing = 5;
    const size_t changed = 2;
    FailWriteOfChunk(failing);
    int shown = 0;
    fake::SetBoxHandler([&](const fake::Box &) {
        if (++shown > 1)
            return IDOK;
        ChangeImageChunk(changed);
        return IDRETRY;
    });

    EXPECT_EQ(1u, RunWriter());

    std::vector<fake::Box> boxes = fake::Boxes();
    ASSERT_EQ(2u, boxes.size());
    EXPECT_EQ(CHANGED_IMAGE, boxes[1].text);
    EXPECT_EQ(CANCELLED, Status());
    ExpectImageUpToChunk(failing + 1);
}

// The final read of chunk 0 compares with bytes that passed: a chunk 0
// changed after it was written ends the copy without success.
TEST_P(ChunkDigestTest, ChunkZeroChangedBeforeTheFinalCheckEndsWithoutSuccess)
{
    int reads = 0;
    fake::SetFaultHook([&](const std::string &name) {
        if (name == "ReadFile" && ++reads == ChunkRead(45))
            ChangeImageChunk(0);
        return fake::Fault();
    });

    EXPECT_EQ(1u, RunWriter());

    std::vector<fake::Box> boxes = fake::Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(CHANGED_IMAGE, boxes[0].text);
    EXPECT_EQ(CANCELLED, Status());
    EXPECT_TRUE(fake::Floppy() == image_) << "the disk holds what passed";
}

INSTANTIATE_TEST_SUITE_P(Families, ChunkDigestTest, Families(), FamilyTestName());
