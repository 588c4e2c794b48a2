// The serial link: every protocol reaches the line through these
// operations. All waiting of the server happens here: each pass of a wait
// loop pumps the task's messages, refreshes the queue counts and then
// blocks in the driver until the line, the task's inputs or the deadline
// wake it.
#include "link/link.h"

#include "platform/comm_posix.h"
#include "platform/driver.h"

#include <array>
#include <cstdint>

int CommId = 0;
DCB SavedDcb;
DWORD BaudRate = 0;
std::int16_t OutQueueSize = 0;

namespace {

using wendaris::Driver;
using wendaris::kWaitInput;
using wendaris::kWaitOutput;

constexpr BYTE kCancelString[16] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
                                    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08};
constexpr std::uint64_t kNoDeadline = UINT64_MAX;
// How long LetInputGather lets input gather: short against the time a fast
// peer needs to fill the socket's buffer (well over a millisecond).
constexpr unsigned kGatherMicros = 100;

bool PortSaved = false;
std::uint8_t PumpCounter = 0;

// The 32-bit tick wraps after 49.7 days, and a deadline clamped to the top
// of the count would never be reached after the wrap. Every deadline made
// here remembers the moment it stands for on the 64-bit clock, so that a
// wait begun just before the wrap still ends on time.
struct DeadlineRecord {
    DWORD tick = 0;
    std::uint64_t at = 0;
    bool used = false;
};
std::array<DeadlineRecord, 32> Recent;
std::size_t RecentNext = 0;

std::uint64_t DeadlineAt(DWORD ms, DWORD* tick) {
    std::uint64_t now = GetTickCount64();
    DWORD now32 = static_cast<DWORD>(now);
    *tick = (ms > 0xFFFFFFFFu - now32) ? 0xFFFFFFFFu : now32 + ms;
    return now + ms;
}

bool Passed(std::uint64_t at) { return GetTickCount64() >= at; }

void WaitLine(unsigned what, std::uint64_t at) { Driver().Wait(CommId, what, at); }

}  // namespace

int OpenPort() {
    CommId = static_cast<WORD>(HostRequest(HR_COMM_ID, 0));
    DCB dcb;
    if (GetCommState(CommId, &dcb) != 0) return 0;
    SavedDcb = dcb;
    PortSaved = true;
    BaudRate = dcb.BaudRate;
    if (ProtocolNumber != PROTO_KERMIT && dcb.ByteSize != 8) {
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
    }
    dcb.fOutX = false;
    dcb.fInX = false;
    dcb.fNull = false;
    OutQueueSize = static_cast<std::int16_t>(HostRequest(HR_OUT_QUEUE_SIZE, 0));
    // The host sized the port's transmit queue when it opened it; here the
    // platform sizes its own queue from the same answer.
    SetCommOutQueueSize(CommId, OutQueueSize);
    return SetCommState(CommId, &dcb) == 0 ? 1 : 0;
}

void RestorePort() {
    if (!PortSaved) return;
    SetCommState(CommId, &SavedDcb);
    // The descriptor is shared with the host control: its own flags go
    // back as well.
    wendaris::ReleaseCommLine(CommId);
}

DWORD MakeDeadline(DWORD ms) {
    DWORD tick;
    std::uint64_t at = DeadlineAt(ms, &tick);
    Recent[RecentNext] = DeadlineRecord{tick, at, true};
    RecentNext = (RecentNext + 1) % Recent.size();
    return tick;
}

int DeadlinePassed(DWORD deadline) {
    // Newest first: a deadline made here is measured on the 64-bit clock.
    for (std::size_t i = 0; i < Recent.size(); ++i) {
        const auto& r = Recent[(RecentNext + Recent.size() - 1 - i) % Recent.size()];
        if (r.used && r.tick == deadline) return Passed(r.at) ? 1 : 0;
    }
    return GetTickCount() >= deadline ? 1 : 0;
}

