// wendaris-linesim: a virtual serial line between two programs.
//
// Two pseudo-terminals in raw mode, one for each end; the relay between their
// masters behaves like a serial line: it takes bytes from a writer only as
// fast as the line carries them, delays them, and may corrupt, drop or add
// bytes, or hang up. Everything random comes from a seeded generator that is
// consumed per byte carried, so a run with the same seed and the same data
// injects the same errors at the same places.
//
// One loop, one ppoll: it sleeps until a descriptor is ready, the next byte is
// due at the far end, the line can carry more, a child ends, or a deadline.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// Relays bytes between two pseudo-terminals while imitating a serial line, and runs a command on
// each end or prints the two paths for others to open. Main parses the options, starts the
// children and then loops: reap, deliver, work out the next wake-up, poll, read. A Direction
// carries one way: Read takes no more than Allowance, Carry stamps bytes with arrival times and
// injects errors, and Deliver writes what is due. Held tcdrain() calls reach DrainDesk, which asks
// the Direction whether it has drained. A hang-up cuts both directions for good, and the counters
// feed the final report.
constexpr std::int64_t kMs = 1'000'000;
// Times are nanoseconds on the clock of Now(), kept in 64 bits. INT64_MAX stands for "never" and
// passes through std::min unharmed, so test for it before adding anything to such a time.
constexpr std::int64_t kSec = 1'000'000'000;

// The monotonic clock does not jump when somebody sets the date, so deadlines and arrival times
// stay comparable for the whole run.
std::int64_t Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * kSec + ts.tv_nsec;
}

// An owned descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            // The descriptor held so far is closed before the new one is taken over; the
            // self-assignment test above keeps this from closing the one being moved.
            Close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { Close(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Exit status 2 marks usage and system errors, apart from the 1 that Main returns when a command
// failed. Children already started are killed by the parent-death signal they asked for in
// Start().
[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "wendaris-linesim: %s\n", what.c_str());
    std::exit(2);
}

// Reads errno, so it has to be called directly after the call that failed.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// splitmix64: small, fast and the same on every compiler and library.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t Next() {
        // The state moves on by a fixed odd step and the lines below scramble a copy of it, so the
        // sequence depends on nothing but the seed and the number of calls.
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The
    // result never reaches 1, which Gap() and IdleGap() need: they take the logarithm of one minus
    // it.
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }  // [0, 1)
    // Trials before the next event of probability p (0: never).
    std::uint64_t Gap(double p) {
        if (p <= 0) return UINT64_MAX;
        if (p >= 1) return 0;
        double g = std::floor(std::log1p(-Uniform()) / std::log1p(-p));
        // 2^64 is about 1.845e19, and converting a double beyond that range would be undefined, so
        // huge gaps become "never".
        return g >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(g);
    }

private:
    std::uint64_t s_;
};

// What one direction of the line does.
struct Impairment {
    double rate = 0;         // bits per second, 10 bits a byte; 0: unthrottled
    double delay_ms = 0;     // one-way delay
    double jitter_ms = 0;    // plus up to this much, never reordering
    double ber = 0;          // probability that a data bit is flipped
    double loss = 0;         // probability that a byte is lost
    double noise = 0;        // probability that a random byte is inserted before a byte
    double idle_noise = 0;   // random bytes a second that arrive whatever the line carries
    double burst_p = 0;      // probability that a burst of garbage starts at a byte
    std::uint64_t burst_len = 0;
    std::optional<std::uint64_t> hangup_bytes;  // hang up once this many bytes were delivered
    std::optional<double> hangup_ms;            // hang up this long after the start
};

// Noise and burst bytes have their own counters and do not add to carried, though they are
// delivered like others. Delivered can therefore exceed carried on a noisy line.
struct Stats {
    std::uint64_t carried = 0;    // bytes taken from the writer
    std::uint64_t delivered = 0;  // bytes written to the reader
    std::uint64_t bit_errors = 0;
    std::uint64_t corrupted = 0;  // bytes with at least one flipped bit
    std::uint64_t lost = 0;
    std::uint64_t noise = 0;
    std::uint64_t burst_bytes = 0;
    std::uint64_t bursts = 0;
    std::uint64_t dropped = 0;    // queued when the line went down or the reader went away
    std::int64_t first_ns = -1;   // first byte delivered, since the start
    std::int64_t last_ns = -1;    // last byte delivered
};

// Bytes on their way: a run of bytes that arrive at the far end at time t.
struct Run {
    std::int64_t t;
    std::size_t count;
};

// One way of the line, used from Main's loop without locking. src and dst are borrowed master
// descriptors: Main owns them, and -1 means there is nothing to read from or write to. The counts
// in runs_ add up to Queued(), and Push, Consume and Drop keep it so.
class Direction {
public:
    // Errors, jitter and idle noise draw from three generators with different seeds. Jitter and
    // idle noise depend on when things happen, so drawing them from errors_ would move the
    // injected errors from run to run.
    Direction(const char* name, Impairment cfg, std::uint64_t seed)
        : name_(name), cfg_(cfg), errors_(seed), timing_(seed ^ 0x5DEECE66Dull), idle_(seed ^ 0x2545F4914F6CDD1Dull) {
        // Ten bits a byte times 1e9 ns, divided by the rate: at 115200 bit/s a byte lasts about
        // 86806 ns, at 9600 about 1.04 ms. It stays 0 on an unthrottled line, and the other
        // methods test for that.
        if (cfg_.rate > 0) byte_ns_ = 1e10 / cfg_.rate;
        delay_ns_ = static_cast<std::int64_t>(cfg_.delay_ms * kMs);
        jitter_ns_ = static_cast<std::int64_t>(cfg_.jitter_ms * kMs);
        // The writer's bytes the line has taken but not yet sent: a UART's
        // 16-byte FIFO, and never less than 2 ms of line time, so that the
        // scheduler's wake-ups do not starve a fast line.
        lead_ns_ = byte_ns_ > 0 ? std::max<std::int64_t>(2 * kMs, static_cast<std::int64_t>(16 * byte_ns_)) : 0;
        // How much may be on its way: what the delay holds at the rate, plus
        // room for a reader that is slow to read.
        double in_flight = cfg_.rate > 0 ? cfg_.rate / 10 * (cfg_.delay_ms + cfg_.jitter_ms + 50) / 1000 : 0;
        cap_ = static_cast<std::size_t>(in_flight) + (cfg_.rate > 0 ? 4096 : 256 * 1024);
        // These four draws come from one generator, so their order is part of what a seed means:
        // swapping them would move the errors of every seeded run.
        next_bit_ = errors_.Gap(cfg_.ber);
        next_loss_ = errors_.Gap(cfg_.loss);
        next_noise_ = errors_.Gap(cfg_.noise);
        next_burst_ = errors_.Gap(cfg_.burst_p);
        buf_.resize(cfg_.rate > 0 ? 4096 : 64 * 1024);
        // Idle noise and hang-ups are not tested here because Carry() does not handle them:
        // IdleNoise() queues its own bytes, and Room() enforces the byte limit.
        plain_ = cfg_.rate <= 0 && cfg_.delay_ms <= 0 && cfg_.jitter_ms <= 0 && cfg_.ber <= 0 && cfg_.loss <= 0 &&
                 cfg_.noise <= 0 && cfg_.burst_p <= 0;
    }

    const char* name() const { return name_; }
    const Stats& stats() const { return stats_; }
    const Impairment& cfg() const { return cfg_; }
    int src = -1;
    int dst = -1;
    bool src_done = false;  // the writer's end is closed
    // Set when the reader's queue was full. Main then polls for POLLOUT, and NextDelivery() stops
    // asking for timed wake-ups, which would find the same full queue.
    bool dst_blocked = false;

