// The task's message queue, remote and local windows, and the hooks of the
// window layer.
#include "platform/driver.h"
#include "platform/waitset.h"
#include "platform/win.h"

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace wendaris {
namespace {

// Keeps one process-wide state behind the message functions: a queue, the remote and local
// windows, and two hooks. Posting to a remote window goes straight to its object, while other
// posts are queued until PeekMessage takes them out and DispatchMessage hands them to a local
// procedure. SendMessage skips the queue and calls the remote object or local procedure at once.
// The maps hold plain pointers and own nothing, so a remote window must be unset before its object
// dies.
struct State {
    std::deque<MSG> queue;
    std::map<HWND, RemoteWindow*> remotes;
    std::vector<HWND> remote_order;  // in the order they were set
    std::map<HWND, WindowProc> locals;
    std::map<std::string, UINT> atoms;  // names registered without a remote
    DialogMessageHook dialog_hook = nullptr;
    TranslateHook translate_hook = nullptr;
};

State& S() {
    static State state;
    return state;
}

// A zero hwnd matches any window and a 0..0 range any message; otherwise both ends of the range
// count. Messages queued with hwnd 0, such as WM_QUIT from PostQuitMessage, are found only when
// the caller passes hwnd 0.
bool Matches(const MSG& m, HWND hwnd, UINT lo, UINT hi) {
    if (hwnd != 0 && m.hwnd != hwnd) return false;
    if (lo == 0 && hi == 0) return true;
    return m.message >= lo && m.message <= hi;
}

}  // namespace

void SetRemoteWindow(HWND hwnd, RemoteWindow* remote) {
    auto& s = S();
    // Dropping the old entry first keeps each handle in the list once. Setting A, B and then A
    // again leaves B, A, so B now answers RegisterWindowMessage.
    std::erase(s.remote_order, hwnd);
    if (remote == nullptr) {
        s.remotes.erase(hwnd);
        return;
    }
    s.remotes[hwnd] = remote;
    s.remote_order.push_back(hwnd);
}

RemoteWindow* FindRemoteWindow(HWND hwnd) {
    auto& r = S().remotes;
    auto it = r.find(hwnd);
    return it == r.end() ? nullptr : it->second;
}

void SetLocalWindowProc(HWND hwnd, WindowProc proc) {
    if (proc == nullptr)
        S().locals.erase(hwnd);
    else
        S().locals[hwnd] = proc;
}

void SetDialogMessageHook(DialogMessageHook hook) { S().dialog_hook = hook; }
void SetTranslateHook(TranslateHook hook) { S().translate_hook = hook; }

// Remote windows, registered names and both hooks survive this.
void ResetMessageQueue() {
    S().queue.clear();
    S().locals.clear();
}

}  // namespace wendaris

using namespace wendaris;

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT remove) {
    // Signals and wait sources come before the scan, so a message they queue can be returned by
    // this same call, and no iterator into the deque is held while they add to it.
    DeliverPendingSignals();
    detail::PollWaitSourcesNow();
    auto& q = S().queue;
    for (auto it = q.begin(); it != q.end(); ++it) {
        if (!Matches(*it, hwnd, filterMin, filterMax)) continue;
        if (msg) *msg = *it;
        // Erasing invalidates the iterator, hence the copy before it and the return right after.
        if (remove & PM_REMOVE) q.erase(it);
        return TRUE;
    }
    return FALSE;
}

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (hwnd != 0) {
        if (RemoteWindow* r = FindRemoteWindow(hwnd)) {
            r->Post(message, wParam, lParam);
            return TRUE;
        }
    }
    MSG m;
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = GetTickCount();
    S().queue.push_back(m);
    return TRUE;
}

void PostQuitMessage(int exitCode) { PostMessage(0, WM_QUIT, static_cast<WPARAM>(exitCode), 0); }

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (hwnd == 0) return 0;
    if (RemoteWindow* r = FindRemoteWindow(hwnd)) return r->Send(message, wParam, lParam);
    auto& l = S().locals;
    auto it = l.find(hwnd);
    if (it == l.end()) return 0;
    return it->second(hwnd, message, wParam, lParam);
}

UINT RegisterWindowMessage(const char* name) {
    if (name == nullptr) return 0;
    auto& s = S();
    if (!s.remote_order.empty()) {
        if (RemoteWindow* r = FindRemoteWindow(s.remote_order.front())) return r->Register(name);
    }
    // No host to ask: hand out ids of our own, one per name.
    auto [it, inserted] = s.atoms.try_emplace(name, static_cast<UINT>(0xC000 + s.atoms.size()));
    // A known name keeps its first id. New ones count up from the map's size: the first gets
    // 0xC000, the second 0xC001.
    return it->second;
}

BOOL IsDialogMessage(HWND dialog, MSG* msg) {
    if (dialog == 0 || msg == nullptr || S().dialog_hook == nullptr) return FALSE;
    return S().dialog_hook(dialog, msg);
}

BOOL TranslateMessage(const MSG* msg) {
    if (msg == nullptr || S().translate_hook == nullptr) return FALSE;
    return S().translate_hook(msg);
}

// Only local windows are looked up here; remote ones were already served when the message was
// posted.
LRESULT DispatchMessage(const MSG* msg) {
    if (msg == nullptr || msg->hwnd == 0) return 0;
    auto& l = S().locals;
    auto it = l.find(msg->hwnd);
    if (it == l.end()) return 0;  // unknown window: dropped
    return it->second(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// Doesn't wait for an answer: the text goes to stderr and the result is IDOK whatever buttons were
// asked for.
int MessageBox(HWND, const char* text, const char* caption, UINT) {
    std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
    std::fflush(stderr);
    return IDOK;
}
