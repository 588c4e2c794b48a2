// The server's end of the host channel (see channel.h and
// docs/host-protocol.md for the frames).
#include "host/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace wendaris {
namespace {

constexpr std::size_t kMaxBody = 0xFFFF;

// Requests whose answer the server never uses. Their SEND goes out and the
// server carries on at once; the host's RESULT is taken in later and
// dropped. A host sees the same frames in the same order; the transfer does
// not pay a round trip for each progress report.
bool AnswerUnused(WPARAM code) {
    switch (code) {
    case HR_FILE_SIZE:
    case HR_PROGRESS:
    case HR_STATUS:
    case HR_FILE_DONE:
    case HR_FILE_FAILED:
    case HR_RETRY:
    case HR_COMM_ERROR:
    case HR_FILE_TIME:
        return true;
    default:
        return false;
    }
}

// At most this many answers may be outstanding; past it the server waits
// until the host has caught up to half of it. A full batch of gathered
// frames is far less than this, so a host that keeps up is never waited for:
// its answers are read in while the transfer goes on.
constexpr int kMaxOwed = 4096;
// Frames nobody waits for are gathered up to this many bytes, or this long.
constexpr std::size_t kDeferredBytes = 4096;
constexpr std::uint64_t kDeferredMs = 20;

// Builds a frame body. Short bodies (every report) stay in the object
// itself; a long text moves the body to the heap.
class Writer {
public:
    explicit Writer(std::uint8_t kind) { U8(kind); }
    void U8(std::uint8_t v) { Append(&v, 1); }
    void U16(std::uint16_t v) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
        Append(b, 2);
    }
    void U32(std::uint32_t v) {
        std::uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        Append(b, 4);
    }
    void Bytes(std::string_view s) { Append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
    // A text as a 16-bit length and its bytes.
    void Text(std::string_view s) {
        U16(static_cast<std::uint16_t>(s.size()));
        Bytes(s);
    }
    std::span<const std::uint8_t> Body() const {
        if (spilled_) return big_;
        return std::span<const std::uint8_t>(small_.data(), size_);
    }

private:
    void Append(const std::uint8_t* p, std::size_t n) {
        if (n == 0) return;
        if (!spilled_ && size_ + n <= small_.size()) {
            std::memcpy(small_.data() + size_, p, n);
            size_ += n;
            return;
        }
        if (!spilled_) {
            big_.assign(small_.begin(), small_.begin() + static_cast<std::ptrdiff_t>(size_));
            spilled_ = true;
        }
        big_.insert(big_.end(), p, p + n);
    }

    std::array<std::uint8_t, 96> small_{};
    std::size_t size_ = 0;
    bool spilled_ = false;
    std::vector<std::uint8_t> big_;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}
    std::size_t Left() const { return body_.size() - pos_; }
    bool U16(std::uint16_t* v) {
        if (Left() < 2) return false;
        *v = static_cast<std::uint16_t>(body_[pos_] | (body_[pos_ + 1] << 8));
        pos_ += 2;
        return true;
    }
    bool U32(std::uint32_t* v) {
        if (Left() < 4) return false;
        std::uint32_t r = 0;
        for (int i = 0; i < 4; ++i) r |= static_cast<std::uint32_t>(body_[pos_ + i]) << (8 * i);
        *v = r;
        pos_ += 4;
        return true;
    }
    bool Text(std::string_view* s) {
        std::uint16_t n = 0;
        if (!U16(&n) || Left() < n) return false;
        *s = std::string_view(reinterpret_cast<const char*>(body_.data() + pos_), n);
        pos_ += n;
        return true;
    }

private:
    std::span<const std::uint8_t> body_;
    std::size_t pos_ = 0;
};

std::string_view BufferText(const char* buffer, std::size_t capacity) {
    if (buffer == nullptr || capacity == 0) return {};
    const void* nul = std::memchr(buffer, '\0', capacity);
    std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : capacity - 1;
    return std::string_view(buffer, n);
}