    std::size_t Queued() const { return queue_.size() - head_; }

    // Bytes the line can take from the writer now (0: wait).
    // Room for more regardless of the rate.
    std::size_t Room() const {
        if (src_done || src < 0) return 0;
        // Undelivered bytes count against the cap, so a reader that stops reading soon stops the
        // line from taking more, and the writer blocks in turn.
        std::size_t room = Queued() >= cap_ ? 0 : cap_ - Queued();
        if (cfg_.hangup_bytes) {
            // The limit is on bytes carried, so a read never goes past it: with a limit of 100 and
            // 90 carried, at most 10 more are taken. A lost byte uses up the budget, an inserted
            // one does not.
            std::uint64_t left = *cfg_.hangup_bytes > stats_.carried ? *cfg_.hangup_bytes - stats_.carried : 0;
            room = std::min<std::uint64_t>(room, left);
        }
        return std::min(room, buf_.size());
    }

    // How many bytes to read now so that the line stays busy for lead_ns_ ahead. An idle line at
    // 115200 bit/s has 2 ms to fill, 23.04 byte times, rounded up to 24 bytes. Those last 2.083
    // ms, so the next refill is allowed 1.083 ms later, when 1 ms of them is left.
    std::size_t Allowance(std::int64_t now) const {
        std::size_t room = Room();
        if (byte_ns_ <= 0 || room == 0) return room;
        // Refill only once the line has sent half of what it holds, so that
        // a fast line costs one wake-up per millisecond, not one per byte.
        if (line_free_ > static_cast<double>(now + lead_ns_ / 2)) return 0;
        // An idle line has its last byte in the past; time already gone cannot be filled, so
        // counting starts from now.
        double free_at = std::max(line_free_, static_cast<double>(now));
        double ahead = static_cast<double>(now + lead_ns_) - free_at;
        if (ahead <= 0) return 0;
        return std::min<std::size_t>(room, static_cast<std::size_t>(std::ceil(ahead / byte_ns_)));
    }

    // When the line can take more, if it is throttled now.
    std::int64_t NextRead(std::int64_t now) const {
        // Without room, a delivery or the end of the line changes things.
        if (byte_ns_ <= 0 || Room() == 0) return INT64_MAX;
        if (Allowance(now) > 0) return now;
        return static_cast<std::int64_t>(line_free_) - lead_ns_ / 2;
    }

    // Everything this end wrote has been sent (or there is nowhere to send it).
    bool Drained(std::int64_t now) const {
        if (src < 0 || src_done) return true;
        int waiting = 0;
        if (ioctl(src, FIONREAD, &waiting) == 0 && waiting > 0) return false;
        return byte_ns_ <= 0 || line_free_ <= static_cast<double>(now);
    }

    std::int64_t NextDelivery() const { return runs_.empty() || dst_blocked ? INT64_MAX : runs_.front().t; }

    // When the next byte of idle noise arrives (INT64_MAX: none).
    std::int64_t NextIdleNoise() const { return next_idle_noise_; }

    // The first call only picks the first arrival time; later calls queue a byte for each arrival
    // that has passed, several if the loop woke late. Main calls it before Deliver(), so noise due
    // now goes out in the same pass.
    void IdleNoise(std::int64_t now) {
        if (cfg_.idle_noise <= 0) return;
        if (next_idle_noise_ == INT64_MAX) {
            next_idle_noise_ = now + IdleGap();
            return;
        }
        while (next_idle_noise_ <= now) {
            // Noise queues up behind bytes already scheduled and moves last_arrival_ on, so
            // carried bytes and noise keep one order at the far end.
            std::int64_t t = std::max(next_idle_noise_, last_arrival_);
            last_arrival_ = t;
            Push(static_cast<std::uint8_t>(idle_.Next()), t);
            ++stats_.noise;
            next_idle_noise_ += IdleGap();
        }
    }

    // Takes what the writer has, within the allowance.
    void Read(std::int64_t now, std::int64_t start) {
        std::size_t n = Allowance(now);
        if (n == 0) return;
        ssize_t got = ::read(src, buf_.data(), n);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (got <= 0) {  // EOF, or EIO once the last slave descriptor closed
            // Room() is 0 from here on, so the source is no longer polled. Otherwise the closed
            // end would report a hang-up at every poll and the loop would spin.
            src_done = true;
            return;
        }
        Carry(std::span(buf_.data(), static_cast<std::size_t>(got)), now, start);
    }

    // Writes every byte that is due by now (plus a millisecond, as a UART's
    // receive timeout would deliver it).
    void Deliver(std::int64_t now, std::int64_t start) {
        if (dst < 0) {
            Drop();
            return;
        }
        while (!runs_.empty()) {
            std::size_t due = 0;
            for (const Run& r : runs_) {
                if (r.t > now + kMs) break;
                due += r.count;
            }
            if (due == 0) return;
            ssize_t put = ::write(dst, queue_.data() + head_, due);
            if (put < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    dst_blocked = true;
                    return;
                }
                dst = -1;  // the reader's end is gone
                Drop();
                return;
            }
            // A short write means the reader's queue filled up: with 500 bytes due and 200 taken,
            // the other 300 stay at the front of the queue for the next attempt.
            dst_blocked = static_cast<std::size_t>(put) < due;
            if (stats_.first_ns < 0) stats_.first_ns = now - start;
            stats_.last_ns = now - start;
            stats_.delivered += static_cast<std::uint64_t>(put);
            // Removes just what was written; a run that was partly written keeps its time and its
            // remaining count.
            Consume(static_cast<std::size_t>(put));
            if (dst_blocked) return;
        }
    }

    // Empties the line and counts the loss. The counters and the error state stay, so the
    // direction can go on carrying: bytes for a vanished reader are still taken and counted.
    void Drop() {
        stats_.dropped += Queued();
        queue_.clear();
        head_ = 0;
        runs_.clear();
    }

    // Once the line has carried its last byte before the hang-up, and that
    // byte has reached the far end (or been lost on the way).
    bool HangupDue() const { return cfg_.hangup_bytes && stats_.carried >= *cfg_.hangup_bytes && Queued() == 0; }

