#include "WriterThread.h"

#include <string.h>

#include "../base/Helpers.h"
#include "../drive/FloppyDevice.h"
#include "../image/ImageCheck.h"
#include "CancelRequest.h"
#include "Progress.h"

#define SUCCESS_TEXT "Bootable Floppy Disk has been successfully created."
#define IGNORED_TEXT "Finished with %ld ignored error(s); the floppy disk may not be bootable."
#define LARGEST_IMAGE 0x7FFFFFFFu
#define MISMATCH_TEXT                                                                                        \
    "The data read back from the floppy disk differs from the data written. The disk may be damaged."
#define OTHER_MEDIA_TEXT "The disk in drive A: is not a 1.44 MB floppy disk."
#define FIXED_DISK_TEXT "Drive A: is a hard disk. Nothing has been written."

// The whole percent, rounded down. In 64 bits: done * 100 outgrows 32 bits
// from 42 MB on.
static LONG PercentDone(DWORD done, DWORD total)
{
    return (LONG)((ULONGLONG)done * 100 / total);
}

// What the user chose for a failed step: Retry repeats the step, Ignore goes
// on as if the step had succeeded, which is counted, and every other answer
// gives the run up: Esc and the close box, which Wine lets through, and 0
// from a box that could not be shown. Only a choice the user made lets the
// copy go on.
enum FailureAnswer { GIVE_UP, REPEAT, GO_ON };

// What the answers of one run added up to.
typedef struct ANSWER_TALLY {
    LONG ignored; // failures gone on from: the final status names them
    LONG retries; // while a box was up, another disk may have gone in
} ANSWER_TALLY;

static FailureAnswer CountAnswer(int answer, ANSWER_TALLY *tally)
{
    if (answer == IDRETRY) {
        ++tally->retries;
        return REPEAT;
    }
    if (answer == IDIGNORE) {
        ++tally->ignored;
        return GO_ON;
    }
    return GIVE_UP;
}

static FailureAnswer AskAboutFailure(ANSWER_TALLY *tally)
{
    return CountAnswer(ShowErrorBox(GetLastError(), MB_ABORTRETRYIGNORE), tally);
}

static FailureAnswer AskAboutText(const char *text, UINT buttons, ANSWER_TALLY *tally)
{
    return CountAnswer(MessageBoxA(NULL, text, ERROR_BOX_CAPTION, buttons | MB_ICONERROR), tally);
}

// Returns the size, or 0 after a box when the size cannot be copied.
static DWORD QueryImageSize(HANDLE image)
{
    DWORD high = 0;
    SetLastError(NO_ERROR);
    DWORD size = GetFileSize(image, &high);
    DWORD error = GetLastError();
    if (size == INVALID_FILE_SIZE && error != NO_ERROR) {
        ShowErrorBox(error, MB_OK);
        return 0;
    }
    if (high != 0 || size == 0 || size > LARGEST_IMAGE) {
        ShowErrorBox(ERROR_INVALID_DATA, MB_OK);
        return 0;
    }
    return size;
}

// Looks at the disk before the first chunk. FALSE ends the run as Abort at
// the drive's open does; after a STOP pressed while a box is up, the copy
// loop ends the run before its first chunk.
static BOOL CheckDisk(const FLOPPY_DEVICE *device, ANSWER_TALLY *tally)
{
    FailureAnswer answer = REPEAT;
    while (answer == REPEAT && g_cancelRequested == 0) {
        switch (QueryFloppyDisk(device)) {
        case DISK_FIXED:
            MessageBoxA(NULL, FIXED_DISK_TEXT, ERROR_BOX_CAPTION, MB_OK | MB_ICONERROR);
            return FALSE;
        case DISK_NOT_READY:
            answer = AskAboutFailure(tally);
            break;
        case DISK_OTHER_MEDIA:
            // No Ignore: going on would write a disk that is not a floppy,
            // such as a USB stick that took the letter A:.
            answer = AskAboutText(OTHER_MEDIA_TEXT, MB_RETRYCANCEL, tally);
            break;
        default:
            // A drive that cannot tell leaves it to the writes and the read-back.
            return TRUE;
        }
    }
    return answer != GIVE_UP;
}

// One run of the copy: its handles, its two chunk buffers, the answers so
// far, and the chunks whose failure the user ignored.
typedef struct COPY_RUN {
    HWND dialog; // where the news goes
    HANDLE image;
    FLOPPY_DEVICE device;
    BYTE *data;  // the chunk as the image holds it
    BYTE *check; // the chunk as the disk gives it back
    DWORD total; // the image's size in bytes
    ANSWER_TALLY answers;
    LONG answeredAtMismatch; // answers counted when the final check last differed
    BYTE *ignoredChunks;     // a bit for each chunk
} COPY_RUN;

