// A failed unpacking leaves nothing in the temporary directory, already while
// its box is up: the disk is most often full.
#include "ProductTexts.h"
#include "TestSupport.h"

#include "resource.h"

#include <unistd.h>

#include <filesystem>
#include <functional>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand);

struct UnpackFailure {
    const char *name;
    std::function<void(std::vector<uint8_t> &member, const std::string &rawPath)> arrange;
    std::vector<std::string> leftBehind; // what was there before the run and is no file of ours
};

void PrintTo(const UnpackFailure &c, std::ostream *out)
{
    *out << c.name;
}

class UnpackCleanUpTest : public FakeWin32Test, public ::testing::WithParamInterface<UnpackFailure>
{
};

TEST_P(UnpackCleanUpTest, RemovesBothFilesBeforeTheBoxIsAnswered)
{
    std::vector<uint8_t> member = PackedImage();
    GetParam().arrange(member, TempFile(RAW_IMAGE_FILE));
    fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, member);
    std::vector<std::string> whileTheBoxIsUp;
    fake::SetBoxHandler([&](const fake::Box &) {
        whileTheBoxIsUp = TempFiles();
        return IDOK;
    });

    EXPECT_EQ(IDOK, WinMain(fake::Module(), nullptr, nullptr, 1));

    ASSERT_EQ(1u, fake::Boxes().size());
    EXPECT_EQ(UNPACK_FAILED, fake::Boxes()[0].text);
    EXPECT_EQ(MB_OK | MB_ICONERROR, fake::Boxes()[0].type);
    EXPECT_EQ(GetParam().leftBehind, whileTheBoxIsUp);
    EXPECT_EQ(GetParam().leftBehind, TempFiles());
    EXPECT_TRUE(fake::CallsStartingWith("DialogBoxParamA").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, UnpackCleanUpTest,
                         ::testing::Values(
                             // The raw image runs into a full disk after its first bytes.
                             UnpackFailure{"DiskFullWhileUnpacking",
                                           [](std::vector<uint8_t> &, const std::string &raw) {
                                               ASSERT_EQ(0, symlink("/dev/full", raw.c_str()));
                                           },
                                           {}},
                             UnpackFailure{"DamagedMemberAfterPartOfTheImage",
                                           [](std::vector<uint8_t> &member, const std::string &) {
                                               member[member.size() - 8] ^= 1;
                                           },
                                           {}},
                             // A folder in the raw image's place is not ours to remove; the packed
                             // image is.
                             UnpackFailure{"RawImageCannotBeCreated",
                                           [](std::vector<uint8_t> &, const std::string &raw) {
                                               std::filesystem::create_directory(raw);
                                           },
                                           {RAW_IMAGE_FILE}}),
                         [](const ::testing::TestParamInfo<UnpackFailure> &info) { return info.param.name; });
