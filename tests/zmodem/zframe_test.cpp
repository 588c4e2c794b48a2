// The ZModem frame layer on the simulated line: exact bytes of headers and
// escapes, the decoding rules, the header hunt's limits and the CRCs.
#include "tests/zmodem/zpeer.h"

#include <gtest/gtest.h>

using namespace zpeer;

namespace {

// Checks the frame layer in both directions. Sending tests call the server's writers and compare
// line.sent with exact bytes, or with the frames the independent Decoder made of them; reading
// tests put peer bytes on the line with Now() or DeliverAt() and look at what the server's readers
// return. A header has to be read before its subpackets, because its format decides which CRC
// ZReadData expects. The protocol state lives in globals such as EscapeControls, LastSent,
// TxDataCrc32 and RxCount, so table-driven tests set or clear what they depend on before a case
// runs.
class ZFrame : public ZTest {};

// Anchors the peer's bit-loop CRCs to the published check values for "123456789", since the other
// tests use them as the reference. UpdateCrc32Block takes the running register and returns it
// without the final inversion, which is why its result is inverted here and that of Crc32 is not.
TEST_F(ZFrame, PeerCrcsAreTheStandardOnes) {
    const Bytes check = B("123456789");
    EXPECT_EQ(Crc16(check.data(), check.size()), 0x31C3);
    EXPECT_EQ(Crc32(check.data(), check.size()), 0xCBF43926u);
    EXPECT_EQ(~UpdateCrc32Block(check.data(), check.size(), 0xFFFFFFFFu), 0xCBF43926u);
}

TEST_F(ZFrame, HexHeadersAreByteExact) {
    struct Case {
        int type;
        Header h;
        Bytes expected;
    };
    // The first two rows are spelled out by hand, so a mistake shared by Hex() and the server
    // would still show; the other rows rely on Hex(). In the ZRINIT row, the digits after 'B' are
    // type 01, four header bytes 00 00 00 23 and the CRC be50.
    const Case cases[] = {
        {ZRINIT, {0, 0, 0, 0x23}, B(std::string_view("**\x18" "B0100000023be50\r\x8a\x11", 21))},
        {ZRQINIT, {0, 0, 0, 0}, B(std::string_view("**\x18" "B00000000000000\r\x8a\x11", 21))},
        {ZRPOS, Pos(0x12345678), Hex(ZRPOS, Pos(0x12345678))},
        // ZACK and ZFIN are not followed by XON.
        {ZACK, Pos(1), Hex(ZACK, Pos(1))},
        {ZFIN, Pos(0), Hex(ZFIN, Pos(0))},
    };
    for (const auto& c : cases) {
        line.sent.clear();
        // Set to the opposite of what is expected below, so the final check proves that sending a
        // hex header switches the following data to CRC-16.
        TxDataCrc32 = 1;
        ZSendHexHeader(c.type, c.h.data());
        EXPECT_EQ(line.sent, c.expected) << "type " << c.type;
        // States the XON rule apart from the table: ZACK and ZFIN end on the 0x8a, while the other
        // types here add 0x11.
        EXPECT_EQ(line.sent.back(), (c.type == ZACK || c.type == ZFIN) ? 0x8a : 0x11);
        EXPECT_EQ(TxDataCrc32, 0);
    }
}

TEST_F(ZFrame, EscapingFollowsTheTable) {
    struct Case {
        int escapeControls;
        Bytes in;
        Bytes out;
    };
    // An escape is 0x18 followed by the byte XOR 0x40, so 0x0d becomes 0x18 0x4d. A CR is escaped
    // after '@' with the top bit ignored on both: 0xc0 counts as '@' and 0x8d as CR. 0x18 itself
    // is matched on all eight bits, so 0x98 goes out bare until escapeControls is 1. 0x7f passes
    // in both modes.
    const Case cases[] = {
        {0, {'@', 0x0d}, {'@', 0x18, 0x4d}},
        {0, {'A', 0x0d}, {'A', 0x0d}},
        {0, {0xc0, 0x8d}, {0xc0, 0x18, 0xcd}},
        {0, {0x7f, 0xff, 0x98, 0x00, 0x1b}, {0x7f, 0xff, 0x98, 0x00, 0x1b}},
        {0, {0x10, 0x90, 0x18, 0x11, 0x13, 0x91, 0x93},
         {0x18, 0x50, 0x18, 0xd0, 0x18, 0x58, 0x18, 0x51, 0x18, 0x53, 0x18, 0xd1, 0x18, 0xd3}},
        // The byte before the CR is the escaped 0x10 as it went out (0x50).
        {0, {0x10, 0x0d}, {0x18, 0x50, 0x0d}},
        {1, {0x98, 0x0d, 0x01, 0x7f, 'a'}, {0x18, 0xd8, 0x18, 0x4d, 0x18, 0x41, 0x7f, 'a'}},
    };
    for (const auto& c : cases) {
        EscapeControls = static_cast<std::int16_t>(c.escapeControls);
        // The rule for CR looks at the previous byte sent, so a leftover '@' from an earlier case
        // would change the result.
        LastSent = 0;
        BYTE staging[32];
        int n = 0;
        // The staging form returns the new fill count, which is fed back as the next write
        // position. A byte takes at most two places, so the longest input, seven bytes, needs 14
        // of the 32.
        for (BYTE b : c.in) n = ZSendEscaped(b, staging, n);
        EXPECT_EQ(Bytes(staging, staging + n), c.out);
        // The direct form writes the same bytes.
        LastSent = 0;
        line.sent.clear();
        for (BYTE b : c.in) ZSendEscaped(b);
        EXPECT_EQ(line.sent, c.out);
    }
}

TEST_F(ZFrame, ZDataHeaderHasLeadingNulsAndNoOutputWait) {
    // With a limited line speed the header is still queued when ZSendHeader returns, which is what
    // the cbOutQue check needs to see.
    line.SetRate(9600);
    ZPutPosition(0x01020304);
    ZSendHeader(ZDATA, TxHeader);
    COMSTAT stat;
    GetCommError(CommId, &stat);
    EXPECT_GT(stat.cbOutQue, 0) << "a ZDATA header does not wait for the line";
    // Lets the queue drain first, because the checks below need the whole header in line.sent and
    // in the decoder.
    WaitOutputEmpty();
    ASSERT_GE(line.sent.size(), 20u);
    // The 20 NULs come before the '*', so the header proper starts at index 20. The decoder skips
    // them while it looks for a '*'.
    EXPECT_EQ(Bytes(line.sent.begin(), line.sent.begin() + 20), Bytes(20, 0));
    EXPECT_EQ(line.sent[20], '*');
    ASSERT_EQ(decoder.frames.size(), 1u);
    EXPECT_EQ(decoder.frames[0].type, ZDATA);
    EXPECT_EQ(decoder.frames[0].format, 'C');
    EXPECT_EQ(decoder.frames[0].pos(), 0x01020304u);
    EXPECT_TRUE(decoder.frames[0].crc_ok);

    ZSendHeader(ZFILE, TxHeader);
    GetCommError(CommId, &stat);
    EXPECT_EQ(stat.cbOutQue, 0) << "other headers wait until they are on the line";
}

// A plain or unescaped byte comes back as its value, and a frame end as 0x100 plus its letter: 'h'
// is 0x68, hence 0x168. Conditions such as a timeout or five CANs have codes of their own.
TEST_F(ZFrame, EscapedReadDecodes) {
    struct Case {
        int escapeControls;
        Bytes in;
        std::vector<int> results;
    };
    // Repeated CANs before a letter count as one escape until the fifth makes it a cancel. 'l' and
    // 'm' stand for 0x7f and 0xff, which XOR 0x40 does not produce from them. Flow-control bytes
    // are dropped even between a CAN and its letter; with escapeControls set, so are bare control
    // bytes, so 0x18 0x05 0x41 reads as 0x01.
    const Case cases[] = {
        {0, {0x18, 'h'}, {0x168}},
        {0, {0x18, 0x18, 'h'}, {0x168}},
        {0, {0x18, 'i', 0x18, 'j', 0x18, 'k'}, {0x169, 0x16a, 0x16b}},
        {0, {0x18, 0x18, 0x18, 0x18, 0x18}, {Z_GOT_CANCEL}},
        {0, {0x18, 0x58, 0x18, 'l', 0x18, 'm', 0x18, 0x4d}, {0x18, 0x7f, 0xff, 0x0d}},
        {0, {0x18, '0'}, {Z_ERROR}},
        {0, {0x11, 0x13, 0x91, 0x93, 'a', 0x18, 0x11, 'h'}, {'a', 0x168}},
        {0, {0x05, 0x85}, {0x05, 0x85}},
        {1, {0x05, 0x85, 'a', 0x18, 0x05, 0x41}, {'a', 0x01}},
        {0, {}, {Z_TIMEOUT}},
    };
    for (const auto& c : cases) {
        // Earlier cases can leave bytes unread, and those would be taken as the start of this one.
        ZDiscardReadAhead();
        PurgeInput();
        EscapeControls = static_cast<std::int16_t>(c.escapeControls);
        Now(c.in);
        std::vector<int> got;
        // The number of calls comes from the expected list; the empty input still needs one call
        // to produce its timeout.
        for (std::size_t i = 0; i < c.results.size(); ++i) got.push_back(ZReadEscaped());
        EXPECT_EQ(got, c.results);
    }
}

// Headers and subpackets written by the server read back through the
// server's own reader, and through the independent decoder.
TEST_F(ZFrame, HeadersAndSubpacketsRoundTrip) {
    // All 256 byte values followed by 700 pseudo-random ones: 956 bytes, which stays below the
    // 1024 limit given to ZReadData.
    Bytes data(256);
    for (int i = 0; i < 256; ++i) data[i] = static_cast<BYTE>(i);
    Append(data, Pattern(700));
    for (int crc32 = 0; crc32 <= 1; ++crc32) {
        for (int esc = 0; esc <= 1; ++esc) {
            SCOPED_TRACE("crc32 " + std::to_string(crc32) + " escape " + std::to_string(esc));
            line.sent.clear();
            // A new decoder drops the earlier frames and its parsing state. The on_write hook
            // refers to the member, so it keeps feeding the replaced object.
            decoder = Decoder();
            UseCrc32 = static_cast<std::int16_t>(crc32);
            EscapeControls = static_cast<std::int16_t>(esc);
            ZPutPosition(123456);
            ZSendHeader(ZDATA, TxHeader);
            ZSendData(data.data(), static_cast<int>(data.size()), ZCRCG);
            // ZCRCE closes the frame, so both the decoder and the server's reader go back to
            // expecting a header for the next round.
            ZSendData(data.data(), 10, ZCRCE);

            // One header and two subpackets. The check is fatal because frames[1] is indexed right
            // after it.
            ASSERT_EQ(decoder.frames.size(), 3u);
            for (const auto& f : decoder.frames) EXPECT_TRUE(f.crc_ok);
            EXPECT_EQ(decoder.frames[1].data, data);
            if (esc) {
                // With escaping on, a byte whose bits 0x60 are both clear is a control character
                // and should not appear bare. NUL is let through for the run sent ahead of a ZDATA
                // header, 0x18 because it starts each escape, and 0x11 as XON.
                for (BYTE b : line.sent)
                    if (b != 0 && b != 0x18 && b != 0x11) {
                        EXPECT_NE(b & 0x60, 0) << "control byte on the wire";
                    }
            }

            const Bytes wire = line.sent;
            Now(wire);
            // One byte more than the limit passed to ZReadData, because the reader may store the
            // byte that breaks the limit.
            BYTE buffer[1025];
            EXPECT_EQ(ZReadHeader(RxHeader), ZDATA);
            EXPECT_EQ(RxPosition, 123456u);
            // The header's format letter is kept in RxFrameKind, and it selects the CRC for the
            // two subpackets read next.
            EXPECT_EQ(RxFrameKind, crc32 ? 'C' : 'A');
            EXPECT_EQ(ZReadData(buffer, 1024), Z_FRAME_END + ZCRCG);
            EXPECT_EQ(Bytes(buffer, buffer + RxCount), data);
            EXPECT_EQ(ZReadData(buffer, 1024), Z_FRAME_END + ZCRCE);
            EXPECT_EQ(RxCount, 10);
        }
    }
}

// The sender's escaping as the rules state it, byte by byte: the seven
// always-escaped values, CR after '@' (the byte before as it went on the
// wire), every control character when asked.
Bytes EscapeByTheRules(const Bytes& data, bool all, BYTE& last) {
    Bytes out;
    for (BYTE b : data) {
        // Dropping the top bit makes 0x90, 0x91 and 0x93 escape like 0x10, 0x11 and 0x13. 0x18 is
        // compared whole, so 0x98 is not caught by that rule.
        const BYTE low = b & 0x7f;
        const bool escape = (all && (b & 0x60) == 0) || low == 0x10 || low == 0x11 || low == 0x13 ||
                            b == 0x18 || (low == 0x0d && (last & 0x7f) == '@');
        if (escape) {
            out.push_back(0x18);
            b ^= 0x40;
        }
        out.push_back(b);
        // Stores the byte after the XOR, since the CR rule looks at the wire: 0x10 goes out as
        // 0x50, so a CR after it stays bare. The reference carries this value from the data into
        // the CRC bytes of the caller's next call.
        last = b;
    }
    return out;
}

// Data of the shapes that take the escaping's different paths: random
// bytes, nothing but control characters, '@' CR pairs, every value in
// turn, a special byte every few bytes, plain text.
std::vector<Bytes> SubpacketShapes() {
    // Each shape is exactly 1024 bytes long, which callers rely on when they cut prefixes of up to
    // that length.
    std::vector<Bytes> shapes;
    shapes.push_back(Pattern(1024, 7));
    shapes.push_back(Bytes(1024, 0));
    Bytes at;
    for (int i = 0; i < 512; ++i) {
        at.push_back('@');
        // Even pairs get 0x8d and odd ones 0x0d, so the CR rule is met with the top bit set and
        // clear.
        at.push_back(i % 2 ? 0x0d : 0x8d);
    }
    shapes.push_back(at);
    Bytes every(1024);
    for (int i = 0; i < 1024; ++i) every[i] = static_cast<BYTE>(i);
    shapes.push_back(every);
    Bytes sprinkled = Pattern(1024, 9);
    // Multiples of 26 get 0x91 and the other multiples of 13 get 0x18: index 0 is 0x91, 13 is
    // 0x18, 26 is 0x91.
    for (std::size_t i = 0; i < sprinkled.size(); i += 13) sprinkled[i] = i % 26 ? 0x18 : 0x91;
    shapes.push_back(sprinkled);
    // Holds one CR after a letter and one after '@', so only the second is escaped when control
    // characters are not.
    const std::string line = "The quick brown fox\r\njumps over the lazy dog @\r\n";
    Bytes text;
    while (text.size() < 1024) text.insert(text.end(), line.begin(), line.end());
    text.resize(1024);
    shapes.push_back(text);
    return shapes;
}

TEST_F(ZFrame, SubpacketsOfEveryShapeAreEscapedByTheRules) {
    const auto shapes = SubpacketShapes();
    for (int esc = 0; esc <= 1; ++esc) {
        for (std::size_t s = 0; s < shapes.size(); ++s) {
            // Covers the empty subpacket, lengths just below, at and just above 16 and 32, and the
            // full 1024.
            for (std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 100, 1024}) {
                SCOPED_TRACE("escape " + std::to_string(esc) + " shape " + std::to_string(s) + " length " +
                             std::to_string(length));
                const Bytes data(shapes[s].begin(), shapes[s].begin() + static_cast<std::ptrdiff_t>(length));
                EscapeControls = static_cast<std::int16_t>(esc);
                LastSent = '@';  // a CR first must come escaped
                // No header is sent here, so the CRC kind has to be chosen by hand to match the
                // four-byte trailer built below.
                TxDataCrc32 = 1;
                line.sent.clear();
                ZSendData(data.data(), static_cast<int>(data.size()), ZCRCG);

                BYTE last = '@';
                Bytes expected = EscapeByTheRules(data, esc != 0, last);
                expected.push_back(0x18);
                expected.push_back(ZCRCG);
                // The end letter goes out as it is and becomes the previous byte for the CR rule,
                // so the first CRC byte is judged against it and not against the last data byte.
                last = ZCRCG;
                // The CRC covers the data and the end letter, but not the CAN between them, and is
                // taken before any escaping.
                Bytes covered = data;
                covered.push_back(ZCRCG);
                const std::uint32_t crc = Crc32(covered.data(), covered.size());
                const Header trailer = Pos(crc);  // little-endian, as positions
                Append(expected, EscapeByTheRules(Bytes(trailer.begin(), trailer.end()), esc != 0, last));
                EXPECT_EQ(line.sent, expected);
            }
        }
    }
}

