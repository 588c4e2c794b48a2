// ZModem: the frame layer (escaping, hex and binary headers, CRC-16 and
// CRC-32, data subpackets, the header hunt) and the state that the sender
// and the receiver share. One transfer runs at a time, so the state lives
// in module-level variables.
#pragma once

#include "wendaris.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// Protocol characters.
constexpr int ZPAD = 0x2a;    // '*', starts every header
constexpr int ZDLE = 0x18;    // escape character, also CAN
constexpr int ZBIN = 0x41;    // 'A': binary header, CRC-16
constexpr int ZHEX = 0x42;    // 'B': hex header, CRC-16
constexpr int ZBIN32 = 0x43;  // 'C': binary header, CRC-32
constexpr int ZCRCE = 0x68;   // 'h': end of frame, header follows
constexpr int ZCRCG = 0x69;   // 'i': more data follows at once
constexpr int ZCRCQ = 0x6a;   // 'j': more data follows, answer ZACK
constexpr int ZCRCW = 0x6b;   // 'k': answer ZACK, header follows
constexpr int ZRUB0 = 0x6c;   // 'l': escaped 0x7f
constexpr int ZRUB1 = 0x6d;   // 'm': escaped 0xff
constexpr int CAN = 0x18;
constexpr int XON = 0x11;
constexpr int XOFF = 0x13;

// Frame types.
enum : int {
    ZRQINIT = 0,
    ZRINIT = 1,
    ZSINIT = 2,
    ZACK = 3,
    ZFILE = 4,
    ZSKIP = 5,
    ZNAK = 6,
    ZABORT = 7,
    ZFIN = 8,
    ZRPOS = 9,
    ZDATA = 10,
    ZEOF = 11,
    ZFERR = 12,
    ZCRC = 13,
    ZCHALLENGE = 14,
    ZCOMPL = 15,
    ZCAN = 16,
    ZFREECNT = 17,
    ZCOMMAND = 18,
    ZSTDERR = 19,
};

// Header byte indices: as a position byte 0 is the low byte; as flags
// byte 3 is ZF0.
constexpr int ZP0 = 0, ZP1 = 1, ZP2 = 2, ZP3 = 3;
constexpr int ZF0 = 3, ZF1 = 2, ZF2 = 1, ZF3 = 0;

// Flag bits.
constexpr BYTE CANFDX = 0x01;   // ZRINIT ZF0
constexpr BYTE CANOVIO = 0x02;
constexpr BYTE CANFC32 = 0x20;
constexpr BYTE ESCCTL = 0x40;
constexpr BYTE TESCCTL = 0x40;  // ZSINIT ZF0

// Result codes of the frame layer. 0..255 are data bytes or frame types.
constexpr int Z_ERROR = -1;
constexpr int Z_TIMEOUT = -2;
constexpr int Z_LINK_DOWN = -3;
constexpr int Z_GARBAGE = -4;
constexpr int Z_FRAME_END = 0x100;   // + frame-end letter
constexpr int Z_GOT_CANCEL = 0x118;  // ZDLE and four more CAN

// The read time-out of the layer, in seconds.
constexpr int ZReadTimeout = 10;
// Garbage bytes tolerated in one header hunt.
constexpr int kGarbageLimit = 16384;
// NUL bytes written before every ZDATA header.
constexpr int kZDataLeadNuls = 20;

// ---------------------------------------------------------------------------
// Module state.
extern BYTE TxHeader[4];
extern BYTE RxHeader[4];
extern std::uint32_t RxPosition;
extern int RxFrameKind;              // 'A', 'B', 'C' or 0
extern std::int16_t UseCrc32;        // sender: ZBIN32 headers and CRC-32 data
extern std::int16_t TxDataCrc32;     // CRC kind of subpackets after the last header sent
extern std::int16_t EscapeControls;  // escape every control character
extern BYTE LastSent;                // last byte of the escaping writer, as on the wire
extern int RxCount;                  // data bytes of the last subpacket read

// ---------------------------------------------------------------------------
// Frame layer.
int ZReadByte(int seconds);
void ZDiscardReadAhead();
int ZReadAheadCount();  // bytes taken from the port and not yet read
int ZReadEscaped();
int ZReadChar7();
int ZReadHexByte();
void ZSendEscaped(BYTE byte);
int ZSendEscaped(BYTE byte, BYTE* buffer, int index);
void ZSendHexHeader(int type, const BYTE* header);
void ZSendHeader(int type, const BYTE* header);
void ZSendData(const BYTE* buffer, int length, int frameEnd);
int ZReadHeader(BYTE* header);
int ZReadData(BYTE* buffer, int length);
void ZPutPosition(std::uint32_t position);
std::uint32_t ZGetPosition(const BYTE* header);

// ---------------------------------------------------------------------------
// Sender.
void ZBuildFileInfo(const char* name, std::uint32_t size, std::uint32_t headerTime);
int ZSendFileData();
int ZSyncWithReceiver();
void ZEndSend();

// ---------------------------------------------------------------------------
// Receiver (ZCloseIncomingFile is also called by the header hunt).
int ZInviteSender();
int ZReceiveFile();
int ZOpenIncomingFile(BYTE* subpacket);
int ZWriteData(const BYTE* buffer, int n);  // 0, or -1 when the write failed
int ZCloseIncomingFile();
void ZSendAttention(const BYTE* string);
void ZAckFinish();

// Parts of ZResetState.
void ZResetFrameState();
void ZResetSendState();
void ZResetReceiveState();

// Tests: back to the state of a fresh process (frame layer, sender and
// receiver).
void ZResetState();
