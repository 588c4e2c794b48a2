// The ZModem sender against a scripted receiver in simulated time.
#include "tests/zmodem/zpeer.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

using namespace zpeer;

namespace {

// Plays the receiver's half of a session and keeps what arrives. The decoder passes headers and
// data subpackets to OnFrame one by one. A subpacket does not say what it belongs to, so
// `last_header` tells file information from file data, and `write_at` holds the place for the next
// bytes. Tests set `hook`, `start_at` or `zrinit_flags` to change the receiver's behaviour, run
// ZModemSend, and compare `files`, the frames and the host's events.
class ZSend : public ZTest {
protected:
    struct Received {
        Bytes info;
        Bytes data;
    };

    void SetUp() override {
        ZTest::SetUp();
        TransferDirection = 1;
        decoder.on_frame = [this](const Frame& f) { OnFrame(f); };
    }

    // A receiver that takes every file from `start_at`; `hook` sees each
    // frame first and may answer it itself (returning true).
    void OnFrame(const Frame& f) {
        // The hook runs before `last_header` is updated, so for a header it still sees the
        // previous one. If it returns true for a header, `last_header` keeps its old value.
        if (hook && hook(f)) return;
        if (f.header) {
            last_header = f.type;
            switch (f.type) {
            case ZRQINIT:
                Answer(Hex(ZRINIT, Flags(zrinit_flags)));
                break;
            case ZDATA:
                // A new ZDATA moves the write position, so data sent again after a ZRPOS
                // overwrites the earlier copy and is not appended.
                write_at = f.pos();
                break;
            case ZEOF:
                Answer(Hex(ZRINIT, Flags(zrinit_flags)));
                break;
            case ZFIN:
                Answer(Hex(ZFIN, Pos(0)));
                break;
            default:
                break;
            }
            return;
        }
        if (last_header == ZFILE) {
            // The subpacket after a ZFILE opens a new entry, and the ZRPOS accepts the file. An
            // offer that a hook swallows therefore leaves no entry in `files`.
            files.push_back({f.data, {}});
            Answer(Hex(ZRPOS, Pos(start_at)));
        } else if (last_header == ZDATA && !files.empty()) {
            Bytes& d = files.back().data;
            // Grows the buffer but never shrinks it, so going back does not lose what was already
            // received. With a `start_at` of 640 the first 640 bytes are filled with zeros.
            if (d.size() < write_at + f.data.size()) d.resize(write_at + f.data.size());
            std::copy(f.data.begin(), f.data.end(), d.begin() + write_at);
            write_at += static_cast<std::uint32_t>(f.data.size());
        }
    }

    // The pointers lead into decoder.frames, so use them only after the run and before the decoder
    // is replaced.
    std::vector<const Frame*> Subpackets() const {
        std::vector<const Frame*> out;
        for (const auto& f : decoder.frames)
            if (!f.header) out.push_back(&f);
        return out;
    }

    std::string MakeFile(const std::string& name, const Bytes& data) {
        std::string path = dir / name;
        WriteFile(path, data);
        return path;
    }

