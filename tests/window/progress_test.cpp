// The progress window as a model: the reporting operations, the dialog
// procedure's painting into the window's pixels, and the ways to cancel.
// Nothing here is drawn on a terminal.
#include "link/link.h"
#include "platform/driver.h"
#include "platform/ui/gdi.h"
#include "platform/ui/window.h"
#include "tests/support/fakehost.h"
#include "tests/support/simline.h"
#include "wendaris.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace wendaris;
using namespace wendaris::test;
using wendaris::ui::ItemRect;
using wendaris::ui::ItemText;
using wendaris::ui::WindowSurface;
using wendaris::ui::WindowTitle;

namespace {

// Drives the progress window through the reporting operations, dialog messages and a simulated
// clock, then checks its item texts, its pixels, its terminal renderings and the requests the host
// got. The fixture creates a fresh dialog per test and keeps its handle in the global
// ProgressDialog; line supplies the time and host records the requests. Totals and byte counts
// flow from ReportFileSize and ReportProgress into the fields and the gauge, so a size is reported
// before the progress measured against it.
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kGray = RGB(128, 128, 128);
constexpr COLORREF kLtGray = RGB(192, 192, 192);
// One step darker than the edge gray of 128, so an exact comparison can tell the unfilled part
// from a box edge.
constexpr COLORREF kRest = RGB(127, 127, 127);
constexpr COLORREF kDone = RGB(0, 0, 127);

// Link state, message queue and transfer settings are globals, so they are put back to known
// values before each test. GoogleTest builds a new fixture object per test, which also gives each
// one a fresh line and host.
class ProgressWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ui::SetTerminalDevice("");
        ResetLinkState();
        ResetMessageQueue();
        UserCancelled = 0;
        CarrierWatch = 0;
        ProtocolNumber = PROTO_XMODEM;
        TransferDirection = 2;
        BytesDone = 0;
        TotalSize = 0;
        line.Attach();
        ProgressDialog = CreateDialog(0, 1, 0, ProgressDialogProc);
        ASSERT_NE(ProgressDialog, 0);
    }
    void TearDown() override {
        DestroyWindow(ProgressDialog);
        ProgressDialog = 0;
        line.Detach();
        ResetMessageQueue();
        UserCancelled = 0;
        // The fixture destroys just its own dialog; a test that creates another must destroy it
        // itself, or this count fails.
        EXPECT_EQ(ui::DialogCount(), 0);
        EXPECT_EQ(ui::LiveBrushCount(), 0u);
    }

    std::string Field(int id) const { return ItemText(ProgressDialog, id); }
    void Advance(std::uint64_t ms) { line.SetNow(line.now() + ms); }

    // The gauge's middle pixel row, in gauge coordinates.
    std::vector<COLORREF> GaugeRow() const {
        const ui::Surface* s = WindowSurface(ProgressDialog);
        RECT r = ItemRect(ProgressDialog, 1002);
        std::vector<COLORREF> row;
        // The right bound is exclusive, so index 0 is the gauge's left edge and the last index its
        // right edge. The middle row keeps clear of the top and bottom edges: y = (52 + 73) / 2 =
        // 62.
        for (int x = r.left; x < r.right; ++x) row.push_back(s->At(x, (r.top + r.bottom) / 2));
        return row;
    }

    SimLine line;
    FakeHost host;
};

TEST_F(ProgressWindow, CreatedInvisibleFromTheTemplateInPixels) {
    EXPECT_EQ(WindowTitle(ProgressDialog), "File Transfer");
    EXPECT_FALSE(IsWindowVisible(ProgressDialog));
    const ui::Surface* s = WindowSurface(ProgressDialog);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->width(), 279);
    EXPECT_EQ(s->height(), 130);
    RECT gauge = ItemRect(ProgressDialog, 1002);
    EXPECT_EQ(gauge.left, 6);
    EXPECT_EQ(gauge.top, 52);
    EXPECT_EQ(gauge.right - gauge.left, 267);
    EXPECT_EQ(gauge.bottom - gauge.top, 21);
    EXPECT_EQ(ItemText(ProgressDialog, IDCANCEL), "Cancel");
    EXPECT_NE(GetDlgItem(ProgressDialog, IDCANCEL), 0);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(ProgressDialog, 1002)));
    EXPECT_EQ(GetDlgItem(ProgressDialog, 999), 0);
    // The dialog's own background comes from WM_CTLCOLOR.
    EXPECT_EQ(s->At(0, 0), kLtGray);
    EXPECT_EQ(CreateDialog(0, 3, 0, ProgressDialogProc), 0);
}

