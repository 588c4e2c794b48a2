// The host control library running real transfers with the real server
// against lrzsz as the peer.
#include "control/transfer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace wendaris::control {
namespace {

namespace fs = std::filesystem;

// Runs transfers from start to finish, mostly with the lrzsz programs as the other side, and
// compares the files that arrive, the result and the events. A test makes its source files under
// in, RunOn opens a line to a shell command and runs a Transfer over it, and the received files
// are looked for under out or a directory of the test's own. Have asks the shell whether a program
// can be found, so that tests that need lrzsz skip themselves without it. The later tests use
// silent lines or fake servers to check how runs fail.
bool Have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a
// difference from the expected content.
std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same size and seed give the same bytes on each call, so a failure can be repeated, and
// different seeds keep files from being mistaken for one another.
std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very few
        // steps. The result can be any byte, control characters included, which is what the
        // protocols have to carry.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("WENDARIS_TERMINAL", "none", 1);
        dir_ = fs::temp_directory_path() / ("wendaris-control-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "in");
        fs::create_directories(dir_ / "out");
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path Make(const std::string& name, const std::string& content) {
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before its path is handed out.
        std::ofstream(dir_ / "in" / name, std::ios::binary) << content;
        return dir_ / "in" / name;
    }
    // Keeps spaces in a path from splitting the shell command; it relies on the path having no
    // single quote of its own.
    static std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }
    TransferResult RunOn(const std::string& spec, TransferOptions o, std::vector<Event>* events = nullptr) {
        Line line;
        std::string error;
        LineSettings s;
        s.spec = spec;
        // A failed open comes back as a result that carries just the error text, so a caller's
        // check on completed prints the reason.
        if (!line.Open(s, &error)) {
            TransferResult r;
            r.error = error;
            return r;
        }
        // The vector is filled while Run is going on and belongs to the caller, who reads it
        // afterwards.
        if (events) o.onEvent = [events](const Event& e) { events->push_back(e); };
        return Transfer(line, o).Run();
    }
    fs::path dir_;
};

// A line that takes everything written to it and never sends a byte back.
LineSettings Silent() {
    LineSettings s;
    s.spec = "exec:exec cat >/dev/null";
    return s;
}

// Status events are left out in each case and Progress events unless asked for, so that the order
// of the remaining ones can be compared exactly.
std::vector<EventKind> Kinds(const std::vector<Event>& events, bool withProgress = false) {
    std::vector<EventKind> out;
    for (const auto& e : events)
        if ((withProgress || e.kind != EventKind::Progress) && e.kind != EventKind::Status) out.push_back(e.kind);
    return out;
}

TEST_F(TransferTest, SendTurnsTheConversationIntoEvents) {
    if (!Have("rb")) GTEST_SKIP() << "lrzsz is not installed";
    std::string a = Pattern(5000, 1), b = "short\n";
    TransferOptions o;
    o.protocol = Protocol::YModem;
    o.direction = Direction::Send;
    o.files = {Make("a.bin", a), Make("b.txt", b)};
    std::vector<Event> ev;
    // rb stores files in its current directory, hence the cd. The exec replaces the shell, so the
    // line's child is rb itself.
    TransferResult r = RunOn("exec:cd " + Quote(dir_ / "out") + " && exec rb -q", o, &ev);
    ASSERT_TRUE(r.completed) << r.error;
    // The code that goes with a completed run here; the cancelled and aborted runs further down
    // end with 13.
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.filesDone, 2);
    EXPECT_EQ(Read(dir_ / "out" / "a.bin"), a);
    EXPECT_EQ(Read(dir_ / "out" / "b.txt"), b);
    using K = EventKind;
    EXPECT_EQ(Kinds(ev), (std::vector<K>{K::FileNames, K::FileSize, K::FileDone, K::FileNames, K::FileSize, K::FileDone,
                                         K::Complete}));
    EXPECT_EQ(ev.front().name, "a.bin");
    // The name is the last component alone, while path tells where the file was read from.
    EXPECT_EQ(ev.front().path, (dir_ / "in" / "a.bin").string());
    int progress = 0;
    for (const auto& e : ev)
        if (e.kind == K::Progress && e.name == "a.bin") {
            ++progress;
            EXPECT_EQ(e.total, 5000);
        }
    // A lower bound, not a fixed count: a YModem block holds at most 1024 bytes, so 5000 bytes
    // need several.
    EXPECT_GE(progress, 2);
}

