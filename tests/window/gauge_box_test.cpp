// DrawGaugeBox pixel by pixel, and the drawing functions under it.
#include "platform/ui/gdi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using wendaris::ui::LiveBrushCount;
using wendaris::ui::Surface;
using wendaris::ui::SurfaceDC;

namespace {

// Draws gauge boxes into small in-memory surfaces and compares the pixels as text. A Surface
// starts in one background colour, a SurfaceDC confines drawing to a rectangle of it, and Picture
// turns the result into rows of letters. The live brush count must be back at zero after drawing.
constexpr COLORREF kBack = RGB(1, 2, 3);
constexpr COLORREF kFill = RGB(0, 0, 127);

// One letter a pixel: W white, G gray, F the fill colour, . untouched.
std::vector<std::string> Picture(const Surface& s) {
    std::vector<std::string> rows;
    for (int y = 0; y < s.height(); ++y) {
        std::string row;
        for (int x = 0; x < s.width(); ++x) {
            COLORREF c = s.At(x, y);
            // Other colours become a question mark, so a wrong shade fails the comparison instead
            // of passing for a known one.
            row += c == RGB(255, 255, 255) ? 'W' : c == RGB(128, 128, 128) ? 'G' : c == kFill ? 'F' : c == kBack ? '.' : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(GaugeBox, SunkenAndRaisedEdgesAndInside) {
    Surface s(9, 6, kBack);
    {
        // A context whose origin is at (1,0): box coordinates are relative.
        SurfaceDC dc(s, {1, 0, 9, 6});
        HGDIOBJ before = GetStockObject(BLACK_BRUSH);
        SelectObject(dc.get(), before);
        // Left 1 plus the origin's 1 puts the box in surface columns 2 to 7, rows 1 to 4. White
        // covers the whole bottom row and right column, corners included, which leaves 4 by 2
        // pixels of fill.
        DrawGaugeBox(dc.get(), 1, 1, 6, 4, kFill, FALSE);
        EXPECT_EQ(SelectObject(dc.get(), before), before) << "the previous brush is selected again";
    }
    EXPECT_EQ(Picture(s), (std::vector<std::string>{
                              ".........",
                              "..GGGGGW.",
                              "..GFFFFW.",
                              "..GFFFFW.",
                              "..WWWWWW.",
                              ".........",
                          }));
    EXPECT_EQ(LiveBrushCount(), 0u) << "the solid brush is deleted";

    Surface r(4, 3, kBack);
    {
        SurfaceDC dc(r, {0, 0, 4, 3});
        DrawGaugeBox(dc.get(), 0, 0, 4, 3, kFill, TRUE);
    }
    EXPECT_EQ(Picture(r), (std::vector<std::string>{"WWWG", "WFFG", "GGGG"}));
}

TEST(GaugeBox, NothingForEmptySizesAndClippedToTheContext) {
    Surface s(6, 4, kBack);
    {
        SurfaceDC dc(s, {1, 1, 5, 3});
        DrawGaugeBox(dc.get(), 0, 0, 0, 3, kFill, FALSE);
        DrawGaugeBox(dc.get(), 0, 0, 3, -1, kFill, FALSE);
        EXPECT_EQ(Picture(s), (std::vector<std::string>{"......", "......", "......", "......"}));
        // Far wider than the context: cut off at its right, no wrap-around.
        DrawGaugeBox(dc.get(), -1, 0, 2000000000, 2, kFill, FALSE);
    }
    // The context is 4 by 2 pixels. The left edge at -1 is cut off too, and a height of 2 is just
    // the gray top and white bottom rows, so no fill shows.
    EXPECT_EQ(Picture(s), (std::vector<std::string>{"......", ".GGGG.", ".WWWW.", "......"}));
    EXPECT_EQ(LiveBrushCount(), 0u);
}

TEST(GaugeBox, DrawingFunctionsRefuseUnknownHandles) {
    EXPECT_EQ(PatBlt(0x7777, 0, 0, 1, 1, PATCOPY), FALSE);
    EXPECT_EQ(SelectObject(0x7777, GetStockObject(WHITE_BRUSH)), 0);
    EXPECT_EQ(DeleteObject(GetStockObject(WHITE_BRUSH)), TRUE);
    EXPECT_EQ(GetStockObject(99), 0);
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), RGB(192, 192, 192));
    HBRUSH b = CreateSolidBrush(kFill);
    EXPECT_EQ(DeleteObject(b), TRUE);
    // The first delete ends the handle, so the second is refused.
    EXPECT_EQ(DeleteObject(b), FALSE);
}

}  // namespace
