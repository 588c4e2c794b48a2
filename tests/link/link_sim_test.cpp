// The serial link's timing rules on the simulated line: every wait moves the
// simulated clock, so long time-outs cost no wall time.
#include "link/link.h"
#include "platform/driver.h"
#include "tests/support/fakehost.h"
#include "tests/support/simline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wendaris;
using namespace wendaris::test;

namespace {

constexpr HWND kProgress = 0x0077;
int cancel_clicks = 0;
int dispatched = 0;

// A stand-in for the progress window: a Cancel click sets the flag.
LRESULT ProgressProc(HWND, UINT message, WPARAM wParam, LPARAM) {
    ++dispatched;
    if (message == WM_COMMAND && wParam == IDCANCEL) {
        ++cancel_clicks;
        UserCancelled = 1;
    }
    return 0;
}

const std::vector<BYTE> kCancel = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
                                   0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08};

class LinkSim : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLinkState();
        ResetMessageQueue();
        SetDialogMessageHook(nullptr);
        UserCancelled = 0;
        CarrierLost = 0;
        CarrierWatch = 0;
        ProtocolNumber = PROTO_XMODEM;
        ProgressDialog = kProgress;
        SetLocalWindowProc(kProgress, &ProgressProc);
        cancel_clicks = 0;
        dispatched = 0;
        line.Attach();
        host.answers[HR_COMM_ID] = SimLine::kCommId;
        host.answers[HR_OUT_QUEUE_SIZE] = 4096;
    }
    void TearDown() override {
        line.Detach();
        ResetMessageQueue();
        ProgressDialog = 0;
        UserCancelled = 0;
        CarrierLost = 0;
        CarrierWatch = 0;
    }
    void Open(LRESULT queue_size) {
        host.answers[HR_OUT_QUEUE_SIZE] = queue_size;
        ASSERT_EQ(OpenPort(), 1);
        host.events.clear();
    }
    std::vector<BYTE> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

    SimLine line;
    FakeHost host;
};

TEST_F(LinkSim, ReadByteWithTimeoutZeroTakesOnlyWhatIsQueued) {
    Open(4096);
    std::uint64_t t0 = line.now();
    EXPECT_EQ(ReadByte(0), -1);
    EXPECT_EQ(line.now(), t0);
    EXPECT_EQ(line.waits, 0);
    line.Deliver({0xFF});
    EXPECT_EQ(ReadByte(0), 0xFF);  // a byte, not a sign-extended -1
}

TEST_F(LinkSim, ReadByteWaitsForTheByteOrTheWholeTimeout) {
    Open(4096);
    std::uint64_t t0 = line.now();
    line.DeliverAt(t0 + 300, std::vector<BYTE>{'x'});
    EXPECT_EQ(ReadByte(10000), 'x');
    EXPECT_EQ(line.now(), t0 + 300);
    EXPECT_EQ(ReadByte(10000), -1);  // ten silent seconds, no wall time
    EXPECT_EQ(line.now(), t0 + 10300);
    EXPECT_LT(line.waits, 10);       // the waits block, they do not poll
}

TEST_F(LinkSim, ReadByteReportsPortErrorsAndReadsOn) {
    Open(4096);
    line.next_error_word = CE_FRAME | 0x8000;
    line.Deliver({'a'});
    EXPECT_EQ(ReadByte(100), 'a');
    ASSERT_EQ(host.Count(HR_COMM_ERROR), 1);
    EXPECT_LT(host.events[0].lParam, 0);  // bit 15 arrives sign-extended
    EXPECT_EQ(ReadByte(0), -1);
    EXPECT_EQ(host.Count(HR_COMM_ERROR), 1);
}

TEST_F(LinkSim, EveryThirtyThirdReadBytePumpsAndHonoursACancelClick) {
    Open(4096);
    std::vector<BYTE> data(100, 'd');
    line.Deliver(data);
    PostMessage(kProgress, WM_COMMAND, IDCANCEL, 0);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(ReadByte(1000), 'd') << i;
    EXPECT_EQ(cancel_clicks, 0);  // data keeps arriving: no pump yet
    EXPECT_EQ(ReadByte(1000), 0); // the 33rd dispatches the click
    EXPECT_EQ(cancel_clicks, 1);
    EXPECT_EQ(line.pending_input(), 100u - 33u);  // its byte was read all the same
    EXPECT_EQ(ReadByte(1000), 0);                 // and everything is refused now
    EXPECT_EQ(line.pending_input(), 100u - 33u);
}

