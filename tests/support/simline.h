// A simulated serial line with a simulated clock, for tests of the serial
// link and of the protocols in simulated time.
//
// Install it with Attach(); from then on the communications functions and
// GetTickCount of the platform layer use it. A wait of the server moves the
// clock straight to the next scheduled event (bytes arriving, a posted
// message, a hang-up, a timed action of the peer) or to the wait's deadline,
// so a 10-second time-out costs no wall time.
//
// The peer side is scripted: `on_write` sees every chunk the server hands to
// the line (at the simulated moment it leaves the transmit queue) and may
// answer with Deliver(). Bytes sent by the server are also kept in `sent`.
//
//   SimLine line;                       // rate 0: bytes leave at once
//   line.Attach();
//   line.on_write = [&](SimLine& l, std::span<const BYTE> b) {
//       if (!b.empty() && b[0] == 'C') l.Deliver(block1);
//   };
//   line.DeliverAt(line.now() + 100, {0x18, 0x18});
//   ... run the operation under test ...
//   line.Detach();
#pragma once

#include "platform/driver.h"
#include "platform/win.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace wendaris::test {

class SimLine : public CommDriver {
public:
    // The comm id the line answers to (any other id fails).
    static constexpr int kCommId = 7;

    SimLine();
    ~SimLine() override;

    void Attach();   // becomes the driver (and the clock)
    void Detach();   // back to the POSIX driver

    // ---- the line's settings ----
    DCB dcb;                       // what GetCommState reads (rate 0 by default)
    bool state_readable = true;    // false: GetCommState fails
    // Bytes per second at which the transmit queue drains; 0: at once.
    // Defaults to dcb.BaudRate / 10 when set through SetRate().
    void SetRate(DWORD bits_per_second);
    // WriteComm takes at most this much queued; OpenPort sets it from the
    // host's HR_OUT_QUEUE_SIZE when that is 1 or more.
    int out_queue_capacity = 16384;
    WORD next_error_word = 0;       // returned (once) by the next GetCommError

    // ---- the clock ----
    std::uint64_t now() const { return now_; }
    void SetNow(std::uint64_t t) { now_ = t; }   // e.g. just below the 32-bit wrap

    // ---- the peer ----
    std::function<void(SimLine&, std::span<const BYTE>)> on_write;
    void Deliver(std::span<const BYTE> bytes, std::uint64_t delay_ms = 0);
    void Deliver(std::initializer_list<BYTE> bytes, std::uint64_t delay_ms = 0);
    void Deliver(std::string_view text, std::uint64_t delay_ms = 0);
    void DeliverAt(std::uint64_t tick, std::span<const BYTE> bytes);
    // Runs `action` when the clock reaches `tick` (inside a wait, or at the
    // next communications call after it).
    void At(std::uint64_t tick, std::function<void(SimLine&)> action);
    // Posts a message to the task's queue at `tick`.
    void PostAt(std::uint64_t tick, HWND hwnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // The carrier drops at `tick` (the line is also gone: reads give nothing).
    void HangUpAt(std::uint64_t tick);

    // ---- what happened ----
    std::vector<BYTE> sent;            // everything that left the transmit queue
    std::size_t pending_input() const; // bytes queued for the server to read
    int waits = 0;                     // Wait calls
    int pumps_observed = 0;            // free for tests that count passes (not set by SimLine)
    int flushes_in = 0, flushes_out = 0;
    int write_calls = 0;               // WriteComm calls
    bool break_on = false;
    std::vector<DCB> states_set;       // every SetCommState

    // ---- CommDriver ----
    int GetCommState(int id, DCB* dcb) override;
    int SetCommState(int id, const DCB* dcb) override;
    int ReadComm(int id, void* buf, int n) override;
    int WriteComm(int id, const void* buf, int n) override;
    WORD GetCommError(int id, COMSTAT* stat) override;
    int FlushComm(int id, int queue) override;
    int SetCommBreak(int id) override;
    int ClearCommBreak(int id) override;
    bool CarrierPresent(int id) override;
    void SetOutQueueSize(int id, int bytes) override;
    void LetOutputReachLine(int id, DWORD deadline) override;
    std::uint64_t Now() override { return now_; }
    void Wait(int id, unsigned what, std::uint64_t deadline) override;

private:
    struct Event {
        std::uint64_t tick;
        std::uint64_t seq;
        std::function<void(SimLine&)> action;
    };
    void RunDue();              // runs every event whose tick has come
    void DrainTransmit();       // moves what the rate allows to the peer
    std::uint64_t NextEventTick() const;

    std::uint64_t now_ = 1000;
    std::uint64_t seq_ = 0;
    std::vector<Event> events_;
    std::deque<BYTE> rx_;       // waiting for the server
    std::deque<BYTE> tx_;       // written by the server, not yet on the line
    double tx_credit_ = 0;
    std::uint64_t tx_last_ = 0;
    DWORD bytes_per_second_ = 0;
    bool hung_up_ = false;
    bool attached_ = false;
    int idle_waits_ = 0;        // waits in a row that nothing could end
};

}  // namespace wendaris::test
