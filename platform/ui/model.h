// The window model shared by the dialog functions and the terminal view.
#pragma once

#include "platform/ui/gdi.h"
#include "platform/win.h"
#include "resources/templates.h"

#include <string>
#include <vector>

namespace wendaris::ui {

struct Control {
    HWND hwnd = 0;
    int id = 0;
    ControlClass kind = ControlClass::Static;
    DWORD style = 0;
    std::string text;
    RECT rect;  // pixels of the dialog's client area
    bool enabled = true;
    bool invalid = true;
};

struct Dialog {
    HWND hwnd = 0;
    int templateId = 0;
    HWND parent = 0;
    DLGPROC proc = nullptr;
    DWORD style = 0;
    std::string title;
    std::vector<Control> controls;
    Surface surface;
    bool visible = false;
    bool enabled = true;
    bool invalid = true;  // the whole client area
    HWND focus = 0;
};

Dialog* FindDialog(HWND hwnd);
const Control* FindControl(const Dialog& dialog, int id);
// Runs the pending paints of the dialog (WM_CTLCOLOR, WM_DRAWITEM).
void PaintPending(Dialog& dialog);

// The terminal view (terminal.cpp).
void ViewShow(HWND dialog);
void ViewHide(HWND dialog);
void ViewChanged(HWND dialog);  // something visible changed: redraw soon

}  // namespace wendaris::ui
