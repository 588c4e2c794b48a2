// Opening and closing the line on the host control's side.
#include "control/line.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace wendaris::control {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// termios takes speed codes, not plain numbers, so a rate has to match a table entry exactly. 9600
// gives B9600, while 14400 is not listed: the result is false and *code stays unset, so the caller
// must not use it.
bool SpeedCode(std::uint32_t baud, speed_t* code) {
    static const std::pair<std::uint32_t, speed_t> table[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& [rate, c] : table)
        if (rate == baud) {
            *code = c;
            return true;
        }
    return false;
}

// Keeps writing until everything is out or an error occurs, since one write may take only part of
// the data. `failed` is also read on entry: if it is already true, nothing is written.
void WriteAll(int fd, const char* p, std::size_t n, bool* failed) {
    while (n > 0 && !*failed) {
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full non-blocking descriptor is not an error. The wait is at most one second, then
            // the write is tried again, for as long as the reader takes.
            pollfd pfd{fd, POLLOUT, 0};
            poll(&pfd, 1, 1000);
        } else {
            *failed = true;
        }
    }
}

}  // namespace

// Case does not matter. The letter "s" means space here but software flow control in
// ParseFlowControl, so the two parsers cannot be merged.
std::optional<Parity> ParseParity(std::string_view text) {
    std::string t = Lower(text);
    if (t == "none" || t == "n") return Parity::None;
    if (t == "odd" || t == "o") return Parity::Odd;
    if (t == "even" || t == "e") return Parity::Even;
    if (t == "mark" || t == "m") return Parity::Mark;
    if (t == "space" || t == "s") return Parity::Space;
    return std::nullopt;
}

std::optional<FlowControl> ParseFlowControl(std::string_view text) {
    std::string t = Lower(text);
    if (t == "none" || t == "n") return FlowControl::None;
    if (t == "rtscts" || t == "hardware" || t == "hw" || t == "h") return FlowControl::RtsCts;
    if (t == "xonxoff" || t == "software" || t == "sw" || t == "s") return FlowControl::XonXoff;
    return std::nullopt;
}

Line::~Line() { Close(); }

bool Line::Open(const LineSettings& s, std::string* error) {
    // An object can be opened again: the earlier line is given up first, so the helpers below
    // start with fd_ at -1 and no saved tty.
    Close();
    std::string dummy;
    if (error == nullptr) error = &dummy;
    bool ok = false;
    if (s.spec.empty()) {
        *error = "no line given";
    } else if (s.spec == "-") {
        ok = OpenStdio(s, error);
    } else if (s.spec.rfind("tcp:", 0) == 0) {
        ok = OpenTcp(std::string_view(s.spec).substr(4), error);
    } else if (s.spec.rfind("exec:", 0) == 0) {
        ok = OpenExec(s.spec.substr(5), error);
    } else {
        ok = OpenDevice(s, error);
    }
    // The helpers may fail after they have stored a descriptor or saved the tty settings. They
    // leave the cleanup to this call, so new members they set must also be handled in Close.
    if (!ok) Close();
    return ok;
}

// Starts from the device's present settings, edits a copy and applies it in one step at the end. A
// bad value returns before tcsetattr, so the device has not been touched by then.
bool Line::ConfigureTty(int fd, const LineSettings& s, std::string* error) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        *error = Errno("cannot read the tty settings");
        return false;
    }
    // Saved before the copy is edited. Close writes this back, and the flow control branch below
    // reads the old CRTSCTS bit from it.
    saved_ = t;
    tty_fd_ = fd;
    tty_saved_ = true;
    cfmakeraw(&t);
    t.c_cflag |= CREAD;
    if (s.carrierWatch)
        t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    else
        t.c_cflag |= CLOCAL;
    // With these two values a blocking read returns as soon as one byte is there, with no timer
    // involved.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (s.baud) {
        speed_t code;
        if (!SpeedCode(*s.baud, &code)) {
            *error = "unsupported rate " + std::to_string(*s.baud);
            return false;
        }
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
    }
    if (s.dataBits) {
        // The data bits are a field of several bits, so it is cleared before the new value goes
        // in. Raw mode has set CS8, and adding CS7 to that would still read as CS8.
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
        switch (*s.dataBits) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        case 8: t.c_cflag |= CS8; break;
        default:
            *error = "data bits must be 5, 6, 7 or 8";
            return false;
        }
    }
    if (s.parity) {
        // CMSPAR together with PARENB makes the parity bit constant, and PARODD then chooses its
        // value: set for mark, clear for space. All three bits are cleared first so that no
        // earlier choice mixes in.
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
        switch (*s.parity) {
        case Parity::None: break;
        case Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
        case Parity::Even: t.c_cflag |= PARENB; break;
        case Parity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
        }
    }
    if (s.stopBits) {
        if (*s.stopBits == 1)
            t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        else if (*s.stopBits == 2)
            t.c_cflag |= CSTOPB;
        else {
            *error = "stop bits must be 1 or 2";
            return false;
        }
    }
    if (s.flow) {
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        if (*s.flow == FlowControl::RtsCts) t.c_cflag |= CRTSCTS;
        if (*s.flow == FlowControl::XonXoff) t.c_iflag |= IXON | IXOFF;
    } else {
        // Raw mode clears XON/XOFF; keep the hardware flow control as it was.
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CRTSCTS)) | (saved_.c_cflag & CRTSCTS);
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        *error = Errno("cannot set the tty settings");
        return false;
    }
    return true;
}

