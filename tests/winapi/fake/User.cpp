// Windows and controls, modal dialogs, message boxes and the common controls.
#include "FakeState.h"

#include <commctrl.h>

#include <chrono>
#include <cstring>
#include <deque>

namespace fake
{

// A message sent to a window of another thread, waiting to be served there.
struct SentMessage {
    FakeWindow *window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    // Set under g_sentMutex after the result, so a sender that sees it true can read the result.
    bool done = false;
};

// Each thread's queue of messages sent to it. Its own lock, never held while
// a message is served, so that the fake's lock is free meanwhile.
static std::mutex g_sentMutex;
// One condition serves all threads, hence notify_all: a single wake-up could reach a thread that
// has nothing to do with the message.
static std::condition_variable g_sentChanged;
// The entries are shared because the sender still reads the result after the serving thread has
// taken the message off the queue.
static std::map<std::thread::id, std::deque<std::shared_ptr<SentMessage>>> g_sent;
// Each thread's queue of messages posted to its windows, under the same lock:
// only the dialog's loop takes them, after what was sent.
static std::map<std::thread::id, std::deque<std::shared_ptr<SentMessage>>> g_posted;

// Compares addresses without following the handle, so null or an unknown handle simply gives
// nullptr. A destroyed window is still found, since it stays in the list until ResetUser. Callers
// such as EndDialog already hold the fake's lock, which therefore has to allow the same thread to
// take it twice.
static FakeWindow *Window(HWND window)
{
    Lock lock(S().mutex);
    for (const auto &owned : S().windows)
        if (owned.get() == window)
            return owned.get();
    return nullptr;
}

void ResetUser()
{
    Lock lock(S().mutex);
    S().answers.clear();
    S().boxHandler = nullptr;
    S().boxes.clear();
    // Frees the windows themselves, so every HWND handed out before is dangling from here on.
    S().windows.clear();
    S().messages.clear();
    S().messageHook = nullptr;
    S().dialogControls.clear();
    S().dialogScript = nullptr;
    S().dialogCreateFails = false;
    S().commonControls = 0;
    // Both locks are held here, the fake's first. The other functions let go of one before taking
    // the other; code that nests them must keep this order or it can deadlock.
    std::lock_guard<std::mutex> sentLock(g_sentMutex);
    g_sent.clear();
    g_posted.clear();
}

// The calling thread becomes the owner of the dialog and its controls, which decides where Send
// and PostMessageA have their messages served. The dialog keeps plain pointers to its children;
// the state owns them all.
HWND CreateDialogWindow(const std::vector<int> &controlIds, DLGPROC proc)
{
    Lock lock(S().mutex);
    S().windows.push_back(std::make_unique<FakeWindow>());
    FakeWindow *dialog = S().windows.back().get();
    dialog->proc = proc;
    dialog->owner = std::this_thread::get_id();
    for (int id : controlIds) {
        // Each window is allocated on its own, so the pointers in dialog and children stay good
        // when the vector grows.
        S().windows.push_back(std::make_unique<FakeWindow>());
        FakeWindow *control = S().windows.back().get();
        control->id = id;
        control->parent = dialog;
        control->owner = dialog->owner;
        dialog->children.push_back(control);
    }
    return dialog;
}

// Follows the handle directly, like the other readers below, so it must be a window made since the
// last reset. After DialogBoxParamA has returned it still works, because the window is only marked
// destroyed.
std::string WindowText(HWND window)
{
    Lock lock(S().mutex);
    return window->text;
}

bool IsVisible(HWND window)
{
    Lock lock(S().mutex);
    return window->visible;
}

void SetVisible(HWND window, bool visible)
{
    Lock lock(S().mutex);
    window->visible = visible;
}

int ProgressPos(HWND window)
{
    Lock lock(S().mutex);
    return window->pos;
}

int ProgressRangeMin(HWND window)
{
    Lock lock(S().mutex);
    return window->rangeMin;
}

int ProgressRangeMax(HWND window)
{
    Lock lock(S().mutex);
    return window->rangeMax;
}

bool DialogEnded(HWND dialog)
{
    Lock lock(S().mutex);
    return dialog->ended;
}

INT_PTR DialogResult(HWND dialog)
{
    Lock lock(S().mutex);
    return dialog->result;
}

LONG_PTR MessageResult(HWND dialog)
{
    Lock lock(S().mutex);
    return dialog->messageResult;
}

std::vector<Message> Messages()
{
    Lock lock(S().mutex);
    return S().messages;
}

void SetMessageHook(std::function<void(const Message &message)> hook)
{
    Lock lock(S().mutex);
    S().messageHook = std::move(hook);
}

// Stays in force for each later DialogBoxParamA until it is replaced or reset. The script plays
// the user: it runs after WM_INITDIALOG, and the dialog closes when it returns.
void SetDialogScript(const std::vector<int> &controlIds, std::function<void(HWND, DLGPROC)> script)
{
    Lock lock(S().mutex);
    S().dialogControls = controlIds;
    S().dialogScript = std::move(script);
}

void SetDialogCreateFails(bool fails)
{
    Lock lock(S().mutex);
    S().dialogCreateFails = fails;
}

int CommonControlsInitialised()
{
    Lock lock(S().mutex);
    return S().commonControls;
}

// Adds to the answers still waiting. They are used up front first, one per box, and go before
// fault rules and the box handler.
void QueueAnswers(const std::vector<int> &answers)
{
    Lock lock(S().mutex);
    S().answers.insert(S().answers.end(), answers.begin(), answers.end());
}

void SetBoxHandler(std::function<int(const Box &box)> handler)
{
    Lock lock(S().mutex);
    S().boxHandler = std::move(handler);
}

std::vector<Box> Boxes()
{
    Lock lock(S().mutex);
    return S().boxes;
}

} // namespace fake