static void MarkIgnoredChunk(COPY_RUN *run, DWORD chunk, BOOL ignored)
{
    BYTE bit = (BYTE)(1 << (chunk % 8));
    if (ignored)
        run->ignoredChunks[chunk / 8] |= bit;
    else
        run->ignoredChunks[chunk / 8] &= (BYTE)~bit;
}

static BOOL IsIgnoredChunk(const COPY_RUN *run, DWORD chunk)
{
    return (run->ignoredChunks[chunk / 8] >> (chunk % 8)) & 1;
}

// Reads a chunk of the image into the data buffer; *length receives its
// length in whole sectors. Returns GIVE_UP or GO_ON.
static FailureAnswer ReadImageChunk(COPY_RUN *run, DWORD chunk, DWORD *length)
{
    DWORD offset = chunk * CHUNK_SIZE;
    DWORD bytes = run->total - offset < CHUNK_SIZE ? run->total - offset : CHUNK_SIZE;
    *length = (bytes + SECTOR_SIZE - 1) & ~(DWORD)(SECTOR_SIZE - 1);

    // Each read at the chunk's own offset, so that a Retry after a short
    // read starts again at its first byte.
    DWORD bytesRead = 0;
    FailureAnswer answer = GO_ON;
    BOOL whole = FALSE;
    while (!(whole = ReadAtOffset(run->image, run->data, offset, bytes, &bytesRead)) &&
           (answer = AskAboutFailure(&run->answers)) == REPEAT)
        ;
    if (answer == GIVE_UP)
        return GIVE_UP;
    // Every write and every comparison uses bytes that passed here. A read
    // whose failure the user ignored is counted instead.
    if (whole && !CheckImageChunk(chunk, run->data, bytes))
        return GIVE_UP;
    // What a failed read did not deliver is written as zeros, never as bytes
    // of the previous chunk; a short last chunk is padded to whole sectors
    // the same way.
    memset(run->data + bytesRead, 0, *length - bytesRead);
    return GO_ON;
}

enum ReadBack { READ_BACK_EQUAL, READ_BACK_DIFFERS, READ_BACK_IGNORED, READ_BACK_GIVEN_UP };

// Reads the chunk at offset back from the disk until it arrives or the user
// decides otherwise, and compares it with the data buffer.
static ReadBack ReadBackChunk(COPY_RUN *run, DWORD offset, DWORD length)
{
    for (;;) {
        // Bytes unlike the written ones: a read that delivers nothing cannot pass.
        for (DWORD i = 0; i < length; ++i)
            run->check[i] = (BYTE)~run->data[i];
        if (ReadFloppyChunk(&run->device, run->check, offset, length))
            break;
        FailureAnswer answer = AskAboutFailure(&run->answers);
        if (answer == GIVE_UP)
            return READ_BACK_GIVEN_UP;
        if (answer == GO_ON)
            return READ_BACK_IGNORED;
    }
    return memcmp(run->check, run->data, length) == 0 ? READ_BACK_EQUAL : READ_BACK_DIFFERS;
}

// Writes the data buffer and reads it back until the disk holds it or the
// user decides otherwise; returns GIVE_UP or GO_ON. A write or read-back
// failure that the user ignored is counted once and not compared.
static FailureAnswer WriteAndVerifyChunk(COPY_RUN *run, DWORD offset, DWORD length)
{
    FailureAnswer answer = REPEAT;
    while (answer == REPEAT) {
        while (!WriteFloppyChunk(&run->device, run->data, offset, length))
            if ((answer = AskAboutFailure(&run->answers)) != REPEAT)
                return answer;
        switch (ReadBackChunk(run, offset, length)) {
        case READ_BACK_GIVEN_UP:
            return GIVE_UP;
        case READ_BACK_DIFFERS:
            // Retry writes the chunk again.
            answer = AskAboutText(MISMATCH_TEXT, MB_ABORTRETRYIGNORE, &run->answers);
            break;
        default:
            return GO_ON;
        }
    }
    return answer;
}

static FailureAnswer CopyChunk(COPY_RUN *run, DWORD chunk)
{
    LONG ignored = run->answers.ignored;
    DWORD length = 0;
    FailureAnswer answer = ReadImageChunk(run, chunk, &length);
    if (answer != GIVE_UP)
        answer = WriteAndVerifyChunk(run, chunk * CHUNK_SIZE, length);
    MarkIgnoredChunk(run, chunk, run->answers.ignored != ignored);
    return answer;
}

// Reads a chunk written earlier back from the disk and compares it with the
// image. A chunk that the image does not deliver whole cannot be compared.
static ReadBack RecheckChunk(COPY_RUN *run, DWORD chunk)
{
    LONG ignored = run->answers.ignored;
    DWORD length = 0;
    if (ReadImageChunk(run, chunk, &length) == GIVE_UP)
        return READ_BACK_GIVEN_UP;
    if (run->answers.ignored != ignored)
        return READ_BACK_IGNORED;
    return ReadBackChunk(run, chunk * CHUNK_SIZE, length);
}

