#include "UnpackImage.h"

#include <cryptopp/files.h>
#include <cryptopp/gzip.h>

void UnpackImage(const char *packedPath, const char *rawPath)
{
    // Each object owns what is attached to it, so the source's destruction at
    // the end of this function closes both files.
    CryptoPP::FileSink *sink = new CryptoPP::FileSink(rawPath);
    CryptoPP::Gunzip *gunzip = new CryptoPP::Gunzip(sink, false);
    CryptoPP::FileSource source(packedPath, true, gunzip);
}