using namespace fake;

extern "C" void WINAPI InitCommonControls(void)
{
    Log("InitCommonControls");
    Lock lock(S().mutex);
    ++S().commonControls;
}

// Runs the whole life of a modal dialog on the calling thread: creates the windows, sends
// WM_INITDIALOG, runs the script and marks everything destroyed. The result is the one given to
// EndDialog, or -1 when creation is set to fail or nobody ended the dialog.
extern "C" INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc,
                                          LPARAM initParam)
{
    // The template is logged as a number, so MAKEINTRESOURCEA(101) appears as 101.
    Log("DialogBoxParamA " + std::to_string(instance->index) + " " +
        std::to_string(reinterpret_cast<UINT_PTR>(templateName)) + (owner ? " owner" : "") + " " +
        std::to_string(initParam));
    std::vector<int> controls;
    std::function<void(HWND, DLGPROC)> script;
    {
        // The script is copied and runs without the lock, since it may wait for other threads that
        // need the fake.
        Lock lock(S().mutex);
        if (S().dialogCreateFails) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return -1;
        }
        controls = S().dialogControls;
        script = S().dialogScript;
    }
    HWND dialog = CreateDialogWindow(controls, proc);
    // Calls the procedure directly and not through Deliver, so WM_INITDIALOG does not appear in
    // Messages and does not reach the message hook.
    proc(dialog, WM_INITDIALOG, 0, initParam);
    if (script)
        script(dialog, proc);
    Lock lock(S().mutex);
    // From here on Send and PostMessageA turn the windows down, and Deliver drops what was queued
    // before.
    dialog->destroyed = true;
    for (FakeWindow *control : dialog->children)
        control->destroyed = true;
    return dialog->ended ? dialog->result : -1;
}

// Only records the end and the result. The script and the procedure run on, and a second call
// replaces the result.
extern "C" BOOL WINAPI EndDialog(HWND dialog, INT_PTR result)
{
    Log("EndDialog " + std::to_string(result));
    Lock lock(S().mutex);
    FakeWindow *window = Window(dialog);
    if (!window)
        return FALSE;
    window->ended = true;
    window->result = result;
    return TRUE;
}