private:
    // Turns bytes read from the writer into timed bytes at the far end. The error draws go by
    // byte, never by read, so how the data happens to be split into reads does not move the
    // errors.
    void Carry(std::span<const std::uint8_t> bytes, std::int64_t now, std::int64_t start) {
        (void)start;
        // The short cut appends the whole read as one run due at once and draws no random numbers.
        if (plain_) {
            if (head_ > 0 && head_ == queue_.size()) {
                queue_.clear();
                head_ = 0;
            }
            queue_.insert(queue_.end(), bytes.begin(), bytes.end());
            runs_.push_back({now, bytes.size()});
            stats_.carried += bytes.size();
            return;
        }
        // After a pause the line starts afresh from now. Without this it would count the idle time
        // as already paid for and send the next bytes faster than its rate.
        if (line_free_ < static_cast<double>(now)) line_free_ = static_cast<double>(now);
        // Without a rate the bytes of one read arrive together, so one draw delays them all alike.
        // With a rate the chunk's share is 0 and each byte gets its own draw below.
        std::int64_t chunk_jitter = jitter_ns_ > 0 && byte_ns_ <= 0
                                        ? static_cast<std::int64_t>(timing_.Uniform() * static_cast<double>(jitter_ns_))
                                        : 0;
        for (std::uint8_t b : bytes) {
            ++stats_.carried;
            std::int64_t arrive = now;
            if (byte_ns_ > 0) {
                // Each byte starts when the one before it has been sent, whatever the time of the
                // read: three bytes taken at once at 9600 bit/s leave 1.04, 2.08 and 3.13 ms from
                // then.
                line_free_ += byte_ns_;
                arrive = static_cast<std::int64_t>(line_free_);
                if (jitter_ns_ > 0)
                    arrive += static_cast<std::int64_t>(timing_.Uniform() * static_cast<double>(jitter_ns_));
            }
            arrive += delay_ns_ + chunk_jitter;
            // Jitter could make a byte earlier than its predecessor. Raising it to the last
            // arrival keeps the order: after a byte due at 12 ms, one computed for 11 ms also
            // arrives at 12 ms.
            arrive = std::max(arrive, last_arrival_);
            last_arrival_ = arrive;

            // The counter holds how many bytes go by before the next event: at 2, two bytes pass
            // and the third triggers. At 0 the decrement wraps round, but the new gap overwrites
            // it straight away. The burst and loss counters below work the same way.
            if (next_noise_-- == 0) {
                next_noise_ = errors_.Gap(cfg_.noise);
                ++stats_.noise;
                Push(static_cast<std::uint8_t>(errors_.Next()), arrive);
            }
            // Inside a burst the writer's byte is replaced, and the burst, bit and loss counters
            // stand still, so those errors resume after the burst where they left off.
            if (burst_left_ > 0) {
                --burst_left_;
                ++stats_.burst_bytes;
                Push(static_cast<std::uint8_t>(errors_.Next()), arrive);
                continue;
            }
            if (next_burst_-- == 0) {
                next_burst_ = errors_.Gap(cfg_.burst_p);
                ++stats_.bursts;
                if (cfg_.burst_len > 0) {
                    // The current byte is the first of the burst: a length of 3 replaces it and
                    // the next two. A length of 0 counts a burst but lets the byte go on unharmed.
                    burst_left_ = cfg_.burst_len - 1;
                    ++stats_.burst_bytes;
                    Push(static_cast<std::uint8_t>(errors_.Next()), arrive);
                    continue;
                }
            }
            bool flipped = false;
            // Up to 8 data bits of this byte may be hit.
            for (unsigned bit = 0; bit < 8;) {
                if (next_bit_ >= 8 - bit) {
                    // "Never" has to stay as it is; taking 8 off for every byte would slowly turn
                    // it into a real gap.
                    if (next_bit_ != UINT64_MAX) next_bit_ -= 8 - bit;
                    break;
                }
                bit += static_cast<unsigned>(next_bit_);
                b ^= static_cast<std::uint8_t>(1u << bit);
                ++stats_.bit_errors;
                flipped = true;
                ++bit;
                next_bit_ = errors_.Gap(cfg_.ber);
            }
            if (flipped) ++stats_.corrupted;
            // Loss comes after the bit flips, so a byte can be counted as corrupted and as lost,
            // and the bit counter advances for lost bytes too.
            if (next_loss_-- == 0) {
                next_loss_ = errors_.Gap(cfg_.loss);
                ++stats_.lost;
                continue;
            }
            Push(b, arrive);
        }
    }

    // Waiting time between independent random arrivals: at 10 bytes a second a uniform value of
    // 0.5 gives 0.693 / 10, about 69 ms. The minimum of 1 ns makes sure the loop in IdleNoise()
    // moves forward.
    std::int64_t IdleGap() {
        double seconds = -std::log1p(-idle_.Uniform()) / cfg_.idle_noise;
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(seconds * kSec));
    }

    // Adds one byte due at t. Bytes with the same time share a run, so a large unthrottled read
    // does not make a run per byte. Callers raise t to last_arrival_ first, since Deliver() stops
    // at the first run that is not yet due.
    void Push(std::uint8_t b, std::int64_t t) {
        if (head_ > 0 && head_ == queue_.size()) {
            queue_.clear();
            head_ = 0;
        }
        queue_.push_back(b);
        if (!runs_.empty() && runs_.back().t == t)
            ++runs_.back().count;
        else
            runs_.push_back({t, 1});
    }

    // n must not exceed Queued(), or the loop would run out of runs. The bytes are skipped by
    // moving head_, without shifting the rest.
    void Consume(std::size_t n) {
        head_ += n;
        while (n > 0) {
            Run& r = runs_.front();
            std::size_t take = std::min(n, r.count);
            r.count -= take;
            n -= take;
            if (r.count == 0) runs_.pop_front();
        }
        if (head_ == queue_.size()) {
            queue_.clear();
            head_ = 0;
        } else if (head_ > 64 * 1024 && head_ * 2 > queue_.size()) {
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    const char* name_;
    Impairment cfg_;
    Rng errors_;
    Rng timing_;
    Rng idle_{0};
    std::int64_t next_idle_noise_ = INT64_MAX;
    double byte_ns_ = 0;
    std::int64_t delay_ns_ = 0;
    std::int64_t jitter_ns_ = 0;
    std::int64_t lead_ns_ = 0;
    std::size_t cap_ = 0;
    bool plain_ = false;  // nothing to do but relay
    // Kept as a double because a byte time is seldom a whole number of nanoseconds; cutting off
    // the fraction at each byte would make the line run slightly fast.
    double line_free_ = 0;  // when the line has sent the last byte taken
    std::int64_t last_arrival_ = 0;
    // Trials left before the next event, counted in bits for next_bit_ and in bytes for the
    // others. The constructor sets them from errors_; UINT64_MAX means the event does not happen.
    std::uint64_t next_bit_, next_loss_, next_noise_, next_burst_;
    std::uint64_t burst_left_ = 0;
    std::vector<std::uint8_t> buf_;
    // The bytes on their way are those from head_ on; what lies before it has been delivered and
    // waits to be cut off.
    std::vector<std::uint8_t> queue_;
    std::size_t head_ = 0;
    std::deque<Run> runs_;
    Stats stats_;
};

// ---------------------------------------------------------------------------
// Pseudo-terminals

struct Pty {
    Fd master;
    Fd slave;
    std::string path;
};

// The speed is just what the program sees when it asks its terminal; Direction does the pacing. A
// rate without a constant here, such as 100000, shows as 38400 while the line still runs at
// 100000.
speed_t SpeedFor(double rate) {
    static const std::pair<double, speed_t> speeds[] = {
        {300, B300},     {600, B600},     {1200, B1200},     {2400, B2400},     {4800, B4800},
        {9600, B9600},   {19200, B19200}, {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (auto [r, s] : speeds)
        if (r == rate) return s;
    return B38400;
}

// Opens a master and its slave and puts the terminal in raw mode before any program sees it. With
// the default echo, delivered bytes would come straight back as if the reader had sent them.
// O_NOCTTY keeps the relay from acquiring the terminal as its own.
Pty OpenPty(double rate) {
    Pty p;
    p.master = Fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!p.master) Die(Errno("posix_openpt"));
    if (grantpt(p.master.get()) != 0 || unlockpt(p.master.get()) != 0) Die(Errno("unlockpt"));
    char name[128];
    if (ptsname_r(p.master.get(), name, sizeof name) != 0) Die(Errno("ptsname"));
    p.path = name;
    p.slave = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!p.slave) Die(Errno(name));
    termios t{};
    if (tcgetattr(p.slave.get(), &t) != 0) Die(Errno("tcgetattr"));
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (rate > 0) cfsetspeed(&t, SpeedFor(rate));
    if (tcsetattr(p.slave.get(), TCSANOW, &t) != 0) Die(Errno("tcsetattr"));
    // The relay serves both directions from one thread, so a read or write on a master must return
    // EAGAIN rather than wait.
    int flags = fcntl(p.master.get(), F_GETFL);
    fcntl(p.master.get(), F_SETFL, flags | O_NONBLOCK);
    return p;
}

// How many bytes a writer can put into a pseudo-terminal nobody reads.
std::size_t MeasurePtyQueue() {
    Pty p = OpenPty(0);
    int flags = fcntl(p.slave.get(), F_GETFL);
    fcntl(p.slave.get(), F_SETFL, flags | O_NONBLOCK);
    std::size_t total = 0;
    std::vector<std::uint8_t> block(256, 'x');
    std::size_t chunk = block.size();
    while (chunk > 0) {
        ssize_t r = ::write(p.slave.get(), block.data(), chunk);
        if (r > 0)
            total += static_cast<std::size_t>(r);
        else
            chunk /= 2;
        if (total > (1u << 24)) break;
    }
    return total;
}

// ---------------------------------------------------------------------------
// Options

struct Command {
    std::vector<std::string> argv;
    std::string stderr_path;
    std::string cwd;
    bool ctty = true;
    pid_t pid = -1;
    bool running = false;
    int status = 0;
    rusage usage{};
    Fd drain_listener;  // its tcdrain() calls come here
    std::vector<std::pair<std::uint64_t, std::int64_t>> drains;  // waiting: notification id, since
};

struct Options {
    Impairment ab, ba;
    std::uint64_t seed = 1;
    double timeout_s = 0;
    bool json = false;
    bool socketpair = false;
    bool fast_drain = false;
    std::string hangup_end = "both";
    std::string separator = "--";
    std::string link_a, link_b;
    Command a, b;
};

// The text is a printf format with two sizes in it, bytes and then KiB rounded to the nearest, so
// a literal percent sign added to it must be doubled.
void Usage(std::size_t pty_queue) {
    std::printf(
        "Usage: wendaris-linesim [OPTIONS] -- COMMAND_A [ARGS...] -- COMMAND_B [ARGS...]\n"
        "       wendaris-linesim [OPTIONS]\n"
        "\n"
        "A virtual serial line. Each end is a pseudo-terminal in raw mode, so the\n"
        "programs at the two ends see a real tty; between them the line carries the\n"
        "bytes at a given rate, late, and with errors if asked to.\n"
        "\n"
        "With two commands, each runs with its standard input and output on its own\n"
        "end (A and B), in its own session with that tty as its controlling terminal,\n"
        "and the line lasts until both have ended. Without commands, it prints the\n"
        "two tty paths (\"A /dev/pts/N\" and \"B /dev/pts/M\", one a line) and relays\n"
        "until it gets SIGINT or SIGTERM (or --timeout passes).\n"
        "\n"
        "The line (each option sets both directions; add -ab for A to B only, -ba for\n"
        "B to A only, e.g. --ber-ab 1e-4):\n"
        "  --rate BPS          bits per second, 10 bits a byte (0: as fast as the\n"
        "                      machine goes; the default)\n"
        "  --delay MS          one-way delay in milliseconds\n"
        "  --jitter MS         plus a random 0..MS more; bytes never overtake\n"
        "  --ber P             probability that a data bit is flipped (1e-5: about one\n"
        "                      byte in 12500)\n"
        "  --loss P            probability that a byte is lost\n"
        "  --noise P           probability that a random byte is inserted before a byte\n"
        "  --idle-noise N      N random bytes a second (on average) arrive at the far\n"
        "                      end whatever the line carries, as on an idle noisy line\n"
        "  --burst P:LEN       with probability P per byte, LEN bytes of garbage replace\n"
        "                      the bytes on the line\n"
        "  --hangup-bytes N    hang up once N bytes have been delivered that way\n"
        "  --hangup-ms MS      hang up MS milliseconds after the start\n"
        "  --hangup-end END    which end loses its carrier: a, b or both (default);\n"
        "                      its master side closes, so the program there reads EOF,\n"
        "                      writes fail with EIO and it gets SIGHUP\n"
        "  --seed N            seed of every random choice (default 1); the same seed\n"
        "                      and the same data give the same errors at the same bytes\n"
        "\n"
        "The run:\n"
        "  --timeout SECONDS   kill both commands (SIGTERM, SIGKILL a second later)\n"
        "                      if they have not ended by then; counts as a failure\n"
        "  --stderr-a FILE     standard error of command A to FILE (default: inherited)\n"
        "  --stderr-b FILE\n"
        "  --cwd-a DIR         run command A in DIR\n"
        "  --cwd-b DIR\n"
        "  --no-ctty END       do not make the tty END's controlling terminal (a, b or\n"
        "                      both); that program then gets no SIGHUP on a hang-up and\n"
        "                      /dev/tty does not open for it\n"
        "  --fast-drain        let tcdrain() return at once, as on a plain\n"
        "                      pseudo-terminal (see below)\n"
        "  --socketpair        join the commands by a socket pair instead (no tty, no\n"
        "                      relay, no impairments): the fastest line there is\n"
        "  --separator TOKEN   what separates the commands (default \"--\"), for\n"
        "                      commands that take \"--\" themselves\n"
        "  --link-a PATH       without commands: also make PATH a symbolic link to A\n"
        "  --link-b PATH\n"
        "  --json              the report as JSON on standard output instead of text on\n"
        "                      standard error: elapsed_s, timed_out, hung_up, ok; for\n"
        "                      each direction (ab, ba) carried, delivered, bit_errors,\n"
        "                      corrupted, lost, noise, bursts, burst_bytes, dropped and\n"
        "                      first_s/last_s (when the first and last byte arrived);\n"
        "                      relay (its own CPU time); for each command (a, b) exit,\n"
        "                      signal, user_s, sys_s and maxrss_kb\n"
        "  --help\n"
        "\n"
        "Like a serial port, the line takes bytes from a writer only as fast as it\n"
        "carries them: it holds at most 16 byte times (or 2 ms) of a writer's data\n"
        "beyond what it has sent, so a protocol that has to go back after an error\n"
        "loses what it would lose on a real port. The kernel's pseudo-terminal adds\n"
        "its own queue in front of that: here a writer can have %zu bytes (about\n"
        "%zu KB) queued in it before a write blocks, more than the few kilobytes of\n"
        "a real port's driver, which a program's flushes and time-outs should allow\n"
        "for. Bytes due at the far end are delivered within a millisecond, as a\n"
        "UART's receive time-out would. A reader that does not read holds the line\n"
        "up (like hardware flow control) rather than losing bytes.\n"
        "\n"
        "On a plain pseudo-terminal tcdrain() does not wait for the line, so a\n"
        "program that drains and then flushes its output (many do before they exit)\n"
        "would lose its last bytes, which on a serial port would have been sent.\n"
        "The commands therefore run with a system-call filter that hands their\n"
        "tcdrain() calls to the line, which lets them return once it has sent all\n"
        "of that end's bytes, as a serial port does. Flushes work as on a port: an\n"
        "output flush throws away what the line has not taken yet.\n"
        "\n"
        "On exit it reports the bytes carried and delivered each way, the errors it\n"
        "injected, the time, and how each command ended (with its CPU time and peak\n"
        "memory). Exit status: 0 if both commands ended with status 0, 1 if either\n"
        "failed, was killed or timed out, 2 for a usage or system error.\n"
        "\n"
        "Example: a noisy 115200 bit/s line with 10 ms delay between two programs\n"
        "  wendaris-linesim --rate 115200 --delay 10 --ber 1e-5 --seed 7 \\\n"
        "      -- sz -q file.bin -- rz -q\n",
        pty_queue, (pty_queue + 512) / 1024);
}

double ParseDouble(std::string_view opt, const std::string& v) {
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(v.c_str(), &end);
    // An empty string needs its own test, because strtod stops at its terminating zero just as it
    // does after a complete number. errno catches values out of range, and isfinite a typed "inf"
    // or "nan".
    if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(d) || d < 0)
        Die("bad value for " + std::string(opt) + ": \"" + v + "\" (a number >= 0)");
    return d;
}

