// The program's dialog templates, kept as data: what CreateDialog builds a
// window from. Positions and sizes are in dialog units (a quarter of the
// dialog font's average character width horizontally, an eighth of its
// height vertically).
#pragma once

#include "platform/win.h"

#include <span>

// Window styles.
constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_CHILD = 0x40000000u;
constexpr DWORD WS_VISIBLE = 0x10000000u;
constexpr DWORD WS_DISABLED = 0x08000000u;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000u;
constexpr DWORD WS_CAPTION = 0x00C00000u;
constexpr DWORD WS_SYSMENU = 0x00080000u;
constexpr DWORD WS_GROUP = 0x00020000u;
constexpr DWORD WS_TABSTOP = 0x00010000u;

// Dialog styles.
constexpr DWORD DS_MODALFRAME = 0x0080u;
constexpr DWORD DS_NOIDLEMSG = 0x0100u;
constexpr DWORD DS_SETFONT = 0x0040u;

// Static control styles.
constexpr DWORD SS_LEFT = 0x0000u;
constexpr DWORD SS_CENTER = 0x0001u;
constexpr DWORD SS_RIGHT = 0x0002u;

// Button styles.
constexpr DWORD BS_PUSHBUTTON = 0x0000u;
constexpr DWORD BS_OWNERDRAW = 0x000Bu;

enum class ControlClass { Button, Static };

struct ControlTemplate {
    int id;
    ControlClass kind;
    const char* text;
    int x, y, cx, cy;
    DWORD style;
};

struct DialogTemplate {
    int id;
    int x, y, cx, cy;
    const char* caption;
    const char* font;
    int pointSize;
    DWORD style;
    std::span<const ControlTemplate> controls;
};

// The template with this id, or nullptr (ids 1 and 2).
const DialogTemplate* FindDialogTemplate(int id);
