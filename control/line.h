// The line a transfer runs on, as the host control opens it: a tty device,
// a TCP connection, the standard input and output, or a child program whose
// standard input and output are the line. The object owns everything it
// opened and puts back what it changed (tty settings) when it goes.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace wendaris::control {

enum class Parity { None, Odd, Even, Mark, Space };
enum class FlowControl { None, RtsCts, XonXoff };

struct LineSettings {
    // A device path ("/dev/ttyUSB0"), "tcp:HOST:PORT", "-" (standard input
    // and output) or "exec:COMMAND" (run through /bin/sh -c).
    std::string spec;
    // Tty settings; what is not given is left as the device has it (raw
    // mode is always set on a tty).
    std::optional<std::uint32_t> baud;
    std::optional<int> dataBits;  // 5..8
    std::optional<Parity> parity;
    std::optional<int> stopBits;  // 1 or 2
    std::optional<FlowControl> flow;
    // Honour the carrier-detect line (a tty without it is set CLOCAL, so
    // that a missing carrier neither blocks nor hangs up).
    bool carrierWatch = false;
};

// Parsers for the command line and settings files; nullopt when invalid.
std::optional<Parity> ParseParity(std::string_view text);       // none, odd, even, mark, space (or n/o/e/m/s)
std::optional<FlowControl> ParseFlowControl(std::string_view text);  // none, rtscts, xonxoff (hardware, software)

class Line {
public:
    Line() = default;
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Opens the line; false with a message in `error` when it cannot.
    bool Open(const LineSettings& settings, std::string* error);
    // Closes it now (also done by the destructor): restores a tty, ends the
    // relay after it has passed on everything, waits for an exec child.
    void Close();

    bool IsOpen() const { return fd_ >= 0; }
    // The descriptor that the server gets as its line.
    int fd() const { return fd_; }
    // True when the line is this process's standard output (the command
    // must then print nothing there).
    bool UsesStdout() const { return uses_stdout_; }
    // Exec lines: the child's wait status once Close has reaped it, else -1.
    int ChildStatus() const { return child_status_; }
    const std::string& Description() const { return description_; }

private:
    bool OpenDevice(const LineSettings& s, std::string* error);
    bool OpenTcp(std::string_view where, std::string* error);
    bool OpenStdio(const LineSettings& s, std::string* error);
    bool OpenExec(const std::string& command, std::string* error);
    bool ConfigureTty(int fd, const LineSettings& s, std::string* error);
    void Relay();

    int fd_ = -1;
    std::string description_;
    bool uses_stdout_ = false;

    // A tty whose settings we changed, and how it was.
    int tty_fd_ = -1;
    bool tty_saved_ = false;
    termios saved_{};

    // Standard input and output as two pipes: relayed through a socket pair.
    int relay_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread relay_;

    // exec: the child program.
    pid_t child_ = -1;
    int child_status_ = -1;
};

}  // namespace wendaris::control
