#include "UnpackImage.h"
#include "Win32Files.h"

#include <cryptopp/gzip.h>

#include <memory>

void UnpackImage(const char *packedPath, HANDLE raw)
{
    // A filter owns what is attached to it, and the source's destruction at
    // the end of this function frees the chain and closes the packed file.
    // Until a part is attached it is held here, so that a throw on the way,
    // bad_alloc included, frees it too.
    std::unique_ptr<Win32FileSink> sink(new Win32FileSink(raw));
    std::unique_ptr<CryptoPP::Gunzip> gunzip(new CryptoPP::Gunzip(NULLPTR, false));
    // Detach, unlike Attach, makes no default attachment that could throw.
    gunzip->Detach(sink.release());
    Win32FileSource source(packedPath, true, gunzip.release());
}
