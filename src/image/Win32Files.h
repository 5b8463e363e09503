#pragma once

// A Crypto++ source and sink over Win32 file handles. Crypto++'s own FileSource
// and FileSink stand on iostreams, which need an MSVCRT.DLL newer than Windows
// 98 and NT 4.0 have and make up half of the .exe. Failures throw
// CryptoPP::Exception with the path and the system's error code in its text.

#include <windows.h>

#include <cryptopp/argnames.h>
#include <cryptopp/filters.h>

// Reads a file from its start. It keeps its own position, so copying a range
// (Peek, CopyTo) does not move it on.
class Win32FileStore : public CryptoPP::Store, public CryptoPP::NotCopyable
{
  public:
    Win32FileStore() : m_file(INVALID_HANDLE_VALUE), m_position(0), m_length(0), m_waiting(false) {}
    ~Win32FileStore();

    size_t TransferTo2(CryptoPP::BufferedTransformation &target, CryptoPP::lword &transferBytes,
                       const std::string &channel = CryptoPP::DEFAULT_CHANNEL, bool blocking = true);
    size_t CopyRangeTo2(CryptoPP::BufferedTransformation &target, CryptoPP::lword &begin,
                        CryptoPP::lword end = CryptoPP::LWORD_MAX,
                        const std::string &channel = CryptoPP::DEFAULT_CHANNEL, bool blocking = true) const;

  private:
    void StoreInitialize(const CryptoPP::NameValuePairs &parameters);
    size_t ReadAt(CryptoPP::lword position, CryptoPP::byte *buffer, size_t size) const;

    HANDLE m_file;
    CryptoPP::lword m_position;
    // A block that the target did not take yet, offered again on the next call.
    CryptoPP::byte m_buffer[16384];
    size_t m_length;
    bool m_waiting;
};

// Opens the file at once, as FileSource does; with pumpAll the constructor
// reads it to its end, passes it down the chain and signals the end of it.
class Win32FileSource : public CryptoPP::SourceTemplate<Win32FileStore>
{
  public:
    Win32FileSource(const char *path, bool pumpAll, CryptoPP::BufferedTransformation *attachment = NULLPTR)
        : CryptoPP::SourceTemplate<Win32FileStore>(attachment)
    {
        SourceInitialize(pumpAll, CryptoPP::MakeParameters(CryptoPP::Name::InputFileName(), path));
    }
};

// Writes every byte it is given at once to a file that the caller opened
// for writing and closes: the sink never opens a file by its name.
class Win32FileSink : public CryptoPP::Bufferless<CryptoPP::Sink>, public CryptoPP::NotCopyable
{
  public:
    explicit Win32FileSink(HANDLE file) : m_file(file) {}

    size_t Put2(const CryptoPP::byte *inString, size_t length, int messageEnd, bool blocking);

  private:
    HANDLE m_file;
};