TEST_F(TransferTest, ReceivedFilesNeverReplaceWhatIsThereUnlessAsked) {
    if (!Have("sb")) GTEST_SKIP() << "lrzsz is not installed";
    std::string fresh = Pattern(3000, 2);
    fs::path src = Make("a.txt", fresh);
    struct Case {
        ExistingFiles policy;
        const char* stored;  // where the new content must be, "" none
        int skipped;
    } cases[] = {
        {ExistingFiles::KeepBoth, "a.txt.1", 0},
        {ExistingFiles::Overwrite, "a.txt", 0},
        {ExistingFiles::Skip, "", 1},
    };
    for (const auto& c : cases) {
        // Each policy starts with nothing but the old file; otherwise the a.txt.1 from KeepBoth
        // would upset the count of entries in the next round.
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
        std::ofstream(dir_ / "out" / "a.txt") << "old content";
        TransferOptions o;
        o.protocol = Protocol::YModem;
        o.direction = Direction::Receive;
        o.directory = dir_ / "out";
        o.existing = c.policy;
        std::vector<Event> ev;
        TransferResult r = RunOn("exec:exec sb -q " + Quote(src), o, &ev);
        ASSERT_TRUE(r.completed) << r.error;
        EXPECT_EQ(r.filesSkipped, c.skipped);
        // Overwrite is the one policy allowed to change the old file. The conversion to
        // std::string makes this compare text and not pointers.
        if (std::string(c.stored) != "a.txt") {
            EXPECT_EQ(Read(dir_ / "out" / "a.txt"), "old content");
        }
        if (*c.stored) {
            EXPECT_EQ(Read(dir_ / "out" / c.stored), fresh) << c.stored;
        }
        // Nothing else is left in the directory (no throw-away file).
        int entries = static_cast<int>(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()));
        // KeepBoth leaves a.txt and a.txt.1; Overwrite and Skip leave a.txt alone.
        EXPECT_EQ(entries, c.policy == ExistingFiles::KeepBoth ? 2 : 1);
    }
}

TEST_F(TransferTest, ZModemSkipsAndResumesWhenAsked) {
    if (!Have("sz")) GTEST_SKIP() << "lrzsz is not installed";
    std::string whole = Pattern(30000, 5);
    fs::path src = Make("z.bin", whole);
    for (ExistingFiles policy : {ExistingFiles::Skip, ExistingFiles::Resume}) {
        // Written afresh for each policy. The 10000 bytes are a true beginning of the source, so a
        // resumed transfer that adds the other 20000 gives back the whole file.
        std::ofstream(dir_ / "out" / "z.bin", std::ios::binary | std::ios::trunc) << whole.substr(0, 10000);
        TransferOptions o;
        o.protocol = Protocol::ZModem;
        o.direction = Direction::Receive;
        o.directory = dir_ / "out";
        o.existing = policy;
        TransferResult r = RunOn("exec:exec sz -q " + Quote(src), o);
        ASSERT_TRUE(r.completed) << r.error;
        if (policy == ExistingFiles::Skip) {
            EXPECT_EQ(r.filesSkipped, 1);
            // The skipped file must not be counted as failed as well.
            EXPECT_EQ(r.filesFailed, 0);
            EXPECT_EQ(Read(dir_ / "out" / "z.bin"), whole.substr(0, 10000));
        } else {
            EXPECT_EQ(r.filesDone, 1);
            EXPECT_EQ(Read(dir_ / "out" / "z.bin"), whole);
        }
        // Neither policy may leave a second file beside z.bin.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 1);
    }
}

TEST_F(TransferTest, TwoTransfersAtOnce) {
    if (!Have("rb")) GTEST_SKIP() << "lrzsz is not installed";
    std::string a = Pattern(40000, 3), b = Pattern(30000, 4);
    fs::create_directories(dir_ / "out1");
    fs::create_directories(dir_ / "out2");
    TransferOptions o1, o2;
    o1.protocol = o2.protocol = Protocol::YModem;
    o1.files = {Make("one.bin", a)};
    o2.files = {Make("two.bin", b)};
    TransferResult r1, r2;
    // Each run has its own line, options, directory and result, so the two threads share nothing
    // that the test changes. The second run uses the main thread.
    std::thread t([&] { r1 = RunOn("exec:cd " + Quote(dir_ / "out1") + " && exec rb -q", o1); });
    r2 = RunOn("exec:cd " + Quote(dir_ / "out2") + " && exec rb -q", o2);
    // r1 is written by the other thread and may be read only after this join.
    t.join();
    EXPECT_TRUE(r1.completed) << r1.error;
    EXPECT_TRUE(r2.completed) << r2.error;
    EXPECT_EQ(Read(dir_ / "out1" / "one.bin"), a);
    EXPECT_EQ(Read(dir_ / "out2" / "two.bin"), b);
}

