// The server's start-up, dispatch and completion.
#pragma once

#include <cstdint>

// Runs one transfer for the host control named by `commandLine` (the number
// of the inherited host channel descriptor, "%u"). Returns 0 in every case.
// May be called more than once in a process (tests): each call starts from
// a fresh state and closes the channel descriptor when it ends.
int ServerMain(const char* commandLine);

// The entry that the dispatch table gives for a direction and protocol;
// returns its 16-bit result (0 success). `ran` is set when an entry ran.
std::int16_t DispatchTransfer(std::int16_t direction, std::int16_t protocol, bool* ran);