extern "C" HWND WINAPI GetDlgItem(HWND dialog, int id)
{
    Lock lock(S().mutex);
    FakeWindow *window = Window(dialog);
    if (window)
        for (FakeWindow *child : window->children)
            if (child->id == id)
                return child;
    return nullptr;
}

// What a control does by itself when no procedure has handled the message. The caller holds the
// fake's lock.
static void Apply(FakeWindow *window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SETTEXT:
        // Copies the text, so the sender's buffer is needed only until delivery.
        window->text = reinterpret_cast<const char *>(lParam);
        break;
    case PBM_SETPOS:
        window->pos = static_cast<int>(wParam);
        break;
    case PBM_SETRANGE:
        // Both limits travel in one value: MAKELPARAM(0, 100) is 0x640000, which gives a minimum
        // of 0 and a maximum of 100.
        window->rangeMin = LOWORD(lParam);
        window->rangeMax = HIWORD(lParam);
        break;
    default:
        break;
    }
}

// The window's procedure, then what the window does itself, on the thread
// that serves the message.
static LRESULT Deliver(FakeWindow *target, UINT message, WPARAM wParam, LPARAM lParam, bool crossThread)
{
    // The text is copied into the record because the pointer may be gone by the time a test reads
    // the log.
    Message arrived{0, message, wParam, message == WM_SETTEXT ? reinterpret_cast<const char *>(lParam) : "",
                    crossThread};
    DLGPROC proc;
    std::function<void(const Message &)> hook;
    {
        Lock lock(S().mutex);
        // Checked again although Send has looked already: the dialog may have closed while the
        // message waited in the queue.
        if (target->destroyed)
            return 0;
        arrived.target = target->id;
        S().messages.push_back(arrived);
        proc = target->proc;
        hook = S().messageHook;
    }
    // The hook comes before the procedure and sees the window as it was before the message. Both
    // run unlocked, so they may send messages themselves or wait for another thread.
    if (hook)
        hook(arrived);
    // A nonzero answer means that the procedure handled the message, and the window's own action
    // is skipped.
    if (proc && proc(target, message, wParam, lParam))
        return 0;
    Lock lock(S().mutex);
    Apply(target, message, wParam, lParam);
    return message == WM_SETTEXT ? TRUE : 0;
}

// Serves the first message sent to the calling thread, if there is one.
static bool ServeOne(std::unique_lock<std::mutex> &lock)
{
    auto found = g_sent.find(std::this_thread::get_id());
    if (found == g_sent.end() || found->second.empty())
        return false;
    std::shared_ptr<SentMessage> sent = found->second.front();
    // Taken off before delivery: the procedure may send a message in turn, and the nested ServeOne
    // would otherwise serve this one again.
    found->second.pop_front();
    // The caller's lock is released around Deliver because a nested Send locks g_sentMutex, which
    // one thread cannot take twice. The queue may have changed by the time it is locked again.
    lock.unlock();
    LRESULT result = Deliver(sent->window, sent->message, sent->wParam, sent->lParam, true);
    lock.lock();
    sent->result = result;
    sent->done = true;
    g_sentChanged.notify_all();
    return true;
}

// Takes the first message posted to the calling thread's windows, if any.
static bool ServePosted(std::unique_lock<std::mutex> &lock)
{
    auto found = g_posted.find(std::this_thread::get_id());
    if (found == g_posted.end() || found->second.empty())
        return false;
    std::shared_ptr<SentMessage> posted = found->second.front();
    found->second.pop_front();
    lock.unlock();
    // The poster has gone on long since: for the window it comes from elsewhere.
    Deliver(posted->window, posted->message, posted->wParam, posted->lParam, true);
    lock.lock();
    return true;
}

// Looks at sent messages only; a posted one does not end MsgWaitForMultipleObjects.
static bool HasSentMessage()
{
    std::lock_guard<std::mutex> lock(g_sentMutex);
    auto found = g_sent.find(std::this_thread::get_id());
    return found != g_sent.end() && !found->second.empty();
}