// After a Retry at chunk current, the disk in the drive may be another one,
// or may have lost what it took: reads back the chunks before current, but
// for those whose failure is already counted, each with its percent in the
// title. At the first that differs the copy goes back to it (*next); a Retry
// here reads everything written so far again, from the first chunk. STOP
// leaves the rest to the copy loop.
static FailureAnswer CheckEarlierChunks(COPY_RUN *run, DWORD current, DWORD *next)
{
    DWORD end = current;
    DWORD chunk = 0;
    while (chunk < end && g_cancelRequested == 0) {
        if (IsIgnoredChunk(run, chunk)) {
            ++chunk;
            continue;
        }
        ShowChunkDone(run->dialog, PercentDone(chunk * CHUNK_SIZE, run->total));
        LONG retries = run->answers.retries;
        ReadBack result = RecheckChunk(run, chunk);
        if (result == READ_BACK_GIVEN_UP)
            return GIVE_UP;
        if (run->answers.retries != retries) {
            end = current + 1;
            chunk = 0;
        } else if (result == READ_BACK_DIFFERS) {
            *next = chunk;
            return GO_ON;
        } else {
            // An ignored failure is counted once: not read again.
            MarkIgnoredChunk(run, chunk, result == READ_BACK_IGNORED);
            ++chunk;
        }
    }
    return GO_ON;
}

// The first chunk whose failure was not ignored, or chunks if there is none.
static DWORD FirstCheckedChunk(const COPY_RUN *run, DWORD chunks)
{
    DWORD chunk = 0;
    while (chunk < chunks && IsIgnoredChunk(run, chunk))
        ++chunk;
    return chunk;
}

// A final check that differs again with no box answered since the last
// one: the drive keeps a chunk only for a while, and going round once more
// would not end. The user decides, as at a chunk that reads back wrong.
static FailureAnswer AskAboutLostDisk(COPY_RUN *run, DWORD chunk)
{
    FailureAnswer answer = REPEAT;
    if (run->answers.retries + run->answers.ignored == run->answeredAtMismatch) {
        answer = AskAboutText(MISMATCH_TEXT, MB_ABORTRETRYIGNORE, &run->answers);
        if (answer == GO_ON)
            MarkIgnoredChunk(run, chunk, TRUE);
    }
    run->answeredAtMismatch = run->answers.retries + run->answers.ignored;
    return answer;
}

// With no box up, a disk swapped between two chunks goes unnoticed by a
// drive that does not report the change. Once the last chunk is done, the
// first is read back once more: another disk, or one that lost it, sends
// the copy through the re-check after a Retry, from the first chunk. GO_ON:
// the disk holds what was written; REPEAT: the copy goes on at *next, which
// is chunks, the final check again, when the re-check found no difference.
static FailureAnswer CheckFinalDisk(COPY_RUN *run, DWORD chunks, DWORD *next)
{
    DWORD first = FirstCheckedChunk(run, chunks);
    if (first == chunks)
        return GO_ON;
    LONG retries = run->answers.retries;
    ReadBack result = RecheckChunk(run, first);
    if (result == READ_BACK_GIVEN_UP)
        return GIVE_UP;
    if (result == READ_BACK_IGNORED) {
        MarkIgnoredChunk(run, first, TRUE);
        return GO_ON;
    }
    if (result == READ_BACK_EQUAL && run->answers.retries == retries)
        return GO_ON;
    if (result == READ_BACK_DIFFERS) {
        FailureAnswer answer = AskAboutLostDisk(run, first);
        if (answer != REPEAT)
            return answer;
    }
    *next = chunks;
    return CheckEarlierChunks(run, chunks, next) == GIVE_UP ? GIVE_UP : REPEAT;
}

// Writes the chunks from the first to the last, then checks the disk once
// more until it holds them. The dialog cleared the request at START; a STOP
// pressed since then, while a box about the drive was up, ends the run
// before the first chunk.
static void CopyChunks(COPY_RUN *run)
{
    DWORD chunks = (run->total + CHUNK_SIZE - 1) / CHUNK_SIZE;
    DWORD chunk = 0;
    while (chunk <= chunks && g_cancelRequested == 0) {
        FailureAnswer answer = GO_ON;
        if (chunk == chunks) {
            answer = CheckFinalDisk(run, chunks, &chunk);
            if (answer == GO_ON)
                break;
        } else {
            LONG retries = run->answers.retries;
            answer = CopyChunk(run, chunk);
            if (answer == GIVE_UP) {
                g_cancelRequested = 1;
                break;
            }
            ShowChunkDone(run->dialog, PercentDone(chunk * CHUNK_SIZE, run->total));
            // A moment for the dialog between two chunks, to repaint and to
            // take a STOP before the next chunk holds the drive.
            WaitForSingleObject(GetCurrentThread(), 10);
            ++chunk;
            // After a Retry, another disk may be in the drive. Going back to a
            // chunk the disk lost shows its percent again: the user sees the
            // copy start over from there.
            if (run->answers.retries != retries)
                answer = CheckEarlierChunks(run, chunk - 1, &chunk);
        }
        if (answer == GIVE_UP)
            g_cancelRequested = 1;
    }
}

