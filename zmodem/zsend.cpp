// ZModem sender: asks the host for one file after another and streams each
// with ZCRCG subpackets, going back wherever the receiver asks with ZRPOS.
#include "zmodem/zmodem.h"

#include "link/link.h"
#include "xymodem/fileinfo.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kSendBufferSize = 1025;
constexpr int kMaxSubpacket = 1024;
constexpr int kMinSubpacket = 64;
// Seven time-outs are forgiven in one wait for the receiver; the ninth fails.
constexpr int kSyncTimeouts = 7;
// ZFIN is offered this many times at the end of a run.
constexpr int kFinishRounds = 10;

BYTE SendBuffer[kSendBufferSize];
int InfoLength = 0;
std::int16_t FilesSent = 0;
WORD ReverseTimeout = 10;
bool AnnounceRz = true;  // "rz\r" goes out once per process
bool ReceiverWaitsForFile = false;
int SubpacketLength = kMaxSubpacket;
std::FILE* SendFile = nullptr;
// The sent file's stdio buffer: the file is read 64 KB a call.
char SendFileBuffer[64 * 1024];

void CloseSendFile() {
    if (SendFile != nullptr) std::fclose(SendFile);
    SendFile = nullptr;
}

// The user cancelled while a file was being offered: its file is closed and
// the receiver gets the cancel sequence.
int EndCancelledOffer() {
    CloseSendFile();
    SendCancel(1);
    return -1;
}

// The transmit position is BytesDone itself; it is kept as the 32-bit
// unsigned value that headers carry.
std::uint32_t TxPosition() { return static_cast<std::uint32_t>(BytesDone); }
void SetTxPosition(std::uint32_t position) { BytesDone = static_cast<std::int32_t>(position); }

void SeekSendFile(std::uint32_t position) {
    std::rewind(SendFile);
    std::fseek(SendFile, static_cast<long>(position), SEEK_SET);
}

// Input from the receiver: what the last header read took from the port
// and left over comes first, then what waits in the port. (Reading the
// port past the read-ahead would take bytes out of order and cut the next
// header in two.)
bool ReverseInputPending() { return ZReadAheadCount() > 0 || InputPending(); }

// Bytes waiting on the reverse channel: a CAN or ZPAD means the receiver
// has something to say. Returns 1 for that, 0 when nothing came, -1 when
// the user cancelled (the cancel sequence has gone out).
int LookAtReverseChannel() {
    while (ReverseInputPending()) {
        const int c = ZReadAheadCount() > 0 ? ZReadByte(1) : ReadByte(ReverseTimeout);
        if (UserCancelled) {
            SendCancel(1);
            return -1;
        }
        if (c == CAN || c == ZPAD) return 1;
    }
    return 0;
}

}  // namespace

void ZBuildFileInfo(const char* name, std::uint32_t size, std::uint32_t headerTime) {
    InfoLength = static_cast<int>(
        BuildFileInfo(reinterpret_cast<char*>(SendBuffer), kSendBufferSize, name, size, headerTime));
}

int ZSyncWithReceiver() {
    int allowance = kSyncTimeouts;
    for (;;) {
        const int c = ZReadHeader(RxHeader);
        switch (c) {
        case Z_TIMEOUT:
            ReportStatus("Timeout");
            if (allowance-- >= 0) continue;
            ReportStatus("Error");
            return -1;
        case Z_LINK_DOWN:
        case ZABORT:
        case ZFIN:
        case ZCAN:
            ReportStatus("Error");
            return -1;
        case Z_ERROR:
            // The user's cancel (the cancel sequence has gone out), or a
            // header damaged on the line: that one is asked for again,
            // within the same allowance as the time-outs.
            if (UserCancelled) return -1;
            if (allowance-- >= 0) {
                ZSendHeader(ZNAK, TxHeader);
                continue;
            }
            ReportStatus("Error");
            return -1;
        case ZRINIT:
            return c;
        case ZACK:
            ReportStatus("");
            return c;
        case ZSKIP:
            ReportStatus("Skipping file");
            return c;
        case ZRPOS:
            SeekSendFile(RxPosition);
            SetTxPosition(RxPosition);
            ReportProgress(static_cast<std::int32_t>(RxPosition), 0);
            ReportStatus("Resending");
            return c;
        default:
            ReportStatus("Unknown packet received");
            ZSendHeader(ZNAK, TxHeader);
            continue;
        }
    }
}

