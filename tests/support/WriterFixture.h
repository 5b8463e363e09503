// Fixture of the writer tests: a patterned image in the temporary directory,
// a dialog with the creator's controls, and a drive that holds 0xE5 bytes.
#pragma once

#include "TestSupport.h"

#include "dialog/RunState.h"
#include "resource.h"

#include <string>
#include <vector>

constexpr size_t CHUNK = 32768;
constexpr uint8_t EARLIER = 0xE5;

// Bytes 1 to 200, different in every chunk: never 0 and never EARLIER.
std::vector<uint8_t> PatternImage(size_t size);

// The title and bar values of the 45 chunks of a 1,474,560-byte image.
extern const std::vector<int> FULL_IMAGE_PERCENTS;

std::string Percent(int value);

// The writer's outcome texts, as the dialog shows them.
extern const char TITLE[];
extern const char SUCCESS[];
extern const char CANCELLED[];
std::string IgnoredStatus(int count);

class WriterFixture : public FakeWin32Test
{
  protected:
    void ResetPlatform() override;
    void UseImage(const std::vector<uint8_t> &image);
    DWORD RunWriter();

    // The write and read-back steps of the running family, as the fake
    // counts calls, and how often the writer took them.
    std::string WriteCallName() const;
    std::string ReadBackCallName() const;
    size_t WriteCount() const;
    size_t ReadBackCount() const;

    std::vector<std::string> Titles() const;
    std::vector<int> BarPositions() const;
    std::vector<fake::Message> MessagesTo(int control) const;
    std::string Status() const;
    std::string ButtonText() const;
    // The floppy's bytes of chunk k.
    std::vector<uint8_t> FloppyChunk(const std::vector<uint8_t> &floppy, size_t k) const;
    std::vector<uint8_t> ImageChunk(size_t k) const;

    HWND dialog_ = nullptr;
    std::vector<uint8_t> image_;
    DWORD platform_ = VER_PLATFORM_WIN32_NT;
};