bool Line::OpenDevice(const LineSettings& s, std::string* error) {
    // Non-blocking so that a missing carrier does not hold the open.
    int fd = open(s.spec.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = Errno("cannot open " + s.spec);
        return false;
    }
    // Stored before the checks below, so that a failure in them lets Open close the descriptor
    // through Close.
    fd_ = fd;
    description_ = s.spec;
    if (!isatty(fd)) {
        *error = s.spec + " is not a terminal device";
        return false;
    }
    if (!ConfigureTty(fd, s, error)) return false;
    // The non-blocking flag was needed for the open alone. By now ConfigureTty has set or cleared
    // CLOCAL, and reads on the line should wait for data again.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

bool Line::OpenTcp(std::string_view where, std::string* error) {
    // The last colon separates the port, so an IPv6 address can be given in brackets: "[::1]:23"
    // splits into "[::1]" and "23", and the brackets are removed below to leave "::1".
    std::size_t colon = where.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == where.size()) {
        *error = "a TCP line is tcp:HOST:PORT";
        return false;
    }
    std::string host(where.substr(0, colon));
    std::string port(where.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        *error = "cannot find " + host + ":" + port + ": " + gai_strerror(rc);
        return false;
    }
    std::string last = "no address";
    // Tries the addresses in the resolver's order and keeps the first that connects. If none does,
    // the message carries the reason of the last failed connect.
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            int one = 1;
            // Turns off the gathering of small packets, so that short protocol replies go out at
            // once.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            break;
        }
        // The text is taken before close, which could change errno.
        last = std::strerror(errno);
        close(fd);
    }
    freeaddrinfo(found);
    if (fd_ < 0) {
        *error = "cannot connect to " + host + ":" + port + ": " + last;
        return false;
    }
    description_ = "tcp:" + host + ":" + port;
    return true;
}

bool Line::OpenStdio(const LineSettings& s, std::string* error) {
    description_ = "standard input and output";
    uses_stdout_ = true;
    struct stat in {};
    if (fstat(0, &in) != 0) {
        *error = Errno("no standard input");
        return false;
    }
    // The duplicate gets number 3 or higher, so Close closes the copy and leaves descriptor 0
    // itself open.
    if (isatty(0) || S_ISSOCK(in.st_mode)) {
        // One descriptor that reads and writes: the line itself.
        fd_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
        if (fd_ < 0) {
            *error = Errno("cannot use the standard input");
            return false;
        }
        if (isatty(fd_) && !ConfigureTty(fd_, s, error)) return false;
        return true;
    }
    // Two one-way descriptors (pipes, files): relay them through a socket
    // pair, whose one end is the server's line.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        *error = Errno("cannot make the relay");
        return false;
    }
    // Non-blocking on both ends: Relay can empty the pipe without getting stuck, and the wake-up
    // write in Close cannot block.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(sv[0]);
        close(sv[1]);
        *error = Errno("cannot make the relay");
        return false;
    }
    // The members are set before the thread starts. Relay reads them without a lock, which holds
    // because Close changes relay_fd_ and wake_ only after joining the thread.
    fd_ = sv[0];
    relay_fd_ = sv[1];
    relay_ = std::thread([this] { Relay(); });
    return true;
}

