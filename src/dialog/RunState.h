// The word that the dialog and the writer thread share: the dialog sets it at
// STOP, the writer reads it between chunks. Each access is one plain load or
// store; std::atomic only makes the sharing well defined.
#pragma once

#include <windows.h>

#include <atomic>

extern std::atomic<LONG> g_cancelRequested;
