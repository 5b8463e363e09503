#include "UnpackImage.h"
#include "Win32Files.h"

#include <cryptopp/gzip.h>

void UnpackImage(const char *packedPath, const char *rawPath)
{
    // Each object owns what is attached to it, so the source's destruction at
    // the end of this function closes both files.
    Win32FileSink *sink = new Win32FileSink(rawPath);
    CryptoPP::Gunzip *gunzip = new CryptoPP::Gunzip(sink, false);
    Win32FileSource source(packedPath, true, gunzip);
}
