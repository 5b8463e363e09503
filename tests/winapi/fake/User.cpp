// Windows and controls, modal dialogs, message boxes and the common controls.
#include "FakeState.h"

#include <commctrl.h>

#include <cstring>

namespace fake
{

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
    S().windows.clear();
    S().messages.clear();
    S().dialogControls.clear();
    S().dialogScript = nullptr;
    S().dialogCreateFails = false;
    S().commonControls = 0;
}

HWND CreateDialogWindow(const std::vector<int> &controlIds)
{
    Lock lock(S().mutex);
    S().windows.push_back(std::make_unique<FakeWindow>());
    FakeWindow *dialog = S().windows.back().get();
    for (int id : controlIds) {
        S().windows.push_back(std::make_unique<FakeWindow>());
        FakeWindow *control = S().windows.back().get();
        control->id = id;
        control->parent = dialog;
        dialog->children.push_back(control);
    }
    return dialog;
}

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

extern "C" INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc,
                                          LPARAM initParam)
{
    Log("DialogBoxParamA " + std::to_string(instance->index) + " " +
        std::to_string(reinterpret_cast<UINT_PTR>(templateName)) + (owner ? " owner" : "") + " " +
        std::to_string(initParam));
    std::vector<int> controls;
    std::function<void(HWND, DLGPROC)> script;
    {
        Lock lock(S().mutex);
        if (S().dialogCreateFails) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return -1;
        }
        controls = S().dialogControls;
        script = S().dialogScript;
    }
    HWND dialog = CreateDialogWindow(controls);
    proc(dialog, WM_INITDIALOG, 0, initParam);
    if (script)
        script(dialog, proc);
    Lock lock(S().mutex);
    return dialog->ended ? dialog->result : -1;
}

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

static void Apply(FakeWindow *window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SETTEXT:
        window->text = reinterpret_cast<const char *>(lParam);
        break;
    case PBM_SETPOS:
        window->pos = static_cast<int>(wParam);
        break;
    case PBM_SETRANGE:
        window->rangeMin = LOWORD(lParam);
        window->rangeMax = HIWORD(lParam);
        break;
    default:
        break;
    }
}

extern "C" BOOL WINAPI SetDlgItemTextA(HWND dialog, int id, LPCSTR text)
{
    Log("SetDlgItemTextA " + std::to_string(id));
    Lock lock(S().mutex);
    FakeWindow *control = GetDlgItem(dialog, id);
    if (!control)
        return FALSE;
    S().messages.push_back({id, WM_SETTEXT, 0, text});
    Apply(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
    return TRUE;
}

extern "C" LRESULT WINAPI SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Lock lock(S().mutex);
    FakeWindow *target = Window(window);
    Log("SendMessageA " + std::string(target ? std::to_string(target->id) : "none") + " " + Hex(message));
    if (!target)
        return 0;
    S().messages.push_back(
        {target->id, message, wParam, message == WM_SETTEXT ? reinterpret_cast<const char *>(lParam) : ""});
    Apply(target, message, wParam, lParam);
    return message == WM_SETTEXT ? TRUE : 0;
}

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

// No other thread sends messages here (the fake's SendMessageA runs on the
// sender's thread), so this waits only for the handle.
extern "C" DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll,
                                                  DWORD milliseconds, DWORD wakeMask)
{
    Log("MsgWaitForMultipleObjects " + std::to_string(count) + (waitAll ? " all " : " ") + Hex(wakeMask));
    if (count != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return WaitForSingleObject(handles[0], milliseconds);
}

extern "C" BOOL WINAPI PeekMessageA(LPMSG message, HWND window, UINT first, UINT last, UINT remove)
{
    Log("PeekMessageA " + Hex(remove) + (window ? " window" : "") + " " + std::to_string(first) + " " +
        std::to_string(last));
    std::memset(message, 0, sizeof(*message));
    return FALSE;
}
