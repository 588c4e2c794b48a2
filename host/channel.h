// The server's end of the host channel: the host control's window, reached
// over a connected AF_UNIX stream socket that the host control gave us.
//
// Frames in both directions are a 16-bit little-endian body length and the
// body; the body starts with a one-byte kind (docs/host-protocol.md).
// SendMessage waits (blocking in poll) for the host's RESULT, except for
// requests whose answer the server never uses (progress, status, ...),
// whose RESULTs are taken in later and dropped; a CLOSE that
// arrives at any time becomes WM_CLOSE for the progress window; a closed
// channel ends every waiting and later request with 0 and posts WM_QUIT to
// the task once.
#pragma once

#include "platform/driver.h"
#include "wendaris.h"

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wendaris {

enum FrameKind : std::uint8_t {
    kFrameRegister = 1,
    kFrameSend = 2,
    kFrameResult = 3,
    kFramePost = 4,
    kFrameEnable = 5,
    kFrameClose = 6,
    kFrameAnswer = 7,
};

// The registered message id a host must answer lies in this range.
constexpr UINT kFirstRegisteredMessage = 0xC000;

// True if `fd` is a connected AF_UNIX stream socket.
bool IsHostChannelSocket(int fd);

class HostChannel final : public RemoteWindow {
public:
    // Takes ownership of `fd` (closed by the destructor) and watches it
    // during every wait of the task.
    explicit HostChannel(int fd);
    ~HostChannel() override;
    HostChannel(const HostChannel&) = delete;
    HostChannel& operator=(const HostChannel&) = delete;

    bool Closed() const { return closed_; }
    // A CLOSE that came before the progress window existed is delivered
    // now (the start-up calls this once the window is made).
    void DeliverPendingClose();
    // Sends the frames gathered so far (they also go with the next frame
    // that is waited for, and from a timer while the task waits).
    bool FlushOut();

    UINT Register(const char* name) override;
    LRESULT Send(UINT message, WPARAM wParam, LPARAM lParam) override;
    void Post(UINT message, WPARAM wParam, LPARAM lParam) override;
    void Enable(HWND window, BOOL enable) override;

private:
    // Queues a frame and sends what is queued, unless `defer` (a frame no one
    // waits for) allows it to wait for company a little.
    bool WriteFrame(std::span<const std::uint8_t> body, bool defer = false);
    // Reads what the socket has without blocking. False once it has gone.
    bool ReadAvailable();
    // Takes the next whole frame's body out of the input, if there is one.
    bool TakeFrame(std::vector<std::uint8_t>& body);
    // Handles frames that need no waiter (CLOSE, stray RESULTs).
    void HandleUnsolicited(const std::vector<std::uint8_t>& body);
    void DrainUnsolicited();
    // Waits for the RESULT of the request just written. False when the
    // channel closed or a quit signal ended the wait.
    bool AwaitResult(std::vector<std::uint8_t>& body);
    // Waits until at most `limit` answers are outstanding.
    void SettleOwed(int limit);
    void Hangup();
    void OnReadable(short revents);

    int fd_ = -1;
    int source_ = 0;
    bool closed_ = false;
    bool pending_close_ = false;
    // Standing answers given by the host (ANSWER frames), by request code.
    std::array<std::optional<std::uint32_t>, 32> standing_{};
    int owed_results_ = 0;  // RESULTs not waited for (or of abandoned waits), to be dropped
    std::vector<std::uint8_t> input_;
    std::size_t input_pos_ = 0;  // where the next frame of input_ starts
    std::vector<std::uint8_t> out_;  // frames not yet sent
    bool flush_timer_set_ = false;
};

}  // namespace wendaris
