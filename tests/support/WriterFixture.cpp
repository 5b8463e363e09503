/*
 * Runs the program's writer against a fake floppy and turns what the fake recorded into values
 * that tests can compare. ResetPlatform prepares image, resources, dialog and drive; a test may
 * then swap the image or add faults before RunWriter calls the thread procedure. Afterwards the
 * counting methods read the call log, the title, bar and line methods read the message log, and
 * the Expect methods combine them with the floppy's bytes. platform_ must be chosen before
 * ResetPlatform, since both the fake and the counting depend on it.
 */
#include "WriterFixture.h"

#include <algorithm>
#include <cstdio>

std::vector<uint8_t> PatternImage(size_t size)
{
    std::vector<uint8_t> image(size);
    // The remainder is 0 to 199, so adding 1 keeps bytes within 1 to 200. The chunk term shifts
    // neighbouring chunks against each other: chunk 0 begins with 1, chunk 1 with 1 + (32768 * 31
    // + 17) % 200 = 26.
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(1 + (i * 31 + (i / CHUNK) * 17) % 200);
    return image;
}

// The extern declaration in the header gives this const external linkage; without it the name
// would be private to this source.
const char TITLE[] = "Quorvel(c) Bootable Floppy Creator";

// In the form of MessageLines: C is WM_SETTEXT in hexadecimal, and target 0 is the dialog itself,
// whose text is the title.
const std::vector<std::string> EARLY_END = {std::string("1002 C ") + CANCELLED, std::string("0 C ") + TITLE};

std::string FamilyName(DWORD platform)
{
    return platform == VER_PLATFORM_WIN32_NT ? "NT" : "Windows95";
}

void WriterFixture::ResetPlatform()
{
    // The base comes first because it resets the fake; a platform, resource or dialog set up
    // earlier would be lost.
    FakeWin32Test::ResetPlatform();
    fake::SetPlatform(platform_);
    UseImage(PatternImage(fake::FLOPPY_BYTES));
    dialog_ = fake::CreateDialogWindow({IDC_ACTION, IDC_STATUS, IDC_PROMPT, IDC_PROGRESS, IDC_NOTICE},
                                       CreatorDlgProc);
    // The dialog leaves the run in this state when it starts the writer.
    g_dialogState = STATE_WRITING;
    g_cancelRequested = 0;
    // 0xE5 is 229, above the pattern's highest value of 200, so a chunk the writer never reached
    // cannot pass for image data.
    fake::FillFloppy(EARLIER);
}

// File, embedded frame and digests are all made from the same bytes and have to agree. A test that
// wants a changed image alters the file after this call.
void WriterFixture::UseImage(const std::vector<uint8_t> &image)
{
    image_ = image;
    WriteBytes(TempFile(RAW_IMAGE_FILE), image_);
    // The program carries this image: the writer's check lets it through.
    fake::AddResource(fake::Module(), IMAGE_RESOURCE_TYPE, IDR_FLOPPY_IMAGE, MemberFrameFor(image_));
    AddDigestResources(image_);
}

RAW_IMAGE WriterFixture::HandedOverImage() const
{
    RAW_IMAGE handedOver = {};
    snprintf(handedOver.path, sizeof(handedOver.path), "%s", TempFile(RAW_IMAGE_FILE).c_str());
    // The length comes from image_, not from the file, so it stays the same when a test shortens
    // or extends the file.
    handedOver.size = static_cast<DWORD>(image_.size());
    return handedOver;
}

DWORD WriterFixture::RunWriter()
{
    // Kept in a member so that the pointer handed to the writer stays valid as long as the
    // fixture. The call runs on the test's own thread and returns when the writer is done.
    order_ = {dialog_, HandedOverImage()};
    return WriterThreadProc(&order_);
}

std::string WriterFixture::WriteCallName() const
{
    return platform_ == VER_PLATFORM_WIN32_NT ? "WriteFile" : "DeviceIoControl";
}

std::string WriterFixture::ReadBackCallName() const
{
    return platform_ == VER_PLATFORM_WIN32_NT ? fake::READ_VOLUME : fake::VWIN32_READ;
}

// With exactly empty, lines that begin with prefix are counted; otherwise prefix is ignored and
// the whole line has to match.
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
    // The vwin32 write line is also the beginning of the read line, which adds " read". Counting
    // by prefix would take read-backs for writes, hence the exact match.
    return platform_ == VER_PLATFORM_WIN32_NT ? CountCalls("WriteFile \\\\.\\A:", "")
                                              : CountCalls("", "DeviceIoControl \\\\.\\vwin32 6 28 28 same");
}

size_t WriterFixture::ReadBackCount() const
{
    return platform_ == VER_PLATFORM_WIN32_NT
               ? CountCalls("ReadFile \\\\.\\A:", "")
               : CountCalls("", "DeviceIoControl \\\\.\\vwin32 6 28 28 same read");
}

size_t WriterFixture::ImageReadCount() const
{
    // The drive is opened between the check and the copy.
    size_t count = 0;
    bool opened = false;
    for (const std::string &call : fake::Calls()) {
        // Once set, opened stays set. The prefix matches any device path, so it serves for the A:
        // volume and for vwin32 alike.
        opened = opened || call.rfind("CreateFileA \\\\.\\", 0) == 0;
        if (opened && call.rfind("ReadFile " + TempFile(RAW_IMAGE_FILE) + " ", 0) == 0)
            ++count;
    }
    return count;
}

