// The POSIX communications driver and the clock.
//
// A comm id is a descriptor that the host control opened: a tty or a stream
// socket. Reads are served from a user-space receive buffer that one
// non-blocking read() refills when it is empty, so that a protocol reading
// byte by byte does not cost a system call per byte. Writes go into a
// user-space transmit queue of the size the host gave (SetOutQueueSize),
// which is pushed to the kernel without blocking.
#include "platform/comm_posix.h"
#include "platform/driver.h"
#include "platform/waitset.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace wendaris {
namespace {

std::uint64_t MonotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

struct SpeedEntry {
    speed_t code;
    DWORD rate;
};
constexpr SpeedEntry kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

DWORD RateOf(speed_t code) {
    for (const auto& e : kSpeeds)
        if (e.code == code) return e.rate;
    return 0;
}

bool CodeOf(DWORD rate, speed_t* code) {
    for (const auto& e : kSpeeds)
        if (e.rate == rate) {
            *code = e.code;
            return true;
        }
    return false;
}

}  // namespace

DCB DcbFromTermios(const termios& t) {
    DCB d;
    d.BaudRate = RateOf(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
        case CS5: d.ByteSize = 5; break;
        case CS6: d.ByteSize = 6; break;
        case CS7: d.ByteSize = 7; break;
        default: d.ByteSize = 8; break;
    }
    if (!(t.c_cflag & PARENB))
        d.Parity = NOPARITY;
    else if (t.c_cflag & CMSPAR)
        d.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else
        d.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    d.StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    d.fOutX = (t.c_iflag & IXON) != 0;
    d.fInX = (t.c_iflag & IXOFF) != 0;
    d.fRtsCts = (t.c_cflag & CRTSCTS) != 0;
    return d;
}

bool ApplyDcbToTermios(const DCB& dcb, termios* t) {
    auto set = [](tcflag_t& field, tcflag_t bits, bool on) {
        if (on)
            field |= bits;
        else
            field &= ~bits;
    };
    if (dcb.BaudRate != 0 && dcb.BaudRate != RateOf(cfgetospeed(t))) {
        speed_t code;
        if (!CodeOf(dcb.BaudRate, &code)) return false;
        cfsetispeed(t, code);
        cfsetospeed(t, code);
    }
    t->c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    switch (dcb.ByteSize) {
        case 5: t->c_cflag |= CS5; break;
        case 6: t->c_cflag |= CS6; break;
        case 7: t->c_cflag |= CS7; break;
        default: t->c_cflag |= CS8; break;
    }
    t->c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
    switch (dcb.Parity) {
        case ODDPARITY: t->c_cflag |= PARENB | PARODD; break;
        case EVENPARITY: t->c_cflag |= PARENB; break;
        case MARKPARITY: t->c_cflag |= PARENB | PARODD | CMSPAR; break;
        case SPACEPARITY: t->c_cflag |= PARENB | CMSPAR; break;
        default: break;
    }
    // Eight bits without parity are eight bits of data: nothing stripped,
    // nothing checked.
    if (dcb.ByteSize == 8 && dcb.Parity == NOPARITY) set(t->c_iflag, ISTRIP | INPCK, false);
    set(t->c_cflag, CSTOPB, dcb.StopBits == TWOSTOPBITS);
    set(t->c_iflag, IXON, dcb.fOutX);
    set(t->c_iflag, IXOFF, dcb.fInX);
    set(t->c_cflag, CRTSCTS, dcb.fRtsCts);
    return true;
}

void MakeRaw(termios* t) {
    t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INLCR | IGNCR | ICRNL | IUCLC | IMAXBEL);
    t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t->c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    t->c_cflag |= CREAD;
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

namespace {

enum class Kind { kTty, kStream };

constexpr std::size_t kReceiveBuffer = 65536;
constexpr std::size_t kPushThreshold = 4096;
// Between two look-ups that found nothing new, at least this much time
// passes: a protocol that polls the counts in a tight loop (byte-by-byte
// writes) does not make a system call each time.
constexpr std::uint64_t kQuietLookMicros = 100;
// Where the driver cannot tell whether the reader has taken what was
// written (a pseudo-terminal), the time it is given for it.
constexpr std::uint64_t kGraceMs = 150;
// How often a wait on a line with modem lines wakes to let the carrier be
// looked at.
constexpr std::uint64_t kCarrierLookMs = 200;

struct Line {
    int fd = -1;
    Kind kind = Kind::kStream;
    bool socket = false;
    // An AF_UNIX socket: its kernel count is buffer memory, not bytes.
    bool local_socket = false;
    bool pty_master = false;  // the master side of a pseudo-terminal
    dev_t dev = 0;
    ino_t ino = 0;
    int original_flags = -1;
    bool nonblocking = false;

