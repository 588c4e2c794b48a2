// Opening lines on the host's side: settings applied and restored, clear
// errors, the TCP and exec forms.
#include "control/line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace wendaris::control {
namespace {

// Opens lines on a pseudo-terminal, a loopback socket and a shell child, and checks them from the
// far end or through a second descriptor. Pty makes the terminal pair and gives the slave's path,
// which a test puts into LineSettings::spec. The master has to stay open while the slave is in
// use, since closing it hangs the slave up; the tests declare the Pty before the Line, and locals
// are destroyed in reverse order, so the Line goes first.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
    }
    ~Pty() { close(master); }
};

// Reads the settings through a descriptor of its own, so it works when no Line is open. If the
// read fails the result is all zero, because t is value-initialised.
termios Settings(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(fd, &t);
    close(fd);
    return t;
}

TEST(LineDevice, SettingsAreAppliedRawAndRestoredAfterwards) {
    Pty pty;
    // Keep the slave open so that its settings live between opens.
    int keep = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    // Must be read before the Line opens, as it is what the restored settings are compared with.
    termios before = Settings(pty.slave);
    LineSettings s;
    s.spec = pty.slave;
    s.baud = 19200;
    s.dataBits = 7;
    s.parity = Parity::Even;
    s.stopBits = 2;
    s.flow = FlowControl::RtsCts;
    {
        // The inner block ends the Line's life before the settings are read again; the restoring
        // under test happens when it is destroyed.
        Line line;
        std::string error;
        ASSERT_TRUE(line.Open(s, &error)) << error;
        termios t{};
        ASSERT_EQ(tcgetattr(line.fd(), &t), 0);
        // Raw mode: no line editing, no echo, and no signals from control characters, which would
        // spoil binary data.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        // (A pseudo-terminal keeps 8 data bits without parity whatever it
        // is told, so those two cannot be seen here.)
        EXPECT_TRUE(t.c_cflag & CSTOPB);
        EXPECT_TRUE(t.c_cflag & CRTSCTS);
        EXPECT_TRUE(t.c_cflag & CLOCAL);  // no carrier watch
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
        // The descriptor is handed over in blocking mode, whatever flags were used while opening
        // it.
        EXPECT_EQ(fcntl(line.fd(), F_GETFL) & O_NONBLOCK, 0);
    }
    termios after = Settings(pty.slave);
    // termios has no equality operator, so the four flag words are compared one at a time.
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    close(keep);
}

TEST(LineDevice, CarrierWatchClearsClocal) {
    Pty pty;
    LineSettings s;
    s.spec = pty.slave;
    s.carrierWatch = true;
    Line line;
    ASSERT_TRUE(line.Open(s, nullptr));
    termios t{};
    tcgetattr(line.fd(), &t);
    // With CLOCAL set the terminal driver ignores the modem control lines, so a lost carrier would
    // go unnoticed.
    EXPECT_FALSE(t.c_cflag & CLOCAL);
}

TEST(LineOpen, ErrorsSayWhy) {
    Pty pty;
    // Each row gives the spec, the rate and a piece of the message expected. The connect case
    // counts on nothing listening on port 1, and the rate case uses a real terminal so that the
    // open gets as far as the rate.
    struct Case {
        std::string spec;
        std::optional<std::uint32_t> baud;
        const char* says;
    } cases[] = {
        {"", {}, "no line"},
        {"/nonexistent/ttyX", {}, "cannot open /nonexistent/ttyX"},
        {"/dev/null", {}, "not a terminal"},
        {"tcp:nohostport", {}, "tcp:HOST:PORT"},
        {"tcp:127.0.0.1:", {}, "tcp:HOST:PORT"},
        {"tcp:127.0.0.1:1", {}, "cannot connect"},
        {"exec:", {}, "needs a command"},
        {pty.slave, 12345, "unsupported rate 12345"},
    };
    for (const auto& c : cases) {
        LineSettings s;
        s.spec = c.spec;
        s.baud = c.baud;
        Line line;
        std::string error;
        EXPECT_FALSE(line.Open(s, &error)) << c.spec;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.spec << ": " << error;
        // A failed open must not leave the line half open.
        EXPECT_FALSE(line.IsOpen());
    }
}

TEST(LineOpen, TcpConnects) {
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(srv, 1), 0);
    socklen_t len = sizeof a;
    // The port was left at zero for bind, so the system picked a free one; this reads it back for
    // the spec.
    getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
    LineSettings s;
    s.spec = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    Line line;
    std::string error;
    ASSERT_TRUE(line.Open(s, &error)) << error;
    // Does not wait: the connection was completed by Open and has been sitting in the listen
    // queue.
    int peer = accept(srv, nullptr, nullptr);
    ASSERT_EQ(write(line.fd(), "hi", 2), 2);
    char buf[2];
    ASSERT_EQ(read(peer, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    close(peer);
    close(srv);
}

TEST(LineOpen, ExecChildTalksOnItsStandardInputAndOutput) {
    LineSettings s;
    s.spec = "exec:read x; echo \"got $x\"; exit 3";
    Line line;
    std::string error;
    ASSERT_TRUE(line.Open(s, &error)) << error;
    ASSERT_EQ(write(line.fd(), "hello\n", 6), 6);
    std::string got;
    char buf[64];
    // A stream may hand the answer over in pieces, so reading goes on until the newline. The poll
    // limits each wait to five seconds, so a silent child fails the test instead of hanging it.
    while (got.find('\n') == std::string::npos) {
        pollfd p{line.fd(), POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 5000), 0);
        ssize_t n = read(line.fd(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "got hello\n");
    // Closed before the status is asked for, so that the child's exit code 3 can be checked.
    line.Close();
    EXPECT_TRUE(WIFEXITED(line.ChildStatus()));
    EXPECT_EQ(WEXITSTATUS(line.ChildStatus()), 3);
}

TEST(LineOpen, ParsersAcceptTheDocumentedWords) {
    EXPECT_EQ(ParseParity("EVEN"), Parity::Even);
    EXPECT_EQ(ParseParity("n"), Parity::None);
    // An unknown word gives no value instead of a default, so the caller can report it.
    EXPECT_EQ(ParseParity("bogus"), std::nullopt);
    EXPECT_EQ(ParseFlowControl("RtsCts"), FlowControl::RtsCts);
    EXPECT_EQ(ParseFlowControl("xonxoff"), FlowControl::XonXoff);
    EXPECT_EQ(ParseFlowControl("maybe"), std::nullopt);
}

}  // namespace
}  // namespace wendaris::control
