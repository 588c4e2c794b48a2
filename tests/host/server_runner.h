// A test host that starts a real wendaris-server (found next to the test
// binary) with a channel and a line, answers its frames from a script and
// records the whole conversation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendaris::test {

struct Frame {
    std::uint8_t kind = 0;
    std::uint16_t message = 0;
    std::uint16_t code = 0;       // SEND/POST wParam; ENABLE window
    std::uint32_t lParam = 0;     // SEND/POST lParam; ENABLE flag
    std::vector<std::uint8_t> payload;
    std::string Text() const { return std::string(payload.begin(), payload.end()); }
};

// What the host answers to one SEND.
struct Reply {
    std::int32_t result = 0;
    std::optional<std::pair<std::string, std::string>> names;  // HR_FILE_NAMES buffers
    bool hang_up = false;     // close the channel instead of answering
    bool close_first = false; // send CLOSE before the RESULT
};

class ServerRun {
public:
    // The descriptor numbers the server gets.
    static constexpr int kLineFd = 3;
    static constexpr int kChannelFd = 4;

    ServerRun();
    ~ServerRun();

    // Request answers by code (default 0); HR_COMM_ID defaults to kLineFd.
    std::map<std::uint16_t, std::int32_t> answers;
    // Decides a reply; called before `answers` is consulted (nullopt: use it).
    std::function<std::optional<Reply>(const Frame&)> on_send;
    // The server's working directory (where it creates received files);
    // empty: a fresh temporary directory, removed afterwards.
    std::string cwd;
    // Whether the host sends CLOSE as soon as it sees this request code.
    std::optional<std::uint16_t> close_on;

    // Runs the server with `line` (a descriptor of ours, or -1 for none) and
    // the command line `args` (default: the channel's number), and answers
    // until the channel closes. Returns false if the server did not end
    // within `seconds`.
    bool Run(int line, std::optional<std::vector<std::string>> args = std::nullopt, int seconds = 20);

    pid_t pid = -1;             // the server while it runs
    std::vector<Frame> frames;  // everything the server sent, in order
    std::string stderr_text;
    int exit_status = -1;       // wait status
    bool channel_got_bytes = false;

    // Codes of SEND frames; POSTs as 1000 + code; ENABLE as 2000 + flag.
    std::vector<int> Trace() const;
    std::optional<std::uint16_t> Completion() const;
    int Count(std::uint16_t code) const;
    std::vector<std::string> Statuses() const;

    static std::string ServerPath();
};

}  // namespace wendaris::test