TEST_F(ProgressWindow, FileSizeKnownAndUnknown) {
    ReportFileSize(123456);
    EXPECT_EQ(Field(102), "123456 bytes");
    ResetProgress();
    ReportFileSize(SIZE_UNKNOWN);
    EXPECT_EQ(Field(102), "");
    EXPECT_EQ(TotalSize, SIZE_UNKNOWN);
    // One code for two calls: an unknown size is not passed on to the host.
    EXPECT_EQ(host.Codes(), (std::vector<WPARAM>{HR_FILE_SIZE}));
    // Nearly empty: only the part still to come is drawn.
    ReportProgress(100000, 1024);
    for (COLORREF c : GaugeRow()) EXPECT_NE(c, kDone);
}

TEST_F(ProgressWindow, ProgressFieldsAndHostRequests) {
    ReportFileSize(1000);
    ReportProgress(128, 128);
    EXPECT_EQ(Field(101), "128 bytes");
    EXPECT_EQ(Field(104), "");
    EXPECT_EQ(Field(105), "128");
    ReportProgress(256, 0);
    EXPECT_EQ(Field(105), "");
    ReportStatus("Waiting for the sender");
    EXPECT_EQ(Field(103), "Waiting for the sender");
    EXPECT_EQ(host.Codes(), (std::vector<WPARAM>{HR_FILE_SIZE, HR_PROGRESS, HR_PROGRESS, HR_STATUS}));
    EXPECT_EQ(host.events[1].lParam, 128);
    EXPECT_EQ(host.Statuses(), (std::vector<std::string>{"Waiting for the sender"}));

    // Set directly so that the reset has a total to preserve: it clears the texts and BytesDone
    // but leaves TotalSize alone.
    TotalSize = 777;
    ResetProgress();
    for (int id : {101, 102, 103, 104, 105}) EXPECT_EQ(Field(id), "") << id;
    EXPECT_EQ(BytesDone, 0);
    EXPECT_EQ(TotalSize, 777);
}

TEST_F(ProgressWindow, ElapsedTime) {
    struct Case {
        std::uint64_t ms;
        const char* shown;
    };
    // Times are cut to whole seconds, and zero seconds shows nothing. For example 3725000 ms is
    // 3725 s, that is 3600 + 2 * 60 + 5. Hours run on past 24.
    const Case cases[] = {
        {999, ""},
        {1000, "00:00:01"},
        {3725000, "01:02:05"},
        {32768000, "09:06:08"},       // past the 16-bit second count
        {144000000, "40:00:00"},
    };
    for (const auto& c : cases) {
        // Announcing a size makes the next report start a new clock; without that, the time of the
        // earlier cases would add up.
        ReportFileSize(1 << 20);
        ReportProgress(1024, 1024);  // the first report starts the clock
        Advance(c.ms);
        ReportProgress(2048, 1024);
        EXPECT_EQ(Field(104), c.shown) << c.ms;
    }
    // Across the wrap of the 32-bit tick count.
    line.SetNow(0xFFFFF000u);
    ReportFileSize(1 << 20);
    ReportProgress(1024, 1024);
    line.SetNow(0x100000000ull + 5000);
    ReportProgress(2048, 1024);
    EXPECT_EQ(Field(104), "00:00:09");
}

