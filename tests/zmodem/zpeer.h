// A scripted ZModem peer for tests in simulated time: encoders for what the
// peer sends, a decoder for what the server writes, and a fixture that puts
// the server on a simulated line with a fake host.
//
// The CRCs here are written independently of the server's (plain bit loops),
// so a wrong table or a wrong byte order on either side shows.
#pragma once

#include "link/link.h"
#include "platform/driver.h"
#include "tests/support/fakehost.h"
#include "tests/support/simline.h"
#include "zmodem/zmodem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zpeer {

using Bytes = std::vector<BYTE>;
using Header = std::array<BYTE, 4>;

// Provides both sides of a simulated ZModem conversation. Encoders turn headers and data into wire
// bytes, with CRCs from plain bit loops, and the fixture delivers those bytes to the server. What
// the server writes goes through the line's on_write hook into Decoder::Feed, which collects it as
// frames and can call back for each one, so a test can answer in step. The decoder carries state
// from frame to frame: a header that announces data switches it to subpackets and fixes their CRC
// kind. The fixture resets the server's globals before the port is opened and again after each
// test.
inline WORD Crc16(const BYTE* p, std::size_t n) {
    WORD crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= static_cast<WORD>(p[i] << 8);
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? static_cast<WORD>((crc << 1) ^ 0x1021) : static_cast<WORD>(crc << 1);
    }
    return crc;
}

// The reflected form: it shifts right, starts from all ones and inverts the result. On the wire
// the CRC goes low byte first, the reverse of Crc16.
inline std::uint32_t Crc32(const BYTE* p, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// Lowest byte first: 0x12345678 becomes 78 56 34 12. The tests also use it to lay out a CRC-32
// trailer, which has the same order.
inline Header Pos(std::uint32_t p) {
    return {static_cast<BYTE>(p), static_cast<BYTE>(p >> 8), static_cast<BYTE>(p >> 16), static_cast<BYTE>(p >> 24)};
}
// Flags: ZF0 is header byte 3.
inline Header Flags(BYTE zf0, BYTE zf1 = 0) { return {0, 0, zf1, zf0}; }
// Undoes Pos(). The bytes are widened before the shift, since a top byte of 0x80 or more shifted
// by 24 would not fit a signed int.
inline std::uint32_t PosOf(const Header& h) {
    return h[0] | (static_cast<std::uint32_t>(h[1]) << 8) | (static_cast<std::uint32_t>(h[2]) << 16) |
           (static_cast<std::uint32_t>(h[3]) << 24);
}

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline void Append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }

// A peer escapes every control character: always valid on the wire.
inline void PutEscaped(Bytes& out, BYTE b) {
    // True for 0x00 to 0x1f and 0x80 to 0x9f. That includes CAN and the four flow-control bytes,
    // which a reader would otherwise take as an escape or drop. 0x7f and 0xff go out bare.
    if ((b & 0x60) == 0) {
        out.push_back(0x18);
        out.push_back(b ^ 0x40);
    } else {
        out.push_back(b);
    }
}

inline Bytes Hex(int type, Header h, bool upper = false, bool trailer = true) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    BYTE raw[5] = {static_cast<BYTE>(type), h[0], h[1], h[2], h[3]};
    // Taken over the five raw bytes, not over the digits that represent them.
    WORD crc = Crc16(raw, 5);
    Bytes out = {'*', '*', 0x18, 'B'};
    auto hex = [&](BYTE b) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    };
    for (BYTE b : raw) hex(b);
    hex(static_cast<BYTE>(crc >> 8));
    hex(static_cast<BYTE>(crc));
    if (trailer) {
        out.push_back(0x0d);
        out.push_back(0x8a);
        // With the trailer a header is 21 bytes long, or 20 for ZFIN and ZACK, which get no XON.
        if (type != ZFIN && type != ZACK) out.push_back(0x11);
    }
    return out;
}

