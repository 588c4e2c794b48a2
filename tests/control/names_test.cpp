// Where received files go: the sender's name is outside input.
#include "control/names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace wendaris::control {
namespace {

namespace fs = std::filesystem;

// Checks how a name sent by the other side becomes a name in the receiving directory.
// ConfineReceivedName cuts it to a last component or refuses it with an empty result, ShortenName
// fits it to a byte limit, and PlanReceivedFile answers with the name, the flags and any refused
// name, given the policy and what is on disk. The PlanTest cases prepare the directory first and
// then ask for a plan, since the answer depends on the files found there.
TEST(ConfineReceivedName, KeepsOnlyASafeLastComponent) {
    // Both slash and backslash separate components, so a trailing one leaves an empty name. A
    // control byte, such as 0x07, a newline or 0x7f, refuses the whole name and is not just
    // dropped, while bytes above 0x7f pass. Names are refused for being exactly "." or "..", so
    // "..hidden" stays.
    struct Case {
        const char* received;
        const char* stored;
    } cases[] = {
        {"report.txt", "report.txt"},
        {"../../etc/passwd", "passwd"},
        {"/etc/passwd", "passwd"},
        {"C:\\DOS\\AUTOEXEC.BAT", "AUTOEXEC.BAT"},
        {"dir/sub\\mixed.bin", "mixed.bin"},
        {"..", ""},
        {".", ""},
        {"a/..", ""},
        {"trailing/", ""},
        {"", ""},
        {"bell\x07.txt", ""},
        {"new\nline", ""},
        {"del\x7f", ""},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
        {"..hidden", "..hidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConfineReceivedName(c.received), c.stored) << c.received;
}

TEST(ShortenName, KeepsTheExtensionAndWholeCharacters) {
    EXPECT_EQ(ShortenName("short.txt", 20), "short.txt");
    // The limit of 12 less the four bytes of ".txt" leaves eight for the stem: "averyver".
    EXPECT_EQ(ShortenName("averyveryverylongname.txt", 12), "averyver.txt");
    EXPECT_EQ(ShortenName("noextensionatall", 5), "noext");
    // A cut never splits a UTF-8 sequence: "é" is two bytes.
    EXPECT_EQ(ShortenName("\xc3\xa9\xc3\xa9\xc3\xa9", 3), "\xc3\xa9");
    // An extension as long as the limit is not kept.
    EXPECT_EQ(ShortenName("a.verylongextension", 6), "a.very");
}

class PlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("wendaris-names-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Touch(const std::string& name) { std::ofstream(dir_ / name) << "old"; }
    // The flag says whether the protocol itself can skip or resume a file. The cap is a buffer
    // size with its terminating zero, so 128 allows names of 127 bytes.
    StorePlan Plan(std::string_view name, ExistingFiles policy, bool offers = false, std::size_t cap = 128) {
        return PlanReceivedFile(dir_, name, policy, offers, cap);
    }
    fs::path dir_;
};

TEST_F(PlanTest, NewFileTakesItsName) {
    StorePlan p = Plan("../x/new.bin", ExistingFiles::KeepBoth);
    EXPECT_EQ(p.name, "new.bin");
    EXPECT_FALSE(p.existed || p.skip || p.resume || p.temporary);
}

TEST_F(PlanTest, ExistingFileIsKeptAndTheNewOneGetsAFreeName) {
    Touch("a.txt");
    EXPECT_EQ(Plan("a.txt", ExistingFiles::KeepBoth).name, "a.txt.1");
    // Planning reserves nothing on disk: the number moves on because this file now exists, and
    // both calls below get .2 since nobody creates that one.
    Touch("a.txt.1");
    StorePlan p = Plan("a.txt", ExistingFiles::KeepBoth);
    EXPECT_EQ(p.name, "a.txt.2");
    EXPECT_TRUE(p.existed);
    // Resume where the protocol cannot: the same as keeping both.
    EXPECT_EQ(Plan("a.txt", ExistingFiles::Resume, false).name, "a.txt.2");
}

TEST_F(PlanTest, OverwriteReplacesOnlyARegularFile) {
    Touch("r.txt");
    EXPECT_EQ(Plan("r.txt", ExistingFiles::Overwrite).name, "r.txt");
    // A symbolic link would lead outside the directory; a directory cannot
    // be written: both are kept.
    fs::create_symlink("/etc/passwd", dir_ / "link");
    EXPECT_EQ(Plan("link", ExistingFiles::Overwrite).name, "link.1");
    // A check that follows links would call this name free, as its target does not exist, and
    // writing would then create the target.
    fs::create_symlink("/nonexistent/target", dir_ / "dangling");
    EXPECT_EQ(Plan("dangling", ExistingFiles::Overwrite).name, "dangling.1");
    fs::create_directory(dir_ / "sub");
    EXPECT_EQ(Plan("sub", ExistingFiles::Overwrite).name, "sub.1");
}

TEST_F(PlanTest, SkipAsksTheProtocolOrThrowsTheFileAway) {
    Touch("s.txt");
    // The protocol can skip, so the plan asks for that. In the second plan it cannot, so the file
    // has to be received under a temporary name that is still free.
    StorePlan z = Plan("s.txt", ExistingFiles::Skip, true);
    EXPECT_TRUE(z.skip);
    EXPECT_NE(z.name, "s.txt");  // never the old file, even if the skip were ignored
    StorePlan x = Plan("s.txt", ExistingFiles::Skip, false);
    EXPECT_FALSE(x.skip);
    EXPECT_TRUE(x.temporary);
    EXPECT_NE(x.name, "s.txt");
    EXPECT_FALSE(fs::exists(dir_ / x.name));
    // A file that is not there is simply received.
    StorePlan n = Plan("fresh.txt", ExistingFiles::Skip, true);
    EXPECT_FALSE(n.skip || n.temporary);
}

TEST_F(PlanTest, ResumeAppendsToARegularFileOnly) {
    Touch("part.bin");
    StorePlan p = Plan("part.bin", ExistingFiles::Resume, true);
    EXPECT_TRUE(p.resume);
    EXPECT_EQ(p.name, "part.bin");
    // The link points to a regular file in the same directory and is still not appended to; the
    // plan falls back to a free name.
    fs::create_symlink(dir_ / "part.bin", dir_ / "ln");
    StorePlan l = Plan("ln", ExistingFiles::Resume, true);
    EXPECT_FALSE(l.resume);
    EXPECT_EQ(l.name, "ln.1");
}

TEST_F(PlanTest, RefusedNamesGetAnUntitledName) {
    // With .000 taken the next number is used, even under Overwrite. Each refused name gets the
    // same .001, because no plan creates a file.
    Touch("UNTITLED.000");
    for (const char* bad : {"..", "", "evil\x1b[2J", "dir/"}) {
        StorePlan p = Plan(bad, ExistingFiles::Overwrite);
        EXPECT_EQ(p.name, "UNTITLED.001") << bad;
        // The name is kept as it was received, so that the refusal can be reported.
        EXPECT_EQ(p.refused, bad);
    }
}

TEST_F(PlanTest, NamesFitTheServersBuffer) {
    std::string longname(300, 'n');
    longname += ".dat";
    // The name is 304 bytes long, and a cap of 50 leaves 49 after the terminating zero: 45 for the
    // stem and four for ".dat".
    StorePlan p = Plan(longname, ExistingFiles::KeepBoth, false, 50);  // Kermit's buffer
    EXPECT_LE(p.name.size(), 49u);
    EXPECT_EQ(p.name.substr(p.name.size() - 4), ".dat");
    Touch(p.name);
    // The number must fit within the limit too, so at most 47 bytes can stand before ".1".
    StorePlan q = Plan(longname, ExistingFiles::KeepBoth, false, 50);
    EXPECT_LE(q.name.size(), 49u);
    EXPECT_EQ(q.name.substr(q.name.size() - 2), ".1");
}

}  // namespace
}  // namespace wendaris::control
