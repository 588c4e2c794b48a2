// The server's end of the host channel, in process, against a scripted host
// on the other end of a socket pair.
#include "host/channel.h"

#include "platform/driver.h"
#include "wendaris.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace wendaris {
namespace {

std::vector<std::uint8_t> ReadFrame(int fd) {
    std::uint8_t head[2];
    if (recv(fd, head, 2, MSG_WAITALL) != 2) return {};
    std::size_t n = head[0] | (head[1] << 8);
    std::vector<std::uint8_t> body(n);
    if (n > 0 && recv(fd, body.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return {};
    return body;
}

void WriteFrame(int fd, std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> f{static_cast<std::uint8_t>(body.size()), static_cast<std::uint8_t>(body.size() >> 8)};
    f.insert(f.end(), body.begin(), body.end());
    ASSERT_EQ(send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
}

std::vector<std::uint8_t> Result(std::int32_t r) {
    auto u = static_cast<std::uint32_t>(r);
    return {3, static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
            static_cast<std::uint8_t>(u >> 24)};
}

void AddText(std::vector<std::uint8_t>& v, const std::string& s) {
    v.push_back(static_cast<std::uint8_t>(s.size()));
    v.push_back(static_cast<std::uint8_t>(s.size() >> 8));
    v.insert(v.end(), s.begin(), s.end());
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetMessageQueue();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        host_ = sv[0];
        channel_ = std::make_unique<HostChannel>(sv[1]);
        TransferMessage = 0xC123;
        ProgressDialog = 0x0123;
    }
    void TearDown() override {
        if (host_thread_.joinable()) host_thread_.join();
        channel_.reset();
        if (host_ >= 0) close(host_);
        TransferMessage = 0;
        ProgressDialog = 0;
        ResetMessageQueue();
    }
    // The host's side runs in a thread: `script` reads and answers.
    void Host(std::function<void(int)> script) {
        host_thread_ = std::thread([this, script] { script(host_); });
    }
    std::vector<MSG> Queue() {
        std::vector<MSG> out;
        MSG m;
        while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) out.push_back(m);
        return out;
    }

    int host_ = -1;
    std::unique_ptr<HostChannel> channel_;
    std::thread host_thread_;
};

TEST_F(ChannelTest, RegisterAndPlainRequestsCarryTheirValues) {
    std::vector<std::vector<std::uint8_t>> seen;
    Host([&seen](int fd) {
        seen.push_back(ReadFrame(fd));
        WriteFrame(fd, Result(0xC0DE));
        seen.push_back(ReadFrame(fd));
        WriteFrame(fd, Result(0));
        seen.push_back(ReadFrame(fd));
        WriteFrame(fd, Result(-7));
    });
    EXPECT_EQ(channel_->Register("WendarisTransfer"), 0xC0DE);
    channel_->Send(0xC123, HR_COMM_ERROR, -2);
    // The whole 32-bit answer comes back.
    EXPECT_EQ(channel_->Send(0xC123, HR_QUERY_SKIP, 0), -7);
    host_thread_.join();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(std::string(seen[0].begin() + 1, seen[0].end()), "WendarisTransfer");
    EXPECT_EQ(seen[0][0], kFrameRegister);
    // SEND: kind, message, code, lParam (sign-extended -2 as 32 bits).
    EXPECT_EQ(seen[1], (std::vector<std::uint8_t>{2, 0x23, 0xC1, 20, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(seen[2], (std::vector<std::uint8_t>{2, 0x23, 0xC1, 19, 0, 0, 0, 0, 0}));
}

TEST_F(ChannelTest, UnusedAnswersAreNotWaitedForAndLaterAnswersStayInStep) {
    // The host answers nothing until the server asks something whose answer
    // it uses; then it answers everything in order. The progress reports
    // must not have waited, and the skip query must get its own answer, not
    // one meant for a progress report.
    std::vector<std::vector<std::uint8_t>> seen;
    Host([&](int fd) {
        for (int i = 0; i < 4; ++i) seen.push_back(ReadFrame(fd));
        for (int i = 0; i < 3; ++i) WriteFrame(fd, Result(100 + i));  // answers to the reports
        WriteFrame(fd, Result(-7));                                    // the skip query's
    });
    EXPECT_EQ(channel_->Send(0xC123, HR_PROGRESS, 1024), 0);
    EXPECT_EQ(channel_->Send(0xC123, HR_PROGRESS, 2048), 0);
    EXPECT_EQ(channel_->Send(0xC123, HR_STATUS, reinterpret_cast<LPARAM>("Timeout")), 0);
    EXPECT_EQ(channel_->Send(0xC123, HR_QUERY_SKIP, 0), -7);
    host_thread_.join();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0][3], HR_PROGRESS);
    EXPECT_EQ(seen[2][3], HR_STATUS);
    EXPECT_EQ(seen[3][3], HR_QUERY_SKIP);
}

TEST_F(ChannelTest, StandingAnswersAnswerAtOnceUntilChanged) {
    auto answer = [](std::uint16_t code, std::int32_t r, std::uint8_t flag) {
        auto u = static_cast<std::uint32_t>(r);
        return std::vector<std::uint8_t>{kFrameAnswer, static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
                                         static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                         static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24), flag};
    };
    // Set before the first query: the query still reaches the host, whose
    // (different) RESULT is dropped.
    WriteFrame(host_, answer(HR_QUERY_ABORT, 0, 1));
    WriteFrame(host_, Result(5));  // an answer for the first, stray query below
    EXPECT_EQ(channel_->Send(0xC123, HR_QUERY_SKIP, 0), 5);  // reads the ANSWER on the way
    EXPECT_EQ(channel_->Send(0xC123, HR_QUERY_ABORT, 0), 0);
    channel_->FlushOut();  // nothing waits for that query: it went into the gathered frames
    EXPECT_EQ(ReadFrame(host_)[3], HR_QUERY_SKIP);
    EXPECT_EQ(ReadFrame(host_)[3], HR_QUERY_ABORT);
    // The host cancels: the next query says yes, without a round trip.
    WriteFrame(host_, Result(0));  // the RESULT owed for the query above
    WriteFrame(host_, answer(HR_QUERY_ABORT, 65536, 1));
    WriteFrame(host_, Result(0));
    EXPECT_EQ(channel_->Send(0xC123, HR_QUERY_SKIP, 0), 0);  // takes in the change
    EXPECT_EQ(channel_->Send(0xC123, HR_QUERY_ABORT, 0), 65536);
    // Withdrawn: queries wait for the host again.
    WriteFrame(host_, Result(0));
    WriteFrame(host_, answer(HR_QUERY_ABORT, 0, 0));
    WriteFrame(host_, Result(0));
    EXPECT_EQ(channel_->Send(0xC123, HR_QUERY_SKIP, 0), 0);
    WriteFrame(host_, Result(1));
    EXPECT_EQ(channel_->Send(0xC123, HR_QUERY_ABORT, 0), 1);
}

TEST_F(ChannelTest, GatheredFramesGoOutWhileTheTaskWaits) {
    // A progress report nobody waits for is gathered; a wait of the task
    // (here 2 s at most) sends it within its short timer, long before the
    // wait's own end.
    std::vector<std::uint8_t> seen;
    std::atomic<bool> got{false};
    Host([&seen, &got](int fd) {
        seen = ReadFrame(fd);
        got = true;
        WriteFrame(fd, Result(0));
    });
    EXPECT_EQ(channel_->Send(0xC123, HR_PROGRESS, 4096), 0);
    std::uint64_t start = Driver().Now();
    while (!got && Driver().Now() - start < 2000) Driver().Wait(-1, kWaitTime, start + 2000);
    host_thread_.join();
    ASSERT_EQ(seen.size(), 9u);
    EXPECT_EQ(seen[3], HR_PROGRESS);
    EXPECT_LT(Driver().Now() - start, 1000u);
}

TEST_F(ChannelTest, StatusTextTravelsAsPayload) {
    std::vector<std::uint8_t> seen;
    Host([&seen](int fd) {
        seen = ReadFrame(fd);
        WriteFrame(fd, Result(0));
    });
    channel_->Send(0xC123, HR_STATUS, reinterpret_cast<LPARAM>("Transfered: 5"));
    channel_->FlushOut();  // a status waits for company a little
    host_thread_.join();
    ASSERT_EQ(seen.size(), 9u + 13u);
    EXPECT_EQ(seen[5], 0);  // lParam 0
    EXPECT_EQ(std::string(seen.begin() + 9, seen.end()), "Transfered: 5");
}

TEST_F(ChannelTest, NamesLongerThanTheBuffersAreCutToCapacityLessOne) {
    struct Guarded {
        char a[8];
        char guard_a[8];
        char b[5];
        char guard_b[8];
    } g;
    std::memset(&g, '#', sizeof g);
    std::strcpy(g.a, "in");
    std::strcpy(g.b, "x");
    FileNameRecord rec;
    rec.nameA = g.a;
    rec.nameB = g.b;
    rec.capacityA = sizeof g.a;
    rec.capacityB = sizeof g.b;
    std::vector<std::uint8_t> seen;
    Host([&seen](int fd) {
        seen = ReadFrame(fd);
        auto r = Result(0);
        AddText(r, std::string(500, 'A'));
        AddText(r, "0123456789");
        WriteFrame(fd, r);
    });
    channel_->Send(0xC123, HR_FILE_NAMES, reinterpret_cast<LPARAM>(&rec));
    host_thread_.join();
    // The record as sent: tag, magic, flags, capacities, both buffers.
    std::vector<std::uint8_t> want{2, 0x23, 0xC1, 9, 0, 0, 0, 0, 0, 0x01, 0x02, 0x34, 0x12, 0, 8, 0, 5, 0, 2, 0, 'i', 'n', 1, 0, 'x'};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(std::string(g.a), std::string(7, 'A'));
    EXPECT_EQ(std::string(g.b), "0123");
    EXPECT_EQ(std::string(g.guard_a, 8), std::string(8, '#'));
    EXPECT_EQ(std::string(g.guard_b, 8), std::string(8, '#'));
}

TEST_F(ChannelTest, SharedBufferTakesNameBAndABareResultKeepsTheBuffers) {
    char one[16] = "remote.txt";
    FileNameRecord rec;
    rec.nameA = rec.nameB = one;
    rec.capacityA = rec.capacityB = sizeof one;
    rec.shared = true;
    std::vector<std::uint8_t> seen;
    Host([&seen](int fd) {
        seen = ReadFrame(fd);
        auto r = Result(0);
        AddText(r, "ignored-a");
        AddText(r, "chosen");
        WriteFrame(fd, r);
        ReadFrame(fd);
        WriteFrame(fd, Result(0));  // no buffers in the answer
    });
    channel_->Send(0xC123, HR_FILE_NAMES, reinterpret_cast<LPARAM>(&rec));
    EXPECT_STREQ(one, "chosen");
    channel_->Send(0xC123, HR_FILE_NAMES, reinterpret_cast<LPARAM>(&rec));
    host_thread_.join();
    EXPECT_EQ(seen[13], 1);  // flags: one buffer
    EXPECT_STREQ(one, "chosen");
}

TEST_F(ChannelTest, CloseWhileWaitingBecomesWindowCloseAndTheAnswerStillCounts) {
    Host([](int fd) {
        ReadFrame(fd);
        WriteFrame(fd, {kFrameClose});
        WriteFrame(fd, {});  // an empty frame is skipped
        WriteFrame(fd, {99, 1, 2, 3});  // so is an unknown kind
        WriteFrame(fd, Result(42));
    });
    EXPECT_EQ(channel_->Send(0xC123, HR_QUERY_ABORT, 0), 42);
    host_thread_.join();
    auto q = Queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].hwnd, 0x0123);
    EXPECT_EQ(q[0].message, WM_CLOSE);
    EXPECT_FALSE(channel_->Closed());
}

