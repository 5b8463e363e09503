// The dialog's state: idle, writing, or finished. The copy's stop request
// beside it belongs to the copy.
#pragma once

#include <windows.h>

#include <atomic>

#include "../copy/CancelRequest.h"

#define STATE_IDLE 0
#define STATE_WRITING 1
#define STATE_FINISHED 2

extern std::atomic<LONG> g_dialogState;
