// The X/YModem receiver: one block, one file, and the single-file XModem
// entry. The YModem batch (batch.cpp) uses the same block and file loops.
#include "xymodem/xymodem.h"

#include "link/link.h"
#include "xymodem/fileinfo.h"

#include <algorithm>
#include <cstring>

namespace xymodem {

namespace {

// The name the sender gave (nameA) and the name the file is stored under
// (nameB).
char ReceivedName[kBlockBufferSize];
char StoreName[kReceiveNameSize];

constexpr std::size_t kFileBufferSize = 64 * 1024;
// The received file's stdio buffer (stdio picks a small one of its own when
// it is given only a size).
char IncomingBuffer[kFileBufferSize];

// ReadBlock waits at most this long in one call (more selects its
// take-what-is-there mode).
constexpr DWORD kLongestReadWait = 39999;
// The longest first-byte wait of the take-what-is-there mode.
constexpr DWORD kLongestPieceWait = 0xFFFFu - kTakeWhatIsThere;

// The data of a block, waiting up to `timeout` ms in all: the count, -1 on a
// time-out, -2 when the sender's cancel run arrived, 0 when cancelled.
// Waits longer than one ReadBlock can wait (slow lines and long blocks) are
// made of pieces, each taking what has arrived, against one deadline.
int ReadBlockData(BYTE* buffer, WORD count, DWORD timeout) {
    if (timeout <= kLongestReadWait) return ReadBlock(buffer, count, static_cast<WORD>(timeout));
    const std::uint64_t end = GetTickCount64() + timeout;
    WORD received = 0;
    while (received < count) {
        const std::uint64_t now = GetTickCount64();
        if (now >= end) return HasCancelRun(buffer, received) ? -2 : -1;
        const DWORD left = static_cast<DWORD>(std::min<std::uint64_t>(end - now, kLongestPieceWait));
        const int r = ReadBlock(buffer + received, static_cast<WORD>(count - received),
                                static_cast<WORD>(kTakeWhatIsThere + std::max<DWORD>(left, 1)));
        if (r == 0) return 0;
        if (r > 0) received = static_cast<WORD>(received + r);
    }
    return count;
}

// After an error outside the start phase: discard what is queued and let the
// rest of a broken block go by, so that its bytes are not taken for block
// starts. The block has ended when the line has been quiet for the time of
// 32 characters (50 ms at least); ten seconds at most.
void DiscardRestOfBlock() {
    PurgeInput();
    const WORD quiet = static_cast<WORD>(std::clamp<DWORD>(LineTimeMs(32), 50, 2000));
    const std::uint64_t end = GetTickCount64() + 10000;
    while (GetTickCount64() < end) {
        if (ReadByte(quiet) == -1 || UserCancelled) return;
        PurgeInput();
    }
}

}  // namespace

int ReceiveBlock(BYTE* buffer, int firstWaitSeconds) {
    // The allowance for 128 data bytes, about twice their time on the line.
    // A rate of 0 (unknown: a socket) is a fast line.
    const DWORD perBlock = BaudRate == 0 ? 0 : (230400u / BaudRate) * 11u;
    int errors = 0;
    int startTries = 0;
    bool sawCancel = false;
    for (;;) {
        if (UserCancelled) return BLOCK_FAILED;
        const int c = ReadByte(static_cast<WORD>(firstWaitSeconds * 1000));
        if (UserCancelled) return BLOCK_FAILED;
        bool countOnly = false;
        if (c == SOH || c == STX) {
            BlockLength = c == SOH ? 128 : 1024;
            const int number = ReadByte(3000);
            const int complement = ReadByte(3000);
            if (UserCancelled) return BLOCK_FAILED;
            if (number < 0 || complement < 0 || number + complement != 255) {
                ReportStatus("Sector number garbled");
            } else {
                const DWORD timeout = std::max<DWORD>(3000, (BlockLength / 128u) * perBlock);
                const int r = ReadBlockData(buffer, BlockLength, timeout);
                if (r == 0 || UserCancelled) return BLOCK_FAILED;
                if (r == -2) {
                    ReportStatus("Sender canceled");
                    return BLOCK_FAILED;
                }
                if (r == -1) {
                    ReportStatus("Timeout");
                } else {
                    WORD crc = 0;
                    BYTE sum = 0;
                    for (WORD i = 0; i < BlockLength; ++i) {
                        crc = UpdateCrc(buffer[i], crc);
                        sum = static_cast<BYTE>(sum + buffer[i]);
                    }
                    const int check = ReadByte(2000);
                    if (UserCancelled) return BLOCK_FAILED;
                    if (check < 0) {
                        ReportStatus("Timeout");
                    } else if (CrcMode) {
                        crc = UpdateCrc(static_cast<BYTE>(check), crc);
                        const int low = ReadByte(2000);
                        if (UserCancelled) return BLOCK_FAILED;
                        if (low < 0) {
                            ReportStatus("Timeout");
                        } else {
                            crc = UpdateCrc(static_cast<BYTE>(low), crc);
                            if (crc == 0) {
                                StartPhase = 0;
                                return number;
                            }
                            ReportStatus("CRC error");
                        }
                    } else if (check == sum) {
                        StartPhase = 0;
                        return number;
                    } else {
                        ReportStatus("Checksum error");
                    }
                }
            }
        } else if (c == EOT) {
            return BLOCK_EOT;
        } else if (c == CAN) {
            if (sawCancel) {
                ReportStatus("Sender canceled");
                return BLOCK_FAILED;
            }
            sawCancel = true;
            countOnly = true;
        } else if (c == -1) {
            // Silence while start characters are being sent is expected.
            if (!StartPhase) ReportStatus("Timeout");
        }

        if (!countOnly) {
            sawCancel = false;
            if (StartPhase) {
                PurgeInput();
                if (!WriteByte(StartCharacter())) return BLOCK_FAILED;
                // After six "G" in all, ask with "C" and go on as plain YModem.
                if (++startTries > 4) Streaming = 0;
            } else {
                if (Streaming) return BLOCK_FAILED;  // no retries when streaming
                DiscardRestOfBlock();
                if (UserCancelled || !WriteByte(NAK)) return BLOCK_FAILED;
            }
        }
        if (++errors >= 10) return BLOCK_FAILED;
    }
}

int OpenReceiveFile(BYTE* header) {
    DeclaredSize = SIZE_UNKNOWN;
    std::uint32_t fileTime = 0;

    // The header holds a NUL-terminated name within its block; the byte
    // after the block is always 0.
    header[kBlockBufferSize - 1] = 0;
    const char* name = reinterpret_cast<const char*>(header);
    const std::size_t nameLength = std::strlen(name);
    if (nameLength + 1 < kBlockBufferSize && header[nameLength + 1] != 0)
        ParseFileInfo(name + nameLength + 1, &DeclaredSize, &fileTime);
    // A size that does not fit a signed 32-bit count cannot cut the file.
    if (DeclaredSize < 0) DeclaredSize = SIZE_UNKNOWN;

    std::memcpy(ReceivedName, name, nameLength + 1);
    MakeSafeReceiveName(ReceivedName, StoreName, sizeof StoreName);
    // A name that leaves nothing safe ("..", "dir/") is stored under the
    // untitled name, like a file that came without a name.
    if (StoreName[0] == '\0' && ReceivedName[0] != '\0') MakeUntitledName(StoreName, sizeof StoreName);

    ReportFileSize(DeclaredSize);
    ReportFileTime(fileTime);
    AnnounceReceiveFile(ReceivedName, sizeof ReceivedName, StoreName, sizeof StoreName);

    CloseIncomingFile();
    IncomingFile = std::fopen(StoreName, "wb");
    if (IncomingFile == nullptr) {
        ReportStatus("Error opening file\n");
        return 1;
    }
    std::setvbuf(IncomingFile, IncomingBuffer, _IOFBF, sizeof IncomingBuffer);

    IncomingDate = IncomingTime = 0;
    if (fileTime != 0) DosStampFromHeaderTime(fileTime, &IncomingDate, &IncomingTime);
    return 0;
}

namespace {

// Writes what is buffered, stamps and closes the incoming file. False when
// its data could not all be written.
bool FinishIncomingFile() {
    if (IncomingFile == nullptr) return true;
    bool ok = std::fflush(IncomingFile) == 0;
    if (ok && IncomingDate != 0) SetFileDosTime(IncomingFile, IncomingDate, IncomingTime);
    ok = std::fclose(IncomingFile) == 0 && ok;
    IncomingFile = nullptr;
    if (!ok) ReportStatus("Error writing file");
    return ok;
}

}  // namespace

int ReceiveFile() {
    BytesDone = 0;
    // A file announced as empty has no data blocks; its EOT is answered by
    // the next header's receiver.
    if (DeclaredSize == 0) return FinishIncomingFile() ? 0 : 1;

    // Every file is cut exactly to its declared size: what is outstanding
    // goes down with each block written, and blocks past it are taken
    // without writing. The file still ends with the sender's EOT.
    std::int64_t outstanding = DeclaredSize == SIZE_UNKNOWN ? -1 : DeclaredSize;
    WORD received = 0;
    int duplicates = 0;  // in a row
    BYTE reply = StartCharacter();
    for (;;) {
        if (AbortRequested()) {
            ReportStatus("Canceled by User");
            CloseIncomingFile();
            UserCancelled = 1;
            return 1;
        }
        if (!(Streaming && received != 0)) {
            if (received == 0 && reply != ACK) reply = StartCharacter();
            if (!WriteByte(reply)) return 1;
        }
        const int r = ReceiveBlock(BlockBuffer, received % 128 == 0 ? 3 : 5);
        if (UserCancelled) return 1;

        if (r == ((received + 1) & 0xFF)) {
            received = static_cast<WORD>(received + 1);
            duplicates = 0;
            WORD length = BlockLength;
            if (outstanding >= 0) {
                length = static_cast<WORD>(std::min<std::int64_t>(length, outstanding));
                outstanding -= length;
            }
            if (length != 0) {
                ReportProgress(BytesDone + length, length);
                if (std::fwrite(BlockBuffer, 1, length, IncomingFile) != length) {
                    ReportStatus("Error writing file");
                    return 1;
                }
            }
            reply = ACK;
        } else if (r == (received & 0xFF)) {
            ReportStatus("Received duplicate sector");
            // A sender that repeats one block for ever gets no further.
            if (++duplicates >= 10) return 1;
            reply = ACK;
        } else if (r == BLOCK_EOT) {
            if (!FinishIncomingFile()) return 1;
            return WriteByte(ACK) ? 0 : 1;
        } else if (r == BLOCK_FAILED) {
            return 1;
        } else {
            ReportStatus("Out of sync");
            return 1;
        }
    }
}

}  // namespace xymodem

int ReceiveXModem() {
    using namespace xymodem;
    ResetProgress();
    StartPhase = 1;
    std::memset(BlockBuffer, 0, sizeof BlockBuffer);
    if (OpenReceiveFile(BlockBuffer) == 0 && ReceiveFile() == 0) {
        NotifyFileDone();
        return 0;
    }
    NotifyFileFailed();
    SendCancel(0);
    CloseIncomingFile();
    return 1;
}
