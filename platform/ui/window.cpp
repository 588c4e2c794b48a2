// The window layer: dialogs made from the program's templates, their
// controls, painting into the dialog's pixel surface, and the dialog
// manager's keyboard handling (IsDialogMessage).
#include "platform/driver.h"
#include "platform/ui/model.h"
#include "platform/ui/window.h"
#include "platform/win.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace wendaris::ui {

namespace {

// Dialogs live in one map keyed by handle and hold their controls by value, while a second map
// leads from a control's handle back to its dialog. CreateDialog fills both maps and registers the
// window procedures; input then comes through those procedures or the DialogMessage hook and ends
// as calls to the dialog's own procedure. Setters change the model and notify the view through
// Changed, but pixels wait until PaintPending runs, as WindowSurface makes it do. Dialog code may
// destroy its dialog during a call, so a pointer has to be looked up again by handle afterwards.
constexpr WORD BN_CLICKED = 0;

// A std::map keeps its elements in place, so a Dialog pointer stays valid while other dialogs come
// and go, until its own entry is erased.
std::map<HWND, Dialog>& Dialogs() {
    static std::map<HWND, Dialog> dialogs;
    return dialogs;
}
// Child window -> its dialog.
std::map<HWND, HWND>& Children() {
    static std::map<HWND, HWND> children;
    return children;
}

HWND g_nextHandle = 0x2000;
HWND g_active = 0;

// Zero counts as taken because it stands for "no window"; known remote windows count too, so that
// a new local handle does not collide with one of them.
bool HandleInUse(HWND h) {
    return h == 0 || Dialogs().count(h) || Children().count(h) || FindRemoteWindow(h) != nullptr;
}

// Handles count up from 0x2000. After 0xFFFF the 16-bit counter wraps to 0 and is put back to
// 0x2000, from where values still held by live windows are skipped.
HWND NewHandle() {
    HWND h;
    do {
        h = g_nextHandle++;
        if (g_nextHandle < 0x2000) g_nextHandle = 0x2000;
    } while (HandleInUse(h));
    return h;
}

// Adding half the divisor first rounds to the nearest pixel: 7 units across give (42 + 2) / 4 =
// 11, and 5 units down give (65 + 4) / 8 = 8.
int MapX(int du) { return (du * kBaseUnitX + 2) / 4; }
int MapY(int du) { return (du * kBaseUnitY + 4) / 8; }

// The result points into the dialog's control vector, so it lives no longer than the dialog.
// `dialog` may be null and is written only when the control is found.
Control* FindChild(HWND child, Dialog** dialog) {
    auto it = Children().find(child);
    if (it == Children().end()) return nullptr;
    Dialog* d = FindDialog(it->second);
    if (!d) return nullptr;
    for (auto& c : d->controls)
        if (c.hwnd == child) {
            if (dialog) *dialog = d;
            return &c;
        }
    return nullptr;
}

// The low four bits of the style hold the button type. Owner-drawn buttons are excluded, so they
// send no click and get no raised face.
bool IsPushButton(const Control& c) {
    return c.kind == ControlClass::Button && (c.style & 0x0F) != BS_OWNERDRAW;
}

LRESULT CallDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    Dialog* d = FindDialog(dialog);
    if (!d || !d->proc) return 0;
    return d->proc(dialog, message, wParam, lParam);
}

// A push button was clicked: it tells its dialog.
void Click(HWND child) {
    Dialog* d = nullptr;
    Control* c = FindChild(child, &d);
    // Disabling a dialog leaves its controls' own flags alone, so both levels are checked here.
    if (!c || !IsPushButton(*c) || !c->enabled || !d->enabled) return;
    // The low word of lParam is the button's handle, the high word the notification code. Nothing
    // reads `d` or `c` after this call, which may have destroyed the dialog.
    CallDialog(d->hwnd, WM_COMMAND, static_cast<WPARAM>(c->id), MAKELPARAM(child, BN_CLICKED));
}

