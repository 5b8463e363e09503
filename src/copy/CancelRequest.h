// The copy's stop request: the dialog sets it (STOP, the end of the session),
// the writer thread reads it between chunks and sets it when the user aborts.
// Each access is one plain load or store; std::atomic only makes the sharing
// well defined.
#pragma once

#include <windows.h>

#include <atomic>

extern std::atomic<LONG> g_cancelRequested;