int WaitMs(WORD ms) {
    DWORD tick;
    std::uint64_t at = DeadlineAt(ms, &tick);
    while (!Passed(at)) {
        PumpMessages();
        if (!Passed(at)) WaitLine(wendaris::kWaitTime, at);
    }
    return 1;
}

int PumpMessages() {
    if (UserCancelled == 0 && CarrierWatch != 0 && CarrierLost == 0) {
        if (!CommCarrierPresent(CommId)) {
            CarrierLost = 1;
            UserCancelled = 1;
            HostPost(HR_CARRIER_LOST, 0);
            return 1;
        }
    }
    MSG msg;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT && UserCancelled == 0) {
            UserCancelled = 1;
            break;
        }
        if (!IsDialogMessage(ProgressDialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessage(&msg);
        }
    }
    return 0;
}

int ReadByte(WORD timeout) {
    if (UserCancelled) return 0;
    COMSTAT stat;
    WORD error = GetCommError(CommId, &stat);
    if (error != 0) ReportCommError(error);
    if (stat.cbInQue == 0) {
        DWORD tick;
        std::uint64_t at = DeadlineAt(timeout, &tick);
        while (stat.cbInQue == 0) {
            if (Passed(at)) break;
            if (PumpMessages()) return -1;
            GetCommError(CommId, &stat);
            if (stat.cbInQue == 0 && !Passed(at)) WaitLine(kWaitInput, at);
        }
    }
    int result = -1;
    BYTE b = 0;
    if (stat.cbInQue != 0 && ReadComm(CommId, &b, 1) == 1) result = b;
    if (++PumpCounter > 32) {
        PumpCounter = 0;
        PumpMessages();
        if (UserCancelled) return 0;
    }
    return result;
}

int ReadBlock(BYTE* buffer, WORD count, WORD timeout) {
    PumpMessages();
    if (UserCancelled) return 0;
    COMSTAT stat;
    WORD error = GetCommError(CommId, &stat);
    if (error != 0) ReportCommError(error);
    if (timeout > kTakeWhatIsThere) {
        if (stat.cbInQue < count) count = stat.cbInQue;
        if (count < 1) count = 1;
        timeout = static_cast<WORD>(timeout - kTakeWhatIsThere);
    }
    DWORD tick;
    std::uint64_t at = DeadlineAt(timeout, &tick);
    int received = 0;
    for (;;) {
        bool first = true;
        while (stat.cbInQue == 0) {
            if (!first && Passed(at)) return HasCancelRun(buffer, received) ? -2 : -1;
            first = false;
            PumpMessages();
            if (UserCancelled) return 0;
            GetCommError(CommId, &stat);
            if (stat.cbInQue == 0 && !Passed(at)) WaitLine(kWaitInput, at);
        }
        int want = count - received;
        if (stat.cbInQue < want) want = stat.cbInQue;
        int got = ReadComm(CommId, buffer + received, want);
        received += got < 0 ? -got : got;
        if (received >= count) return count;
        PumpMessages();
        if (UserCancelled) return 0;
        GetCommError(CommId, &stat);
    }
}

int HasCancelRun(const BYTE* buffer, int n) {
    int run = 0;
    for (int i = 0; i < n; ++i) {
        run = buffer[i] == 0x18 ? run + 1 : 0;
        if (run >= 4) return 1;
    }
    return 0;
}

int WriteByte(WORD byte) {
    if (UserCancelled) return 0;
    COMSTAT stat;
    GetCommError(CommId, &stat);
    // A queue size below 1 (the port's state was unreadable) sets no limit:
    // with "full" meaning "equals 0" an empty queue would never be written.
    while (OutQueueSize >= 1 && stat.cbOutQue >= OutQueueSize && UserCancelled == 0) {
        PumpMessages();
        GetCommError(CommId, &stat);
        if (stat.cbOutQue >= OutQueueSize && UserCancelled == 0) WaitLine(kWaitOutput, kNoDeadline);
    }
    PumpMessages();
    if (UserCancelled) return 0;
    BYTE b = static_cast<BYTE>(byte & 0xFF);
    return WriteComm(CommId, &b, 1) == 1 ? 1 : 0;
}