// Opens the raw image and checks it; the handle, or INVALID_HANDLE_VALUE
// after a box. Held open without sharing from here on, the file can no
// longer change: only the image that the program carries goes onto the
// floppy.
static HANDLE OpenCheckedImage(const RAW_IMAGE *raw, DWORD *total)
{
    HANDLE image = CreateFileA(raw->path, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (image == INVALID_HANDLE_VALUE) {
        ShowErrorBox(GetLastError(), MB_OK);
        return INVALID_HANDLE_VALUE;
    }
    *total = QueryImageSize(image);
    if (*total == 0 || !CheckImageFile(image, *total, raw->size)) {
        CloseHandle(image);
        return INVALID_HANDLE_VALUE;
    }
    return image;
}

// Opens drive A: until it is there or the user decides otherwise. FALSE
// after Abort; going on without a drive makes every write fail with its
// own box.
static BOOL OpenDrive(COPY_RUN *run)
{
    run->device = OpenFloppyDevice();
    FailureAnswer answer = GO_ON;
    while (run->device.handle == INVALID_HANDLE_VALUE && (answer = AskAboutFailure(&run->answers)) == REPEAT)
        run->device = OpenFloppyDevice();
    return answer != GIVE_UP;
}

// Windows 95/98/Me take direct writes on a locked volume only: Retry asks
// again, Ignore goes on unlocked. FALSE after Abort.
static BOOL LockDrive(COPY_RUN *run)
{
    FailureAnswer answer = GO_ON;
    while (!LockFloppyDevice(&run->device) && (answer = AskAboutFailure(&run->answers)) == REPEAT)
        ;
    return answer != GIVE_UP;
}

// The copy's memory: the chunk and its read-back, page-aligned, as
// unbuffered transfers need, and off the thread's 64 KiB stack; behind them
// a bit for each of the image's chunks. FALSE after a box.
static BOOL AllocateRun(COPY_RUN *run)
{
    DWORD chunks = (run->total + CHUNK_SIZE - 1) / CHUNK_SIZE;
    BYTE *block = (BYTE *)VirtualAlloc(NULL, 2 * CHUNK_SIZE + (chunks + 7) / 8, MEM_COMMIT | MEM_RESERVE,
                                       PAGE_READWRITE);
    if (block == NULL) {
        ShowErrorBox(GetLastError(), MB_OK);
        return FALSE;
    }
    run->data = block;
    run->check = block + CHUNK_SIZE;
    run->ignoredChunks = block + 2 * CHUNK_SIZE;
    return TRUE;
}

// The copy itself. 0 when it ended before the first chunk.
static DWORD CopyImage(const WRITER_ORDER *order)
{
    COPY_RUN run;
    memset(&run, 0, sizeof(run));
    run.dialog = order->dialog;
    run.answeredAtMismatch = -1;

    run.image = OpenCheckedImage(&order->image, &run.total);
    if (run.image == INVALID_HANDLE_VALUE)
        return 0;
    DWORD result = 0;
    if (AllocateRun(&run)) {
        if (OpenDrive(&run) && LockDrive(&run) && CheckDisk(&run.device, &run.answers)) {
            CopyChunks(&run);
            result = 1;
        }
        CloseFloppyDevice(&run.device);
        VirtualFree(run.data, 0, MEM_RELEASE);
    }
    CloseHandle(run.image);
    if (result == 0)
        return 0;

    char status[96];
    BOOL finished = g_cancelRequested == 0;
    if (!finished)
        FormatText(status, sizeof(status), "%s", CANCELLED_TEXT);
    else if (run.answers.ignored == 0)
        FormatText(status, sizeof(status), "%s", SUCCESS_TEXT);
    else
        FormatText(status, sizeof(status), IGNORED_TEXT, (long)run.answers.ignored);
    ShowCopyEnded(run.dialog, status, finished);
    return 1;
}

DWORD WINAPI WriterThreadProc(LPVOID parameter)
{
    const WRITER_ORDER *order = (const WRITER_ORDER *)parameter;
    DWORD result = CopyImage(order);
    // Ended before the first chunk: the box has told why, and nothing is in
    // progress any more. The button stays STOP, as after an Abort.
    if (result == 0)
        ShowCopyEnded(order->dialog, CANCELLED_TEXT, FALSE);
    return result;
}
