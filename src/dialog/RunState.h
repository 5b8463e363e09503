// The dialog's state: idle, writing, or finished, as the button shows it
// (START, STOP, CLOSE). The dialog's own, read and written on its thread
// only.
#pragma once

#include <windows.h>

#define STATE_IDLE 0
#define STATE_WRITING 1
#define STATE_FINISHED 2

extern LONG g_dialogState;