// A stream longer than one read of the port, of every shape, written by
// the sender, by a peer that escapes all control characters, and by that
// peer with flow-control bytes dropped in anywhere, decodes to the data.
TEST_F(ZFrame, StreamsOfEveryShapeDecode) {
    const auto shapes = SubpacketShapes();
    for (int writer = 0; writer <= 2; ++writer) {
        for (int esc = 0; esc <= 1; ++esc) {
            SCOPED_TRACE("writer " + std::to_string(writer) + " escape " + std::to_string(esc));
            // Bin() writes a CRC-32 header by default, so the subpackets from all three writers
            // have to carry CRC-32 as well.
            Bytes wire = Bin(ZDATA, Pos(0));
            std::vector<Bytes> sent;
            // Three rounds of six shapes give 18 subpackets of 1024 bytes; the one of 77 added
            // afterwards makes the last one short.
            for (int round = 0; round < 3; ++round)
                for (const auto& shape : shapes) sent.push_back(shape);
            sent.push_back(Pattern(77, 3));
            if (writer == 0) {
                EscapeControls = static_cast<std::int16_t>(esc);
                LastSent = 0;
                // The header in wire came from the peer's encoder, so nothing has told the
                // server's sender to use CRC-32.
                TxDataCrc32 = 1;
                line.sent.clear();
                for (std::size_t i = 0; i < sent.size(); ++i)
                    ZSendData(sent[i].data(), static_cast<int>(sent[i].size()), i + 1 < sent.size() ? ZCRCG : ZCRCE);
                Append(wire, line.sent);
            } else {
                // The peer's encoder escapes every control character whatever esc says; for
                // writers 1 and 2, esc only changes how the server reads.
                Bytes subpackets;
                for (std::size_t i = 0; i < sent.size(); ++i)
                    Append(subpackets, Sub(sent[i], i + 1 < sent.size() ? ZCRCG : ZCRCE));
                const BYTE flow[] = {0x11, 0x13, 0x91, 0x93};
                for (std::size_t i = 0; i < subpackets.size(); ++i) {
                    wire.push_back(subpackets[i]);
                    // The first insertion follows byte 5 and is flow[1], 0x13; the next follows
                    // byte 42 and is flow[2], 0x91. As 37 and 4 share no factor, all four values
                    // take their turn. The position ignores the encoding, so one may land between
                    // a CAN and its partner or within a CRC.
                    if (writer == 2 && i % 37 == 5) wire.push_back(flow[i % 4]);
                }
            }
            ZDiscardReadAhead();
            PurgeInput();
            EscapeControls = static_cast<std::int16_t>(esc);
            Now(wire);
            ASSERT_EQ(ZReadHeader(RxHeader), ZDATA);
            BYTE buffer[1025];
            for (std::size_t i = 0; i < sent.size(); ++i) {
                // Fatal, because one misread subpacket would put the reads after it out of step.
                ASSERT_EQ(ZReadData(buffer, 1024), Z_FRAME_END + (i + 1 < sent.size() ? ZCRCG : ZCRCE)) << i;
                ASSERT_EQ(Bytes(buffer, buffer + RxCount), sent[i]) << i;
            }
        }
    }
}

