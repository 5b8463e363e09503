// UnpackImage and the Crypto++ source and sink over Win32 files under it.
#include "ProductTexts.h"
#include "TestSupport.h"

#include "image/UnpackImage.h"
#include "image/Win32Files.h"

#include <cryptopp/mqueue.h>

#include <cstdio>
#include <functional>

// The path helpers are public because the arrange functions of the failure table call them on the
// fixture from outside the class.
class UnpackTest : public FakeWin32Test
{
  public:
    std::string Packed() const { return TempFile(PACKED_IMAGE_FILE); }
    std::string Raw() const { return TempFile(RAW_IMAGE_FILE); }
    // The raw image is opened and closed here, as start-up does.
    void Unpack()
    {
        HANDLE raw =
            CreateFileA(Raw().c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, raw);
        // The handle is closed on both ways out and the exception passed on, so that any handle
        // still open afterwards was left by UnpackImage and not by this helper.
        try {
            UnpackImage(Packed().c_str(), raw);
        } catch (...) {
            CloseHandle(raw);
            throw;
        }
        CloseHandle(raw);
    }
};

// The low byte of i * 7 repeats every 256 bytes; adding i / 251 breaks that, so a block delivered
// twice or out of place is noticed. Byte 0 is 0, while byte 256 is 1792 + 1, which leaves 1.
static std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

static std::vector<uint8_t> Bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The recorded calls give access, sharing, disposition and attributes in hexadecimal. The first is
// the fixture's own CREATE_ALWAYS for writing without sharing; the second opens the packed file,
// which must exist, for reading.
TEST_F(UnpackTest, OpensThePackedFileWithTheCRuntimesSharingAndClosesItOnReturn)
{
    WriteBytes(Packed(), PackedImage());
    Unpack();
    EXPECT_EQ(RawImage(), ReadBytes(Raw()));
    // Read and write sharing, as fopen gave; the raw image only through the
    // caller's handle.
    EXPECT_EQ((std::vector<std::string>{"CreateFileA " + Raw() + " 40000000 0 2 80",
                                        "CreateFileA " + Packed() + " 80000000 3 3 80"}),
              fake::CallsStartingWith("CreateFileA"));
    EXPECT_EQ(0, fake::OpenHandleCount());
}

TEST_F(UnpackTest, SinkWritesAtOnceThroughTheCallersHandleAndLeavesItOpen)
{
    HANDLE raw =
        CreateFileA(Raw().c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, raw);
    {
        // The block ends the sink's life before the handles are counted, so a destructor that
        // closed the caller's handle would show.
        Win32FileSink sink(raw);
        sink.Put(reinterpret_cast<const CryptoPP::byte *>("abc"), 3);
        EXPECT_EQ(Bytes("abc"), ReadBytes(Raw())) << "written at once";
    }
    EXPECT_EQ(1, fake::OpenHandleCount()) << "the caller's handle stays open";
    EXPECT_TRUE(CloseHandle(raw));
    EXPECT_TRUE(fake::CallsStartingWith("CreateFileA").size() == 1u) << "the sink opens nothing";
}

TEST_F(UnpackTest, PumpingSourceDeliversTheWholeFileAsOneEndedMessage)
{
    const std::vector<uint8_t> bytes = Pattern(40000); // several reads
    WriteBytes(Packed(), bytes);
    fake::ShortCount("ReadFile", 2, 1000); // a short read is read on from where it stopped
    // Not deleted here: a Crypto++ source owns what is attached to it, so the queue may be used
    // only while the source lives.
    CryptoPP::MessageQueue *queue = new CryptoPP::MessageQueue;
    // The true asks for everything to be pumped in the constructor, so the queue is already full
    // on the next line.
    Win32FileSource source(Packed().c_str(), true, queue);
    // Bytes alone would leave the count at 0; only the end signal completes a message.
    EXPECT_EQ(1u, queue->NumberOfMessages()) << "the end of the data was signalled";
    std::string delivered;
    CryptoPP::StringSink sink(delivered);
    queue->TransferTo(sink);
    EXPECT_EQ(bytes, Bytes(delivered));
}

