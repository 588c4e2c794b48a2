// The X/YModem family: state shared by the sender, the receivers and the
// batch header, and the steps they call of each other. The entries and the
// four flags set by the dispatch are declared in wendaris.h.
#pragma once

#include "wendaris.h"

#include <cstdint>
#include <cstdio>

namespace xymodem {

constexpr BYTE SOH = 0x01;
constexpr BYTE STX = 0x02;
constexpr BYTE EOT = 0x04;
constexpr BYTE ACK = 0x06;
constexpr BYTE NAK = 0x15;
constexpr BYTE CAN = 0x18;
constexpr BYTE kAskCrc = 'C';
constexpr BYTE kAskStreaming = 'G';
constexpr BYTE kFill = 0x1A;

// Results of ReceiveBlock besides the block numbers 0..255.
constexpr int BLOCK_EOT = 256;
constexpr int BLOCK_FAILED = -1;

constexpr std::size_t kBlockBufferSize = 1025;

// 1 while the first block of an exchange has not been accepted (receiver)
// or acknowledged (sender).
extern std::int16_t StartPhase;
// Length of the block being handled: 128 or 1024.
extern WORD BlockLength;
// One block's data; also block 0's file information.
extern BYTE BlockBuffer[kBlockBufferSize];
// Size of the incoming file from its batch header, SIZE_UNKNOWN otherwise.
extern std::int32_t DeclaredSize;
// The file being received (raw bytes); null when closed.
extern std::FILE* IncomingFile;
// DOS date and time to stamp on the incoming file when it is closed; date 0:
// no stamp.
extern WORD IncomingDate;
extern WORD IncomingTime;

// The character a receiver sends to ask for blocks: "G" when streaming with
// CRC, "C" with CRC, NAK for checksums.
BYTE StartCharacter();

// Receiver.
int ReceiveBlock(BYTE* buffer, int firstWaitSeconds);
int OpenReceiveFile(BYTE* header);
int ReceiveFile();
// Closes the incoming file if it is open (without a stamp).
void CloseIncomingFile();

// Batch header.
int ReceiveHeader(BYTE* buffer);
// Sends the header for `path` under the name `announced` (the name is cut
// to its last directory separator); a null path sends the end of the batch.
int SendHeader(const char* path, const char* announced);

// Sender.
int SendFile(const char* path, int startCharacter);
int SendBlock(const BYTE* buffer, int number, WORD length);

// Milliseconds the line needs for `bytes` at the port's rate; 0 when the
// rate is unknown.
DWORD LineTimeMs(DWORD bytes);

// Tests: back to the state of a fresh process.
void ResetState();

}  // namespace xymodem