std::uint64_t ParseUint(std::string_view opt, const std::string& v) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number has to fill the whole string: "12x" stops early, and "-1" or a value beyond 64
    // bits gives an error code. Signs and leading blanks are refused.
    if (v.empty() || ec != std::errc() || p != v.data() + v.size())
        Die("bad value for " + std::string(opt) + ": \"" + v + "\" (a whole number)");
    return n;
}

// ParseDouble() has already turned away negative values, so the upper end is what is left to
// check.
void Probability(std::string_view opt, double p) {
    if (p > 1) Die(std::string(opt) + " is a probability: 0 to 1");
}

// name is the bare option without dashes or direction suffix, opt the text as typed, for messages.
// False means the name is unknown, which Parse() reports; a bad value ends the program here.
bool SetImpairment(Impairment& im, std::string_view name, std::string_view opt, const std::string& v) {
    if (name == "rate") {
        im.rate = ParseDouble(opt, v);
    } else if (name == "delay") {
        im.delay_ms = ParseDouble(opt, v);
    } else if (name == "jitter") {
        im.jitter_ms = ParseDouble(opt, v);
    } else if (name == "ber") {
        Probability(opt, im.ber = ParseDouble(opt, v));
    } else if (name == "loss") {
        Probability(opt, im.loss = ParseDouble(opt, v));
    } else if (name == "noise") {
        Probability(opt, im.noise = ParseDouble(opt, v));
    } else if (name == "idle-noise") {
        im.idle_noise = ParseDouble(opt, v);
    } else if (name == "burst") {
        // "0.01:20" starts a burst at one byte in a hundred on average and makes it 20 bytes long.
        auto colon = v.find(':');
        if (colon == std::string::npos) Die(std::string(opt) + " takes PROBABILITY:LENGTH");
        Probability(opt, im.burst_p = ParseDouble(opt, v.substr(0, colon)));
        im.burst_len = ParseUint(opt, v.substr(colon + 1));
    } else if (name == "hangup-bytes") {
        im.hangup_bytes = ParseUint(opt, v);
    } else if (name == "hangup-ms") {
        im.hangup_ms = ParseDouble(opt, v);
    } else {
        return false;
    }
    return true;
}

