/*
 * Defines the one stop flag; the copy loops run while it is 0.
 */
#include "CancelRequest.h"

std::atomic<LONG> g_cancelRequested(0);
