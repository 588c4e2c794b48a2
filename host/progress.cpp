// Reporting operations and the progress window's dialog procedure. Each
// operation updates the window (which exists even when it is never shown)
// and forwards the same fact to the host control.
#include "platform/ui/gdi.h"
#include "wendaris.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

std::int32_t BytesDone = 0;
std::int32_t TotalSize = 0;
DWORD StartTick = 0;

namespace {

constexpr int kFieldDone = 101;
constexpr int kFieldTotal = 102;
constexpr int kFieldStatus = 103;
constexpr int kFieldElapsed = 104;
constexpr int kFieldBlock = 105;
constexpr int kGauge = 1002;
constexpr std::size_t kTitleSize = 170;

constexpr COLORREF kGaugeRest = RGB(127, 127, 127);
constexpr COLORREF kGaugeDone = RGB(0, 0, 127);

const char* ProtocolName() {
    return ProtocolNumber >= 0 && ProtocolNumber < 8 ? ProtocolNames[ProtocolNumber] : "";
}

void SetTitle(const char* format, const char* name) {
    char title[kTitleSize];
    std::snprintf(title, sizeof title, format, name, ProtocolName());
    SetWindowText(ProgressDialog, title);
}

// The width of the gauge's filled part. The product is taken in 64 bits so
// that files of any size fill the gauge right; nothing negative fills it.
// A filled part wider than the gauge is drawn as just wider than the gauge:
// the item cuts it off the same way.
int GaugeFilled(int width) {
    if (TotalSize <= 0 || BytesDone <= 0 || width <= 0) return 0;
    std::uint64_t filled = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(BytesDone) /
                           static_cast<std::uint64_t>(TotalSize);
    return filled > static_cast<std::uint64_t>(width) + 2 ? width + 2 : static_cast<int>(filled);
}

// What the elapsed-time and block-size fields of the window show now, so
// that a report that changes neither leaves them alone.
constexpr DWORD kNothingShown = 0xFFFFFFFF;
HWND ShownIn = 0;
DWORD ShownSeconds = kNothingShown;
DWORD ShownBlock = kNothingShown;

void ForgetShown() {
    ShownIn = ProgressDialog;
    ShownSeconds = kNothingShown;
    ShownBlock = kNothingShown;
}

// "<n> bytes"; the same text as printf's "%ld bytes", at a fraction of its
// cost (it is made for every block).
void SetBytesText(int id, long n) {
    char text[32];
    char* end = std::to_chars(text, text + 20, n).ptr;
    std::memcpy(end, " bytes", 7);
    SetDlgItemText(ProgressDialog, id, text);
}

void DrawItem(const DRAWITEMSTRUCT& item) {
    int w = item.rcItem.right;
    int h = item.rcItem.bottom;
    if (item.CtlID == static_cast<UINT>(kGauge)) {
        int filled = GaugeFilled(w);
        DrawGaugeBox(item.hDC, filled, 0, w - filled, h, kGaugeRest, FALSE);
        DrawGaugeBox(item.hDC, 0, 0, filled - 1, h, kGaugeDone, FALSE);
    } else {
        DrawGaugeBox(item.hDC, 0, 0, w, h, GetSysColor(COLOR_BTNFACE), FALSE);
    }
}

}  // namespace

void ResetProgress() {
    StartTick = GetTickCount();
    BytesDone = 0;
    for (int id : {kFieldDone, kFieldTotal, kFieldStatus, kFieldElapsed, kFieldBlock})
        SetDlgItemText(ProgressDialog, id, "");
    ForgetShown();
}

void ReportFileSize(std::int32_t size) {
    TotalSize = size;
    BytesDone = 0;
    if (size == SIZE_UNKNOWN) return;
    SetBytesText(kFieldTotal, size);
    HostRequest(HR_FILE_SIZE, size);
}

// The elapsed time counts in 32 bits of seconds (the tick difference is
// taken modulo 2^32, so the clock's wrap does no harm).
// A field is set only when its text changes.
void ShowElapsedAndBlock(WORD blockSize) {
    if (ShownIn != ProgressDialog) ForgetShown();
    DWORD seconds = (GetTickCount() - StartTick) / 1000;
    char text[32] = "";
    if (seconds != ShownSeconds) {
        if (seconds > 0)
            std::snprintf(text, sizeof text, "%02lu:%02lu:%02lu", static_cast<unsigned long>(seconds / 3600),
                          static_cast<unsigned long>(seconds / 60 % 60), static_cast<unsigned long>(seconds % 60));
        SetDlgItemText(ProgressDialog, kFieldElapsed, text);
        ShownSeconds = seconds;
    }
    if (blockSize != ShownBlock) {
        text[0] = '\0';
        if (blockSize != 0) std::snprintf(text, sizeof text, "%d", blockSize);
        SetDlgItemText(ProgressDialog, kFieldBlock, text);
        ShownBlock = blockSize;
    }
}

