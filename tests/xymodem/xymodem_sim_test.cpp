// The X/YModem sender and receivers against scripted peers on the simulated
// line: every time-out costs simulated time only.
#include "host/startup.h"
#include "link/link.h"
#include "platform/driver.h"
#include "tests/support/fakehost.h"
#include "tests/support/simline.h"
#include "xymodem/fileinfo.h"
#include "xymodem/xymodem.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace wendaris;
using namespace wendaris::test;
namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

namespace {

constexpr BYTE SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18;
// Eight CAN bytes followed by eight backspaces. Tests of a failed transfer compare the end of the
// sent bytes with this.
const Bytes kCancel = {CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, 8, 8, 8, 8, 8, 8, 8, 8};

// Fills a buffer from a fixed generator, so the same seed gives the same bytes on every run. A
// shorter pattern is a prefix of a longer one with the same seed; tests that need to tell two
// contents apart use different seeds.
Bytes Pattern(std::size_t n, unsigned seed = 1) {
    Bytes b(n);
    unsigned x = seed * 2654435761u + 12345u;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        // The bits above 16 are taken because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<BYTE>(x >> 16);
    }
    return b;
}

WORD Crc(const Bytes& data) {
    WORD crc = 0;
    for (BYTE b : data) crc = UpdateCrc(b, crc);
    // Two zero bytes follow the data to complete the check value, which Frame then sends high byte
    // first.
    return UpdateCrc(0, UpdateCrc(0, crc));
}

// One block as a sender puts it on the line; `data` is padded with 0x1A.
Bytes Frame(int number, Bytes data, bool crc, std::size_t length = 128) {
    // The check below is computed over the padded data, so the fill counts too. Data longer than
    // the length would be cut here.
    data.resize(length, 0x1A);
    // The number and its complement add up to 255. Block 257, for example, carries 1 and 254.
    Bytes f = {static_cast<BYTE>(length == 1024 ? STX : SOH), static_cast<BYTE>(number & 0xFF),
               static_cast<BYTE>(255 - (number & 0xFF))};
    f.insert(f.end(), data.begin(), data.end());
    if (crc) {
        WORD c = Crc(data);
        f.push_back(static_cast<BYTE>(c >> 8));
        f.push_back(static_cast<BYTE>(c & 0xFF));
    } else {
        // The checksum is the byte sum modulo 256, so this frame is one byte shorter than with a
        // CRC: 132 instead of 133 for a short block.
        BYTE sum = 0;
        for (BYTE b : data) sum = static_cast<BYTE>(sum + b);
        f.push_back(sum);
    }
    return f;
}

// Block 0: the file information, then zeros.
Bytes Header(const std::string& info) {
    Bytes d(info.begin(), info.end());
    // Zeros must fill the block before Frame sees it, or Frame would pad the rest with 0x1A.
    d.resize(128, 0);
    return Frame(0, d, true, 128);
}

// The frames of a whole file in 128-byte blocks, numbered from 1.
std::vector<Bytes> FileFrames(const Bytes& file, bool crc, std::size_t length = 128) {
    std::vector<Bytes> frames;
    int n = 0;
    // 300 bytes give parts of 128, 128 and 44, the last one padded by Frame. An empty file gives
    // no frames at all.
    for (std::size_t at = 0; at < file.size(); at += length) {
        Bytes part(file.begin() + static_cast<std::ptrdiff_t>(at),
                   file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), at + length)));
        frames.push_back(Frame(++n, part, crc, length));
    }
    return frames;
}

// A file that cannot be opened reads as empty, so a test for an empty file must also check that
// the file exists.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream's destructor flushes and closes the file, so the data is on disk when the function
// returns.
void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

int CountOf(const Bytes& b, BYTE c) { return static_cast<int>(std::count(b.begin(), b.end(), c)); }