    TempDir dir;
    std::vector<Received> files;
    std::function<bool(const Frame&)> hook;
    // These flags make 0x23: 32-bit CRC, and receiving while writing to disk, in full duplex.
    BYTE zrinit_flags = CANFC32 | CANOVIO | CANFDX;
    std::uint32_t start_at = 0;
    std::uint32_t write_at = 0;
    // -1 matches no frame type, so a subpacket before the first header is ignored.
    int last_header = -1;
};

TEST_F(ZSend, SendsABatchWhole) {
    const std::size_t sizes[] = {0, 1, 1024, 1025, 3000};
    std::vector<Bytes> contents;
    for (std::size_t n : sizes) {
        contents.push_back(Pattern(n, static_cast<unsigned>(n)));
        host.send_files.push_back(MakeFile("f" + std::to_string(n), contents.back()));
    }
    EXPECT_EQ(ZModemSend(), 0);
    ASSERT_EQ(files.size(), contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(files[i].data, contents[i]) << sizes[i];
    EXPECT_EQ(host.Count(HR_FILE_DONE), 5);
    EXPECT_EQ(host.Count(HR_FILE_FAILED), 0);
    EXPECT_EQ(Bytes(line.sent.begin(), line.sent.begin() + 3), B("rz\r"));
    // Starts one byte in, so the opening "rz" does not find itself.
    EXPECT_EQ(std::search(line.sent.begin() + 1, line.sent.end(), line.sent.begin(), line.sent.begin() + 3),
              line.sent.end())
        << "rz is announced once";
    // Later files follow the receiver's ZRINIT at once.
    EXPECT_EQ(decoder.CountHeaders(ZRQINIT), 1);
    for (const auto& f : decoder.frames) EXPECT_TRUE(f.crc_ok);
    // The run ends with ZFIN and "OO".
    EXPECT_EQ(decoder.HeaderTypes().back(), ZFIN);
    EXPECT_EQ(Bytes(line.sent.end() - 2, line.sent.end()), B("OO"));

    // The 0-byte file: ZDATA 0, one empty ZCRCE subpacket, ZEOF 0. The
    // 1024-byte file: a full ZCRCG subpacket, an empty ZCRCE, ZEOF 1024.
    std::vector<std::pair<int, std::size_t>> shape;  // (type or frame end, position or length)
    for (const auto& f : decoder.frames) {
        if (f.header && (f.type == ZDATA || f.type == ZEOF)) shape.emplace_back(f.type, f.pos());
        if (!f.header) shape.emplace_back(f.end, f.data.size());
    }
    // Looks for the sequence as an unbroken run, so an extra subpacket or header in between makes
    // it fail.
    auto find = [&](std::vector<std::pair<int, std::size_t>> seq) {
        return std::search(shape.begin(), shape.end(), seq.begin(), seq.end()) != shape.end();
    };
    // The letters are the frame ends as sent on the line: 'h' is ZCRCE, the end of the frame, and
    // 'i' is ZCRCG, more to follow. The 1025-byte file gives a full 'i' and then an 'h' with the
    // one byte left over.
    EXPECT_TRUE(find({{ZDATA, 0}, {'h', 0}, {ZEOF, 0}}));
    EXPECT_TRUE(find({{ZDATA, 0}, {'i', 1024}, {'h', 0}, {ZEOF, 1024}}));
    EXPECT_TRUE(find({{ZDATA, 0}, {'i', 1024}, {'h', 1}, {ZEOF, 1025}}));
}

TEST_F(ZSend, FileInformationSubpacket) {
    setenv("TZ", "UTC0", 1);
    tzset();
    const std::string path = MakeFile("report", Pattern(900));
    // A file time of 0 gives the field a known value, the single digit at the end of the expected
    // bytes.
    struct timeval times[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
    host.send_files = {path};
    // The host announces a DOS path in place of the real one. Only the part after the last
    // backslash may reach the receiver, followed by a NUL, the size and the time.
    host.announce_as = {"C:\\DATA\\REPORT.TXT"};
    EXPECT_EQ(ZModemSend(), 0);
    unsetenv("TZ");
    tzset();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].info, Bytes({'R', 'E', 'P', 'O', 'R', 'T', '.', 'T', 'X', 'T', 0, '9', '0', '0', ' ', '0'}));
    // The ZFILE header carries no options; its subpacket ends ZCRCW.
    for (const auto& f : decoder.frames)
        if (f.header && f.type == ZFILE) {
            EXPECT_EQ(f.h, (Header{0, 0, 0, 0}));
        }
    // The ZFILE's information is the first subpacket of the session, and 'k' is ZCRCW, after which
    // the sender waits for an answer.
    EXPECT_EQ(Subpackets()[0]->end, 'k');
}

TEST_F(ZSend, ResumesWhereTheReceiverAsks) {
    const Bytes content = Pattern(3000);
    host.send_files = {MakeFile("resume", content)};
    // 640 is not a multiple of 1024, so the sender must be able to start anywhere and not just at
    // a subpacket boundary.
    start_at = 640;
    EXPECT_EQ(ZModemSend(), 0);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files[0].data.size(), content.size());
    // The comparison leaves out the first 640 bytes, which were not sent and are just the zeros
    // that OnFrame filled in.
    EXPECT_TRUE(std::equal(content.begin() + 640, content.end(), files[0].data.begin() + 640));
    for (const auto& e : host.events)
        if (e.code == HR_PROGRESS) {
            EXPECT_EQ(e.lParam, 640) << "the first report shows the resume offset";
            break;
        }
    for (const auto& f : decoder.frames)
        if (f.header && f.type == ZDATA) {
            EXPECT_EQ(f.pos(), 640u);
            break;
        }
}

