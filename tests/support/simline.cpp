/*
 * Simulates a serial line on a virtual clock, so tests with delays and line rates run without real
 * waiting. Received bytes collect in rx_, written bytes queue in tx_ and move to sent at the set
 * rate, and scheduled actions sit in events_. Wait moves now_ to the next moment of interest; most
 * driver calls first run RunDue, and often DrainTransmit, to bring the queues up to that time.
 */
#include "tests/support/simline.h"

#include "platform/waitset.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace wendaris::test {

SimLine::SimLine() = default;

SimLine::~SimLine() {
    // The check keeps a line that was never attached from clearing a driver set by someone else.
    if (attached_) Detach();
}

void SimLine::Attach() {
    SetCommDriver(this);
    attached_ = true;
    tx_last_ = now_;
}

void SimLine::Detach() {
    SetCommDriver(nullptr);
    attached_ = false;
}

void SimLine::SetRate(DWORD bits_per_second) {
    dcb.BaudRate = bits_per_second;
    // Ten line bits are counted per byte, so 9600 gives 960 bytes per second. A result of 0 means
    // no limit to DrainTransmit.
    bytes_per_second_ = bits_per_second / 10;
    tx_last_ = now_;
    tx_credit_ = 0;
}

void SimLine::Deliver(std::span<const BYTE> bytes, std::uint64_t delay_ms) {
    if (delay_ms == 0) {
        if (!hung_up_) rx_.insert(rx_.end(), bytes.begin(), bytes.end());
        return;
    }
    DeliverAt(now_ + delay_ms, bytes);
}

void SimLine::Deliver(std::initializer_list<BYTE> bytes, std::uint64_t delay_ms) {
    Deliver(std::span<const BYTE>(bytes.begin(), bytes.size()), delay_ms);
}

void SimLine::Deliver(std::string_view text, std::uint64_t delay_ms) {
    Deliver(std::span<const BYTE>(reinterpret_cast<const BYTE*>(text.data()), text.size()), delay_ms);
}

void SimLine::DeliverAt(std::uint64_t tick, std::span<const BYTE> bytes) {
    // The bytes are copied because the caller's span may be gone by the time the action runs.
    std::vector<BYTE> copy(bytes.begin(), bytes.end());
    At(tick, [copy = std::move(copy)](SimLine& l) {
        if (!l.hung_up_) l.rx_.insert(l.rx_.end(), copy.begin(), copy.end());
    });
}

void SimLine::At(std::uint64_t tick, std::function<void(SimLine&)> action) {
    // seq_ keeps actions with the same tick in the order they were added.
    events_.push_back(Event{tick, seq_++, std::move(action)});
}

void SimLine::PostAt(std::uint64_t tick, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    At(tick, [=](SimLine&) { PostMessage(hwnd, message, wParam, lParam); });
}

void SimLine::HangUpAt(std::uint64_t tick) {
    At(tick, [](SimLine& l) {
        l.hung_up_ = true;
        l.rx_.clear();
        l.tx_.clear();
    });
}

std::size_t SimLine::pending_input() const { return rx_.size(); }

std::uint64_t SimLine::NextEventTick() const {
    std::uint64_t next = UINT64_MAX;
    for (const auto& e : events_) next = std::min(next, e.tick);
    return next;
}

void SimLine::RunDue() {
    for (;;) {
        // The earliest event is searched for afresh each time, since an action may add events and
        // so invalidate iterators. It is moved out and erased before it runs for the same reason.
        // An action added for a tick already reached runs in this same loop.
        auto it = std::min_element(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
            return a.tick != b.tick ? a.tick < b.tick : a.seq < b.seq;
        });
        if (it == events_.end() || it->tick > now_) break;
        auto action = std::move(it->action);
        events_.erase(it);
        if (action) action(*this);
    }
    detail::RunDueWaitSourceTimers(now_);
}

void SimLine::DrainTransmit() {
    if (tx_.empty()) {
        tx_last_ = now_;
        // Idle time must not build up credit, or the next write would leave in a burst.
        tx_credit_ = 0;
        return;
    }
    std::size_t n;
    if (bytes_per_second_ == 0) {
        n = tx_.size();
    } else {
        // Credit keeps the fraction of a byte between calls: at 960 bytes per second, 5 ms earn
        // 4.8, so 4 bytes leave and 0.8 stays.
        tx_credit_ += static_cast<double>(now_ - tx_last_) * bytes_per_second_ / 1000.0;
        n = std::min<std::size_t>(tx_.size(), static_cast<std::size_t>(tx_credit_));
        tx_credit_ -= static_cast<double>(n);
    }
    tx_last_ = now_;
    if (n == 0) return;
    std::vector<BYTE> chunk(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(n));
    tx_.erase(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(n));
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    if (on_write) on_write(*this, chunk);
}

int SimLine::GetCommState(int id, DCB* out) {
    if (id != kCommId || !state_readable || out == nullptr) return -1;
    *out = dcb;
    return 0;
}

int SimLine::SetCommState(int id, const DCB* in) {
    if (id != kCommId || in == nullptr) return -1;
    dcb = *in;
    // Each accepted state is logged for the test. bytes_per_second_ is not touched here, so the
    // pace changes through SetRate.
    states_set.push_back(*in);
    return 0;
}