TEST_F(UnpackTest, CopyingARangeLeavesTheStoreWhereItWas)
{
    const std::vector<uint8_t> bytes = Pattern(40000);
    WriteBytes(Packed(), bytes);
    Win32FileStore store;
    store.IsolatedInitialize(CryptoPP::MakeParameters(CryptoPP::Name::InputFileName(), Packed().c_str()));

    std::string taken, copied, rest;
    CryptoPP::StringSink takenSink(taken), copiedSink(copied), restSink(rest);
    EXPECT_EQ(20000u, store.TransferTo(takenSink, 20000));
    CryptoPP::byte next = 0;
    EXPECT_EQ(1u, store.Peek(next));
    EXPECT_EQ(bytes[20000], next);
    // The range counts from the current position, not from the start of the file: 20000 + 100 is
    // where the 30 bytes begin.
    EXPECT_EQ(30u, store.CopyRangeTo(copiedSink, 100, 30));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 20100, bytes.begin() + 20130), Bytes(copied));
    // Peeking and copying must not have moved the position. Had the copy left it at 20130, only
    // 19870 bytes would remain.
    EXPECT_EQ(20000u, store.TransferTo(restSink));
    EXPECT_EQ(bytes, Bytes(taken + rest));
    EXPECT_EQ(0u, store.Peek(next)) << "nothing after the end";
}

namespace
{

// error is the number that must follow "system error " in the exception's text.
struct FileFailure {
    const char *name;
    std::function<void(UnpackTest &)> arrange;
    const char *inText;
    const char *namedFile; // the file whose path the text names, if any
    DWORD error;
};

void PrintTo(const FileFailure &c, std::ostream *out)
{
    *out << c.name;
}

class FileFailureTest : public UnpackTest, public ::testing::WithParamInterface<FileFailure>
{
};

} // namespace

TEST_P(FileFailureTest, ThrowsACryptoPPExceptionAndClosesEveryFile)
{
    const FileFailure &failure = GetParam();
    WriteBytes(Packed(), PackedImage());
    // Runs after the packed file is written, because one case removes that file again.
    failure.arrange(*this);

    try {
        Unpack();
        ADD_FAILURE() << "no exception";
    } catch (const CryptoPP::Exception &e) {
        EXPECT_EQ(CryptoPP::Exception::IO_ERROR, e.GetErrorType());
        const std::string text = e.what();
        EXPECT_NE(std::string::npos, text.find(failure.inText)) << text;
        if (failure.namedFile) {
            EXPECT_NE(std::string::npos, text.find(TempFile(failure.namedFile))) << text;
        }
        EXPECT_NE(std::string::npos, text.find("system error " + std::to_string(failure.error))) << text;
    }
    // Covers the packed file, which UnpackImage must close even while an exception passes through
    // it.
    EXPECT_EQ(0, fake::OpenHandleCount());
}

// The number given to the fake picks the call that goes wrong. The second read and the third write
// fail after data has already passed, so the error has to come up through a pipeline that is half
// done.
INSTANTIATE_TEST_SUITE_P(
    Table, FileFailureTest,
    ::testing::Values(FileFailure{"PackedFileMissing", [](UnpackTest &t) { std::remove(t.Packed().c_str()); },
                                  "opening file for reading: ", PACKED_IMAGE_FILE, ERROR_FILE_NOT_FOUND},
                      FileFailure{"ReadFails",
                                  [](UnpackTest &) { fake::FailCall("ReadFile", 2, ERROR_READ_FAULT); },
                                  "error reading file", nullptr, ERROR_READ_FAULT},
                      FileFailure{"WriteFails",
                                  [](UnpackTest &) { fake::FailCall("WriteFile", 3, ERROR_DISK_FULL); },
                                  "error writing file", nullptr, ERROR_DISK_FULL},
                      // A short count reported as success carries no code of its own.
                      FileFailure{"ShortWrite", [](UnpackTest &) { fake::ShortCount("WriteFile", 1, 100); },
                                  "error writing file", nullptr, ERROR_WRITE_FAULT}),
    [](const ::testing::TestParamInfo<FileFailure> &info) { return info.param.name; });