// The size test comes first because the subtraction would otherwise point before the start of the
// shorter vector.
bool EndsWith(const Bytes& b, const Bytes& tail) {
    return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

// A sending peer: sends its next frame when the receiver asks (a start
// character or ACK), the same frame again on NAK.
struct PeerSender {
    struct Step {
        Bytes bytes;
        bool needs_start = false;  // sent on a start character only (after a header's ACK)
        bool chain = false;        // the next step follows at once (streaming)
    };
    std::vector<Step> steps;
    int ignore_starts = 0;  // start characters to leave unanswered first
    // May change a step's bytes on a given attempt (1 = first sending).
    std::function<void(std::size_t step, int attempt, Bytes& bytes)> alter;

    Bytes heard;  // every byte the receiver sent
    // Index of the step sent last, -1 before the first. The next step is current + 1, and a NAK
    // repeats current itself.
    long current = -1;
    // While this is true a NAK is a request to begin in checksum mode; afterwards it asks for the
    // last step again.
    bool waiting_start = true;
    // Counts sendings per step, so that alter can spoil the first one and leave the repeat good.
    std::map<std::size_t, int> attempts;

    void Add(Bytes b, bool needs_start = false, bool chain = false) { steps.push_back({std::move(b), needs_start, chain}); }
    // The first frame waits for a start character, since a header may come before it. With
    // streaming each data frame chains to the next and the last one to the EOT, which stops the
    // chain and waits for its ACK.
    void AddFile(const std::vector<Bytes>& frames, bool streaming = false) {
        for (std::size_t i = 0; i < frames.size(); ++i) Add(frames[i], i == 0, streaming);
        Add({EOT}, frames.empty(), false);
    }

    // Sends step i and, while steps are chained, the ones after it without waiting for a reply.
    // current moves along, so it names the last step sent when the loop ends.
    void Send(SimLine& l, std::size_t i) {
        for (;;) {
            current = static_cast<long>(i);
            // alter works on a copy; the stored step stays good for the next attempt.
            Bytes b = steps[i].bytes;
            int a = ++attempts[i];
            if (alter) alter(i, a, b);
            l.Deliver(b);
            if (!steps[i].chain || i + 1 >= steps.size()) return;
            ++i;
        }
    }

    // Takes the receiver's bytes one at a time and sends what each asks for. A start character
    // that arrives when none is awaited is ignored, so a repeated "C" cannot push the peer on by a
    // step.
    void OnWrite(SimLine& l, std::span<const BYTE> chunk) {
        for (BYTE c : chunk) {
            heard.push_back(c);
            const bool start = c == 'C' || c == 'G' || (c == NAK && waiting_start);
            // Worked out again for each byte, because Send may have moved current. Before the
            // first step -1 + 1 gives 0.
            std::size_t next = static_cast<std::size_t>(current + 1);
            if (start && (waiting_start || current < 0)) {
                // An ignored start leaves waiting_start set, so the next start character is still
                // accepted.
                if (ignore_starts > 0) {
                    --ignore_starts;
                    continue;
                }
                waiting_start = false;
                if (next < steps.size()) Send(l, next);
            } else if (c == ACK) {
                if (next < steps.size()) {
                    // After a header's ACK the receiver still sends a start character for the
                    // data. Sending on the ACK alone would put the block on the line too early.
                    if (steps[next].needs_start)
                        waiting_start = true;
                    else
                        Send(l, next);
                }
            } else if (c == NAK && current >= 0) {
                Send(l, static_cast<std::size_t>(current));
            }
        }
    }
};

// A receiving peer: collects the frames the sender writes and answers each
// through `reply` (ACK by default).
struct PeerReceiver {
    // One complete item from the sender. Header and data blocks fill number, data and check_ok; an
    // EOT leaves them at their defaults, so its number is 0, just like a header's.
    struct Got {
        int kind = 0;  // SOH, STX, EOT or 0 for a loose byte
        int number = 0;
        Bytes data;
        bool check_ok = false;
        std::uint64_t at = 0;
    };
    // Must match the check the sender will use. With the wrong length the next frame would be
    // looked for one byte off.
    int check_length = 2;  // 2: CRC, 1: checksum
    // Gets the item and its index in got, where repeats and EOTs count as well. An empty result
    // means silence.
    std::function<Bytes(const Got&, std::size_t index)> reply = [](const Got&, std::size_t) { return Bytes{ACK}; };
    std::vector<Got> got;
    Bytes loose;  // bytes outside frames (the cancel sequence)
    // Bytes of a frame that is not complete yet. They wait here for the next write, since a write
    // need not end where a frame does.
    Bytes pending;

    // Cuts the sender's stream into items, records them and answers each one. The loop goes on
    // after a full item because one write may hold several, as when data is streamed.
    void OnWrite(SimLine& l, std::span<const BYTE> chunk) {
        pending.insert(pending.end(), chunk.begin(), chunk.end());
        for (;;) {
            if (pending.empty()) return;
            Got g;
            g.at = l.now();
            BYTE k = pending[0];
            if (k == SOH || k == STX) {
                std::size_t len = k == STX ? 1024 : 128;
                // Three bytes of lead-in, the data and the check: 133 bytes for a short CRC block,
                // 1029 for a long one.
                std::size_t need = 3 + len + static_cast<std::size_t>(check_length);
                if (pending.size() < need) return;
                g.kind = k;
                g.number = pending[1];
                g.data.assign(pending.begin() + 3, pending.begin() + 3 + static_cast<std::ptrdiff_t>(len));
                if (check_length == 2) {
                    WORD c = Crc(g.data);
                    // The number and complement are added as int, so their sum is compared with
                    // 255 without wrapping. The CRC's high byte comes first.
                    g.check_ok = pending[1] + pending[2] == 255 && pending[3 + len] == (c >> 8) && pending[4 + len] == (c & 0xFF);
                } else {
                    BYTE sum = 0;
                    for (BYTE b : g.data) sum = static_cast<BYTE>(sum + b);
                    g.check_ok = pending[1] + pending[2] == 255 && pending[3 + len] == sum;
                }
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(need));
            } else if (k == EOT) {
                g.kind = EOT;
                pending.erase(pending.begin());
            } else {
                // Loose bytes get no reply and no entry in got, so the cancel sequence does not
                // disturb the item counts.
                loose.push_back(k);
                pending.erase(pending.begin());
                continue;
            }
            got.push_back(g);
            // The item is stored before the reply is made, so index i is its place in got.
            Bytes r = reply(got.back(), got.size() - 1);
            if (!r.empty()) l.Deliver(r);
        }
    }
    std::vector<int> Kinds() const {
        std::vector<int> k;
        for (const auto& g : got) k.push_back(g.kind);
        return k;
    }
    // Leaves out EOT entries, which have no data and would show up as lengths of 0.
    std::vector<std::size_t> DataLengths() const {
        std::vector<std::size_t> k;
        for (const auto& g : got)
            if (g.kind != EOT) k.push_back(g.data.size());
        return k;
    }
};

// Gives a test its own simulated line, scripted host and empty directory. The transfer code keeps
// its state in globals, so SetUp and TearDown reset them; table tests call the pair themselves to
// start each row afresh.
class XyModem : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLinkState();
        ResetMessageQueue();
        xymodem::ResetState();
        UserCancelled = CarrierLost = CarrierWatch = 0;
        ProgressDialog = 0;
        old_cwd_ = fs::current_path();
        // Process number and test name keep parallel runs out of each other's files.
        dir_ = fs::path(testing::TempDir()) / ("xy_" + std::to_string(getpid()) + "_" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        // Files from an earlier round must go: a test that reads UNTITLED.000 could otherwise find
        // an old one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The receive tests look for their files in this directory through P(), while received
        // names such as UNTITLED.000 are relative.
        fs::current_path(dir_);
        line = std::make_unique<SimLine>();
        host = std::make_unique<FakeHost>();
        host->answers[HR_COMM_ID] = SimLine::kCommId;
        host->answers[HR_OUT_QUEUE_SIZE] = 4096;
    }
    void TearDown() override {
        line.reset();
        host.reset();
        xymodem::ResetState();
        UserCancelled = CarrierLost = 0;
        // The working directory is left before it is deleted; the next SetUp also asks for the
        // current path, which has to exist.
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }
    // Opens the port at `rate` (0: a socket) with the peer attached.
    void Open(DWORD rate = 0) {
        if (rate) line->SetRate(rate);
        line->Attach();
        ASSERT_EQ(OpenPort(), 1);
        // Events from opening the port are dropped, so later counts cover the transfer alone.
        host->events.clear();
    }
    // The line keeps a reference to the peer, not a copy. The peer must therefore outlive the
    // transfer, and the test can read its records afterwards.
    void Sender(PeerSender& peer) {
        line->on_write = [&peer](SimLine& l, std::span<const BYTE> b) { peer.OnWrite(l, b); };
    }
    void Receiver(PeerReceiver& peer) {
        line->on_write = [&peer](SimLine& l, std::span<const BYTE> b) { peer.OnWrite(l, b); };
    }
    // Starts a transfer through the dispatcher: direction 1 sends, 2 receives. The globals are set
    // to the same values as the arguments. The tests expect 0 for success and 1 for failure, and
    // ran shows that the protocol was really handled.
    int Run(std::int16_t direction, std::int16_t protocol) {
        TransferDirection = direction;
        ProtocolNumber = protocol;
        bool ran = false;
        int r = DispatchTransfer(direction, protocol, &ran);
        EXPECT_TRUE(ran);
        return r;
    }
    // Looks for the exact text anywhere in the list, so it says nothing about order or how often
    // the status came.
    bool HasStatus(const std::string& s) const {
        auto all = host->Statuses();
        return std::find(all.begin(), all.end(), s) != all.end();
    }
    std::string P(const std::string& name) const { return (dir_ / name).string(); }

    std::unique_ptr<SimLine> line;
    std::unique_ptr<FakeHost> host;
    fs::path dir_, old_cwd_;
};