LRESULT ChildProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_LBUTTONUP || (message == WM_KEYDOWN && wParam == VK_SPACE)) Click(hwnd);
    return 0;
}

LRESULT DialogWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return CallDialog(hwnd, message, wParam, lParam);
}

// The command a key gives in the dialog, or -1.
int KeyCommand(const Dialog& d, WPARAM key) {
    if (key == VK_ESCAPE) return IDCANCEL;
    // Enter stands for the focused push button; with the focus elsewhere it gives IDOK, whether or
    // not the dialog has a control of that id.
    if (key == VK_RETURN) {
        for (const auto& c : d.controls)
            if (c.hwnd == d.focus && IsPushButton(c)) return c.id;
        return IDOK;
    }
    return -1;
}

// TRUE means that the message was used up here and must not be dispatched again. FALSE leaves to
// the caller what belongs to other windows or, like a WM_QUIT posted with handle 0, to none.
BOOL DialogMessage(HWND dialog, MSG* msg) {
    Dialog* d = FindDialog(dialog);
    if (!msg || !d) return FALSE;
    HWND target = msg->hwnd;
    bool child = false;
    if (target != dialog) {
        auto it = Children().find(target);
        if (it == Children().end() || it->second != dialog) return FALSE;
        child = true;
    }
    if (msg->message == WM_KEYDOWN) {
        // A disabled dialog swallows its keys instead of handing them back to the caller.
        if (!d->enabled) return TRUE;
        int command = KeyCommand(*d, msg->wParam);
        if (command >= 0) {
            // The command goes out even when no control has its id, for example Escape in a dialog
            // without a cancel button; the handle in lParam is then 0.
            const Control* c = FindControl(*d, command);
            CallDialog(dialog, WM_COMMAND, static_cast<WPARAM>(command),
                       MAKELPARAM(c ? c->hwnd : 0, BN_CLICKED));
        } else if (msg->wParam == VK_SPACE && d->focus) {
            Click(d->focus);
        }
        return TRUE;
    }
    if (msg->message == WM_CHAR) return TRUE;
    if (child)
        ChildProc(target, msg->message, msg->wParam, msg->lParam);
    else
        CallDialog(dialog, msg->message, msg->wParam, msg->lParam);
    return TRUE;
}

// A push button: a raised face.
void PaintPushButton(Surface& s, const RECT& r) {
    s.Fill(r, GetSysColor(COLOR_BTNFACE));
    s.Fill({r.left, r.top, r.right - 1, r.top + 1}, GetSysColor(COLOR_BTNHIGHLIGHT));
    s.Fill({r.left, r.top, r.left + 1, r.bottom - 1}, GetSysColor(COLOR_BTNHIGHLIGHT));
    // The shadow edges run the full height and width while the highlight stops one pixel short, so
    // the top right and bottom left corners are shadow.
    s.Fill({r.right - 1, r.top, r.right, r.bottom}, GetSysColor(COLOR_BTNSHADOW));
    s.Fill({r.left, r.bottom - 1, r.right, r.bottom}, GetSysColor(COLOR_BTNSHADOW));
}

// The brush that the dialog gives for a control's (or its own) background.
void FillBackground(Dialog& d, const RECT& area, HWND window, WORD kind, COLORREF fallback) {
    SurfaceDC dc(d.surface, area);
    auto brush = static_cast<HGDIOBJ>(
        CallDialog(d.hwnd, WM_CTLCOLOR, dc.get(), MAKELPARAM(window, kind)));
    // The fallback colour stays in use when the dialog answers WM_CTLCOLOR with 0, which is also
    // the answer of a dialog without a procedure.
    COLORREF colour = fallback;
    if (brush) BrushColour(brush, &colour);
    d.surface.Fill(area, colour);
}