int WriteBlock(const BYTE* buffer, WORD n) {
    if (UserCancelled) return 0;
    if (n == 0) return 1;  // nothing to write is written
    if (OutQueueSize < 2048) {
        int result = 0;
        for (WORD i = 0; i < n; ++i) {
            result = WriteByte(buffer[i]);
            if (!result) break;
        }
        PumpMessages();
        return result;
    }
    COMSTAT stat;
    GetCommError(CommId, &stat);
    while (stat.cbOutQue > OutQueueSize / 4 && UserCancelled == 0) {
        PumpMessages();
        GetCommError(CommId, &stat);
        if (stat.cbOutQue > OutQueueSize / 4 && UserCancelled == 0) WaitLine(kWaitOutput, kNoDeadline);
    }
    if (UserCancelled) return 0;
    int result = WriteComm(CommId, buffer, n) == n ? 1 : 0;
    PumpMessages();
    if (UserCancelled) return 0;
    return result;
}

int InputPending() {
    COMSTAT stat;
    GetCommError(CommId, &stat);
    return stat.cbInQue != 0 ? 1 : 0;
}

void LetInputGather() {
    if (UserCancelled || InputPending()) return;
    wendaris::Driver().LetInputGather(CommId, kGatherMicros);
}

void WaitOutputEmpty() {
    COMSTAT stat;
    GetCommError(CommId, &stat);
    while (stat.cbOutQue != 0 && UserCancelled == 0) {
        PumpMessages();
        GetCommError(CommId, &stat);
        if (stat.cbOutQue != 0 && UserCancelled == 0) WaitLine(kWaitOutput, kNoDeadline);
    }
}

void PurgeInput() { FlushComm(CommId, FLUSH_RECEIVE); }
void PurgeOutput() { FlushComm(CommId, FLUSH_TRANSMIT); }

void DrainInput() {
    for (;;) {
        int c = ReadByte(1000);
        if (c == -1 || UserCancelled) return;
        PurgeInput();
    }
}

void SendCancel(std::int16_t skipFirstDrain) {
    if (CarrierLost) return;
    UserCancelled = 0;
    if (!skipFirstDrain) DrainInput();
    // A cancel that comes while the sequence goes out (a second click, the
    // host's abort beside its close) must not keep the sequence off the
    // line: it only ends the waits before and after it.
    UserCancelled = 0;
    WaitOutputEmpty();
    for (int tries = 0; tries < 3; ++tries) {
        UserCancelled = 0;
        if (WriteBlock(kCancelString, sizeof kCancelString)) break;
    }
    UserCancelled = 0;
    WaitOutputEmpty();
    DrainInput();
    UserCancelled = 1;
}

void SetBreak(std::int16_t on) {
    if (on)
        SetCommBreak(CommId);
    else
        ClearCommBreak(CommId);
}

void FinishOutput() {
    // Time for what is still queued at the line's rate, and a margin; the
    // driver measures the deadline as a distance from now, across the wrap
    // too.
    COMSTAT stat;
    GetCommError(CommId, &stat);
    std::uint64_t ms = 2000;
    if (BaudRate != 0) ms += std::uint64_t{stat.cbOutQue} * 10000u / BaudRate;
    if (ms > 60000) ms = 60000;
    LetOutputReachLine(CommId, GetTickCount() + static_cast<DWORD>(ms));
}

void ResetLinkState() {
    CommId = 0;
    SavedDcb = DCB{};
    BaudRate = 0;
    OutQueueSize = 0;
    PortSaved = false;
    PumpCounter = 0;
    Recent = {};
    RecentNext = 0;
}
