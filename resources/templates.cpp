// Dialog templates 1 and 2: the progress window. Template 2 differs only by
// its modal frame (used when the owner is disabled while the window shows).
#include "resources/templates.h"

namespace {

// Describes two dialogs as constant data and finds one by its id. Both templates view the same
// kControls table through a span, so a changed row shows in both windows. All of it has static
// storage, so a pointer from FindDialogTemplate stays valid for the whole run.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
// Disabled, so these buttons take no clicks or focus; owner-drawn, so the dialog's own code must
// paint them.
constexpr DWORD kPanel = kChild | WS_DISABLED | BS_OWNERDRAW;
constexpr DWORD kLeft = kChild | WS_GROUP | SS_LEFT;
constexpr DWORD kCentre = kChild | WS_GROUP | SS_CENTER;
constexpr DWORD kRight = kChild | WS_GROUP | SS_RIGHT;

// Rows with id -1 cannot be told apart by id, so text that changes needs an id of its own. The
// right edges line up: 96 + 86 and 4 + 178 both give 182, four units short of the dialog's 186.
constexpr ControlTemplate kControls[] = {
    {-1, ControlClass::Button, "", 4, 4, 86, 25, kPanel},
    {-1, ControlClass::Button, "", 96, 4, 86, 25, kPanel},
    {-1, ControlClass::Static, "Transfered:", 9, 6, 39, 9, kLeft},
    {101, ControlClass::Static, "", 49, 6, 36, 8, kLeft},
    {-1, ControlClass::Static, "Total Size:", 9, 17, 39, 9, kLeft},
    {102, ControlClass::Static, "", 49, 17, 36, 8, kLeft},
    {-1, ControlClass::Static, "Time Elapsed:", 100, 6, 52, 8, kLeft},
    {104, ControlClass::Static, "", 150, 6, 29, 8, kLeft},
    {-1, ControlClass::Static, "Block Size:", 101, 17, 51, 8, kLeft},
    {105, ControlClass::Static, "", 150, 17, 29, 8, kLeft},
    {1002, ControlClass::Button, "0%", 4, 32, 178, 13, kPanel},
    {-1, ControlClass::Static, "0%", 4, 46, 13, 9, kLeft},
    {-1, ControlClass::Static, "50%", 79, 46, 24, 9, kCentre},
    {-1, ControlClass::Static, "100%", 154, 46, 23, 9, kRight},
    {103, ControlClass::Static, "", 4, 63, 121, 9, kLeft},
    {2, ControlClass::Button, "Cancel", 138, 58, 44, 14, kChild | WS_TABSTOP | BS_PUSHBUTTON},
};

constexpr DWORD kDialogStyle =
    WS_POPUP | WS_CLIPSIBLINGS | WS_CAPTION | WS_SYSMENU | DS_SETFONT | DS_NOIDLEMSG;

constexpr DialogTemplate kTemplates[] = {
    {1, 0, 0, 186, 80, "File Transfer", "Helv", 8, kDialogStyle, kControls},
    {2, 0, 0, 186, 80, "File Transfer", "Helv", 8, kDialogStyle | DS_MODALFRAME, kControls},
};

}  // namespace

const DialogTemplate* FindDialogTemplate(int id) {
    // Taken by reference, because the address of a loop copy would dangle after the return.
    for (const auto& t : kTemplates)
        if (t.id == id) return &t;
    return nullptr;
}