    // Receive buffer.
    std::vector<BYTE> rx = std::vector<BYTE>(kReceiveBuffer);
    std::size_t rx_head = 0, rx_tail = 0;
    std::uint64_t last_empty_read = 0;  // micros of the last read that found nothing
    bool readable_hint = false;         // poll said there is input

    // Transmit queue (a ring); capacity 0: no queue of our own.
    std::vector<BYTE> tx;
    std::size_t tx_head = 0, tx_size = 0;
    std::uint64_t last_push = 0;
    std::uint64_t last_sent = 0;  // micros when bytes last went to the kernel
    int kernel_out = 0;           // the kernel's output count, as last asked
    std::uint64_t kernel_out_at = 0;

    // Hang-up. `hup`: poll reported it; the line is never polled again and
    // the carrier counts as lost, but what the kernel still holds may be
    // read. `gone`: end of file or an error; nothing is read or written.
    bool hup = false;
    bool gone = false;

    // Error counters (TIOCGICOUNT), where the driver keeps them.
    int icount_support = -1;  // -1 unknown, 0 no, 1 yes
    serial_icounter_struct icount{};
    WORD pending_error = 0;

    // Modem lines (TIOCMGET).
    int modem_support = -1;
    bool carrier = true;
    std::uint64_t carrier_at = 0;

    // The state as first read (written back exactly by RestorePort).
    bool have_original = false;
    termios original_termios{};
    DCB original_dcb{};
    DCB virtual_dcb{};  // sockets: what GetCommState reads

    // Output waits when only the kernel's queue is left: the sleep grows
    // while the count does not move.
    int last_kernel_out = -1;
    int out_sleep_ms = 1;

    std::size_t RxCount() const { return rx_tail - rx_head; }
};

class PosixDriver final : public CommDriver {
public:
    ~PosixDriver() override {
        for (auto& [fd, line] : lines_) RestoreFlags(line);
    }

    void Release(int fd) {
        auto it = lines_.find(fd);
        if (it == lines_.end()) return;
        Line& l = it->second;
        if (l.kind == Kind::kTty && l.have_original) tcsetattr(l.fd, TCSANOW, &l.original_termios);
        RestoreFlags(l);
    }

    void Forget(int fd) {
        auto it = lines_.find(fd);
        if (it == lines_.end()) return;
        RestoreFlags(it->second);
        last_ = nullptr;
        lines_.erase(it);
    }

    int GetCommState(int id, DCB* dcb) override {
        Line* l = Find(id, /*revalidate=*/true);
        if (l == nullptr || dcb == nullptr) return -1;
        if (l->kind == Kind::kStream) {
            *dcb = l->virtual_dcb;
            return 0;
        }
        termios t{};
        if (tcgetattr(l->fd, &t) != 0) return -1;
        DCB d = DcbFromTermios(t);
        d.fNull = l->have_original ? l->original_dcb.fNull : false;
        if (!l->have_original) {
            l->have_original = true;
            l->original_termios = t;
            l->original_dcb = d;
        }
        *dcb = d;
        return 0;
    }

    int SetCommState(int id, const DCB* dcb) override {
        Line* l = Find(id);
        if (l == nullptr || dcb == nullptr) return -1;
        if (l->kind == Kind::kStream) {
            l->virtual_dcb = *dcb;
            return 0;
        }
        termios t{};
        if (tcgetattr(l->fd, &t) != 0) return -1;
        if (!ApplyDcbToTermios(*dcb, &t)) return -1;
        // A communications port has no line discipline: whatever the host
        // left on (canonical input, echo, CR/LF mapping, signals from the
        // keyboard) would change the bytes. ReleaseCommLine writes the
        // state as it was found back exactly.
        MakeRaw(&t);
        if (tcsetattr(l->fd, TCSANOW, &t) != 0) return -1;
        return 0;
    }

