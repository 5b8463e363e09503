#include "RunState.h"

LONG g_dialogState = STATE_IDLE;
