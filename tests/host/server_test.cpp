// The conversation with a real wendaris-server process, as a host sees it.
#include "tests/host/server_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace wendaris::test {
namespace {

constexpr int REG = -1;  // marks the REGISTER frame in expected traces
// Trace adds 1000 to a POST code and 2000 to an ENABLE flag, so POST_FAILED is code 13.
constexpr int POST_OK = 1005, POST_FAILED = 1013, POST_CARRIER = 1015;
constexpr int ENABLE_OFF = 2000, ENABLE_ON = 2001;

// A pseudo-terminal whose slave end plays the serial port, set to a state
// that the server changes (7E1, XON/XOFF, canonical), so that a restore
// can be checked.
struct Pty {
    int master = -1, slave = -1;
    termios before{};
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(slave, &t);
        t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
        t.c_iflag |= IXON | IXOFF;
        t.c_lflag |= ICANON | ECHO;
        cfsetospeed(&t, B9600);
        cfsetispeed(&t, B9600);
        tcsetattr(slave, TCSANOW, &t);
        // Read back rather than copied from t, because tcsetattr may succeed with only part of the
        // request carried out; Restored compares with what was really in force.
        tcgetattr(slave, &before);
    }
    ~Pty() {
        close(slave);
        close(master);
    }
    // Compares the four flag words and the output speed; the control characters in c_cc are not
    // looked at.
    bool Restored() const {
        termios now{};
        tcgetattr(slave, &now);
        return now.c_cflag == before.c_cflag && now.c_iflag == before.c_iflag && now.c_oflag == before.c_oflag &&
               now.c_lflag == before.c_lflag && cfgetospeed(&now) == cfgetospeed(&before);
    }
};

// A socket pair as the line: the server gets `server`; the test's end
// takes in everything written to it (a line always drains) until it is
// closed.
struct SocketLine {
    // Owns both ends, with -1 for one that is closed or handed on. With `read` false no thread
    // starts, and the test may close `peer` or give it to another process, setting it to -1 so
    // that Stop does not close a reused number.
    int peer = -1, server = -1;
    std::string written;
    std::thread reader;
    explicit SocketLine(bool read = true) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        peer = sv[0];
        server = sv[1];
        if (read)
            reader = std::thread([this] {
                char buf[4096];
                ssize_t n;
                while ((n = recv(peer, buf, sizeof buf, 0)) > 0) written.append(buf, static_cast<std::size_t>(n));
            });
    }
    ~SocketLine() { Stop(); }
    // The order matters: once the server process has ended, closing our copy of `server` lets the
    // reader's recv return 0, then the join can finish, and only then is `peer` closed. So call it
    // after Run has returned. A second call does nothing.
    void Stop() {
        if (server >= 0) close(server);
        server = -1;
        if (reader.joinable()) reader.join();
        if (peer >= 0) close(peer);
        peer = -1;
    }
    // What the server wrote (ends the line).
    std::string Written() {
        // The join inside Stop is what makes `written` readable without a lock.
        Stop();
        return written;
    }
};

// REGISTER frames go to the front wherever they came, so StartupOrder checks separately that
// frames[0] holds the name.
std::vector<int> Codes(const ServerRun& run) {
    std::vector<int> out;
    for (const auto& f : run.frames) {
        if (f.kind == 1) out.push_back(REG);
    }
    auto t = run.Trace();
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

const std::string kCancelSequence = std::string(8, '\x18') + std::string(8, '\x08');

// ---------------------------------------------------------------------------
// The start-up and completion requests, for every display mode, with and
// without a readable port. Protocol 9 runs no transfer, so the whole
// conversation is start-up and completion.

struct StartupCase {
    // `display` answers request 1 and `owner` request 3; `port` decides whether the server gets a
    // line.
    int display;
    bool port;
    int owner;
};

class StartupOrder : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StartupOrder, RequestsComeInTheContractedOrder) {
    const StartupCase c = GetParam();
    Pty pty;
    ServerRun run;
    run.answers = {{4, 9}, {16, 16384}, {1, c.display}, {3, c.owner}, {12, 1}};
    // Run fills in request 2 only where it has no entry, so this 99 stays.
    if (!c.port) run.answers[2] = 99;  // names no descriptor
    ASSERT_TRUE(run.Run(c.port ? pty.slave : -1));

