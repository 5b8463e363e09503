// The driver: starts the program under Wine and works its windows from
// outside, the way a user would, one command per line on standard input,
// one JSON answer per line on standard output. Buttons are pressed by posting
// messages: a sent click would block as long as the modal box it opens.
#include <windows.h>
#include <commctrl.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "resource.h"

static PROCESS_INFORMATION g_child;
static HANDLE g_held = INVALID_HANDLE_VALUE;

static const int DIALOG_CONTROLS[] = {IDC_ACTION, IDC_STATUS, IDC_PROMPT, IDC_PROGRESS, IDC_NOTICE};

static std::string Quote(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

static std::string TextOf(HWND window)
{
    char text[1024] = {0};
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(window, WM_GETTEXT, sizeof(text), (LPARAM)text, SMTO_ABORTIFHUNG, 2000, &result))
        return "<no answer>";
    return text;
}

struct Windows {
    HWND dialog = NULL;
    std::vector<HWND> boxes;
};

static BOOL CALLBACK Collect(HWND window, LPARAM parameter)
{
    Windows *found = (Windows *)parameter;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    char name[64] = {0};
    GetClassNameA(window, name, sizeof(name));
    if (pid != g_child.dwProcessId || strcmp(name, "#32770") != 0 || !IsWindowVisible(window))
        return TRUE;
    if (GetDlgItem(window, IDC_ACTION))
        found->dialog = window;
    else
        found->boxes.push_back(window);
    return TRUE;
}

static Windows Find()
{
    Windows found;
    if (g_child.hProcess)
        EnumWindows(Collect, (LPARAM)&found);
    return found;
}

static BOOL CALLBACK BoxText(HWND child, LPARAM parameter)
{
    std::string *text = (std::string *)parameter;
    char name[32] = {0};
    GetClassNameA(child, name, sizeof(name));
    if (_stricmp(name, "Static") == 0 && !(GetWindowLongA(child, GWL_STYLE) & SS_ICON)) {
        std::string own = TextOf(child);
        if (!own.empty() && text->empty())
            *text = own;
    }
    return TRUE;
}