TEST_F(LinkSim, ReadBlockTakeWhatIsThereMode) {
    Open(4096);
    BYTE buf[1024];
    std::uint64_t t0 = line.now();
    EXPECT_EQ(ReadBlock(buf, 1024, 40001), -1);  // empty: about 1 ms for the first byte
    EXPECT_EQ(line.now(), t0 + 1);

    line.Deliver("abcd");
    EXPECT_EQ(ReadBlock(buf, 1024, 40001), 4);   // what is queued, at once
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "abcd");
    EXPECT_EQ(line.now(), t0 + 1);

    line.DeliverAt(line.now() + 200, Bytes("xyz"));
    EXPECT_EQ(ReadBlock(buf, 1024, 40500), 1);   // empty: at least one byte
    EXPECT_EQ(buf[0], 'x');

    // 40000 itself is an ordinary 40-second wait for the whole count.
    PurgeInput();
    line.Deliver("yz");
    std::uint64_t t1 = line.now();
    EXPECT_EQ(ReadBlock(buf, 4, 40000), -1);
    EXPECT_EQ(line.now(), t1 + 40000);
}

TEST_F(LinkSim, ReadBlockGathersChunksWithinOneDeadline) {
    Open(4096);
    std::uint64_t t0 = line.now();
    line.DeliverAt(t0 + 400, Bytes("abc"));
    line.DeliverAt(t0 + 800, Bytes("def"));
    line.DeliverAt(t0 + 1200, Bytes("ghi"));
    BYTE buf[9] = {};
    EXPECT_EQ(ReadBlock(buf, 9, 1000), -1);  // one deadline for the block
    EXPECT_EQ(line.now(), t0 + 1000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "abcdef");  // partial data stays
    EXPECT_EQ(ReadBlock(buf, 3, 1000), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "ghi");
}

TEST_F(LinkSim, ReadBlockTimeoutTellsARemoteCancelFromSilence) {
    Open(4096);
    struct Case {
        std::vector<BYTE> got;
        int result;
    } cases[] = {
        {{'A', 0x18, 0x18, 0x18, 0x18}, -2},
        {{0x18, 0x18, 0x18, 'A', 0x18}, -1},
        {{}, -1},
    };
    for (const auto& c : cases) {
        line.Deliver(c.got);
        BYTE buf[64] = {};
        EXPECT_EQ(ReadBlock(buf, 64, 500), c.result);
        EXPECT_EQ(std::vector<BYTE>(buf, buf + c.got.size()), c.got);
    }
}

TEST_F(LinkSim, ReadBlockWithTimeoutZeroStillMakesOnePass) {
    Open(4096);
    BYTE buf[4];
    // Posted after the first pump of ReadBlock has run: only the pass of
    // the wait can dispatch it.
    line.At(line.now(), [](SimLine&) { PostMessage(kProgress, WM_PAINT, 0, 0); });
    EXPECT_EQ(ReadBlock(buf, 4, 0), -1);
    EXPECT_EQ(dispatched, 1);
}

TEST_F(LinkSim, ReadBlockStopsWhenCancelledWhileWaiting) {
    Open(4096);
    BYTE buf[8];
    line.PostAt(line.now() + 250, kProgress, WM_COMMAND, IDCANCEL);
    std::uint64_t t0 = line.now();
    EXPECT_EQ(ReadBlock(buf, 8, 5000), 0);
    EXPECT_EQ(line.now(), t0 + 250);
    EXPECT_EQ(UserCancelled, 1);
}

