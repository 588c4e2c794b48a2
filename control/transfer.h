// The host control: one object per transfer. It starts wendaris-server with
// the line and a channel, answers every request of the server from its
// options and callbacks, and turns every notification into an event.
// Several transfers may run at once (each in its own thread, each with its
// own server process); nothing here is process-wide.
//
//   wendaris::control::Line line;
//   line.Open({.spec = "/dev/ttyUSB0", .baud = 115200}, &error);
//   wendaris::control::TransferOptions o;
//   o.protocol = Protocol::ZModem;
//   o.direction = Direction::Send;
//   o.files = {"report.pdf"};
//   o.onEvent = [](const Event& e) { ... };
//   TransferResult r = wendaris::control::Transfer(line, o).Run();
#pragma once

#include "control/line.h"
#include "control/names.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendaris::control {

// The numbers are the server's protocol numbers.
enum class Protocol : std::uint16_t { XModem = 0, XModemCrc, XModem1K, YModem, YModemG, ZModem, Kermit, BPlus };
// xmodem, xmodem-crc, xmodem-1k, ymodem, ymodem-g, zmodem, kermit, bplus
// (any case; also "b+"); nullopt for anything else.
std::optional<Protocol> ParseProtocol(std::string_view text);
std::string_view ProtocolName(Protocol p);     // "XModem", "XModem CRC", ...
std::string_view ProtocolKeyword(Protocol p);  // "xmodem", "xmodem-crc", ...

enum class Direction : std::uint16_t { Send = 1, Receive = 2 };
// The server's display modes: its progress window hidden, shown, or shown
// with the owner window disabled.
enum class Display : std::uint16_t { Hidden = 0, Window = 1, Modal = 2 };

enum class EventKind {
    FileNames,    // a file begins: name (on the line) and path (here)
    FileSize,     // value: its size in bytes
    FileTime,     // value: its modification time, seconds since 1970 (0: none)
    Progress,     // value: bytes of the file so far; total: its size (-1 unknown)
    Status,       // text: the server's status line
    FileDone,     // the file arrived or went whole; value: bytes
    FileFailed,   // the file could not be sent or received
    FileSkipped,  // the file was not stored (policy); text: why
    Retry,        // a wait for the other side timed out
    CommError,    // value: the line's error word (sign-extended)
    CarrierLost,  // the carrier dropped while it was watched
    Note,         // text: something the host control decided (a renamed file, ...)
    Complete,     // value: the completion code (5 completed, 13 failed)
};
std::string_view EventName(EventKind kind);  // "file", "size", "time", ...

struct Event {
    EventKind kind = EventKind::Note;
    std::string name;        // the file's name on the line
    std::string path;        // the local file
    std::int64_t value = 0;
    std::int64_t total = -1;
    std::string text;
};

struct TransferOptions {
    Protocol protocol = Protocol::ZModem;
    Direction direction = Direction::Send;
    Display display = Display::Hidden;
    bool carrierWatch = false;
    std::uint16_t outQueueSize = 16384;  // the server's transmit queue
    std::uint16_t ownerWindow = 0;
    // Sending: the files, in order; each is announced under its last
    // component.
    std::vector<std::filesystem::path> files;
    // Receiving: where files are stored (the server runs there), and what
    // happens to a file that is already there.
    std::filesystem::path directory = ".";
    ExistingFiles existing = ExistingFiles::KeepBoth;
    // Receiving: may rename a file; gets the name chosen so far, returns
    // another name (still confined to the directory) or "" to keep it.
    std::function<std::string(std::string_view name)> chooseName;
    // The server program; empty: $WENDARIS_SERVER, else wendaris-server
    // next to the running program.
    std::filesystem::path server;
    // Every event, in order. Called on the thread that runs the transfer.
    std::function<void(const Event&)> onEvent;
    // Asked at every abort query of the server; true cancels.
    std::function<bool()> shouldAbort;
};

struct TransferResult {
    bool completed = false;   // the server posted "completed"
    int code = 0;             // 5 completed, 13 failed, 0 no completion
    std::string error;        // why it did not complete
    int filesDone = 0;
    int filesFailed = 0;
    int filesSkipped = 0;
    std::vector<std::filesystem::path> received;  // files stored
    bool carrierLost = false;
    bool cancelled = false;
    int serverStatus = -1;    // the server's wait status
};

class Transfer {
public:
    Transfer(Line& line, TransferOptions options);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Starts the server. False, with the reason, when it cannot.
    bool Start(std::string* error);
    // Runs the transfer to its end (starting it first if needed).
    TransferResult Run();
    // Asks for a cancel: safe from any thread and from a signal handler.
    void Cancel() noexcept;

    // The server that would be started for `configured` (for messages).
    static std::filesystem::path FindServer(const std::filesystem::path& configured);

private:
    bool WriteFrame(std::span<const std::uint8_t> body);  // queues and sends
    void QueueFrame(std::span<const std::uint8_t> body);
    bool FlushFrames();
    // Tells the server its answer to every abort query from now on.
    void SendStandingAbort(std::uint32_t answer);
    void HandleFrame(const std::vector<std::uint8_t>& body);
    std::int32_t Answer(std::uint16_t code, std::uint32_t lParam, std::span<const std::uint8_t> payload,
                        std::vector<std::uint8_t>* reply);
    void FileNames(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>* reply);
    void SendNames(bool shared, std::uint16_t capA, std::uint16_t capB, std::string_view a, std::string* outA,
                   std::string* outB);
    void ReceiveNames(bool shared, std::uint16_t capB, std::string_view a, std::string* outB);
    void EndFile(bool done);
    void Emit(Event e);
    bool AbortWanted();
    void Reap();

    Line& line_;
    TransferOptions options_;
    TransferResult result_;
    pid_t pid_ = -1;
    int channel_ = -1;
    int cancel_[2] = {-1, -1};
    std::atomic<bool> cancel_requested_{false};
    bool close_sent_ = false;
    std::uint16_t message_ = 0xC0DE;
    std::string last_status_;
    std::filesystem::path directory_;
    std::vector<std::string> send_paths_;
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> out_;  // frames queued to the server

    // The file in hand.
    std::size_t next_file_ = 0;
    bool file_open_ = false;
    std::string file_name_;
    std::string file_path_;
    std::int64_t file_size_ = -1;
    std::int64_t file_bytes_ = 0;
    std::optional<std::int64_t> pending_size_;
    std::optional<std::int64_t> pending_time_;
    StorePlan plan_;
    bool just_skipped_ = false;  // the protocol may still report the skipped file
    std::vector<std::filesystem::path> temporaries_;
};

}  // namespace wendaris::control