    int ReadComm(int id, void* buf, int n) override {
        Line* l = Find(id);
        if (l == nullptr || buf == nullptr || n < 0) return -1;
        if (l->RxCount() == 0) Fill(*l);
        std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), l->RxCount());
        std::memcpy(buf, l->rx.data() + l->rx_head, take);
        l->rx_head += take;
        if (l->rx_head == l->rx_tail) l->rx_head = l->rx_tail = 0;
        return static_cast<int>(take);
    }

    int WriteComm(int id, const void* buf, int n) override {
        Line* l = Find(id);
        if (l == nullptr || buf == nullptr || n < 0) return -1;
        if (l->gone) return -1;
        const BYTE* p = static_cast<const BYTE*>(buf);
        if (l->tx.empty()) {
            // No queue of our own: what the kernel takes now.
            if (n == 0) return 0;
            ssize_t w = Send(*l, p, static_cast<std::size_t>(n));
            return w < 0 ? (l->gone ? -1 : 0) : static_cast<int>(w);
        }
        std::size_t free = l->tx.size() - l->tx_size;
        std::size_t take = std::min<std::size_t>(free, static_cast<std::size_t>(n));
        std::size_t tail = (l->tx_head + l->tx_size) % l->tx.size();
        std::size_t first = std::min(take, l->tx.size() - tail);
        std::memcpy(l->tx.data() + tail, p, first);
        std::memcpy(l->tx.data(), p + first, take - first);
        l->tx_size += take;
        // A burst goes out in batches; a lone write (an ACK) goes out at once.
        if (l->tx_size >= std::min(kPushThreshold, std::max<std::size_t>(1, l->tx.size() / 2)) ||
            MonotonicMicros() - l->last_push >= kQuietLookMicros)
            Push(*l);
        return static_cast<int>(take);
    }

    WORD GetCommError(int id, COMSTAT* stat) override {
        Line* l = Find(id);
        if (l == nullptr) {
            if (stat) *stat = COMSTAT{};
            return 0;
        }
        if (l->tx_size > 0 && (l->tx_size >= std::min(kPushThreshold, l->tx.size()) ||
                               MonotonicMicros() - l->last_push >= kQuietLookMicros))
            Push(*l);
        if (l->RxCount() == 0 && !l->gone &&
            (l->readable_hint || MonotonicMicros() - l->last_empty_read >= kQuietLookMicros))
            Fill(*l);
        if (stat) {
            stat->cbInQue = static_cast<WORD>(std::min<std::size_t>(l->RxCount(), 65535));
            std::size_t out = l->tx_size + static_cast<std::size_t>(KernelOutQueue(*l));
            stat->cbOutQue = static_cast<WORD>(std::min<std::size_t>(out, 65535));
        }
        WORD e = l->pending_error;
        l->pending_error = 0;
        return e;
    }

    int FlushComm(int id, int queue) override {
        Line* l = Find(id);
        if (l == nullptr) return -1;
        if (queue == FLUSH_RECEIVE) {
            l->rx_head = l->rx_tail = 0;
            if (l->kind == Kind::kTty) {
                tcflush(l->fd, TCIFLUSH);
            } else if (!l->gone) {
                // Read and drop what the kernel holds now.
                for (int i = 0; i < 64; ++i) {
                    ssize_t r = l->socket ? recv(l->fd, l->rx.data(), l->rx.size(), MSG_DONTWAIT)
                                          : read(l->fd, l->rx.data(), l->rx.size());
                    if (r <= 0) {
                        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) l->gone = true;
                        break;
                    }
                }
            }
            return 0;
        }
        if (queue == FLUSH_TRANSMIT) {
            // A serial port's driver still holds bytes that are not on the
            // wire: those are dropped, with our queue. A pseudo-terminal
            // or a socket has no wire, so it is as fast as a line can be:
            // what it takes now would have been sent by this time, and only
            // the rest is dropped (its kernel buffer is never flushed, which
            // would lose bytes the peer is about to read).
            const bool wire = l->kind == Kind::kTty && ModemLines(*l);
            if (!wire) Push(*l);
            l->tx_head = l->tx_size = 0;
            l->kernel_out_at = 0;
            if (wire) tcflush(l->fd, TCOFLUSH);
            return 0;
        }
        return -1;
    }

    int SetCommBreak(int id) override { return Break(id, TIOCSBRK); }
    int ClearCommBreak(int id) override { return Break(id, TIOCCBRK); }

    bool CarrierPresent(int id) override {
        Line* l = Find(id);
        if (l == nullptr || l->gone || l->hup) return false;
        if (l->kind == Kind::kTty && l->modem_support != 0) {
            // The pump asks before every byte written one by one: the
            // answer is kept for a moment.
            std::uint64_t now = MonotonicMicros();
            if (l->carrier_at != 0 && now - l->carrier_at < kQuietLookMicros * 5) return l->carrier;
            int bits = 0;
            if (ioctl(l->fd, TIOCMGET, &bits) == 0) {
                l->modem_support = 1;
                l->carrier = (bits & TIOCM_CAR) != 0;
                l->carrier_at = now;
                return l->carrier;
            }
            if (errno == EIO) {
                l->gone = true;
                return false;
            }
            l->modem_support = 0;
        }
        return true;
    }

    void SetOutQueueSize(int id, int bytes) override {
        Line* l = Find(id);
        if (l == nullptr) return;
        // What is queued now goes to the kernel first (as far as it takes it).
        Push(*l);
        std::vector<BYTE> rest(l->tx_size);
        for (std::size_t i = 0; i < l->tx_size; ++i) rest[i] = l->tx[(l->tx_head + i) % l->tx.size()];
        std::size_t cap = bytes < 1 ? 0 : static_cast<std::size_t>(bytes);
        cap = std::max(cap, rest.size());
        l->tx.assign(cap, 0);
        std::copy(rest.begin(), rest.end(), l->tx.begin());
        l->tx_head = 0;
        l->tx_size = rest.size();
    }

    void LetOutputReachLine(int id, DWORD deadline) override {
        Line* l = Find(id);
        if (l == nullptr) return;
        std::int32_t left = static_cast<std::int32_t>(deadline - static_cast<DWORD>(Now()));
        std::uint64_t end = Now() + static_cast<std::uint64_t>(std::max<std::int32_t>(left, 0));
        // The queue of our own goes to the kernel.
        while (l->tx_size > 0 && !l->gone && Now() < end) {
            Push(*l);
            if (l->tx_size == 0 || l->gone) break;
            pollfd p{l->fd, POLLOUT, 0};
            poll(&p, 1, Remaining(end));
            if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) l->hup = true;
            if (l->hup) break;
        }
        if (l->gone || l->hup) return;
        const bool counts = l->kind == Kind::kStream || ModemLines(*l);
        if (counts) {
            // The driver tells what it still holds: wait until it is sent.
            while (Now() < end) {
                int q = KernelOutQueue(*l);
                if (q <= 0) break;
                Sleep(std::min<int>(Remaining(end), SleepForBytes(*l, q)));
            }
        } else if (l->last_sent != 0 && l->pty_master) {
            // A pseudo-terminal cannot tell. Closing its master hangs the
            // other side up and throws away what that side has not read yet:
            // a short grace for the reader, counted from the last bytes that
            // went to it. What is written to the other side of a
            // pseudo-terminal stays readable after it is closed.
            std::uint64_t since = (MonotonicMicros() - l->last_sent) / 1000u;
            if (since < kGraceMs) Sleep(std::min<int>(Remaining(end), static_cast<int>(kGraceMs - since)));
        }
    }

    std::uint64_t Now() override { return MonotonicMicros() / 1000u; }

    void Wait(int id, unsigned what, std::uint64_t deadline) override {
        if (DeliverPendingSignals()) return;  // a quit is waiting in the queue
        std::vector<pollfd> fds;
        std::vector<int> ids;
        Line* l = id >= 0 ? Find(id) : nullptr;
        std::uint64_t until = std::min(deadline, detail::NextWaitSourceTimer());
        std::uint64_t now = Now();
        if (l != nullptr && !l->gone && !l->hup) {
            if ((what & kWaitInput) && l->RxCount() > 0) return;
            short events = 0;
            if (what & kWaitInput) events |= POLLIN;
            if (l->tx_size > 0) events |= POLLOUT;
            if ((what & kWaitOutput) && l->tx_size == 0) {
                int q = KernelOutQueue(*l);
                if (q > 0) {
                    // Only the kernel's queue is left: sleep the time the
                    // line needs for it, or a growing step where it cannot
                    // say (a socket, a rate of 0).
                    int ms = SleepForBytes(*l, q);
                    until = std::min(until, now + static_cast<std::uint64_t>(ms));
                } else {
                    l->last_kernel_out = -1;
                    l->out_sleep_ms = 1;
                    // Everything has gone since the caller looked: nothing
                    // is left to wait for.
                    if (!(what & kWaitInput)) return;
                }
            }
            // A carrier drop on a line with modem lines makes no poll event
            // while CLOCAL is set: look again now and then, so that the
            // pump sees it in time.
            if (ModemLines(*l)) until = std::min(until, now + kCarrierLookMs);
            fds.push_back(pollfd{l->fd, events, 0});
            ids.push_back(-2);
        }
        std::size_t first_source = fds.size();
        detail::CollectWaitSources(fds, ids);
        int timeout = -1;
        if (until != UINT64_MAX) timeout = until > now ? static_cast<int>(std::min<std::uint64_t>(until - now, 1u << 30)) : 0;
        int r = poll(fds.data(), fds.size(), timeout);
        if (r > 0) {
            if (first_source > 0 && l != nullptr) {
                short rev = fds[0].revents;
                if (rev & POLLIN) l->readable_hint = true;
                if (rev & POLLOUT) Push(*l);
                if (rev & (POLLHUP | POLLERR | POLLNVAL)) {
                    // The other end has gone: what is still buffered in
                    // the kernel may be read, but the line is not polled
                    // again.
                    l->hup = true;
                    l->readable_hint = true;
                }
            }
            detail::RunReadyWaitSources(fds, first_source, ids);
        }
        detail::RunDueWaitSourceTimers(Now());
    }

    void LetInputGather(int id, unsigned micros) override {
        if (DeliverPendingSignals()) return;
        Line* l = Find(id);
        if (l == nullptr || l->gone || l->hup || l->RxCount() > 0) return;
        std::vector<pollfd> fds;
        std::vector<int> ids;
        detail::CollectWaitSources(fds, ids);
        const timespec pause{0, static_cast<long>(std::min(micros, 999999u)) * 1000};
        if (ppoll(fds.data(), fds.size(), &pause, nullptr) > 0) detail::RunReadyWaitSources(fds, 0, ids);
        detail::RunDueWaitSourceTimers(Now());
    }

