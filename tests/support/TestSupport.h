// Shared fixture and helpers of the native tests.
#pragma once

#include <gtest/gtest.h>

#include <FakeWin32.h>

#include <cstdint>
#include <string>
#include <vector>

std::vector<uint8_t> ReadBytes(const std::string &path);
void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes);
bool FileExists(const std::string &path);

// The raw and packed images that the build made.
const std::vector<uint8_t> &RawImage();
const std::vector<uint8_t> &PackedImage();

// CRC-32 as gzip keeps it (reflected, polynomial 0xEDB88320), written here
// on its own so that the program's use of the library is checked against it.
uint32_t Crc32(const std::vector<uint8_t> &bytes);
// The SHA-256 of bytes as 64 lower-case hexadecimal digits, as the build
// writes it into the program's resources.
std::string Sha256Hex(const std::vector<uint8_t> &bytes);
std::vector<uint8_t> DigestResourceFor(const std::vector<uint8_t> &image);
// The SHA-256 of each 32 KiB chunk of image, one after another, as the
// build writes them into the program's resources.
std::vector<uint8_t> ChunkDigestsFor(const std::vector<uint8_t> &image);
// Both digest resources of image, as the build gives the program.
void AddDigestResources(const std::vector<uint8_t> &image);
// A gzip member's header and trailer for image, with no data between them:
// all that the writer looks at in the embedded resource.
std::vector<uint8_t> MemberFrameFor(const std::vector<uint8_t> &image);

// The program's CreateFileA calls that make a file (CREATE_NEW or
// CREATE_ALWAYS), as the fake logs them.
std::vector<std::string> FileCreations();

// The dialog's loop on the calling thread until the writer thread has ended,
// then the wait that start-up does once the dialog is gone.
void LetTheWriterEnd();

// A fresh fake platform and a private temporary directory for each test.
class FakeWin32Test : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // A fresh fake platform for the same temporary directory: for tests that
    // go through several cases.
    virtual void ResetPlatform();

    // The full path the program builds for a name in the temporary directory.
    std::string TempFile(const std::string &name) const;
    // Everything in the temporary directory, by name.
    std::vector<std::string> TempFiles() const;

    std::string root_;
    std::string tempDir_; // as GetTempPathA reports it, with its backslash
};
