// Seams of the platform layer (modern C++; protocol code never includes this).
//
// 1. CommDriver: what stands behind the communications functions and the
//    clock. The default is the POSIX driver (real ttys and sockets, the
//    monotonic clock). Tests install a simulated line with a simulated clock
//    (tests/support/simline.h), in which a wait moves the clock to the next
//    event or to its deadline, so that a 10-second time-out costs no wall
//    time.
// 2. Wait: the one place where the server blocks. The serial link calls it
//    in every pass of its wait loops; it returns when the line, the host
//    channel, the terminal, a signal or the deadline wakes it.
// 3. Wait sources: descriptors (the host channel, the terminal) whose input
//    is turned into messages by callbacks that run inside Wait.
// 4. Remote windows: windows that live in another process (the host
//    control's window). SendMessage, PostMessage and EnableWindow on such a
//    handle go to its RemoteWindow object (the host channel).
#pragma once

#include "platform/win.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace wendaris {

// What a wait is for, so that a driver knows which line events end it.
enum WaitFor : unsigned {
    kWaitTime = 0,          // only the deadline (and the task's inputs)
    kWaitInput = 1u << 0,   // bytes arriving on the line
    kWaitOutput = 1u << 1,  // the transmit queue going down
};

class CommDriver {
public:
    virtual ~CommDriver() = default;
    virtual int GetCommState(int id, DCB* dcb) = 0;
    virtual int SetCommState(int id, const DCB* dcb) = 0;
    virtual int ReadComm(int id, void* buf, int n) = 0;
    virtual int WriteComm(int id, const void* buf, int n) = 0;
    virtual WORD GetCommError(int id, COMSTAT* stat) = 0;
    virtual int FlushComm(int id, int queue) = 0;
    virtual int SetCommBreak(int id) = 0;
    virtual int ClearCommBreak(int id) = 0;
    virtual bool CarrierPresent(int id) = 0;
    virtual void SetOutQueueSize(int id, int bytes) = 0;
    virtual void LetOutputReachLine(int id, DWORD deadline) = 0;
    // The clock, in milliseconds; 64 bits so that nothing wraps here.
    virtual std::uint64_t Now() = 0;
    // Block until an event of `what` on line `id` (-1: none), a wait
    // source, a signal or the deadline (a value of Now()). Runs the
    // callbacks of ready wait sources before it returns. May return early
    // (a spurious wake is harmless: the callers loop), but must not return
    // at once again and again while nothing has changed.
    virtual void Wait(int id, unsigned what, std::uint64_t deadline) = 0;
    // Called in the middle of a stream when nothing has come in yet: lets
    // input gather on line `id` for up to `micros` microseconds, so that
    // the many small writes of a fast peer are taken with one wake-up
    // instead of one each. Ends early, like Wait, for a wait source or a
    // signal (not for the line). A driver without such a clock does nothing.
    virtual void LetInputGather(int id, unsigned micros) {
        (void)id;
        (void)micros;
    }
};

// The driver in use. Never null: the POSIX driver unless a test installed
// another. Installing nullptr goes back to the POSIX driver.
CommDriver& Driver();
void SetCommDriver(CommDriver* driver);

// Wait sources. The callback gets the poll revents. Returns an id.
using WaitCallback = std::function<void(short revents)>;
int AddWaitSource(int fd, short events, WaitCallback callback);
void RemoveWaitSource(int id);
// A timer for a wait source (e.g. a deferred redraw): Wait returns by this
// tick at the latest and calls `callback(0)`. 0 clears it.
void SetWaitSourceTimer(int id, std::uint64_t deadline);

// Signals. SIGINT, SIGTERM and SIGHUP post WM_QUIT to the task (from the
// next PeekMessage or Wait); SIGPIPE is ignored. Installed once by the
// server's start-up (and by tests that want it).
void InstallQuitSignals();
// The self-pipe that a signal writes to; drivers poll it in Wait.
int SignalWakeFd();
// Moves caught signals into the message queue; true if one was pending.
bool DeliverPendingSignals();

// Remote windows.
class RemoteWindow {
public:
    virtual ~RemoteWindow() = default;
    virtual UINT Register(const char* name) = 0;
    virtual LRESULT Send(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual void Post(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual void Enable(HWND window, BOOL enable) = 0;
};
// Makes `hwnd` a remote window (nullptr removes it). The first remote window
// set also answers RegisterWindowMessage.
void SetRemoteWindow(HWND hwnd, RemoteWindow* remote);
RemoteWindow* FindRemoteWindow(HWND hwnd);

// Local windows (the window layer registers its dialogs here so that
// SendMessage and DispatchMessage reach their procedures).
using WindowProc = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
void SetLocalWindowProc(HWND hwnd, WindowProc proc);
// Messages that PeekMessage removed and DispatchMessage did not deliver
// because the window is unknown are dropped.

// Hooks of the window layer into the message functions (all optional):
// IsDialogMessage answers FALSE and TranslateMessage does nothing until the
// window layer sets them.
using DialogMessageHook = BOOL (*)(HWND dialog, MSG* msg);
using TranslateHook = BOOL (*)(const MSG* msg);
void SetDialogMessageHook(DialogMessageHook hook);
void SetTranslateHook(TranslateHook hook);

// Tests: drop every queued message and forget local windows.
void ResetMessageQueue();

}  // namespace wendaris
