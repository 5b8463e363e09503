#include "RunState.h"

std::atomic<LONG> g_dialogState(STATE_IDLE);
std::atomic<LONG> g_cancelRequested(0);