void Line::Relay() {
    // Passes standard input to the line and the line to standard output
    // until the line's other end (the server, and our copy of it) is
    // closed. End of input is passed on as the end of the line's input.
    std::vector<char> buf(16384);
    bool in_open = true;
    bool out_failed = false;
    bool stopping = false;
    auto stop_deadline = std::chrono::steady_clock::time_point::max();
    for (;;) {
        // poll ignores a negative descriptor, so standard input drops out of the set once it has
        // ended. Otherwise its end-of-file state would wake the loop again and again.
        pollfd fds[3] = {{relay_fd_, POLLIN, 0}, {in_open ? 0 : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int timeout = -1;
        if (stopping) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop_deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            timeout = static_cast<int>(left);
        }
        int r = poll(fds, 3, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (fds[2].revents) {
            char c[16];
            // Emptying the pipe matters: a byte left in it would report ready each round and push
            // the deadline forward every time.
            while (read(wake_[0], c, sizeof c) > 0) {
            }
            // After the wake-up no more input is taken, but output still in the socket is passed
            // on until the other end is closed or five seconds have gone by.
            stopping = true;
            in_open = false;
            stop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        }
        if (fds[0].revents) {
            ssize_t n = read(relay_fd_, buf.data(), buf.size());
            if (n > 0) {
                if (!out_failed) WriteAll(1, buf.data(), static_cast<std::size_t>(n), &out_failed);
                if (out_failed) break;  // nobody reads: the line is gone
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // A read of 0 comes only after the data queued before the close has been read, so
                // nothing is left to pass on here.
                break;
            }
        }
        if (in_open && fds[1].revents) {
            ssize_t n = read(0, buf.data(), buf.size());
            if (n > 0) {
                bool failed = false;
                WriteAll(relay_fd_, buf.data(), static_cast<std::size_t>(n), &failed);
                if (failed) break;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                in_open = false;
                // Closes just the sending half: the server sees the end of its input but can still
                // send its last output back through the relay.
                shutdown(relay_fd_, SHUT_WR);
            }
        }
    }
    // The end of the relay is the end of the line for the server.
    shutdown(relay_fd_, SHUT_RDWR);
}

bool Line::OpenExec(const std::string& command, std::string* error) {
    if (command.empty()) {
        *error = "exec: needs a command";
        return false;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        *error = Errno("cannot make the line");
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        *error = Errno("cannot start the command");
        return false;
    }
    if (pid == 0) {
        // The child: its standard input and output are the line.
        dup2(sv[1], 0);
        dup2(sv[1], 1);
        // dup2 made descriptors 0 and 1 without close-on-exec. The rest above standard error is
        // closed here, so the command does not hold other descriptors of this process open.
        close_range(3, ~0U, 0);
        // The signal mask survives exec. Without this reset the command could start with SIGTERM
        // blocked and miss the request to stop that Close sends.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // _exit rather than exit, so that the child does not flush stdio buffers it copied from
        // the parent. 127 is the shell's usual status for a command that could not be run.
        _exit(127);
    }
    // The parent must not keep the child's end, or reading the line would never report its end
    // after the command has gone.
    close(sv[1]);
    fd_ = sv[0];
    child_ = pid;
    description_ = "exec:" + command;
    return true;
}

// The order matters: the tty is restored while its descriptor is still open, then the line is
// closed so that relay and child see its end, and then both are waited for. Each field is reset,
// so a second call does nothing more.
void Line::Close() {
    if (tty_saved_ && tty_fd_ >= 0) {
        // Lets bytes already written leave at the old speed and format before the settings change
        // under them.
        tcdrain(tty_fd_);
        tcsetattr(tty_fd_, TCSANOW, &saved_);
    }
    tty_saved_ = false;
    tty_fd_ = -1;
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    // The wake-up byte bounds the wait: Relay normally ends when the line is closed, and otherwise
    // at its deadline. The descriptors it uses are closed after the join.
    if (relay_.joinable()) {
        char c = 1;
        [[maybe_unused]] ssize_t w = write(wake_[1], &c, 1);
        relay_.join();
    }
    if (relay_fd_ >= 0) close(relay_fd_);
    relay_fd_ = -1;
    for (int& w : wake_) {
        if (w >= 0) close(w);
        w = -1;
    }
    if (child_ > 0) {
        // The child sees the end of its input; give it a moment to finish
        // on its own, then ask it to stop.
        int status = 0;
        pid_t r = 0;
        // Polls every 10 ms for up to 300 rounds, about three seconds. SIGTERM goes out at round
        // 200, after about two seconds, which leaves the child one more to end.
        for (int i = 0; i < 300 && (r = waitpid(child_, &status, WNOHANG)) == 0; ++i) {
            if (i == 200) kill(child_, SIGTERM);
            poll(nullptr, 0, 10);
        }
        // r is still 0 only when the child kept running through all rounds. SIGKILL cannot be
        // ignored, so the blocking wait that follows collects it and leaves no zombie.
        if (r == 0) {
            kill(child_, SIGKILL);
            waitpid(child_, &status, 0);
        }
        child_status_ = status;
        child_ = -1;
    }
    uses_stdout_ = false;
}

}  // namespace wendaris::control
