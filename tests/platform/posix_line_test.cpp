// The POSIX communications driver on real lines: pseudo-terminals and
// socket pairs.
#include "link/link.h"
#include "platform/comm_posix.h"
#include "platform/driver.h"
#include "tests/support/fakehost.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace wendaris;
using namespace wendaris::test;

namespace {

// CPU time (user + system) of this process in milliseconds.
double CpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// A pseudo-terminal: the server uses the slave (as a program run on a
// terminal does), the test plays the peer on the master.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        int fl = fcntl(master, F_GETFL);
        fcntl(master, F_SETFL, fl | O_NONBLOCK);
    }
    ~Pty() {
        if (slave >= 0) ForgetCommLine(slave);
        if (slave >= 0) close(slave);
        CloseMaster();
    }
    void CloseMaster() {
        if (master >= 0) close(master);
        master = -1;
    }
    void PeerWrite(std::string_view s) const { ASSERT_EQ(write(master, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // Reads what the server sent, waiting up to a second for `n` bytes.
    std::string PeerRead(std::size_t n) const {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            ssize_t r = read(master, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
};

struct Sockets {
    int server = -1, peer = -1;
    Sockets() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            server = sv[0];
            peer = sv[1];
        }
    }
    ~Sockets() {
        if (server >= 0) ForgetCommLine(server);
        if (server >= 0) close(server);
        ClosePeer();
    }
    void ClosePeer() {
        if (peer >= 0) close(peer);
        peer = -1;
    }
};

// Waits on the real line until GetCommError shows at least `n` bytes.
COMSTAT WaitForInput(int fd, int n) {
    COMSTAT st;
    for (int i = 0; i < 100; ++i) {
        GetCommError(fd, &st);
        if (st.cbInQue >= n) break;
        Driver().Wait(fd, kWaitInput, GetTickCount64() + 100);
    }
    return st;
}

class PosixLine : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLinkState();
        ResetMessageQueue();
        UserCancelled = 0;
        CarrierLost = 0;
        CarrierWatch = 0;
        ProtocolNumber = PROTO_XMODEM;
        ASSERT_GE(pty.slave, 0);
        ASSERT_GE(sock.server, 0);
    }
    void TearDown() override {
        UserCancelled = 0;
        CarrierLost = 0;
        CarrierWatch = 0;
    }
    Pty pty;
    Sockets sock;
};

TEST_F(PosixLine, CountsReadsAndFlushesOnBothKindsOfLine) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pty");
        int fd = socket ? sock.server : pty.slave;
        auto peer_write = [&](std::string_view s) {
            ASSERT_EQ(write(socket ? sock.peer : pty.master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
        };
        peer_write("0123456789");
        COMSTAT st = WaitForInput(fd, 10);
        EXPECT_EQ(st.cbInQue, 10);
        char buf[16];
        EXPECT_EQ(ReadComm(fd, buf, 4), 4);
        EXPECT_EQ(std::string(buf, 4), "0123");
        GetCommError(fd, &st);
        EXPECT_EQ(st.cbInQue, 6);
        EXPECT_EQ(ReadComm(fd, buf, 16), 6);
        EXPECT_EQ(std::string(buf, 6), "456789");
        EXPECT_EQ(ReadComm(fd, buf, 16), 0);  // never blocks

        peer_write("junk");
        WaitForInput(fd, 4);
        peer_write("more junk");
        usleep(20000);
        EXPECT_EQ(FlushComm(fd, FLUSH_RECEIVE), 0);  // the buffer and the kernel's queue
        GetCommError(fd, &st);
        EXPECT_EQ(st.cbInQue, 0);
        peer_write("z");
        WaitForInput(fd, 1);
        EXPECT_EQ(ReadComm(fd, buf, 16), 1);
        EXPECT_EQ(buf[0], 'z');
    }
}

TEST_F(PosixLine, SocketHasAVirtualStateThatReadsAndWritesSucceedOn) {
    DCB d;
    d.BaudRate = 1234;
    ASSERT_EQ(GetCommState(sock.server, &d), 0);
    EXPECT_EQ(d.BaudRate, 0u);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, NOPARITY);
    d.fOutX = true;
    EXPECT_EQ(SetCommState(sock.server, &d), 0);
    DCB again;
    ASSERT_EQ(GetCommState(sock.server, &again), 0);
    EXPECT_TRUE(again.fOutX);
    EXPECT_EQ(SetCommBreak(sock.server), 0);  // no break on a socket: nothing
    EXPECT_EQ(ClearCommBreak(sock.server), 0);
    EXPECT_TRUE(CommCarrierPresent(sock.server));
}