void PaintControl(Dialog& d, Control& c) {
    // Cleared before the dialog procedure is called, so that an invalidation made during the
    // painting is kept for the next pass.
    c.invalid = false;
    if (c.kind == ControlClass::Button && (c.style & 0x0F) == BS_OWNERDRAW) {
        SurfaceDC dc(d.surface, c.rect);
        DRAWITEMSTRUCT item;
        item.CtlType = ODT_BUTTON;
        item.CtlID = static_cast<UINT>(c.id);
        item.itemAction = ODA_DRAWENTIRE;
        item.itemState = c.enabled ? 0 : ODS_DISABLED;
        item.hwndItem = c.hwnd;
        item.hDC = dc.get();
        // The item rectangle starts at 0,0 because it is relative to the control, not to the
        // dialog: a control at {10, 20, 50, 40} gets {0, 0, 40, 20}.
        item.rcItem = {0, 0, c.rect.right - c.rect.left, c.rect.bottom - c.rect.top};
        CallDialog(d.hwnd, WM_DRAWITEM, static_cast<WPARAM>(c.id), reinterpret_cast<LPARAM>(&item));
    } else if (c.kind == ControlClass::Button) {
        FillBackground(d, c.rect, c.hwnd, CTLCOLOR_BTN, GetSysColor(COLOR_WINDOW));
        PaintPushButton(d.surface, c.rect);
    } else {
        // Statics: their background; the terminal view sets the text.
        FillBackground(d, c.rect, c.hwnd, CTLCOLOR_STATIC, GetSysColor(COLOR_WINDOW));
    }
}

// A hidden dialog only keeps its new state; the view is told of changes while the dialog is
// visible.
void Changed(HWND dialog) {
    Dialog* d = FindDialog(dialog);
    if (d && d->visible) ViewChanged(dialog);
}

}  // namespace

Dialog* FindDialog(HWND hwnd) {
    auto it = Dialogs().find(hwnd);
    return it == Dialogs().end() ? nullptr : &it->second;
}

const Control* FindControl(const Dialog& dialog, int id) {
    for (const auto& c : dialog.controls)
        if (c.id == id) return &c;
    return nullptr;
}

void PaintPending(Dialog& d) {
    HWND h = d.hwnd;
    // Filling the whole client area wipes out the controls as well, so each of them is marked for
    // repainting. Otherwise only the controls marked on their own are painted.
    if (d.invalid) {
        d.invalid = false;
        FillBackground(d, {0, 0, d.surface.width(), d.surface.height()}, h, CTLCOLOR_DLG,
                       GetSysColor(COLOR_WINDOW));
        for (auto& c : d.controls) c.invalid = true;
    }
    for (std::size_t i = 0; i < d.controls.size(); ++i) {
        Dialog* again = FindDialog(h);  // a dialog procedure may destroy it
        if (!again || i >= again->controls.size()) return;
        if (again->controls[i].invalid) PaintControl(*again, again->controls[i]);
    }
}

int DialogUnitsToPixelsX(int du) { return MapX(du); }
int DialogUnitsToPixelsY(int du) { return MapY(du); }

std::string ItemText(HWND dialog, int id) {
    Dialog* d = FindDialog(dialog);
    const Control* c = d ? FindControl(*d, id) : nullptr;
    return c ? c->text : std::string();
}

std::string WindowTitle(HWND hwnd) {
    if (Dialog* d = FindDialog(hwnd)) return d->title;
    if (Control* c = FindChild(hwnd, nullptr)) return c->text;
    return {};
}

RECT ItemRect(HWND dialog, int id) {
    Dialog* d = FindDialog(dialog);
    const Control* c = d ? FindControl(*d, id) : nullptr;
    return c ? c->rect : RECT{};
}

const Surface* WindowSurface(HWND dialog) {
    Dialog* d = FindDialog(dialog);
    if (!d) return nullptr;
    PaintPending(*d);
    // Painting calls the dialog procedure, so the dialog is looked up again before its surface is
    // handed out.
    d = FindDialog(dialog);
    return d ? &d->surface : nullptr;
}

int DialogCount() { return static_cast<int>(Dialogs().size()); }

}  // namespace wendaris::ui

using namespace wendaris::ui;

