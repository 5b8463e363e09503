#include "WriterFixture.h"

#include "writer/WriterThread.h"

#include <algorithm>

std::vector<uint8_t> PatternImage(size_t size)
{
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(1 + (i * 31 + (i / CHUNK) * 17) % 200);
    return image;
}

const std::vector<int> FULL_IMAGE_PERCENTS = {0,  2,  4,  6,  8,  11, 13, 15, 17, 20, 22, 24, 26, 28, 31,
                                              33, 35, 37, 40, 42, 44, 46, 48, 51, 53, 55, 57, 60, 62, 64,
                                              66, 68, 71, 73, 75, 77, 80, 82, 84, 86, 88, 91, 93, 95, 97};

const char TITLE[] = "Quorvel(c) Bootable Floppy Creator";
const char SUCCESS[] = "Bootable Floppy Disk has been successfully created.";
const char CANCELLED[] = "Operation cancelled.";

std::string IgnoredStatus(int count)
{
    return "Finished with " + std::to_string(count) +
           " ignored error(s); the floppy disk may not be bootable.";
}

std::string Percent(int value)
{
    return std::to_string(value) + "% completed";
}

void WriterFixture::ResetPlatform()
{
    FakeWin32Test::ResetPlatform();
    fake::SetPlatform(platform_);
    UseImage(PatternImage(fake::FLOPPY_BYTES));
    dialog_ = fake::CreateDialogWindow({IDC_ACTION, IDC_STATUS, IDC_PROMPT, IDC_PROGRESS, IDC_NOTICE});
    // The dialog leaves the run in this state when it starts the writer.
    g_dialogState = STATE_WRITING;
    g_cancelRequested = 0;
    fake::FillFloppy(EARLIER);
}

void WriterFixture::UseImage(const std::vector<uint8_t> &image)
{
    image_ = image;
    WriteBytes(TempFile("FloppyImage.dim"), image_);
}

DWORD WriterFixture::RunWriter()
{
    return WriterThreadProc(dialog_);
}

std::string WriterFixture::WriteCallName() const
{
    return platform_ == VER_PLATFORM_WIN32_NT ? "WriteFile" : "DeviceIoControl";
}

std::string WriterFixture::ReadBackCallName() const
{
    return platform_ == VER_PLATFORM_WIN32_NT ? fake::READ_VOLUME : fake::VWIN32_READ;
}

static size_t CountCalls(const std::string &prefix, const std::string &exactly)
{
    size_t count = 0;
    for (const std::string &call : fake::Calls())
        if (exactly.empty() ? call.rfind(prefix, 0) == 0 : call == exactly)
            ++count;
    return count;
}

size_t WriterFixture::WriteCount() const
{
    return platform_ == VER_PLATFORM_WIN32_NT ? CountCalls("WriteFile \\\\.\\A:", "")
                                              : CountCalls("", "DeviceIoControl \\\\.\\vwin32 6 28 28 same");
}

size_t WriterFixture::ReadBackCount() const
{
    return platform_ == VER_PLATFORM_WIN32_NT
               ? CountCalls("ReadFile \\\\.\\A:", "")
               : CountCalls("", "DeviceIoControl \\\\.\\vwin32 6 28 28 same read");
}

std::vector<fake::Message> WriterFixture::MessagesTo(int control) const
{
    std::vector<fake::Message> found;
    for (const fake::Message &message : fake::Messages())
        if (message.target == control)
            found.push_back(message);
    return found;
}

std::vector<std::string> WriterFixture::Titles() const
{
    std::vector<std::string> titles;
    for (const fake::Message &message : MessagesTo(0))
        if (message.message == WM_SETTEXT)
            titles.push_back(message.text);
    return titles;
}

std::vector<int> WriterFixture::BarPositions() const
{
    std::vector<int> positions;
    for (const fake::Message &message : MessagesTo(IDC_PROGRESS))
        if (message.message == WM_USER + 2)
            positions.push_back(static_cast<int>(message.wParam));
    return positions;
}

std::string WriterFixture::Status() const
{
    return fake::WindowText(GetDlgItem(dialog_, IDC_STATUS));
}

std::string WriterFixture::ButtonText() const
{
    return fake::WindowText(GetDlgItem(dialog_, IDC_ACTION));
}

std::vector<uint8_t> WriterFixture::FloppyChunk(const std::vector<uint8_t> &floppy, size_t k) const
{
    return std::vector<uint8_t>(floppy.begin() + k * CHUNK, floppy.begin() + (k + 1) * CHUNK);
}

std::vector<uint8_t> WriterFixture::ImageChunk(size_t k) const
{
    size_t end = std::min(image_.size(), (k + 1) * CHUNK);
    return std::vector<uint8_t>(image_.begin() + k * CHUNK, image_.begin() + end);
}
