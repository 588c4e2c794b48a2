// The host control's answers, request by request, against a scripted
// stand-in for the server (fake_server.py).
#include "control/transfer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace wendaris::control {
namespace {

namespace fs = std::filesystem;

// Runs Transfer against a fake server process and compares two records of the run: the log the
// server leaves behind and the events that came back through onEvent. SetUp names the log in the
// environment, Play adds the scenario and runs the transfer to its end, and Log, Names and Count
// then read the results, so they belong after Play. Each test gets a new fixture object and
// directory, but within one test events_ keeps growing from one Play to the next until it is
// cleared.
class Conversation : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run at the same time out of
        // each other's files.
        dir_ = fs::temp_directory_path() / ("wendaris-conv-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier process with the same id would otherwise bring old files
        // and an old log into this test.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = dir_ / "answers.log";
        setenv("WENDARIS_FAKE_LOG", log_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The options come by value, so the server path and the callback set here do not reach the
    // caller's copy, which can be played again. The open is checked with EXPECT because ASSERT
    // returns without a value and so cannot be used in a function that returns one.
    TransferResult Play(const char* scenario, TransferOptions o) {
        setenv("WENDARIS_FAKE_SCENARIO", scenario, 1);
        o.server = FAKE_SERVER;
        o.onEvent = [this](const Event& e) { events_.push_back(e); };
        Line line;
        LineSettings s;
        // The scripted server decides the conversation, so the line just needs to be open and
        // swallow whatever is written to it.
        s.spec = "exec:exec cat >/dev/null";
        EXPECT_TRUE(line.Open(s, nullptr));
        return Transfer(line, o).Run();
    }
    std::vector<std::string> Log() {
        std::ifstream in(log_);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::vector<std::string> Names() {
        std::vector<std::string> out;
        // Keeps the lines that start with "names " and drops those six characters, which leaves
        // the two quoted names: 'received' 'stored'.
        for (const auto& l : Log())
            if (l.rfind("names ", 0) == 0) out.push_back(l.substr(6));
        return out;
    }
    int Count(EventKind k) {
        return static_cast<int>(std::count_if(events_.begin(), events_.end(), [k](const Event& e) { return e.kind == k; }));
    }

    fs::path dir_, log_;
    std::vector<Event> events_;
};

TEST_F(Conversation, ReceivedNamesAreConfinedAndPoliciesAnswered) {
    std::ofstream(dir_ / "exists.txt") << "keep me";
    TransferOptions o;
    o.protocol = Protocol::ZModem;
    o.direction = Direction::Receive;
    o.directory = dir_;
    o.existing = ExistingFiles::Skip;
    TransferResult r = Play("receive-names", o);
    ASSERT_TRUE(r.completed) << r.error;
    std::vector<std::string> n = Names();
    ASSERT_EQ(n.size(), 4u);
    // The 14 characters are the quoted name (12), a space and the opening quote of the stored
    // name, so whatever free name was chosen does not matter here.
    EXPECT_EQ(n[0].substr(0, 14), "'exists.txt' '");  // a free name, never the old file
    EXPECT_NE(n[0], "'exists.txt' 'exists.txt'");
    EXPECT_EQ(n[1], "'../../etc/passwd' 'passwd'");
    EXPECT_EQ(n[2].substr(n[2].size() - 14), "'UNTITLED.000'");
    // 200 x's and ".dat" cut to the 127 bytes that nameB holds.
    std::string longest = "'" + std::string(123, 'x') + ".dat'";
    EXPECT_EQ(n[3].substr(n[3].size() - longest.size()), longest);
    std::vector<std::string> log = Log();
    // A log line is a request number and the answer it got. One file is to be skipped, and the
    // other three are each told not to resume.
    EXPECT_NE(std::find(log.begin(), log.end(), "19 1"), log.end());  // skip the one that exists
    EXPECT_EQ(std::count(log.begin(), log.end(), "22 0"), 3);         // resume nothing
    EXPECT_EQ(r.filesSkipped, 1);
    EXPECT_EQ(r.filesFailed, 0);  // the protocol's failed for the skipped file is not a failure
    EXPECT_EQ(r.filesDone, 3);
    EXPECT_EQ(r.received.size(), 3u);
    for (const auto& p : r.received) {
        EXPECT_EQ(p.parent_path(), dir_);
    }
    EXPECT_EQ(Count(EventKind::Note), 1);  // the refused name
    // The size and time that came before the names belong to that file.
    for (const auto& e : events_)
        if (e.kind == EventKind::FileSize) {
            EXPECT_FALSE(e.name.empty());
            EXPECT_EQ(e.value, 100);
        }
}

// The same script is played under two protocols. Kermit's repeated request gets f1 again, so both
// files are done and the repeat raises no second FileNames event. With ZModem a repeated request
// moves on to the next file, so f1 is done, f2 counts as skipped and the end of the list is
// answered twice.
TEST_F(Conversation, RepeatedNameRequestsFollowTheProtocol) {
    std::ofstream(dir_ / "f1") << "1";
    std::ofstream(dir_ / "f2") << "2";
    std::string f1 = (dir_ / "f1").string(), f2 = (dir_ / "f2").string();
    auto quoted = [](const std::string& s) { return "'" + s + "' '" + s + "'"; };
    {
        TransferOptions o;
        o.protocol = Protocol::Kermit;
        o.files = {f1, f2};
        TransferResult r = Play("send-repeats", o);
        ASSERT_TRUE(r.completed) << r.error;
        EXPECT_EQ(Names(), (std::vector<std::string>{quoted(f1), quoted(f1), quoted(f2), "'' ''"}));
        EXPECT_EQ(r.filesDone, 2);
        EXPECT_EQ(Count(EventKind::FileNames), 2);
    }
    // The first run's events would otherwise be counted with the second's.
    events_.clear();
    {
        TransferOptions o;
        o.protocol = Protocol::ZModem;
        o.files = {f1, f2};
        TransferResult r = Play("send-repeats", o);
        ASSERT_TRUE(r.completed) << r.error;
        EXPECT_EQ(Names(), (std::vector<std::string>{quoted(f1), quoted(f2), "'' ''", "'' ''"}));
        EXPECT_EQ(r.filesDone, 1);
        EXPECT_EQ(r.filesSkipped, 1);
    }
}

TEST_F(Conversation, NotificationsBecomeEvents) {
    TransferOptions o;
    o.direction = Direction::Receive;
    o.directory = dir_;
    // Expected to reach the server as the answer 1 to request 11, which the log check below looks
    // for.
    o.shouldAbort = [] { return true; };
    TransferResult r = Play("comm-error", o);
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(r.code, 13);
    std::vector<std::string> log = Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "11 1"), log.end());
    ASSERT_EQ(Count(EventKind::CommError), 1);
    for (const auto& e : events_) {
        if (e.kind == EventKind::CommError) {
            // The lowest signed 16-bit value: the sign has to survive the trip, since an unsigned
            // reading would give 32768.
            EXPECT_EQ(e.value, -32768);
        }
        if (e.kind == EventKind::Status) {
            EXPECT_EQ(e.text, "Transfered: 1");
        }
    }
    EXPECT_EQ(Count(EventKind::Retry), 1);
    EXPECT_EQ(Count(EventKind::Complete), 1);

    events_.clear();
    r = Play("carrier", o);
    EXPECT_TRUE(r.carrierLost);
    EXPECT_EQ(r.error, "the carrier was lost");
    EXPECT_EQ(Count(EventKind::CarrierLost), 1);
}

TEST_F(Conversation, StartUpAnswersComeFromTheOptions) {
    TransferOptions o;
    o.protocol = Protocol::YModemG;
    o.direction = Direction::Receive;
    o.directory = dir_;
    o.display = Display::Modal;
    o.carrierWatch = true;
    o.outQueueSize = 4096;
    // The log shows it in decimal: 0x55 is 5 * 16 + 5 = 85.
    o.ownerWindow = 0x55;
    Play("carrier", o);
    // protocol, comm id (the line is the server's descriptor 3), queue,
    // carrier watch, display mode, owner window, direction.
    std::vector<std::string> want{"4 4", "2 3", "16 4096", "17 1", "1 2", "3 85", "12 2"};
    // The whole log is compared, so an extra request, a missing one or a different order fails as
    // well as a wrong answer.
    EXPECT_EQ(Log(), want);
}

}  // namespace
}  // namespace wendaris::control