TEST_F(LinkSim, ACancelDuringReadByteOrWaitMsTakesEffectAfterTheWait) {
    Open(4096);
    std::uint64_t t0 = line.now();
    line.PostAt(t0 + 100, kProgress, WM_COMMAND, IDCANCEL);
    line.DeliverAt(t0 + 500, std::vector<BYTE>{'k'});
    EXPECT_EQ(ReadByte(1000), 'k');  // the wait went on to the byte
    EXPECT_EQ(line.now(), t0 + 500);
    EXPECT_EQ(UserCancelled, 1);
    EXPECT_EQ(ReadByte(1000), 0);    // the next read is refused

    UserCancelled = 0;
    t0 = line.now();
    line.PostAt(t0 + 100, kProgress, WM_COMMAND, IDCANCEL);
    EXPECT_EQ(WaitMs(1000), 1);
    EXPECT_EQ(line.now(), t0 + 1000);  // not cut short
    EXPECT_EQ(UserCancelled, 1);
}

TEST_F(LinkSim, QuitMessageCancelsAndIsConsumed) {
    Open(4096);
    PostQuitMessage(0);
    PostMessage(kProgress, WM_PAINT, 0, 0);
    EXPECT_EQ(PumpMessages(), 0);
    EXPECT_EQ(UserCancelled, 1);
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE));  // the pass ended at the quit
    EXPECT_EQ(m.message, WM_PAINT);
    EXPECT_EQ(ReadByte(100), 0);
    EXPECT_EQ(WriteByte('x'), 0);
    BYTE b = 'x';
    EXPECT_EQ(WriteBlock(&b, 1), 0);
    EXPECT_TRUE(line.sent.empty());
}

TEST_F(LinkSim, WriteBlockPacingBelowAndAtTwoKilobytes) {
    line.SetRate(9600);  // 960 bytes a second
    // Below 2048: byte by byte, each byte waiting only while the queue is
    // completely full.
    Open(2047);
    std::vector<BYTE> fill(2047, 'f');
    ASSERT_EQ(WriteComm(SimLine::kCommId, fill.data(), 2047), 2047);
    line.write_calls = 0;
    std::vector<BYTE> block(100, 'b');
    std::uint64_t t0 = line.now();
    EXPECT_EQ(WriteBlock(block.data(), 100), 1);
    EXPECT_EQ(line.write_calls, 100);
    EXPECT_LE(line.now() - t0, 110u);  // about one byte time per byte
    COMSTAT st;
    GetCommError(SimLine::kCommId, &st);
    EXPECT_EQ(st.cbOutQue, 2047);

    // 2048: one WriteComm once the queue has fallen to a quarter.
    FlushComm(SimLine::kCommId, FLUSH_TRANSMIT);
    ResetLinkState();
    Open(2048);
    std::vector<BYTE> fill2(2000, 'f');
    ASSERT_EQ(WriteComm(SimLine::kCommId, fill2.data(), 2000), 2000);
    line.write_calls = 0;
    std::vector<BYTE> seen_at_write;
    t0 = line.now();
    EXPECT_EQ(WriteBlock(block.data(), 100), 1);
    EXPECT_EQ(line.write_calls, 1);
    GetCommError(SimLine::kCommId, &st);
    EXPECT_LE(st.cbOutQue, 512 + 100);
    EXPECT_GE(st.cbOutQue, 500 + 100);
    // 1488 bytes had to leave first: about 1.55 seconds at 960 bytes/s.
    EXPECT_NEAR(static_cast<double>(line.now() - t0), 1488.0 / 0.96, 5.0);
}

TEST_F(LinkSim, WriteBlockLargerThanTheFreeSpaceFails) {
    Open(2048);
    line.SetRate(9600);
    std::vector<BYTE> block(3000, 'b');
    EXPECT_EQ(WriteBlock(block.data(), 3000), 0);  // accepted in part
    EXPECT_EQ(WriteBlock(block.data(), 0), 1);     // an empty block is written
}

TEST_F(LinkSim, WriteByteWithoutAQueueSizeDoesNotWaitForEver) {
    line.state_readable = false;
    EXPECT_EQ(OpenPort(), 0);
    EXPECT_EQ(host.Count(HR_OUT_QUEUE_SIZE), 0);  // not asked after a failed read
    EXPECT_EQ(OutQueueSize, 0);
    BYTE data[3] = {'a', 'b', 'c'};
    EXPECT_EQ(WriteBlock(data, 3), 1);
    EXPECT_EQ(line.sent, std::vector<BYTE>({'a', 'b', 'c'}));
}

