// The ZModem receiver against a scripted sender in simulated time.
#include "tests/zmodem/zpeer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

using namespace zpeer;

namespace {

// Builds the payload of a ZFILE subpacket: the name, a NUL, then the fields as text. Info("esc",
// "2000 0") gives e, s, c, 0 and then "2000 0", with no NUL at the end. The NUL also lets a test
// read the name back from the bytes as a C string.
Bytes Info(const std::string& name, const std::string& fields) {
    Bytes out = B(name);
    out.push_back(0);
    Append(out, B(fields));
    return out;
}

// ZDATA at `from`, the data in subpackets, ZEOF.
Bytes DataStream(const Bytes& content, std::uint32_t from, std::size_t chunk = 1024, bool eof = true) {
    // The position must not lie beyond the end of `content`, because content.size() - at is
    // unsigned and would wrap. A position equal to the size is fine and gives one empty subpacket.
    Bytes out = Bin(ZDATA, Pos(from));
    std::size_t at = from;
    // The body runs before the test, so a 0-byte file still sends one empty subpacket to close its
    // ZDATA frame.
    do {
        const std::size_t n = std::min(chunk, content.size() - at);
        // The subpacket that reaches the end closes the frame with ZCRCE; those before it end
        // ZCRCG, which announces more data. 3000 bytes from 0 go out as 1024 and 1024 with ZCRCG,
        // then 952 with ZCRCE.
        const bool last = at + n >= content.size();
        Append(out, Sub(std::span<const BYTE>(content.data() + at, n), last ? ZCRCE : ZCRCG));
        at += n;
    } while (at < content.size());
    // ZEOF carries the full file size, not the number of bytes sent here, so a stream resumed at
    // 3000 of 8000 still ends with ZEOF 8000.
    if (eof) Append(out, Bin(ZEOF, Pos(static_cast<std::uint32_t>(content.size()))));
    return out;
}

// Plays the sender's half of a session. Each header that the decoder finds in the receiver's
// output reaches OnFrame, which answers as a sender would: ZRINIT brings the next offer or ZFIN,
// ZRPOS brings data from the position asked for, ZFIN brings "OO". A test fills `offers`, sets
// `hook` where the sender should misbehave, runs ZModemReceive, then looks at the files, the
// host's events and the recorded frames.
class ZReceive : public ZTest {
protected:
    struct Offer {
        Bytes info;
        Bytes data;
    };

    void SetUp() override {
        ZTest::SetUp();
        TransferDirection = 2;
        // Fixes the time zone, so that expected file times do not depend on the machine that runs
        // the test. The C library takes up a changed TZ in tzset.
        setenv("TZ", "UTC0", 1);
        tzset();
        old_cwd = std::filesystem::current_path();
        // The tests expect received files in the temporary directory, so the process works from
        // there. The working directory belongs to the whole process, which is why TearDown has to
        // put it back.
        std::filesystem::current_path(dir.path());
        decoder.on_frame = [this](const Frame& f) { OnFrame(f); };
    }
    void TearDown() override {
        std::filesystem::current_path(old_cwd);
        unsetenv("TZ");
        tzset();
        ZTest::TearDown();
    }

    // A sender that offers `offers` one after another.
    void OnFrame(const Frame& f) {
        // A hook that returns true has dealt with the frame. One that returns false lets the
        // script below answer too, even if the hook has already sent something itself.
        if (hook && hook(f)) return;
        if (!f.header) return;
        switch (f.type) {
        case ZRINIT:
            if (next < offers.size()) {
                // `current` stays on the offered file while `next` moves on, so that a later ZRPOS
                // is served from the right data. Each ZRINIT that gets here uses up an offer,
                // whether or not the previous file was taken.
                current = next++;
                Bytes out = Bin(ZFILE, Pos(0));
                Append(out, Sub(offers[current].info, ZCRCW));
                Answer(out);
            } else {
                Answer(Bin(ZFIN, Pos(0)));
            }
            break;
        case ZRPOS:
            // The data starts wherever the receiver asks, so resuming and repeating after an error
            // need no script of their own.
            Answer(DataStream(offers[current].data, f.pos()));
            break;
        case ZFIN:
            Answer(B("OO"));
            break;
        default:
            break;
        }
    }

    // Collects the positions of the headers of one type in the order they were decoded. Tests
    // compare the whole list, which checks the number of requests as well as their offsets.
    std::vector<std::uint32_t> Positions(int type) const {
        std::vector<std::uint32_t> out;
        for (const auto& f : decoder.frames)
            if (f.header && f.type == type) out.push_back(f.pos());
        return out;
    }

