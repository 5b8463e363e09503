/*
 * Starts the dialog idle, so the button's first press begins the copy.
 */
#include "RunState.h"

std::atomic<LONG> g_dialogState(STATE_IDLE);
