#include "Win32Files.h"

// The code is taken before the text is built: building it may change it.
[[noreturn]] static void ThrowFileError(const char *what, const char *path)
{
    DWORD error = GetLastError();
    throw CryptoPP::Exception(CryptoPP::Exception::IO_ERROR, std::string(what) + path + " (system error " +
                                                                 CryptoPP::IntToString(error) + ")");
}

static void CloseFile(HANDLE file)
{
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
}

// Opens path in place of the file held, with the sharing and attributes that
// the C runtime's fopen gives: other openers may read and write.
static void ReopenFile(HANDLE &file, const char *path, DWORD access, DWORD disposition, const char *failure)
{
    CloseFile(file);
    file = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, disposition,
                       FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        ThrowFileError(failure, path);
}

Win32FileStore::~Win32FileStore()
{
    CloseFile(m_file);
}

void Win32FileStore::StoreInitialize(const CryptoPP::NameValuePairs &parameters)
{
    const char *path = NULLPTR;
    parameters.GetRequiredParameter("Win32FileStore", CryptoPP::Name::InputFileName(), path);
    m_position = 0;
    m_waiting = false;
    ReopenFile(m_file, path, GENERIC_READ, OPEN_EXISTING, "Win32FileStore: error opening file for reading: ");
}

// The file pointer is set before every read: a range copied in between has
// moved it.
size_t Win32FileStore::ReadAt(CryptoPP::lword position, CryptoPP::byte *buffer, size_t size) const
{
    LONG high = static_cast<LONG>(position >> 32);
    SetLastError(NO_ERROR);
    DWORD low = SetFilePointer(m_file, static_cast<LONG>(position), &high, FILE_BEGIN);
    DWORD read = 0;
    if ((low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) ||
        !ReadFile(m_file, buffer, static_cast<DWORD>(size), &read, NULL))
        ThrowFileError("Win32FileStore: error reading file", "");
    return read;
}

size_t Win32FileStore::TransferTo2(CryptoPP::BufferedTransformation &target, CryptoPP::lword &transferBytes,
                                   const std::string &channel, bool blocking)
{
    CryptoPP::lword wanted = transferBytes;
    transferBytes = 0;
    while (wanted > 0) {
        if (!m_waiting) {
            m_length = ReadAt(m_position, m_buffer, CryptoPP::UnsignedMin(wanted, sizeof(m_buffer)));
            if (m_length == 0)
                break;
        }
        size_t blocked = target.ChannelPut2(channel, m_buffer, m_length, 0, blocking);
        m_waiting = blocked > 0;
        if (m_waiting)
            return blocked;
        m_position += m_length;
        transferBytes += m_length;
        wanted -= m_length;
    }
    return 0;
}

size_t Win32FileStore::CopyRangeTo2(CryptoPP::BufferedTransformation &target, CryptoPP::lword &begin,
                                    CryptoPP::lword end, const std::string &channel, bool blocking) const
{
    CryptoPP::byte buffer[4096];
    while (begin < end) {
        size_t read = ReadAt(m_position + begin, buffer, CryptoPP::UnsignedMin(end - begin, sizeof(buffer)));
        if (read == 0)
            break;
        size_t blocked = target.ChannelPut2(channel, buffer, read, 0, blocking);
        if (blocked > 0)
            return blocked;
        begin += read;
    }
    return 0;
}

size_t Win32FileSink::Put2(const CryptoPP::byte *inString, size_t length, int messageEnd, bool blocking)
{
    CRYPTOPP_UNUSED(messageEnd);
    CRYPTOPP_UNUSED(blocking);
    while (length > 0) {
        // WriteFile takes a DWORD. A short count reported as success carries
        // no code of its own.
        DWORD piece = static_cast<DWORD>(CryptoPP::UnsignedMin(length, 0x40000000u));
        DWORD written = 0;
        BOOL succeeded = WriteFile(m_file, inString, piece, &written, NULL);
        if (succeeded && written != piece)
            SetLastError(ERROR_WRITE_FAULT);
        if (!succeeded || written != piece)
            ThrowFileError("Win32FileSink: error writing file", "");
        inString += piece;
        length -= piece;
    }
    return 0;
}
