// Fixture of the writer tests: a patterned image in the temporary directory,
// a dialog with the creator's controls, and a drive that holds 0xE5 bytes.
#pragma once

#include "ProductTexts.h"
#include "TestSupport.h"

#include "copy/CancelRequest.h"
#include "copy/WriterThread.h"
#include "dialog/CreatorDlg.h"
#include "dialog/RunState.h"
#include "resource.h"

#include <string>
#include <tuple>
#include <vector>

constexpr size_t CHUNK = 32768;
constexpr uint8_t EARLIER = 0xE5;
// The check at START reads the 1,474,560-byte image chunk by chunk before
// the copy's first read of it (on one processor, as the fake has by default,
// in order).
constexpr int CHECK_READS = 45;

// Bytes 1 to 200, different in every chunk: never 0 and never EARLIER.
std::vector<uint8_t> PatternImage(size_t size);

// The title and bar values of the 45 chunks of a 1,474,560-byte image.
// Chunk numbers in order: runs of first..last.
std::vector<size_t> ChunkRuns(std::initializer_list<std::pair<size_t, size_t>> runs);

inline const std::vector<int> FULL_IMAGE_PERCENTS = {
    0,  2,  4,  6,  8,  11, 13, 15, 17, 20, 22, 24, 26, 28, 31, 33, 35, 37, 40, 42, 44, 46, 48,
    51, 53, 55, 57, 60, 62, 64, 66, 68, 71, 73, 75, 77, 80, 82, 84, 86, 88, 91, 93, 95, 97};

extern const char TITLE[];
// What a run that ended before its first chunk sends: the status and the
// title, as after a cancelled copy. The button is left at STOP.
extern const std::vector<std::string> EARLY_END;

class WriterFixture : public FakeWin32Test
{
  protected:
    void ResetPlatform() override;
    void UseImage(const std::vector<uint8_t> &image);
    // What start-up hands over: the file in the temporary directory and the
    // length of the image that the program carries.
    RAW_IMAGE HandedOverImage() const;
    DWORD RunWriter();

    // The write and read-back steps of the running family, as the fake
    // counts calls, and how often the writer took them.
    std::string WriteCallName() const;
    std::string ReadBackCallName() const;
    size_t WriteCount() const;
    size_t ReadBackCount() const;
    // The copy's reads of the image, after the check at START.
    size_t ImageReadCount() const;

    std::vector<std::string> Titles() const;
    std::vector<int> BarPositions() const;
    std::vector<fake::Message> MessagesTo(int control) const;
    // Every message that the controls and the title were sent, as "control
    // message text", e.g. "1002 C Operation cancelled.".
    std::vector<std::string> MessageLines() const;
    std::string Status() const;
    std::string ButtonText() const;
    // The floppy's bytes of chunk k.
    std::vector<uint8_t> FloppyChunk(const std::vector<uint8_t> &floppy, size_t k) const;
    std::vector<uint8_t> ImageChunk(size_t k) const;

    // Chunks 0 .. count-1 hold the image; everything after them is untouched.
    void ExpectImageUpToChunk(size_t count) const;
    // The title and the bar went as far as that many chunks, then the run
    // ended with the cancelled text and every handle closed; the button is
    // left to the dialog.
    void ExpectCancelledAfter(size_t chunks) const;
    // Every chunk was shown, then the bar at 100, CLOSE and the title.
    // The copy ran to its end, showing these chunks' percents in turn (all
    // of them, once each, by default).
    void ExpectFinished(const std::vector<size_t> &shown = ChunkRuns({{0, 44}})) const;
    // The boxes so far, each checked to be an error box with three buttons.
    std::vector<fake::Box> AriBoxes() const;

    HWND dialog_ = nullptr;
    std::vector<uint8_t> image_;
    WRITER_ORDER order_ = {};
    DWORD platform_ = VER_PLATFORM_WIN32_NT;
};

// A writer test run on both families; the parameter is the family, or the
// family and a table row with a name.
inline DWORD FamilyOf(DWORD platform)
{
    return platform;
}
template <class Row> DWORD FamilyOf(const std::tuple<DWORD, Row> &param)
{
    return std::get<0>(param);
}

template <class Param = DWORD>
class FamilyTest : public WriterFixture, public ::testing::WithParamInterface<Param>
{
  protected:
    void SetUp() override
    {
        platform_ = FamilyOf(this->GetParam());
        FakeWin32Test::SetUp();
    }
    const auto &Row() const { return std::get<1>(this->GetParam()); }
};

inline auto Families()
{
    return ::testing::Values(VER_PLATFORM_WIN32_NT, VER_PLATFORM_WIN32_WINDOWS);
}

std::string FamilyName(DWORD platform);

// Names each test after its family and its row: "NTReadBackFails...".
struct FamilyTestName {
    std::string operator()(const ::testing::TestParamInfo<DWORD> &info) const
    {
        return FamilyName(info.param);
    }
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<std::tuple<DWORD, Row>> &info) const
    {
        return FamilyName(std::get<0>(info.param)) + std::get<1>(info.param).name;
    }
};
