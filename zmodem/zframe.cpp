// ZModem frame layer: escaping, hex and binary headers, CRC-16 and CRC-32,
// data subpackets and the header hunt.
#include "zmodem/zmodem.h"

#include "link/link.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

BYTE TxHeader[4];
BYTE RxHeader[4];
std::uint32_t RxPosition = 0;
int RxFrameKind = 0;
std::int16_t UseCrc32 = 1;
std::int16_t TxDataCrc32 = 1;
std::int16_t EscapeControls = 0;
BYTE LastSent = 0;
int RxCount = 0;

namespace {

// Subpackets up to this long are escaped into one buffer and written at once.
constexpr int kMaxSentSubpacket = 8192;

// A read of the port that brought at least this much shows a fast line:
// before the next one, input may gather for a moment.
constexpr int kGatherAfterRead = 256;

// The read-ahead: what the last read took from the port.
constexpr int kReadAheadSize = 8192;
BYTE ReadAhead[kReadAheadSize];
int ReadIndex = 0;
int ReadCount = 0;

// Escape decisions, one table per setting of EscapeControls:
// 0 plain, 1 escaped, 2 escaped when the byte before was '@' (CR).
enum : BYTE { kPlain = 0, kEscape = 1, kEscapeAfterAt = 2 };

constexpr std::array<BYTE, 256> MakeEscapeTable(bool all) {
    std::array<BYTE, 256> t{};
    for (int b = 0; b < 256; ++b) {
        if ((b & 0x60) != 0) t[b] = kPlain;
        else if (all) t[b] = kEscape;
        else if (b == 0x18 || b == 0x10 || b == 0x11 || b == 0x13 || b == 0x90 || b == 0x91 || b == 0x93)
            t[b] = kEscape;
        else if (b == 0x0d || b == 0x8d) t[b] = kEscapeAfterAt;
        else t[b] = kPlain;
    }
    return t;
}
constexpr auto kEscapeSome = MakeEscapeTable(false);
constexpr auto kEscapeAll = MakeEscapeTable(true);

inline const BYTE* EscapeTable() { return EscapeControls ? kEscapeAll.data() : kEscapeSome.data(); }

// Escapes `n` bytes into `out`, carrying LastSent along; returns the bytes
// written (at most 2 * n). The byte before each one on the wire is the one
// last stored in `out` (an escaped byte in its escaped form).
inline int EscapeInto(const BYTE* data, int n, BYTE* out) {
    const BYTE* table = EscapeTable();
    int j = 0;
    for (int i = 0; i < n; ++i) {
        BYTE b = data[i];
        const BYTE kind = table[b];
        if (kind != kPlain && (kind == kEscape || ((j > 0 ? out[j - 1] : LastSent) & 0x7f) == '@')) {
            out[j++] = ZDLE;
            b ^= 0x40;
        }
        out[j++] = b;
    }
    if (j > 0) LastSent = out[j - 1];
    return j;
}

#if defined(__SSE2__)
// These mark (one bit a byte) the bytes of 16 that may need more than a
// copy: a superset of those the tables do not pass through plainly.

inline unsigned Marks(__m128i hits) { return static_cast<unsigned>(_mm_movemask_epi8(hits)); }

// Every control character (neither bit 5 nor bit 6 set).
inline unsigned ControlMarks(__m128i v) {
    return Marks(_mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(0x60)), _mm_setzero_si128()));
}

// What the sender may escape: low seven bits 0x10 to 0x13, 0x18 or CR.
inline unsigned SendMarks(__m128i v) {
    const __m128i low = _mm_and_si128(v, _mm_set1_epi8(0x7f));
    const __m128i dle = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(0x7c)), _mm_set1_epi8(0x10));
    const __m128i zdle = _mm_cmpeq_epi8(low, _mm_set1_epi8(0x18));
    const __m128i cr = _mm_cmpeq_epi8(low, _mm_set1_epi8(0x0d));
    return Marks(_mm_or_si128(_mm_or_si128(dle, zdle), cr));
}

// What the receiver must not copy: XON and XOFF with either parity, ZDLE.
inline unsigned ReceiveMarks(__m128i v) {
    const __m128i flow = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(0x7d)), _mm_set1_epi8(0x11));
    return Marks(_mm_or_si128(flow, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x18))));
}

