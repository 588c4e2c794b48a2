// The terminal view on a pseudo-terminal that is the controlling terminal
// of a child process: how often it writes, and when it must not draw.
#include "link/link.h"
#include "platform/driver.h"
#include "platform/ui/window.h"
#include "tests/support/fakehost.h"
#include "tests/support/simline.h"
#include "wendaris.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

using namespace wendaris;
using namespace wendaris::test;

namespace {

struct SessionResult {
    int exitCode = -1;
    std::string output;  // what the child wrote on its terminal
    struct termios after {};
};

// Runs `body` in a child that is a session leader whose controlling
// terminal is a fresh 100 x 30 pseudo-terminal. With `hangUp`, the
// terminal goes away as soon as the child has written something.
SessionResult RunInSession(const std::function<int(const std::string& tty)>& body, bool hangUp = false) {
    SessionResult r;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    std::string slave = ptsname(master);
    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 30;
    ioctl(master, TIOCSWINSZ, &ws);
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        setsid();
        int fd = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
        if (fd < 0) _exit(90);
        _exit(body(slave));
    }
    int status = 0;
    for (;;) {
        struct pollfd p {master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[65536];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                r.output.append(buffer, static_cast<std::size_t>(n));
                if (hangUp) {
                    close(master);
                    master = -1;
                    waitpid(pid, &status, 0);
                    break;
                }
                continue;
            }
        }
        if (waitpid(pid, &status, WNOHANG) == pid) break;
    }
    if (master >= 0) {
        tcgetattr(master, &r.after);
        close(master);
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    return r;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

TEST(TerminalView, RedrawsAtMostEveryFiftyMilliseconds) {
    SessionResult r = RunInSession([](const std::string& tty) {
        SimLine line;
        line.Attach();
        FakeHost host;
        CommId = -1;
        ui::SetTerminalDevice(tty);
        ProgressDialog = CreateDialog(0, 1, 0, ProgressDialogProc);
        ShowWindow(ProgressDialog, SW_SHOW);
        if (!ui::TerminalActive()) return 1;
        ReportFileSize(10000000);
        // Ten seconds of reports, one a millisecond.
        for (int i = 1; i <= 10000; ++i) {
            line.SetNow(line.now() + 1);
            ReportProgress(i * 1000, 1024);
        }
        DestroyWindow(ProgressDialog);
        return ui::TerminalActive() ? 2 : 0;
    });
    ASSERT_EQ(r.exitCode, 0);
    // Every frame starts at the box's top-left cell: row 11, column 12.
    int frames = Count(r.output, "\x1b[11;12H");
    EXPECT_GE(frames, 150);
    EXPECT_LE(frames, 205);
    EXPECT_NE(r.output.find("10000000 bytes"), std::string::npos);
    EXPECT_EQ(Count(r.output, "\x1b[?1049h"), 1);
    EXPECT_EQ(Count(r.output, "\x1b[?1049l"), 1);
    EXPECT_TRUE(r.after.c_lflag & ICANON);
    EXPECT_TRUE(r.after.c_lflag & ECHO);
    EXPECT_TRUE(r.after.c_lflag & ISIG);
}

TEST(TerminalView, NotDrawnOnTheSerialLineNorWhenTurnedOff) {
    SessionResult r = RunInSession([](const std::string& tty) {
        FakeHost host;
        CommId = open(tty.c_str(), O_RDWR | O_NOCTTY);  // the line is this terminal
        ui::SetTerminalDevice(tty);
        ProgressDialog = CreateDialog(0, 1, 0, ProgressDialogProc);
        ShowWindow(ProgressDialog, SW_SHOW);
        if (ui::TerminalActive()) return 1;
        DestroyWindow(ProgressDialog);
        CommId = -1;
        ui::UseDefaultTerminal();
        setenv("WENDARIS_TERMINAL", "none", 1);
        ProgressDialog = CreateDialog(0, 1, 0, ProgressDialogProc);
        ShowWindow(ProgressDialog, SW_SHOW);
        if (ui::TerminalActive()) return 2;
        DestroyWindow(ProgressDialog);
        unsetenv("WENDARIS_TERMINAL");  // now /dev/tty, the controlling terminal
        ProgressDialog = CreateDialog(0, 1, 0, ProgressDialogProc);
        ShowWindow(ProgressDialog, SW_SHOW);
        bool shown = ui::TerminalActive();
        DestroyWindow(ProgressDialog);
        return shown ? 0 : 3;
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Count(r.output, "\x1b[?1049h"), 1) << "drawn only in the last run";
}

// A terminal that goes away closes the window (and so cancels), even when
// the hang-up signal is ignored; the wait does not spin on it.
TEST(TerminalView, TerminalHangUpClosesTheWindow) {
    SessionResult r = RunInSession(
        [](const std::string& tty) {
            signal(SIGHUP, SIG_IGN);
            FakeHost host;
            int line[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, line) != 0) return 1;
            CommId = line[0];
            UserCancelled = 0;
            ui::SetTerminalDevice(tty);
            ProgressDialog = CreateDialog(0, 1, 0, ProgressDialogProc);
            ShowWindow(ProgressDialog, SW_SHOW);
            if (!ui::TerminalActive()) return 2;
            int reads = 0;
            while (!UserCancelled && reads < 100) {
                ReadByte(100);
                ++reads;
            }
            bool closed = UserCancelled && !ui::TerminalActive();
            DestroyWindow(ProgressDialog);
            return closed ? 0 : 3;
        },
        true);
    EXPECT_EQ(r.exitCode, 0);
}

// A run that ends without destroying its window still gives the terminal
// back; so does one that aborts.
TEST(TerminalView, ExitAndAbortPutTheTerminalBack) {
    for (bool abortIt : {false, true}) {
        SessionResult r = RunInSession([abortIt](const std::string& tty) {
            signal(SIGABRT, SIG_DFL);
            FakeHost host;
            CommId = -1;
            ui::SetTerminalDevice(tty);
            ProgressDialog = CreateDialog(0, 1, 0, ProgressDialogProc);
            ShowWindow(ProgressDialog, SW_SHOW);
            if (!ui::TerminalActive()) return 1;
            if (abortIt) std::abort();
            std::exit(7);
        });
        EXPECT_EQ(r.exitCode, abortIt ? 100 + SIGABRT : 7);
        EXPECT_EQ(Count(r.output, "\x1b[?1049h"), 1);
        EXPECT_EQ(Count(r.output, "\x1b[?1049l"), 1) << abortIt;
        EXPECT_TRUE(r.after.c_lflag & ICANON) << abortIt;
        EXPECT_TRUE(r.after.c_lflag & ECHO) << abortIt;
    }
}

}  // namespace