// Delivers at once on the window's own thread; from another thread, queues
// the message there and waits until it is served, serving meanwhile what is
// sent to this thread, as Windows does.
static LRESULT Send(FakeWindow *target, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::thread::id owner;
    {
        Lock lock(S().mutex);
        if (target->destroyed)
            return 0;
        owner = target->owner;
    }
    // A queue would never be served here, as the thread would be waiting for itself.
    if (owner == std::this_thread::get_id())
        return Deliver(target, message, wParam, lParam, false);
    auto sent = std::make_shared<SentMessage>(SentMessage{target, message, wParam, lParam});
    std::unique_lock<std::mutex> lock(g_sentMutex);
    g_sent[owner].push_back(sent);
    g_sentChanged.notify_all();
    // Serving while waiting keeps two threads that send to each other from blocking for ever. The
    // wait has no time limit: the owner has to reach RunMessageLoop, PeekMessageA or a Send of its
    // own.
    while (!sent->done)
        if (!ServeOne(lock))
            g_sentChanged.wait(lock);
    return sent->result;
}

// Each round serves everything sent, asks done, then delivers at most one posted message. So done
// is asked again after every posted message, and the time limit counts only when none is waiting.
// Even with a timeout of 0, done is asked once. Returns false when time runs out.
bool fake::RunMessageLoop(std::function<bool()> done, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(g_sentMutex);
    for (;;) {
        while (ServeOne(lock))
            ;
        // done runs unlocked, since it may call the fake or send messages.
        lock.unlock();
        bool finished = done();
        lock.lock();
        if (finished)
            return true;
        if (ServePosted(lock))
            continue;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // Wakes every millisecond even without a message, because what done looks at can change
        // without a notification.
        g_sentChanged.wait_for(lock, std::chrono::milliseconds(1));
    }
}

// Queues the message for the window's thread, whichever thread posts it, and
// returns at once; the dialog's loop delivers it later (RunMessageLoop).
extern "C" BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    FakeWindow *target = Window(window);
    Log("PostMessageA " + std::string(target ? std::to_string(target->id) : "none") + " " + Hex(message));
    std::thread::id owner;
    {
        Lock lock(S().mutex);
        if (!target || target->destroyed) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        owner = target->owner;
    }
    std::lock_guard<std::mutex> lock(g_sentMutex);
    // The parameters are kept as they are: a pointer in lParam must stay valid until the message
    // is delivered.
    g_posted[owner].push_back(std::make_shared<SentMessage>(SentMessage{target, message, wParam, lParam}));
    g_sentChanged.notify_all();
    return TRUE;
}

extern "C" BOOL WINAPI SetDlgItemTextA(HWND dialog, int id, LPCSTR text)
{
    Log("SetDlgItemTextA " + std::to_string(id));
    FakeWindow *control = GetDlgItem(dialog, id);
    if (!control)
        return FALSE;
    // Deliver answers TRUE for a text that was set and 0 when the procedure handled the message or
    // the control is destroyed.
    return Send(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

extern "C" LRESULT WINAPI SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    FakeWindow *target = Window(window);
    Log("SendMessageA " + std::string(target ? std::to_string(target->id) : "none") + " " + Hex(message));
    if (!target)
        return 0;
    return Send(target, message, wParam, lParam);
}

// Returns whether the window was visible before, not whether the call succeeded. Any command other
// than SW_HIDE shows it.
extern "C" BOOL WINAPI ShowWindow(HWND window, int command)
{
    Lock lock(S().mutex);
    FakeWindow *target = Window(window);
    Log("ShowWindow " + std::string(target ? std::to_string(target->id) : "none") + " " +
        std::to_string(command));
    if (!target)
        return FALSE;
    bool was = target->visible;
    target->visible = command != SW_HIDE;
    return was;
}

// The answer comes from the queue, then from a fault rule, then from the handler, and is IDOK if
// there is none. Decide counts only boxes that find the queue empty: after two queued answers, the
// third box is call 1 for a rule.
extern "C" int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    Log("MessageBoxA " + Hex(type));
    Box box{text ? text : "", caption ? caption : "", type, owner == nullptr};
    std::function<int(const Box &)> handler;
    {
        Lock lock(S().mutex);
        S().boxes.push_back(box);
        if (!S().answers.empty()) {
            int answer = S().answers.front();
            S().answers.erase(S().answers.begin());
            return answer;
        }
        handler = S().boxHandler;
    }
    Fault fault = Decide("MessageBoxA");
    if (fault.fail) {
        SetLastError(fault.error);
        return 0;
    }
    return handler ? handler(box) : IDOK;
}

