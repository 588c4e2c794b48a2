// ZModem receiver: invites a sender, takes one file after another into the
// paths the host chooses (skip and resume by the host's answers), stamps
// each with the sender's time and ends at the sender's ZFIN.
#include "zmodem/zmodem.h"

#include "link/link.h"
#include "xymodem/fileinfo.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int kMaxSubpacket = 1024;
// Data subpackets of up to 8 KB are taken too: senders of today use them
// when the receiver streams (its ZRINIT gives no buffer size).
constexpr int kMaxDataSubpacket = 8192;
constexpr int kInvitations = 15;
constexpr int kRetries = 20;
constexpr int kMaxCompl = 20;
constexpr int kAttentionSize = 32;
constexpr std::size_t kIncomingBuffer = 64 * 1024;
// The received file's stdio buffer (stdio picks a small one of its own when
// it is given only a size).
char IncomingBuffer[kIncomingBuffer];

BYTE ReceiveBuffer[kMaxDataSubpacket + 2];
BYTE Attention[kAttentionSize + 2];
char ReceivedName[kMaxSubpacket + 2];  // the sender's name (nameA)
char LocalPath[kReceiveNameSize];      // where it is stored (nameB)
int ZFileLength = 0;                   // bytes of the ZFILE subpacket
std::FILE* IncomingFile = nullptr;
std::int32_t DeclaredSize = SIZE_UNKNOWN;
std::uint32_t FileTime = 0;
WORD FileDate = 0;
WORD FileDosTime = 0;
std::uint32_t ReceivedTotal = 0;
int ComplCount = 0;

// After a failed write or close: tell the sender to stop and end the run.
int FailWriting() {
    ReportStatus("Error writing file");
    ZSendAttention(Attention);
    SendCancel(1);
    ZCloseIncomingFile();
    return -1;
}

}  // namespace

void ZSendAttention(const BYTE* string) {
    for (const BYTE* p = string; *p != 0; ++p) {
        if (*p == 0xDD) {
            WaitMs(1000);
            SetBreak(1);
            WaitMs(1000);
            SetBreak(0);
        } else if (*p == 0xDE) {
            WaitMs(1000);
        } else {
            WriteByte(*p);
        }
    }
}

void ZAckFinish() {
    ZPutPosition(0);
    ZSendHexHeader(ZFIN, TxHeader);
    if (ZReadByte(1) == 'O') ZReadByte(1);
}

int ZCloseIncomingFile() {
    if (IncomingFile == nullptr) return 0;
    int result = 0;
    if (std::fflush(IncomingFile) != 0 || std::ferror(IncomingFile)) result = -1;
    if (result == 0 && FileDate != 0) SetFileDosTime(IncomingFile, FileDate, FileDosTime);
    if (std::fclose(IncomingFile) != 0) result = -1;
    IncomingFile = nullptr;
    return result;
}

int ZWriteData(const BYTE* buffer, int n) {
    if (n == 0) return 0;
    const std::size_t written = std::fwrite(buffer, 1, static_cast<std::size_t>(n), IncomingFile);
    if (written != static_cast<std::size_t>(n)) return -1;
    ReceivedTotal += static_cast<std::uint32_t>(n);
    ReportProgress(static_cast<std::int32_t>(ReceivedTotal), static_cast<WORD>(n));
    return 0;
}

int ZOpenIncomingFile(BYTE* subpacket) {
    // Name, NUL, file information up to the next NUL or the end.
    subpacket[ZFileLength] = 0;
    char* name = reinterpret_cast<char*>(subpacket);
    const std::size_t nameLength = std::strlen(name);
    const char* info = nameLength < static_cast<std::size_t>(ZFileLength) ? name + nameLength + 1 : "";

    DeclaredSize = SIZE_UNKNOWN;
    if (info[0] != '\0') {
        // A length without a time leaves the time at 0: no stamp.
        FileTime = 0;
        ParseFileInfo(info, &DeclaredSize, &FileTime);
    } else {
        FileTime = HeaderTimeFromFile(std::time(nullptr));
        for (char* p = name; *p != '\0'; ++p)
            if (*p == '/') *p = '_';
        const std::size_t n = std::strlen(name);
        if (n > 0 && name[n - 1] == '.') name[n - 1] = '\0';
    }

    // The sender's text is announced as it came; the file is stored under
    // a name that cannot leave the destination directory.
    std::snprintf(ReceivedName, sizeof ReceivedName, "%s", name);
    MakeSafeReceiveName(ReceivedName, LocalPath, sizeof LocalPath);
    if (ReceivedName[0] != '\0' && LocalPath[0] == '\0') MakeUntitledName(LocalPath, sizeof LocalPath);
    ReportFileSize(DeclaredSize);
    ReportFileTime(FileTime);
    AnnounceReceiveFile(ReceivedName, sizeof ReceivedName, LocalPath, sizeof LocalPath);

    if (ShouldSkipFile()) {
        ZSendHexHeader(ZSKIP, TxHeader);
        return -1;
    }
    const bool resume = ShouldResumeFile() != 0;
    IncomingFile = LocalPath[0] != '\0' ? std::fopen(LocalPath, resume ? "ab" : "wb") : nullptr;
    if (IncomingFile == nullptr) {
        ReportStatus("Error opening file\n");
        // The sender learns at once that this file will not be taken.
        ZSendHexHeader(ZSKIP, TxHeader);
        return -1;
    }
    std::setvbuf(IncomingFile, IncomingBuffer, _IOFBF, sizeof IncomingBuffer);
    ReceivedTotal = 0;
    if (resume) {
        std::fseek(IncomingFile, 0, SEEK_END);
        const long length = std::ftell(IncomingFile);
        ReceivedTotal = length > 0 ? static_cast<std::uint32_t>(length) : 0;
    }
    FileDate = 0;
    FileDosTime = 0;
    if (static_cast<std::int32_t>(FileTime) > 0) DosStampFromHeaderTime(FileTime, &FileDate, &FileDosTime);
    return 0;
}

