// The platform layer: the small part of the Windows 3.x interface that the
// transfer server uses, written on POSIX. Protocol and host code call these
// names exactly as they would on the original platform; everything behind
// them (termios, poll, the host channel socket, the terminal) is here.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Basic types. Handles and message ids are 16-bit as on the original
// platform; LPARAM is pointer-sized so that a "far pointer" fits in it.
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint16_t;
using BOOL = int;
using HWND = std::uint16_t;
using WPARAM = std::uint16_t;
using LPARAM = std::intptr_t;
using LRESULT = std::int32_t;
using COLORREF = std::uint32_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// ---------------------------------------------------------------------------
// Communications.
//
// A comm id is a file descriptor open for reading and writing: a tty (a real
// serial port or a pseudo-terminal) or a stream socket. The descriptor is
// put into non-blocking mode by the layer the first time it is used.

// Parity values of DCB::Parity.
constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;

// Stop bits of DCB::StopBits.
constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE TWOSTOPBITS = 2;

struct DCB {
    // Widened from the original 16 bits: Linux rates go past 65535.
    // 0 means the rate is unknown (a socket): treat as a fast line.
    DWORD BaudRate = 0;
    BYTE ByteSize = 8;        // 5..8
    BYTE Parity = NOPARITY;
    BYTE StopBits = ONESTOPBIT;
    bool fOutX = false;       // XON/XOFF on output (IXON)
    bool fInX = false;        // XON/XOFF on input (IXOFF)
    bool fNull = false;       // kept, has no effect on Linux
    bool fRtsCts = false;     // hardware flow control (CRTSCTS), left as the host set it
};

struct COMSTAT {
    // Bytes waiting to be read, bytes waiting to be sent. Clamped to 65535.
    WORD cbInQue = 0;
    WORD cbOutQue = 0;
};

// Error word bits of GetCommError.
constexpr WORD CE_RXOVER = 0x0001;
constexpr WORD CE_OVERRUN = 0x0002;
constexpr WORD CE_RXPARITY = 0x0004;
constexpr WORD CE_FRAME = 0x0008;
constexpr WORD CE_BREAK = 0x0010;

// FlushComm queues.
constexpr int FLUSH_TRANSMIT = 0;
constexpr int FLUSH_RECEIVE = 1;

// 0 on success, negative on failure (as the original functions).
int GetCommState(int id, DCB* dcb);
int SetCommState(int id, const DCB* dcb);
// Never block. ReadComm returns the bytes delivered (0 when nothing is
// queued), a negative value -n when an error came after n bytes.
// WriteComm returns the bytes accepted into the transmit queue: what fits
// now, possibly fewer than asked.
int ReadComm(int id, void* buf, int n);
int WriteComm(int id, const void* buf, int n);
// Fills the queue counts and returns the error word (0: no error).
WORD GetCommError(int id, COMSTAT* stat);
int FlushComm(int id, int queue);
int SetCommBreak(int id);
int ClearCommBreak(int id);
// The modem-status query of this platform: true while the carrier-detect
// line is present (on lines without modem lines: while the other end is
// connected).
bool CommCarrierPresent(int id);
// Linux: sizes the transmit queue that WriteComm fills (the original
// platform sized it when the host opened the port). Sizes below 1 mean
// "no queue of our own": WriteComm then takes what the kernel takes now.
void SetCommOutQueueSize(int id, int bytes);
// Linux: lets what was written reach the line: waits (blocking in poll,
// never spinning) until the transmit queue has gone to the kernel and the
// driver reports it sent, at most until the deadline tick. Where the driver
// cannot tell (a pseudo-terminal), waits a short grace after the queue has
// gone. Used at the end of a run that ended well, before the discard.
void LetOutputReachLine(int id, DWORD deadline);

// ---------------------------------------------------------------------------
// The clock: monotonic milliseconds, 32 bits (wraps after 49.7 days).
DWORD GetTickCount();
// The same clock without the wrap, for code that must measure across it.
std::uint64_t GetTickCount64();

// ---------------------------------------------------------------------------
// Messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_CTLCOLOR = 0x0019;
constexpr UINT WM_DRAWITEM = 0x002B;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_USER = 0x0400;

constexpr WORD IDOK = 1;
constexpr WORD IDCANCEL = 2;
constexpr WORD VK_RETURN = 0x0D;
constexpr WORD VK_ESCAPE = 0x1B;
constexpr WORD VK_SPACE = 0x20;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

struct MSG {
    HWND hwnd = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
};

// The task's message queue. PostMessage with hwnd 0 posts to the task.
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT remove);
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
UINT RegisterWindowMessage(const char* name);
BOOL IsDialogMessage(HWND dialog, MSG* msg);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessage(const MSG* msg);

// MessageBox: caption and text on standard error.
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_ICONHAND = 0x0010;
int MessageBox(HWND owner, const char* text, const char* caption, UINT type);

// KERNEL odds and ends.
using FARPROC = void*;
inline FARPROC MakeProcInstance(FARPROC proc, int /*instance*/) { return proc; }
inline void FreeProcInstance(FARPROC) {}

// ---------------------------------------------------------------------------
// Windows and dialogs (platform/window.cpp). The progress window is a dialog
// made from one of the program's two templates (resources/). EnableWindow on
// a remote window (the host's owner window) goes to the host channel.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;

using DLGPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
HWND CreateDialog(int instance, int templateId, HWND parent, DLGPROC dialogProc);
BOOL DestroyWindow(HWND hwnd);
BOOL ShowWindow(HWND hwnd, int command);
BOOL EnableWindow(HWND hwnd, BOOL enable);
HWND GetActiveWindow();
HWND GetDlgItem(HWND dialog, int id);
BOOL SetDlgItemText(HWND dialog, int id, const char* text);
BOOL SetWindowText(HWND hwnd, const char* text);
BOOL InvalidateRect(HWND hwnd, const void* rect, BOOL erase);
BOOL UpdateWindow(HWND hwnd);