// Keeps one slot per window, DWLP_MSGRESULT, which MessageResult reads back. Any other index sets
// ERROR_INVALID_PARAMETER.
extern "C" LONG_PTR WINAPI SetWindowLongPtrA(HWND window, int index, LONG_PTR value)
{
    Lock lock(S().mutex);
    FakeWindow *target = Window(window);
    Log("SetWindowLongPtrA " + std::string(target ? std::to_string(target->id) : "none") + " " +
        std::to_string(index) + " " + std::to_string(value));
    if (!target || index != DWLP_MSGRESULT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    LONG_PTR previous = target->messageResult;
    target->messageResult = value;
    return previous;
}

// Comes back when the handle is signalled or, with QS_SENDMESSAGE, when a
// message sent by another thread waits; serves nothing itself.
extern "C" DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll,
                                                  DWORD milliseconds, DWORD wakeMask)
{
    Log("MsgWaitForMultipleObjects " + std::to_string(count) + (waitAll ? " all " : " ") + Hex(wakeMask));
    if (count != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::shared_ptr<ThreadState> thread;
    {
        Lock lock(S().mutex);
        FakeHandle *handle = Find(handles[0]);
        // The copy keeps the thread's state alive during the wait, even if the handle is closed
        // meanwhile.
        if (handle)
            thread = handle->thread;
    }
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // A waiting message is reported as one past the last handle, here 1, and goes before a
        // thread that has finished.
        if ((wakeMask & QS_SENDMESSAGE) && HasSentMessage())
            return WAIT_OBJECT_0 + count;
        {
            std::unique_lock<std::mutex> lock(thread->mutex);
            // Waits in steps of a millisecond, since the message queue and the thread's end have
            // separate conditions and one wait cannot cover both.
            if (thread->finished.wait_for(lock, std::chrono::milliseconds(1), [&] { return thread->done; }))
                return WAIT_OBJECT_0;
        }
        // Tested last, so a timeout of 0 still looks once at the messages and the thread.
        if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= end)
            return WAIT_TIMEOUT;
    }
}

// The messages that other threads sent to this thread are served, as Windows
// does inside PeekMessage; a posted one is only looked at (PM_NOREMOVE), or
// taken off the queue undelivered.
extern "C" BOOL WINAPI PeekMessageA(LPMSG message, HWND window, UINT first, UINT last, UINT remove)
{
    // The window and the range of messages are logged but do not filter what is found.
    Log("PeekMessageA " + Hex(remove) + (window ? " window" : "") + " " + std::to_string(first) + " " +
        std::to_string(last));
    std::unique_lock<std::mutex> lock(g_sentMutex);
    while (ServeOne(lock))
        ;
    // Clears the fields that are not filled below, the time and the point, and the whole structure
    // when nothing is posted.
    std::memset(message, 0, sizeof(*message));
    auto found = g_posted.find(std::this_thread::get_id());
    if (found == g_posted.end() || found->second.empty())
        return FALSE;
    const SentMessage &posted = *found->second.front();
    message->hwnd = posted.window;
    message->message = posted.message;
    message->wParam = posted.wParam;
    message->lParam = posted.lParam;
    // Comes after the copying, because posted refers into the queue entry that this removes.
    if (remove & PM_REMOVE)
        found->second.pop_front();
    return TRUE;
}