TEST_F(ChannelTest, CloseBetweenRequestsIsSeenDuringWaits) {
    WriteFrame(host_, {kFrameClose});
    // Any wait of the task runs the channel's wait source.
    Driver().Wait(-1, kWaitTime, Driver().Now() + 2000);
    auto q = Queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].message, WM_CLOSE);
}

TEST_F(ChannelTest, CloseBeforeTheWindowExistsIsKeptForIt) {
    ProgressDialog = 0;
    WriteFrame(host_, {kFrameClose});
    Driver().Wait(-1, kWaitTime, Driver().Now() + 2000);
    EXPECT_TRUE(Queue().empty());
    ProgressDialog = 0x0456;
    channel_->DeliverPendingClose();
    auto q = Queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].hwnd, 0x0456);
    EXPECT_EQ(q[0].message, WM_CLOSE);
}

TEST_F(ChannelTest, HangUpDuringARequestReturnsZeroAndQuitsOnce) {
    Host([](int fd) {
        ReadFrame(fd);
        shutdown(fd, SHUT_RDWR);
    });
    EXPECT_EQ(channel_->Send(0xC123, HR_QUERY_ABORT, 0), 0);
    host_thread_.join();
    EXPECT_TRUE(channel_->Closed());
    // Later requests return at once; posts and enables go nowhere.
    EXPECT_EQ(channel_->Send(0xC123, HR_DIRECTION, 0), 0);
    channel_->Post(0xC123, HR_COMPLETE_OK, 0);
    channel_->Enable(0x77, TRUE);
    EXPECT_EQ(channel_->Register("WendarisTransfer"), 0);
    auto q = Queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].message, WM_QUIT);
}