// True when more than three bits are set.
inline bool Dense(unsigned marks) {
    marks &= marks - 1;
    marks &= marks - 1;
    marks &= marks - 1;
    return marks != 0;
}
#endif

// EscapeInto for a whole subpacket, the same bytes out, faster: runs of
// bytes that need no escape are copied 16 at a time. `out` must hold
// 2 * n bytes.
int EscapeSubpacket(const BYTE* data, int n, BYTE* out) {
    int i = 0;
    int j = 0;
#if defined(__SSE2__)
    const bool all = EscapeControls != 0;
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const unsigned look = all ? ControlMarks(v) : SendMarks(v);
        // j <= 2 * i here, so the 16 bytes stored stay inside 2 * n.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), v);
        if (look == 0) {
            i += 16;
            j += 16;
            continue;
        }
        // Copied up to the first byte that needs a look; that byte (or, when
        // many need one, all 16) the byte-wise way.
        const int plain = Dense(look) ? 0 : __builtin_ctz(look);
        i += plain;
        j += plain;
        if (j > 0) LastSent = out[j - 1];
        const int slow = plain == 0 ? 16 : 1;
        j += EscapeInto(data + i, slow, out + j);
        i += slow;
    }
    if (j > 0) LastSent = out[j - 1];
#endif
    return j + EscapeInto(data + i, n - i, out + j);
}

// How the receiver takes each byte inside a subpacket, one table per
// setting of EscapeControls: data, dropped (flow control; bare control
// characters when they must come escaped), or the start of an escape.
enum : BYTE { kRxData = 0, kRxDrop = 1, kRxEscape = 2 };

constexpr std::array<BYTE, 256> MakeReceiveClasses(bool strict) {
    std::array<BYTE, 256> t{};
    for (int b = 0; b < 256; ++b) {
        if (b == ZDLE) t[b] = kRxEscape;
        else if (b == XON || b == XOFF || b == 0x91 || b == 0x93) t[b] = kRxDrop;
        else if ((b & 0x60) == 0 && strict) t[b] = kRxDrop;
        else t[b] = kRxData;
    }
    return t;
}
constexpr auto kReceivePlain = MakeReceiveClasses(false);
constexpr auto kReceiveStrict = MakeReceiveClasses(true);

inline const BYTE* ReceiveClasses() { return EscapeControls ? kReceiveStrict.data() : kReceivePlain.data(); }

constexpr char kHexDigits[] = "0123456789abcdef";

inline int PutHex(BYTE* out, int j, BYTE b) {
    out[j++] = static_cast<BYTE>(kHexDigits[b >> 4]);
    out[j++] = static_cast<BYTE>(kHexDigits[b & 0x0f]);
    return j;
}

WORD Crc16Block(const BYTE* data, int n, WORD crc) {
    for (int i = 0; i < n; ++i) crc = UpdateCrc(data[i], crc);
    return crc;
}

// The CRC-16 to send for `data`: the register after two zero bytes.
WORD Crc16Final(WORD crc) { return UpdateCrc(0, UpdateCrc(0, crc)); }

constexpr std::uint32_t kCrc32Residue = 0xDEBB20E3u;

// CRC-32 of whole subpackets, eight bytes a step: table k holds the CRC of
// a byte followed by k zero bytes, so that eight table look-ups replace
// eight rounds of the byte-wise loop. Table 0 is the byte-wise table; the
// result is the same register as UpdateCrc32Block's.
using Crc32Tables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr Crc32Tables MakeCrc32Tables() {
    Crc32Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
        for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    return t;
}
constexpr Crc32Tables kCrc32Tables = MakeCrc32Tables();

std::uint32_t Crc32Subpacket(const BYTE* data, std::size_t n, std::uint32_t crc) {
    while (n >= 8) {
        const std::uint32_t lo = (static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
                                  (static_cast<std::uint32_t>(data[2]) << 16) |
                                  (static_cast<std::uint32_t>(data[3]) << 24)) ^
                                 crc;
        crc = kCrc32Tables[7][lo & 0xFFu] ^ kCrc32Tables[6][(lo >> 8) & 0xFFu] ^
              kCrc32Tables[5][(lo >> 16) & 0xFFu] ^ kCrc32Tables[4][lo >> 24] ^ kCrc32Tables[3][data[4]] ^
              kCrc32Tables[2][data[5]] ^ kCrc32Tables[1][data[6]] ^ kCrc32Tables[0][data[7]];
        data += 8;
        n -= 8;
    }
    return UpdateCrc32Block(data, n, crc);
}

