// The raw image is checked against the embedded member's trailer before
// anything is written: between start-up and START any process of the user
// may have changed the file.
#include "WriterFixture.h"

#include <algorithm>
#include <functional>

class ImageCheckTest : public WriterFixture
{
  protected:
    // The file in the temporary directory, not the image the program carries.
    void ReplaceFile(const std::vector<uint8_t> &bytes) { WriteBytes(TempFile(RAW_IMAGE_FILE), bytes); }

    void ExpectNothingWritten()
    {
        EXPECT_TRUE(fake::Floppy() == std::vector<uint8_t>(fake::FLOPPY_BYTES, EARLIER));
        EXPECT_TRUE(fake::CallsStartingWith("CreateFileA \\\\.\\").empty()) << "the drive is not opened";
        EXPECT_EQ(EARLY_END, MessageLines());
        EXPECT_EQ(STATE_WRITING, g_dialogState) << "the button stays STOP";
        EXPECT_EQ(0, fake::OpenHandleCount());
    }
};

struct Change {
    const char *name;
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
    std::vector<uint8_t> changed = image_;
    GetParam().apply(changed);
    ReplaceFile(changed);

    EXPECT_EQ(0u, RunWriter());

    std::vector<fake::Box> boxes = fake::Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(CHANGED_IMAGE, boxes[0].text);
    EXPECT_EQ("Bootable Floppy Creator Error", boxes[0].caption);
    EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
    ExpectNothingWritten();
    EXPECT_EQ(changed, ReadBytes(TempFile(RAW_IMAGE_FILE))) << "the file is left as it was found";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChangedImageTest,
    ::testing::Values(Change{"TruncatedTo100000Bytes", [](std::vector<uint8_t> &b) { b.resize(100000); }},
                      Change{"ReplacedByZeros", [](std::vector<uint8_t> &b) { b.assign(b.size(), 0); }},
                      Change{"GrownToTwiceItsSize",
                             [](std::vector<uint8_t> &b) { b.insert(b.end(), b.begin(), b.end()); }},
                      Change{"OneByteInTheMiddle", [](std::vector<uint8_t> &b) { b[b.size() / 2] ^= 0x01; }},
                      Change{"LastByte", [](std::vector<uint8_t> &b) { b.back() ^= 0x80; }},
                      Change{"TwoChunksSwapped",
                             [](std::vector<uint8_t> &b) {
                                 std::swap_ranges(b.begin(), b.begin() + CHUNK, b.begin() + CHUNK);
                             }}),
    [](const ::testing::TestParamInfo<Change> &info) { return info.param.name; });

TEST_F(ImageCheckTest, ChecksTheFileItHoldsWithoutSharingBeforeTheDriveIsOpened)
{
    EXPECT_EQ(1u, RunWriter());
    EXPECT_TRUE(fake::Floppy() == image_);

    std::vector<std::string> calls = fake::Calls();
    auto at = [&](const std::string &prefix) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].rfind(prefix, 0) == 0)
                return i;
        return calls.size();
    };
    size_t opened = at("CreateFileA " + TempFile(RAW_IMAGE_FILE) + " 80000000 0 ");
    size_t read = at("ReadFile " + TempFile(RAW_IMAGE_FILE) + " 65536");
    size_t drive = at("CreateFileA \\\\.\\A:");
    size_t closed = at("CloseHandle " + TempFile(RAW_IMAGE_FILE));
    ASSERT_LT(opened, calls.size()) << "read access, no sharing";
    EXPECT_LT(opened, read);
    EXPECT_LT(read, drive);
    EXPECT_GT(closed, at("WriteFile \\\\.\\A: 32768 at 1441792")) << "held until the last chunk is written";
    std::vector<std::string> pieces(calls.begin() + static_cast<long>(read),
                                    calls.begin() + static_cast<long>(drive));
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                [](const std::string &call) { return call.rfind("ReadFile ", 0) != 0; }),
                 pieces.end());
    ASSERT_EQ(23u, pieces.size()) << "read in pieces of 64 KiB, the whole image never at once";
    EXPECT_EQ("ReadFile " + TempFile(RAW_IMAGE_FILE) + " 32768", pieces.back()) << "the rest";
    EXPECT_TRUE(fake::CallsStartingWith("CreateFileMappingA").empty());
    EXPECT_LT(at("VirtualAlloc 65536 "), read) << "the pieces' buffer, allocated";
    EXPECT_EQ(0, fake::LiveAllocations());
}

