#include "Helpers.h"

int ShowErrorBox(DWORD errorCode, UINT buttons)
{
    char text[255] = {0};
    // Some texts hold %1-style inserts, and there is nothing to fill them from.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, errorCode, 0, text,
                   sizeof(text), NULL);
    // A text that did not fit may come back without its terminator.
    text[sizeof(text) - 1] = '\0';
    // No owner window: the dialog stays usable while the writer's box is up.
    return MessageBoxA(NULL, text, ERROR_BOX_CAPTION, buttons | MB_ICONERROR);
}