bool IsByte(int c) { return c >= 0 && c <= 0xff; }
bool IsFrameEnd(int c) { return c >= Z_FRAME_END + ZCRCE && c <= Z_FRAME_END + ZCRCW; }

// Header bodies. Each reads into `header` and returns the type or a code.
int ReadBinaryBody(BYTE* header, bool crc32) {
    BYTE raw[9];
    const int total = crc32 ? 9 : 7;
    for (int i = 0; i < total; ++i) {
        const int c = ZReadEscaped();
        if (!IsByte(c)) return c;
        raw[i] = static_cast<BYTE>(c);
        if (i >= 1 && i <= 4) header[i - 1] = raw[i];
    }
    if (crc32) {
        if (UpdateCrc32Block(raw, 9, 0xFFFFFFFFu) != kCrc32Residue) {
            ReportStatus("Bad CRC");
            return Z_ERROR;
        }
    } else if (Crc16Block(raw, 7, 0) != 0) {
        ReportStatus("Bad CRC");
        return Z_ERROR;
    }
    return raw[0];
}

int ReadHexBody(BYTE* header) {
    BYTE raw[7];
    for (int i = 0; i < 7; ++i) {
        const int c = ZReadHexByte();
        if (c < 0) return c;
        raw[i] = static_cast<BYTE>(c);
        if (i >= 1 && i <= 4) header[i - 1] = raw[i];
    }
    if (Crc16Block(raw, 7, 0) != 0) {
        ReportStatus("CRC Error");
        return Z_ERROR;
    }
    // A hex header must be followed by a byte (its CR); CR brings its LF.
    const int c = ZReadByte(1);
    if (c == Z_TIMEOUT || c == Z_LINK_DOWN) return c;
    if (c == 0x0d || c == 0x8d) ZReadByte(1);
    return raw[0];
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading.

int ZReadByte(int seconds) {
    if (ReadIndex < ReadCount) return ReadAhead[ReadIndex++];
    const int n = ReadBlock(ReadAhead, kReadAheadSize, static_cast<WORD>(kTakeWhatIsThere + 1000 * seconds));
    if (n < 1) {
        ReadIndex = ReadCount = 0;
        return n == -1 ? Z_TIMEOUT : Z_LINK_DOWN;
    }
    ReadCount = n;
    ReadIndex = 1;
    return ReadAhead[0];
}

void ZDiscardReadAhead() { ReadIndex = ReadCount = 0; }

int ZReadAheadCount() { return ReadCount - ReadIndex; }

int ZReadEscaped() {
    for (;;) {
        const int c = ZReadByte(ZReadTimeout);
        if (c < 0 || (c & 0x60) != 0) return c;
        if (c == XON || c == XOFF || c == 0x91 || c == 0x93) continue;
        if (c == ZDLE) break;
        if (EscapeControls) continue;
        return c;
    }
    int cans = 0;
    for (;;) {
        const int c = ZReadByte(ZReadTimeout);
        if (c < 0) return c;
        if (c == CAN) {
            if (cans < 3) {
                ++cans;
                continue;
            }
            return Z_GOT_CANCEL;
        }
        switch (c) {
        case ZCRCE:
        case ZCRCG:
        case ZCRCQ:
        case ZCRCW:
            return Z_FRAME_END + c;
        case ZRUB0:
            return 0x7f;
        case ZRUB1:
            return 0xff;
        default:
            break;
        }
        if (c == XON || c == XOFF || c == 0x91 || c == 0x93 || ((c & 0x60) == 0 && EscapeControls)) {
            cans = 0;
            continue;
        }
        if ((c & 0x60) == 0x40) return c ^ 0x40;
        return Z_ERROR;
    }
}

int ZReadChar7() {
    for (;;) {
        int c = ZReadByte(ZReadTimeout);
        if (c < 0) return c;
        c &= 0x7f;
        if (c == XON || c == XOFF) continue;
        if (c == '\r' || c == '\n' || c == ZDLE) return c;
        if (c < 0x20 && EscapeControls) continue;
        return c;
    }
}

int ZReadHexByte() {
    int value = 0;
    for (int k = 0; k < 2; ++k) {
        const int c = ZReadChar7();
        if (c < 0) return c;
        int digit = c - '0';
        if (digit > 9) digit = c - 'a' + 10;
        if (digit < 0 || digit > 15) return Z_ERROR;
        value = value * 16 + digit;
    }
    return value;
}

// ---------------------------------------------------------------------------
// Writing.

void ZSendEscaped(BYTE byte) {
    BYTE out[2];
    const int n = EscapeInto(&byte, 1, out);
    for (int i = 0; i < n; ++i) WriteByte(out[i]);
}

int ZSendEscaped(BYTE byte, BYTE* buffer, int index) { return index + EscapeInto(&byte, 1, buffer + index); }

void ZSendHexHeader(int type, const BYTE* header) {
    BYTE raw[5] = {static_cast<BYTE>(type), header[0], header[1], header[2], header[3]};
    const WORD crc = Crc16Final(Crc16Block(raw, 5, 0));
    BYTE out[24];
    int j = 0;
    out[j++] = ZPAD;
    out[j++] = ZPAD;
    out[j++] = ZDLE;
    out[j++] = ZHEX;
    for (BYTE b : raw) j = PutHex(out, j, b);
    j = PutHex(out, j, static_cast<BYTE>(crc >> 8));
    j = PutHex(out, j, static_cast<BYTE>(crc & 0xff));
    out[j++] = 0x0d;
    out[j++] = 0x8a;
    if (type != ZFIN && type != ZACK) out[j++] = XON;
    WriteBlock(out, static_cast<WORD>(j));
    WaitOutputEmpty();
    TxDataCrc32 = 0;
}

void ZSendHeader(int type, const BYTE* header) {
    BYTE raw[9] = {static_cast<BYTE>(type), header[0], header[1], header[2], header[3]};
    BYTE out[kZDataLeadNuls + 3 + 2 * 9];
    int j = 0;
    if (type == ZDATA) {
        std::memset(out, 0, kZDataLeadNuls);
        j = kZDataLeadNuls;
    }
    out[j++] = ZPAD;
    out[j++] = ZDLE;
    TxDataCrc32 = UseCrc32;
    int n;
    if (UseCrc32) {
        out[j++] = ZBIN32;
        const std::uint32_t crc = ~UpdateCrc32Block(raw, 5, 0xFFFFFFFFu);
        for (int k = 0; k < 4; ++k) raw[5 + k] = static_cast<BYTE>(crc >> (8 * k));
        n = 9;
    } else {
        out[j++] = ZBIN;
        const WORD crc = Crc16Final(Crc16Block(raw, 5, 0));
        raw[5] = static_cast<BYTE>(crc >> 8);
        raw[6] = static_cast<BYTE>(crc & 0xff);
        n = 7;
    }
    j += EscapeInto(raw, n, out + j);
    WriteBlock(out, static_cast<WORD>(j));
    if (type != ZDATA) WaitOutputEmpty();
}

void ZSendData(const BYTE* buffer, int length, int frameEnd) {
    BYTE trailer[4];
    int crcBytes;
    if (TxDataCrc32) {
        std::uint32_t crc = Crc32Subpacket(buffer, static_cast<std::size_t>(length), 0xFFFFFFFFu);
        crc = ~UpdateCrc32(static_cast<BYTE>(frameEnd), crc);
        for (int k = 0; k < 4; ++k) trailer[k] = static_cast<BYTE>(crc >> (8 * k));
        crcBytes = 4;
    } else {
        WORD crc = Crc16Block(buffer, length, 0);
        crc = Crc16Final(UpdateCrc(static_cast<BYTE>(frameEnd), crc));
        trailer[0] = static_cast<BYTE>(crc >> 8);
        trailer[1] = static_cast<BYTE>(crc & 0xff);
        crcBytes = 2;
    }

    // The whole subpacket (data, frame end, CRC, XON after ZCRCW) goes to
    // the line with one write.
    if (length >= 0 && length <= kMaxSentSubpacket) {
        static BYTE staging[2 * kMaxSentSubpacket + 2 + 2 * 4 + 1];
        int j = EscapeSubpacket(buffer, length, staging);
        staging[j++] = ZDLE;
        staging[j++] = static_cast<BYTE>(frameEnd);
        j += EscapeInto(trailer, crcBytes, staging + j);
        if (frameEnd == ZCRCW) staging[j++] = XON;
        WriteBlock(staging, static_cast<WORD>(j));
    } else {
        for (int i = 0; i < length; ++i) ZSendEscaped(buffer[i]);
        WriteByte(ZDLE);
        WriteByte(static_cast<WORD>(frameEnd));
        for (int k = 0; k < crcBytes; ++k) ZSendEscaped(trailer[k]);
        if (frameEnd == ZCRCW) WriteByte(XON);
    }
    if (frameEnd != ZCRCG) WaitOutputEmpty();
}

// ---------------------------------------------------------------------------
// The header hunt.

int ZReadHeader(BYTE* header) {
    enum State { kHunt, kGarbage, kPad, kFormat, kCancel };
    int garbage = kGarbageLimit;
    int cancels = 5;
    RxFrameKind = 0;
    State state = kHunt;
    int result = 0;
    for (;;) {
        switch (state) {
        case kHunt: {
            if (UserCancelled || AbortRequested()) {
                ReportStatus("Canceled by User");
                SendCancel(1);
                ZCloseIncomingFile();
                return Z_ERROR;
            }
            const int c = ZReadByte(ZReadTimeout);
            if (c == CAN) state = kCancel;
            else if (c == ZPAD) {
                cancels = 5;
                state = kPad;
            } else if (c == XON || c == 0x91) state = kHunt;
            else if (c == Z_TIMEOUT || c == Z_LINK_DOWN) return c;
            else state = kGarbage;
            break;
        }
        case kGarbage:
            if (--garbage <= 0) {
                ReportStatus("Garbage count exceeded");
                return Z_GARBAGE;
            }
            cancels = 5;
            state = kHunt;
            break;
        case kPad: {
            const int c = ZReadChar7();
            if (c == ZPAD) state = kPad;
            else if (c == ZDLE) state = kFormat;
            else if (c == Z_TIMEOUT || c == Z_LINK_DOWN) return c;
            else state = kGarbage;
            break;
        }
        case kFormat: {
            const int c = ZReadChar7();
            if (c == ZBIN || c == ZHEX || c == ZBIN32) {
                RxFrameKind = c;
                result = c == ZHEX ? ReadHexBody(header) : ReadBinaryBody(header, c == ZBIN32);
                RxPosition = ZGetPosition(header);
                return result == Z_GOT_CANCEL ? ZCAN : result;
            }
            if (c == CAN) state = kCancel;
            else if (c == Z_TIMEOUT || c == Z_LINK_DOWN) return c;
            else state = kGarbage;
            break;
        }
        case kCancel: {
            if (--cancels <= 0) return ZCAN;
            const int c = ZReadByte(1);
            if (c == Z_LINK_DOWN) return c;
            if (c == Z_TIMEOUT) state = kHunt;
            else if (c == CAN) {
                if (--cancels <= 0) return ZCAN;
                state = kHunt;
            } else if (c == ZCRCW) {
                const int d = ZReadByte(ZReadTimeout);
                if (d == Z_TIMEOUT) return Z_ERROR;
                if (d == Z_LINK_DOWN) return d;
                state = kGarbage;
            } else state = kGarbage;
            break;
        }
        }
    }
}

// ---------------------------------------------------------------------------
// Data subpackets.

int ZReadData(BYTE* buffer, int length) {
    const bool crc32 = RxFrameKind == ZBIN32;
    RxCount = 0;
    int c = 0;
    for (;;) {
        // Decode what is in the read-ahead here; the rare cases (a CAN
        // run, flow-control bytes after ZDLE, an escape cut by the end of
        // the read-ahead, an empty read-ahead) go through ZReadEscaped.
        const BYTE* classes = ReceiveClasses();
        int i = ReadIndex;
        const int n = ReadCount;
        int count = RxCount;
        bool ended = false;
#if defined(__SSE2__)
        const bool strict = EscapeControls != 0;
#endif
        while (i < n) {
#if defined(__SSE2__)
            // Runs of plain data are copied 16 bytes at a time, up to the
            // first byte that needs a look, which is taken below.
            if (i + 16 <= n && count + 16 <= length) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ReadAhead + i));
                const unsigned look = strict ? ControlMarks(v) : ReceiveMarks(v);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer + count), v);
                if (look == 0) {
                    i += 16;
                    count += 16;
                    continue;
                }
                const int plain = __builtin_ctz(look);
                i += plain;
                count += plain;
            }