int ZInviteSender() {
    for (int invitation = 0; invitation < kInvitations; ++invitation) {
        ZPutPosition(0);
        TxHeader[ZF0] = CANFC32 | CANOVIO | CANFDX;
        ZSendHexHeader(ZRINIT, TxHeader);
        bool next = false;
        while (!next) {
            if (UserCancelled) return -1;
            const int c = ZReadHeader(RxHeader);
            switch (c) {
            case Z_ERROR:
                // A damaged header is like garbage; the user's cancel ends it.
                if (UserCancelled) return -1;
                next = true;
                break;
            case ZCAN:
                return -1;
            case ZSINIT: {
                EscapeControls = RxHeader[ZF0] & TESCCTL;
                BYTE text[kAttentionSize + 2] = {};
                if (ZReadData(text, kAttentionSize) == Z_FRAME_END + ZCRCW) {
                    std::memset(Attention, 0, sizeof Attention);
                    std::memcpy(Attention, text, static_cast<std::size_t>(RxCount));
                    ZPutPosition(1);
                    ZSendHexHeader(ZACK, TxHeader);
                } else {
                    ZSendHexHeader(ZNAK, TxHeader);
                }
                break;
            }
            case ZFILE: {
                const int r = ZReadData(ReceiveBuffer, kMaxSubpacket);
                if (r == Z_FRAME_END + ZCRCW) {
                    ZFileLength = RxCount;
                    return ZFILE;
                }
                if (r == Z_LINK_DOWN) return -1;
                ZSendHexHeader(ZNAK, TxHeader);
                break;
            }
            case ZFIN:
                ZAckFinish();
                return ZCOMPL;
            case ZCOMPL:
                break;
            case ZFREECNT:
                ZPutPosition(0xFFFFFFFFu);
                ZSendHexHeader(ZACK, TxHeader);
                break;
            case ZCOMMAND: {
                // The command is read and answered as done; it is never run.
                const int r = ZReadData(ReceiveBuffer, kMaxSubpacket);
                if (r != Z_FRAME_END + ZCRCW) {
                    ZSendHexHeader(ZNAK, TxHeader);
                    break;
                }
                for (;;) {
                    ZSendHexHeader(ZCOMPL, TxHeader);
                    if (++ComplCount >= kMaxCompl) break;
                    const int h = ZReadHeader(RxHeader);
                    if (h == ZFIN || h == Z_ERROR || h == Z_LINK_DOWN) break;
                }
                ZAckFinish();
                return ZCOMPL;
            }
            default:
                next = true;
                break;
            }
        }
    }
    return 0;
}

