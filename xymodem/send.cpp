// The X/YModem sender: one entry for all five protocols, the file loop and
// the block with its acknowledgement.
#include "xymodem/xymodem.h"

#include "link/link.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace xymodem {

namespace {

constexpr std::size_t kFileBufferSize = 64 * 1024;
// The sent file's stdio buffer (stdio picks a small one of its own when it
// is given only a size).
char FileBuffer[kFileBufferSize];

// Blocks whose time on the line is below this are not waited out before
// the reply clock starts; their line time is added to the reply wait.
constexpr DWORD kShortBlockMs = 500;

std::int32_t ClampCount(std::int64_t n) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(n, 0x7FFFFFFF));
}

bool IsStartCharacter(int c) { return c == NAK || c == kAskCrc || c == kAskStreaming || c == CAN; }

// A path that can be read as a file (a directory opens, but reads nothing).
bool OpensForReading(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    struct stat st {};
    const bool ok = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    std::fclose(file);
    return ok;
}

// Ends one file: EOT until it is acknowledged, six times at most.
int SendEndOfFile() {
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (!WriteByte(EOT)) return 1;
        // On a slow line the EOT may wait behind streamed blocks; the reply
        // clock starts when it has left.
        WaitOutputEmpty();
        const std::uint64_t end = GetTickCount64() + 10000;
        int previous = 0;
        for (;;) {
            const std::uint64_t now = GetTickCount64();
            if (now >= end) break;
            const int c = ReadByte(static_cast<WORD>(std::min<std::uint64_t>(end - now, 10000)));
            if (UserCancelled) return 1;
            if (c == ACK) return 0;
            if (c == -1 || c == NAK) break;
            if (c == CAN && previous == CAN) {
                ReportStatus("Canceled");
                return 1;
            }
            previous = c;
        }
    }
    ReportStatus("No ACK on EOT");
    return 1;
}

// Discards what came in before the run, but remembers the last start
// character in it: a receiver started before the sender has already asked,
// and would otherwise ask again only after its own time-out.
int TakeEarlyStart() {
    int start = -1;
    BYTE buffer[256];
    for (int pass = 0; pass < 64 && InputPending(); ++pass) {
        const int n = ReadBlock(buffer, sizeof buffer, kTakeWhatIsThere + 1);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i)
            if (buffer[i] == NAK || buffer[i] == kAskCrc || buffer[i] == kAskStreaming) start = buffer[i];
    }
    PurgeInput();
    return start;
}

}  // namespace

int SendBlock(const BYTE* buffer, int number, WORD length) {
    BYTE frame[3 + 1024 + 2];
    frame[0] = length == 1024 ? STX : SOH;
    frame[1] = static_cast<BYTE>(number & 0xFF);
    frame[2] = static_cast<BYTE>(255 - (number & 0xFF));
    std::memcpy(frame + 3, buffer, length);
    WORD crc = 0;
    BYTE sum = 0;
    for (WORD i = 0; i < length; ++i) {
        crc = UpdateCrc(buffer[i], crc);
        sum = static_cast<BYTE>(sum + buffer[i]);
    }
    crc = UpdateCrc(0, UpdateCrc(0, crc));

    int errors = 0;
    int previous = 0;
    for (;;) {
        if (UserCancelled) return 1;
        // CrcMode may have been switched on by a "C" reply.
        WORD n = static_cast<WORD>(3 + length);
        if (CrcMode) {
            frame[n++] = static_cast<BYTE>(crc >> 8);
            frame[n++] = static_cast<BYTE>(crc & 0xFF);
        } else {
            frame[n++] = sum;
        }

        const bool streaming = Streaming && !StartPhase;
        // Replies left over from before this block are stale. (Discarding
        // after the block has gone out would also throw away an
        // acknowledgement that a fast receiver has already sent.)
        if (!streaming) PurgeInput();
        if (!WriteBlock(frame, n)) return 1;
        if (streaming) {
            if (InputPending()) {
                if (ReadByte(100) == CAN) {
                    ReportStatus("Canceled");
                    return 1;
                }
                PurgeInput();
            }
            return 0;
        }

        WORD timeout = BaudRate == 300 ? 19200 : 10000;
        const DWORD lineMs = LineTimeMs(n);
        if (lineMs > kShortBlockMs)
            WaitOutputEmpty();
        else
            timeout = static_cast<WORD>(timeout + lineMs);

        int c = ReadByte(timeout);
        if (UserCancelled) return 1;
        if (c == ACK) {
            StartPhase = 0;
            return 0;
        }
        bool first = true;
        for (;;) {
            if (c == -1) {
                if (first) ReportStatus("Timeout on sector ACK");
                break;
            }
            if (c == NAK) {
                ReportStatus("Received NAK on sector");
                break;
            }
            if (c == kAskCrc) {
                if (StartPhase) CrcMode = 1;
                break;
            }
            if (c == CAN && previous == CAN) {
                ReportStatus("Canceled");
                return 1;
            }
            if (first && c == 0x01) ReportStatus("Receive overflow");
            // Read on: whatever else comes, an ACK included, is passed over.
            previous = c;
            first = false;
            c = ReadByte(10000);
            if (UserCancelled) return 1;
        }
        previous = c;
        if (++errors >= 10) {
            ReportStatus("Too many errors");
            return 1;
        }
    }
}