TEST_F(ProgressWindow, GaugeFilledPart) {
    RECT r = ItemRect(ProgressDialog, 1002);
    const int w = r.right - r.left;
    ReportFileSize(1000);
    ReportProgress(500, 128);
    std::vector<COLORREF> row = GaugeRow();
    // With w = 267, 267 * 500 / 1000 is cut to 133. The done box covers columns 0 to 131 with its
    // white edge at 131, column 132 keeps the background, and the rest box runs from 133 to 266.
    const int filled = w * 500 / 1000;  // 133
    // The done box (0 .. filled-2), one column left alone, the rest.
    EXPECT_EQ(row[0], kGray);
    for (int x = 1; x < filled - 2; ++x) EXPECT_EQ(row[x], kDone) << x;
    EXPECT_EQ(row[filled - 2], kWhite);
    EXPECT_EQ(row[filled - 1], kLtGray);  // the dialog's background, not painted
    EXPECT_EQ(row[filled], kGray);
    for (int x = filled + 1; x < w - 1; ++x) EXPECT_EQ(row[x], kRest) << x;
    EXPECT_EQ(row[w - 1], kWhite);

    // A product far past 32 bits: half of two billion bytes is still half.
    ReportFileSize(2000000000);
    // 267 * 1000000000 does not fit in 32 bits, yet dividing by 2000000000 must give 133 again, so
    // filled still marks the same columns.
    ReportProgress(1000000000, 1024);
    row = GaugeRow();
    EXPECT_EQ(row[filled - 3], kDone);
    EXPECT_EQ(row[filled], kGray);
    EXPECT_EQ(row[filled + 2], kRest);

    // More than the total (whole blocks): full, nothing left to come.
    ReportFileSize(1000);
    ReportProgress(1024, 128);
    row = GaugeRow();
    // The loop includes the last column, where a partly filled gauge has its white edge: a full
    // gauge shows the fill right up to its end.
    for (int x = 1; x < w; ++x) EXPECT_EQ(row[x], kDone) << x;

    // A total of 0 fills nothing.
    ReportFileSize(0);
    // The total cannot serve as a divisor here. The rest box starts at column 0, so nothing is
    // drawn as done although bytes are reported.
    ReportProgress(1024, 128);
    row = GaugeRow();
    EXPECT_EQ(row[0], kGray);
    EXPECT_EQ(row[1], kRest);
}

TEST_F(ProgressWindow, PanelsAreSunkenButtonFaceBoxes) {
    const ui::Surface* s = WindowSurface(ProgressDialog);
    // The left panel: 4,4 86 x 25 dialog units.
    int x0 = ui::DialogUnitsToPixelsX(4), y0 = ui::DialogUnitsToPixelsY(4);
    // 90 and 29 are the first units past the panel (4 + 86 and 4 + 25), so one pixel less is its
    // last column and row.
    int x1 = ui::DialogUnitsToPixelsX(90) - 1, y1 = ui::DialogUnitsToPixelsY(29) - 1;
    EXPECT_EQ(s->At(x0, y0), kGray);
    EXPECT_EQ(s->At(x0, y1 - 1), kGray);
    EXPECT_EQ(s->At(x1, y0), kWhite);
    EXPECT_EQ(s->At(x0, y1), kWhite);
    EXPECT_EQ(s->At(x1, y1), kWhite);
    EXPECT_EQ(s->At(x0 + 1, y0 + 1), GetSysColor(COLOR_BTNFACE));
}

TEST_F(ProgressWindow, CtlColorGivesTransparentLightGray) {
    ui::Surface surface(4, 4);
    ui::SurfaceDC dc(surface, {0, 0, 4, 4});
    // Called directly, the procedure hands back the brush itself as its result, while the
    // background mode is a side effect on the context passed in wParam.
    LRESULT brush = ProgressDialogProc(ProgressDialog, WM_CTLCOLOR, dc.get(), MAKELPARAM(0, CTLCOLOR_STATIC));
    EXPECT_EQ(brush, GetStockObject(LTGRAY_BRUSH));
    EXPECT_EQ(GetBkMode(dc.get()), TRANSPARENT);
    EXPECT_EQ(ProgressDialogProc(ProgressDialog, WM_COMMAND, IDOK, 0), FALSE);
    EXPECT_EQ(ProgressDialogProc(ProgressDialog, WM_TIMER, 0, 0), FALSE);
    EXPECT_EQ(UserCancelled, 0);
}