TEST_F(ZSend, GoesBackOnZrposInTheStream) {
    const Bytes content = Pattern(10000);
    host.send_files = {MakeFile("middle", content)};
    int subpackets = 0;
    hook = [&](const Frame& f) {
        // The count rises only for file data, because the ZFILE's subpacket fails the test before
        // it. Four subpackets are 4096 bytes, so the sender is well past 1024 when the request
        // arrives.
        if (!f.header && last_header == ZDATA && ++subpackets == 4) {
            Now(Hex(ZRPOS, Pos(1024)));  // the second subpacket came damaged
            // The sender breaks off its frame to go back, so the decoder has to look for a new
            // header and not for another subpacket.
            decoder.ExpectHeader();
        }
        return false;
    };
    EXPECT_EQ(ZModemSend(), 0);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].data, content);
    EXPECT_TRUE(HasStatus("Resending"));
    EXPECT_GE(line.flushes_out, 1) << "queued output is thrown away";
    std::vector<std::uint32_t> zdata;
    for (const auto& f : decoder.frames)
        if (f.header && f.type == ZDATA) zdata.push_back(f.pos());
    // One step back and no more: a request acted on twice would add another 1024.
    EXPECT_EQ(zdata, (std::vector<std::uint32_t>{0, 1024}));
}

TEST_F(ZSend, ReceiverThatNeverAnswersZrqinit) {
    host.send_files = {MakeFile("quiet", Pattern(100))};
    hook = [&](const Frame& f) { return f.header && f.type == ZRQINIT; };
    const auto start = line.now();
    EXPECT_EQ(ZModemSend(), 0);
    EXPECT_EQ(decoder.CountHeaders(ZRQINIT), 7);
    // The first ZRQINIT is not a retry, so seven headers make six reports.
    EXPECT_EQ(host.Count(HR_RETRY), 6);
    EXPECT_GE(line.now() - start, 60000u);
    const auto types = decoder.HeaderTypes();
    ASSERT_GE(types.size(), 8u);
    // Index 7 is the header right after the seven ZRQINITs.
    EXPECT_EQ(types[7], ZFILE) << "the file is offered all the same";
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].data, Pattern(100));
}

TEST_F(ZSend, ZackAtEndOfFileRepeatsZeof) {
    host.send_files = {MakeFile("ack", Pattern(10))};
    bool acked = false;
    hook = [&](const Frame& f) {
        if (f.header && f.type == ZEOF && !acked) {
            acked = true;
            Answer(Hex(ZACK, Pos(10)));
            return true;
        }
        return false;
    };
    EXPECT_EQ(ZModemSend(), 0);
    // The ZACK does not finish the file. The second ZEOF passes the hook and gets the ZRINIT that
    // does.
    EXPECT_EQ(decoder.CountHeaders(ZEOF), 2);
}

