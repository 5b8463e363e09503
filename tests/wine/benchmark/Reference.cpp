// Benchmark reference: the product's dialog template, manifest and common
// controls, without the image and without unpacking it. START does the
// writer's visible work and nothing else: the 45 titles, bar positions and
// pauses of 10 ms. With "write" on the command line each chunk is also
// written to drive A: the way the product opens and writes it, with no
// read-back; with "verify-after" as well, the 45 chunks are then read back
// in one pass after the last one.
#include <windows.h>
#include <commctrl.h>

#include <stdio.h>
#include <string.h>

#include "resource.h"

#define CHUNK 32768
#define CHUNKS 45
#define WRITING "Creation of Quorvel(c) floppy bootable disk is in progress..."
#define DONE "Bootable Floppy Disk has been successfully created."
#define TITLE "Quorvel(c) Bootable Floppy Creator"

static BOOL g_write = FALSE;
static BOOL g_verifyAfter = FALSE;

static DWORD WINAPI ReferenceThread(LPVOID parameter)
{
    HWND dialog = (HWND)parameter;
    HANDLE drive = INVALID_HANDLE_VALUE;
    BYTE *buffer = (BYTE *)VirtualAlloc(NULL, CHUNK, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (g_write)
        drive = CreateFileA("\\\\.\\A:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            NULL, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, NULL);
    char caption[64];
    for (int k = 0; k < CHUNKS; ++k) {
        if (drive != INVALID_HANDLE_VALUE) {
            memset(buffer, 0x40 + k, CHUNK);
            DWORD written = 0;
            SetFilePointer(drive, k * CHUNK, NULL, FILE_BEGIN);
            WriteFile(drive, buffer, CHUNK, &written, NULL);
        }
        int percent = 100 * k / CHUNKS;
        snprintf(caption, sizeof(caption), "%d%% completed", percent);
        SendMessageA(dialog, WM_SETTEXT, 0, (LPARAM)caption);
        SendMessageA(GetDlgItem(dialog, IDC_PROGRESS), PBM_SETPOS, (WPARAM)percent, 0);
        WaitForSingleObject(GetCurrentThread(), 10);
    }
    for (int k = 0; g_verifyAfter && drive != INVALID_HANDLE_VALUE && k < CHUNKS; ++k) {
        DWORD read = 0;
        SetFilePointer(drive, k * CHUNK, NULL, FILE_BEGIN);
        ReadFile(drive, buffer, CHUNK, &read, NULL);
    }
    if (drive != INVALID_HANDLE_VALUE)
        CloseHandle(drive);
    VirtualFree(buffer, 0, MEM_RELEASE);
    SendMessageA(GetDlgItem(dialog, IDC_PROGRESS), PBM_SETPOS, 100, 0);
    SendMessageA(GetDlgItem(dialog, IDC_ACTION), WM_SETTEXT, 0, (LPARAM) "CLOSE");
    SendMessageA(GetDlgItem(dialog, IDC_STATUS), WM_SETTEXT, 0, (LPARAM)DONE);
    SendMessageA(dialog, WM_SETTEXT, 0, (LPARAM)TITLE);
    return 0;
}

static INT_PTR CALLBACK ReferenceProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    (void)lParam;
    static HANDLE thread = NULL;
    if (message == WM_INITDIALOG) {
        SendMessageA(dialog, WM_SETTEXT, 0, (LPARAM)TITLE);
        return TRUE;
    }
    if (message == WM_COMMAND && LOWORD(wParam) == IDC_ACTION) {
        if (thread == NULL) {
            SetDlgItemTextA(dialog, IDC_STATUS, WRITING);
            ShowWindow(GetDlgItem(dialog, IDC_PROMPT), SW_HIDE);
            ShowWindow(GetDlgItem(dialog, IDC_PROGRESS), SW_SHOWNORMAL);
            SendMessageA(GetDlgItem(dialog, IDC_PROGRESS), PBM_SETRANGE, 0, MAKELPARAM(0, 100));
            DWORD id = 0;
            thread = CreateThread(NULL, 0xFFFF, ReferenceThread, dialog, 0, &id);
        } else if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) {
            CloseHandle(thread);
            EndDialog(dialog, IDC_ACTION);
        }
        return TRUE;
    }
    if (message == WM_CLOSE) {
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand)
{
    (void)previous;
    (void)showCommand;
    g_write = strstr(commandLine, "write") != NULL;
    g_verifyAfter = strstr(commandLine, "verify-after") != NULL;
    InitCommonControls();
    DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_CREATOR), NULL, ReferenceProc, 0);
    return 0;
}