TEST_F(ProgressWindow, TitlesAndTheirLimit) {
    ProtocolNumber = PROTO_YMODEM;
    TransferDirection = 1;
    host.send_files = {"/tmp/a.bin"};
    char a[kSendNameSize] = "", b[kSendNameSize] = "";
    AnnounceSendFile(a, b);
    EXPECT_EQ(WindowTitle(ProgressDialog), "Sending /tmp/a.bin (YModem)");

    ProtocolNumber = PROTO_BPLUS;
    std::string longName(150, 'n');
    char name[192];
    std::snprintf(name, sizeof name, "%s", longName.c_str());
    AnnounceReceiveFile(name, sizeof name, name, sizeof name);
    std::string title = WindowTitle(ProgressDialog);
    // Uncut, the title would be 10 + 150 + 16 = 176 characters. The limit of 169 drops the last 7,
    // so the cut falls inside the protocol name.
    EXPECT_EQ(title.size(), 169u);
    EXPECT_EQ(title, ("Receiving " + longName + " (Compuserve B+)").substr(0, 169));
}

TEST_F(ProgressWindow, UntitledNameIsTheFirstFree) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("wendaris-untitled-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path old = fs::current_path();
    fs::current_path(dir);
    std::ofstream("UNTITLED.000") << "x";
    fs::create_symlink("missing-target", "UNTITLED.001");  // a dangling link counts
    ProtocolNumber = PROTO_ZMODEM;
    char nameA[64] = "", nameB[128] = "";
    // An empty name asks for an untitled one. 000 is a file and 001 a link, so 002 is chosen,
    // written to both buffers and sent to the host.
    AnnounceReceiveFile(nameA, sizeof nameA, nameB, sizeof nameB);
    EXPECT_STREQ(nameA, "UNTITLED.002");
    EXPECT_STREQ(nameB, "UNTITLED.002");
    EXPECT_FALSE(fs::exists("UNTITLED.002"));
    EXPECT_EQ(WindowTitle(ProgressDialog), "Receiving UNTITLED.002 (ZModem)");
    ASSERT_EQ(host.Count(HR_FILE_NAMES), 1);
    EXPECT_EQ(host.events[0].nameA, "UNTITLED.002");

    // All thousand names taken: the last one.
    for (int n = 0; n < 1000; ++n) {
        char f[16];
        std::snprintf(f, sizeof f, "UNTITLED.%03d", n);
        // Opening the dangling link for writing would create its target, so the link is left as it
        // is; it already takes up 001.
        if (!fs::is_symlink(f)) std::ofstream(f) << "x";
    }
    char buffer[16];
    MakeUntitledName(buffer, sizeof buffer);
    // With no free number left the result names a file that exists, so a caller can't take the
    // name as proof that it is free.
    EXPECT_STREQ(buffer, "UNTITLED.999");
    // The working directory belongs to the whole process; leave it before the directory is
    // removed.
    fs::current_path(old);
    fs::remove_all(dir);
}