std::vector<fake::Message> WriterFixture::MessagesTo(int control) const
{
    std::vector<fake::Message> found;
    for (const fake::Message &message : fake::Messages())
        if (message.target == control)
            found.push_back(message);
    return found;
}

std::vector<std::string> WriterFixture::MessageLines() const
{
    std::vector<std::string> lines;
    char head[32];
    for (const fake::Message &message : fake::Messages()) {
        if (message.message >= WM_APP)
            continue; // the writer's news to the dialog, carried out in the lines that follow
        // The message number is hexadecimal: target 1002 with WM_SETTEXT (12) gives "1002 C ". The
        // longest possible head, 21 characters, fits the buffer.
        std::snprintf(head, sizeof(head), "%d %X ", message.target, message.message);
        lines.push_back(head + message.text);
    }
    return lines;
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

// Always a full chunk without a bounds check, so k must be at most 44 for a 1,474,560-byte floppy.
std::vector<uint8_t> WriterFixture::FloppyChunk(const std::vector<uint8_t> &floppy, size_t k) const
{
    return std::vector<uint8_t>(floppy.begin() + k * CHUNK, floppy.begin() + (k + 1) * CHUNK);
}

std::vector<uint8_t> WriterFixture::ImageChunk(size_t k) const
{
    // The last chunk is cut at the image's end; k must still begin within the image.
    size_t end = std::min(image_.size(), (k + 1) * CHUNK);
    return std::vector<uint8_t>(image_.begin() + k * CHUNK, image_.begin() + end);
}

void WriterFixture::ExpectImageUpToChunk(size_t count) const
{
    std::vector<uint8_t> floppy = fake::Floppy();
    // Whole chunks are compared, so the first count chunks of the image must be full: a shorter
    // one differs in length and fails.
    for (size_t k = 0; k < 45; ++k) {
        if (k < count)
            EXPECT_TRUE(FloppyChunk(floppy, k) == ImageChunk(k)) << "chunk " << k;
        else
            EXPECT_TRUE(FloppyChunk(floppy, k) == std::vector<uint8_t>(CHUNK, EARLIER)) << "chunk " << k;
    }
}

// For 3 chunks the titles are 0%, 2% and 4%, then TITLE, and the bar shows 0, 2, 4 with no closing
// 100. chunks may be at most 45, the length of the table.
void WriterFixture::ExpectCancelledAfter(size_t chunks) const
{
    std::vector<std::string> titles;
    for (size_t k = 0; k < chunks; ++k)
        titles.push_back(Percent(FULL_IMAGE_PERCENTS[k]));
    titles.push_back(TITLE);
    EXPECT_EQ(titles, Titles());
    std::vector<int> bar(FULL_IMAGE_PERCENTS.begin(), FULL_IMAGE_PERCENTS.begin() + chunks);
    EXPECT_EQ(bar, BarPositions());
    EXPECT_EQ(CANCELLED, Status());
    EXPECT_TRUE(MessagesTo(IDC_ACTION).empty()) << "the writer leaves the button alone";
    EXPECT_EQ(0, fake::OpenHandleCount());
}

std::vector<size_t> ChunkRuns(std::initializer_list<std::pair<size_t, size_t>> runs)
{
    std::vector<size_t> chunks;
    // Both ends count, and runs may overlap: {0, 2}, {2, 4} gives 0, 1, 2, 2, 3, 4, for a chunk
    // shown twice.
    for (const auto &run : runs)
        for (size_t k = run.first; k <= run.second; ++k)
            chunks.push_back(k);
    return chunks;
}

void WriterFixture::ExpectFinished(const std::vector<size_t> &shown) const
{
    std::vector<std::string> titles;
    std::vector<int> bar;
    for (size_t k : shown) {
        titles.push_back(Percent(FULL_IMAGE_PERCENTS[k]));
        bar.push_back(FULL_IMAGE_PERCENTS[k]);
    }
    titles.push_back(TITLE);
    EXPECT_EQ(titles, Titles());
    // Only the bar reaches 100. The title's last percentage is that of the last chunk shown, 44 *
    // 100 / 45 = 97.
    bar.push_back(100);
    EXPECT_EQ(bar, BarPositions());
    EXPECT_EQ(CLOSE_BUTTON, ButtonText());
    EXPECT_EQ(STATE_FINISHED, g_dialogState);
}

std::vector<fake::Box> WriterFixture::AriBoxes() const
{
    std::vector<fake::Box> boxes = fake::Boxes();
    for (size_t i = 0; i < boxes.size(); ++i) {
        // Names the box in a failure message. The checks do not stop the loop, so the caller gets
        // the full list either way.
        SCOPED_TRACE("box " + std::to_string(i));
        EXPECT_EQ(MB_ABORTRETRYIGNORE | MB_ICONERROR, boxes[i].type);
        EXPECT_EQ("Bootable Floppy Creator Error", boxes[i].caption);
    }
    return boxes;
}