// Stores at most capacity - 1 bytes of `text` (up to a NUL in it) and the NUL.
void StoreText(char* buffer, std::size_t capacity, std::string_view text) {
    if (buffer == nullptr || capacity == 0) return;
    std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Blocks until one of `fds` is ready or a signal interrupts (then the
// caller looks at the signal pipe, which is among `fds`).
void WaitPoll(pollfd* fds, nfds_t n) {
    for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
    poll(fds, n, -1);
}

// True when a quit signal came (it is in the task's queue now). Empties a
// wake pipe whose signal was already taken elsewhere, so that poll does not
// keep returning for it.
bool SignalSeen(const pollfd& wake) {
    if (DeliverPendingSignals()) return true;
    if (wake.revents & POLLIN) {
        char buf[64];
        while (read(wake.fd, buf, sizeof buf) > 0) {
        }
    }
    return false;
}

}  // namespace

bool IsHostChannelSocket(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int type = 0, domain = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
    len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return false;
    sockaddr_un peer{};
    socklen_t plen = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
}

HostChannel::HostChannel(int fd) : fd_(fd) {
    source_ = AddWaitSource(fd_, POLLIN, [this](short revents) { OnReadable(revents); });
}

HostChannel::~HostChannel() {
    if (!out_.empty()) FlushOut();
    if (source_ != 0) RemoveWaitSource(source_);
    if (fd_ >= 0) close(fd_);
}

void HostChannel::Hangup() {
    if (closed_) return;
    closed_ = true;
    if (source_ != 0) {
        RemoveWaitSource(source_);
        source_ = 0;
    }
    // The host is gone: the transfer is cancelled and the port restored.
    PostMessage(0, WM_QUIT, 0, 0);
}

bool HostChannel::ReadAvailable() {
    if (closed_) return false;
    std::uint8_t buf[4096];
    for (;;) {
        ssize_t r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
            if (input_pos_ > 0 && input_pos_ == input_.size()) {
                input_.clear();
                input_pos_ = 0;
            }
            input_.insert(input_.end(), buf, buf + r);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (r < 0 && errno == EINTR) continue;
        Hangup();
        return false;
    }
}

bool HostChannel::TakeFrame(std::vector<std::uint8_t>& body) {
    for (;;) {
        const std::size_t left = input_.size() - input_pos_;
        if (left < 2) break;
        const std::uint8_t* p = input_.data() + input_pos_;
        std::size_t n = p[0] | (p[1] << 8);
        if (left < 2 + n) break;
        body.assign(p + 2, p + 2 + n);
        input_pos_ += 2 + n;
        if (n > 0) return true;  // an empty frame carries nothing
    }
    // What was taken is dropped from the front once it is most of the input.
    if (input_pos_ > 0 && input_pos_ * 2 >= input_.size()) {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(input_pos_));
        input_pos_ = 0;
    }
    return false;
}

void HostChannel::HandleUnsolicited(const std::vector<std::uint8_t>& body) {
    switch (body[0]) {
    case kFrameClose:
        if (ProgressDialog != 0)
            PostMessage(ProgressDialog, WM_CLOSE, 0, 0);
        else
            pending_close_ = true;
        break;
    case kFrameResult:
        if (owed_results_ > 0) --owed_results_;  // the answer of an abandoned wait
        break;
    case kFrameAnswer: {
        // A standing answer: the host's answer to every later request with
        // this code, until it sends another (flag 0 withdraws it).
        Reader r{std::span<const std::uint8_t>(body).subspan(1)};
        std::uint16_t code = 0;
        std::uint32_t result = 0;
        if (!r.U16(&code) || !r.U32(&result) || r.Left() < 1) break;
        const bool set = body[body.size() - r.Left()] != 0;
        if (code < standing_.size() && code != HR_FILE_NAMES) {
            if (set)
                standing_[code] = result;
            else
                standing_[code].reset();
        }
        break;
    }
    default:
        break;  // unknown kinds are skipped
    }
}

