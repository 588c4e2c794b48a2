// Drawing: the small part of the graphics interface that the progress
// window uses, drawing into pixel surfaces held by the window layer.
//
// A surface is an array of COLORREF pixels. A device context (HDC) draws
// into one surface through an origin and a clip rectangle: a control's
// context has its origin at the control's top-left corner and clips to the
// control, so an owner-drawn item paints in item coordinates (0,0)-(W,H).
#pragma once

#include "platform/win.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using HGDIOBJ = std::uint16_t;
using HBRUSH = HGDIOBJ;
using HDC = std::uint16_t;

struct RECT {
    int left = 0, top = 0, right = 0, bottom = 0;
};

constexpr COLORREF RGB(int r, int g, int b) {
    return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(COLORREF c) { return static_cast<int>(c & 0xFF); }
constexpr int GetGValue(COLORREF c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int GetBValue(COLORREF c) { return static_cast<int>((c >> 16) & 0xFF); }

// Stock objects.
constexpr int WHITE_BRUSH = 0;
constexpr int LTGRAY_BRUSH = 1;
constexpr int GRAY_BRUSH = 2;
constexpr int DKGRAY_BRUSH = 3;
constexpr int BLACK_BRUSH = 4;
constexpr int NULL_BRUSH = 5;
HGDIOBJ GetStockObject(int object);

HBRUSH CreateSolidBrush(COLORREF colour);
// Selects a brush into the context; returns the one selected before
// (0 on failure).
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Stock objects are never deleted (TRUE all the same).
BOOL DeleteObject(HGDIOBJ object);

// Raster operations of PatBlt.
constexpr DWORD PATCOPY = 0x00F00021u;
// Fills the rectangle (context coordinates) with the selected brush, cut to
// the context's clip rectangle. Negative widths or heights draw nothing.
BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop);

constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;
// Returns the previous mode (0 for an unknown context).
int SetBkMode(HDC dc, int mode);
int GetBkMode(HDC dc);

constexpr int COLOR_WINDOW = 5;
constexpr int COLOR_WINDOWTEXT = 8;
constexpr int COLOR_BTNFACE = 15;
constexpr int COLOR_BTNSHADOW = 16;
constexpr int COLOR_BTNTEXT = 18;
constexpr int COLOR_BTNHIGHLIGHT = 20;
COLORREF GetSysColor(int index);

// WM_CTLCOLOR: wParam is the context, lParam MAKELPARAM(control, kind); the
// answer is the brush that fills the control's background.
constexpr WORD CTLCOLOR_BTN = 3;
constexpr WORD CTLCOLOR_DLG = 4;
constexpr WORD CTLCOLOR_STATIC = 6;

constexpr LPARAM MAKELPARAM(WORD low, WORD high) {
    return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}

// WM_DRAWITEM: lParam points to this record.
constexpr UINT ODT_BUTTON = 4;
constexpr UINT ODA_DRAWENTIRE = 1;
constexpr UINT ODS_DISABLED = 0x0004;
struct DRAWITEMSTRUCT {
    UINT CtlType = ODT_BUTTON;
    UINT CtlID = 0;
    UINT itemID = 0;
    UINT itemAction = ODA_DRAWENTIRE;
    UINT itemState = 0;
    HWND hwndItem = 0;
    HDC hDC = 0;
    RECT rcItem;
    DWORD itemData = 0;
};

// One framed box of the progress window (host/progress.cpp).
void DrawGaugeBox(HDC dc, int x, int y, int w, int h, COLORREF colour, BOOL raised);

namespace wendaris::ui {

class Surface {
public:
    Surface() = default;
    Surface(int width, int height, COLORREF fill = 0);
    int width() const { return width_; }
    int height() const { return height_; }
    // Outside the surface: 0xFFFFFFFF.
    COLORREF At(int x, int y) const;
    void Fill(const RECT& r, COLORREF colour);

private:
    int width_ = 0, height_ = 0;
    std::vector<COLORREF> pixels_;
};

// A device context on a surface, released when it goes away. `area` (in
// surface coordinates) is both the origin and the clip rectangle.
class SurfaceDC {
public:
    SurfaceDC(Surface& surface, const RECT& area);
    ~SurfaceDC();
    SurfaceDC(const SurfaceDC&) = delete;
    SurfaceDC& operator=(const SurfaceDC&) = delete;
    HDC get() const { return dc_; }

private:
    HDC dc_;
};

// Brushes made with CreateSolidBrush and not yet deleted (a leak check).
std::size_t LiveBrushCount();
// The colour of a brush (stock or solid); false for an unknown handle or
// the null brush.
bool BrushColour(HGDIOBJ brush, COLORREF* colour);

}  // namespace wendaris::ui