// Options run up to the first separator, command A up to the second, and the rest is command B.
// Without a separator both commands stay empty, and Main takes that as the mode that prints the
// tty paths.
Options Parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = 0;
    // The separator may be changed before the commands start, so find it first.
    for (std::size_t k = 0; k + 1 < args.size(); ++k) {
        if (args[k] == "--separator") {
            o.separator = args[k + 1];
            break;
        }
        if (args[k] == "--") break;
    }
    for (; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg == o.separator) break;
        if (arg == "--help" || arg == "-h") {
            Usage(MeasurePtyQueue());
            std::exit(0);
        }
        if (arg.rfind("--", 0) != 0) Die("unexpected \"" + arg + "\" (see --help)");
        std::string value;
        bool has_value = false;
        if (auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            has_value = true;
        }
        // Accepts --rate=9600 and --rate 9600. The second form moves i on to the value, so it must
        // be called once at most for an option.
        auto need = [&]() -> std::string {
            if (has_value) return value;
            if (i + 1 >= args.size()) Die(arg + " needs a value");
            return args[++i];
        };
        std::string name = arg.substr(2);
        if (name == "json") {
            o.json = true;
        } else if (name == "socketpair") {
            o.socketpair = true;
        } else if (name == "fast-drain") {
            o.fast_drain = true;
        } else if (name == "seed") {
            o.seed = ParseUint(arg, need());
        } else if (name == "timeout") {
            o.timeout_s = ParseDouble(arg, need());
        } else if (name == "stderr-a") {
            o.a.stderr_path = need();
        } else if (name == "stderr-b") {
            o.b.stderr_path = need();
        } else if (name == "cwd-a") {
            o.a.cwd = need();
        } else if (name == "cwd-b") {
            o.b.cwd = need();
        } else if (name == "link-a") {
            o.link_a = need();
        } else if (name == "link-b") {
            o.link_b = need();
        } else if (name == "separator") {
            need();
        } else if (name == "hangup-end") {
            o.hangup_end = need();
            if (o.hangup_end != "a" && o.hangup_end != "b" && o.hangup_end != "both")
                Die("--hangup-end takes a, b or both");
        } else if (name == "no-ctty") {
            std::string end = need();
            if (end != "a" && end != "b" && end != "both") Die("--no-ctty takes a, b or both");
            // "both" passes both tests, while "a" fails the second and so leaves B its terminal.
            if (end != "b") o.a.ctty = false;
            if (end != "a") o.b.ctty = false;
        } else {
            std::string base = name;
            bool ab = true, ba = true;
            // "--ber-ab" becomes "ber" for A to B alone; without a suffix both flags stay set and
            // the value goes to both directions. A later option overrides an earlier one, so
            // "--ber 1e-5 --ber-ba 0" leaves errors in one direction.
            if (base.size() > 3 && base.compare(base.size() - 3, 3, "-ab") == 0) {
                base.resize(base.size() - 3);
                ba = false;
            } else if (base.size() > 3 && base.compare(base.size() - 3, 3, "-ba") == 0) {
                base.resize(base.size() - 3);
                ab = false;
            }
            std::string v = need();
            bool known = true;
            if (ab) known = SetImpairment(o.ab, base, arg, v);
            if (ba && known) known = SetImpairment(o.ba, base, arg, v);
            if (!known) Die("unknown option " + arg + " (see --help)");
        }
    }
    if (i < args.size()) {
        ++i;
        for (; i < args.size() && args[i] != o.separator; ++i) o.a.argv.push_back(args[i]);
        if (i >= args.size()) Die("two commands are needed, separated by \"" + o.separator + "\"");
        // Later separators are not special any more and go to command B as arguments.
        for (++i; i < args.size(); ++i) o.b.argv.push_back(args[i]);
        if (o.a.argv.empty() || o.b.argv.empty()) Die("a command is empty");
    }
    // The two commands then talk directly and no relay sits between them, so an impairment could
    // not be applied and is refused rather than ignored.
    if (o.socketpair) {
        if (o.a.argv.empty()) Die("--socketpair needs two commands");
        auto plain = [](const Impairment& im) {
            return im.rate == 0 && im.delay_ms == 0 && im.jitter_ms == 0 && im.ber == 0 && im.loss == 0 &&
                   im.noise == 0 && im.idle_noise == 0 && im.burst_p == 0 && !im.hangup_bytes && !im.hangup_ms;
        };
        if (!plain(o.ab) || !plain(o.ba)) Die("a socket pair cannot be impaired");
    }
    return o;
}

// ---------------------------------------------------------------------------
// Children