static BOOL CALLBACK BoxIcon(HWND child, LPARAM parameter)
{
    char name[32] = {0};
    GetClassNameA(child, name, sizeof(name));
    if (_stricmp(name, "Static") == 0 && (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
        *(bool *)parameter = true;
    return TRUE;
}

static std::string BoxJson(HWND box)
{
    std::string text;
    EnumChildWindows(box, BoxText, (LPARAM)&text);
    bool icon = false;
    EnumChildWindows(box, BoxIcon, (LPARAM)&icon);
    std::string buttons;
    for (int id = IDOK; id <= IDNO; ++id) {
        HWND button = GetDlgItem(box, id);
        if (button && IsWindowVisible(button))
            buttons += (buttons.empty() ? "" : ",") + std::to_string(id);
    }
    HWND owner = GetWindow(box, GW_OWNER);
    // The window's handle tells a box that came back from the one before it.
    return "{\"window\":" + std::to_string((unsigned long)(DWORD_PTR)box) +
           ",\"caption\":" + Quote(TextOf(box)) + ",\"text\":" + Quote(text) + ",\"buttons\":[" + buttons +
           "],\"icon\":" + (icon ? "true" : "false") + ",\"owned\":" + (owner ? "true" : "false") + "}";
}

static std::string StateJson()
{
    Windows found = Find();
    std::string json = "{\"dialog\":";
    if (found.dialog) {
        HWND dialog = found.dialog;
        json += "{\"title\":" + Quote(TextOf(dialog));
        json += ",\"style\":" + std::to_string((unsigned long)GetWindowLongA(dialog, GWL_STYLE));
        json += ",\"exstyle\":" + std::to_string((unsigned long)GetWindowLongA(dialog, GWL_EXSTYLE));
        json += ",\"enabled\":" + std::string(IsWindowEnabled(dialog) ? "true" : "false");
        json += ",\"controls\":{";
        bool first = true;
        for (int id : DIALOG_CONTROLS) {
            HWND control = GetDlgItem(dialog, id);
            if (!control)
                continue;
            char name[64] = {0};
            GetClassNameA(control, name, sizeof(name));
            RECT box;
            GetWindowRect(control, &box);
            json += std::string(first ? "" : ",") + "\"" + std::to_string(id) + "\":{";
            json += "\"text\":" + Quote(TextOf(control));
            json += ",\"class\":" + Quote(name);
            json += ",\"style\":" + std::to_string((unsigned long)GetWindowLongA(control, GWL_STYLE));
            json += ",\"visible\":" + std::string(IsWindowVisible(control) ? "true" : "false");
            json += ",\"rect\":[" + std::to_string(box.left) + "," + std::to_string(box.top) + "," +
                    std::to_string(box.right) + "," + std::to_string(box.bottom) + "]";
            if (id == IDC_PROGRESS) {
                DWORD_PTR pos = 0, low = 0, high = 0;
                SendMessageTimeoutA(control, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 2000, &pos);
                SendMessageTimeoutA(control, PBM_GETRANGE, TRUE, 0, SMTO_ABORTIFHUNG, 2000, &low);
                SendMessageTimeoutA(control, PBM_GETRANGE, FALSE, 0, SMTO_ABORTIFHUNG, 2000, &high);
                json += ",\"pos\":" + std::to_string((long)pos) + ",\"range\":[" + std::to_string((long)low) +
                        "," + std::to_string((long)high) + "]";
            }
            json += "}";
            first = false;
        }
        json += "}}";
    } else {
        json += "null";
    }
    json += ",\"boxes\":[";
    for (size_t i = 0; i < found.boxes.size(); ++i)
        json += (i ? "," : "") + BoxJson(found.boxes[i]);
    return json + "]}";
}

static void Reply(const std::string &json)
{
    fputs(json.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

static std::string Error(const std::string &what)
{
    return "{\"error\":" + Quote(what) + ",\"code\":" + std::to_string(GetLastError()) + "}";
}

static std::string Launch(const std::string &arguments)
{
    // launch TEMPDIR|COMMAND LINE
    size_t bar = arguments.find('|');
    if (bar == std::string::npos)
        return Error("usage: launch TEMPDIR|COMMAND");
    std::string temp = arguments.substr(0, bar);
    std::string command = arguments.substr(bar + 1);
    // The folder comes as UTF-8 and may hold characters outside the ANSI
    // code page: set in wide form, the program's GetTempPathA sees it as
    // Windows would.
    std::vector<WCHAR> wide(temp.size() + 1);
    if (!MultiByteToWideChar(CP_UTF8, 0, temp.c_str(), -1, wide.data(), (int)wide.size()))
        return Error("MultiByteToWideChar");
    SetEnvironmentVariableW(L"TMP", wide.data());
    SetEnvironmentVariableW(L"TEMP", wide.data());
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    if (!CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup, &g_child))
        return Error("CreateProcessA");
    return "{\"pid\":" + std::to_string(g_child.dwProcessId) + "}";
}

static std::string WaitExit(DWORD milliseconds)
{
    if (!g_child.hProcess)
        return Error("nothing launched");
    if (WaitForSingleObject(g_child.hProcess, milliseconds) != WAIT_OBJECT_0)
        return "{\"running\":true}";
    DWORD code = 0;
    GetExitCodeProcess(g_child.hProcess, &code);
    return "{\"running\":false,\"exit\":" + std::to_string(code) + "}";
}

// Suspends or resumes every thread of the program but its window's own, so
// that the writer stands still while the dialog goes on answering.
static std::string SetWriterFrozen(bool frozen)
{
    Windows found = Find();
    DWORD uiThread = found.dialog ? GetWindowThreadProcessId(found.dialog, NULL) : 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return Error("CreateToolhelp32Snapshot");
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != g_child.dwProcessId || entry.th32ThreadID == uiThread)
            continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (!thread)
            continue;
        if (frozen ? SuspendThread(thread) != (DWORD)-1 : ResumeThread(thread) != (DWORD)-1)
            ++count;
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return "{\"threads\":" + std::to_string(count) + "}";
}

static int PercentOf(const std::string &title)
{
    int percent = -1;
    if (sscanf(title.c_str(), "%d%% completed", &percent) != 1)
        return -1;
    return percent;
}

// Polls the title, the bar and the status line as fast as it can: first until
// the status line reads the given text, then until it leaves it, a box
// appears, the title reaches freezeAt per cent (the writer is then frozen),
// or the time is up.
static std::string Watch(DWORD milliseconds, int freezeAt, const std::string &status)
{
    Windows found = Find();
    if (!found.dialog)
        return Error("no dialog");
    HWND dialog = found.dialog;
    HWND bar = GetDlgItem(dialog, IDC_PROGRESS);
    HWND line = GetDlgItem(dialog, IDC_STATUS);
    std::vector<std::string> titles;
    std::vector<long> positions;
    DWORD start = GetTickCount();
    std::string reason = "timeout";
    long first = -1; // ms until the first chunk's title
    bool begun = false;
    long polls = 0;
    while (GetTickCount() - start < milliseconds) {
        ++polls;
        std::string title = TextOf(dialog);
        if (titles.empty() || titles.back() != title)
            titles.push_back(title);
        if (first < 0 && PercentOf(title) >= 0)
            first = (long)(GetTickCount() - start);
        DWORD_PTR pos = 0;
        SendMessageTimeoutA(bar, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 2000, &pos);
        if (positions.empty() || positions.back() != (long)pos)
            positions.push_back((long)pos);
        bool writing = TextOf(line) == status;
        begun = begun || writing;
        if (begun && !writing) {
            reason = "status";
            break;
        }
        if (freezeAt >= 0 && PercentOf(title) >= freezeAt) {
            SetWriterFrozen(true);
            reason = "frozen";
            break;
        }
        if ((polls & 15) == 0 && !Find().boxes.empty()) {
            reason = "box";
            break;
        }
    }
    std::string json = "{\"reason\":" + Quote(reason) + ",\"polls\":" + std::to_string(polls) +
                       ",\"first\":" + std::to_string(first) + ",\"titles\":[";
    for (size_t i = 0; i < titles.size(); ++i)
        json += (i ? "," : "") + Quote(titles[i]);
    json += "],\"positions\":[";
    for (size_t i = 0; i < positions.size(); ++i)
        json += (i ? "," : "") + std::to_string(positions[i]);
    return json + "]}";
}

// The Windows version that Wine reports to the programs started from now
// on, as winecfg sets it; an empty name leaves Wine's default.
static std::string SetWineVersion(const std::string &version)
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine", 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL) !=
        ERROR_SUCCESS)
        return Error("RegCreateKeyExA");
    LONG result = version.empty() ? RegDeleteValueA(key, "Version")
                                  : RegSetValueExA(key, "Version", 0, REG_SZ, (const BYTE *)version.c_str(),
                                                   (DWORD)version.size() + 1);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS && !(version.empty() && result == ERROR_FILE_NOT_FOUND)) {
        SetLastError((DWORD)result);
        return Error("the Version value");
    }
    return "{\"ok\":true}";
}