inline Bytes Bin(int type, Header h, bool crc32 = true) {
    BYTE raw[5] = {static_cast<BYTE>(type), h[0], h[1], h[2], h[3]};
    Bytes out = {'*', 0x18, static_cast<BYTE>(crc32 ? 'C' : 'A')};
    // Escaping makes the length vary: the four zero bytes of Pos(0) take eight on the wire, each
    // as 0x18 0x40.
    for (BYTE b : raw) PutEscaped(out, b);
    if (crc32) {
        std::uint32_t crc = Crc32(raw, 5);
        for (int k = 0; k < 4; ++k) PutEscaped(out, static_cast<BYTE>(crc >> (8 * k)));
    } else {
        WORD crc = Crc16(raw, 5);
        // CRC-16 goes high byte first, unlike the CRC-32 above. With that order, a CRC run over
        // the data and its trailer ends at 0, which the decoder uses as its check.
        PutEscaped(out, static_cast<BYTE>(crc >> 8));
        PutEscaped(out, static_cast<BYTE>(crc));
    }
    return out;
}

inline Bytes Sub(std::span<const BYTE> data, int end, bool crc32 = true) {
    Bytes out;
    for (BYTE b : data) PutEscaped(out, b);
    out.push_back(0x18);
    // Must not go through PutEscaped: the CAN with this bare letter is what marks the end of the
    // data.
    out.push_back(static_cast<BYTE>(end));
    Bytes covered(data.begin(), data.end());
    // The end letter is part of the checked data, so even an empty subpacket has a CRC over one
    // byte.
    covered.push_back(static_cast<BYTE>(end));
    if (crc32) {
        std::uint32_t crc = Crc32(covered.data(), covered.size());
        for (int k = 0; k < 4; ++k) PutEscaped(out, static_cast<BYTE>(crc >> (8 * k)));
    } else {
        WORD crc = Crc16(covered.data(), covered.size());
        PutEscaped(out, static_cast<BYTE>(crc >> 8));
        PutEscaped(out, static_cast<BYTE>(crc));
    }
    if (end == 'k') out.push_back(0x11);
    return out;
}
// Takes the length from the string, so text with NULs in it is sent whole.
inline Bytes Sub(const std::string& text, int end, bool crc32 = true) {
    return Sub(std::span<const BYTE>(reinterpret_cast<const BYTE*>(text.data()), text.size()), end, crc32);
}

// Repeatable pseudo-random bytes: the same seed gives the same sequence, and a shorter result is a
// prefix of a longer one. The arithmetic wraps at 32 bits by design, and the byte is taken from
// bits 16 to 23 because the low bits of such a generator repeat quickly.
inline Bytes Pattern(std::size_t n, unsigned seed = 1) {
    Bytes out(n);
    std::uint32_t x = seed * 2654435761u + 12345;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<BYTE>(x >> 16);
    }
    return out;
}