private:
    Line* Find(int fd, bool revalidate = false) {
        if (fd < 0) return nullptr;
        if (!revalidate && last_ != nullptr && last_->fd == fd) {
            if (!last_->nonblocking) EnsureNonblocking(*last_);
            return last_;
        }
        last_ = nullptr;
        auto it = lines_.find(fd);
        if (it != lines_.end()) {
            struct stat st {};
            if (!revalidate || (fstat(fd, &st) == 0 && st.st_dev == it->second.dev && st.st_ino == it->second.ino)) {
                EnsureNonblocking(it->second);
                last_ = &it->second;
                return last_;
            }
            last_ = nullptr;
            lines_.erase(it);  // a different file behind the same number
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) return nullptr;
        Line line;
        line.fd = fd;
        line.dev = st.st_dev;
        line.ino = st.st_ino;
        line.kind = isatty(fd) ? Kind::kTty : Kind::kStream;
        if (line.kind == Kind::kTty) {
            unsigned int number = 0;
            line.pty_master = ioctl(fd, TIOCGPTN, &number) == 0;
        }
        line.socket = S_ISSOCK(st.st_mode);
        if (line.socket) {
            int domain = 0;
            socklen_t len = sizeof domain;
            line.local_socket = getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
        }
        line.original_flags = fcntl(fd, F_GETFL);
        auto [pos, ok] = lines_.emplace(fd, std::move(line));
        Line* l = &pos->second;
        EnsureNonblocking(*l);
        last_ = l;
        return l;
    }

    // Sockets are read and written with MSG_DONTWAIT; other descriptors
    // get O_NONBLOCK while the server uses them.
    static void EnsureNonblocking(Line& l) {
        if (l.socket || l.nonblocking || l.original_flags < 0) return;
        if (fcntl(l.fd, F_SETFL, l.original_flags | O_NONBLOCK) == 0) l.nonblocking = true;
    }

    static void RestoreFlags(Line& l) {
        if (l.nonblocking && l.original_flags >= 0) fcntl(l.fd, F_SETFL, l.original_flags);
        l.nonblocking = false;
    }

    static bool ModemLines(Line& l) {
        if (l.kind != Kind::kTty) return false;
        if (l.modem_support < 0) {
            int bits = 0;
            l.modem_support = ioctl(l.fd, TIOCMGET, &bits) == 0 ? 1 : 0;
        }
        return l.modem_support == 1;
    }

    static bool Gone(int err) { return err == EIO || err == EPIPE || err == ECONNRESET || err == EBADF || err == ENOTCONN; }

    // One non-blocking read into the empty receive buffer.
    void Fill(Line& l) {
        if (l.gone || l.RxCount() > 0) return;
        l.rx_head = l.rx_tail = 0;
        l.readable_hint = false;
        ssize_t r = l.socket ? recv(l.fd, l.rx.data(), l.rx.size(), MSG_DONTWAIT) : read(l.fd, l.rx.data(), l.rx.size());
        if (r > 0) {
            l.rx_tail = static_cast<std::size_t>(r);
            l.readable_hint = l.hup;  // after a hang-up: read on until the end
            CollectErrors(l);
            return;
        }
        if (r == 0 || Gone(errno)) {
            l.gone = true;
            return;
        }
        l.last_empty_read = MonotonicMicros();
    }

    // Non-blocking write of what the kernel takes; -1 on failure.
    ssize_t Send(Line& l, const BYTE* p, std::size_t n) {
        if (l.gone) return -1;
        ssize_t w = l.socket ? send(l.fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) : write(l.fd, p, n);
        if (w > 0) l.last_sent = MonotonicMicros();
        if (w >= 0) return w;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        if (Gone(errno)) l.gone = true;
        return -1;
    }

    void Push(Line& l) {
        l.last_push = MonotonicMicros();
        while (l.tx_size > 0 && !l.gone) {
            std::size_t chunk = std::min(l.tx_size, l.tx.size() - l.tx_head);
            ssize_t w = Send(l, l.tx.data() + l.tx_head, chunk);
            if (w <= 0) break;
            l.tx_head = (l.tx_head + static_cast<std::size_t>(w)) % l.tx.size();
            l.tx_size -= static_cast<std::size_t>(w);
            if (static_cast<std::size_t>(w) < chunk) break;
        }
        if (l.tx_size == 0) l.tx_head = 0;
        if (l.gone) l.tx_head = l.tx_size = 0;  // nothing will ever take it
    }

    // What the kernel still holds to send. A pseudo-terminal always reads
    // 0 (it has no modem lines either), so it is not asked; elsewhere the
    // answer is kept for a moment unless bytes went out since, so that a
    // protocol reading the counts byte by byte makes no call each time.
    static int KernelOutQueue(Line& l) {
        if (l.gone) return 0;
        if (l.kind == Kind::kStream && !l.socket) return 0;
        if (l.kind == Kind::kTty && !ModemLines(l)) return 0;
        // On a local socket the kernel counts the memory of its buffers,
        // about twice the bytes, and nothing wakes a wait when the reader
        // takes them: the socket is the wire, and only our own queue is the
        // transmit queue.
        if (l.local_socket) return 0;
        std::uint64_t now = MonotonicMicros();
        if (l.kernel_out_at != 0 && l.kernel_out_at >= l.last_sent && now - l.kernel_out_at < kQuietLookMicros * 5)
            return l.kernel_out;
        int q = 0;
        if (ioctl(l.fd, l.socket ? SIOCOUTQ : TIOCOUTQ, &q) != 0) q = 0;
        l.kernel_out = q;
        l.kernel_out_at = now;
        return q;
    }

    // How long the line needs for `bytes` at its rate (at least 1 ms). Where
    // the rate is unknown, a step that grows while the count stands still.
    int SleepForBytes(Line& l, int bytes) {
        DWORD rate = 0;
        if (l.kind == Kind::kTty) {
            termios t{};
            if (tcgetattr(l.fd, &t) == 0) rate = RateOf(cfgetospeed(&t));
        }
        if (rate == 0) {
            if (bytes == l.last_kernel_out)
                l.out_sleep_ms = std::min(l.out_sleep_ms * 2, 50);
            else
                l.out_sleep_ms = 1;
            l.last_kernel_out = bytes;
            return l.out_sleep_ms;
        }
        std::uint64_t ms = static_cast<std::uint64_t>(bytes) * 10000u / rate;
        return static_cast<int>(std::clamp<std::uint64_t>(ms, 1, 1000));
    }

    void CollectErrors(Line& l) {
        if (l.kind != Kind::kTty || l.icount_support == 0) return;
        serial_icounter_struct c{};
        if (ioctl(l.fd, TIOCGICOUNT, &c) != 0) {
            l.icount_support = 0;  // e.g. a pseudo-terminal: never ask again
            return;
        }
        if (l.icount_support == 1) {
            if (c.buf_overrun != l.icount.buf_overrun) l.pending_error |= CE_RXOVER;
            if (c.overrun != l.icount.overrun) l.pending_error |= CE_OVERRUN;
            if (c.parity != l.icount.parity) l.pending_error |= CE_RXPARITY;
            if (c.frame != l.icount.frame) l.pending_error |= CE_FRAME;
            if (c.brk != l.icount.brk) l.pending_error |= CE_BREAK;
        }
        l.icount_support = 1;
        l.icount = c;
    }

    int Break(int id, unsigned long request) {
        Line* l = Find(id);
        if (l == nullptr) return -1;
        if (l->kind == Kind::kTty && !l->gone) ioctl(l->fd, request);  // no break on a pty: nothing
        return 0;
    }

    int Remaining(std::uint64_t end) {
        std::uint64_t now = Now();
        return end > now ? static_cast<int>(std::min<std::uint64_t>(end - now, 1u << 30)) : 0;
    }

    static void Sleep(int ms) {
        if (ms <= 0) return;
        int sig = SignalWakeFd();
        pollfd p{sig, POLLIN, 0};
        poll(sig >= 0 ? &p : nullptr, sig >= 0 ? 1 : 0, ms);
    }

    std::map<int, Line> lines_;
    Line* last_ = nullptr;  // the line of the last call (map nodes stay put)
};