static std::string Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!window)
        return Error("no window");
    if (!PostMessageA(window, message, wParam, lParam))
        return Error("PostMessageA");
    return "{\"ok\":true}";
}

static std::string Command(const std::string &line)
{
    size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);

    if (verb == "launch")
        return Launch(rest);
    if (verb == "version")
        return SetWineVersion(rest);
    if (verb == "wait-exit")
        return WaitExit((DWORD)atol(rest.c_str()));
    if (verb == "state")
        return StateJson();
    if (verb == "watch") {
        // watch MILLISECONDS FREEZE-AT STATUS TEXT
        unsigned long milliseconds = 0;
        int freezeAt = -1, used = 0;
        if (sscanf(rest.c_str(), "%lu %d %n", &milliseconds, &freezeAt, &used) < 2)
            return Error("usage: watch MILLISECONDS FREEZE-AT STATUS");
        return Watch((DWORD)milliseconds, freezeAt, rest.substr((size_t)used));
    }
    if (verb == "freeze")
        return SetWriterFrozen(true);
    if (verb == "thaw")
        return SetWriterFrozen(false);
    if (verb == "click") {
        HWND dialog = Find().dialog;
        int id = atoi(rest.c_str());
        return Post(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                    (LPARAM)(dialog ? GetDlgItem(dialog, id) : NULL));
    }
    if (verb == "key") {
        // To the focused button, as a key press would go: the dialog's own
        // loop turns Esc and Enter into commands.
        HWND dialog = Find().dialog;
        HWND button = dialog ? GetDlgItem(dialog, IDC_ACTION) : NULL;
        int key = atoi(rest.c_str());
        std::string posted = Post(button, WM_KEYDOWN, (WPARAM)key, 1);
        if (button)
            PostMessageA(button, WM_KEYUP, (WPARAM)key, (LPARAM)0xC0000001);
        return posted;
    }
    if (verb == "activate") {
        // As the user's click would: the box if one is up, else the dialog,
        // so that a screenshot shows an active title bar. Under Xvfb with no
        // window manager the virtual desktop never gets the X input focus,
        // and Wine draws every caption inactive although the window is the
        // foreground one: WM_NCACTIVATE draws it as Windows would.
        Windows found = Find();
        HWND target = found.boxes.empty() ? found.dialog : found.boxes[0];
        if (!target)
            return Error("no window");
        SetForegroundWindow(target);
        DWORD_PTR result = 0;
        SendMessageTimeoutA(target, WM_NCACTIVATE, TRUE, 0, SMTO_ABORTIFHUNG, 2000, &result);
        return std::string("{\"active\":") + (GetForegroundWindow() == target ? "true" : "false") + "}";
    }
    if (verb == "close")
        return Post(Find().dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    if (verb == "box-close" || verb == "box-escape") {
        // Alt+F4 or the close box, and Esc, on the first box that is up: what
        // a user may do instead of choosing one of its buttons.
        Windows found = Find();
        if (found.boxes.empty())
            return Error("no box");
        HWND box = found.boxes[0];
        if (verb == "box-close")
            return Post(box, WM_SYSCOMMAND, SC_CLOSE, 0);
        HWND focus = GetWindow(box, GW_CHILD);
        while (focus && !(GetWindowLongA(focus, GWL_STYLE) & WS_TABSTOP))
            focus = GetWindow(focus, GW_HWNDNEXT);
        std::string posted = Post(focus ? focus : box, WM_KEYDOWN, VK_ESCAPE, 1);
        PostMessageA(focus ? focus : box, WM_KEYUP, VK_ESCAPE, (LPARAM)0xC0000001);
        return posted;
    }
    if (verb == "end-session") {
        // The end of the Windows session as the dialog sees it: WM_ENDSESSION
        // sent, and how long its handler took.
        HWND dialog = Find().dialog;
        if (!dialog)
            return Error("no window");
        DWORD start = GetTickCount();
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutA(dialog, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 20000, &result))
            return Error("SendMessageTimeoutA");
        return "{\"milliseconds\":" + std::to_string(GetTickCount() - start) + "}";
    }
    if (verb == "answer") {
        Windows found = Find();
        if (found.boxes.empty())
            return Error("no box");
        int id = atoi(rest.c_str());
        HWND box = found.boxes[0];
        return Post(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(box, id));
    }
    if (verb == "hold") {
        g_held = CreateFileA(rest.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        return g_held == INVALID_HANDLE_VALUE ? Error("CreateFileA") : "{\"ok\":true}";
    }
    if (verb == "release") {
        if (g_held != INVALID_HANDLE_VALUE)
            CloseHandle(g_held);
        g_held = INVALID_HANDLE_VALUE;
        return "{\"ok\":true}";
    }
    if (verb == "systext") {
        char text[512] = {0};
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, NULL, (DWORD)strtoul(rest.c_str(), NULL, 10), 0, text,
                       sizeof(text), NULL);
        return "{\"text\":" + Quote(text) + "}";
    }
    if (verb == "kill") {
        if (g_child.hProcess)
            TerminateProcess(g_child.hProcess, 99);
        return "{\"ok\":true}";
    }
    return Error("unknown command " + verb);
}

int main(void)
{
    char line[4096];
    while (fgets(line, sizeof(line), stdin)) {
        size_t length = strlen(line);
        while (length && (line[length - 1] == '\n' || line[length - 1] == '\r'))
            line[--length] = '\0';
        if (strcmp(line, "quit") == 0)
            break;
        Reply(Command(line));
    }
    return 0;
}