void HostChannel::DrainUnsolicited() {
    std::vector<std::uint8_t> body;
    while (TakeFrame(body)) HandleUnsolicited(body);
}

void HostChannel::DeliverPendingClose() {
    if (pending_close_ && ProgressDialog != 0) {
        pending_close_ = false;
        PostMessage(ProgressDialog, WM_CLOSE, 0, 0);
    }
}

void HostChannel::OnReadable(short revents) {
    if (revents == 0) {  // the timer of gathered frames
        flush_timer_set_ = false;
        FlushOut();
        return;
    }
    ReadAvailable();
    DrainUnsolicited();
}

bool HostChannel::WriteFrame(std::span<const std::uint8_t> body, bool defer) {
    if (closed_) return false;
    if (body.size() > kMaxBody) body = body.first(kMaxBody);
    out_.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
    out_.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out_.insert(out_.end(), body.begin(), body.end());
    if (defer && out_.size() < kDeferredBytes) {
        // Frames nobody waits for are gathered and go out together: with the
        // next frame that is waited for, when this many have piled up, or
        // from the wait source's timer while the task waits.
        if (!flush_timer_set_ && source_ != 0) {
            SetWaitSourceTimer(source_, Driver().Now() + kDeferredMs);
            flush_timer_set_ = true;
        }
        return true;
    }
    return FlushOut();
}

bool HostChannel::FlushOut() {
    if (flush_timer_set_ && source_ != 0) SetWaitSourceTimer(source_, 0);
    flush_timer_set_ = false;
    if (closed_) {
        out_.clear();
        return false;
    }
    std::size_t done = 0;
    while (done < out_.size()) {
        ssize_t w = send(fd_, out_.data() + done, out_.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The host is not reading: wait until it does, taking in what it
            // writes meanwhile. A quit signal gives up on the channel (a
            // frame cut in half cannot be mended).
            pollfd fds[2] = {{fd_, POLLOUT | POLLIN, 0}, {SignalWakeFd(), POLLIN, 0}};
            nfds_t n = fds[1].fd >= 0 ? 2 : 1;
            WaitPoll(fds, n);
            if (fds[0].revents & POLLIN) {
                if (!ReadAvailable()) break;
            }
            if (n == 2 && SignalSeen(fds[1])) {
                Hangup();
                break;
            }
            if (fds[0].revents & (POLLERR | POLLNVAL)) {
                Hangup();
                break;
            }
            continue;
        }
        Hangup();
        break;
    }
    const bool all = done == out_.size();
    out_.clear();
    return all && !closed_;
}

bool HostChannel::AwaitResult(std::vector<std::uint8_t>& body) {
    for (;;) {
        while (TakeFrame(body)) {
            if (body[0] == kFrameResult && owed_results_ == 0) return true;
            HandleUnsolicited(body);
        }
        if (closed_) return false;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {SignalWakeFd(), POLLIN, 0}};
        nfds_t n = fds[1].fd >= 0 ? 2 : 1;
        WaitPoll(fds, n);
        if (fds[0].revents != 0) {
            if (!ReadAvailable()) {
                // Frames that arrived before the hang-up still count.
                while (TakeFrame(body)) {
                    if (body[0] == kFrameResult && owed_results_ == 0) return true;
                    HandleUnsolicited(body);
                }
                return false;
            }
            continue;
        }
        if (n == 2 && SignalSeen(fds[1])) {
            // Told to quit while the host keeps us waiting: give up on this
            // answer (WM_QUIT is queued) and drop it when it comes.
            ++owed_results_;
            return false;
        }
    }
}

