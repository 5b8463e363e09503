// Test-only program: SHA-256 by each of the paths of the Crypto++ subset that
// the creator links, so that the C++ one, which Windows 95 and every system
// without XSAVE take, is tested under Wine as well as the one Wine picks.
//   qvhashcheck PATH   prints two lines, first by the path that the library
//                      picked at start-up, then by its C++: the path's name
//                      as the library gives it ("SSE2", "C++") and the
//                      SHA-256 of each 32 KiB chunk of PATH in hex, separated
//                      by spaces
#include <windows.h>

#include <cryptopp/cpu.h>
#include <cryptopp/sha.h>

#include <stdio.h>

#include "Product.h"

static void PrintChunkDigests(HANDLE file)
{
    static BYTE data[CHUNK_SIZE];
    printf("%s", CryptoPP::SHA256().AlgorithmProvider().c_str());
    SetFilePointer(file, 0, NULL, FILE_BEGIN);
    DWORD length = 0;
    while (ReadFile(file, data, CHUNK_SIZE, &length, NULL) && length > 0) {
        BYTE digest[CryptoPP::SHA256::DIGESTSIZE];
        CryptoPP::SHA256().CalculateDigest(digest, data, length);
        printf(" ");
        for (BYTE byte : digest)
            printf("%02x", byte);
    }
    printf("\n");
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    PrintChunkDigests(file);
    // What the library decided at start-up, as a system without SSE2 or
    // XSAVE would have it.
    CryptoPP::g_hasSSE2 = false;
    PrintChunkDigests(file);
    CloseHandle(file);
    return 0;
}