#endif
            const BYTE b = ReadAhead[i];
            const BYTE kind = classes[b];
            if (kind == kRxDrop) {
                ++i;
                continue;
            }
            BYTE value = b;
            if (kind == kRxEscape) {
                if (i + 1 >= n) break;
                const BYTE x = ReadAhead[i + 1];
                if ((x & 0x60) == 0x40) value = static_cast<BYTE>(x ^ 0x40);
                else if (x == ZRUB0) value = 0x7f;
                else if (x == ZRUB1) value = 0xff;
                else if (x >= ZCRCE && x <= ZCRCW) {
                    i += 2;
                    c = Z_FRAME_END + x;
                    ended = true;
                    break;
                } else break;
                ++i;
            }
            ++i;
            buffer[count++] = value;
            if (count > length) {
                ReadIndex = i;
                RxCount = count;
                ReportStatus("Data subpacket too long");
                return Z_ERROR;
            }
        }
        ReadIndex = i;
        RxCount = count;
        if (ended) break;
        // The rest of the subpacket is on its way: when the last read
        // brought much (a fast line), the sender's next writes are taken
        // together. On a slow line the pause would only add a wake-up.
        if (ReadIndex >= ReadCount && ReadCount >= kGatherAfterRead) LetInputGather();
        c = ZReadEscaped();
        if (!IsByte(c)) break;
        buffer[RxCount++] = static_cast<BYTE>(c);
        if (RxCount > length) {
            ReportStatus("Data subpacket too long");
            return Z_ERROR;
        }
    }

    if (IsFrameEnd(c)) {
        std::uint32_t crc32Register = 0;
        WORD crc16Register = 0;
        if (crc32) crc32Register = Crc32Subpacket(buffer, static_cast<std::size_t>(RxCount), 0xFFFFFFFFu);
        else crc16Register = Crc16Block(buffer, RxCount, 0);
        int frameEnd = c;
        const int need = crc32 ? 4 : 2;
        int got = 0;
        bool restart = true;
        while (restart) {
            restart = false;
            if (crc32) crc32Register = UpdateCrc32(static_cast<BYTE>(frameEnd), crc32Register);
            else crc16Register = UpdateCrc(static_cast<BYTE>(frameEnd), crc16Register);
            for (got = 0; got < need; ++got) {
                c = ZReadEscaped();
                if (IsFrameEnd(c)) {
                    frameEnd = c;
                    restart = true;
                    break;
                }
                if (!IsByte(c)) break;
                if (crc32) crc32Register = UpdateCrc32(static_cast<BYTE>(c), crc32Register);
                else crc16Register = UpdateCrc(static_cast<BYTE>(c), crc16Register);
            }
        }
        if (got == need) {
            if (crc32 ? crc32Register != kCrc32Residue : crc16Register != 0) {
                if (crc32) {
                    PurgeInput();
                    ZDiscardReadAhead();
                }
                ReportStatus("Bad CRC");
                return Z_ERROR;
            }
            return frameEnd;
        }
    }

    if (c == Z_TIMEOUT) {
        ReportStatus("TIMEOUT");
        return Z_TIMEOUT;
    }
    if (c == Z_LINK_DOWN) return c;
    if (c == Z_GOT_CANCEL) {
        ReportStatus("Sender Canceled");
        return ZCAN;
    }
    ReportStatus("Bad data subpacket");
    return c;
}

// ---------------------------------------------------------------------------
// Positions.

void ZPutPosition(std::uint32_t position) {
    for (int k = 0; k < 4; ++k) TxHeader[k] = static_cast<BYTE>(position >> (8 * k));
}

std::uint32_t ZGetPosition(const BYTE* header) {
    return static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
           (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
}

void ZResetFrameState() {
    std::memset(TxHeader, 0, sizeof TxHeader);
    std::memset(RxHeader, 0, sizeof RxHeader);
    RxPosition = 0;
    RxFrameKind = 0;
    UseCrc32 = 1;
    TxDataCrc32 = 1;
    EscapeControls = 0;
    LastSent = 0;
    RxCount = 0;
    ZDiscardReadAhead();
}