// ---------------------------------------------------------------------------
// Receiving

TEST_F(XyModem, XModemReceiveAsksWithItsStartCharacterAndKeepsTheFill) {
    const struct {
        std::int16_t protocol;
        BYTE start;
        bool crc;
        std::size_t length;
    } cases[] = {
        {PROTO_XMODEM, NAK, false, 128},
        {PROTO_XMODEM_CRC, 'C', true, 128},
        {PROTO_XMODEM_CRC, 'C', true, 1024},  // a 1K block is taken in any XModem
        {PROTO_XMODEM_1K, 'C', true, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        // The first row also discards the fixture that the framework set up, so all rows start
        // alike.
        TearDown();
        SetUp();
        Open();
        PeerSender peer;
        const Bytes file = Pattern(1500, c.protocol);
        peer.AddFile(FileFrames(file, c.crc, c.length));
        peer.steps[0].needs_start = true;
        Sender(peer);
        ASSERT_EQ(Run(2, c.protocol), 0);
        EXPECT_EQ(peer.heard[0], c.start);
        EXPECT_EQ(CountOf(peer.heard, 'C') + CountOf(peer.heard, NAK), 1) << "asked once, never fell back";
        Bytes expected = file;
        // XModem carries no file size, so the fill stays: 1500 bytes become 1536 in short blocks
        // and 2048 in long ones.
        expected.resize((file.size() + c.length - 1) / c.length * c.length, 0x1A);
        EXPECT_EQ(ReadFile(P("UNTITLED.000")), expected);
        EXPECT_EQ(host->Count(HR_FILE_DONE), 1);
        EXPECT_EQ(peer.heard.back(), ACK);  // the EOT is acknowledged
    }
}

TEST_F(XyModem, ReceiverRecoversFromOneBadBlock) {
    const struct {
        const char* what;
        std::function<void(Bytes&)> spoil;
        const char* status;
    } cases[] = {
        {"garbled number", [](Bytes& b) { b[2] ^= 0x01; }, "Sector number garbled"},
        {"crc", [](Bytes& b) { b[10] ^= 0x40; }, "CRC error"},
        {"truncated", [](Bytes& b) { b.resize(60); }, "Timeout"},
        {"missing check", [](Bytes& b) { b.resize(b.size() - 2); }, "Timeout"},
        {"noise before", [](Bytes& b) { b.insert(b.begin(), 0x33); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Open();
        PeerSender peer;
        const Bytes file = Pattern(300);
        peer.AddFile(FileFrames(file, true));
        peer.steps[0].needs_start = true;
        peer.alter = [&](std::size_t step, int attempt, Bytes& b) {
            // Steps count from 0, so step 1 is block 2. The receiver is already past its start
            // phase there, and the repeat arrives unspoiled.
            if (step == 1 && attempt == 1) c.spoil(b);
        };
        Sender(peer);
        ASSERT_EQ(Run(2, PROTO_XMODEM_CRC), 0);
        // The noise row names no status; its recovery shows in the NAK count and the file
        // contents.
        if (c.status) {
            EXPECT_TRUE(HasStatus(c.status));
        }
        EXPECT_EQ(CountOf(peer.heard, NAK), 1);
        EXPECT_EQ(peer.attempts[1], 2);
        Bytes expected = file;
        // 300 bytes take three blocks, so 84 bytes of fill are expected.
        expected.resize(384, 0x1A);
        EXPECT_EQ(ReadFile(P("UNTITLED.000")), expected);
    }
}

TEST_F(XyModem, ChecksumErrorIsNakedInChecksumMode) {
    Open();
    PeerSender peer;
    peer.AddFile(FileFrames(Pattern(128), false));
    peer.steps[0].needs_start = true;
    peer.alter = [](std::size_t step, int attempt, Bytes& b) {
        // The last byte is the checksum itself, so the data is good and the error can come from
        // the check alone.
        if (step == 0 && attempt == 1) b.back() ^= 0xFF;
    };
    Sender(peer);
    ASSERT_EQ(Run(2, PROTO_XMODEM), 0);
    EXPECT_TRUE(HasStatus("Checksum error"));
    EXPECT_EQ(ReadFile(P("UNTITLED.000")), Pattern(128));
}

TEST_F(XyModem, DuplicateBlockAfterALostAckIsAcknowledgedNotWritten) {
    Open();
    const Bytes file = Pattern(256);
    auto frames = FileFrames(file, true);
    PeerSender peer;
    peer.Add(frames[0], true);
    peer.Add(frames[0]);  // our ACK "was lost": block 1 again
    peer.Add(frames[1]);
    peer.Add({EOT});
    Sender(peer);
    ASSERT_EQ(Run(2, PROTO_XMODEM_CRC), 0);
    EXPECT_TRUE(HasStatus("Received duplicate sector"));
    EXPECT_EQ(ReadFile(P("UNTITLED.000")), file);
    // One ACK each for block 1, its repeat, block 2 and the EOT.
    EXPECT_EQ(CountOf(peer.heard, ACK), 4);
}

TEST_F(XyModem, BlockZeroWhenOneIsExpectedCountsAsTheBlockBefore) {
    Open();
    PeerSender peer;
    // Seed 9 gives this block other contents than block 1, so the file comparison would show it if
    // it were written.
    peer.Add(Frame(0, Pattern(128, 9), true), true);
    peer.Add(Frame(1, Pattern(128), true));
    peer.Add({EOT});
    Sender(peer);
    ASSERT_EQ(Run(2, PROTO_XMODEM_CRC), 0);
    EXPECT_TRUE(HasStatus("Received duplicate sector"));
    EXPECT_EQ(ReadFile(P("UNTITLED.000")), Pattern(128));
}

TEST_F(XyModem, OutOfSyncBlockFailsTheFileWithTheCancelSequence) {
    Open();
    PeerSender peer;
    peer.Add(Frame(1, Pattern(128), true), true);
    // After block 1 the receiver can take 2 as the next or 1 as a repeat. Block 3 is neither,
    // which no resend can mend.
    peer.Add(Frame(3, Pattern(128), true));
    Sender(peer);
    EXPECT_EQ(Run(2, PROTO_XMODEM_CRC), 1);
    EXPECT_TRUE(HasStatus("Out of sync"));
    EXPECT_EQ(host->Count(HR_FILE_FAILED), 1);
    EXPECT_EQ(host->Count(HR_FILE_DONE), 0);
    EXPECT_TRUE(EndsWith(line->sent, kCancel));
    EXPECT_EQ(ReadFile(P("UNTITLED.000")), Pattern(128)) << "the partial file stays";
}

TEST_F(XyModem, TenErrorsOnOneBlockFailTheFile) {
    Open();
    PeerSender peer;
    peer.AddFile(FileFrames(Pattern(256), true));
    peer.steps[0].needs_start = true;
    // Block 2 (after the start phase) always has a CRC error.
    peer.alter = [](std::size_t step, int, Bytes& b) {
        if (step == 1) b[20] ^= 1;
    };
    Sender(peer);
    EXPECT_EQ(Run(2, PROTO_XMODEM_CRC), 1);
    EXPECT_EQ(CountOf(peer.heard, NAK), 10);
    EXPECT_EQ(host->Statuses().back(), "CRC error");
    EXPECT_EQ(host->Count(HR_FILE_FAILED), 1);
    EXPECT_TRUE(EndsWith(line->sent, kCancel));
}

TEST_F(XyModem, SenderCancelsWithTwoCanButOneCanIsForgiven) {
    {
        Open();
        PeerSender peer;
        // A lone CAN directly before a good block is taken as line noise, and the block after it
        // must still be read whole.
        Bytes first = {CAN};
        auto f = Frame(1, Pattern(128), true);
        first.insert(first.end(), f.begin(), f.end());
        peer.Add(first, true);
        peer.Add({EOT});
        Sender(peer);
        ASSERT_EQ(Run(2, PROTO_XMODEM_CRC), 0);
        EXPECT_EQ(ReadFile(P("UNTITLED.000")), Pattern(128));
    }
    // The second half needs a fresh line, directory and globals, as the first transfer has already
    // ended.
    TearDown();
    SetUp();
    Open();
    PeerSender peer;
    peer.Add({CAN, CAN}, true);
    Sender(peer);
    EXPECT_EQ(Run(2, PROTO_XMODEM_CRC), 1);
    EXPECT_TRUE(HasStatus("Sender canceled"));
}

TEST_F(XyModem, CancelRunInsideABlockEndsTheReceive) {
    Open();
    PeerSender peer;
    // The lead-in is valid (1 + 254 = 255), but just seven bytes follow it. The run of CANs has to
    // be noticed among the data of an unfinished block.
    Bytes b = {SOH, 1, 254, 'a', 'b', CAN, CAN, CAN, CAN, CAN};
    peer.Add(b, true);
    Sender(peer);
    EXPECT_EQ(Run(2, PROTO_XMODEM_CRC), 1);
    EXPECT_TRUE(HasStatus("Sender canceled"));
}

TEST_F(XyModem, EotAsFirstReplyCreatesAnEmptyFile) {
    Open();
    PeerSender peer;
    peer.Add({EOT}, true);
    Sender(peer);
    ASSERT_EQ(Run(2, PROTO_XMODEM), 0);
    // Existence is checked separately, because an absent file must not pass for an empty one.
    EXPECT_TRUE(fs::exists(P("UNTITLED.000")));
    EXPECT_EQ(fs::file_size(P("UNTITLED.000")), 0u);
    EXPECT_EQ(peer.heard, (Bytes{NAK, ACK}));
}

TEST_F(XyModem, StartPhaseRepeatsTheStartCharacterSilently) {
    Open();
    PeerSender peer;  // never answers
    Sender(peer);
    const auto t0 = line->now();
    EXPECT_EQ(Run(2, PROTO_XMODEM_CRC), 1);
    // The first "C" and one after each silent 3 seconds; the tenth silence ends it.
    EXPECT_EQ(std::string(peer.heard.begin(), peer.heard.begin() + 10), std::string(10, 'C'));
    EXPECT_EQ(CountOf(peer.heard, NAK), 0);
    // Ten silences of 3 seconds make 30000 ms of simulated time.
    EXPECT_GE(line->now() - t0, 30000u);
    EXPECT_FALSE(HasStatus("Timeout"));
}

TEST_F(XyModem, HostAbortCancelsWithoutFileDone) {
    Open();
    PeerSender peer;
    peer.AddFile(FileFrames(Pattern(512), true));
    peer.steps[0].needs_start = true;
    Sender(peer);
    // Once progress reaches 256 of the 512 bytes, the host answers the abort query with 1, so the
    // cancel falls in the middle of the file.
    host->on_request = [](FakeHost& h, const HostEvent& e) {
        if (e.code == HR_PROGRESS && e.lParam >= 256) h.answers[HR_QUERY_ABORT] = 1;
    };
    EXPECT_EQ(Run(2, PROTO_XMODEM_CRC), 1);
    EXPECT_TRUE(HasStatus("Canceled by User"));
    EXPECT_EQ(host->Count(HR_FILE_DONE), 0);
    EXPECT_EQ(UserCancelled, 1);
}

TEST_F(XyModem, BlockNumbersWrapPast255) {
    Open();
    // 300 blocks take the one-byte number past its limit: block 255 carries 255, block 256 carries
    // 0 and block 257 carries 1.
    const Bytes file = Pattern(300 * 128, 3);
    PeerSender peer;
    peer.AddFile(FileFrames(file, true));
    Sender(peer);
    ASSERT_EQ(Run(2, PROTO_XMODEM_CRC), 0);
    EXPECT_EQ(peer.steps[256].bytes[1], 1);  // block 257 carries number 1
    EXPECT_EQ(ReadFile(P("UNTITLED.000")), file);
}

TEST_F(XyModem, SlowLineLongBlockIsWaitedForAcrossSeveralReads) {
    // At 300 baud a 1K block may take (1024 / 128) * 8448 ms: more than one
    // read can wait, and more than 16 bits hold.
    Open(300);
    const Bytes file = Pattern(1024, 5);
    const Bytes frame = Frame(1, file, true, 1024);
    PeerSender peer;
    // The step itself is empty; its bytes come from alter, which schedules them on the line when
    // the step is sent.
    peer.Add({}, true);
    peer.Add({EOT});
    peer.alter = [&](std::size_t step, int, Bytes&) {
        if (step != 0) return;
        // The block trickles in over 60 seconds.
        const std::uint64_t t = line->now();
        const std::size_t pieces = 12;
        for (std::size_t i = 0; i < pieces; ++i) {
            // Each piece ends where the next begins, so rounding loses nothing: 1029 bytes split
            // into pieces of 85 or 86, the last one arriving 55010 ms after the start.
            std::size_t from = frame.size() * i / pieces, to = frame.size() * (i + 1) / pieces;
            line->DeliverAt(t + 5000 * i + 10, std::span<const BYTE>(frame.data() + from, to - from));
        }
    };
    Sender(peer);
    ASSERT_EQ(Run(2, PROTO_XMODEM_1K), 0);
    EXPECT_FALSE(HasStatus("Timeout"));
    EXPECT_EQ(ReadFile(P("UNTITLED.000")), file);
}

TEST_F(XyModem, YModemBatchCutsStampsAndNamesFilesSafely) {
    Open();
    // In 1K blocks the first file arrives as 13 blocks, 13312 bytes, and the second as one. Both
    // must be cut back to the size in their header.
    const Bytes a = Pattern(12345, 1), b = Pattern(1, 2);
    PeerSender peer;
    const std::string ha = std::string("../../etc/report.txt") + '\0' + "12345 5725102350";
    const std::string hb = std::string("..") + '\0' + "1";
    // The octal time is one second past the example time, an odd second that a DOS time cannot
    // hold.
    const std::string he = std::string("empty.bin") + '\0' + "0 5725102351";
    peer.Add(Header(ha), true);
    peer.AddFile(FileFrames(a, true, 1024));
    peer.Add(Header(hb), true);
    peer.AddFile(FileFrames(b, true, 1024));
    peer.Add(Header(he), true);
    peer.Add({EOT}, true);  // an empty file's EOT, answered by the next header's receiver
    // A header with an empty name ends the batch.
    peer.Add(Header(""), true);
    Sender(peer);
    // In UTC the local wall clock equals the header's count, so the file time can be compared with
    // it directly.
    setenv("TZ", "UTC0", 1);
    tzset();
    ASSERT_EQ(Run(2, PROTO_YMODEM), 0);

    EXPECT_EQ(ReadFile(P("report.txt")), a) << "cut exactly to the declared size";
    EXPECT_EQ(ReadFile(P("UNTITLED.000")), b) << "\"..\" is stored under the untitled name";
    EXPECT_EQ(fs::file_size(P("empty.bin")), 0u);
    struct stat st {};
    ASSERT_EQ(stat(P("report.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 794068200);
    ASSERT_EQ(stat(P("empty.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 794068200) << "an odd second is cut to the even one";

    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& e : host->events)
        if (e.code == HR_FILE_NAMES) names.emplace_back(e.nameA, e.nameB);
    ASSERT_EQ(names.size(), 3u);
    // The host is told both the name as announced and the name the file is stored under.
    EXPECT_EQ(names[0], std::make_pair(std::string("../../etc/report.txt"), std::string("report.txt")));
    EXPECT_EQ(names[1], std::make_pair(std::string(".."), std::string("UNTITLED.000")));
    EXPECT_EQ(host->Count(HR_FILE_DONE), 3);
    // The second file's header has no time, yet it is reported too.
    EXPECT_EQ(host->Count(HR_FILE_TIME), 3);
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "report.txt"));
}

TEST_F(XyModem, YModemHeaderWithSizeOnlyIsNotStamped) {
    Open();
    PeerSender peer;
    peer.Add(Header(std::string("plain") + '\0' + "3"), true);
    peer.AddFile(FileFrames(Bytes{'a', 'b', 'c'}, true));
    // The first byte is the NUL, so the name is empty although fields follow. The single
    // HR_FILE_SIZE below shows that this header was not treated as a file.
    peer.Add(Header(std::string() + '\0' + "5 7"), true);  // no name: the end, fields or not
    Sender(peer);
    ASSERT_EQ(Run(2, PROTO_YMODEM), 0);
    EXPECT_EQ(ReadFile(P("plain")), (Bytes{'a', 'b', 'c'}));
    for (const auto& e : host->events)
        if (e.code == HR_FILE_TIME) {
            // A time of 0 stands for a header that gave none.
            EXPECT_EQ(e.lParam, 0);
        }
    EXPECT_EQ(host->Count(HR_FILE_SIZE), 1);
}

TEST_F(XyModem, YModemGStreamsAndFailsOnTheFirstError) {
    {
        Open();
        PeerSender peer;
        const Bytes file = Pattern(5000);
        peer.Add(Header(std::string("g.bin") + '\0' + "5000"), true);
        // 5000 bytes make four full 1K blocks and one with 904 bytes. All five and the EOT go out
        // on one "G".
        peer.AddFile(FileFrames(file, true, 1024), /*streaming=*/true);
        peer.Add(Header(""), true);
        Sender(peer);
        ASSERT_EQ(Run(2, PROTO_YMODEM_G), 0);
        EXPECT_EQ(ReadFile(P("g.bin")), file);
        // "G" for the header, ACK, "G" for the data, ACK for the EOT, "G", ACK.
        EXPECT_EQ(peer.heard, (Bytes{'G', ACK, 'G', ACK, 'G', ACK}));
    }
    TearDown();
    SetUp();
    Open();
    PeerSender peer;
    peer.Add(Header(std::string("g.bin") + '\0' + "5000"), true);
    peer.AddFile(FileFrames(Pattern(5000), true, 1024), true);
    peer.alter = [](std::size_t step, int, Bytes& b) {
        // Step 0 is the header, so step 3 is block 3, with more blocks already on their way behind
        // it.
        if (step == 3) b[100] ^= 1;
    };
    Sender(peer);
    EXPECT_EQ(Run(2, PROTO_YMODEM_G), 1);
    EXPECT_TRUE(HasStatus("CRC error"));
    // A streaming sender does not go back for a block, so a NAK would be of no use and the
    // receiver cancels instead.
    EXPECT_EQ(CountOf(peer.heard, NAK), 0);
    EXPECT_TRUE(EndsWith(line->sent, kCancel));
    EXPECT_EQ(host->Count(HR_FILE_FAILED), 0);
}

TEST_F(XyModem, YModemGReceiverFallsBackToCAfterSixG) {
    Open();
    PeerSender peer;
    // Six unanswered "G"s bring the receiver to the point where it tries "C" instead.
    peer.ignore_starts = 6;
    peer.Add(Header(std::string("f") + '\0' + "200"), true);
    peer.AddFile(FileFrames(Pattern(200), true));
    peer.Add(Header(""), true);
    // A plain YModem sender: a NAK now is answered by the block again.
    peer.alter = [](std::size_t step, int attempt, Bytes& b) {
        // With the header as step 0, this is block 2. A repeat is possible just because the
        // fallback ended streaming.
        if (step == 2 && attempt == 1) b[5] ^= 1;
    };
    Sender(peer);
    ASSERT_EQ(Run(2, PROTO_YMODEM_G), 0);
    EXPECT_EQ(std::string(peer.heard.begin(), peer.heard.begin() + 7), "GGGGGGC");
    EXPECT_EQ(CountOf(peer.heard, 'G'), 6);
    EXPECT_EQ(CountOf(peer.heard, NAK), 1) << "plain YModem after the fallback";
    EXPECT_EQ(ReadFile(P("f")), Pattern(200));
}

TEST_F(XyModem, DataBlockWhereAHeaderWasExpectedFailsTheBatch) {
    Open();
    PeerSender peer;
    // The frame is well formed and its CRC is right; the number 1 in place of 0 is what makes it
    // wrong here.
    peer.Add(Frame(1, Pattern(128), true), true);
    Sender(peer);
    EXPECT_EQ(Run(2, PROTO_YMODEM), 1);
    EXPECT_TRUE(EndsWith(line->sent, kCancel));
}

// ---------------------------------------------------------------------------
// Sending

TEST_F(XyModem, SenderBlocksChecksAndFill) {
    // The blocks column shows how the rest of a file is split. After one long block, 1900 bytes
    // leave 876, which seven short blocks (896) hold; 1000 bytes would need eight, so one long
    // block is used.
    const struct {
        std::int16_t protocol;
        BYTE start;
        int check_length;
        std::size_t size;
        std::vector<std::size_t> blocks;
    } cases[] = {
        {PROTO_XMODEM, NAK, 1, 200, {128, 128}},
        {PROTO_XMODEM, 'C', 2, 200, {128, 128}},      // a "C" makes a checksum sender use CRC
        {PROTO_XMODEM_CRC, NAK, 2, 128, {128}},       // "XModem CRC" keeps CRC for a NAK
        {PROTO_XMODEM_1K, 'C', 2, 100, {128}},
        {PROTO_XMODEM_1K, 'C', 2, 1000, {1024}},
        {PROTO_XMODEM_1K, 'C', 2, 1900, {1024, 128, 128, 128, 128, 128, 128, 128}},
        {PROTO_XMODEM_1K, 'C', 2, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.protocol) + " " + std::to_string(c.size));
        TearDown();
        SetUp();
        Open();
        const Bytes file = Pattern(c.size, 7);
        WriteFile(P("f.bin"), file);
        host->send_files = {P("f.bin")};
        PeerReceiver peer;
        // The check the sender should choose is set in advance. If it chose the other one, the
        // frames would not be cut correctly and the checks below would fail.
        peer.check_length = c.check_length;
        Receiver(peer);
        line->Deliver({c.start}, 100);
        ASSERT_EQ(Run(1, c.protocol), 0);
        EXPECT_EQ(peer.DataLengths(), c.blocks);
        Bytes sent;
        for (const auto& g : peer.got) {
            EXPECT_TRUE(g.kind == EOT || g.check_ok);
            // An EOT entry has no data, so adding it changes nothing.
            sent.insert(sent.end(), g.data.begin(), g.data.end());
        }
        Bytes expected = file;
        // The block lengths were compared above, so using the sent size here cannot hide a missing
        // or extra block.
        expected.resize(sent.size(), 0x1A);
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(peer.got.back().kind, EOT);
        std::size_t total = 0;
        for (auto n : c.blocks) total += n;
        // The count includes the fill: a 200-byte file in two short blocks ends at 256.
        EXPECT_EQ(BytesDone, static_cast<std::int32_t>(total));
        EXPECT_EQ(host->Count(HR_FILE_DONE), 1);
    }
}

TEST_F(XyModem, SenderRepeatsABlockOnNakAndTimeout) {
    Open();
    WriteFile(P("f.bin"), Pattern(128));
    host->send_files = {P("f.bin")};
    PeerReceiver peer;
    std::vector<std::uint64_t> times;
    // The block goes out four times: after a NAK, after silence and after a stray byte it is
    // repeated, and the fourth sending gets its ACK.
    peer.reply = [&](const PeerReceiver::Got& g, std::size_t i) -> Bytes {
        times.push_back(g.at);
        if (i == 0) return {NAK};
        if (i == 1) return {};  // silence
        if (i == 2) return {'x'};  // a stray byte: the ACK after it is passed over
        if (i == 3) return {ACK};
        return {ACK};
    };
    Receiver(peer);
    line->Deliver({'C'}, 100);
    ASSERT_EQ(Run(1, PROTO_XMODEM_CRC), 0);
    EXPECT_TRUE(HasStatus("Received NAK on sector"));
    EXPECT_TRUE(HasStatus("Timeout on sector ACK"));
    // Checked before the entries are indexed; four blocks and the EOT make five.
    ASSERT_GE(times.size(), 5u);
    // Silence costs the full reply wait of 10 seconds, whereas the NAK before it is answered by a
    // repeat.
    EXPECT_EQ(times[2] - times[1], 10000u);
    EXPECT_EQ(peer.Kinds(), (std::vector<int>{SOH, SOH, SOH, SOH, EOT}));
}

TEST_F(XyModem, StrayByteThenAckIsPassedOverUntilTheTimeOut) {
    Open();
    WriteFile(P("f.bin"), Pattern(128));
    host->send_files = {P("f.bin")};
    PeerReceiver peer;
    std::vector<std::uint64_t> times;
    peer.reply = [&](const PeerReceiver::Got& g, std::size_t i) -> Bytes {
        times.push_back(g.at);
        // An ACK that follows a stray byte is not believed. The sender waits out its 10 seconds
        // and repeats the block, and a clean ACK settles it.
        return i == 0 ? Bytes{'x', ACK} : Bytes{ACK};
    };
    Receiver(peer);
    line->Deliver({'C'}, 100);
    ASSERT_EQ(Run(1, PROTO_XMODEM_CRC), 0);
    EXPECT_EQ(peer.Kinds(), (std::vector<int>{SOH, SOH, EOT}));
    EXPECT_EQ(times[1] - times[0], 10000u);
}

TEST_F(XyModem, ReplyWaitIs19Point2SecondsAt300Baud) {
    Open(300);
    WriteFile(P("f.bin"), Pattern(128));
    host->send_files = {P("f.bin")};
    PeerReceiver peer;
    peer.reply = [](const PeerReceiver::Got&, std::size_t i) { return i == 0 ? Bytes{} : Bytes{ACK}; };
    std::vector<std::uint64_t> ends;
    Receiver(peer);
    line->Deliver({'C'}, 100);
    ASSERT_EQ(Run(1, PROTO_XMODEM_CRC), 0);
    ASSERT_GE(peer.got.size(), 2u);
    // The second block ends its time on the line 19.2 s after the first has
    // left, plus its own 133 characters at 30 a second.
    const std::uint64_t gap = peer.got[1].at - peer.got[0].at;
    // 133 characters at 30 a second take about 4433 ms, so the expected gap is near 23633 ms; the
    // bounds leave room for rounding.
    EXPECT_GE(gap, 19200u + 4400u);
    EXPECT_LE(gap, 19200u + 4500u);
    EXPECT_TRUE(HasStatus("Timeout on sector ACK"));
}

TEST_F(XyModem, SenderGivesUpAfterTenAttempts) {
    Open();
    WriteFile(P("f.bin"), Pattern(128));
    host->send_files = {P("f.bin")};
    PeerReceiver peer;
    peer.reply = [](const PeerReceiver::Got&, std::size_t) { return Bytes{NAK}; };
    Receiver(peer);
    line->Deliver({'C'}, 100);
    EXPECT_EQ(Run(1, PROTO_XMODEM_CRC), 1);
    // The limit counts sendings, the first included, so there are ten blocks and not eleven.
    EXPECT_EQ(peer.got.size(), 10u);
    EXPECT_TRUE(HasStatus("Too many errors"));
    EXPECT_EQ(host->Count(HR_FILE_FAILED), 1);
    EXPECT_TRUE(EndsWith(line->sent, kCancel));
}

TEST_F(XyModem, NoAckOnEotAfterSixTries) {
    Open();
    WriteFile(P("f.bin"), Pattern(10));
    host->send_files = {P("f.bin")};
    PeerReceiver peer;
    peer.check_length = 1;
    // The data block is acknowledged as usual, so the failure comes from the EOT alone.
    peer.reply = [](const PeerReceiver::Got& g, std::size_t) { return g.kind == EOT ? Bytes{} : Bytes{ACK}; };
    Receiver(peer);
    line->Deliver({NAK}, 100);
    const auto t0 = line->now();
    EXPECT_EQ(Run(1, PROTO_XMODEM), 1);
    EXPECT_EQ(std::count_if(peer.got.begin(), peer.got.end(), [](const auto& g) { return g.kind == EOT; }), 6);
    // Six EOTs with a 10-second wait after each.
    EXPECT_GE(line->now() - t0, 60000u);
    EXPECT_TRUE(HasStatus("No ACK on EOT"));
    EXPECT_EQ(host->Count(HR_FILE_FAILED), 1);
}

TEST_F(XyModem, ReceiverCancelsByStartOrByTwoCan) {
    // A single CAN cancels when it arrives in place of the start character. After a block it takes
    // two in a row, so that one damaged byte cannot end a transfer.
    const struct {
        Bytes start;
        Bytes reply;
        const char* status;
    } cases[] = {
        {{CAN}, {}, "Receiver canceled"},
        {{'C'}, {CAN, CAN}, "Canceled"},
        {{'C'}, {CAN, 'x', CAN}, nullptr},  // not two in a row: reading goes on
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        Open();
        WriteFile(P("f.bin"), Pattern(128));
        host->send_files = {P("f.bin")};
        PeerReceiver peer;
        peer.reply = [&](const PeerReceiver::Got& g, std::size_t i) {
            // In the last row the first sending gets no ACK, so the transfer can succeed only
            // through a repeat.
            return i == 0 ? c.reply : (g.kind == EOT ? Bytes{ACK} : Bytes{ACK});
        };
        Receiver(peer);
        line->Deliver(c.start, 100);
        const int r = Run(1, PROTO_XMODEM_CRC);
        if (c.status) {
            EXPECT_EQ(r, 1);
            EXPECT_TRUE(HasStatus(c.status));
            EXPECT_EQ(host->Count(HR_FILE_FAILED), 1);
        } else {
            EXPECT_EQ(r, 0);
        }
    }
}

TEST_F(XyModem, NoStartCharacterAfterSevenReads) {
    Open();
    WriteFile(P("f.bin"), Pattern(128));
    host->send_files = {P("f.bin")};
    // No peer is attached, so simulated time moves through the waits alone and can be compared
    // exactly: seven reads of 10 seconds.
    const auto t0 = line->now();
    EXPECT_EQ(Run(1, PROTO_XMODEM), 1);
    EXPECT_EQ(line->now() - t0, 70000u);
    EXPECT_EQ(host->Count(HR_RETRY), 7);
    // Giving up here is reported in the same way as a cancel by the user, including the global
    // flag.
    EXPECT_TRUE(HasStatus("Canceled by User"));
    EXPECT_EQ(UserCancelled, 1);
}

TEST_F(XyModem, StartCharacterThatCameBeforeTheSenderIsTaken) {
    Open();
    WriteFile(P("f.bin"), Pattern(10));
    host->send_files = {P("f.bin")};
    PeerReceiver peer;
    peer.check_length = 1;
    Receiver(peer);
    // The NAK sits between other bytes, so the sender has to search what is already waiting rather
    // than look at the first byte alone.
    line->Deliver(std::string_view("junk\x15junk"));  // the receiver asked before we started
    const auto t0 = line->now();
    ASSERT_EQ(Run(1, PROTO_XMODEM), 0);
    // Less than one second means that no 10-second read was waited out.
    EXPECT_LT(line->now() - t0, 1000u);
    EXPECT_EQ(host->Count(HR_RETRY), 0);
    EXPECT_EQ(peer.DataLengths(), std::vector<std::size_t>{128});
}

TEST_F(XyModem, SenderBlockNumbersWrap) {
    Open();
    WriteFile(P("f.bin"), Pattern(300 * 128));
    host->send_files = {P("f.bin")};
    PeerReceiver peer;
    Receiver(peer);
    line->Deliver({'C'}, 100);
    ASSERT_EQ(Run(1, PROTO_XMODEM_CRC), 0);
    // 300 blocks and the EOT. Index 254 is block 255, and block 300 carries 300 - 256 = 44.
    ASSERT_EQ(peer.got.size(), 301u);
    EXPECT_EQ(peer.got[254].number, 255);
    EXPECT_EQ(peer.got[255].number, 0);
    EXPECT_EQ(peer.got[299].number, 300 % 256);
}

// A receiver for a YModem sender: ACK and "C" after a header and an EOT.
Bytes YModemReply(const PeerReceiver::Got& g, bool streaming) {
    // The EOT must be tested first: its number is 0 by default, so the header lines below would
    // take it for an empty header and leave out the start character.
    if (g.kind == EOT) return {ACK, static_cast<BYTE>(streaming ? 'G' : 'C')};
    // Number 0 is taken to mean a header, so this reply suits files of fewer than 256 blocks;
    // block 256 also carries 0.
    if (g.number == 0 && !g.data.empty() && g.data[0] != 0) return {ACK, static_cast<BYTE>(streaming ? 'G' : 'C')};
    if (g.number == 0) return {ACK};
    // While streaming, data blocks are left unanswered; an ACK here would be a stray byte to the
    // sender.
    return streaming ? Bytes{} : Bytes{ACK};
}

TEST_F(XyModem, YModemSenderAnnouncesEachFileAndEndsTheBatch) {
    setenv("TZ", "UTC0", 1);
    tzset();
    Open();
    WriteFile(P("a.bin"), Pattern(12345));
    WriteFile(P("with space.txt"), Pattern(5));
    // Access and modification time are both set, so the header's octal field is known in advance:
    // 794068200 is 5725102350.
    struct timespec times[2] = {{794068200, 0}, {794068200, 0}};
    utimensat(AT_FDCWD, P("a.bin").c_str(), times, 0);
    host->send_files = {P("a.bin"), P("with space.txt")};
    // The host announces a different name from the path that is opened. The header must carry its
    // base name, A.BIN, not a.bin.
    host->announce_as = {"C:\\OUT\\A.BIN", "with space.txt"};
    PeerReceiver peer;
    peer.reply = [](const PeerReceiver::Got& g, std::size_t) { return YModemReply(g, false); };
    Receiver(peer);
    line->Deliver({'C'}, 100);
    ASSERT_EQ(Run(1, PROTO_YMODEM), 0);

    ASSERT_FALSE(peer.got.empty());
    const auto& h = peer.got[0];
    EXPECT_EQ(h.number, 0);
    ASSERT_EQ(h.data.size(), 128u);
    const std::string expected = std::string("A.BIN") + '\0' + "12345 5725102350";
    EXPECT_EQ(std::string(h.data.begin(), h.data.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    // The zeros after the fields belong to the header; a data block would be filled with 0x1A.
    EXPECT_TRUE(std::all_of(h.data.begin() + static_cast<std::ptrdiff_t>(expected.size()), h.data.end(),
                            [](BYTE b) { return b == 0; }));
    std::vector<std::size_t> lengths;
    // Starts after the header and stops at the first EOT, so the second file's blocks are left
    // out.
    for (std::size_t i = 1; i < peer.got.size() && peer.got[i].kind != EOT; ++i) lengths.push_back(peer.got[i].data.size());
    // 12345 bytes: twelve 1K blocks; the last 57 bytes in one 128-byte block.
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
                                                 1024, 1024, 128}));
    const auto& last = peer.got.back();
    EXPECT_EQ(last.number, 0);
    // A block 0 of nothing but zeros has an empty name and closes the batch.
    EXPECT_TRUE(std::all_of(last.data.begin(), last.data.end(), [](BYTE b) { return b == 0; }));
    EXPECT_EQ(host->Count(HR_FILE_DONE), 2);
}

TEST_F(XyModem, YModemGSenderStreamsDataButWaitsAtHeaderAndEot) {
    Open();
    WriteFile(P("g.bin"), Pattern(5000));
    host->send_files = {P("g.bin")};
    PeerReceiver peer;
    peer.reply = [](const PeerReceiver::Got& g, std::size_t) { return YModemReply(g, true); };
    Receiver(peer);
    line->Deliver({'G'}, 100);
    ASSERT_EQ(Run(1, PROTO_YMODEM_G), 0);
    // Header, five 1K blocks (904 bytes remain after four), EOT, the empty header.
    EXPECT_EQ(peer.got.size(), 1u + 5 + 1 + 1);
    for (const auto& g : peer.got) EXPECT_TRUE(g.kind == EOT || g.check_ok);
    // The receiver asked with "G", so streaming is still on at the end.
    EXPECT_EQ(Streaming, 1);
}

TEST_F(XyModem, YModemGSenderGoesPlainForAReceiverThatAsksWithC) {
    Open();
    WriteFile(P("g.bin"), Pattern(2000));
    host->send_files = {P("g.bin")};
    PeerReceiver peer;
    int nak_once = 0;
    peer.reply = [&](const PeerReceiver::Got& g, std::size_t) -> Bytes {
        // The counter moves just when block 2 is seen, so its first sending is refused and the
        // repeat accepted. 2000 bytes leave 976 after block 1, which is why block 2 is a long one.
        if (g.kind == STX && g.number == 2 && nak_once++ == 0) return {NAK};
        return YModemReply(g, false);
    };
    Receiver(peer);
    line->Deliver({'C'}, 100);
    ASSERT_EQ(Run(1, PROTO_YMODEM_G), 0);
    // The receiver's "C" overrules the protocol chosen on this side, which is what makes the
    // repeat after a NAK possible.
    EXPECT_EQ(Streaming, 0);
    EXPECT_TRUE(HasStatus("Received NAK on sector"));
}

TEST_F(XyModem, YModemSenderStreamsForAReceiverThatAsksWithG) {
    Open();
    WriteFile(P("g.bin"), Pattern(3000));
    host->send_files = {P("g.bin")};
    PeerReceiver peer;
    peer.reply = [](const PeerReceiver::Got& g, std::size_t) { return YModemReply(g, true); };
    Receiver(peer);
    line->Deliver({'G'}, 100);
    ASSERT_EQ(Run(1, PROTO_YMODEM), 0);  // no ACK for data blocks, and no time-out either
    EXPECT_FALSE(HasStatus("Timeout on sector ACK"));
    // The header, three 1K blocks (952 bytes are left for the last), the EOT and the empty header.
    EXPECT_EQ(peer.got.size(), 1u + 3 + 1 + 1);
}

TEST_F(XyModem, NoFileNamedSendsOnlyTheEndOfBatch) {
    Open();
    PeerReceiver peer;
    Receiver(peer);
    line->Deliver({'C'}, 50);
    // With no file sent the result is a failure, yet the waiting receiver still gets the empty
    // header that ends its batch.
    EXPECT_EQ(Run(1, PROTO_YMODEM), 1);
    ASSERT_EQ(peer.got.size(), 1u);
    EXPECT_EQ(peer.got[0].number, 0);
    EXPECT_EQ(peer.got[0].data[0], 0);

    TearDown();
    SetUp();
    Open();
    PeerReceiver none;
    Receiver(none);
    line->Deliver({NAK}, 100);
    EXPECT_EQ(Run(1, PROTO_XMODEM), 1);
    // XModem has no end-of-batch block, so with nothing to send the line stays silent.
    EXPECT_TRUE(line->sent.empty());
}

TEST_F(XyModem, UnreadableFileFailsAndTheNextIsSent) {
    Open();
    WriteFile(P("b.bin"), Pattern(10));
    // A directory exists, so it is a different case from the missing name, but it has no data to
    // send.
    fs::create_directories(P("adir"));
    host->send_files = {P("missing.bin"), P("adir"), P("b.bin")};
    PeerReceiver peer;
    Receiver(peer);
    // One start character is enough for the whole run: the two failed files must not use it up.
    line->Deliver({NAK}, 100);
    ASSERT_EQ(Run(1, PROTO_XMODEM), 0);
    EXPECT_EQ(host->Count(HR_FILE_FAILED), 2);
    EXPECT_EQ(host->Count(HR_FILE_DONE), 1);
    EXPECT_TRUE(HasStatus("Error opening file\n"));
}

TEST_F(XyModem, FileThatVanishesBeforeItsDataCancelsTheReceiver) {
    Open();
    WriteFile(P("v.bin"), Pattern(10));
    host->send_files = {P("v.bin")};
    // The file is there when the transfer begins and is removed at the host's first abort query.
    // Later queries find nothing to remove, which fs::remove accepts.
    host->on_request = [&](FakeHost&, const HostEvent& e) {
        if (e.code == HR_QUERY_ABORT) fs::remove(P("v.bin"));
    };
    PeerReceiver peer;
    Receiver(peer);
    line->Deliver({NAK}, 100);
    EXPECT_EQ(Run(1, PROTO_XMODEM), 1);
    EXPECT_TRUE(HasStatus("Error opening file\n"));
    EXPECT_EQ(host->Count(HR_FILE_FAILED), 1);
    // The receiver has already asked for data, so it must be told to stop; otherwise it would wait
    // for blocks that will not come.
    EXPECT_TRUE(EndsWith(line->sent, kCancel));
}

}  // namespace
