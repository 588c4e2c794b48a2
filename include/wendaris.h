// Shared declarations of the transfer server: the process-wide flags and
// settings, the host request codes, the reporting operations, the CRC
// routines and the protocol entries. Every room of the server includes this.
#pragma once

#include "platform/win.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Process-wide state (defined in host/globals.cpp).

// The transfer is being cancelled; every serial operation refuses to work
// while it is set. Only SendCancel clears it, briefly.
extern std::int16_t UserCancelled;
// The carrier dropped during the transfer; never cleared.
extern std::int16_t CarrierLost;

extern HWND HostWindow;             // the host control's window (command line)
extern UINT TransferMessage;        // RegisterWindowMessage("WendarisTransfer")
extern std::int16_t ProtocolNumber; // 0..7
extern std::int16_t TransferDirection;  // 1 send, 2 receive
extern std::int16_t DisplayMode;    // 0 hidden, 1 shown, 2 shown, owner disabled
extern std::int16_t CarrierWatch;   // nonzero: stop when the carrier drops
extern HWND ProgressDialog;         // the progress window

constexpr const char* kTransferMessageName = "WendarisTransfer";

// Protocol numbers.
constexpr std::int16_t PROTO_XMODEM = 0;
constexpr std::int16_t PROTO_XMODEM_CRC = 1;
constexpr std::int16_t PROTO_XMODEM_1K = 2;
constexpr std::int16_t PROTO_YMODEM = 3;
constexpr std::int16_t PROTO_YMODEM_G = 4;
constexpr std::int16_t PROTO_ZMODEM = 5;
constexpr std::int16_t PROTO_KERMIT = 6;
constexpr std::int16_t PROTO_BPLUS = 7;
// The names shown in the window title, indexed by protocol number.
extern const char* const ProtocolNames[8];

// The size of an incoming file whose sender gave none. Never shown, never
// sent to the host as a size.
constexpr std::int32_t SIZE_UNKNOWN = 2000000000;

// ---------------------------------------------------------------------------
// Host requests: the wParam of TransferMessage.
enum : WPARAM {
    HR_DISPLAY_MODE = 1,
    HR_COMM_ID = 2,
    HR_OWNER_WINDOW = 3,
    HR_PROTOCOL = 4,
    HR_COMPLETE_OK = 5,
    HR_FILE_SIZE = 6,
    HR_PROGRESS = 7,
    HR_STATUS = 8,
    HR_FILE_NAMES = 9,
    HR_FILE_DONE = 10,
    HR_QUERY_ABORT = 11,
    HR_DIRECTION = 12,
    HR_COMPLETE_FAILED = 13,
    HR_FILE_FAILED = 14,
    HR_CARRIER_LOST = 15,
    HR_OUT_QUEUE_SIZE = 16,
    HR_CARRIER_WATCH = 17,
    HR_RETRY = 18,
    HR_QUERY_SKIP = 19,
    HR_COMM_ERROR = 20,
    HR_FILE_TIME = 21,
    HR_QUERY_RESUME = 22,
};

// The record whose pointer goes with HR_FILE_NAMES. The capacities are the
// sizes of the two buffers including the NUL; a host never writes past them.
// `shared` is set when nameA and nameB are one buffer.
struct FileNameRecord {
    WORD tag = 0x0201;
    WORD magic = 0x1234;
    char* nameA = nullptr;
    char* nameB = nullptr;
    WORD capacityA = 0;
    WORD capacityB = 0;
    bool shared = false;
};

// Buffer sizes of the file-name record.
constexpr std::size_t kSendNameSize = 192;     // both buffers when sending
constexpr std::size_t kReceiveNameSize = 128;  // nameB for X/YModem and ZModem

// host/requests.cpp
LRESULT HostRequest(WPARAM code, LPARAM lParam);  // SendMessage to HostWindow
void HostPost(WPARAM code, LPARAM lParam);         // PostMessage to HostWindow
int AbortRequested();
int ShouldSkipFile();
int ShouldResumeFile();
void ReportCommError(WORD error);
void NotifyRetry();
void NotifyFileFailed();
void NotifyFileDone();
void ReportFileTime(std::uint32_t seconds);
WORD QueryDisplayMode();
WORD QueryOwnerWindow();
WORD QueryProtocol();
WORD QueryDirection();

// ---------------------------------------------------------------------------
// Reporting operations (host/progress.cpp): each updates the progress window
// and forwards the same fact to the host.
extern std::int32_t BytesDone;   // bytes of the current file transferred
extern std::int32_t TotalSize;   // size of the current file as reported
extern DWORD StartTick;          // tick at which the current file's clock started

void ResetProgress();
void ReportFileSize(std::int32_t size);
void ReportProgress(std::int32_t done, WORD blockSize);
void ReportStatus(const char* text);
// Both buffers hold kSendNameSize bytes.
void AnnounceSendFile(char* nameA, char* nameB);
// nameA holds the received name (capacityA bytes), nameB the destination
// (capacityB bytes); they may be the same buffer.
void AnnounceReceiveFile(char* nameA, std::size_t capacityA, char* nameB, std::size_t capacityB);
void MakeUntitledName(char* buffer, std::size_t capacity);
void ShowElapsedAndBlock(WORD blockSize);

// The safe destination name for a received file (xymodem/safename.cpp): the
// part of `received` after its last '/' or '\', without control characters;
// an empty result, "." or ".." leaves `destination` empty (the caller's
// announce then fills in the untitled name). A name longer than the buffer
// is shortened keeping its extension.
void MakeSafeReceiveName(const char* received, char* destination, std::size_t capacity);

// ---------------------------------------------------------------------------
// CRC routines.
// CRC-16/XMODEM of one byte into `crc`, bit by bit (polynomial 0x1021).
WORD UpdateCrc(BYTE byte, WORD crc);
// CRC-32 (IEEE 802.3), table-driven; `crc` is the running register.
std::uint32_t UpdateCrc32(BYTE byte, std::uint32_t crc);
std::uint32_t UpdateCrc32Block(const BYTE* data, std::size_t n, std::uint32_t crc);

// ---------------------------------------------------------------------------
// Protocol entries (0 success, nonzero failure).
int SendFiles();         // X/YModem sender, protocols 0..4
int ReceiveXModem();     // protocols 0..2
int ReceiveYModem();     // protocols 3, 4
int ZModemSend();        // -1 failure
int ZModemReceive();     // -1 failure
int KermitSend();
int KermitReceive();
int StartBPlus();

// X/YModem flags, set by the dispatch (xymodem/).
extern std::int16_t CrcMode;
extern std::int16_t BatchMode;
extern std::int16_t Streaming;
extern std::int16_t LongBlocks;

// The progress window's dialog procedure (host/progress.cpp).
LRESULT ProgressDialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