int SendFile(const char* path, int startCharacter) {
    BlockLength = LongBlocks ? 1024 : 128;
    std::FILE* file = std::fopen(path, "rb");
    struct stat st {};
    if (file == nullptr || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        // It could be opened a moment ago and the receiver is waiting for
        // its data: tell the receiver that nothing will come.
        if (file != nullptr) std::fclose(file);
        ReportStatus("Error opening file\n");
        SendCancel(Streaming);
        return 1;
    }
    std::setvbuf(file, FileBuffer, _IOFBF, sizeof FileBuffer);
    const std::int64_t size = st.st_size;
    ReportFileSize(ClampCount(size));

    if (startCharacter == CAN) {
        ReportStatus("Receiver canceled");
        std::fclose(file);
        return 1;
    }
    if (startCharacter == kAskCrc || startCharacter == kAskStreaming) CrcMode = 1;
    // The receiver's start character tells whether it acknowledges blocks:
    // one that asks with "C" gets them one at a time, even from a streaming
    // sender; one that asks with "G" acknowledges none, so they stream.
    if (startCharacter == kAskCrc) Streaming = 0;
    if (startCharacter == kAskStreaming && BatchMode) Streaming = 1;

    int number = 0;
    std::int64_t sent = 0;
    while (size > sent) {
        if (UserCancelled) {
            SendCancel(Streaming);
            std::fclose(file);
            return 1;
        }
        if (AbortRequested()) {
            ReportStatus("Canceled by User");
            SendCancel(Streaming);
            std::fclose(file);
            UserCancelled = 1;
            return 1;
        }
        // The last 896 bytes or less always go in 128-byte blocks.
        if (sent + 896 >= size) BlockLength = 128;
        std::memset(BlockBuffer, kFill, BlockLength);
        const std::size_t got = std::fread(BlockBuffer, 1, BlockLength, file);
        if (got == 0) {
            if (std::ferror(file)) {
                ReportStatus("Error reading file");
                SendCancel(Streaming);
                std::fclose(file);
                return 1;
            }
            break;  // the file became shorter: what it holds has been sent
        }
        ++number;
        if (SendBlock(BlockBuffer, number, BlockLength) != 0) {
            SendCancel(Streaming);
            std::fclose(file);
            return 1;
        }
        sent += BlockLength;
        ReportProgress(ClampCount(sent), BlockLength);
    }
    std::fclose(file);
    return SendEndOfFile();
}

}  // namespace xymodem

int SendFiles() {
    using namespace xymodem;
    char path[kSendNameSize];
    char announce[kSendNameSize];
    int filesSent = 0;
    int early = TakeEarlyStart();
    for (;;) {
        path[0] = '\0';
        announce[0] = '\0';
        AnnounceSendFile(path, announce);
        if (path[0] == '\0') {
            if (BatchMode) {
                // The receiver asks for the next header before it can take
                // the end of the batch; one that does not ask is gone.
                int c = early;
                for (int reads = 0; c == -1 && reads < 7 && !UserCancelled; ++reads) {
                    c = ReadByte(10000);
                    if (c == -1) break;
                    if (!IsStartCharacter(c)) c = -1;
                }
                if (!UserCancelled && c != -1 && c != CAN) {
                    StartPhase = 1;
                    SendHeader(nullptr, nullptr);
                }
            }
            return filesSent == 0 ? 1 : 0;
        }
        if (!OpensForReading(path)) {
            NotifyFileFailed();
            ReportStatus("Error opening file\n");
            continue;
        }

        int start = early;
        early = -1;
        for (int reads = 0; start == -1;) {
            const int c = ReadByte(10000);
            if (UserCancelled) return 1;
            if (c == -1) NotifyRetry();
            if (AbortRequested()) {
                ReportStatus("Canceled by User");
                UserCancelled = 1;
                return 1;
            }
            if (++reads > 6) {
                ReportStatus("Canceled by User");
                UserCancelled = 1;
                return 1;
            }
            if (IsStartCharacter(c)) {
                start = c;
                break;
            }
        }

        ResetProgress();
        // A receiver that cancels at the start gets no header.
        if (BatchMode && start != CAN) {
            StartPhase = 1;
            if (SendHeader(path, announce) != 0) {
                NotifyFileFailed();
                SendCancel(Streaming);
                return 1;
            }
            start = ReadByte(2000);
        }
        if (SendFile(path, start) != 0) {
            NotifyFileFailed();
            return 1;
        }
        NotifyFileDone();
        ++filesSent;
    }
}
