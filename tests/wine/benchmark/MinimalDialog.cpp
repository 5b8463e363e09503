// Benchmark reference: the smallest dialog program we can start the same way
// as the product, one button (id 1000) that closes it.
#include <windows.h>

#include <string.h>

static INT_PTR CALLBACK MinimalProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    (void)lParam;
    if (message == WM_INITDIALOG)
        return TRUE;
    if ((message == WM_COMMAND && LOWORD(wParam) == 1000) || message == WM_CLOSE) {
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand)
{
    (void)previous;
    (void)commandLine;
    (void)showCommand;
    // A template in memory: DLGTEMPLATE, no menu, class or font, then one button.
    static WORD block[64];
    memset(block, 0, sizeof(block));
    DLGTEMPLATE *dialog = (DLGTEMPLATE *)block;
    dialog->style = WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    dialog->cdit = 1;
    dialog->cx = 120;
    dialog->cy = 40;
    WORD *at = (WORD *)(dialog + 1);
    *at++ = 0; // menu
    *at++ = 0; // class
    for (const char *title = "Minimal"; *title; ++title)
        *at++ = (WORD)*title;
    *at++ = 0;
    at = (WORD *)(((ULONG_PTR)at + 3) & ~(ULONG_PTR)3);
    DLGITEMTEMPLATE *item = (DLGITEMTEMPLATE *)at;
    item->style = WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON;
    item->x = 10;
    item->y = 10;
    item->cx = 100;
    item->cy = 20;
    item->id = 1000;
    at = (WORD *)(item + 1);
    *at++ = 0xFFFF;
    *at++ = 0x0080; // button
    *at++ = 'O';
    *at++ = 'K';
    *at++ = 0;
    *at++ = 0; // no creation data
    DialogBoxIndirectParamA(instance, dialog, NULL, MinimalProc, 0);
    return 0;
}