// A fresh directory, removed afterwards.
class TempDir {
public:
    TempDir() {
        static int counter = 0;
        // The process id keeps test programs running side by side apart, and the counter separates
        // directories within one of them.
        path_ = std::filesystem::temp_directory_path() /
                ("wendaris-z-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        // Process ids are reused, so a run that ended early may have left a directory of this name
        // with files in it.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code does not throw on a file system error, which matters in
        // a destructor.
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened gives an empty result, the same as an empty file.
inline Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// One thing the server wrote: a header, or a data subpacket.
struct Frame {
    bool header = true;
    char format = 0;  // 'A', 'B', 'C' for headers; 'A' or 'C' (CRC kind) for data
    // Stays -1 for a subpacket, whose h also stays zero; test header before using type or pos().
    int type = -1;
    Header h{};
    Bytes data;
    int end = 0;  // frame-end letter of a subpacket
    bool crc_ok = true;
    std::uint32_t pos() const { return PosOf(h); }
};

// Decodes the server's output as it leaves the line.
class Decoder {
public:
    std::vector<Frame> frames;
    std::function<void(const Frame&)> on_frame;
    Bytes raw;  // everything fed

    // Accepts output cut at any point. A parser works on a copy of the position and returns 0 when
    // the frame is incomplete; at_ then stays put, and the next call parses the frame again from
    // its first byte with more data. 1 means a finished frame, and -1 that bytes were skipped.
    void Feed(std::span<const BYTE> bytes) {
        raw.insert(raw.end(), bytes.begin(), bytes.end());
        for (;;) {
            std::size_t p = at_;
            Frame f;
            int r = in_data_ ? ParseData(p, f) : ParseHeader(p, f);
            if (r == 0) return;
            // Moved before the callback runs, so the frame counts as consumed by then. in_data_ is
            // read again on the next turn, so a callback may call ExpectHeader() to change how the
            // following bytes are parsed.
            at_ = p;
            if (r > 0) {
                frames.push_back(f);
                if (on_frame) on_frame(frames.back());
            }
        }
    }
    // The peer asked for a header (ZRPOS): what follows is not data.
    void ExpectHeader() { in_data_ = false; }
    std::vector<int> HeaderTypes() const {
        std::vector<int> out;
        for (const auto& f : frames)
            if (f.header) out.push_back(f.type);
        return out;
    }
    // Counts headers with a failed CRC too; check crc_ok where that matters.
    int CountHeaders(int type) const {
        int n = 0;
        for (const auto& f : frames) n += f.header && f.type == type;
        return n;
    }

private:
    // An index into raw, since a pointer would not survive the vector growing.
    std::size_t at_ = 0;
    // Set by a header that data follows; cleared by a subpacket ending in 'h' or 'k', or by
    // ExpectHeader().
    bool in_data_ = false;
    bool data_crc32_ = false;

    // 0: need more, 1: a byte, 2: a frame end (in *b).
    int Get(std::size_t& p, BYTE* b) {
        for (;;) {
            if (p >= raw.size()) return 0;
            BYTE c = raw[p];
            if (c == 0x11 || c == 0x13 || c == 0x91 || c == 0x93) {
                ++p;
                continue;
            }
            if (c != 0x18) {
                ++p;
                *b = c;
                return 1;
            }
            // The CAN is the last byte so far. Nothing is decided without its partner, which
            // arrives with a later Feed().
            if (p + 1 >= raw.size()) return 0;
            BYTE d = raw[p + 1];
            p += 2;
            // 'h' to 'k' end a subpacket. Other letters give a data byte, by XOR 0x40 (0x4d
            // becomes 0x0d) except for 'l' and 'm'.
            if (d >= 'h' && d <= 'k') {
                *b = d;
                return 2;
            }
            *b = d == 'l' ? 0x7f : d == 'm' ? 0xff : static_cast<BYTE>(d ^ 0x40);
            return 1;
        }
    }

    // Accepts lowercase only, so a header written with uppercase digits is marked as bad.
    static int HexValue(BYTE c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    int ParseHeader(std::size_t& p, Frame& f) {
        while (p < raw.size() && raw[p] != '*') ++p;
        if (p >= raw.size()) return 0;
        // The search above has passed over NULs, XONs and other bytes between frames; the run of
        // '*' may have any length from one.
        std::size_t q = p;
        while (q < raw.size() && raw[q] == '*') ++q;
        if (q + 1 >= raw.size()) return 0;
        if (raw[q] != 0x18) {
            // Moves past the '*' run before returning -1. Without that progress, Feed() would find
            // the same run again forever.
            p = q;
            return -1;
        }
        const BYTE format = raw[q + 1];
        q += 2;
        f.format = static_cast<char>(format);
        BYTE body[9];
        if (format == 'B') {
            // Fourteen digits plus CR and 0x8a. The XON is not waited for, as some types have
            // none; the next search skips it.
            if (q + 16 > raw.size()) return 0;
            for (int i = 0; i < 7; ++i) {
                int hi = HexValue(raw[q + 2 * i]), lo = HexValue(raw[q + 2 * i + 1]);
                // The frame is still delivered when a digit is bad, with crc_ok false, so that a
                // test can see it.
                if (hi < 0 || lo < 0) f.crc_ok = false;
                body[i] = static_cast<BYTE>(hi * 16 + lo);
            }
            q += 14;
            EXPECT_EQ(raw[q], 0x0d);
            EXPECT_EQ(raw[q + 1], 0x8a);
            q += 2;
            // Running the CRC over the five bytes and the received CRC leaves 0 when they agree.
            f.crc_ok = f.crc_ok && Crc16(body, 7) == 0;
        } else if (format == 'A' || format == 'C') {
            // Type and four header bytes, then four CRC bytes for 'C' or two for 'A', counted
            // after the escapes are removed.
            const int n = format == 'C' ? 9 : 7;
            for (int i = 0; i < n; ++i) {
                int r = Get(q, &body[i]);
                if (r == 0) return 0;
                if (r == 2) f.crc_ok = false;
            }
            if (format == 'C') {
                std::uint32_t crc = Crc32(body, 5);
                for (int k = 0; k < 4; ++k) f.crc_ok = f.crc_ok && body[5 + k] == static_cast<BYTE>(crc >> (8 * k));
            } else {
                f.crc_ok = f.crc_ok && Crc16(body, 7) == 0;
            }
            // Subpackets follow these types. The switch does not depend on the header's CRC, and
            // the format letter fixes the CRC kind for the whole frame.
            if (body[0] == ZFILE || body[0] == ZDATA || body[0] == ZSINIT || body[0] == ZCOMMAND) {
                in_data_ = true;
                data_crc32_ = format == 'C';
            }
        } else {
            p = q;
            return -1;
        }
        f.header = true;
        f.type = body[0];
        for (int k = 0; k < 4; ++k) f.h[k] = body[1 + k];
        p = q;
        return 1;
    }

    int ParseData(std::size_t& p, Frame& f) {
        std::size_t q = p;
        f.header = false;
        f.format = data_crc32_ ? 'C' : 'A';
        BYTE b;
        for (;;) {
            int r = Get(q, &b);
            if (r == 0) return 0;
            // The end letter stays in b for use after the loop; it is not part of the data but is
            // covered by the CRC.
            if (r == 2) break;
            f.data.push_back(b);
        }
        f.end = b;
        const int n = data_crc32_ ? 4 : 2;
        BYTE crc[4];
        for (int i = 0; i < n; ++i)
            if (Get(q, &crc[i]) != 1) return 0;
        Bytes covered = f.data;
        covered.push_back(static_cast<BYTE>(f.end));
        if (data_crc32_) {
            std::uint32_t c = Crc32(covered.data(), covered.size());
            for (int k = 0; k < 4; ++k) f.crc_ok = f.crc_ok && crc[k] == static_cast<BYTE>(c >> (8 * k));
        } else {
            covered.push_back(crc[0]);
            covered.push_back(crc[1]);
            f.crc_ok = Crc16(covered.data(), covered.size()) == 0;
        }
        // 'h' and 'k' close the frame, so a header comes next; after 'i' or 'j' another subpacket
        // follows, with no header between.
        if (f.end == 'h' || f.end == 'k') in_data_ = false;
        p = q;
        return 1;
    }
};

// The server on a simulated line, with a fake host and a decoder of what
// it writes. Answers of the peer go through Answer(): they arrive a few
// milliseconds later, as on a real line.
class ZTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLinkState();
        wendaris::ResetMessageQueue();
        UserCancelled = 0;
        CarrierLost = 0;
        CarrierWatch = 0;
        ProtocolNumber = PROTO_ZMODEM;
        ProgressDialog = 0;
        ZResetState();
        // The line and the host's answers for the port id and queue size have to be in place
        // before OpenPort() runs.
        line.Attach();
        host.answers[HR_COMM_ID] = wendaris::test::SimLine::kCommId;
        host.answers[HR_OUT_QUEUE_SIZE] = 4096;
        ASSERT_EQ(OpenPort(), 1);
        // Drops what opening the port reported, so the status checks see only what the test itself
        // caused.
        host.events.clear();
        // Hooked up last, so that anything written while the port was opened does not reach the
        // decoder.
        line.on_write = [this](wendaris::test::SimLine&, std::span<const BYTE> b) { decoder.Feed(b); };
    }
    void TearDown() override {
        ZResetState();
        // The hook captures this fixture, so it is removed before the line is detached.
        line.on_write = nullptr;
        line.Detach();
        wendaris::ResetMessageQueue();
        UserCancelled = 0;
        CarrierLost = 0;
    }
    void Answer(const Bytes& bytes, std::uint64_t delay_ms = 5) { line.Deliver(std::span<const BYTE>(bytes), delay_ms); }
    void Now(const Bytes& bytes) { line.Deliver(std::span<const BYTE>(bytes)); }
    // Compares the whole text; a status that merely contains it does not match.
    bool HasStatus(const std::string& text) const {
        for (const auto& s : host.Statuses())
            if (s == text) return true;
        return false;
    }
    int CountStatus(const std::string& text) const {
        int n = 0;
        for (const auto& s : host.Statuses()) n += s == text;
        return n;
    }
    // The cancel sequence appears in what the server wrote.
    bool SentCancel() const {
        static const Bytes kCancel = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
                                      0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08};
        // Looks for all sixteen bytes in a row, anywhere in line.sent. A test that cancels more
        // than once has to clear line.sent in between.
        return std::search(line.sent.begin(), line.sent.end(), kCancel.begin(), kCancel.end()) != line.sent.end();
    }

    wendaris::test::SimLine line;
    wendaris::test::FakeHost host;
    Decoder decoder;
};

}  // namespace zpeer
