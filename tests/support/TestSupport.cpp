/*
 * Gives the native tests their test bench: file access, checksums computed apart from the program,
 * and a fresh fake platform per test. A test's SetUp makes a private directory and then calls
 * ResetPlatform, which cleans up, resets the fake and puts the program's global run state back to
 * idle. The digest helpers build on Sha256Hex and Crc32, and their results go into the fake module
 * as resources for the program to find. LetTheWriterEnd must come before any check that needs the
 * writer thread to be gone.
 */
#include "TestSupport.h"

#include "copy/CancelRequest.h"
#include "copy/WriterLifetime.h"
#include "dialog/RunState.h"
#include "image/TempFiles.h"

#include "ProductTexts.h"
#include "resource.h"

#include <cryptopp/sha.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <iterator>

// A file that cannot be opened gives an empty vector rather than an error, so a wrong path shows
// up as zero bytes in the caller's comparison.
std::vector<uint8_t> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string &path)
{
    return std::filesystem::exists(path);
}

const std::vector<uint8_t> &RawImage()
{
    // Read on the first call and kept for the rest of the process, so tests share one vector and
    // the returned reference stays valid.
    static const std::vector<uint8_t> bytes = ReadBytes(QUORVEL_RAW_IMAGE);
    return bytes;
}

const std::vector<uint8_t> &PackedImage()
{
    static const std::vector<uint8_t> bytes = ReadBytes(QUORVEL_PACKED_IMAGE);
    return bytes;
}

// No table: each byte goes through eight shift steps. Empty input gives 0, and the nine characters
// "123456789" give 0xCBF43926.
uint32_t Crc32(const std::vector<uint8_t> &bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        // 0u - (crc & 1u) is all ones when the lowest bit is set and 0 otherwise, so the
        // polynomial is mixed in only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string Sha256Hex(const std::vector<uint8_t> &bytes)
{
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(digest, bytes.data(), bytes.size());
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (CryptoPP::byte b : digest) {
        // High half first, and zeros are kept: 0x0A becomes "0a", so the text has two digits per
        // byte whatever the value.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The digits go in without a terminating zero: the resource is exactly 64 bytes long.
std::vector<uint8_t> DigestResourceFor(const std::vector<uint8_t> &image)
{
    std::string text = Sha256Hex(image);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Digests are raw, 32 bytes each, so chunk k's starts at k * 32. A 1,474,560-byte image has 45
// chunks and gives 1,440 bytes; an empty image gives none.
std::vector<uint8_t> ChunkDigestsFor(const std::vector<uint8_t> &image)
{
    const size_t chunk = 32768;
    std::vector<uint8_t> digests;
    for (size_t offset = 0; offset < image.size(); offset += chunk) {
        CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
        CryptoPP::SHA256().CalculateDigest(digest, image.data() + offset,
                                           std::min(chunk, image.size() - offset));
        digests.insert(digests.end(), digest, digest + sizeof(digest));
    }
    return digests;
}

void AddDigestResources(const std::vector<uint8_t> &image)
{
    fake::AddResource(fake::Module(), DIGEST_RESOURCE_TYPE, IDR_IMAGE_DIGEST, DigestResourceFor(image));
    fake::AddResource(fake::Module(), DIGEST_RESOURCE_TYPE, IDR_CHUNK_DIGESTS, ChunkDigestsFor(image));
}

std::vector<uint8_t> MemberFrameFor(const std::vector<uint8_t> &image)
{
    // Ten header bytes: the gzip mark, method 8 (deflate), no flags, no time. With the two fields
    // below the frame is 18 bytes.
    std::vector<uint8_t> member = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 0};
    uint32_t fields[] = {Crc32(image), static_cast<uint32_t>(image.size())};
    // CRC first, then length, each lowest byte first as gzip requires: a length of 1,474,560
    // (0x168000) becomes 00 80 16 00.
    for (uint32_t field : fields)
        for (int shift = 0; shift < 32; shift += 8)
            member.push_back(static_cast<uint8_t>(field >> shift));
    return member;
}

std::vector<std::string> FileCreations()
{
    std::vector<std::string> found;
    for (const std::string &call : fake::CallsStartingWith("CreateFileA ")) {
        // "CreateFileA NAME ACCESS SHARE DISPOSITION FLAGS[ security][ template]"
        std::vector<std::string> words;
        // Words are taken from the end because the file name may itself contain spaces. The
        // optional last words are skipped, so words[0] is the flags and words[1] the disposition:
        // "... 2 80 security" gives "80", then "2".
        size_t end = call.size();
        while (end > 0) {
            size_t space = call.rfind(' ', end - 1);
            std::string word = call.substr(space + 1, end - space - 1);
            end = space;
            if (word != "security" && word != "template")
                words.push_back(word);
            if (words.size() == 2 || space == std::string::npos)
                break;
        }
        if (words.size() == 2 && (words[1] == "1" || words[1] == "2"))
            found.push_back(call);
    }
    return found;
}

void LetTheWriterEnd()
{
    // The loop comes first so that the writer's messages are still handled on this thread; a
    // failed expectation does not skip the wait below.
    EXPECT_TRUE(fake::RunMessageLoop([] { return fake::RunningThreads() == 0; })) << "the writer never ended";
    WaitForWriterThread();
}

void FakeWin32Test::SetUp()
{
    char pattern[] = "/tmp/quorvel-test-XXXXXX";
    root_ = mkdtemp(pattern);
    // The program appends "\name" to the reported directory; on the host that
    // names a file "t\name" inside root_.
    tempDir_ = root_ + "/t\\";
    // This call is virtual, so a derived fixture's version runs here and may already write files:
    // root_ and tempDir_ have to be set before it.
    ResetPlatform();
}

void FakeWin32Test::ResetPlatform()
{
    // What a case before this one created is removed as the program removes it.
    DeleteCreatedTempFiles();
    fake::Reset();
    // These two are the program's own globals, which outlive a test, so they are put back
    // separately from the fake's state.
    g_dialogState = STATE_IDLE;
    g_cancelRequested = 0;
    fake::SetTempPath(tempDir_);
}

void FakeWin32Test::TearDown()
{
    DeleteCreatedTempFiles();
    fake::Reset();
    std::filesystem::remove_all(root_);
}

std::string FakeWin32Test::TempFile(const std::string &name) const
{
    return root_ + "/t\\" + name;
}

std::vector<std::string> FakeWin32Test::TempFiles() const
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(root_)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("t\\", 0) == 0)
            names.push_back(name.substr(2));
    }
    // Directory iteration has no set order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}
