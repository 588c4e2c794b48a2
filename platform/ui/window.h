// The window layer's own interface, beyond the Windows-named functions of
// platform/win.h: the window model as tests and the terminal view read it.
//
// Dialog units become pixels through the base units of the dialog font,
// an 8-point sans-serif face at 96 dots per inch: 6 pixels of average
// character width and 13 of height. A dialog unit is a quarter of the
// width and an eighth of the height, so x pixels = du * 6 / 4 and
// y pixels = du * 13 / 8, rounded to the nearest pixel; rectangles are
// mapped corner by corner. The progress window's client area is then
// 279 x 130 pixels and its gauge 267 x 21.
//
// Where the window is shown: ShowWindow draws a shown dialog on the
// controlling terminal (/dev/tty), never on standard output or error. It is
// not drawn when there is no controlling terminal, when the process is not
// in the terminal's foreground, when the terminal is the serial line itself,
// or when the environment variable WENDARIS_TERMINAL is "none" (any other
// value of it names the terminal device to use instead of /dev/tty).
#pragma once

#include "platform/ui/gdi.h"
#include "platform/win.h"

#include <string>
#include <vector>

int GetDlgItemText(HWND dialog, int id, char* buffer, int capacity);
int GetWindowText(HWND hwnd, char* buffer, int capacity);
BOOL IsWindowVisible(HWND hwnd);
BOOL IsWindowEnabled(HWND hwnd);
HWND GetFocus();

namespace wendaris::ui {

constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;
int DialogUnitsToPixelsX(int du);
int DialogUnitsToPixelsY(int du);

// The model. Unknown handles give empty results.
std::string ItemText(HWND dialog, int id);
std::string WindowTitle(HWND hwnd);
// The control's rectangle in pixels of the dialog's client area.
RECT ItemRect(HWND dialog, int id);
// The dialog's pixels, brought up to date first (pending paints run now);
// nullptr for an unknown handle.
const Surface* WindowSurface(HWND dialog);
// Live dialogs (a leak check for tests).
int DialogCount();

// The terminal view. Overrides the device for the windows shown from now
// on: a path, or "" for none (tests that must not draw on a terminal).
// Without a call, the environment decides (see above).
void SetTerminalDevice(const std::string& path);
// Back to the choice of the environment.
void UseDefaultTerminal();
// True while a dialog is drawn on a terminal.
bool TerminalActive();
// The dialog as the terminal view draws it on a screen of cols x rows,
// as plain text lines (no colours or escapes). A terminal whose locale is
// not UTF-8 gets ASCII only.
std::vector<std::string> RenderText(HWND dialog, int cols, int rows, bool utf8 = true);
// The same picture's foreground colours, one hexadecimal digit a cell (the
// 16 terminal colours: 0 black, 4 dark blue, 7 light grey, 8 grey, f white).
std::vector<std::string> RenderColours(HWND dialog, int cols, int rows);

}  // namespace wendaris::ui