HWND CreateDialog(int, int templateId, HWND parent, DLGPROC proc) {
    const DialogTemplate* t = FindDialogTemplate(templateId);
    if (!t) return 0;
    wendaris::SetDialogMessageHook(&DialogMessage);
    HWND h = NewHandle();
    Dialog& d = Dialogs()[h];
    d.hwnd = h;
    d.templateId = templateId;
    d.parent = parent;
    d.proc = proc;
    d.style = t->style;
    d.title = t->caption;
    // The size is the difference of the mapped corners, which can differ from mapping the extent:
    // x = 1, cx = 1 gives 3 - 2 = 1 pixel, whereas MapX(1) is 2.
    d.surface = Surface(MapX(t->x + t->cx) - MapX(t->x), MapY(t->y + t->cy) - MapY(t->y));
    for (const auto& ct : t->controls) {
        Control c;
        c.hwnd = NewHandle();
        c.id = ct.id;
        c.kind = ct.kind;
        c.style = ct.style;
        c.text = ct.text;
        c.rect = {MapX(ct.x), MapY(ct.y), MapX(ct.x + ct.cx), MapY(ct.y + ct.cy)};
        c.enabled = (ct.style & WS_DISABLED) == 0;
        // Entered before the next NewHandle call, which consults this map to see which handles are
        // taken.
        Children()[c.hwnd] = h;
        wendaris::SetLocalWindowProc(c.hwnd, &ChildProc);
        d.controls.push_back(std::move(c));
    }
    // The first enabled tab stop in template order gets the initial focus; without one the focus
    // field keeps its default.
    for (const auto& c : d.controls)
        if ((c.style & WS_TABSTOP) && c.enabled) {
            d.focus = c.hwnd;
            break;
        }
    wendaris::SetLocalWindowProc(h, &DialogWindowProc);
    // Sent last, when the controls and handles are registered, so that the procedure can already
    // use them through the ordinary calls.
    if (proc) proc(h, WM_INITDIALOG, 0, 0);
    // The procedure may have destroyed the dialog while initialising; the caller then gets 0
    // instead of a dead handle.
    return FindDialog(h) ? h : 0;
}

BOOL DestroyWindow(HWND hwnd) {
    Dialog* d = FindDialog(hwnd);
    if (!d) return FALSE;
    ViewHide(hwnd);
    // WM_DESTROY is sent while the dialog is still in the maps, so its procedure can still read
    // the controls. The lookup is repeated afterwards because that procedure may have removed the
    // dialog.
    CallDialog(hwnd, WM_DESTROY, 0, 0);
    d = FindDialog(hwnd);
    if (!d) return TRUE;
    // The controls are unregistered first, since erasing the dialog frees the vector that lists
    // them.
    for (const auto& c : d->controls) {
        wendaris::SetLocalWindowProc(c.hwnd, nullptr);
        Children().erase(c.hwnd);
    }
    wendaris::SetLocalWindowProc(hwnd, nullptr);
    Dialogs().erase(hwnd);
    if (g_active == hwnd) g_active = 0;
    return TRUE;
}

// Returns whether the dialog was visible before. Any command other than SW_HIDE shows it, but only
// SW_SHOW makes it the active one.
BOOL ShowWindow(HWND hwnd, int command) {
    Dialog* d = FindDialog(hwnd);
    if (!d) return FALSE;
    BOOL was = d->visible ? TRUE : FALSE;
    if (command == SW_HIDE) {
        d->visible = false;
        ViewHide(hwnd);
        if (g_active == hwnd) g_active = 0;
        return was;
    }
    d->visible = true;
    d->invalid = true;
    if (command == SW_SHOW) g_active = hwnd;
    if (!was) ViewShow(hwnd);
    return was;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    if (auto* remote = wendaris::FindRemoteWindow(hwnd)) {
        remote->Enable(hwnd, enable);
        return FALSE;
    }
    bool* flag = nullptr;
    HWND dialog = 0;
    if (Dialog* d = FindDialog(hwnd)) {
        flag = &d->enabled;
        dialog = hwnd;
    } else if (Control* c = FindChild(hwnd, nullptr)) {
        flag = &c->enabled;
        c->invalid = true;
        // FindChild has just found this handle in the map, so the subscript cannot insert a new
        // entry.
        dialog = Children()[hwnd];
    }
    if (!flag) return FALSE;
    // The result is the earlier state, inverted: TRUE when the window was disabled before the
    // call.
    BOOL wasDisabled = *flag ? FALSE : TRUE;
    *flag = enable != FALSE;
    Changed(dialog);
    return wasDisabled;
}