    TempDir dir;
    std::filesystem::path old_cwd;
    std::vector<Offer> offers;
    std::size_t next = 0, current = 0;
    std::function<bool(const Frame&)> hook;
};

TEST_F(ZReceive, ReceivesABatchAndStampsTimes) {
    // The sizes lie around the 1024-byte subpacket: empty, a single byte, exactly one full
    // subpacket, one byte more, and several subpackets.
    const std::size_t sizes[] = {0, 1, 1024, 1025, 5000};
    for (std::size_t n : sizes)
        offers.push_back({Info("f" + std::to_string(n), std::to_string(n) + " 5725102350 100644 0 3 7"),
                          Pattern(n, static_cast<unsigned>(n))});
    EXPECT_EQ(ZModemReceive(), 0);
    for (const auto& o : offers) {
        const std::string name(reinterpret_cast<const char*>(o.info.data()));
        EXPECT_EQ(ReadFile(dir / name), o.data) << name;
        struct stat st {};
        ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
        // The time field is octal seconds since 1970: 5725102350 in base 8 is 794068200 in
        // decimal.
        EXPECT_EQ(st.st_mtime, 794068200) << "14:30:00 on 1 March 1995";
    }
    EXPECT_EQ(host.Count(HR_FILE_DONE), 5);
    EXPECT_EQ(host.Count(HR_FILE_FAILED), 0);
    // The first thing on the line is the invitation, byte for byte.
    EXPECT_EQ(Bytes(line.sent.begin(), line.sent.begin() + 21),
              B(std::string_view("**\x18" "B0100000023be50\r\x8a\x11", 21)));
    // Every header the receiver sends is a hex header.
    for (const auto& f : decoder.frames) {
        EXPECT_EQ(f.format, 'B');
        EXPECT_TRUE(f.crc_ok);
    }
    for (const auto& e : host.events)
        if (e.code == HR_FILE_TIME) {
            EXPECT_EQ(e.lParam, 794068200);
        }
}

TEST_F(ZReceive, NameWithoutInformation) {
    // The payload is the bare name, without the NUL and the fields that Info would add. The stored
    // name has underscores for the slashes and loses the final dot.
    offers.push_back({B("sub/dir/name."), Pattern(100)});
    const auto before = std::time(nullptr);
    EXPECT_EQ(ZModemReceive(), 0);
    EXPECT_EQ(ReadFile(dir / "sub_dir_name"), Pattern(100));
    EXPECT_EQ(host.Count(HR_FILE_SIZE), 0) << "the size is unknown and not shown";
    struct stat st {};
    ASSERT_EQ(stat((dir / "sub_dir_name").c_str(), &st), 0);
    // The few seconds of tolerance cover the time between taking `before` and stamping the file.
    EXPECT_LE(std::abs(st.st_mtime - before), 3) << "stamped with the current time";
    // Without this flag the test would also pass if the event never came, since the check sits
    // inside the loop.
    bool timeReported = false;
    for (const auto& e : host.events)
        if (e.code == HR_FILE_TIME) {
            timeReported = true;
            EXPECT_LE(std::abs(static_cast<long>(e.lParam) - before), 3);
        }
    EXPECT_TRUE(timeReported);
}

TEST_F(ZReceive, SendersPathNeverLeavesTheDirectory) {
    offers.push_back({Info("../evil/x.bin", "10 0"), Pattern(10)});
    EXPECT_EQ(ZModemReceive(), 0);
    bool announced = false;
    for (const auto& e : host.events)
        if (e.code == HR_FILE_NAMES) {
            announced = true;
            EXPECT_EQ(e.nameA, "../evil/x.bin") << "the host hears the sender's text";
            EXPECT_EQ(e.nameB, "x.bin");
        }
    EXPECT_TRUE(announced);
    EXPECT_EQ(ReadFile(dir / "x.bin"), Pattern(10));
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "evil"));
    // A file time of 0 leaves the stamp to the file system.
    struct stat st {};
    ASSERT_EQ(stat((dir / "x.bin").c_str(), &st), 0);
    // The limit is a moment in September 2001. A stamp made from the field's 0 would be 1970 and
    // fail here.
    EXPECT_GT(st.st_mtime, 1000000000);
}