int ZReceiveFile() {
    ResetProgress();
    ReceivedTotal = 0;
    if (ZOpenIncomingFile(ReceiveBuffer) == -1) return ZSKIP;
    int allowance = kRetries;
    enum Step { kAsk, kNextHeader, kData };
    Step step = kAsk;
    for (;;) {
        switch (step) {
        case kAsk:
            // What is in flight is dropped before the ZRPOS goes out, not
            // after: a sender at the other end of a fast link answers at
            // once, and its answer must not be thrown away with the rest.
            PurgeInput();
            ZDiscardReadAhead();
            ZPutPosition(ReceivedTotal);
            ZSendHexHeader(ZRPOS, TxHeader);
            step = kNextHeader;
            break;
        case kNextHeader: {
            const int c = ZReadHeader(RxHeader);
            switch (c) {
            case Z_GARBAGE:
                if (--allowance < 0) return -1;
                ZSendAttention(Attention);
                step = kAsk;
                break;
            case Z_LINK_DOWN:
                step = kAsk;
                break;
            case Z_TIMEOUT:
            case ZNAK:
                if (--allowance < 0) return 0;
                step = kAsk;
                break;
            case Z_ERROR:
                // The user's cancel ends the file; a header damaged on the
                // line is asked for again like a damaged subpacket.
                if (UserCancelled) return -1;
                if (--allowance < 0) return -1;
                ZSendAttention(Attention);
                step = kAsk;
                break;
            case ZFILE:
                ZReadData(ReceiveBuffer, kMaxSubpacket);
                step = kAsk;
                break;
            case ZSKIP:
                ZCloseIncomingFile();
                return ZSKIP;
            case ZDATA:
                if (RxPosition != ReceivedTotal) {
                    if (--allowance < 0) return -1;
                    ZSendAttention(Attention);
                    step = kAsk;
                } else {
                    if (ReceivedTotal > 0) {
                        char text[48];
                        std::snprintf(text, sizeof text, "Resuming at offset %lu",
                                      static_cast<unsigned long>(ReceivedTotal));
                        ReportStatus(text);
                    }
                    step = kData;
                }
                break;
            case ZEOF:
                if (RxPosition != ReceivedTotal) break;  // stale: wait for the next header
                if (ZCloseIncomingFile() == -1) return FailWriting();
                return ZEOF;
            default:
                step = kAsk;
                break;
            }
            break;
        }
        case kData: {
            if (UserCancelled) {
                ZSendAttention(Attention);
                SendCancel(1);
                ZCloseIncomingFile();
                return -1;
            }
            if (AbortRequested()) {
                ZSendAttention(Attention);
                SendCancel(1);
                ReportStatus("Canceled by User");
                ZCloseIncomingFile();
                return -1;
            }
            const int r = ZReadData(ReceiveBuffer, kMaxDataSubpacket);
            switch (r) {
            case ZCAN:
                return -1;
            case Z_LINK_DOWN:
                SendCancel(1);
                ZCloseIncomingFile();
                return -1;
            case Z_TIMEOUT:
                if (--allowance < 0) return -1;
                step = kAsk;
                break;
            case Z_ERROR:
                if (--allowance < 0) return -1;
                ZSendAttention(Attention);
                step = kAsk;
                break;
            case Z_FRAME_END + ZCRCE:
            case Z_FRAME_END + ZCRCG:
            case Z_FRAME_END + ZCRCQ:
            case Z_FRAME_END + ZCRCW:
                allowance = kRetries;
                if (ZWriteData(ReceiveBuffer, RxCount) != 0) return FailWriting();
                if (r == Z_FRAME_END + ZCRCQ || r == Z_FRAME_END + ZCRCW) {
                    ZPutPosition(ReceivedTotal);
                    ZSendHexHeader(ZACK, TxHeader);
                    if (r == Z_FRAME_END + ZCRCW) WriteByte(XON);
                }
                if (r == Z_FRAME_END + ZCRCE || r == Z_FRAME_END + ZCRCW) step = kNextHeader;
                break;
            default:
                step = kAsk;
                break;
            }
            break;
        }
        }
    }
}

int ZModemReceive() {
    std::memset(Attention, 0, sizeof Attention);
    // A failed run tells a sender that may still be talking to stop
    // (unless the cancel sequence went out already), and closes the file.
    auto fail = [] {
        if (!UserCancelled) SendCancel(1);
        ZCloseIncomingFile();
        return -1;
    };
    int c = ZInviteSender();
    if (c == 0) return 0;
    if (c == ZCOMPL) {
        if (UserCancelled) {
            SendCancel(1);
            return -1;
        }
        return 0;
    }
    if (c == -1) {
        SendCancel(1);
        return -1;
    }
    for (;;) {
        const int r = ZReceiveFile();
        if (r == ZEOF) {
            NotifyFileDone();
        } else {
            NotifyFileFailed();
            // A file that did not arrive whole fails the run; a skip does not.
            if (r != ZSKIP) return fail();
        }
        c = ZInviteSender();
        if (c == ZFILE) continue;
        if (c == ZCOMPL) return 0;
        return fail();
    }
}

void ZResetReceiveState() {
    if (IncomingFile != nullptr) std::fclose(IncomingFile);
    IncomingFile = nullptr;
    std::memset(ReceiveBuffer, 0, sizeof ReceiveBuffer);
    std::memset(Attention, 0, sizeof Attention);
    ReceivedName[0] = '\0';
    LocalPath[0] = '\0';
    ZFileLength = 0;
    DeclaredSize = SIZE_UNKNOWN;
    FileTime = 0;
    FileDate = FileDosTime = 0;
    ReceivedTotal = 0;
    ComplCount = 0;
}

void ZResetState() {
    ZResetFrameState();
    ZResetSendState();
    ZResetReceiveState();
}