int SimLine::ReadComm(int id, void* buf, int n) {
    if (id != kCommId || buf == nullptr || n < 0) return -1;
    RunDue();
    DrainTransmit();
    int take = static_cast<int>(std::min<std::size_t>(rx_.size(), static_cast<std::size_t>(n)));
    std::copy_n(rx_.begin(), take, static_cast<BYTE*>(buf));
    rx_.erase(rx_.begin(), rx_.begin() + take);
    return take;
}

int SimLine::WriteComm(int id, const void* buf, int n) {
    if (id != kCommId || buf == nullptr || n < 0) return -1;
    ++write_calls;
    // Due actions run first so that a hang-up scheduled for this tick already fails the write.
    RunDue();
    DrainTransmit();
    if (hung_up_) return -1;
    // A write may be partial: with capacity 10 and 8 bytes queued, a write of 5 takes 2. The clamp
    // covers a capacity lowered below what is queued.
    int room = std::max(0, out_queue_capacity - static_cast<int>(tx_.size()));
    int take = std::min(room, n);
    const BYTE* p = static_cast<const BYTE*>(buf);
    // Draining the last byte can leave unused credit behind, so pacing starts afresh for a new run
    // of output.
    if (tx_.empty()) {
        tx_last_ = now_;
        tx_credit_ = 0;
    }
    tx_.insert(tx_.end(), p, p + take);
    if (bytes_per_second_ == 0) DrainTransmit();
    return take;
}

WORD SimLine::GetCommError(int id, COMSTAT* stat) {
    if (id != kCommId) {
        if (stat) *stat = COMSTAT{};
        return 0;
    }
    RunDue();
    DrainTransmit();
    if (stat) {
        // The counts are capped because a WORD would otherwise wrap at 65536.
        stat->cbInQue = static_cast<WORD>(std::min<std::size_t>(rx_.size(), 65535));
        stat->cbOutQue = static_cast<WORD>(std::min<std::size_t>(tx_.size(), 65535));
    }
    WORD e = next_error_word;
    // The error word is reported once and then cleared.
    next_error_word = 0;
    return e;
}

int SimLine::FlushComm(int id, int queue) {
    if (id != kCommId) return -1;
    RunDue();
    if (queue == FLUSH_RECEIVE) {
        rx_.clear();
        ++flushes_in;
    } else if (queue == FLUSH_TRANSMIT) {
        // Bytes whose time has already come count as sent; only the rest is dropped.
        DrainTransmit();
        tx_.clear();
        ++flushes_out;
    } else {
        return -1;
    }
    return 0;
}

int SimLine::SetCommBreak(int id) {
    if (id != kCommId) return -1;
    break_on = true;
    return 0;
}

int SimLine::ClearCommBreak(int id) {
    if (id != kCommId) return -1;
    break_on = false;
    return 0;
}

bool SimLine::CarrierPresent(int id) {
    if (id != kCommId) return false;
    RunDue();
    return !hung_up_;
}

void SimLine::SetOutQueueSize(int id, int bytes) {
    if (id != kCommId) return;
    if (bytes >= 1) out_queue_capacity = bytes;
}

void SimLine::LetOutputReachLine(int id, DWORD deadline) {
    if (id != kCommId) return;
    // The signed 32-bit difference survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10 is
    // 32 ms. A deadline already past comes out negative and is raised to 0.
    std::int32_t left = static_cast<std::int32_t>(deadline - static_cast<DWORD>(now_));
    std::uint64_t end = now_ + static_cast<std::uint64_t>(std::max<std::int32_t>(left, 0));
    while (!tx_.empty() && !hung_up_ && now_ < end) Wait(id, kWaitOutput, end);
}

void SimLine::Wait(int id, unsigned what, std::uint64_t deadline) {
    ++waits;
    RunDue();
    DrainTransmit();
    // Pending signals or waiting input end the call before the clock moves.
    if (DeliverPendingSignals()) return;
    if (id == kCommId && (what & kWaitInput) && !rx_.empty()) return;
    // One call goes no further than the nearest event, timer or deadline, so it can return early
    // and callers must loop, as LetOutputReachLine does.
    std::uint64_t next = std::min({deadline, NextEventTick(), detail::NextWaitSourceTimer()});
    if (!tx_.empty() && bytes_per_second_ != 0) {
        // The moment the next byte has left the queue.
        double need = 1.0 - tx_credit_;
        // Rounded up to whole milliseconds: at 960 bytes per second with no credit, 1.04 becomes
        // 2. The minimum of 1 makes sure the clock advances.
        auto ms = static_cast<std::uint64_t>(need * 1000.0 / bytes_per_second_ + 0.999999);
        next = std::min(next, now_ + std::max<std::uint64_t>(ms, 1));
    }
    if (next == UINT64_MAX) {
        // Nothing can ever happen: a wait without an end on a silent line.
        if (++idle_waits_ > 100000) {
            std::fprintf(stderr, "SimLine: the server waits for ever on a silent line\n");
            std::abort();
        }
        // With nothing scheduled, time still moves in steps of a second, so a caller that checks
        // the clock itself can finish.
        next = now_ + 1000;
    } else {
        idle_waits_ = 0;
    }
    // A deadline in the past leaves the clock where it is; it never runs backwards here.
    if (next > now_) now_ = next;
    RunDue();
    DrainTransmit();
}

}  // namespace wendaris::test
