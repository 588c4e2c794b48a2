// The task's message queue, remote and local windows, wait sources and the
// quit signals.
#include "platform/driver.h"
#include "tests/support/fakehost.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

using namespace wendaris;
using namespace wendaris::test;

namespace {

// Drives the task's message calls directly and checks where each message ends up: in the task's
// own queue, in a local window procedure, or at the fake host. Local windows share one procedure
// that logs into this vector, so a test can compare the exact order of deliveries. The later tests
// block in the driver's wait and then peek the queue, since wait callbacks and quit signals both
// surface there as messages.
std::vector<std::pair<HWND, UINT>> calls;
// Returns lParam + 1 so a caller can tell that the result came from here: sending 41 must give
// back 42.
LRESULT Proc(HWND hwnd, UINT message, WPARAM, LPARAM lParam) {
    calls.emplace_back(hwnd, message);
    return static_cast<LRESULT>(lParam + 1);
}

class Messages : public ::testing::Test {
protected:
    // The log is a global that outlives each fixture, so it is emptied here along with the queue.
    void SetUp() override {
        ResetMessageQueue();
        calls.clear();
    }
    void TearDown() override { ResetMessageQueue(); }
};

TEST_F(Messages, QueueOrderFiltersAndRemoval) {
    PostMessage(0, WM_USER + 1, 1, 0);
    PostMessage(0x10, WM_USER + 2, 2, 0);
    PostMessage(0, WM_USER + 3, 3, 0);
    MSG m;
    // The window filter skips message 1 at the head and finds message 2. The next peek filters by
    // message range and takes 3 from behind both, which leaves 1 and then 2.
    ASSERT_TRUE(PeekMessage(&m, 0x10, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_USER + 2);
    ASSERT_TRUE(PeekMessage(&m, 0, WM_USER + 3, WM_USER + 3, PM_REMOVE));
    EXPECT_EQ(m.wParam, 3);
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 1);
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 2);  // NOREMOVE left it there
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
}

TEST_F(Messages, LocalWindowsGetSendAndDispatchUnknownOnesAreDropped) {
    SetLocalWindowProc(0x20, &Proc);
    EXPECT_EQ(SendMessage(0x20, WM_USER, 0, 41), 42);
    PostMessage(0x20, WM_PAINT, 0, 0);
    // No procedure is set for 0x21, so dispatching this message must add nothing to the log.
    PostMessage(0x21, WM_PAINT, 0, 0);
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    EXPECT_EQ(calls, (std::vector<std::pair<HWND, UINT>>{{0x20, WM_USER}, {0x20, WM_PAINT}}));
    EXPECT_EQ(SendMessage(0x21, WM_USER, 0, 0), 0);
    EXPECT_FALSE(IsDialogMessage(0x20, &m));  // no window layer hook: not taken
}

TEST_F(Messages, RemoteWindowGetsSendPostAndRegister) {
    {
        // The inner scope ends the fake host before the local name registration below.
        FakeHost host;
        host.answers[HR_PROTOCOL] = 6;
        EXPECT_EQ(RegisterWindowMessage("WendarisTransfer"), FakeHost::kMessage);
        EXPECT_EQ(SendMessage(FakeHost::kWindow, FakeHost::kMessage, HR_PROTOCOL, 0), 6);
        PostMessage(FakeHost::kWindow, FakeHost::kMessage, HR_COMPLETE_OK, 0);
        EXPECT_EQ(host.Codes(), (std::vector<WPARAM>{HR_PROTOCOL, HR_COMPLETE_OK}));
        EXPECT_TRUE(host.events[1].posted);
        MSG m;
        EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));  // not in our queue
    }
    // Without a host the names still get ids of their own, stable per name.
    UINT a = RegisterWindowMessage("A");
    EXPECT_EQ(RegisterWindowMessage("A"), a);
    EXPECT_NE(RegisterWindowMessage("B"), a);
    EXPECT_GE(a, 0xC000);
}

TEST_F(Messages, WaitSourceCallbacksRunInsideTheWait) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int seen = 0;
    int id = AddWaitSource(p[0], POLLIN, [&](short revents) {
        char c;
        if (revents & POLLIN) {
            ASSERT_EQ(read(p[0], &c, 1), 1);
            ++seen;
            PostMessage(0, WM_USER + 9, c, 0);
        }
    });
    ASSERT_EQ(write(p[1], "k", 1), 1);
    // The byte is already in the pipe, so the five seconds only bound a failure.
    Driver().Wait(-1, kWaitTime, GetTickCount64() + 5000);
    EXPECT_EQ(seen, 1);
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER + 9);
    EXPECT_EQ(m.wParam, 'k');

    // A timer ends the wait and calls back with no events.
    int timer_calls = 0;
    // With descriptor -1 there is nothing to poll, so only the timer can trigger this source.
    int t = AddWaitSource(-1, 0, [&](short revents) {
        EXPECT_EQ(revents, 0);
        ++timer_calls;
    });
    SetWaitSourceTimer(t, GetTickCount64() + 30);
    Driver().Wait(-1, kWaitTime, GetTickCount64() + 5000);
    EXPECT_EQ(timer_calls, 1);
    // Both callbacks capture locals by reference, so the sources go before those locals and the
    // pipe do.
    RemoveWaitSource(t);
    RemoveWaitSource(id);
    close(p[0]);
    close(p[1]);
}

TEST_F(Messages, QuitSignalsBecomeQuitMessagesAndSigpipeIsIgnored) {
    InstallQuitSignals();
    ASSERT_GE(SignalWakeFd(), 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        // The signal is raised before the wait starts, so the wait must notice one that has
        // already arrived.
        raise(sig);
        // A wait returns at once for it (it would otherwise sleep 60 s).
        Driver().Wait(-1, kWaitTime, GetTickCount64() + 60000);
        MSG m;
        ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
        EXPECT_EQ(m.message, WM_QUIT);
        EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    }
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With no reader left, the write raises SIGPIPE, whose default action would end the test
    // process.
    close(p[0]);
    EXPECT_EQ(write(p[1], "x", 1), -1);  // still alive
    EXPECT_EQ(errno, EPIPE);
    close(p[1]);
}

}  // namespace
