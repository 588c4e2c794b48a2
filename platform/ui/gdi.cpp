// Pixel surfaces, device contexts and brushes.
#include "platform/ui/gdi.h"

#include <algorithm>
#include <map>

namespace wendaris::ui {

namespace {

// Implements brushes and device contexts as small handles looked up in two maps, and paints solid
// rectangles into pixel surfaces. A SurfaceDC enters a context for its lifetime, SelectObject puts
// a brush handle in it, and PatBlt resolves that handle, cuts the box to the context's area and
// lets Surface::Fill cut it again to the surface. Contexts point to their surface without owning
// it, so the surface must outlive the SurfaceDC and stay at the same address.
struct Brush {
    COLORREF colour = 0;
    bool null = false;
};

struct Context {
    Surface* surface = nullptr;
    RECT area;
    HGDIOBJ brush = 0;
    int bkMode = OPAQUE;
};

// Stock objects have the handles 1..6 (stock index + 1).
constexpr HGDIOBJ kStockBase = 1;
constexpr int kStockCount = 6;
// Indexed by the stock constants, WHITE_BRUSH (0) to NULL_BRUSH (5), so the order must follow
// them. NULL_BRUSH gets handle 6 and lands on the last entry, the one marked null.
constexpr Brush kStock[kStockCount] = {
    {RGB(255, 255, 255), false}, {RGB(192, 192, 192), false}, {RGB(128, 128, 128), false},
    {RGB(64, 64, 64), false},    {RGB(0, 0, 0), false},       {0, true},
};

std::map<HGDIOBJ, Brush>& Brushes() {
    static std::map<HGDIOBJ, Brush> brushes;
    return brushes;
}
std::map<HDC, Context>& Contexts() {
    static std::map<HDC, Context> contexts;
    return contexts;
}

bool IsStock(HGDIOBJ h) { return h >= kStockBase && h < kStockBase + kStockCount; }

// The pointer stays good until that brush is deleted, since map nodes don't move when others come
// or go.
const Brush* FindBrush(HGDIOBJ h) {
    if (IsStock(h)) return &kStock[h - kStockBase];
    auto it = Brushes().find(h);
    return it == Brushes().end() ? nullptr : &it->second;
}

template <typename Map>
std::uint16_t FreeHandle(const Map& map, std::uint16_t& next, std::uint16_t first) {
    // The counter moves on even after a handle is freed, so a stale handle isn't soon given to a
    // new object. After 0xFFFF it wraps to 0 and is set back to `first`, which keeps 0 free to
    // mean failure and the low numbers free for stock objects.
    for (;;) {
        std::uint16_t h = next++;
        if (next == 0) next = first;
        if (h >= first && !map.count(h)) return h;
    }
}

std::uint16_t g_nextBrush = 0x100;
std::uint16_t g_nextDc = 0x100;

}  // namespace

// Negative sizes become 0. The pixel count uses the members, not the arguments, which works
// because width_ and height_ are declared before pixels_.
Surface::Surface(int width, int height, COLORREF fill)
    : width_(std::max(width, 0)), height_(std::max(height, 0)),
      pixels_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), fill) {}

COLORREF Surface::At(int x, int y) const {
    // The answer can't be mistaken for a colour made by RGB, which leaves the top byte zero.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0xFFFFFFFFu;
    return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
}

void Surface::Fill(const RECT& r, COLORREF colour) {
    int left = std::max(r.left, 0), top = std::max(r.top, 0);
    int right = std::min(r.right, width_), bottom = std::min(r.bottom, height_);
    for (int y = top; y < bottom; ++y) {
        auto row = pixels_.begin() + static_cast<std::ptrdiff_t>(y) * width_;
        // The max makes a reversed range empty: with left 5 and right 3 it fills from 5 to 5, that
        // is nothing.
        std::fill(row + left, row + std::max(left, right), colour);
    }
}

SurfaceDC::SurfaceDC(Surface& surface, const RECT& area) {
    dc_ = FreeHandle(Contexts(), g_nextDc, 0x100);
    Context c;
    c.surface = &surface;
    c.area = area;
    // A new context starts with the white stock brush, so PatBlt works before any SelectObject.
    c.brush = kStockBase + WHITE_BRUSH;
    Contexts()[dc_] = c;
}

