#include "CreatorDlg.h"

#include <commctrl.h>

#include "../base/Helpers.h"
#include "../copy/CancelRequest.h"
#include "../copy/Progress.h"
#include "../copy/WriterLifetime.h"
#include "../image/TempFiles.h"
#include "RunState.h"
#include "resource.h"

#define WARNING_TEXT "WARNING! All existing data on floppy disk will be overwritten."
#define PROMPT_TEXT                                                                                          \
    "Please insert an empty floppy disk to the drive A:\r\n"                                                 \
    "and click 'Start' to begin bootable floppy disk creation."
#define NOTICE_TEXT "Copyright (c) 2026 Quorvel. All rights reserved."
#define WRITING_TEXT "Creation of Quorvel(c) floppy bootable disk is in progress..."
#define STOP_LABEL "STOP"
#define CLOSE_LABEL "CLOSE"
// How long the end of the session waits for the writer to finish its chunk
// and close the image; Windows and Wine start to press after about 5 s.
#define END_SESSION_WAIT 4000
// The writer's news, each carried out by the dialog procedure on the
// dialog's thread. WM_CHUNK_DONE: wParam is the percent. WM_COPY_ENDED:
// wParam is finished, lParam the status text.
#define WM_CHUNK_DONE (WM_APP + 1)
#define WM_COPY_ENDED (WM_APP + 2)

// The image that start-up unpacked, handed over at WM_INITDIALOG.
static RAW_IMAGE g_rawImage;

static void OnChunkDone(HWND dialog, LONG percent)
{
    char caption[64];
    FormatText(caption, sizeof(caption), "%d%% completed", (int)percent);
    SendMessageA(dialog, WM_SETTEXT, 0, (LPARAM)caption);
    SendMessageA(GetDlgItem(dialog, IDC_PROGRESS), PBM_SETPOS, (WPARAM)percent, 0);
}

static void OnCopyEnded(HWND dialog, const char *status, BOOL finished)
{
    if (finished) {
        SendMessageA(GetDlgItem(dialog, IDC_PROGRESS), PBM_SETPOS, 100, 0);
        SendMessageA(GetDlgItem(dialog, IDC_ACTION), WM_SETTEXT, 0, (LPARAM)CLOSE_LABEL);
        // Once the button reads CLOSE: a press does what the button says.
        g_dialogState = STATE_FINISHED;
    }
    SendMessageA(GetDlgItem(dialog, IDC_STATUS), WM_SETTEXT, 0, (LPARAM)status);
    SendMessageA(dialog, WM_SETTEXT, 0, (LPARAM)DIALOG_TITLE);
}

static void ShowWritingControls(HWND dialog)
{
    SendMessageA(GetDlgItem(dialog, IDC_STATUS), WM_SETTEXT, 0, (LPARAM)WRITING_TEXT);
    SendMessageA(GetDlgItem(dialog, IDC_ACTION), WM_SETTEXT, 0, (LPARAM)STOP_LABEL);
    ShowWindow(GetDlgItem(dialog, IDC_PROMPT), SW_HIDE);
    ShowWindow(GetDlgItem(dialog, IDC_PROGRESS), SW_SHOWNORMAL);
    SendMessageA(GetDlgItem(dialog, IDC_PROGRESS), PBM_SETRANGE, 0, MAKELPARAM(0, 100));
}

static void StartWriting(HWND dialog)
{
    // Cleared here, not by the writer, so that a STOP pressed while the writer
    // waits in a box about the drive is not lost.
    g_cancelRequested = 0;
    g_dialogState = STATE_WRITING;

    // The writer starts before the controls change, so that its check of the
    // image runs while they redraw. Its news is sent, and this thread takes
    // it only once it is back in its message loop.
    BOOL started = StartWriterThread(dialog, &g_rawImage);
    DWORD error = GetLastError();
    ShowWritingControls(dialog);
    if (!started) {
        ShowErrorBox(error, MB_OK);
        OnCopyEnded(dialog, CANCELLED_TEXT, FALSE);
    }
}

static void StopWriting(HWND dialog)
{
    SetDlgItemTextA(dialog, IDC_ACTION, CLOSE_LABEL);
    g_cancelRequested = 1;
    g_dialogState = STATE_FINISHED;
}

static void OnAction(HWND dialog)
{
    switch (g_dialogState) {
    case STATE_IDLE:
        StartWriting(dialog);
        break;
    case STATE_WRITING:
        StopWriting(dialog);
        break;
    default:
        EndDialog(dialog, IDC_ACTION);
        break;
    }
}

// An end of the session during the copy would leave a half-written floppy:
// the answer FALSE makes Windows ask the user.
static INT_PTR OnQueryEndSession(HWND dialog)
{
    SetWindowLongPtrA(dialog, DWLP_MSGRESULT, IsWriterRunning() ? FALSE : TRUE);
    return TRUE;
}

// The session ends whatever we answered. The writer is stopped and given a
// few seconds to close the image; then both temporary files go, as after
// CLOSE. A writer still in a box is given up: its image stays, the process
// ends with it.
static void OnEndSession(void)
{
    g_cancelRequested = 1;
    DWORD start = GetTickCount();
    DWORD waited = 0;
    while (waited < END_SESSION_WAIT && IsWriterRunning()) {
        // The dialog's own loop waits for this handler to return: the news
        // that the writer sends meanwhile is served here.
        WaitForWriterOrNews(END_SESSION_WAIT - waited);
        waited = GetTickCount() - start;
    }
    DeleteCreatedTempFiles();
}

INT_PTR CALLBACK CreatorDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        g_rawImage = *(const RAW_IMAGE *)lParam;
        SetDlgItemTextA(dialog, IDC_STATUS, WARNING_TEXT);
        SetDlgItemTextA(dialog, IDC_PROMPT, PROMPT_TEXT);
        SetDlgItemTextA(dialog, IDC_NOTICE, NOTICE_TEXT);
        SendMessageA(dialog, WM_SETTEXT, 0, (LPARAM)DIALOG_TITLE);
        return TRUE;

    case WM_COMMAND:
        // Esc arrives here as IDCANCEL and, like every other command, does nothing.
        if (LOWORD(wParam) == IDC_ACTION)
            OnAction(dialog);
        return TRUE;

    case WM_QUERYENDSESSION:
        return OnQueryEndSession(dialog);

    case WM_ENDSESSION:
        if (wParam)
            OnEndSession();
        return FALSE;

    case WM_CLOSE:
        // The close box carries no command; nobody reads the dialog's result.
        if (g_dialogState != STATE_WRITING)
            EndDialog(dialog, 0);
        return FALSE;

    case WM_CHUNK_DONE:
        OnChunkDone(dialog, (LONG)wParam);
        return TRUE;

    case WM_COPY_ENDED:
        OnCopyEnded(dialog, (const char *)lParam, (BOOL)wParam);
        return TRUE;

    default:
        return FALSE;
    }
}

// Sent, not posted: the writer goes on once the dialog shows its news, and
// the status text may live on the writer's stack.
void ShowChunkDone(HWND dialog, LONG percent)
{
    SendMessageA(dialog, WM_CHUNK_DONE, (WPARAM)percent, 0);
}

void ShowCopyEnded(HWND dialog, const char *status, BOOL finished)
{
    SendMessageA(dialog, WM_COPY_ENDED, (WPARAM)finished, (LPARAM)status);
}