TEST_F(ZSend, NineTimeoutsInOneWaitFail) {
    host.send_files = {MakeFile("silent", Pattern(10))};
    // The data arrives in full; only the ZEOF stays unanswered. That puts the nine timeouts into a
    // single wait, and a file that was sent but not confirmed is not reported as done.
    hook = [&](const Frame& f) { return f.header && f.type == ZEOF; };
    EXPECT_EQ(ZModemSend(), -1);
    EXPECT_EQ(CountStatus("Timeout"), 9);
    const auto statuses = host.Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "Error");
    EXPECT_EQ(host.Count(HR_FILE_DONE), 0);
}

TEST_F(ZSend, NothingToSend) {
    hook = [&](const Frame&) { return true; };  // a silent line
    const auto start = line.now();
    EXPECT_EQ(ZModemSend(), -1);
    // The closing ZFIN gets no reply either, so the sender has to sit out at least one wait before
    // it ends.
    EXPECT_GE(line.now() - start, 10000u);
    ASSERT_GE(line.sent.size(), 3u);
    // With no file in the list there is no reason to start the other side's receiver, so the "rz"
    // line must be missing.
    EXPECT_NE(Bytes(line.sent.begin(), line.sent.begin() + 3), B("rz\r"));
    EXPECT_EQ(decoder.HeaderTypes(), (std::vector<int>{ZFIN}));
}

TEST_F(ZSend, FilesThatDoNotGoAreReportedFailed) {
    struct Case {
        const char* what;
        int answer;  // to ZFILE; -1: silence
    };
    const Case cases[] = {{"skipped", ZSKIP}, {"no answer", -1}, {"aborted", ZABORT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZResetState();
        host.events.clear();
        host.send_files.push_back(MakeFile("a", Pattern(10)));
        host.send_files.push_back(MakeFile("b", Pattern(20)));
        files.clear();
        int offers = 0;
        hook = [&](const Frame& f) {
            // Only the first offer of each pass gets the special answer; later ones go to OnFrame
            // and are accepted. If the sender offered "a" again, its 10 bytes would turn up in
            // `files` and the checks below would fail.
            if (!f.header && last_header == ZFILE && ++offers == 1) {
                if (c.answer >= 0) Answer(Hex(c.answer, Pos(0)));
                return true;
            }
            return false;
        };
        // One file got through, so the run returns 0 although the other is reported failed.
        EXPECT_EQ(ZModemSend(), 0);
        EXPECT_EQ(host.Count(HR_FILE_FAILED), 1);
        EXPECT_EQ(host.Count(HR_FILE_DONE), 1);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].data, Pattern(20));
    }
}

TEST_F(ZSend, UnreadableAndHugeFilesAreRefusedBeforeAnythingIsSent) {
    const std::string huge = dir / "huge";
    {
        // Creates the empty file, and the inner block closes it before truncate sets its length by
        // path.
        std::ofstream f(huge, std::ios::binary);
    }
    // 0x100000000 is 4294967296, the first size that a 32-bit ZModem position cannot hold.
    ASSERT_EQ(truncate(huge.c_str(), 0x100000000LL), 0);  // sparse, 4 GiB
    host.send_files = {dir / "missing", huge};
    hook = [&](const Frame&) { return true; };
    EXPECT_EQ(ZModemSend(), -1);
    EXPECT_TRUE(HasStatus("Error opening file\n"));
    EXPECT_TRUE(HasStatus("File too large for ZModem (4 GB or more)"));
    EXPECT_EQ(host.Count(HR_FILE_FAILED), 2);
    EXPECT_EQ(decoder.HeaderTypes(), (std::vector<int>{ZFIN})) << "no ZRQINIT, no ZFILE";
}