TEST_F(ChannelTest, HangUpBetweenRequestsIsSeenDuringWaits) {
    shutdown(host_, SHUT_RDWR);
    Driver().Wait(-1, kWaitTime, Driver().Now() + 2000);
    EXPECT_TRUE(channel_->Closed());
    auto q = Queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].message, WM_QUIT);
    // The hung-up channel is no longer polled: waits sleep to their
    // deadline instead of returning at once again and again.
    std::uint64_t deadline = Driver().Now() + 30;
    int passes = 0;
    while (Driver().Now() < deadline && passes < 1000) {
        Driver().Wait(-1, kWaitTime, deadline);
        ++passes;
    }
    EXPECT_LT(passes, 10);
}

TEST_F(ChannelTest, AQuitSignalEndsAWaitAndTheLateAnswerIsDropped) {
    InstallQuitSignals();
    std::promise<void> first_returned;
    std::future<void> returned = first_returned.get_future();
    Host([&returned](int fd) {
        ReadFrame(fd);
        kill(getpid(), SIGTERM);
        returned.wait();
        WriteFrame(fd, Result(111));  // the answer to the abandoned request
        ReadFrame(fd);
        WriteFrame(fd, Result(222));
    });
    EXPECT_EQ(channel_->Send(0xC123, HR_QUERY_ABORT, 0), 0);
    first_returned.set_value();
    auto q = Queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].message, WM_QUIT);
    EXPECT_EQ(channel_->Send(0xC123, HR_QUERY_ABORT, 0), 222);
    EXPECT_FALSE(channel_->Closed());
}

TEST_F(ChannelTest, PostAndEnableFrames) {
    channel_->Post(0xC123, HR_COMPLETE_FAILED, 0);
    channel_->Enable(0x0077, FALSE);
    EXPECT_EQ(ReadFrame(host_), (std::vector<std::uint8_t>{4, 0x23, 0xC1, 13, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ReadFrame(host_), (std::vector<std::uint8_t>{5, 0x77, 0, 0, 0}));
}

TEST(HostChannelSocket, OnlyAConnectedUnixStreamSocketQualifies) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_TRUE(IsHostChannelSocket(sv[0]));
    int d[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, d), 0);
    EXPECT_FALSE(IsHostChannelSocket(d[0]));
    int unbound = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_FALSE(IsHostChannelSocket(unbound));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(IsHostChannelSocket(p[0]));
    EXPECT_FALSE(IsHostChannelSocket(-1));
    for (int fd : {sv[0], sv[1], d[0], d[1], unbound, p[0], p[1]}) close(fd);
}

}  // namespace
}  // namespace wendaris