TEST_F(TransferTest, CancelAndAbortEndTheRunAsFailed) {
    // A silent line that drains: the XModem receiver waits for a sender.
    for (int way = 0; way < 3; ++way) {
        // Way 0 cancels from another thread, way 1 has shouldAbort say yes, and way 2 throws out
        // of the event callback.
        TransferOptions o;
        o.protocol = Protocol::XModemCrc;
        o.direction = Direction::Receive;
        o.directory = dir_ / "out";
        Line line;
        ASSERT_TRUE(line.Open(Silent(), nullptr));
        Transfer* self = nullptr;
        if (way == 1) o.shouldAbort = [] { return true; };
        if (way == 2) o.onEvent = [](const Event&) { throw std::runtime_error("boom"); };
        // Built after the callbacks are in place, since it is given the options here.
        Transfer t(line, o);
        self = &t;
        std::thread canceller;
        // Nothing orders this against Run below: the cancel may come before the run starts or in
        // the middle of it, and either way the run must end as cancelled.
        if (way == 0) canceller = std::thread([self] { self->Cancel(); });
        TransferResult r = t.Run();
        // The thread uses t, so it has to finish before t goes out of scope, and destroying a
        // joinable std::thread ends the program. In ways 1 and 2 no thread was started and there
        // is nothing to join.
        if (canceller.joinable()) canceller.join();
        EXPECT_FALSE(r.completed) << way;
        EXPECT_EQ(r.code, 13) << way;
        if (way == 0) {
            EXPECT_EQ(r.error, "cancelled");
        }
        if (way == 2) {
            // The exception does not escape from Run; its text ends up in the error.
            EXPECT_NE(r.error.find("boom"), std::string::npos) << r.error;
        }
    }
}

TEST_F(TransferTest, AServerThatEndsWithoutCompletionIsAFailedRun) {
    // One script leaves by itself with a status, the other kills its own shell, as $$ is the
    // shell's process id. The two endings must be told apart in the message.
    struct Case {
        const char* script;
        const char* says;
    } cases[] = {
        {"#!/bin/sh\nexit 3\n", "exit status 3"},
        {"#!/bin/sh\nkill -9 $$\n", "killed by signal"},
    };
    for (const auto& c : cases) {
        fs::path fake = dir_ / "fake-server";
        // The temporary stream closes the script at the end of this statement; Linux refuses to
        // execute a file that is still open for writing.
        std::ofstream(fake) << c.script;
        // Adds the execute permission, without which the script could not be started as a server.
        fs::permissions(fake, fs::perms::owner_all);
        TransferOptions o;
        o.direction = Direction::Receive;
        o.directory = dir_ / "out";
        o.server = fake;
        TransferResult r = RunOn("exec:exec cat >/dev/null", o);
        EXPECT_FALSE(r.completed);
        EXPECT_NE(r.error.find("the server ended without reporting the end of the transfer"), std::string::npos) << r.error;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    }
}

TEST_F(TransferTest, StartRefusesWhatCannotWork) {
    // Each row is meant to go wrong in one way, and the other fields are harmless: "." exists, for
    // instance. /tmp is refused because it is a directory, although it exists.
    struct Case {
        Direction direction;
        std::vector<fs::path> files;
        fs::path directory;
        fs::path server;
        const char* says;
    } cases[] = {
        {Direction::Send, {}, ".", {}, "no files to send"},
        {Direction::Send, {"/nonexistent/file"}, ".", {}, "cannot read /nonexistent/file"},
        {Direction::Send, {"/tmp"}, ".", {}, "cannot read /tmp"},
        {Direction::Receive, {}, "/nonexistent/dir", {}, "no such directory"},
        {Direction::Receive, {}, ".", "/nonexistent/server", "cannot run the server /nonexistent/server"},
    };
    for (const auto& c : cases) {
        TransferOptions o;
        o.direction = c.direction;
        o.files = c.files;
        o.directory = c.directory;
        o.server = c.server;
        Line line;
        ASSERT_TRUE(line.Open(Silent(), nullptr));
        Transfer t(line, o);
        std::string error;
        // Start is called in place of Run, to see that these mistakes are reported as a plain
        // false with a message.
        EXPECT_FALSE(t.Start(&error)) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(Protocols, NamesParseInAnyCase) {
    EXPECT_EQ(ParseProtocol("ZMODEM"), Protocol::ZModem);
    EXPECT_EQ(ParseProtocol("XModem-1K"), Protocol::XModem1K);
    EXPECT_EQ(ParseProtocol("ymodem-g"), Protocol::YModemG);
    EXPECT_EQ(ParseProtocol("BPlus"), Protocol::BPlus);
    EXPECT_EQ(ParseProtocol("kermit"), Protocol::Kermit);
    EXPECT_EQ(ParseProtocol("xmodem-crc"), Protocol::XModemCrc);
    EXPECT_EQ(ParseProtocol("smodem"), std::nullopt);
    // The number itself matters, since the protocol is given to the server as a number: YModemG
    // appears as 4 in the conversation test's log.
    EXPECT_EQ(static_cast<int>(Protocol::BPlus), 7);
    // The display name is not the word the parser is given above, which is BPlus.
    EXPECT_EQ(ProtocolName(Protocol::BPlus), "Compuserve B+");
}

}  // namespace
}  // namespace wendaris::control