TEST_F(ZReceive, HostSkipsAFile) {
    offers.push_back({Info("skipped", "10 0"), Pattern(10)});
    host.answers[HR_QUERY_SKIP] = 1;
    hook = [&](const Frame& f) {
        if (f.header && f.type == ZSKIP) next = offers.size();
        return false;
    };
    EXPECT_EQ(ZModemReceive(), 0);
    EXPECT_EQ(decoder.CountHeaders(ZSKIP), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "skipped"));
    // A file the host declines counts as failed, yet the run as a whole still returns 0.
    EXPECT_EQ(host.Count(HR_FILE_FAILED), 1);
    // Nothing answers the ZSKIP, because OnFrame has no case for it. The second ZRINIT therefore
    // comes from the receiver unprompted, and it finds no offers left and gets ZFIN.
    EXPECT_EQ(decoder.CountHeaders(ZRINIT), 2) << "invites again after the skip";
}

TEST_F(ZReceive, ResumesAnExistingFile) {
    const Bytes content = Pattern(8000);
    // The first 3000 bytes already match the offered content, so the sender has only the last 5000
    // to deliver.
    WriteFile(dir / "partial", Bytes(content.begin(), content.begin() + 3000));
    offers.push_back({Info("partial", "8000 0"), content});
    host.answers[HR_QUERY_RESUME] = 1;
    EXPECT_EQ(ZModemReceive(), 0);
    EXPECT_EQ(Positions(ZRPOS), (std::vector<std::uint32_t>{3000}));
    EXPECT_TRUE(HasStatus("Resuming at offset 3000"));
    // Comparing the whole file shows both that the old 3000 bytes were kept and that the new data
    // was joined on at the right place.
    EXPECT_EQ(ReadFile(dir / "partial"), content);
}