void ReportProgress(std::int32_t done, WORD blockSize) {
    if (BytesDone == 0) StartTick = GetTickCount();
    ShowElapsedAndBlock(blockSize);
    BytesDone = done;
    HWND gauge = GetDlgItem(ProgressDialog, kGauge);
    InvalidateRect(gauge, nullptr, FALSE);
    UpdateWindow(gauge);
    SetBytesText(kFieldDone, done);
    HostRequest(HR_PROGRESS, done);
}

void ReportStatus(const char* text) {
    SetDlgItemText(ProgressDialog, kFieldStatus, text);
    HostRequest(HR_STATUS, reinterpret_cast<LPARAM>(text));
}

void AnnounceSendFile(char* nameA, char* nameB) {
    FileNameRecord rec;
    rec.nameA = nameA;
    rec.nameB = nameB;
    rec.capacityA = kSendNameSize;
    rec.capacityB = kSendNameSize;
    rec.shared = nameA == nameB;
    HostRequest(HR_FILE_NAMES, reinterpret_cast<LPARAM>(&rec));
    SetTitle("Sending %s (%s)", nameA);
}

// The first "UNTITLED.nnn" for which no file (nor a link, even a dangling
// one) exists; nothing is created. When all 1000 exist, UNTITLED.999.
void MakeUntitledName(char* buffer, std::size_t capacity) {
    for (int n = 0; n < 1000; ++n) {
        std::snprintf(buffer, capacity, "UNTITLED.%03d", n);
        struct stat st;
        if (lstat(buffer, &st) != 0 && errno == ENOENT) return;
    }
}

void AnnounceReceiveFile(char* nameA, std::size_t capacityA, char* nameB, std::size_t capacityB) {
    if (nameA[0] == '\0') {
        MakeUntitledName(nameA, capacityA);
        if (nameB != nameA) std::snprintf(nameB, capacityB, "%s", nameA);
    }
    FileNameRecord rec;
    rec.nameA = nameA;
    rec.nameB = nameB;
    rec.capacityA = static_cast<WORD>(capacityA);
    rec.capacityB = static_cast<WORD>(capacityB);
    rec.shared = nameA == nameB;
    HostRequest(HR_FILE_NAMES, reinterpret_cast<LPARAM>(&rec));
    SetTitle("Receiving %s (%s)", nameB);
}

void DrawGaugeBox(HDC dc, int x, int y, int w, int h, COLORREF colour, BOOL raised) {
    if (w <= 0 || h <= 0) return;
    HGDIOBJ light = GetStockObject(raised ? GRAY_BRUSH : WHITE_BRUSH);
    HGDIOBJ dark = GetStockObject(raised ? WHITE_BRUSH : GRAY_BRUSH);
    HGDIOBJ previous = SelectObject(dc, dark);
    PatBlt(dc, x, y, w - 1, 1, PATCOPY);
    PatBlt(dc, x, y, 1, h - 1, PATCOPY);
    SelectObject(dc, light);
    PatBlt(dc, x + w - 1, y, 1, h, PATCOPY);
    PatBlt(dc, x, y + h - 1, w, 1, PATCOPY);
    HBRUSH inside = CreateSolidBrush(colour);
    SelectObject(dc, inside);
    PatBlt(dc, x + 1, y + 1, w - 2, h - 2, PATCOPY);
    SelectObject(dc, previous);
    DeleteObject(inside);
}

LRESULT ProgressDialogProc(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CLOSE:
        UserCancelled = 1;
        return TRUE;
    case WM_CTLCOLOR:
        SetBkMode(static_cast<HDC>(wParam), TRANSPARENT);
        return GetStockObject(LTGRAY_BRUSH);
    case WM_DRAWITEM:
        if (lParam) DrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        return TRUE;
    case WM_COMMAND:
        if (wParam == IDCANCEL) {
            UserCancelled = 1;
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}
