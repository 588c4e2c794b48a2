/*
 * Run forks the server with its descriptors moved to fixed numbers, then reads length-prefixed
 * frames from a socket pair until either side hangs up or the deadline passes. Every non-empty
 * frame is decoded into `frames`; SEND frames are answered from on_send first and from `answers`
 * otherwise. After the loop it closes the channel, reaps the child and collects its stderr. Trace,
 * Completion, Count and Statuses only read `frames`, which a second Run on the same object would
 * extend, not replace.
 */
#include "tests/host/server_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace wendaris::test {
namespace {

void Put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

void Put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// A body must stay below 65536 bytes, as its length goes out in 16 bits. send may take only part,
// so the loop goes on from `done`. MSG_NOSIGNAL turns a vanished server into an error instead of a
// SIGPIPE that would kill the test; the next recv in Run then notices the end.
void SendFrame(int fd, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> f;
    Put16(f, static_cast<std::uint16_t>(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    std::size_t done = 0;
    while (done < f.size()) {
        ssize_t w = send(fd, f.data() + done, f.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
    }
}

std::uint16_t Get16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

ServerRun::ServerRun() = default;
ServerRun::~ServerRun() = default;

std::string ServerRun::ServerPath() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "wendaris-server").string();
}

bool ServerRun::Run(int line, std::optional<std::vector<std::string>> args, int seconds) {
    if (!answers.count(2)) answers[2] = kLineFd;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    char errpath[] = "/tmp/wendaris-server-stderr-XXXXXX";
    int errfd = mkstemp(errpath);
    unlink(errpath);
    std::string server = ServerPath();
    // argv holds pointers into argv_s, so argv_s must live and stay unchanged until execv.
    std::vector<std::string> argv_s = args.value_or(std::vector<std::string>{std::to_string(kChannelFd)});
    std::vector<char*> argv{const_cast<char*>("wendaris-server")};
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string dir = cwd;
    bool own_dir = dir.empty();
    if (own_dir) {
        char tmpl[] = "/tmp/wendaris-server-cwd-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        dir = tmpl;
    }

    pid_t pid = fork();
    if (pid == 0) {
        setenv("WENDARIS_TERMINAL", "none", 1);
        if (chdir(dir.c_str()) != 0) _exit(126);
        // Copies at 10 or above keep the two descriptors out of the way of 3 and 4. If sv[1] were
        // 3 itself, the dup2 onto kLineFd would destroy it before it reached kChannelFd.
        int hl = line >= 0 ? fcntl(line, F_DUPFD, 10) : -1;
        int hc = fcntl(sv[1], F_DUPFD, 10);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(errfd, 2);
        if (hl >= 0)
            dup2(hl, kLineFd);
        else
            close(kLineFd);
        dup2(hc, kChannelFd);
        // Drops the high copies, errfd and whatever else was inherited, so the server starts with
        // nothing above 4.
        close_range(kChannelFd + 1, ~0U, 0);
        execv(server.c_str(), argv.data());
        _exit(127);
    }
    // With our copy of the server's end gone, recv returns 0 as soon as the server exits.
    close(sv[1]);
    // Set before the first frame is answered, because on_send may signal the server through it.
    this->pid = pid;
    int fd = sv[0];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::uint8_t> in;
    bool closed = false, timed_out = false, close_sent = false;
    while (!closed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // anew.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        std::uint8_t buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        channel_got_bytes = true;
        in.insert(in.end(), buf, buf + r);
        // One recv may bring part of a frame or several, so only whole ones are taken out: a
        // length of 5 needs 7 bytes in `in`.
        while (in.size() >= 2 && in.size() >= 2u + Get16(in, 0)) {
            std::size_t n = Get16(in, 0);
            std::vector<std::uint8_t> body(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(n));
            in.erase(in.begin(), in.begin() + 2 + static_cast<std::ptrdiff_t>(n));
            if (body.empty()) continue;
            Frame f;
            f.kind = body[0];
            if (f.kind == 2 || f.kind == 4) {
                f.message = Get16(body, 1);
                f.code = Get16(body, 3);
                f.lParam = Get32(body, 5);
                f.payload.assign(body.begin() + 9, body.end());
            } else if (f.kind == 5) {
                f.code = Get16(body, 1);
                f.lParam = Get16(body, 3);
            } else {
                f.payload.assign(body.begin() + 1, body.end());
            }
            frames.push_back(f);
            if (f.kind == 1) {
                std::vector<std::uint8_t> reply{3};
                Put32(reply, 0xC0DE);
                SendFrame(fd, reply);
            } else if (f.kind == 2) {
                Reply rep;
                std::optional<Reply> custom = on_send ? on_send(f) : std::nullopt;
                if (custom) {
                    rep = *custom;
                } else {
                    auto it = answers.find(f.code);
                    rep.result = it == answers.end() ? 0 : it->second;
                }
                // The break leaves only the inner loop; `closed` ends the outer one.
                if (rep.hang_up) {
                    closed = true;
                    break;
                }
                // close_on may name a request that is repeated, such as 11, so close_sent keeps
                // CLOSE to one per run.
                if ((rep.close_first || (close_on && *close_on == f.code)) && !close_sent) {
                    SendFrame(fd, {6});
                    close_sent = true;
                }
                std::vector<std::uint8_t> reply{3};
                Put32(reply, static_cast<std::uint32_t>(rep.result));
                if (rep.names) {
                    Put16(reply, static_cast<std::uint16_t>(rep.names->first.size()));
                    reply.insert(reply.end(), rep.names->first.begin(), rep.names->first.end());
                    Put16(reply, static_cast<std::uint16_t>(rep.names->second.size()));
                    reply.insert(reply.end(), rep.names->second.begin(), rep.names->second.end());
                }
                SendFrame(fd, reply);
            }
        }
    }
    close(fd);
    if (timed_out) kill(pid, SIGKILL);
    // After a hang-up the server must end by itself.
    int status = 0;
    // WNOHANG with a 5 ms sleep lets the same deadline cover a server that closed its channel but
    // does not exit.
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            kill(pid, SIGKILL);
        }
        poll(nullptr, 0, 5);
    }
    exit_status = status;
    // The child wrote through the same open file, so the shared offset stands at the end of its
    // text.
    lseek(errfd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(errfd, buf, sizeof buf)) > 0) stderr_text.append(buf, static_cast<std::size_t>(n));
    close(errfd);
    if (own_dir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return !timed_out;
}

// The offsets keep the kinds apart: SEND 13 stays 13, POST 13 becomes 1013 and ENABLE with flag 1
// becomes 2001. REGISTER frames are left out.
std::vector<int> ServerRun::Trace() const {
    std::vector<int> out;
    for (const auto& f : frames) {
        if (f.kind == 2) out.push_back(f.code);
        if (f.kind == 4) out.push_back(1000 + f.code);
        if (f.kind == 5) out.push_back(2000 + static_cast<int>(f.lParam));
    }
    return out;
}

std::optional<std::uint16_t> ServerRun::Completion() const {
    std::optional<std::uint16_t> c;
    for (const auto& f : frames)
        if (f.kind == 4 && (f.code == 5 || f.code == 13)) {
            if (c) return 0xFFFF;  // more than one: wrong
            c = f.code;
        }
    return c;
}

int ServerRun::Count(std::uint16_t code) const {
    return static_cast<int>(std::count_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.kind == 2 && f.code == code; }));
}

std::vector<std::string> ServerRun::Statuses() const {
    std::vector<std::string> out;
    for (const auto& f : frames)
        if (f.kind == 2 && f.code == 8) out.push_back(f.Text());
    return out;
}

}  // namespace wendaris::test