TEST_F(ZReceive, WrongPositionsAreNotTaken) {
    const Bytes content = Pattern(3000);
    offers.push_back({Info("pos", "3000 0"), content});
    int rpos = 0;
    hook = [&](const Frame& f) {
        if (f.header && f.type == ZRINIT && next == 0) {
            // First an attention string, then the offer.
            Bytes out = Bin(ZSINIT, Flags(0));
            Append(out, Sub(B("AT"), ZCRCW));
            Answer(out);
            next = 0;
            // Returning false lets OnFrame answer the same ZRINIT with the ZFILE, so the offer
            // follows directly behind the attention string. That also moves `next` to 1, which
            // keeps this branch from running again.
            return false;
        }
        // The increment happens for each ZRPOS that gets here, and the next condition relies on
        // it: the second request makes `rpos` 2, fails this test and falls through.
        if (f.header && f.type == ZRPOS && ++rpos == 1) {
            Answer(DataStream(content, 100));  // ZDATA at the wrong place
            return true;
        }
        if (f.header && f.type == ZRPOS && rpos == 2) {
            // A ZEOF at the wrong position is ignored without a word.
            Bytes out = DataStream(content, 0, 1024, false);
            Append(out, Bin(ZEOF, Pos(2999)));
            Answer(out);
            Answer(Bin(ZEOF, Pos(3000)), 2000);
            return true;
        }
        return false;
    };
    EXPECT_EQ(ZModemReceive(), 0);
    // The first 0 is the normal request, the second the reply to data at 100. A third entry would
    // mean that the ZEOF at 2999 had also been answered.
    EXPECT_EQ(Positions(ZRPOS), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(ReadFile(dir / "pos"), content);
    // The attention string went out before the second ZRPOS.
    const Bytes rpos0 = Hex(ZRPOS, Pos(0));
    auto second = std::search(line.sent.begin() + 1, line.sent.end(), rpos0.begin(), rpos0.end());
    // Starting one byte past the first match keeps the search from finding the same ZRPOS again.
    second = std::search(second + 1, line.sent.end(), rpos0.begin(), rpos0.end());
    ASSERT_NE(second, line.sent.end());
    EXPECT_EQ(Bytes(second - 2, second), B("AT"));
}

TEST_F(ZReceive, ZsinitWithControlEscaping) {
    const Bytes content = Pattern(2000);
    offers.push_back({Info("esc", "2000 0"), content});
    hook = [&](const Frame& f) {
        // Sends the ZSINIT until a ZACK has been seen. The offer is held back, so escaping is
        // agreed before the file starts.
        if (f.header && f.type == ZRINIT && next == 0 && decoder.CountHeaders(ZACK) == 0) {
            Bytes out = Bin(ZSINIT, Flags(TESCCTL));
            Append(out, Sub(B("X"), ZCRCW));
            Answer(out);
            return true;
        }
        if (f.header && f.type == ZACK && next == 0) {
            EXPECT_EQ(f.pos(), 1u);
            // A sender is free to offer now.
            Bytes out = Bin(ZFILE, Pos(0));
            Append(out, Sub(offers[0].info, ZCRCW));
            // The hook makes the offer itself, so it must keep `current` and `next` in step with
            // OnFrame. Otherwise the ZRINIT after the file would offer it a second time.
            current = next++;
            Answer(out);
            return true;
        }
        if (f.header && f.type == ZRPOS) {
            // Line noise: bare control characters, which must be dropped now.
            Bytes stream = DataStream(content, f.pos());
            Bytes noisy;
            for (std::size_t i = 0; i < stream.size(); ++i) {
                noisy.push_back(stream[i]);
                // The stray 0x01 bytes come after offsets 97, 194 and so on, which leaves the
                // ZDATA header intact. If one were kept as data, the CRC or the content would no
                // longer match.
                if (i > 40 && i % 97 == 0) noisy.push_back(0x01);
            }
            Answer(noisy);
            return true;
        }
        return false;
    };
    EXPECT_EQ(ZModemReceive(), 0);
    // The flag from the sender's ZSINIT has to end up in the receiver's global setting.
    EXPECT_EQ(EscapeControls, TESCCTL);
    EXPECT_EQ(ReadFile(dir / "esc"), content);
}

TEST_F(ZReceive, DamagedSubpacketIsAskedForAgain) {
    const Bytes content = Pattern(5000);
    offers.push_back({Info("damaged", "5000 0"), content});
    int rpos = 0;
    hook = [&](const Frame& f) {
        if (f.header && f.type == ZRPOS && ++rpos == 1) {
            Bytes out = DataStream(content, 0);
            out[out.size() / 2] ^= 0x01;  // somewhere in the third subpacket
            Answer(out);
            return true;
        }
        return false;
    };
    EXPECT_EQ(ZModemReceive(), 0);
    const auto positions = Positions(ZRPOS);
    ASSERT_EQ(positions.size(), 2u);
    // The receiver goes back to the end of the last good subpacket. With damage in the third that
    // is 2048; the checks accept a nonzero multiple of 1024, so what arrived before the damage is
    // not asked for again.
    EXPECT_EQ(positions[1] % 1024, 0u);
    EXPECT_GT(positions[1], 0u);
    EXPECT_TRUE(HasStatus("Bad CRC"));
    EXPECT_EQ(ReadFile(dir / "damaged"), content);
}

TEST_F(ZReceive, ZfreecntIsUnlimited) {
    hook = [&](const Frame& f) {
        if (f.header && f.type == ZRINIT) {
            Answer(Bin(ZFREECNT, Pos(0)));
            return true;
        }
        if (f.header && f.type == ZACK) {
            Answer(Bin(ZFIN, Pos(0)));
            return true;
        }
        return false;
    };
    EXPECT_EQ(ZModemReceive(), 0);
    // The ZACK's position field carries the free space, and the largest 32-bit value stands for no
    // limit.
    EXPECT_EQ(Positions(ZACK), (std::vector<std::uint32_t>{0xFFFFFFFFu}));
}

TEST_F(ZReceive, ZcommandIsNeverRun) {
    // Both halves of the command would create this file, so its absence shows that neither ran.
    const std::string marker = dir / "ran";
    for (int finish = 0; finish <= 1; ++finish) {
        SCOPED_TRACE(finish ? "sender finishes" : "sender stays silent");
        // Two sessions run in one test, so the protocol state, the decoder and the events start
        // afresh. A new Decoder has no callback, which is why on_frame is set again.
        ZResetState();
        decoder = Decoder();
        decoder.on_frame = [this](const Frame& f) { OnFrame(f); };
        host.events.clear();
        hook = [&](const Frame& f) {
            if (f.header && f.type == ZRINIT) {
                Bytes out = Bin(ZCOMMAND, Flags(0));
                Append(out, Sub("touch " + marker + "; echo x > " + marker, ZCRCW));
                Answer(out);
                return true;
            }
            if (f.header && f.type == ZCOMPL && finish) Answer(Bin(ZFIN, Pos(0)));
            // Other frames are swallowed, so the receiver's closing ZFIN gets no "OO" and it must
            // end without one.
            return true;
        };
        EXPECT_EQ(ZModemReceive(), 0);
        // A ZFIN after the first ZCOMPL ends the exchange. Without it the receiver repeats ZCOMPL
        // up to 20 in all and then finishes by itself.
        EXPECT_EQ(decoder.CountHeaders(ZCOMPL), finish ? 1 : 20);
        EXPECT_EQ(decoder.HeaderTypes().back(), ZFIN);
        EXPECT_FALSE(std::filesystem::exists(marker));
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing was created";
        EXPECT_EQ(host.Count(HR_FILE_NAMES), 0);
    }
}

TEST_F(ZReceive, FifteenUnansweredInvitations) {
    hook = [](const Frame&) { return true; };
    const auto start = line.now();
    EXPECT_EQ(ZModemReceive(), 0);
    EXPECT_EQ(decoder.CountHeaders(ZRINIT), 15);
    // Fifteen invitations over at least 150000 ticks of the simulated clock come to 10000 for each
    // wait. No file was under way, so giving up still returns 0.
    EXPECT_GE(line.now() - start, 150000u);
    EXPECT_EQ(host.Count(HR_FILE_DONE) + host.Count(HR_FILE_FAILED), 0);
}

TEST_F(ZReceive, FullDiskFailsTheRun) {
    struct Case {
        const char* what;
        std::size_t size;
    };
    // A big file fails in a write; a small one when it is flushed at ZEOF.
    const Case cases[] = {{"in a write", 200000}, {"at the close", 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZResetState();
        UserCancelled = 0;
        decoder = Decoder();
        decoder.on_frame = [this](const Frame& f) { OnFrame(f); };
        line.sent.clear();
        host.events.clear();
        // The list is replaced and `next` goes back to 0, so that the second case offers its own
        // file and not ZFIN.
        offers = {{Info("full", std::to_string(c.size) + " 0"), Pattern(c.size)}};
        next = 0;
        // Linux's /dev/full opens normally and fails writes for lack of space, so the error shows
        // up after the transfer has started.
        host.store_as = [](const std::string&) { return std::string("/dev/full"); };
        EXPECT_EQ(ZModemReceive(), -1);
        EXPECT_TRUE(HasStatus("Error writing file"));
        EXPECT_TRUE(SentCancel());
        EXPECT_EQ(host.Count(HR_FILE_DONE), 0);
        EXPECT_EQ(host.Count(HR_FILE_FAILED), 1);
        // Only the big file can show an early stop. The 10 bytes may all be counted as progress
        // before the flush reports the error.
        if (c.size > 100000) {
            LPARAM progress = 0;
            for (const auto& e : host.events)
                if (e.code == HR_PROGRESS) progress = e.lParam;
            EXPECT_LT(progress, static_cast<LPARAM>(c.size)) << "the first failed write stops the run";
        }
    }
}

TEST_F(ZReceive, CancelInTheMiddleKeepsThePartialFile) {
    struct Case {
        const char* what;
        bool bySender;
    };
    const Case cases[] = {{"sender cancels", true}, {"user cancels", false}};
    const Bytes content = Pattern(100000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZResetState();
        UserCancelled = 0;
        decoder = Decoder();
        decoder.on_frame = [this](const Frame& f) { OnFrame(f); };
        line.sent.clear();
        host.events.clear();
        offers = {{Info("cancelled", "100000 0"), content}};
        next = 0;
        hook = [&](const Frame& f) {
            if (f.header && f.type == ZRPOS) {
                Bytes out = DataStream(content, 0, 1024, false);
                // Half of the stream is a little over 50000 bytes, and no ZEOF follows. The file
                // is therefore unfinished in both cases, and the user's cancel at 20000 falls
                // within what is delivered.
                out.resize(out.size() / 2);
                // ZModem takes a run of five CAN characters (0x18) as a cancel, so eight are
                // enough.
                if (c.bySender) Append(out, Bytes(8, 0x18));
                Answer(out);
                return true;
            }
            return false;
        };
        host.on_request = [&](wendaris::test::FakeHost&, const wendaris::test::HostEvent& e) {
            if (!c.bySender && e.code == HR_PROGRESS && e.lParam >= 20000) UserCancelled = 1;
        };
        const auto start = line.now();
        EXPECT_EQ(ZModemReceive(), -1);
        // The run has to stop on the cancel itself, not after a long series of timeouts.
        EXPECT_LT(line.now() - start, 15000u);
        EXPECT_TRUE(SentCancel());
        EXPECT_EQ(host.Count(HR_FILE_FAILED), 1);
        const Bytes got = ReadFile(dir / "cancelled");
        EXPECT_GT(got.size(), 0u);
        // What was kept must be a true beginning of the content, since a later resume would build
        // on it.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin()));
        // The callback refers to `c`, which is gone after this pass of the loop.
        host.on_request = nullptr;
    }
}

TEST_F(ZReceive, SilentSenderAfterTheOfferFails) {
    offers.push_back({Info("silent", "10 0"), Pattern(10)});
    hook = [&](const Frame& f) { return f.header && f.type == ZRPOS; };
    EXPECT_EQ(ZModemReceive(), -1) << "a file that never came is a failed run";
    // One request and twenty repeats, after which the receiver gives up.
    EXPECT_EQ(decoder.CountHeaders(ZRPOS), 21);
    EXPECT_EQ(host.Count(HR_FILE_FAILED), 1);
}

TEST_F(ZReceive, DamagedHeaderIsAskedForAgain) {
    const Bytes content = Pattern(3000);
    offers.push_back({Info("garbled", "3000 0"), content});
    int rpos = 0;
    hook = [&](const Frame& f) {
        if (f.header && f.type == ZRPOS && ++rpos == 1) {
            Bytes out = DataStream(content, f.pos());
            // The flipped bit breaks the header's CRC, so the position in it cannot be used. The
            // receiver has to ask again, and the data behind the bad header must not reach the
            // file.
            out[4] ^= 0x02;  // a bit flip in the ZDATA header
            Answer(out);
            return true;
        }
        return false;
    };
    EXPECT_EQ(ZModemReceive(), 0);
    EXPECT_TRUE(HasStatus("Bad CRC"));
    EXPECT_EQ(decoder.CountHeaders(ZRPOS), 2);
    EXPECT_EQ(ReadFile(dir / "garbled"), content);
    EXPECT_EQ(host.Count(HR_FILE_DONE), 1);
}

// A sender at the end of a fast link answers a ZRPOS at once: the answer
// must not be thrown away with what was in flight before it.
TEST_F(ZReceive, ImmediateAnswerToZrposIsKept) {
    const Bytes content = Pattern(3000);
    offers.push_back({Info("fast", "3000 0"), content});
    hook = [&](const Frame& f) {
        if (f.header && f.type == ZRPOS) {
            Now(DataStream(content, f.pos()));
            return true;
        }
        return false;
    };
    EXPECT_EQ(ZModemReceive(), 0);
    // A dropped answer would show up here as a second ZRPOS after a timeout, even though the file
    // would still arrive whole.
    EXPECT_EQ(decoder.CountHeaders(ZRPOS), 1);
    EXPECT_EQ(ReadFile(dir / "fast"), content);
}

TEST_F(ZReceive, TakesSubpacketsOfEightKilobytes) {
    const Bytes content = Pattern(20000);
    offers.push_back({Info("eight", "20000 0"), content});
    hook = [&](const Frame& f) {
        if (f.header && f.type == ZRPOS) {
            // The 20000 bytes go out as 8192, 8192 and 3616, well above the 1024 that DataStream
            // uses by default.
            Answer(DataStream(content, f.pos(), 8192));
            return true;
        }
        return false;
    };
    EXPECT_EQ(ZModemReceive(), 0);
    EXPECT_EQ(ReadFile(dir / "eight"), content);
    EXPECT_FALSE(HasStatus("Data subpacket too long"));
}

TEST_F(ZReceive, UnopenableDestinationIsSkipped) {
    offers.push_back({Info("nowhere", "10 0"), Pattern(10)});
    // The directory does not exist, so opening fails before data is requested. Unlike a full disk,
    // this costs one file and the run still returns 0.
    host.store_as = [](const std::string&) { return std::string("/nonexistent-dir/nowhere"); };
    hook = [&](const Frame& f) {
        if (f.header && f.type == ZSKIP) next = offers.size();
        return false;
    };
    EXPECT_EQ(ZModemReceive(), 0);
    EXPECT_TRUE(HasStatus("Error opening file\n"));
    EXPECT_EQ(decoder.CountHeaders(ZSKIP), 1) << "the sender hears at once that the file is not taken";
    EXPECT_EQ(host.Count(HR_FILE_FAILED), 1);
}

}  // namespace