TEST_F(ZFrame, FlowControlBytesInsideASubpacketAreDropped) {
    Bytes sub = Sub(B("abcdef"), ZCRCE);
    // The letters need no escaping, so offset 3 lies between 'c' and 'd'. The CRC was computed
    // without the four added bytes: keeping them as data or counting them in the CRC would fail
    // the read.
    sub.insert(sub.begin() + 3, {0x11, 0x13, 0x91, 0x93});
    Bytes wire = Bin(ZDATA, Pos(0));
    Append(wire, sub);
    Now(wire);
    BYTE buffer[1025];
    ASSERT_EQ(ZReadHeader(RxHeader), ZDATA);
    EXPECT_EQ(ZReadData(buffer, 1024), Z_FRAME_END + ZCRCE);
    EXPECT_EQ(Bytes(buffer, buffer + RxCount), B("abcdef"));
}

TEST_F(ZFrame, HexHeaderReading) {
    struct Case {
        const char* what;
        Bytes wire;
        int result;
        const char* status;
    };
    Bytes badCrc = Hex(ZRPOS, Pos(5));
    // Index 16 is a CRC digit: four lead bytes and ten digits for type and header put the CRC at
    // 14 to 17. Swapping '0' and '1' leaves a valid digit, so the failure comes from the CRC and
    // not from the digit check.
    badCrc[16] = badCrc[16] == '0' ? '1' : '0';
    // The uppercase row uses position 0xab so that letters are certain to occur among its digits.
    const Case cases[] = {
        {"good", Hex(ZRPOS, Pos(5)), ZRPOS, nullptr},
        {"uppercase digits", Hex(ZRPOS, Pos(0xab), true), Z_ERROR, nullptr},
        {"no CR after it", Hex(ZRPOS, Pos(5), false, false), Z_TIMEOUT, nullptr},
        {"bad CRC", badCrc, Z_ERROR, "CRC Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZDiscardReadAhead();
        PurgeInput();
        host.events.clear();
        Now(c.wire);
        const auto before = line.now();
        EXPECT_EQ(ZReadHeader(RxHeader), c.result);
        if (c.result == Z_TIMEOUT) {
            // Simulated time: the reader must have waited at least a second for the missing CR
            // before giving up.
            EXPECT_GE(line.now() - before, 1000u);
        }
        if (c.status) {
            EXPECT_TRUE(HasStatus(c.status));
        }
        if (c.result == ZRPOS) {
            EXPECT_EQ(RxPosition, 5u);
        }
    }
}

TEST_F(ZFrame, GarbageCountEndsTheHunt) {
    // 16383 noise bytes still let a header through.
    Bytes wire(16383, 'x');
    Append(wire, Hex(ZRINIT, Flags(0x23)));
    Now(wire);
    EXPECT_EQ(ZReadHeader(RxHeader), ZRINIT);

    // The 16384th garbage byte ends it; a ZPAD that leads nowhere does not
    // start the count again.
    ZDiscardReadAhead();
    PurgeInput();
    // The good header at the end of this noise is the trap: if the '*' restarted the count, the
    // hunt would reach it and return ZRINIT.
    Bytes noise(16383, 'x');
    Append(noise, B("*x"));
    Append(noise, Hex(ZRINIT, Flags(0x23)));
    Now(noise);
    EXPECT_EQ(ZReadHeader(RxHeader), Z_GARBAGE);
    EXPECT_TRUE(HasStatus("Garbage count exceeded"));
}

TEST_F(ZFrame, FiveCansCancel) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint64_t, Bytes>> arrivals;  // delay, bytes
        int result;
    };
    // CANs add up across the one-second pause, but an 'x' between them leaves only four in a row.
    // An escape that forms a frame end is an error outside a subpacket, not a cancel. In the last
    // row, six CANs follow the '*'.
    const Case cases[] = {
        {"five CANs", {{0, Bytes(5, 0x18)}}, ZCAN},
        {"four CANs, a pause, one more", {{0, Bytes(4, 0x18)}, {1000, Bytes(1, 0x18)}}, ZCAN},
        {"another byte starts the count again", {{0, {0x18, 'x', 0x18, 0x18, 0x18, 0x18}}}, Z_TIMEOUT},
        {"CAN and ZCRCW, then silence", {{0, {0x18, 'k'}}}, Z_ERROR},
        {"CAN in the header's format place", {{0, {'*', 0x18, 0x18, 0x18, 0x18, 0x18, 0x18}}}, ZCAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZDiscardReadAhead();
        PurgeInput();
        std::uint64_t t = line.now();
        for (const auto& [delay, bytes] : c.arrivals) {
            // Delays are counted from the previous arrival, not from the start of the case.
            t += delay;
            line.DeliverAt(t, bytes);
        }
        EXPECT_EQ(ZReadHeader(RxHeader), c.result);
    }
}