TEST_F(ImageCheckTest, ImageOfAnotherSizeIsRefusedBeforeItIsRead)
{
    ReplaceFile(PatternImage(fake::FLOPPY_BYTES - 512));
    EXPECT_EQ(0u, RunWriter());
    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ(CHANGED_IMAGE, fake::Boxes()[0].text);
    EXPECT_TRUE(fake::CallsStartingWith("ReadFile").empty());
}

TEST_F(ImageCheckTest, CheckThatCannotBeMadeShowsTheSystemText)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        DWORD shown;
    } cases[] = {
        // The writer's own chunk buffers come first.
        {"buffer refused", [] { fake::FailCall("VirtualAlloc", 2, ERROR_NOT_ENOUGH_MEMORY); },
         ERROR_NOT_ENOUGH_MEMORY},
        {"first read fails", [] { fake::FailCall("ReadFile", 1, ERROR_ACCESS_DENIED); }, ERROR_ACCESS_DENIED},
        {"read fails midway", [] { fake::FailCall("ReadFile", 5, ERROR_READ_FAULT); }, ERROR_READ_FAULT},
        {"short read midway", [] { fake::ShortCount("ReadFile", 5, 1000); }, ERROR_HANDLE_EOF},
        {"resource gone", [] { fake::FailCall("FindResourceA", 1, ERROR_RESOURCE_NAME_NOT_FOUND); },
         ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetPlatform();
        c.arrange();

        EXPECT_EQ(0u, RunWriter());

        std::vector<fake::Box> boxes = fake::Boxes();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(fake::SystemText(c.shown), boxes[0].text);
        EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
        ExpectNothingWritten();
        EXPECT_EQ(0, fake::LiveAllocations());
    }
}

// The digest as the build writes it is 64 hexadecimal digits; anything else
// holds no digest, and nothing is written.
TEST_F(ImageCheckTest, DigestResourceThatIsNot64HexadecimalDigitsIsInvalidData)
{
    const std::vector<uint8_t> digest = DigestResourceFor(image_);
    struct Case {
        const char *name;
        std::vector<uint8_t> resource;
    } cases[] = {
        {"63 digits", std::vector<uint8_t>(digest.begin(), digest.end() - 1)},
        {"one digit", std::vector<uint8_t>(digest.begin(), digest.begin() + 1)},
        {"a letter past f",
         [&] {
             std::vector<uint8_t> changed = digest;
             changed[63] = 'g';
             return changed;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetPlatform();
        fake::AddResource(fake::Module(), DIGEST_RESOURCE_TYPE, IDR_IMAGE_DIGEST, c.resource);

        EXPECT_EQ(0u, RunWriter());

        std::vector<fake::Box> boxes = fake::Boxes();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ(fake::SystemText(ERROR_INVALID_DATA), boxes[0].text);
        EXPECT_EQ(MB_OK | MB_ICONERROR, boxes[0].type);
        ExpectNothingWritten();
    }
}

TEST_F(ImageCheckTest, DigestResourceWithMoreThan64CharactersIsReadUpTo64)
{
    std::vector<uint8_t> digest = DigestResourceFor(image_);
    digest.push_back('\n');
    fake::AddResource(fake::Module(), DIGEST_RESOURCE_TYPE, IDR_IMAGE_DIGEST, digest);
    EXPECT_EQ(1u, RunWriter());
    EXPECT_TRUE(fake::Boxes().empty());
    EXPECT_TRUE(fake::Floppy() == image_);
}