int ZSendFileData() {
    enum Step { kCatchUp, kHeader, kData, kAnswer, kEnd };
    SubpacketLength = kMaxSubpacket;
    Step step = kCatchUp;
    for (;;) {
        switch (step) {
        case kCatchUp: {
            // Only a CAN or ZPAD means the receiver has more to say; the
            // XON behind its last hex header is dropped like any other
            // byte, or the data would wait for a header that never comes.
            const int r = LookAtReverseChannel();
            if (r < 0) return -1;
            step = r > 0 ? kAnswer : kHeader;
            break;
        }
        case kHeader:
            ZPutPosition(TxPosition());
            ZSendHeader(ZDATA, TxHeader);
            step = kData;
            break;
        case kData: {
            if (UserCancelled) {
                SendCancel(1);
                return -1;
            }
            if (AbortRequested()) {
                ReportStatus("Canceled by User");
                SendCancel(1);
                return -1;
            }
            SubpacketLength = 2 * SubpacketLength < kMaxSubpacket ? 2 * SubpacketLength : kMaxSubpacket;
            const int n = static_cast<int>(std::fread(SendBuffer, 1, static_cast<std::size_t>(SubpacketLength), SendFile));
            const int frameEnd = n < SubpacketLength ? ZCRCE : ZCRCG;
            ZSendData(SendBuffer, n, frameEnd);
            SetTxPosition(TxPosition() + static_cast<std::uint32_t>(n));
            ReportProgress(BytesDone, static_cast<WORD>(SubpacketLength));
            const int r = LookAtReverseChannel();
            if (r < 0) return -1;
            if (r > 0) {
                PurgeOutput();
                step = kAnswer;
            } else if (frameEnd == ZCRCE) step = kEnd;
            break;
        }
        case kAnswer: {
            const int c = ZSyncWithReceiver();
            if (c == ZRPOS) {
                SubpacketLength = SubpacketLength / 2 > kMinSubpacket ? SubpacketLength / 2 : kMinSubpacket;
                PurgeOutput();
            } else if (c == ZRINIT) return 0;
            else if (c == ZSKIP) return 1;
            else if (c != ZACK) return -1;
            const int r = LookAtReverseChannel();
            if (r < 0) return -1;
            step = r > 0 ? kAnswer : kHeader;
            break;
        }
        case kEnd: {
            ZPutPosition(TxPosition());
            ZSendHeader(ZEOF, TxHeader);
            const int c = ZSyncWithReceiver();
            if (c == ZRPOS) step = kCatchUp;
            else if (c == ZRINIT) return 0;
            else if (c == ZACK) step = kEnd;
            else if (c == ZSKIP) {
                ReportStatus("Skipping file...");
                return 1;
            } else return -1;
            break;
        }
        }
    }
}

void ZEndSend() {
    for (int round = 0; round < kFinishRounds; ++round) {
        ZPutPosition(0);
        ZSendHeader(ZFIN, TxHeader);
        const int c = ZReadHeader(RxHeader);
        if (c == ZFIN) {
            WriteByte('O');
            WriteByte('O');
            WaitOutputEmpty();
            return;
        }
        if (c == ZCAN || c == Z_ERROR || c == Z_TIMEOUT || c == Z_LINK_DOWN) return;
    }
}