TEST_F(LinkSim, WaitOutputEmptyWaitsTillTheQueueHasGone) {
    Open(4096);
    line.SetRate(9600);
    std::vector<BYTE> block(960, 'b');
    ASSERT_EQ(WriteBlock(block.data(), 960), 1);
    std::uint64_t t0 = line.now();
    WaitOutputEmpty();
    EXPECT_NEAR(static_cast<double>(line.now() - t0), 1000.0, 2.0);
    EXPECT_EQ(line.sent.size(), 960u);
}

TEST_F(LinkSim, DrainInputEndsAfterOneQuietSecond) {
    Open(4096);
    std::uint64_t t0 = line.now();
    line.DeliverAt(t0 + 500, Bytes("noise"));
    line.DeliverAt(t0 + 1200, Bytes("more"));
    DrainInput();
    EXPECT_EQ(line.now(), t0 + 2200);
    EXPECT_EQ(line.flushes_in, 2);
    EXPECT_EQ(line.pending_input(), 0u);
}

TEST_F(LinkSim, SendCancelDrainsFirstUnlessTold) {
    Open(4096);
    struct Case {
        std::int16_t skip;
        std::uint64_t sent_after;  // ms from the start
    } cases[] = {{0, 1700}, {1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skip);
        line.sent.clear();
        std::uint64_t t0 = line.now();
        std::uint64_t sent_at = 0;
        line.on_write = [&](SimLine& l, std::span<const BYTE>) { sent_at = l.now(); };
        line.DeliverAt(t0 + 700, Bytes("still sending"));  // the peer keeps on for a while
        UserCancelled = 1;  // a cancel is what calls for the sequence
        SendCancel(c.skip);
        EXPECT_EQ(line.sent, kCancel);
        EXPECT_EQ(sent_at - t0, c.sent_after);
        EXPECT_EQ(UserCancelled, 1);
        EXPECT_EQ(line.pending_input(), 0u);  // the final drain ran
        line.on_write = nullptr;
    }
}

TEST_F(LinkSim, ACancelDuringTheCancelSequenceDoesNotKeepItOffTheLine) {
    // A second cancel (a second click, or the host's close beside its
    // abort answer) arrives while the sequence is going out: it may end the
    // waits around it, but the sequence itself still reaches the line.
    Open(4096);
    struct Case {
        std::int16_t skip;
        std::uint64_t quit_after;  // ms from the start
    } cases[] = {{1, 0}, {0, 0}, {0, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.skip << " " << c.quit_after);
        line.sent.clear();
        std::uint64_t t0 = line.now();
        if (c.quit_after == 0)
            PostMessage(0, WM_QUIT, 0, 0);
        else
            line.PostAt(t0 + c.quit_after, 0, WM_QUIT);
        UserCancelled = 1;
        SendCancel(c.skip);
        ASSERT_GE(line.sent.size(), kCancel.size());
        EXPECT_TRUE(std::equal(kCancel.begin(), kCancel.end(), line.sent.begin()));
        EXPECT_EQ(UserCancelled, 1);
    }
}

TEST_F(LinkSim, CarrierLossCancelsOncePostsOnceAndSilencesTheCancel) {
    CarrierWatch = 1;
    Open(4096);
    std::uint64_t t0 = line.now();
    line.HangUpAt(t0 + 500);
    EXPECT_EQ(ReadByte(5000), -1);
    EXPECT_EQ(line.now(), t0 + 500);
    EXPECT_EQ(CarrierLost, 1);
    EXPECT_EQ(UserCancelled, 1);
    EXPECT_EQ(PumpMessages(), 0);
    BYTE buf[4];
    EXPECT_EQ(ReadBlock(buf, 4, 1000), 0);
    SendCancel(1);  // no cancel over a dead line
    EXPECT_TRUE(line.sent.empty());
    EXPECT_EQ(UserCancelled, 1);
    ASSERT_EQ(host.Count(HR_CARRIER_LOST), 1);
    EXPECT_TRUE(host.events.back().posted);
}

TEST_F(LinkSim, CarrierLossEndsAWaitingReadBlockWithZero) {
    CarrierWatch = 1;
    Open(4096);
    line.HangUpAt(line.now() + 100);
    BYTE buf[4];
    EXPECT_EQ(ReadBlock(buf, 4, 3000), 0);
    EXPECT_EQ(CarrierLost, 1);
    EXPECT_EQ(host.Count(HR_CARRIER_LOST), 1);
}