TEST_F(ZFrame, SubpacketLengthLimit) {
    // ZReadData is given 1024 as its limit but stores the byte that exceeds it, so the buffer must
    // hold at least 1025.
    BYTE buffer[1025 + 8] = {};
    const Bytes exact = Pattern(1024);
    Bytes wire = Bin(ZDATA, Pos(0));
    Append(wire, Sub(exact, ZCRCG));
    Bytes over = Pattern(1025, 7);
    Append(wire, Sub(over, ZCRCE));
    Now(wire);
    ASSERT_EQ(ZReadHeader(RxHeader), ZDATA);
    EXPECT_EQ(ZReadData(buffer, 1024), Z_FRAME_END + ZCRCG);
    EXPECT_EQ(RxCount, 1024);
    EXPECT_EQ(ZReadData(buffer, 1024), Z_ERROR);
    EXPECT_TRUE(HasStatus("Data subpacket too long"));
    EXPECT_EQ(buffer[1024], over[1024]) << "the 1025th byte lands in the spare place";
}

// The flag crc32 describes the subpacket, while the header sets what the reader expects: CRC-32
// after a 'C' header, CRC-16 after an 'A' or a hex one. A mismatch either way has to end as a bad
// CRC.
TEST_F(ZFrame, SubpacketCrcFollowsTheLastHeader) {
    struct Case {
        Bytes header;
        bool crc32;
        int result;
    };
    const Case cases[] = {
        {Bin(ZDATA, Pos(0), true), true, Z_FRAME_END + ZCRCE},
        {Bin(ZDATA, Pos(0), true), false, Z_ERROR},
        {Bin(ZDATA, Pos(0), false), false, Z_FRAME_END + ZCRCE},
        {Hex(ZDATA, Pos(0)), false, Z_FRAME_END + ZCRCE},
        {Hex(ZDATA, Pos(0)), true, Z_ERROR},
    };
    for (const auto& c : cases) {
        ZDiscardReadAhead();
        PurgeInput();
        host.events.clear();
        Bytes wire = c.header;
        Append(wire, Sub(B("hello"), ZCRCE, c.crc32));
        Append(wire, B("xx"));  // so that a CRC-32 reader has its four bytes
        Now(wire);
        BYTE buffer[1025];
        ASSERT_EQ(ZReadHeader(RxHeader), ZDATA);
        // Taken after the header is read, so that the difference counts only the input flushes
        // made by ZReadData.
        const int flushes = line.flushes_in;
        EXPECT_EQ(ZReadData(buffer, 1024), c.result);
        if (c.result == Z_ERROR) {
            EXPECT_TRUE(HasStatus("Bad CRC"));
            // A CRC-32 error throws away what is in flight.
            EXPECT_EQ(line.flushes_in - flushes, RxFrameKind == 'C' ? 1 : 0);
        }
    }
}