int ZModemSend() {
    FilesSent = 0;
    ReceiverWaitsForFile = false;
    {
        const DWORD perByte = BaudRate != 0 ? 61440u / BaudRate : 0;
        ReverseTimeout = static_cast<WORD>(perByte < 10 ? 10 : perByte > 58 ? 58 : perByte);
    }
    UseCrc32 = 1;

    for (;;) {
        char path[kSendNameSize];
        char name[kSendNameSize];
        std::memset(path, 0, sizeof path);
        std::memset(name, 0, sizeof name);
        AnnounceSendFile(path, name);
        if (path[0] == '\0') {
            ZEndSend();
            return FilesSent > 0 ? 0 : -1;
        }

        SendFile = std::fopen(path, "rb");
        if (SendFile == nullptr) {
            ReportStatus("Error opening file\n");
            NotifyFileFailed();
            continue;
        }
        std::setvbuf(SendFile, SendFileBuffer, _IOFBF, sizeof SendFileBuffer);
        struct stat st {};
        if (fstat(fileno(SendFile), &st) != 0 || !S_ISREG(st.st_mode)) {
            CloseSendFile();
            ReportStatus("Error opening file\n");
            NotifyFileFailed();
            continue;
        }
        // Lengths and positions travel in 32 bits.
        if (static_cast<unsigned long long>(st.st_size) > 0xFFFFFFFFull) {
            CloseSendFile();
            ReportStatus("File too large for ZModem (4 GB or more)");
            NotifyFileFailed();
            continue;
        }
        const std::uint32_t length = static_cast<std::uint32_t>(st.st_size);
        ReportFileSize(static_cast<std::int32_t>(length));
        ZBuildFileInfo(name, length, HeaderTimeFromFile(st.st_mtime));
        ZPutPosition(0);

        if (AnnounceRz) {
            WriteBlock(reinterpret_cast<const BYTE*>("rz\r"), 3);
            AnnounceRz = false;
        }
        // A receiver that has just ended a file with ZRINIT (or skipped
        // the last offer) waits for the next ZFILE; some take nothing
        // else then, so the ZRQINIT exchange is only for the first file
        // and after an offer that went unanswered.
        if (!ReceiverWaitsForFile) {
            if (UserCancelled) return EndCancelledOffer();
            ZSendHexHeader(ZRQINIT, TxHeader);
            if (UserCancelled) return EndCancelledOffer();

            for (int reads = 0; reads < 6; ++reads) {
                const int c = ZReadHeader(RxHeader);
                if (c == ZRINIT) {
                    UseCrc32 = (RxHeader[ZF0] & CANFC32) ? 1 : 0;
                    EscapeControls = RxHeader[ZF0] & ESCCTL;
                    break;
                }
                if (c == Z_ERROR && UserCancelled) {
                    CloseSendFile();
                    return -1;
                }
                NotifyRetry();
                if (AbortRequested()) {
                    CloseSendFile();
                    SendCancel(1);
                    ReportStatus("Canceled by User");
                    return -1;
                }
                ZSendHexHeader(ZRQINIT, TxHeader);
            }
        }
        if (UserCancelled) return EndCancelledOffer();
        std::memset(TxHeader, 0, sizeof TxHeader);
        ZSendHeader(ZFILE, TxHeader);
        ZSendData(SendBuffer, InfoLength, ZCRCW);

        ReceiverWaitsForFile = false;
        bool decided = false;
        while (!decided) {
            const int c = ZReadHeader(RxHeader);
            switch (c) {
            case ZRPOS: {
                SeekSendFile(RxPosition);
                SetTxPosition(RxPosition);
                ReportProgress(static_cast<std::int32_t>(RxPosition), 1024);
                PurgeInput();
                ZDiscardReadAhead();
                const int r = ZSendFileData();
                CloseSendFile();
                if (r == -1) return -1;
                ++FilesSent;
                NotifyFileDone();
                ReceiverWaitsForFile = true;
                decided = true;
                break;
            }
            case ZSKIP:
                NotifyFileFailed();
                CloseSendFile();
                ReceiverWaitsForFile = true;
                decided = true;
                break;
            case Z_TIMEOUT:
            case Z_LINK_DOWN:
            case ZABORT:
            case ZFIN:
            case ZFERR:
            case ZCRC:
            case ZCAN:
                // The receiver did not take the file: the host hears that
                // it failed.
                NotifyFileFailed();
                CloseSendFile();
                decided = true;
                break;
            case Z_ERROR:
                if (UserCancelled) {
                    CloseSendFile();
                    return -1;
                }
                break;  // a damaged header: read on
            default:
                if (AbortRequested() || UserCancelled) {
                    CloseSendFile();
                    SendCancel(1);
                    ReportStatus("Canceled by User");
                    return -1;
                }
                break;
            }
        }
    }
}

void ZResetSendState() {
    CloseSendFile();
    InfoLength = 0;
    FilesSent = 0;
    ReverseTimeout = 10;
    AnnounceRz = true;
    ReceiverWaitsForFile = false;
    SubpacketLength = kMaxSubpacket;
}
