// The two words that the dialog and the writer thread share. Each access is
// one plain load or store; std::atomic only makes the sharing well defined.
#pragma once

#include <windows.h>

#include <atomic>

#define STATE_IDLE 0
#define STATE_WRITING 1
#define STATE_FINISHED 2

extern std::atomic<LONG> g_dialogState;
extern std::atomic<LONG> g_cancelRequested;