// Each way of cancelling from the window, through the message pump; the
// window stays until the end.
TEST_F(ProgressWindow, CancelFromTheWindow) {
    HWND cancel = GetDlgItem(ProgressDialog, IDCANCEL);
    struct Case {
        const char* what;
        std::vector<MSG> posted;
        bool cancels;
    };
    auto msg = [](HWND h, UINT m, WPARAM w) {
        MSG x;
        x.hwnd = h;
        x.message = m;
        x.wParam = w;
        return x;
    };
    ShowWindow(ProgressDialog, SW_SHOW);
    const Case cases[] = {
        {"Esc", {msg(cancel, WM_KEYDOWN, VK_ESCAPE)}, true},
        {"Esc to the dialog", {msg(ProgressDialog, WM_KEYDOWN, VK_ESCAPE)}, true},
        {"Enter on Cancel", {msg(cancel, WM_KEYDOWN, VK_RETURN)}, true},
        {"Space on Cancel", {msg(cancel, WM_KEYDOWN, VK_SPACE)}, true},
        {"click", {msg(cancel, WM_LBUTTONDOWN, 0), msg(cancel, WM_LBUTTONUP, 0)}, true},
        {"close", {msg(ProgressDialog, WM_CLOSE, 0)}, true},
        {"another key", {msg(cancel, WM_KEYDOWN, 'A'), msg(cancel, WM_CHAR, 'a')}, false},
        {"a click on the gauge", {msg(GetDlgItem(ProgressDialog, 1002), WM_LBUTTONUP, 0)}, false},
    };
    for (const auto& c : cases) {
        // A cancel stays set until cleared, so without this a case that cancels would make the
        // later ones seem to cancel.
        UserCancelled = 0;
        for (const MSG& m : c.posted) PostMessage(m.hwnd, m.message, m.wParam, m.lParam);
        EXPECT_EQ(PumpMessages(), 0);
        EXPECT_EQ(UserCancelled != 0, c.cancels) << c.what;
        EXPECT_TRUE(IsWindowVisible(ProgressDialog)) << c.what;
    }
    // A disabled button does not click.
    UserCancelled = 0;
    EnableWindow(cancel, FALSE);
    PostMessage(cancel, WM_LBUTTONUP, 0, 0);
    PumpMessages();
    EXPECT_EQ(UserCancelled, 0);
}

TEST_F(ProgressWindow, EnableWindowOnTheHostGoesToTheChannel) {
    EnableWindow(FakeHost::kWindow, FALSE);
    EnableWindow(FakeHost::kWindow, TRUE);
    EXPECT_EQ(host.enabled, (std::vector<std::pair<HWND, BOOL>>{{FakeHost::kWindow, FALSE},
                                                                  {FakeHost::kWindow, TRUE}}));
}

TEST_F(ProgressWindow, ShownWithoutATerminalDrawsNothing) {
    ui::SetTerminalDevice("/nonexistent/tty");
    ShowWindow(ProgressDialog, SW_SHOWNOACTIVATE);
    EXPECT_TRUE(IsWindowVisible(ProgressDialog));
    EXPECT_FALSE(ui::TerminalActive());
    EXPECT_NE(GetActiveWindow(), ProgressDialog);
    ui::SetTerminalDevice("");
}

TEST_F(ProgressWindow, TerminalPictureOfTheWindow) {
    ProtocolNumber = PROTO_XMODEM_1K;
    char name[128] = "report.pdf";
    AnnounceReceiveFile(name, sizeof name, name, sizeof name);
    ReportFileSize(1000);
    ReportProgress(500, 1024);
    Advance(3725000);
    // The byte count is the same as before; the report is repeated so that the elapsed time is
    // worked out again after the clock moved.
    ReportProgress(500, 1024);
    ReportStatus("Receiving blocks");
    std::vector<std::string> lines = ui::RenderText(ProgressDialog, 100, 30);
    ASSERT_EQ(lines.size(), 9u);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_NE(lines[0].find("Receiving report.pdf (XModem 1K)"), std::string::npos) << all;
    EXPECT_NE(lines[2].find("Transfered: 500 bytes"), std::string::npos) << all;
    EXPECT_NE(lines[2].find("Time Elapsed: 01:02:05"), std::string::npos) << all;
    EXPECT_NE(lines[3].find("Total Size: 1000 bytes"), std::string::npos) << all;
    EXPECT_NE(lines[3].find("Block Size:   1024"), std::string::npos) << all;
    EXPECT_NE(lines[6].find("0%"), std::string::npos) << all;
    EXPECT_NE(lines[6].find("50%"), std::string::npos) << all;
    EXPECT_NE(lines[6].find("100%"), std::string::npos) << all;
    EXPECT_NE(lines[7].find("Receiving blocks"), std::string::npos) << all;
    EXPECT_NE(lines[7].find("[ Cancel ]"), std::string::npos) << all;

    // The gauge at half: about half of its cells full, and the cell where
    // the filled part ends shows it to an eighth.
    std::string colours = ui::RenderColours(ProgressDialog, 100, 30)[5];
    int done = static_cast<int>(std::count(colours.begin(), colours.end(), '4'));
    int rest = static_cast<int>(std::count(colours.begin(), colours.end(), '8'));
    EXPECT_GE(done, 34) << colours;
    EXPECT_LE(done, 37) << colours;
    EXPECT_GE(rest, 34) << colours;
    // The gauge is about 70 cells wide, so 5 of 1000 bytes is about 0.35 of a cell, more than the
    // 0.125 that one step needs.
    ReportProgress(505, 1024);
    std::string moved = ui::RenderText(ProgressDialog, 100, 30)[5];
    EXPECT_NE(moved, lines[5]) << "1/200 of the gauge moves it by at least an eighth of a cell";
}