// On a pseudo-terminal tcdrain() returns at once: the bytes are "sent" as
// soon as they are in the kernel's queue, which the relay reads only as fast
// as the line carries them. A program that drains and then flushes its output
// (as programs do before they exit) would throw away bytes that on a serial
// port would have been sent. So the commands run with a filter that hands
// every tcdrain() to the relay, which lets it go on once the line has sent all
// that program's bytes. --fast-drain turns this off.
// Returns the filter's listener in the child, or -1.
int InstallDrainFilter() {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    constexpr std::uint32_t arch = 0;
#endif
    if (arch == 0) return -1;
    // The two numbers of a jump say how many instructions to skip if equal and if not. The first
    // three tests skip the following ALLOW on a match. The last is the other way round: argument 0
    // falls into ALLOW, another value skips it and reaches USER_NOTIF. The architecture comes
    // first because system call numbers differ between architectures.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TCSBRK, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),  // 0 is tcsendbreak
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // The kernel demands this of an unprivileged process before it accepts a filter. It also means
    // that set-user-ID programs gain no extra rights when run under this line.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

// Sends one byte even when there is no descriptor to pass, so the parent waiting in ReceiveFd()
// gets an answer either way. The byte is needed with a descriptor too, since a stream socket
// carries control data along with real data.
void SendFd(int sock, int fd) {
    char byte = fd >= 0 ? 1 : 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    while (sendmsg(sock, &msg, 0) < 0 && errno == EINTR) {
    }
}

// An empty Fd means the child has no filter or ended before it could answer; the caller then goes
// on without held drains. MSG_CMSG_CLOEXEC keeps the listener out of a command started later.
Fd ReceiveFd(int sock) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t r;
    while ((r = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return Fd();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            return Fd(fd);
        }
    }
    return Fd();
}

// Forks and runs one command with line_fd as its standard input and output. What can fail with a
// clear message, such as opening the stderr file, is done before the fork, so a relative path
// there is not affected by the command's own directory.
void Start(Command& c, int line_fd, const sigset_t& original_mask, bool fast_drain) {
    bool filter = !fast_drain && isatty(line_fd);
    int chan[2] = {-1, -1};
    if (filter && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, chan) != 0) Die(Errno("socketpair"));
    Fd ours(chan[0]), theirs(chan[1]);
    Fd err;
    if (!c.stderr_path.empty()) {
        err = Fd(::open(c.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!err) Die(Errno(c.stderr_path.c_str()));
    }
    std::vector<char*> argv;
    for (auto& s : c.argv) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) Die(Errno("fork"));
    if (pid == 0) {
        // A new session is needed before TIOCSCTTY can give the child a controlling terminal. It
        // also makes the child the leader of its own process group, which Signal() addresses.
        setsid();
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the line
        // If the relay died before the prctl above, the death signal would never come; a changed
        // parent shows that, and the child gives up.
        if (getppid() != parent) _exit(127);
        if (c.ctty && isatty(line_fd)) ioctl(line_fd, TIOCSCTTY, 0);
        dup2(line_fd, 0);
        dup2(line_fd, 1);
        if (err) dup2(err.get(), 2);
        // Ignored signals and the blocked mask survive exec. Main ignores SIGPIPE and blocks those
        // it reads from its signalfd, so without these two steps the command would not end on
        // SIGTERM or on a broken pipe.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE, SIGQUIT}) signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        if (filter) {
            int listener = InstallDrainFilter();
            SendFd(theirs.get(), listener);
            if (listener >= 0) close(listener);
        }
        if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0) {
            std::fprintf(stderr, "wendaris-linesim: %s: %s\n", c.cwd.c_str(), std::strerror(errno));
            _exit(127);
        }
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "wendaris-linesim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    c.pid = pid;
    c.running = true;
    if (filter) {
        // The parent's copy of the child's end must be closed first: if the child dies before it
        // answers, ReceiveFd() then sees the end of the stream instead of waiting for ever.
        theirs.Close();
        c.drain_listener = ReceiveFd(ours.get());
    }
}

void Signal(const Command& c, int sig) {
    if (c.running) {
        // The group includes helpers the command has started. The second call reaches the child
        // even if it has not got to setsid() yet. Nothing is sent after the child was reaped, as
        // its number may belong to another process by then.
        kill(-c.pid, sig);
        kill(c.pid, sig);
    }
}

// ---------------------------------------------------------------------------
// Report

std::string JsonString(std::string_view s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

std::string JsonSeconds(std::int64_t ns) {
    // Negative marks something that did not happen, such as a direction that delivered no byte or
    // a line that never hung up.
    if (ns < 0) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(ns) / kSec);
    return buf;
}

std::string JsonStats(const Direction& d) {
    const Stats& s = d.stats();
    char buf[640];
    std::snprintf(buf, sizeof buf,
                  "{\"rate\": %.0f, \"delay_ms\": %g, \"carried\": %llu, \"delivered\": %llu, "
                  "\"bit_errors\": %llu, \"corrupted\": %llu, \"lost\": %llu, \"noise\": %llu, "
                  "\"bursts\": %llu, \"burst_bytes\": %llu, \"dropped\": %llu, \"first_s\": %s, \"last_s\": %s}",
                  d.cfg().rate, d.cfg().delay_ms, static_cast<unsigned long long>(s.carried),
                  static_cast<unsigned long long>(s.delivered), static_cast<unsigned long long>(s.bit_errors),
                  static_cast<unsigned long long>(s.corrupted), static_cast<unsigned long long>(s.lost),
                  static_cast<unsigned long long>(s.noise), static_cast<unsigned long long>(s.bursts),
                  static_cast<unsigned long long>(s.burst_bytes), static_cast<unsigned long long>(s.dropped),
                  JsonSeconds(s.first_ns).c_str(), JsonSeconds(s.last_ns).c_str());
    return buf;
}

std::string JsonCommand(const Command& c) {
    std::string out = "{\"command\": [";
    for (std::size_t i = 0; i < c.argv.size(); ++i) out += (i ? ", " : "") + JsonString(c.argv[i]);
    out += "], ";
    char buf[256];
    // At most one of exit and signal is a number, the other is null. A command still running has a
    // zero status, which would read as exit 0 without the second test.
    std::string exit_code = WIFEXITED(c.status) && !c.running ? std::to_string(WEXITSTATUS(c.status)) : "null";
    std::string sig = WIFSIGNALED(c.status) && !c.running ? std::to_string(WTERMSIG(c.status)) : "null";
    std::snprintf(buf, sizeof buf, "\"exit\": %s, \"signal\": %s, \"user_s\": %.6f, \"sys_s\": %.6f, \"maxrss_kb\": %ld}",
                  exit_code.c_str(), sig.c_str(), Seconds(c.usage.ru_utime), Seconds(c.usage.ru_stime),
                  c.usage.ru_maxrss);
    return out + buf;
}

std::string Describe(const Command& c) {
    if (c.running) return "still running";
    if (WIFEXITED(c.status)) return "exit " + std::to_string(WEXITSTATUS(c.status));
    if (WIFSIGNALED(c.status)) return std::string("killed by signal ") + std::to_string(WTERMSIG(c.status));
    return "ended";
}

void TextStats(const Direction& d) {
    const Stats& s = d.stats();
    std::fprintf(stderr, "  %s: %llu bytes carried, %llu delivered", d.name(), static_cast<unsigned long long>(s.carried),
                 static_cast<unsigned long long>(s.delivered));
    if (s.bit_errors) std::fprintf(stderr, ", %llu bits flipped in %llu bytes", static_cast<unsigned long long>(s.bit_errors),
                                   static_cast<unsigned long long>(s.corrupted));
    if (s.lost) std::fprintf(stderr, ", %llu lost", static_cast<unsigned long long>(s.lost));
    if (s.noise) std::fprintf(stderr, ", %llu noise bytes", static_cast<unsigned long long>(s.noise));
    if (s.bursts) std::fprintf(stderr, ", %llu bursts (%llu bytes)", static_cast<unsigned long long>(s.bursts),
                               static_cast<unsigned long long>(s.burst_bytes));
    if (s.dropped) std::fprintf(stderr, ", %llu dropped", static_cast<unsigned long long>(s.dropped));
    std::fprintf(stderr, "\n");
}

