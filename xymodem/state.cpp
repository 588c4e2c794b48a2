// The process-wide X/YModem state.
#include "xymodem/xymodem.h"

#include "link/link.h"

#include <cstring>

// Flags and transfer variables are plain globals with no locking, so two transfers at once would
// overwrite each other's state.
std::int16_t CrcMode = 0;
std::int16_t BatchMode = 0;
std::int16_t Streaming = 0;
std::int16_t LongBlocks = 0;

namespace xymodem {

std::int16_t StartPhase = 0;
WORD BlockLength = 128;
BYTE BlockBuffer[kBlockBufferSize];
std::int32_t DeclaredSize = SIZE_UNKNOWN;
std::FILE* IncomingFile = nullptr;
WORD IncomingDate = 0;
WORD IncomingTime = 0;

BYTE StartCharacter() {
    // Streaming counts only with CRC on; without CRC it is ignored.
    if (CrcMode == 0) return NAK;
    return Streaming ? kAskStreaming : kAskCrc;
}

// Rounds up, so 1024 bytes at 9600 baud give 1067 ms, not 1066; the 64-bit product keeps large
// counts from overflowing.
DWORD LineTimeMs(DWORD bytes) {
    if (BaudRate == 0) return 0;
    // Ten bits a character: eight data bits, a start and a stop bit.
    return static_cast<DWORD>((static_cast<std::uint64_t>(bytes) * 10000u + BaudRate - 1) / BaudRate);
}

void CloseIncomingFile() {
    if (IncomingFile != nullptr) {
        std::fclose(IncomingFile);
        // Cleared so that a repeated call, such as ResetState's, cannot close the stream twice.
        IncomingFile = nullptr;
    }
}

void ResetState() {
    CloseIncomingFile();
    CrcMode = BatchMode = Streaming = LongBlocks = 0;
    StartPhase = 0;
    BlockLength = 128;
    std::memset(BlockBuffer, 0, sizeof BlockBuffer);
    DeclaredSize = SIZE_UNKNOWN;
    IncomingDate = IncomingTime = 0;
}

}  // namespace xymodem