    // For display 2 with a port and owner 0x77 this builds -1, 4, 2, 16, 17, 1, 3, 3, 2000, 3, 12,
    // 3, 2001, 1013. For display 0 without a port only -1, 4, 2, 17, 1, 3, 12, 1013 remain.
    std::vector<int> want{REG, 4, 2};
    if (c.port) want.push_back(16);
    want.insert(want.end(), {17, 1, 3});
    if (c.display == 2) want.push_back(3);
    if (c.display == 2 && c.owner != 0) want.push_back(ENABLE_OFF);
    if (c.display != 0) want.push_back(3);
    want.push_back(12);
    if (c.display == 2) want.push_back(3);
    if (c.display == 2 && c.owner != 0) want.push_back(ENABLE_ON);
    want.push_back(POST_FAILED);
    EXPECT_EQ(Codes(run), want);
    ASSERT_FALSE(run.frames.empty());
    EXPECT_EQ(run.frames[0].Text(), "WendarisTransfer");
    for (const auto& f : run.frames) {
        if (f.kind == 2 || f.kind == 4) {
            EXPECT_EQ(f.message, 0xC0DE);
        }
        if (f.kind == 5) {
            EXPECT_EQ(f.code, c.owner);
        }
    }
    EXPECT_TRUE(WIFEXITED(run.exit_status) && WEXITSTATUS(run.exit_status) == 0);
    if (c.port) {
        EXPECT_TRUE(pty.Restored());
        EXPECT_EQ(run.stderr_text, "");
    } else {
        EXPECT_NE(run.stderr_text.find("File Transfer: Unkown error"), std::string::npos) << run.stderr_text;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, StartupOrder,
                         ::testing::Values(StartupCase{0, true, 0}, StartupCase{1, true, 0}, StartupCase{2, true, 0},
                                           StartupCase{2, true, 0x77}, StartupCase{0, false, 0},
                                           StartupCase{1, false, 0}, StartupCase{2, false, 0x77}));

// ---------------------------------------------------------------------------
// A command line that names no host: the message box, exit 0, nothing sent.

TEST(CommandLine, NoHostMeansMessageBoxAndSilence) {
    // `{}` passes no argument and `{""}` an empty one. Run closes everything above 4, so 5 names
    // nothing, while 3 is the pipe.
    const std::vector<std::vector<std::string>> lines = {
        {"0"}, {}, {""}, {"abc"}, {"-1"}, {"65536"}, {"5"}, {"3"},
    };
    for (const auto& args : lines) {
        // fd 3 is a pipe here: a descriptor that is not a socket.
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ServerRun run;
        // An empty `args` still counts as a value, so Run does not fall back to the channel's
        // number. The channel itself is connected at 4 all the same, which is why silence on it
        // means something.
        ASSERT_TRUE(run.Run(p[0], args));
        close(p[0]);
        close(p[1]);
        std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_FALSE(run.channel_got_bytes) << shown;
        EXPECT_TRUE(WIFEXITED(run.exit_status) && WEXITSTATUS(run.exit_status) == 0) << shown;
        EXPECT_NE(run.stderr_text.find("File Transfer: This program should only be run\nby the Velnora Custom Control."),
                  std::string::npos)
            << shown << ": " << run.stderr_text;
    }
}

TEST(CommandLine, ADatagramSocketIsNoHost) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    ServerRun run;
    // The datagram socket is passed as the line, and the argument points the server at that
    // descriptor, 3.
    ASSERT_TRUE(run.Run(sv[0], std::vector<std::string>{"3"}));
    close(sv[0]);
    close(sv[1]);
    EXPECT_FALSE(run.channel_got_bytes);
    EXPECT_NE(run.stderr_text.find("Velnora"), std::string::npos);
}