TEST_F(PosixLine, WriteTakesWhatFitsInTheQueueAndEveryByteArrives) {
    int fd = pty.slave;
    SetCommOutQueueSize(fd, 1000);
    std::string data(3000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    int took = WriteComm(fd, data.data(), 3000);
    EXPECT_GE(took, 1000);  // the queue, and what the kernel took of it at once
    EXPECT_LT(took, 3000);
    COMSTAT st;
    GetCommError(fd, &st);
    int rest = WriteComm(fd, data.data() + took, 3000 - took);
    took += rest;
    std::string got = pty.PeerRead(static_cast<std::size_t>(took));
    // Push what is left queued while the peer reads.
    for (int i = 0; i < 50 && got.size() < static_cast<std::size_t>(took); ++i) {
        Driver().Wait(fd, kWaitOutput, GetTickCount64() + 20);
        got += pty.PeerRead(static_cast<std::size_t>(took) - got.size());
    }
    EXPECT_EQ(got, data.substr(0, static_cast<std::size_t>(took)));

    // Discarding output on a pseudo-terminal (a line without speed) drops
    // only what it cannot take now: what it holds is as good as sent.
    SetCommOutQueueSize(fd, 0);
    ASSERT_EQ(WriteComm(fd, "0123456789", 10), 10);  // straight to the kernel
    SetCommOutQueueSize(fd, 4096);
    ASSERT_EQ(WriteComm(fd, "abc", 3), 3);
    EXPECT_EQ(FlushComm(fd, FLUSH_TRANSMIT), 0);
    EXPECT_EQ(pty.PeerRead(13), "0123456789abc");

    // Without a queue of our own a write takes what the kernel takes now.
    SetCommOutQueueSize(fd, 0);
    std::string big(200000, 'x');
    int direct = WriteComm(fd, big.data(), static_cast<int>(big.size()));
    EXPECT_GT(direct, 0);
    EXPECT_LT(direct, static_cast<int>(big.size()));
    int more = WriteComm(fd, big.data(), static_cast<int>(big.size()));  // what room there is by now
    EXPECT_GE(more, 0);
    EXPECT_LT(more, static_cast<int>(big.size()));
    EXPECT_EQ(pty.PeerRead(static_cast<std::size_t>(direct + more)).size(), static_cast<std::size_t>(direct + more));
}

TEST_F(PosixLine, OutQueueCountsWhatIsStillToGo) {
    // A local socket whose peer does not read: the kernel's buffer fills,
    // then our queue. On a local socket the kernel counts buffer memory, not
    // bytes, so the socket is the wire and only our queue is counted.
    int fd = sock.server;
    int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    SetCommOutQueueSize(fd, 8192);
    std::string chunk(8192, 'q');
    int total = 0;
    for (int i = 0; i < 20; ++i) {
        int w = WriteComm(fd, chunk.data(), static_cast<int>(chunk.size()));
        if (w <= 0) break;
        total += w;
    }
    EXPECT_GT(total, 8192);
    EXPECT_EQ(WriteComm(fd, chunk.data(), 1), 0);  // full: nothing taken
    COMSTAT st;
    GetCommError(fd, &st);
    EXPECT_EQ(st.cbOutQue, 8192);  // our full queue
    // Discarding output drops our queue; what the socket holds stays there.
    FlushComm(fd, FLUSH_TRANSMIT);
    COMSTAT after;
    GetCommError(fd, &after);
    EXPECT_EQ(after.cbOutQue, 0);
    EXPECT_EQ(WriteComm(fd, chunk.data(), 100), 100);
    // The peer still gets what the socket held before the discard.
    char buf[65536];
    EXPECT_GT(read(sock.peer, buf, sizeof buf), 0);
}

TEST_F(PosixLine, HangUpIsCarrierLossAndLeavesNoSpinningWait) {
    struct Case {
        bool socket;
    } cases[] = {{false}, {true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.socket ? "socket" : "pty");
        int fd = c.socket ? sock.server : pty.slave;
        ResetLinkState();
        CarrierLost = 0;
        UserCancelled = 0;
        FakeHost host;
        host.answers[HR_COMM_ID] = fd;
        host.answers[HR_OUT_QUEUE_SIZE] = 4096;
        ASSERT_EQ(OpenPort(), 1);
        EXPECT_TRUE(CommCarrierPresent(fd));
        if (c.socket)
            sock.ClosePeer();
        else
            pty.CloseMaster();
        // Without carrier watch the read waits out its time-out: it must
        // sleep, not spin on the dead line.
        CarrierWatch = 0;
        double cpu0 = CpuMs();
        EXPECT_EQ(ReadByte(700), -1);
        EXPECT_LT(CpuMs() - cpu0, 100.0);
        EXPECT_FALSE(CommCarrierPresent(fd));
        BYTE b = 'x';
        EXPECT_EQ(WriteBlock(&b, 1), 0);  // a failed write, not a SIGPIPE
        // With carrier watch the next wait stops at once.
        CarrierWatch = 1;
        EXPECT_EQ(ReadByte(5000), -1);
        EXPECT_EQ(CarrierLost, 1);
        EXPECT_EQ(UserCancelled, 1);
        EXPECT_EQ(host.Count(HR_CARRIER_LOST), 1);
        SendCancel(0);
        WaitOutputEmpty();  // an empty queue on a dead line: returns
    }
}

TEST_F(PosixLine, WhatThePeerSentBeforeHangingUpCanStillBeRead) {
    std::vector<BYTE> data(150000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i % 253);
    int big = 1 << 20;
    setsockopt(sock.peer, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ASSERT_EQ(write(sock.peer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    sock.ClosePeer();
    FakeHost host;
    host.answers[HR_COMM_ID] = sock.server;
    host.answers[HR_OUT_QUEUE_SIZE] = 4096;
    ASSERT_EQ(OpenPort(), 1);
    std::vector<BYTE> got(data.size());
    ASSERT_EQ(ReadBlock(got.data(), 100, 1000), 100);
    Driver().Wait(sock.server, kWaitTime, GetTickCount64() + 1000);  // sees the hang-up
    EXPECT_FALSE(CommCarrierPresent(sock.server));
    std::size_t n = 100;
    while (n < got.size()) {
        int r = ReadBlock(got.data() + n, static_cast<WORD>(std::min<std::size_t>(8192, got.size() - n)), 1000);
        if (r <= 0) break;
        n += static_cast<std::size_t>(r);
    }
    EXPECT_EQ(n, data.size());
    EXPECT_EQ(got, data);
    EXPECT_EQ(ReadByte(100), -1);
}

TEST_F(PosixLine, IdleWaitCostsNearlyNoCpu) {
    FakeHost host;
    host.answers[HR_COMM_ID] = pty.slave;
    host.answers[HR_OUT_QUEUE_SIZE] = 4096;
    ASSERT_EQ(OpenPort(), 1);  // a raw port that needs no change
    ASSERT_NE(fcntl(pty.slave, F_GETFL) & O_NONBLOCK, 0);  // reads cannot block
    CarrierWatch = 1;
    double cpu0 = CpuMs();
    std::uint64_t t0 = GetTickCount64();
    EXPECT_EQ(ReadByte(2000), -1);
    EXPECT_GE(GetTickCount64() - t0, 2000u);
    EXPECT_LT(CpuMs() - cpu0, 50.0);  // a polling loop would burn the whole two seconds
    EXPECT_EQ(CarrierLost, 0);
}

// A link wait blocks on the task's inputs too: a quit signal or a wait
// source (the terminal, the host channel) ends it long before its time-out.
TEST_F(PosixLine, SignalsAndWaitSourcesEndALinkWait) {
    InstallQuitSignals();
    FakeHost host;
    host.answers[HR_COMM_ID] = pty.slave;
    host.answers[HR_OUT_QUEUE_SIZE] = 4096;
    ASSERT_EQ(OpenPort(), 1);
    static int clicks;
    clicks = 0;
    constexpr HWND kDialog = 0x0055;
    ProgressDialog = kDialog;
    SetLocalWindowProc(kDialog, [](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
        if (m == WM_COMMAND && w == IDCANCEL) {
            ++clicks;
            UserCancelled = 1;
        }
        return 0;
    });
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int source = AddWaitSource(p[0], POLLIN, [&](short) {
        char c;
        if (read(p[0], &c, 1) == 1) PostMessage(kDialog, WM_COMMAND, IDCANCEL, 0);
    });
    for (bool by_signal : {true, false}) {
        SCOPED_TRACE(by_signal ? "signal" : "wait source");
        UserCancelled = 0;
        std::thread poke([&] {
            usleep(100000);
            if (by_signal)
                kill(getpid(), SIGTERM);
            else
                ASSERT_EQ(write(p[1], "c", 1), 1);
        });
        BYTE buf[16];
        EXPECT_EQ(ReadBlock(buf, 16, 30000), 0);  // cancelled, not timed out (-1)
        poke.join();
        EXPECT_EQ(UserCancelled, 1);
    }
    EXPECT_EQ(clicks, 1);
    RemoveWaitSource(source);
    close(p[0]);
    close(p[1]);
    ProgressDialog = 0;
    ResetMessageQueue();
}

// The pause that lets a fast line's input gather still answers the task's
// inputs: a wait source's callback runs in it, a quit signal ends it.
TEST_F(PosixLine, GatheringInputAnswersTheTasksInputs) {
    InstallQuitSignals();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int calls = 0;
    int source = AddWaitSource(p[0], POLLIN, [&](short) {
        char c;
        if (read(p[0], &c, 1) == 1) ++calls;
    });
    ASSERT_EQ(write(p[1], "c", 1), 1);
    Driver().LetInputGather(sock.server, 999999);
    EXPECT_EQ(calls, 1);

    kill(getpid(), SIGTERM);
    Driver().LetInputGather(sock.server, 999999);
    MSG msg{};
    bool quit = false;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE))
        if (msg.message == WM_QUIT) quit = true;
    EXPECT_TRUE(quit);
    RemoveWaitSource(source);
    close(p[0]);
    close(p[1]);
    ResetMessageQueue();
}

TEST_F(PosixLine, OpenPortClearsFlowControlAndRestoreWritesTheStateBack) {
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    t.c_iflag |= IXON | IXOFF | ICRNL;  // as a terminal is left: cooked
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG;
    cfsetospeed(&t, B9600);
    cfsetispeed(&t, B9600);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
    termios before{};
    tcgetattr(pty.slave, &before);
    FakeHost host;
    host.answers[HR_COMM_ID] = pty.slave;
    host.answers[HR_OUT_QUEUE_SIZE] = 4096;
    ASSERT_EQ(OpenPort(), 1);
    EXPECT_EQ(BaudRate, 9600u);
    termios now{};
    tcgetattr(pty.slave, &now);
    EXPECT_EQ(now.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(now.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // Bytes pass unchanged: no CR/LF mapping, no echo, no line editing.
    pty.PeerWrite("a\rb\x03\x7f");
    std::string in;
    for (int i = 0; i < 50 && in.size() < 5; ++i) {
        int c = ReadByte(100);
        if (c >= 0) in.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(in, "a\rb\x03\x7f");
    BYTE lf = '\n';
    ASSERT_EQ(WriteBlock(&lf, 1), 1);
    WaitOutputEmpty();
    EXPECT_EQ(pty.PeerRead(1), "\n");  // not "\r\n"
    EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B9600));
    EXPECT_NE(fcntl(pty.slave, F_GETFL) & O_NONBLOCK, 0);
    RestorePort();
    termios after{};
    tcgetattr(pty.slave, &after);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
    EXPECT_EQ(fcntl(pty.slave, F_GETFL) & O_NONBLOCK, 0);  // the shared flags too
}

// This kernel's pseudo-terminals keep neither seven data bits nor parity,
// so the translation that OpenPort goes through is checked on its own.
TEST(TermiosTranslation, SevenEvenStaysForKermitAndBecomesEightBitsOtherwise) {
    termios seven{};
    cfmakeraw(&seven);
    seven.c_cflag = (seven.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARODD)) | CS7 | PARENB;
    seven.c_iflag |= IXON | IXOFF | ISTRIP | INPCK;
    cfsetospeed(&seven, B2400);
    DCB d = DcbFromTermios(seven);
    EXPECT_EQ(d.BaudRate, 2400u);
    EXPECT_EQ(d.ByteSize, 7);
    EXPECT_EQ(d.Parity, EVENPARITY);
    EXPECT_TRUE(d.fOutX && d.fInX);
    struct Case {
        BYTE size, parity;
        tcflag_t want_size;
        bool want_parity, want_strip;
    } cases[] = {
        {7, EVENPARITY, CS7, true, true},   // Kermit: left alone
        {8, NOPARITY, CS8, false, false},   // the others: eight bits, all of them data
    };
    for (const auto& c : cases) {
        termios t = seven;
        DCB set = d;
        set.ByteSize = c.size;
        set.Parity = c.parity;
        set.fOutX = set.fInX = false;
        ASSERT_TRUE(ApplyDcbToTermios(set, &t));
        EXPECT_EQ(t.c_cflag & CSIZE, c.want_size);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, c.want_parity);
        EXPECT_EQ((t.c_iflag & ISTRIP) != 0, c.want_strip);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
        DCB back = DcbFromTermios(t);
        EXPECT_EQ(back.ByteSize, c.size);
        EXPECT_EQ(back.Parity, c.parity);
    }
    DCB odd = d;
    odd.BaudRate = 115200;
    odd.Parity = ODDPARITY;
    odd.StopBits = TWOSTOPBITS;
    termios t = seven;
    ASSERT_TRUE(ApplyDcbToTermios(odd, &t));
    DCB back = DcbFromTermios(t);
    EXPECT_EQ(back.BaudRate, 115200u);
    EXPECT_EQ(back.Parity, ODDPARITY);
    EXPECT_EQ(back.StopBits, TWOSTOPBITS);
    odd.BaudRate = 12345;  // no termios code for it
    EXPECT_FALSE(ApplyDcbToTermios(odd, &t));
}

TEST_F(PosixLine, LinkMovesABlockBothWays) {
    FakeHost host;
    host.answers[HR_COMM_ID] = pty.slave;
    host.answers[HR_OUT_QUEUE_SIZE] = 16384;
    ASSERT_EQ(OpenPort(), 1);
    std::vector<BYTE> block(10000);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<BYTE>(i * 7);
    ASSERT_EQ(WriteBlock(block.data(), static_cast<WORD>(block.size())), 1);
    std::string got;
    for (int i = 0; i < 100 && got.size() < block.size(); ++i) {
        got += pty.PeerRead(block.size() - got.size());
        COMSTAT st;
        GetCommError(pty.slave, &st);  // pushes the rest of the queue
    }
    ASSERT_EQ(got.size(), block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), reinterpret_cast<const BYTE*>(got.data())));

    pty.PeerWrite(std::string(reinterpret_cast<const char*>(block.data()), 3000));
    std::vector<BYTE> in(3000);
    EXPECT_EQ(ReadBlock(in.data(), 3000, 2000), 3000);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), block.begin()));
    FinishOutput();
}

