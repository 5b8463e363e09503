// The two things that the unpacking needs from Crypto++ sources that bring
// in most of the library with them: dll.cpp instantiates the parameter
// templates (and with them elliptic curves, hashes and the OS random
// generator), integer.cpp defines IntToString<word64> (and with it big
// integers, ASN.1 and prime searches). Built into the subset library.
#define CRYPTOPP_MANUALLY_INSTANTIATE_TEMPLATES
#include "algparam.h"

NAMESPACE_BEGIN(CryptoPP)

// Declared in misc.h; only error texts use it. The high bit of base asks
// for upper-case digits.
template <> std::string IntToString<word64>(word64 value, unsigned int base)
{
    const char letter = (base & 0x80000000u) ? 'A' : 'a';
    base &= 0x7FFFFFFFu;
    if (base < 2)
        base = 10;
    std::string digits;
    do {
        unsigned int digit = (unsigned int)(value % base);
        digits.insert(digits.begin(), (char)(digit < 10 ? '0' + digit : letter + (digit - 10)));
        value /= base;
    } while (value > 0);
    return digits;
}

NAMESPACE_END
