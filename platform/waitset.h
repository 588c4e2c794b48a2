// Internal to the platform layer: the wait sources and the signal pipe as
// the drivers see them. Every driver's Wait polls these besides its line.
#pragma once

#include <poll.h>

#include <cstdint>
#include <vector>

namespace wendaris::detail {

// Appends a pollfd for the signal pipe (if installed) and for every wait
// source; `ids` gets the source id of each appended entry (-1: the signal
// pipe).
void CollectWaitSources(std::vector<pollfd>& fds, std::vector<int>& ids);
// Runs the callbacks of the entries [first, fds.size()) that are ready.
void RunReadyWaitSources(const std::vector<pollfd>& fds, std::size_t first,
                         const std::vector<int>& ids);
// The earliest wait-source timer (a tick of the driver's clock), or
// UINT64_MAX when none is set.
std::uint64_t NextWaitSourceTimer();
// Fires (and clears) every timer due at `now`.
void RunDueWaitSourceTimers(std::uint64_t now);
// A non-blocking look at the wait sources: runs the callbacks of those that
// are ready. Rate-limited on the real clock, so that it may be called often.
void PollWaitSourcesNow();

}  // namespace wendaris::detail
