// Wait sources (descriptors whose input becomes messages inside a wait) and
// the quit signals, which reach the task through a self-pipe.
#include "platform/driver.h"
#include "platform/waitset.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>

namespace wendaris {
namespace {

// Each source pairs a descriptor and an optional timer with one callback, kept in a map under an
// id. A wait collects the descriptors, polls them and hands the results back to run the callbacks;
// timers are queried and fired separately. Quit signals take the same route: the handler sets a
// flag and writes to a pipe, and the woken task turns the flag into WM_QUIT outside the handler.
// Callbacks may add or remove sources, so the loops that run them look each id up again.
struct Source {
    int fd = -1;
    short events = 0;
    WaitCallback callback;
    std::uint64_t timer = 0;  // 0: none
};

std::map<int, Source>& Sources() {
    static std::map<int, Source> sources;
    return sources;
}
// Ids start at 1, which leaves -1 free to mark the signal pipe in the id lists.
int next_source_id = 1;

int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t signal_pending = 0;

// Runs in signal context, so it only sets a flag and calls write, which is allowed there. The flag
// is set first, so a task woken by the byte finds it; errno is restored because write may change
// it under the interrupted code.
extern "C" void OnQuitSignal(int) {
    int saved = errno;
    signal_pending = 1;
    if (signal_pipe[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t r = write(signal_pipe[1], &c, 1);
    }
    errno = saved;
}

std::uint64_t RealMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

int AddWaitSource(int fd, short events, WaitCallback callback) {
    int id = next_source_id++;
    Sources()[id] = Source{fd, events, std::move(callback), 0};
    return id;
}

void RemoveWaitSource(int id) { Sources().erase(id); }

// A deadline of 0 switches the timer off, and an unknown id is ignored.
void SetWaitSourceTimer(int id, std::uint64_t deadline) {
    auto it = Sources().find(id);
    if (it != Sources().end()) it->second.timer = deadline;
}

void InstallQuitSignals() {
    if (signal_pipe[0] < 0) {
        // Non-blocking at both ends: a full pipe cannot hang the handler, and draining stops when
        // the pipe is empty. If no pipe can be made, the flag alone carries the signal.
        if (pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) signal_pipe[0] = signal_pipe[1] = -1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked poll returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    // With SIGPIPE ignored, writing to a closed peer fails with EPIPE instead of ending the
    // process.
    sigaction(SIGPIPE, &ign, nullptr);
}

int SignalWakeFd() { return signal_pipe[0]; }

// Several signals that arrive before this call result in a single WM_QUIT.
bool DeliverPendingSignals() {
    if (!signal_pending) return false;
    signal_pending = 0;
    if (signal_pipe[0] >= 0) {
        char buf[64];
        while (read(signal_pipe[0], buf, sizeof buf) > 0) {
        }
    }
    PostMessage(0, WM_QUIT, 0, 0);
    return true;
}

namespace detail {

void CollectWaitSources(std::vector<pollfd>& fds, std::vector<int>& ids) {
    if (signal_pipe[0] >= 0) {
        fds.push_back(pollfd{signal_pipe[0], POLLIN, 0});
        ids.push_back(-1);
    }
    for (const auto& [id, s] : Sources()) {
        // A source with a negative descriptor is not polled but can still use its timer.
        if (s.fd < 0) continue;
        fds.push_back(pollfd{s.fd, s.events, 0});
        ids.push_back(id);
    }
}

// `ids` is read with the same index as `fds`, so both must line up even when `first` is above 0.
void RunReadyWaitSources(const std::vector<pollfd>& fds, std::size_t first, const std::vector<int>& ids) {
    for (std::size_t i = first; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (ids[i] < 0) {
            DeliverPendingSignals();
            continue;
        }
        auto it = Sources().find(ids[i]);
        if (it == Sources().end()) continue;  // removed by an earlier callback
        WaitCallback cb = it->second.callback;  // the callback may remove itself
        if (cb) cb(fds[i].revents);
    }
}

std::uint64_t NextWaitSourceTimer() {
    std::uint64_t next = UINT64_MAX;
    for (const auto& [id, s] : Sources())
        if (s.timer != 0 && s.timer < next) next = s.timer;
    return next;
}

void RunDueWaitSourceTimers(std::uint64_t now) {
    // The due ids are gathered first because a callback may change the map during the loop.
    std::vector<int> due;
    for (auto& [id, s] : Sources())
        if (s.timer != 0 && s.timer <= now) due.push_back(id);
    for (int id : due) {
        auto it = Sources().find(id);
        if (it == Sources().end()) continue;
        // Cleared before the callback runs, so that the callback can set a new deadline; it gets 0
        // as its events, which tells a timer from ready input.
        it->second.timer = 0;
        WaitCallback cb = it->second.callback;
        if (cb) cb(0);
    }
}

void PollWaitSourcesNow() {
    static std::uint64_t last = 0;
    if (Sources().empty()) return;
    std::uint64_t now = RealMicros();
    if (last != 0 && now - last < 10000) return;  // at most every 10 ms
    last = now;
    // Timers follow the driver's clock, unlike the rate limit. They run before the descriptors are
    // listed, so a source removed by its timer is not polled.
    RunDueWaitSourceTimers(Driver().Now());
    std::vector<pollfd> fds;
    std::vector<int> ids;
    for (const auto& [id, s] : Sources()) {
        if (s.fd < 0) continue;
        fds.push_back(pollfd{s.fd, s.events, 0});
        ids.push_back(id);
    }
    if (fds.empty()) return;
    if (poll(fds.data(), fds.size(), 0) > 0) RunReadyWaitSources(fds, 0, ids);
}

}  // namespace detail
}  // namespace wendaris