TEST(CommandLine, OnlyTheFirstElevenCharactersCount) {
    // Read whole, this would be 45 (no such descriptor); cut to 11 it is 4.
    ServerRun run;
    run.answers = {{4, 9}, {12, 1}};
    // Ten zeros, then 4 and 5: the first eleven characters end at the 4, which is kChannelFd.
    ASSERT_TRUE(run.Run(-1, std::vector<std::string>{"000000000045"}));
    EXPECT_TRUE(run.channel_got_bytes);
    EXPECT_EQ(run.Completion(), 13);
}

// ---------------------------------------------------------------------------
// Completion codes.

TEST(Completion, NoSuchEntryRunsNothingAndFails) {
    // Protocol 3 runs in both directions in the batch tests below, so 3/3 fails for its direction
    // alone.
    struct Case {
        int protocol, direction;
    } cases[] = {{9, 1}, {8, 2}, {3, 3}, {0, 0}};
    for (const auto& c : cases) {
        SocketLine line;
        ServerRun run;
        run.answers = {{4, c.protocol}, {12, c.direction}};
        ASSERT_TRUE(run.Run(line.server));
        std::vector<int> trace = run.Trace();
        // Guards the size() - 2 below, which would wrap around on a shorter trace.
        ASSERT_GE(trace.size(), 2u);
        // Nothing between the direction and the completion.
        EXPECT_EQ(trace[trace.size() - 2], 12) << c.protocol << "/" << c.direction;
        EXPECT_EQ(trace.back(), POST_FAILED) << c.protocol << "/" << c.direction;
        EXPECT_EQ(line.Written(), "");
    }
}

TEST(Completion, AbortAnsweredWithOnlyHighBitsSetCancels) {
    SocketLine line;
    ServerRun run;
    // 65536 is 0x10000, whose low 16 bits are zero: an answer cut to 16 bits would read as no
    // abort.
    run.answers = {{4, 1}, {12, 2}, {11, 65536}};  // XModem CRC receive, silent line
    ASSERT_TRUE(run.Run(line.server));
    EXPECT_GE(run.Count(11), 1);
    EXPECT_EQ(run.Completion(), 13);
    EXPECT_EQ(run.Count(10), 0);
    EXPECT_NE(line.Written().find(kCancelSequence), std::string::npos);
}

TEST(Completion, CloseFromTheHostCancels) {
    SocketLine line;
    ServerRun run;
    run.answers = {{4, 1}, {12, 2}};
    run.close_on = 11;  // at the first abort query
    ASSERT_TRUE(run.Run(line.server));
    EXPECT_EQ(run.Completion(), 13);
    EXPECT_NE(line.Written().find(kCancelSequence), std::string::npos);
}

TEST(Completion, CloseDuringStartUpRunsNoTransfer) {
    SocketLine line;
    ServerRun run;
    run.answers = {{4, 1}, {12, 2}};
    // Request 17 comes ahead of 1 and 3 in the start-up order. The same protocol and direction do
    // run a transfer in the test above, so a missing request 12 and an empty line show that it was
    // skipped.
    run.close_on = 17;  // before the window exists
    ASSERT_TRUE(run.Run(line.server));
    EXPECT_EQ(run.Count(12), 0);
    EXPECT_EQ(run.Trace().back(), POST_FAILED);
    EXPECT_EQ(line.Written(), "");
}

TEST(Completion, AQuitSignalCancelsAndTheRunStillEndsWithItsPost) {
    SocketLine line;
    ServerRun run;
    run.answers = {{4, 1}, {12, 2}};
    bool sent = false;
    // Called from inside Run, after run.pid is set. The signal leaves before the RESULT, which is
    // still 0, so the signal alone cancels; `sent` keeps later abort queries from raising it
    // again.
    run.on_send = [&](const Frame& f) -> std::optional<Reply> {
        if (f.code == 11 && !sent) {
            sent = true;
            kill(run.pid, SIGTERM);
        }
        return std::nullopt;
    };
    ASSERT_TRUE(run.Run(line.server));
    EXPECT_TRUE(WIFEXITED(run.exit_status) && WEXITSTATUS(run.exit_status) == 0);
    EXPECT_EQ(run.Trace().back(), POST_FAILED);
    EXPECT_NE(line.Written().find(kCancelSequence), std::string::npos);
}

