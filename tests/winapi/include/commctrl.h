// Stand-in for the common controls that the program uses.
#pragma once

#include <windows.h>

#define PROGRESS_CLASSA "msctls_progress32"
#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)

#ifdef __cplusplus
extern "C" {
#endif
void WINAPI InitCommonControls(void);
#ifdef __cplusplus
}
#endif