HWND GetActiveWindow() { return g_active; }

HWND GetFocus() {
    Dialog* d = FindDialog(g_active);
    return d ? d->focus : 0;
}

HWND GetDlgItem(HWND dialog, int id) {
    Dialog* d = FindDialog(dialog);
    const Control* c = d ? FindControl(*d, id) : nullptr;
    return c ? c->hwnd : 0;
}

BOOL SetDlgItemText(HWND dialog, int id, const char* text) {
    Dialog* d = FindDialog(dialog);
    if (!d) return FALSE;
    // With duplicate ids only the first control is changed, the same one that FindControl returns.
    for (auto& c : d->controls)
        if (c.id == id) {
            c.text = text ? text : "";
            c.invalid = true;
            Changed(dialog);
            return TRUE;
        }
    return FALSE;
}

BOOL SetWindowText(HWND hwnd, const char* text) {
    if (Dialog* d = FindDialog(hwnd)) {
        d->title = text ? text : "";
        Changed(hwnd);
        return TRUE;
    }
    if (Control* c = FindChild(hwnd, nullptr)) {
        c->text = text ? text : "";
        c->invalid = true;
        Changed(Children()[hwnd]);
        return TRUE;
    }
    return FALSE;
}

// Returns the characters copied, without the terminator. Longer text is cut: "progress" with a
// capacity of 5 leaves "prog" and returns 4.
static int CopyText(const std::string& text, char* buffer, int capacity) {
    if (!buffer || capacity <= 0) return 0;
    auto n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

int GetDlgItemText(HWND dialog, int id, char* buffer, int capacity) {
    return CopyText(ItemText(dialog, id), buffer, capacity);
}

int GetWindowText(HWND hwnd, char* buffer, int capacity) {
    return CopyText(WindowTitle(hwnd), buffer, capacity);
}

// A control has no visibility of its own here and reports that of its dialog.
BOOL IsWindowVisible(HWND hwnd) {
    Dialog* d = FindDialog(hwnd);
    if (!d) {
        auto it = Children().find(hwnd);
        d = it == Children().end() ? nullptr : FindDialog(it->second);
    }
    return d && d->visible ? TRUE : FALSE;
}

// A control reports its own flag, even while its dialog is disabled.
BOOL IsWindowEnabled(HWND hwnd) {
    if (Dialog* d = FindDialog(hwnd)) return d->enabled ? TRUE : FALSE;
    if (Control* c = FindChild(hwnd, nullptr)) return c->enabled ? TRUE : FALSE;
    return FALSE;
}

// The rectangle and the erase flag are ignored and the whole window is marked. The view is not
// notified here; UpdateWindow does that.
BOOL InvalidateRect(HWND hwnd, const void*, BOOL) {
    if (Dialog* d = FindDialog(hwnd)) {
        d->invalid = true;
        return TRUE;
    }
    if (Control* c = FindChild(hwnd, nullptr)) {
        c->invalid = true;
        return TRUE;
    }
    return FALSE;
}

// Painting itself is deferred until the pixels are read (by the terminal
// view or a test): the picture is the same, and a fast transfer does not
// pay for pixels that nobody looks at between two redraws.
BOOL UpdateWindow(HWND hwnd) {
    HWND dialog = hwnd;
    if (!FindDialog(hwnd)) {
        auto it = Children().find(hwnd);
        if (it == Children().end()) return FALSE;
        dialog = it->second;
    }
    Changed(dialog);
    return TRUE;
}