TEST_F(ProgressWindow, TerminalPictureShowsNoControlCharacters) {
    char name[128] = "evil\x1b]0;owned\x07\x1b[2J\xc3\xa9t\xe9\x9b\xbb.bin";
    AnnounceReceiveFile(name, sizeof name, name, sizeof name);
    ReportStatus("bad\rstatus\x9b");
    std::vector<std::string> lines = ui::RenderText(ProgressDialog, 100, 30);
    for (const auto& l : lines)
        for (unsigned char c : l) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << l;
    // Escape and bell become a question mark each, the two bytes C3 A9 are kept as one character,
    // and the three bytes E9 9B BB become a single question mark.
    EXPECT_NE(lines[0].find("evil?]0;owned??[2J\xc3\xa9t?.bin"), std::string::npos) << lines[0];
    EXPECT_NE(lines[7].find("bad?status?"), std::string::npos) << lines[7];
}

TEST_F(ProgressWindow, TerminalPictureInAsciiAndTheModalFrame) {
    char name[128] = "r\xc3\xa9sum\xc3\xa9.txt";
    AnnounceReceiveFile(name, sizeof name, name, sizeof name);
    ReportFileSize(1000);
    ReportProgress(500, 128);
    // The last argument turns off non-ASCII output: frame, gauge and name all have to do with
    // ASCII, and the two-byte letter becomes one question mark.
    std::vector<std::string> lines = ui::RenderText(ProgressDialog, 80, 24, false);
    for (const auto& l : lines)
        for (unsigned char c : l) EXPECT_LT(c, 0x80) << l;
    EXPECT_NE(lines[0].find("+- Receiving r?sum?.txt (XModem) -"), std::string::npos) << lines[0];
    std::size_t hashes = static_cast<std::size_t>(std::count(lines[5].begin(), lines[5].end(), '#'));
    EXPECT_GE(hashes, 34u) << lines[5];
    EXPECT_LE(hashes, 38u) << lines[5];
    ReportProgress(2000, 128);  // full
    std::string full = ui::RenderText(ProgressDialog, 80, 24, false)[5];
    EXPECT_GE(std::count(full.begin(), full.end(), '#'), 70) << full;
    ReportProgress(1, 128);  // nearly empty
    std::string empty = ui::RenderText(ProgressDialog, 80, 24, false)[5];
    // 1 of 1000 is well under one cell, and a partly filled cell must not round up to a hash.
    EXPECT_EQ(std::count(empty.begin(), empty.end(), '#'), 0) << empty;

    HWND modal = CreateDialog(0, 2, 0, ProgressDialogProc);
    std::vector<std::string> framed = ui::RenderText(modal, 80, 24);
    // Searching backwards from position 0 can match just at the start, so this tests how the frame
    // begins: double lines for template 2, single lines for template 1.
    EXPECT_EQ(framed[0].rfind("╔", 0), 0u) << framed[0];
    EXPECT_EQ(ui::RenderText(ProgressDialog, 80, 24)[0].rfind("┌", 0), 0u);
    DestroyWindow(modal);
}

}  // namespace
