// The window layer: dialogs made from the program's templates.
#include "platform/driver.h"
#include "platform/win.h"

#include <map>
#include <string>

namespace {

struct Dialog {
    DLGPROC proc = nullptr;
    std::string title;
    std::map<int, std::string> texts;
    bool visible = false;
};

std::map<HWND, Dialog> g_dialogs;
HWND g_next = 0x100;
HWND g_active = 0;

BOOL DialogMessage(HWND dialog, MSG* msg) {
    if (!msg || !g_dialogs.count(dialog)) return FALSE;
    if ((msg->message == WM_KEYDOWN || msg->message == WM_CHAR) && msg->wParam == VK_ESCAPE) {
        if (auto proc = g_dialogs[dialog].proc) proc(dialog, WM_COMMAND, IDCANCEL, 0);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

HWND CreateDialog(int, int, HWND, DLGPROC proc) {
    wendaris::SetDialogMessageHook(&DialogMessage);
    HWND h = g_next++;
    g_dialogs[h].proc = proc;
    wendaris::SetLocalWindowProc(h, proc);
    if (proc) proc(h, WM_INITDIALOG, 0, 0);
    return h;
}

BOOL DestroyWindow(HWND hwnd) {
    auto it = g_dialogs.find(hwnd);
    if (it == g_dialogs.end()) return FALSE;
    if (it->second.proc) it->second.proc(hwnd, WM_DESTROY, 0, 0);
    wendaris::SetLocalWindowProc(hwnd, nullptr);
    g_dialogs.erase(it);
    if (g_active == hwnd) g_active = 0;
    return TRUE;
}

BOOL ShowWindow(HWND hwnd, int command) {
    auto it = g_dialogs.find(hwnd);
    if (it == g_dialogs.end()) return FALSE;
    BOOL was = it->second.visible;
    it->second.visible = command != SW_HIDE;
    if (command == SW_SHOW) g_active = hwnd;
    return was;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    if (auto* remote = wendaris::FindRemoteWindow(hwnd)) {
        remote->Enable(hwnd, enable);
        return FALSE;
    }
    return FALSE;
}

HWND GetActiveWindow() { return g_active; }

HWND GetDlgItem(HWND dialog, int id) {
    return g_dialogs.count(dialog) ? static_cast<HWND>(0x8000 | (id & 0x7fff)) : 0;
}

BOOL SetDlgItemText(HWND dialog, int id, const char* text) {
    auto it = g_dialogs.find(dialog);
    if (it == g_dialogs.end()) return FALSE;
    it->second.texts[id] = text ? text : "";
    return TRUE;
}

BOOL SetWindowText(HWND hwnd, const char* text) {
    auto it = g_dialogs.find(hwnd);
    if (it == g_dialogs.end()) return FALSE;
    it->second.title = text ? text : "";
    return TRUE;
}

BOOL InvalidateRect(HWND, const void*, BOOL) { return TRUE; }
BOOL UpdateWindow(HWND) { return TRUE; }