TEST_F(LinkSim, MakeDeadlineAtTheTopOfTheClock) {
    line.SetNow(0x1FFFFFF00ull);  // the 32-bit count reads 0xFFFFFF00
    EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
    EXPECT_EQ(MakeDeadline(0xFF), 0xFFFFFFFFu);
    EXPECT_EQ(MakeDeadline(0x100), 0xFFFFFFFFu);
    EXPECT_EQ(MakeDeadline(5000), 0xFFFFFFFFu);
    EXPECT_EQ(MakeDeadline(10), 0xFFFFFF0Au);
    EXPECT_EQ(DeadlinePassed(0xFFFFFF00u), 1);
    EXPECT_EQ(DeadlinePassed(0xFFFFFF0Au), 0);
}

TEST_F(LinkSim, WaitsAcrossTheWrapEndOnTime) {
    Open(4096);
    line.SetNow(0x1FFFFFF00ull);
    std::uint64_t t0 = line.now();
    EXPECT_EQ(ReadByte(1000), -1);
    EXPECT_EQ(line.now(), t0 + 1000);
    EXPECT_EQ(WaitMs(1000), 1);
    EXPECT_EQ(line.now(), t0 + 2000);

    // A deadline made by a protocol before the wrap passes after it, on time.
    line.SetNow(0x1FFFFFF00ull);
    DWORD d = MakeDeadline(1000);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    line.SetNow(0x1FFFFFF00ull + 999);
    EXPECT_EQ(DeadlinePassed(d), 0);
    line.SetNow(0x1FFFFFF00ull + 1000);
    EXPECT_EQ(DeadlinePassed(d), 1);
}

TEST_F(LinkSim, OpenPortAndRestorePort) {
    struct Case {
        std::int16_t protocol;
        BYTE size, parity;      // as the host left the port
        BYTE want_size, want_parity;
    } cases[] = {
        {PROTO_KERMIT, 7, EVENPARITY, 7, EVENPARITY},
        {PROTO_XMODEM, 7, EVENPARITY, 8, NOPARITY},
        {PROTO_ZMODEM, 8, ODDPARITY, 8, ODDPARITY},  // 8 bits keep their parity
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        ResetLinkState();
        RestorePort();  // nothing saved yet: nothing written
        line.states_set.clear();
        line.dcb = DCB{};
        line.dcb.BaudRate = 115200;
        line.dcb.ByteSize = c.size;
        line.dcb.Parity = c.parity;
        line.dcb.fOutX = line.dcb.fInX = line.dcb.fNull = true;
        line.dcb.fRtsCts = true;
        ProtocolNumber = c.protocol;
        host.events.clear();
        ASSERT_EQ(OpenPort(), 1);
        EXPECT_EQ(host.Codes(), (std::vector<WPARAM>{HR_COMM_ID, HR_OUT_QUEUE_SIZE}));
        EXPECT_EQ(BaudRate, 115200u);
        ASSERT_EQ(line.states_set.size(), 1u);
        const DCB& set = line.states_set[0];
        EXPECT_EQ(set.ByteSize, c.want_size);
        EXPECT_EQ(set.Parity, c.want_parity);
        EXPECT_FALSE(set.fOutX || set.fInX || set.fNull);
        EXPECT_TRUE(set.fRtsCts);
        RestorePort();
        ASSERT_EQ(line.states_set.size(), 2u);
        EXPECT_EQ(line.states_set[1].ByteSize, c.size);
        EXPECT_TRUE(line.states_set[1].fOutX && line.states_set[1].fInX && line.states_set[1].fNull);
    }
}

TEST_F(LinkSim, BreakAndPurges) {
    Open(4096);
    SetBreak(1);
    EXPECT_TRUE(line.break_on);
    SetBreak(0);
    EXPECT_FALSE(line.break_on);
    line.Deliver("junk");
    EXPECT_EQ(InputPending(), 1);
    PurgeInput();
    EXPECT_EQ(InputPending(), 0);
    PurgeOutput();
    EXPECT_EQ(line.flushes_out, 1);
}

}  // namespace
