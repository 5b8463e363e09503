#include "WriterLifetime.h"

#include "WriterThread.h"

// The writer's stack: its chunk buffers are allocated apart.
#define WRITER_STACK_SIZE 0xFFFF

static HANDLE g_writerThread = NULL;
// What the writer was given: it lives as long as the thread.
static WRITER_ORDER g_order;

BOOL StartWriterThread(HWND dialog, const RAW_IMAGE *image)
{
    g_order.dialog = dialog;
    g_order.image = *image;
    DWORD threadId = 0;
    g_writerThread = CreateThread(NULL, WRITER_STACK_SIZE, WriterThreadProc, &g_order, 0, &threadId);
    return g_writerThread != NULL;
}

BOOL IsWriterRunning(void)
{
    return g_writerThread != NULL && WaitForSingleObject(g_writerThread, 0) == WAIT_TIMEOUT;
}

void WaitForWriterOrNews(DWORD timeout)
{
    MSG message;
    MsgWaitForMultipleObjects(1, &g_writerThread, FALSE, timeout, QS_SENDMESSAGE);
    PeekMessageA(&message, NULL, 0, 0, PM_NOREMOVE);
}

void WaitForWriterThread(void)
{
    if (g_writerThread == NULL)
        return;
    WaitForSingleObject(g_writerThread, INFINITE);
    CloseHandle(g_writerThread);
    g_writerThread = NULL;
}