// ---------------------------------------------------------------------------

// tcdrain() calls held by the filter.
class DrainDesk {
public:
    DrainDesk() {
        seccomp_notif_sizes sizes{};
        // A newer kernel may write a larger record than this program was built with, so the buffer
        // takes the bigger of the two sizes. It is made of 64-bit words to be aligned for the
        // structure, with the size rounded up to whole words.
        if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0)
            size_ = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
        buf_.resize((size_ + 7) / 8);
    }

    void Receive(Command& c, std::int64_t now) {
        // The kernel refuses a receive buffer that is not zeroed, so it is cleared before each
        // use.
        std::fill(buf_.begin(), buf_.end(), 0);
        auto* req = reinterpret_cast<seccomp_notif*>(buf_.data());
        if (ioctl(c.drain_listener.get(), SECCOMP_IOCTL_NOTIF_RECV, req) == 0) c.drains.emplace_back(req->id, now);
    }

    // Lets the held calls go on once the line has sent that end's bytes
    // (and at least a millisecond has passed, for bytes still on their way
    // into the kernel's queue). Returns when to look again.
    std::int64_t Serve(Command& c, const Direction& d, std::int64_t now) {
        if (c.drains.empty()) return INT64_MAX;
        // Nothing signals that the line has drained, so while a call is held it is checked again
        // every millisecond.
        if (!d.Drained(now)) return now + kMs;
        std::int64_t next = INT64_MAX;
        std::erase_if(c.drains, [&](const std::pair<std::uint64_t, std::int64_t>& w) {
            // A call noted at 5.0 ms and looked at when the clock shows 5.4 stays, and 6.0 becomes
            // the time to look again.
            if (now - w.second < kMs) {
                next = std::min(next, w.second + kMs);
                return false;
            }
            Continue(c, w.first);
            return true;
        });
        return next;
    }

    static void Continue(Command& c, std::uint64_t id) {
        seccomp_notif_resp resp{};
        resp.id = id;
        // The kernel then carries out the original ioctl, so the program gets its real result.
        // This flag requires the error and value fields to be zero, which the initialiser sees to.
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(c.drain_listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }

private:
    std::size_t size_ = sizeof(seccomp_notif);
    std::vector<std::uint64_t> buf_;
};