TEST(Completion, CarrierLossIsPostedThenTheRunFails) {
    SocketLine line(false);
    close(line.peer);  // nobody at the other end: no carrier
    line.peer = -1;
    ServerRun run;
    // Request 17 is answered with 1 only here; the other tests leave it at 0.
    run.answers = {{4, 1}, {12, 2}, {17, 1}};
    ASSERT_TRUE(run.Run(line.server));
    std::vector<int> t = run.Trace();
    EXPECT_EQ(std::count(t.begin(), t.end(), POST_CARRIER), 1);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), POST_FAILED);
    EXPECT_LT(std::find(t.begin(), t.end(), POST_CARRIER), t.end() - 1);
}

TEST(Completion, AFinishedSendCompletesAndItsLastBytesArrive) {
    if (std::system("command -v rb >/dev/null 2>&1") != 0) GTEST_SKIP() << "rb (lrzsz) is not installed";
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("wendaris-host-ok-" + std::to_string(getpid()));
    fs::create_directories(dir / "out");
    std::string data(3000, '\0');
    // 31 is odd, so the bytes go through all 256 values, control characters included: 7, 38, 69
    // and so on.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server opens it.
    std::ofstream(dir / "f.bin", std::ios::binary) << data;

    SocketLine line(false);
    pid_t peer = fork();
    if (peer == 0) {
        // The pair was made close-on-exec, so rb keeps only these two copies and does not hold the
        // server's end open itself.
        dup2(line.peer, 0);
        dup2(line.peer, 1);
        if (chdir((dir / "out").c_str()) != 0) _exit(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execlp("rb", "rb", "-q", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Only rb holds this end from here on, so its exit shows as a hang-up on the line.
    close(line.peer);
    line.peer = -1;
    ServerRun run;
    run.answers = {{4, 3}, {12, 1}, {16, 16384}};
    std::string path = (dir / "f.bin").string();
    int names = 0;
    // The first name request gets the path, the second an empty name; every other request falls
    // through to `answers`.
    run.on_send = [&](const Frame& f) -> std::optional<Reply> {
        if (f.code != 9) return std::nullopt;
        Reply r;
        std::string n = names++ == 0 ? path : "";
        r.names = std::make_pair(n, n);
        return r;
    };
    ASSERT_TRUE(run.Run(line.server));
    // Closes our copy of the server's end first: an rb still reading then sees the end of the
    // line, so waitpid is not left waiting on it.
    line.Stop();
    int status = 0;
    waitpid(peer, &status, 0);
    EXPECT_EQ(run.Completion(), 5);
    EXPECT_EQ(run.Count(10), 1);
    // One file: names, size, the stream, done; then the empty name ends
    // the batch, and the completion is the last word.
    std::vector<int> t = run.Trace();
    // Gives the first position of a code, or t.size() if it is missing, so a missing code on the
    // left of EXPECT_LT fails.
    auto at = [&t](int code) { return std::find(t.begin(), t.end(), code) - t.begin(); };
    EXPECT_LT(at(12), at(9));
    EXPECT_LT(at(9), at(6));
    EXPECT_LT(at(6), at(7));
    EXPECT_LT(at(7), at(10));
    EXPECT_EQ(run.Count(9), 2);
    EXPECT_EQ(t.back(), POST_OK);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "rb did not see the end of the batch";
    std::ifstream in(dir / "out" / "f.bin", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, data);
    fs::remove_all(dir);
}

TEST(Receive, SizeAndTimeComeBeforeTheNamesAndTheHostChoosesThePath) {
    if (std::system("command -v sb >/dev/null 2>&1") != 0) GTEST_SKIP() << "sb (lrzsz) is not installed";
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("wendaris-host-rx-" + std::to_string(getpid()));
    fs::create_directories(dir / "out");
    std::string data(2500, 'q');
    std::ofstream(dir / "offered.txt", std::ios::binary) << data;
    SocketLine line(false);
    pid_t peer = fork();
    if (peer == 0) {
        dup2(line.peer, 0);
        dup2(line.peer, 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execlp("sb", "sb", "-q", (dir / "offered.txt").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(line.peer);
    line.peer = -1;
    ServerRun run;
    run.cwd = (dir / "out").string();
    run.answers = {{4, 3}, {12, 2}, {16, 16384}};
    std::string offered_a, offered_b;
    std::uint16_t cap_b = 0;
    run.on_send = [&](const Frame& f) -> std::optional<Reply> {
        if (f.code != 9) return std::nullopt;
        // tag, magic, flags, capacities, then nameA and nameB as texts.
        cap_b = static_cast<std::uint16_t>(f.payload[7] | (f.payload[8] << 8));
        // Two-byte lengths sit in front of the texts. With the 11 characters of offered.txt, la is
        // 11, the second length is at 22 and its text starts at 24.
        std::size_t la = f.payload[9] | (f.payload[10] << 8);
        offered_a.assign(f.payload.begin() + 11, f.payload.begin() + 11 + static_cast<std::ptrdiff_t>(la));
        std::size_t lb = f.payload[11 + la] | (f.payload[12 + la] << 8);
        offered_b.assign(f.payload.begin() + 13 + static_cast<std::ptrdiff_t>(la),
                         f.payload.begin() + 13 + static_cast<std::ptrdiff_t>(la + lb));
        Reply r;
        // Only the second name is changed, so the file name on disk shows which one the server
        // uses.
        r.names = std::make_pair(offered_a, std::string("chosen.bin"));
        return r;
    };
    ASSERT_TRUE(run.Run(line.server));
    line.Stop();
    int status = 0;
    waitpid(peer, &status, 0);
    EXPECT_EQ(offered_a, "offered.txt");
    EXPECT_EQ(offered_b, "offered.txt");
    EXPECT_EQ(cap_b, 128);
    std::vector<int> t = run.Trace();
    auto at = [&t](int code) { return std::find(t.begin(), t.end(), code) - t.begin(); };
    EXPECT_LT(at(6), at(21));
    EXPECT_LT(at(21), at(9));
    EXPECT_LT(at(9), at(10));
    for (const auto& f : run.frames)
        if (f.kind == 2 && f.code == 6) {
            EXPECT_EQ(f.lParam, 2500u);
        }
    EXPECT_EQ(run.Completion(), 5);
    std::ifstream in(dir / "out" / "chosen.bin", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, data);
    EXPECT_FALSE(fs::exists(dir / "out" / "offered.txt"));
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The host goes away in the middle of a request: the server restores the
// port and ends by itself.

TEST(HangUp, ChannelClosedDuringARequestEndsTheServer) {
    // Three stages: 1 falls in the start-up, 12 asks for the direction and 11 is the abort query
    // of a running transfer.
    for (std::uint16_t at : {12, 11, 1}) {
        Pty pty;
        ServerRun run;
        run.answers = {{4, 1}, {12, 2}, {16, 16384}};
        run.on_send = [at](const Frame& f) -> std::optional<Reply> {
            if (f.code != at) return std::nullopt;
            Reply r;
            r.hang_up = true;
            return r;
        };
        ASSERT_TRUE(run.Run(pty.slave)) << "the server did not end after a hang-up at " << at;
        // Any exit code will do here, but death by a signal fails.
        EXPECT_TRUE(WIFEXITED(run.exit_status)) << at;
        EXPECT_TRUE(pty.Restored()) << at;
    }
}

}  // namespace
}  // namespace wendaris::test
