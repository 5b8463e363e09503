// Packs a raw floppy image into one gzip member with a fixed header
// (FLG 0, MTIME 0, XFL 2, OS 0), so that two builds give the same bytes.
// Every block is compressed: once the compressor's detection of
// incompressible data has seen random bytes it stores what follows too,
// zeros included, nearly doubling such an image beside gzip -9.
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/gzip.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s RAW-IMAGE PACKED-IMAGE\n", argv[0]);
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

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(packed.data(), static_cast<std::streamsize>(packed.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write\n", argv[2]);
        return 1;
    }
    return 0;
}