void HostChannel::SettleOwed(int limit) {
    if (!FlushOut()) return;
    std::vector<std::uint8_t> body;
    while (!closed_) {
        while (owed_results_ > limit && TakeFrame(body)) HandleUnsolicited(body);
        if (owed_results_ <= limit) return;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {SignalWakeFd(), POLLIN, 0}};
        nfds_t n = fds[1].fd >= 0 ? 2 : 1;
        WaitPoll(fds, n);
        if (fds[0].revents != 0 && !ReadAvailable()) return;
        if (n == 2 && SignalSeen(fds[1])) return;
    }
}

UINT HostChannel::Register(const char* name) {
    Writer w(kFrameRegister);
    w.Bytes(name ? name : "");
    std::vector<std::uint8_t> body;
    if (!WriteFrame(w.Body()) || !AwaitResult(body)) return 0;
    Reader r{std::span<const std::uint8_t>(body).subspan(1)};
    std::uint32_t id = 0;
    if (!r.U32(&id)) return 0;
    return static_cast<UINT>(id & 0xFFFF);
}

LRESULT HostChannel::Send(UINT message, WPARAM wParam, LPARAM lParam) {
    if (closed_) return 0;
    Writer w(kFrameSend);
    w.U16(message);
    w.U16(wParam);
    bool request = TransferMessage != 0 && message == TransferMessage;
    FileNameRecord* record = nullptr;
    if (request && wParam == HR_STATUS) {
        w.U32(0);
        const char* text = reinterpret_cast<const char*>(lParam);
        std::string_view s = text ? std::string_view(text) : std::string_view();
        w.Bytes(s.substr(0, std::min<std::size_t>(s.size(), kMaxBody - 9)));
    } else if (request && wParam == HR_FILE_NAMES && lParam != 0) {
        record = reinterpret_cast<FileNameRecord*>(lParam);
        w.U32(0);
        w.U16(record->tag);
        w.U16(record->magic);
        w.U8(record->shared ? 1 : 0);
        w.U16(record->capacityA);
        w.U16(record->capacityB);
        w.Text(BufferText(record->nameA, record->capacityA));
        w.Text(BufferText(record->nameB, record->capacityB));
    } else {
        w.U32(static_cast<std::uint32_t>(lParam));
    }
    std::vector<std::uint8_t> body;
    const bool standing = request && wParam < standing_.size() && standing_[wParam].has_value();
    if (request && (AnswerUnused(wParam) || standing)) {
        // The host still gets the request and answers it; the server goes
        // on with the answer it already has.
        if (!WriteFrame(w.Body(), /*defer=*/true)) return 0;
        ++owed_results_;
        if (owed_results_ > kMaxOwed) SettleOwed(kMaxOwed / 2);
        if (!standing) return 0;
        // The answer may have changed while the host caught up.
        const auto& answer = standing_[wParam];
        return answer.has_value() ? static_cast<LRESULT>(*answer) : 0;
    }
    if (!WriteFrame(w.Body()) || !AwaitResult(body)) return 0;
    Reader r{std::span<const std::uint8_t>(body).subspan(1)};
    std::uint32_t result = 0;
    if (!r.U32(&result)) return 0;
    if (record != nullptr) {
        std::string_view a, b;
        if (r.Text(&a) && r.Text(&b)) {
            // nameA first, then nameB: where they are one buffer, nameB wins.
            StoreText(record->nameA, record->capacityA, a);
            StoreText(record->nameB, record->capacityB, b);
        }
    }
    return static_cast<LRESULT>(result);
}

void HostChannel::Post(UINT message, WPARAM wParam, LPARAM lParam) {
    Writer w(kFramePost);
    w.U16(message);
    w.U16(wParam);
    w.U32(static_cast<std::uint32_t>(lParam));
    WriteFrame(w.Body());
}

void HostChannel::Enable(HWND window, BOOL enable) {
    Writer w(kFrameEnable);
    w.U16(window);
    w.U16(enable ? 1 : 0);
    WriteFrame(w.Body());
}

}  // namespace wendaris