PosixDriver& DefaultDriver() {
    static PosixDriver driver;
    return driver;
}

CommDriver* current = nullptr;

}  // namespace

CommDriver& Driver() { return current ? *current : DefaultDriver(); }
void SetCommDriver(CommDriver* driver) { current = driver; }

std::unique_ptr<CommDriver> MakePosixCommDriver() { return std::make_unique<PosixDriver>(); }
void ForgetCommLine(int fd) { DefaultDriver().Forget(fd); }
void ReleaseCommLine(int fd) { DefaultDriver().Release(fd); }

}  // namespace wendaris

using wendaris::Driver;

int GetCommState(int id, DCB* dcb) { return Driver().GetCommState(id, dcb); }
int SetCommState(int id, const DCB* dcb) { return Driver().SetCommState(id, dcb); }
int ReadComm(int id, void* buf, int n) { return Driver().ReadComm(id, buf, n); }
int WriteComm(int id, const void* buf, int n) { return Driver().WriteComm(id, buf, n); }
WORD GetCommError(int id, COMSTAT* stat) { return Driver().GetCommError(id, stat); }
int FlushComm(int id, int queue) { return Driver().FlushComm(id, queue); }
int SetCommBreak(int id) { return Driver().SetCommBreak(id); }
int ClearCommBreak(int id) { return Driver().ClearCommBreak(id); }
bool CommCarrierPresent(int id) { return Driver().CarrierPresent(id); }
void SetCommOutQueueSize(int id, int bytes) { Driver().SetOutQueueSize(id, bytes); }
void LetOutputReachLine(int id, DWORD deadline) { Driver().LetOutputReachLine(id, deadline); }
DWORD GetTickCount() { return static_cast<DWORD>(Driver().Now()); }
std::uint64_t GetTickCount64() { return Driver().Now(); }