SurfaceDC::~SurfaceDC() { Contexts().erase(dc_); }

std::size_t LiveBrushCount() { return Brushes().size(); }

bool BrushColour(HGDIOBJ brush, COLORREF* colour) {
    const Brush* b = FindBrush(brush);
    if (!b || b->null) return false;
    if (colour) *colour = b->colour;
    return true;
}

}  // namespace wendaris::ui

using wendaris::ui::Brushes;
using wendaris::ui::Contexts;

HGDIOBJ GetStockObject(int object) {
    if (object < 0 || object >= wendaris::ui::kStockCount) return 0;
    return static_cast<HGDIOBJ>(wendaris::ui::kStockBase + object);
}

HBRUSH CreateSolidBrush(COLORREF colour) {
    HGDIOBJ h = wendaris::ui::FreeHandle(Brushes(), wendaris::ui::g_nextBrush, 0x100);
    // The top byte is cut off, so 0xFF102030 is stored as 0x00102030 and compares equal to pixels
    // built with RGB.
    Brushes()[h] = {colour & 0x00FFFFFFu, false};
    return h;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    auto it = Contexts().find(dc);
    if (it == Contexts().end() || !wendaris::ui::FindBrush(object)) return 0;
    HGDIOBJ old = it->second.brush;
    it->second.brush = object;
    return old;
}

// A context may still hold the deleted handle; PatBlt then finds no brush and returns FALSE.
BOOL DeleteObject(HGDIOBJ object) {
    if (wendaris::ui::IsStock(object)) return TRUE;
    return Brushes().erase(object) ? TRUE : FALSE;
}

BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop) {
    auto it = Contexts().find(dc);
    if (it == Contexts().end() || rop != PATCOPY) return FALSE;
    const auto& c = it->second;
    const auto* brush = wendaris::ui::FindBrush(c.brush);
    if (!brush) return FALSE;
    // Nothing to paint counts as success, unlike an unknown context, brush or operation.
    if (brush->null || width <= 0 || height <= 0) return TRUE;
    // In 64 bits: a box may be far wider than the item it is cut to.
    auto clamp = [](long long v, int lo, int hi) {
        return static_cast<int>(std::clamp<long long>(v, lo, hi));
    };
    // Both edges are worked out from the uncut x before clamping, so cutting one side doesn't
    // shift the other. With an area from 10 to 30, x -5 and width 20 give 5 to 25, cut to 10 to
    // 25. The clamp needs an area whose left and top don't exceed its right and bottom.
    RECT r;
    r.left = clamp(static_cast<long long>(c.area.left) + x, c.area.left, c.area.right);
    r.top = clamp(static_cast<long long>(c.area.top) + y, c.area.top, c.area.bottom);
    r.right = clamp(static_cast<long long>(c.area.left) + x + width, c.area.left, c.area.right);
    r.bottom = clamp(static_cast<long long>(c.area.top) + y + height, c.area.top, c.area.bottom);
    c.surface->Fill(r, brush->colour);
    return TRUE;
}

// The mode is only stored and handed back; PatBlt paints the same in either.
int SetBkMode(HDC dc, int mode) {
    auto it = Contexts().find(dc);
    if (it == Contexts().end()) return 0;
    int old = it->second.bkMode;
    it->second.bkMode = mode;
    return old;
}

int GetBkMode(HDC dc) {
    auto it = Contexts().find(dc);
    return it == Contexts().end() ? 0 : it->second.bkMode;
}

COLORREF GetSysColor(int index) {
    switch (index) {
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
    case COLOR_BTNFACE: return RGB(192, 192, 192);
    case COLOR_BTNSHADOW: return RGB(128, 128, 128);
    case COLOR_BTNTEXT: return RGB(0, 0, 0);
    case COLOR_BTNHIGHLIGHT: return RGB(255, 255, 255);
    // Unlisted indexes get the button face grey.
    default: return RGB(192, 192, 192);
    }
}