TEST_F(ZSend, ReceiverCancelStopsTheSender) {
    host.send_files = {MakeFile("big", Pattern(200000))};
    int subpackets = 0;
    hook = [&](const Frame& f) {
        // Eight CAN characters, more than the five that make a cancel, arrive while data is still
        // going out.
        if (!f.header && last_header == ZDATA && ++subpackets == 3) Now(Bytes(8, 0x18));
        return false;
    };
    EXPECT_EQ(ZModemSend(), -1);
    // The whole file would take 196 subpackets. Stopping before the tenth shows that the sender
    // looks at the return channel while it streams, not just at the end.
    EXPECT_LT(subpackets, 10);
    EXPECT_EQ(host.Count(HR_FILE_DONE), 0);
}

TEST_F(ZSend, UserCancelSendsTheCancelSequence) {
    host.send_files = {MakeFile("big", Pattern(200000))};
    host.on_request = [](wendaris::test::FakeHost&, const wendaris::test::HostEvent& e) {
        // The flag is raised from inside a progress report, so the cancel falls in the middle of
        // the data.
        if (e.code == HR_PROGRESS && e.lParam >= 4096) UserCancelled = 1;
    };
    EXPECT_EQ(ZModemSend(), -1);
    EXPECT_TRUE(SentCancel());
    EXPECT_EQ(host.Count(HR_FILE_DONE), 0);
}

TEST_F(ZSend, ReceiverFlagsChooseCrcAndEscaping) {
    struct Case {
        BYTE flags;
        char format;
        bool escaped;
    };
    // 0x23 includes CANFC32 (0x20), so the headers use format 'C' with a 32-bit CRC. 0x03 lacks
    // it, which leaves 'A' with 16 bits. 0x63 adds 0x40, the request to escape control characters.
    const Case cases[] = {{0x23, 'C', false}, {0x03, 'A', false}, {0x63, 'C', true}};
    Bytes content(512);
    // The 512 bytes run through the values 0 to 255 twice, so each control character occurs in the
    // data.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<BYTE>(i);
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.flags));
        ZResetState();
        // The count of control characters below covers all of line.sent, so bytes from the
        // previous case must not be left in it.
        line.sent.clear();
        decoder = Decoder();
        decoder.on_frame = [this](const Frame& f) { OnFrame(f); };
        files.clear();
        host.send_files.push_back(MakeFile("flags", content));
        zrinit_flags = c.flags;
        EXPECT_EQ(ZModemSend(), 0);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].data, content);
        for (const auto& f : decoder.frames) {
            EXPECT_TRUE(f.crc_ok);
            if (f.header && f.type == ZDATA) {
                EXPECT_EQ(f.format, c.format);
            }
        }
        // After the ZRINIT, control characters other than ZDLE, XON (after
        // hex headers) and the NULs before ZDATA travel only escaped.
        const auto ctrl = std::count_if(line.sent.begin(), line.sent.end(), [](BYTE b) {
            // Bits 5 and 6 are both clear for 0x00-0x1f and 0x80-0x9f, the control characters with
            // and without the high bit. An escaped 0x01 travels as ZDLE and 0x41 and is not
            // counted; a bare one is. CR and 0x8a are left out because they end the hex headers.
            return (b & 0x60) == 0 && b != 0x18 && b != 0x11 && b != 0 && b != 0x0d && b != 0x8a;
        });
        if (c.escaped) {
            EXPECT_EQ(ctrl, 0);
        } else {
            EXPECT_GT(ctrl, 0);
        }
    }
}

TEST_F(ZSend, FinishIsOfferedALimitedNumberOfTimes) {
    host.send_files = {MakeFile("fin", Pattern(10))};
    hook = [&](const Frame& f) {
        if (f.header && f.type == ZFIN) {
            Answer(Hex(ZRINIT, Flags(zrinit_flags)));  // never the ZFIN it waits for
            return true;
        }
        return false;
    };
    EXPECT_EQ(ZModemSend(), 0);
    // After ten ZFINs the sender gives up. The file was confirmed before that, so the run still
    // counts as a success.
    EXPECT_EQ(decoder.CountHeaders(ZFIN), 10);
    EXPECT_EQ(host.Count(HR_FILE_DONE), 1);
}

