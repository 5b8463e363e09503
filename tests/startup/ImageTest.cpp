// The embedded image as the build makes it: the packed member's header and
// trailer, and the FAT12 boot sector of the raw image.
#include "TestSupport.h"

#include <algorithm>

#include <cryptopp/crc.h>
#include <cryptopp/filters.h>
#include <cryptopp/gzip.h>

static uint32_t Le32(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

static unsigned Le16(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | b[at + 1] << 8;
}

TEST(ImageTest, PackedMemberHasTheFixedHeader)
{
    const std::vector<uint8_t> &packed = PackedImage();
    ASSERT_GT(packed.size(), 18u);
    const std::vector<uint8_t> header(packed.begin(), packed.begin() + 10);
    EXPECT_EQ((std::vector<uint8_t>{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 0}), header);
}

TEST(ImageTest, PackedMemberEndsWithTheRawImagesCrcAndLength)
{
    const std::vector<uint8_t> &packed = PackedImage();
    const std::vector<uint8_t> &raw = RawImage();
    CryptoPP::CRC32 crc;
    crc.Update(raw.data(), raw.size());
    uint8_t digest[4];
    crc.Final(digest);
    EXPECT_EQ(Le32(std::vector<uint8_t>(digest, digest + 4), 0), Le32(packed, packed.size() - 8));
    EXPECT_EQ(1474560u, Le32(packed, packed.size() - 4));

    // One member and nothing after it: decoding it gives back the raw image.
    std::string unpacked;
    CryptoPP::StringSource(packed.data(), packed.size(), true,
                           new CryptoPP::Gunzip(new CryptoPP::StringSink(unpacked)));
    ASSERT_EQ(raw.size(), unpacked.size());
    EXPECT_TRUE(std::vector<uint8_t>(unpacked.begin(), unpacked.end()) == raw);
}

TEST(ImageTest, RawImageIsA144MegabyteFat12Floppy)
{
    const std::vector<uint8_t> &raw = RawImage();
    ASSERT_EQ(1474560u, raw.size());
    EXPECT_EQ(512u, Le16(raw, 11));
    EXPECT_EQ(1u, raw[13]);
    EXPECT_EQ(1u, Le16(raw, 14));
    EXPECT_EQ(2u, raw[16]);
    EXPECT_EQ(224u, Le16(raw, 17));
    EXPECT_EQ(2880u, Le16(raw, 19));
    EXPECT_EQ(0xF0u, raw[21]);
    EXPECT_EQ(9u, Le16(raw, 22));
    EXPECT_EQ(18u, Le16(raw, 24));
    EXPECT_EQ(2u, Le16(raw, 26));
    EXPECT_EQ(0u, Le32(raw, 28));
    EXPECT_EQ("QUORVEL    ", std::string(raw.begin() + 43, raw.begin() + 54));
    EXPECT_EQ("FAT12   ", std::string(raw.begin() + 54, raw.begin() + 62));
    EXPECT_EQ(0x55u, raw[510]);
    EXPECT_EQ(0xAAu, raw[511]);
    // Both FATs start with the media descriptor.
    EXPECT_EQ(0xF0u, raw[512]);
    EXPECT_EQ(0xF0u, raw[512 + 9 * 512]);
}

TEST(ImageTest, EveryChunkOfTheRawImageHoldsData)
{
    // A drive that returns zeros must fail the read-back of every chunk.
    const std::vector<uint8_t> &raw = RawImage();
    ASSERT_EQ(1474560u, raw.size());
    for (size_t k = 0; k < 45; ++k) {
        auto begin = raw.begin() + k * 32768;
        size_t nonZero = std::count_if(begin, begin + 32768, [](uint8_t b) { return b != 0; });
        EXPECT_GT(nonZero, 16384u) << "chunk " << k << " is mostly data";
    }
}

TEST(ImageTest, PackedMemberIsTheSizeOfTheDeliveredOne)
{
    // The delivered member is 188,213 bytes: unpacking it is real work.
    const size_t size = PackedImage().size();
    EXPECT_GE(size, 150000u);
    EXPECT_LE(size, 250000u);
}