TEST_F(ZFrame, SubpacketErrorsReport) {
    struct Case {
        Bytes tail;
        int result;
        const char* status;
    };
    // The tail follows a good header without any encoding. Five CANs, which ZReadEscaped reports
    // as Z_GOT_CANCEL, come out of ZReadData as ZCAN.
    const Case cases[] = {
        {{'a', 'b'}, Z_TIMEOUT, "TIMEOUT"},
        {{'a', 0x18, 0x18, 0x18, 0x18, 0x18}, ZCAN, "Sender Canceled"},
        {{'a', 0x18, '0'}, Z_ERROR, "Bad data subpacket"},
    };
    for (const auto& c : cases) {
        ZDiscardReadAhead();
        PurgeInput();
        host.events.clear();
        Bytes wire = Bin(ZDATA, Pos(0));
        Append(wire, c.tail);
        Now(wire);
        BYTE buffer[1025];
        ASSERT_EQ(ZReadHeader(RxHeader), ZDATA);
        EXPECT_EQ(ZReadData(buffer, 1024), c.result);
        EXPECT_TRUE(HasStatus(c.status)) << c.status;
    }
}

TEST_F(ZFrame, UserCancelInTheHunt) {
    // The flag is tried first, because the host's abort answer is not taken back and would also
    // cancel a later round.
    for (int viaHost = 0; viaHost <= 1; ++viaHost) {
        UserCancelled = 0;
        // Without clearing these, the second round could pass on the cancel bytes and the status
        // left by the first.
        line.sent.clear();
        host.events.clear();
        if (viaHost) host.answers[HR_QUERY_ABORT] = 1;
        else UserCancelled = 1;
        // A complete header is waiting, so an error result shows that the cancel wins over input
        // that could be read.
        Now(Hex(ZRINIT, Flags(0x23)));
        EXPECT_EQ(ZReadHeader(RxHeader), Z_ERROR);
        EXPECT_TRUE(HasStatus("Canceled by User"));
        EXPECT_TRUE(SentCancel());
        // A cancel that came from the host must also set the flag.
        EXPECT_EQ(UserCancelled, 1);
    }
}

}  // namespace