TEST_F(ZSend, DamagedAnswerIsAskedForAgain) {
    host.send_files = {MakeFile("damaged", Pattern(10))};
    bool damaged = false;
    hook = [&](const Frame& f) {
        if (f.header && f.type == ZEOF && !damaged) {
            damaged = true;
            Bytes out = Hex(ZRINIT, Flags(zrinit_flags));
            // Index 6 is the first digit after the two pads, ZDLE, 'B' and the two type digits. It
            // belongs to the flags, so the type still reads as ZRINIT and only the CRC gives the
            // damage away.
            out[6] = out[6] == '0' ? '1' : '0';  // a flipped hex digit
            Answer(out);
            return true;
        }
        if (f.header && f.type == ZNAK) {
            Answer(Hex(ZRINIT, Flags(zrinit_flags)));
            return true;
        }
        return false;
    };
    EXPECT_EQ(ZModemSend(), 0);
    EXPECT_TRUE(HasStatus("CRC Error"));
    // One ZNAK is enough, because the hook answers it with the same header undamaged.
    EXPECT_EQ(decoder.CountHeaders(ZNAK), 1);
    EXPECT_EQ(host.Count(HR_FILE_DONE), 1);
}

// Two ZRPOS close together: the header read takes the first and the start
// of the second from the port; the look at the reverse channel must go on
// with what was taken, not with the bytes behind it.
TEST_F(ZSend, HeaderSplitBetweenReadAheadAndPort) {
    line.SetRate(115200);
    const Bytes content = Pattern(10000);
    host.send_files = {MakeFile("split", content)};
    int subpackets = 0;
    hook = [&](const Frame& f) {
        if (!f.header && last_header == ZDATA && ++subpackets == 4) {
            Bytes first = Hex(ZRPOS, Pos(1024));
            const Bytes second = Hex(ZRPOS, Pos(2048));
            // The first 8 bytes of the second header arrive together with the whole first one; the
            // rest follows 2 ticks later. A read can therefore end with half a header in hand.
            first.insert(first.end(), second.begin(), second.begin() + 8);
            Now(first);
            line.DeliverAt(line.now() + 2, Bytes(second.begin() + 8, second.end()));
            decoder.ExpectHeader();
        }
        return false;
    };
    EXPECT_EQ(ZModemSend(), 0);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].data, content);
    EXPECT_FALSE(HasStatus("Timeout"));
    std::vector<std::uint32_t> zdata;
    for (const auto& f : decoder.frames)
        if (f.header && f.type == ZDATA) zdata.push_back(f.pos());
    // The later request wins: the sender goes from 0 straight to 2048 and sends no ZDATA for 1024.
    // The file is still whole because the first four subpackets had been stored.
    EXPECT_EQ(zdata, (std::vector<std::uint32_t>{0, 2048}));
}

// A ZRPOS in answer to ZEOF (the end of the file came damaged): the data
// goes out again at once, without waiting for another header.
TEST_F(ZSend, ZrposAtEndOfFileResendsAtOnce) {
    const Bytes content = Pattern(5000);
    host.send_files = {MakeFile("end", content)};
    bool asked = false;
    hook = [&](const Frame& f) {
        if (f.header && f.type == ZEOF && !asked) {
            asked = true;
            // 4096 is the start of the fifth and last subpacket, so just 904 bytes have to be sent
            // again.
            Answer(Hex(ZRPOS, Pos(4096)));
            return true;
        }
        return false;
    };
    const auto start = line.now();
    EXPECT_EQ(ZModemSend(), 0);
    // A sender that waited for one more header before sending again would run into a timeout; the
    // limit on time and the check for "Timeout" both catch that.
    EXPECT_LT(line.now() - start, 5000u);
    EXPECT_FALSE(HasStatus("Timeout"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].data, content);
    EXPECT_EQ(decoder.CountHeaders(ZEOF), 2);
}

}  // namespace
