// The batch header's file information string, the file-time rules and the
// safe name of a received file.
#include "xymodem/fileinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Sets TZ for one test and restores it afterwards.
class ZoneGuard {
public:
    // The old value is copied into a string because a later setenv may change what getenv's
    // pointer refers to, and had_ tells an unset TZ from an empty one. Without tzset the library
    // could go on using the previous zone.
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        // The restored zone must be reread as well, or later tests in this process would run with
        // this test's zone.
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

// 14:30:00 on 1 March 1995, as the header carries it.
constexpr std::uint32_t kExampleTime = 794068200;

TEST(FileInfo, BuildsNameNulSizeBlankOctalTimeAndZeros) {
    char block[1025];
    // The 0x55 fill makes untouched bytes visible: bytes 27 to 127 must turn to zero, while byte
    // 128, the first past the stated capacity, must keep its value.
    std::memset(block, 0x55, sizeof block);
    const std::size_t n = BuildFileInfo(block, 128, "C:\\DATA\\REPORT.TXT", 12345, kExampleTime);
    // The NUL is added as a char because a string literal would end at it. Ten characters of name,
    // the NUL and 16 of fields make 27.
    const std::string expected = std::string("REPORT.TXT") + '\0' + "12345 5725102350";
    EXPECT_EQ(n, expected.size());
    EXPECT_EQ(std::string(block, expected.size()), expected);
    for (int i = static_cast<int>(expected.size()); i < 128; ++i) ASSERT_EQ(block[i], 0) << i;
    EXPECT_EQ(block[128], 0x55) << "wrote past its capacity";
}

TEST(FileInfo, LongNameLosesTheEndButKeepsAFinalNul) {
    char block[128];
    const std::string name(200, 'n');
    // 127 of the 200 characters fit before the closing NUL, so size and time are dropped and the
    // returned length leaves the NUL out.
    const std::size_t n = BuildFileInfo(block, sizeof block, name.c_str(), 1, 1);
    EXPECT_EQ(n, 127u);
    EXPECT_EQ(block[127], '\0');
    EXPECT_EQ(std::string(block), std::string(127, 'n'));
}

TEST(FileInfo, BaseNameStripsDirectoryAndDrive) {
    // A colon separates a drive just where no slash or backslash is present: "C:FILE" loses its
    // prefix, "dir\odd:name" keeps the colon.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\DIR\\SUB\\FILE.BIN", "FILE.BIN"},
        {"C:FILE", "FILE"},
        {"/home/user/data file.bin", "data file.bin"},
        {"dir\\odd:name", "odd:name"},  // a colon after the last directory stays
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(AnnouncedBaseName(c.in), c.out) << c.in;
}

TEST(FileInfo, ParsesSizeTimeAndIgnoresTheRest) {
    // The size is decimal and the time octal, so "10" gives 8. Where the size has no digits, as in
    // "x 12", the time is not taken either.
    const struct {
        const char* text;
        std::int32_t size;
        std::uint32_t time;
    } cases[] = {
        {"12345 5725102350", 12345, kExampleTime},
        {"12345", 12345, 0},                             // size only: time stays
        {"12345 5725102350 100644 7 serial", 12345, kExampleTime},  // mode and more
        {"  17\t 10", 17, 8},
        {"", SIZE_UNKNOWN, 0},
        {"x 12", SIZE_UNKNOWN, 0},
        {"4294967295 0", -1, 0},                         // signed 32-bit when read
        {"99 9", 99, 0},                                 // 9 is no octal digit
    };
    for (const auto& c : cases) {
        // These are the values the rows expect for an absent field, so a parser that leaves the
        // outputs alone passes.
        std::int32_t size = SIZE_UNKNOWN;
        std::uint32_t time = 0;
        ParseFileInfo(c.text, &size, &time);
        EXPECT_EQ(size, c.size) << c.text;
        EXPECT_EQ(time, c.time) << c.text;
    }
}

TEST(FileTime, HeaderTimeIsLocalWallClockCountedAsUtc) {
    // The same wall clock is a different instant in each zone: 14:30 in EST5 is 794086200, yet the
    // header value must stay 794068200.
    for (const char* zone : {"UTC0", "EST5", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        ZoneGuard guard(zone);
        std::tm local{};
        local.tm_year = 95;
        local.tm_mon = 2;
        local.tm_mday = 1;
        local.tm_hour = 14;
        local.tm_min = 30;
        // A negative value lets mktime decide on summer time. On 1 March the CET rule still gives
        // standard time.
        local.tm_isdst = -1;
        const std::time_t mtime = std::mktime(&local);
        EXPECT_EQ(HeaderTimeFromFile(mtime), kExampleTime) << zone;
    }
}

TEST(FileTime, DosStampPacksUtcBreakdown) {
    // The date packs as 15 << 9 | 3 << 5 | 1 = 0x1E61 (years from 1980) and the time as 14 << 11 |
    // 30 << 5 = 0x73C0.
    const struct {
        std::uint32_t time;
        int ok;
        WORD date, dosTime;
    } cases[] = {
        {kExampleTime, 1, 0x1E61, 0x73C0},
        {kExampleTime + 1, 1, 0x1E61, 0x73C0},  // odd second cut to the even one below
        {315532800, 1, 0x0021, 0x0000},         // 1980-01-01 00:00:00
        {315532799, 0, 0, 0},                   // 1979: the DOS date cannot hold it
        {0x80000000u, 0, 0, 0},                 // negative as a signed 32-bit time
        {2147483647, 1, static_cast<WORD>(19 | (1 << 5) | ((2038 - 1980) << 9)),
         static_cast<WORD>(3 | (14 << 5) | (3 << 11))},  // 2038-01-19 03:14:07 (second 7 / 2)
    };
    for (const auto& c : cases) {
        // Starting from 0xFFFF shows that a refused time stores zeros rather than leaving the
        // outputs as they were.
        WORD date = 0xFFFF, dosTime = 0xFFFF;
        EXPECT_EQ(DosStampFromHeaderTime(c.time, &date, &dosTime), c.ok) << c.time;
        EXPECT_EQ(date, c.date) << c.time;
        EXPECT_EQ(dosTime, c.dosTime) << c.time;
    }
}

TEST(FileTime, StampSetsModificationTimeAsLocalWallClock) {
    const std::string path = testing::TempDir() + "stamp_" + std::to_string(getpid());
    for (const auto& [zone, offset] : {std::pair{"UTC0", 0}, std::pair{"EST5", 5 * 3600}}) {
        ZoneGuard guard(zone);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("unflushed data", f);  // buffered: the stamp must come after it
        EXPECT_EQ(SetFileDosTime(f, 0x1E61, 0x73C0), 0);
        std::fclose(f);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // 14:30 in EST5 is 19:30 UTC, hence the 18000 seconds added. Data written after the stamp
        // would have replaced this time with the current one.
        EXPECT_EQ(st.st_mtime, static_cast<std::time_t>(kExampleTime) + offset) << zone;
        EXPECT_EQ(st.st_size, 14);
    }
    std::remove(path.c_str());
}

TEST(SafeReceiveName, KeepsOnlyAHarmlessBaseName) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"report.txt", "report.txt"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\windows\\evil.exe", "evil.exe"},
        {"a/b\\c", "c"},
        {"name with spaces.bin", "name with spaces.bin"},
        {"bell\x07tab\tdel\x7f.txt", "belltabdel.txt"},
        {"..", ""},
        {".", ""},
        {"dir/", ""},
        {"dir/..", ""},
        {"\x01\x02", ""},
        {"", ""},
        {"...", "..."},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        char out[kReceiveNameSize];
        // With no zero left in the buffer, the end of the string has to come from the function's
        // own NUL, even for an empty result.
        std::memset(out, 'X', sizeof out);
        MakeSafeReceiveName(c.in.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.out) << c.in;
    }
}

TEST(SafeReceiveName, LongNameIsShortenedKeepingItsExtension) {
    char out[kReceiveNameSize];
    MakeSafeReceiveName((std::string(200, 'a') + ".tar.gz").c_str(), out, sizeof out);
    // Just the last extension survives: 124 letters and ".gz" fill the 127 characters that fit
    // before the NUL.
    EXPECT_EQ(std::string(out), std::string(124, 'a') + ".gz");

    MakeSafeReceiveName(std::string(300, 'b').c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(127, 'b'));

    // A cut never splits a multi-byte character.
    std::string accents;
    for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
    MakeSafeReceiveName((accents + ".txt").c_str(), out, sizeof out);
    // Four bytes go to ".txt", leaving 123. That would cut a two-byte character in half, so 122
    // bytes (61 characters) are kept.
    EXPECT_EQ(std::string(out), accents.substr(0, 122) + ".txt");

    // The longest name that fits must come through uncut.
    MakeSafeReceiveName(std::string(127, 'c').c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(127, 'c'));
}

}  // namespace