TEST_F(PosixLine, ALoneWriteGoesOutWithoutAnotherCall) {
    FakeHost host;
    host.answers[HR_COMM_ID] = pty.slave;
    host.answers[HR_OUT_QUEUE_SIZE] = 16384;
    ASSERT_EQ(OpenPort(), 1);
    for (int i = 0; i < 3; ++i) {
        usleep(2000);  // the line has been quiet
        ASSERT_EQ(WriteByte(0x06), 1);
        EXPECT_EQ(pty.PeerRead(1), "\x06");  // an ACK must not wait in our queue
    }
}

TEST_F(PosixLine, FinishOutputLetsQueuedBytesReachThePeer) {
    FakeHost host;
    host.answers[HR_COMM_ID] = sock.server;
    host.answers[HR_OUT_QUEUE_SIZE] = 16384;
    ASSERT_EQ(OpenPort(), 1);
    int small = 4096;
    ASSERT_EQ(setsockopt(sock.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::vector<BYTE> block(16000);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<BYTE>(i % 251);
    ASSERT_EQ(WriteComm(sock.server, block.data(), 16000), 16000);
    std::string got;
    std::thread reader([&] {
        char buf[1024];
        while (got.size() < 16000) {
            pollfd p{sock.peer, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0) break;
            ssize_t r = read(sock.peer, buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, static_cast<std::size_t>(r));
            usleep(2000);  // a slow reader
        }
    });
    FinishOutput();
    COMSTAT st;
    GetCommError(sock.server, &st);
    EXPECT_EQ(st.cbOutQue, 0);  // all of it went, before the discard would drop it
    PurgeOutput();
    reader.join();
    ASSERT_EQ(got.size(), 16000u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), reinterpret_cast<const BYTE*>(got.data())));
}

}  // namespace
