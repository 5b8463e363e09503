// Packs a raw floppy image into one gzip member with a fixed header
// (FLG 0, MTIME 0, XFL 2, OS 0), so that two builds give the same bytes.
// Every block is compressed: once the compressor's detection of
// incompressible data has seen random bytes it stores what follows too,
// zeros included, nearly doubling such an image beside gzip -9.
// With a third name it also writes the SHA-256 of each chunk of the raw
// image there, one after another, for the program's copy to check.
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/gzip.h>
#include <cryptopp/sha.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "Product.h"

static bool WriteFile(const char *path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        std::fprintf(stderr, "%s: cannot write\n", path);
    return static_cast<bool>(out);
}

static bool WriteChunkDigests(const char *rawPath, const char *digestsPath)
{
    std::ifstream in(rawPath, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string digests;
    for (size_t offset = 0; offset < raw.size(); offset += CHUNK_SIZE) {
        size_t length = raw.size() - offset < CHUNK_SIZE ? raw.size() - offset : CHUNK_SIZE;
        CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
        CryptoPP::SHA256().CalculateDigest(
            digest, reinterpret_cast<const CryptoPP::byte *>(raw.data()) + offset, length);
        digests.append(reinterpret_cast<const char *>(digest), sizeof(digest));
    }
    return WriteFile(digestsPath, digests);
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s RAW-IMAGE PACKED-IMAGE [CHUNK-DIGESTS]\n", argv[0]);
        return 2;
    }
    std::string packed;
    try {
        CryptoPP::FileSource source(argv[1], true,
                                    new CryptoPP::Gzip(new CryptoPP::StringSink(packed),
                                                       CryptoPP::Gzip::MAX_DEFLATE_LEVEL,
                                                       CryptoPP::Gzip::MAX_LOG2_WINDOW_SIZE, false));
    } catch (const CryptoPP::Exception &error) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.what());
        return 1;
    }

    const unsigned char expected[9] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2};
    if (packed.size() < 18 || packed.compare(0, 9, reinterpret_cast<const char *>(expected), 9) != 0) {
        std::fprintf(stderr, "unexpected gzip header from the compressor\n");
        return 1;
    }
    // The compressor names the host it ran on (3 on Unix); the member carries 0,
    // the FAT file system it came from. The header has no CRC of its own.
    packed[9] = 0;

    if (!WriteFile(argv[2], packed))
        return 1;
    if (argc == 4 && !WriteChunkDigests(argv[1], argv[3]))
        return 1;
    return 0;
}