int Main(int argc, char** argv) {
    Options o = Parse(argc, argv);
    bool commands = !o.a.argv.empty();

    sigset_t mask, original;
    sigemptyset(&mask);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&mask, sig);
    // Blocked before any child is started, so that no SIGCHLD is missed; the signals wait until
    // the loop reads them from the signalfd. The old mask is kept for the children.
    sigprocmask(SIG_BLOCK, &mask, &original);
    signal(SIGPIPE, SIG_IGN);
    Fd sigfd(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!sigfd) Die(Errno("signalfd"));

    std::int64_t start = Now();
    // The two directions get different seeds, and neighbouring seeds share none: 1 gives 3 and 4,
    // 2 gives 5 and 6.
    Direction ab("A->B", o.ab, o.seed * 2 + 1);
    Direction ba("B->A", o.ba, o.seed * 2 + 2);
    Pty pa, pb;
    bool timed_out = false, hung_up = false, stop_requested = false;
    std::int64_t hangup_at = -1;

    if (o.socketpair) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) Die(Errno("socketpair"));
        // Both ends close when this block is left. If the relay kept them, neither command would
        // see the end of input when the other one exits.
        Fd s0(sv[0]), s1(sv[1]);
        Start(o.a, s0.get(), original, o.fast_drain);
        Start(o.b, s1.get(), original, o.fast_drain);
    } else {
        pa = OpenPty(o.ab.rate);
        pb = OpenPty(o.ba.rate);
        ab.src = pa.master.get();
        ab.dst = pb.master.get();
        ba.src = pb.master.get();
        ba.dst = pa.master.get();
        if (commands) {
            Start(o.a, pa.slave.get(), original, o.fast_drain);
            Start(o.b, pb.slave.get(), original, o.fast_drain);
            // Only the children hold the slaves now, so that a master reads
            // EOF when its program is gone.
            pa.slave.Close();
            pb.slave.Close();
        } else {
            // Here the relay keeps the slaves open, so programs can open and close the paths one
            // after another without the master reading the end of the line. An existing link is
            // replaced.
            for (auto [link, path] : {std::pair{o.link_a, pa.path}, std::pair{o.link_b, pb.path}}) {
                if (link.empty()) continue;
                ::unlink(link.c_str());
                if (symlink(path.c_str(), link.c_str()) != 0) Die(Errno(link.c_str()));
            }
            std::printf("A %s\nB %s\n", pa.path.c_str(), pb.path.c_str());
            // Whoever started the relay waits for the paths, and output to a pipe would otherwise
            // stay in the buffer while the relay runs.
            std::fflush(stdout);
        }
    }

    std::int64_t deadline = o.timeout_s > 0 ? start + static_cast<std::int64_t>(o.timeout_s * kSec) : INT64_MAX;
    std::int64_t kill_at = INT64_MAX;
    std::optional<double> hangup_ms = o.ab.hangup_ms;
    // A hang-up concerns the whole line, so the earlier of the two times counts.
    if (o.ba.hangup_ms && (!hangup_ms || *o.ba.hangup_ms < *hangup_ms)) hangup_ms = o.ba.hangup_ms;
    std::int64_t hangup_time = hangup_ms ? start + static_cast<std::int64_t>(*hangup_ms * kMs) : INT64_MAX;

    // Both directions lose their descriptors even if one end alone is closed: the other terminal
    // stays open, but nothing is relayed any more. Closing a master is what the program there
    // notices. Clearing src also makes Drained() true, which releases held tcdrain() calls.
    auto hang_up = [&](std::int64_t now) {
        hung_up = true;
        hangup_at = now - start;
        ab.Drop();
        ba.Drop();
        ab.src = ab.dst = ba.src = ba.dst = -1;
        if (o.hangup_end != "b") pa.master.Close();
        if (o.hangup_end != "a") pb.master.Close();
    };
    auto children_running = [&] { return o.a.running || o.b.running; };
    auto stop_children = [&](std::int64_t now) {
        Signal(o.a, SIGTERM);
        Signal(o.b, SIGTERM);
        // The minimum keeps repeated signals from putting off the SIGKILL that the first one
        // scheduled.
        kill_at = std::min(kill_at, now + kSec);
    };

    DrainDesk desk;
    bool reap = true;  // a SIGCHLD came: see which children ended
    for (;;) {
        std::int64_t now = Now();
        // Children that ended.
        for (; reap;) {
            int status = 0;
            rusage ru{};
            pid_t pid = wait4(-1, &status, WNOHANG, &ru);
            if (pid <= 0) {
                reap = false;
                break;
            }
            for (Command* c : {&o.a, &o.b}) {
                if (c->pid == pid) {
                    c->running = false;
                    c->status = status;
                    c->usage = ru;
                }
            }
        }
        if (commands && !children_running()) break;
        if (!commands && (stop_requested || now >= deadline)) {
            timed_out = now >= deadline && !stop_requested;
            break;
        }
        // kill_at is still unset only if nobody has asked the commands to stop, so a run that was
        // already being stopped does not count as timed out.
        if (commands && now >= deadline && kill_at == INT64_MAX) {
            timed_out = true;
            stop_children(now);
        }
        if (now >= kill_at) {
            Signal(o.a, SIGKILL);
            Signal(o.b, SIGKILL);
            kill_at = now + kSec;
        }
        if (!hung_up && !o.socketpair && (now >= hangup_time || ab.HangupDue() || ba.HangupDue())) hang_up(now);

        if (!o.socketpair && !hung_up) {
            for (Direction* d : {&ab, &ba}) {
                d->IdleNoise(now);
                d->Deliver(now, start);
            }
            // Delivering may just have emptied the queue of a line that has reached its byte
            // limit. Nothing else might wake the loop for that, so it is checked again before
            // sleeping.
            if (ab.HangupDue() || ba.HangupDue()) {
                hang_up(now);
                continue;
            }
        }

        // What to wait for.
        std::vector<pollfd> fds;
        // The signalfd is always slot 0, which the code after the poll relies on. The other slots
        // vary from pass to pass and are remembered by index, with SIZE_MAX for "not polled".
        fds.push_back({sigfd.get(), POLLIN, 0});
        std::int64_t wake = std::min({deadline, kill_at, hung_up ? INT64_MAX : hangup_time});
        struct Watch {
            Direction* d;
            std::size_t read_slot, write_slot;
        };
        std::vector<Watch> watches;
        if (!o.socketpair && !hung_up) {
            for (Direction* d : {&ab, &ba}) {
                Watch w{d, SIZE_MAX, SIZE_MAX};
                // A throttled source is left out of the poll, since its waiting bytes would wake
                // the loop at once. They stay in the pseudo-terminal's queue, which fills and
                // holds the writer back.
                if (d->Allowance(now) > 0) {
                    w.read_slot = fds.size();
                    fds.push_back({d->src, POLLIN, 0});
                } else {
                    wake = std::min(wake, d->NextRead(now));
                }
                // Watched for writing only after a full queue: a terminal with room is ready all
                // the time, and the poll would never sleep.
                if (d->dst >= 0 && d->dst_blocked) {
                    w.write_slot = fds.size();
                    fds.push_back({d->dst, POLLOUT, 0});
                }
                wake = std::min({wake, d->NextDelivery(), d->NextIdleNoise()});
                watches.push_back(w);
            }
        }
        std::size_t listen_a = SIZE_MAX, listen_b = SIZE_MAX;
        // A's calls go with the A-to-B direction, since that is where A's own output is sent.
        for (auto [c, d, slot] : {std::tuple{&o.a, &ab, &listen_a}, std::tuple{&o.b, &ba, &listen_b}}) {
            if (!c->drain_listener) continue;
            wake = std::min(wake, desk.Serve(*c, *d, now));
            *slot = fds.size();
            fds.push_back({c->drain_listener.get(), POLLIN, 0});
        }
        timespec ts{}, *tsp = nullptr;
        if (wake != INT64_MAX) {
            // A time already past becomes 0, a poll that returns at once; 1,500,000,000 ns becomes
            // 1 s and 500,000,000 ns. With nothing scheduled the pointer stays null and the poll
            // waits without limit.
            std::int64_t left = std::max<std::int64_t>(0, wake - now);
            ts.tv_sec = left / kSec;
            ts.tv_nsec = left % kSec;
            tsp = &ts;
        }
        int r = ppoll(fds.data(), fds.size(), tsp, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            Die(Errno("ppoll"));
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            // Read until empty, as several signals may be waiting. A child's end is only noted
            // here and collected at the top of the loop.
            while (::read(sigfd.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGCHLD) {
                    reap = true;
                    continue;
                }
                if (commands) {
                    stop_children(Now());
                } else {
                    stop_requested = true;
                }
            }
        }
        now = Now();
        for (auto [c, slot] : {std::pair{&o.a, listen_a}, std::pair{&o.b, listen_b}}) {
            if (slot == SIZE_MAX) continue;
            short ev = fds[slot].revents;
            if (ev & POLLIN) {
                desk.Receive(*c, now);
            } else if (ev & (POLLHUP | POLLERR)) {
                // The listener reports this once no process under the filter is left. Left open it
                // would wake every poll from then on.
                c->drain_listener.Close();  // nobody left under the filter
                c->drains.clear();
            }
        }
        for (const Watch& w : watches) {
            if (w.write_slot != SIZE_MAX) {
                short ev = fds[w.write_slot].revents;
                if (ev & POLLOUT) {
                    // The next pass calls Deliver() before it polls again, so the bytes that were
                    // held back go out then.
                    w.d->dst_blocked = false;
                } else if (ev & (POLLHUP | POLLERR)) {
                    w.d->dst = -1;  // nobody holds that end any more
                    w.d->Drop();
                }
            }
            // Any event counts, not just POLLIN: on a hang-up without data, Read() is what finds
            // the error and marks the source as done.
            if (w.read_slot != SIZE_MAX && fds[w.read_slot].revents) w.d->Read(now, start);
        }
    }

    std::int64_t elapsed = Now() - start;
    // A hang-up is not a failure by itself: if both commands cope with it and exit with 0, the run
    // is ok.
    bool ok = commands && !timed_out && !o.a.running && !o.b.running && WIFEXITED(o.a.status) &&
              WEXITSTATUS(o.a.status) == 0 && WIFEXITED(o.b.status) && WEXITSTATUS(o.b.status) == 0;
    // Without commands there is nothing that could fail, so a relay ended by a signal or by
    // --timeout exits with 0.
    if (!commands) ok = true;
    if (o.json) {
        std::printf("{\"elapsed_s\": %s, \"line\": \"%s\", \"seed\": %llu, \"timed_out\": %s, \"hung_up\": %s, "
                    "\"hangup_s\": %s, \"ok\": %s,\n \"ab\": %s,\n \"ba\": %s",
                    JsonSeconds(elapsed).c_str(), o.socketpair ? "socketpair" : "pty",
                    static_cast<unsigned long long>(o.seed), timed_out ? "true" : "false", hung_up ? "true" : "false",
                    JsonSeconds(hangup_at).c_str(), ok ? "true" : "false", JsonStats(ab).c_str(),
                    JsonStats(ba).c_str());
        rusage self{};
        // Covers the relay process alone, which shows what the simulation itself cost; the
        // children's times were taken from wait4 one by one.
        getrusage(RUSAGE_SELF, &self);
        std::printf(",\n \"relay\": {\"user_s\": %.6f, \"sys_s\": %.6f}", Seconds(self.ru_utime), Seconds(self.ru_stime));
        if (commands) std::printf(",\n \"a\": %s,\n \"b\": %s", JsonCommand(o.a).c_str(), JsonCommand(o.b).c_str());
        std::printf("}\n");
    } else {
        std::fprintf(stderr, "wendaris-linesim: %.3f s on a %s line%s%s\n", static_cast<double>(elapsed) / kSec,
                     o.socketpair ? "socket-pair" : "pseudo-terminal", timed_out ? ", timed out" : "",
                     hung_up ? ", hung up" : "");
        if (!o.socketpair) {
            TextStats(ab);
            TextStats(ba);
        }
        if (commands) {
            for (auto [tag, c] : {std::pair{"A", &o.a}, std::pair{"B", &o.b}}) {
                std::fprintf(stderr, "  %s: %s: %s, %.3f s user, %.3f s system, %ld KB peak\n", tag,
                             c->argv[0].c_str(), Describe(*c).c_str(), Seconds(c->usage.ru_utime),
                             Seconds(c->usage.ru_stime), c->usage.ru_maxrss);
            }
        }
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
