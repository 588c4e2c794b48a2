// wendaris: send and receive files over a serial line, a TCP connection,
// the standard input and output or a child program, with any of the
// server's protocols. Built on the host control library.
#include "control/line.h"
#include "control/transfer.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace wendaris::control;

namespace {

// Turns the command line into one Options value and then runs either one transfer over the line
// the user named or, for the demo, two transfers facing each other over a pseudo-terminal. main
// checks what depends on the command; RunTransfer and RunDemo open the lines, fill TransferOptions
// and block in Transfer::Run while events flow into a Reporter. Reporters share one mutex, because
// the demo's two sides report from different threads. Signals reach the running transfers through
// g_transfers, whose slots are filled after a successful Start and emptied once Run has returned.
constexpr int kExitCompleted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Written with fputs, so a percent sign needs no doubling. The defaults named in this text are set
// elsewhere and must change with it: the queue of 16384 in Options, ZModem in main and
// RunTransfer, the line "-" in ParseArguments.
const char kUsage[] =
    "Usage: wendaris send [OPTIONS] FILE...\n"
    "       wendaris receive [OPTIONS]\n"
    "       wendaris demo\n"
    "\n"
    "Sends or receives files over a serial line with XModem, YModem, ZModem,\n"
    "Kermit or Compuserve B+. The other end is any program that speaks the\n"
    "protocol: a terminal program, lrzsz, a bootloader, a BBS.\n"
    "\n"
    "Commands:\n"
    "  send FILE...          send the files (XModem, XModem-CRC and XModem-1K carry\n"
    "                        no name and take one file)\n"
    "  receive               receive files into the directory of -d\n"
    "  demo                  send two sample files to ourselves over a\n"
    "                        pseudo-terminal with YModem and check that they\n"
    "                        arrived intact\n"
    "\n"
    "Protocol and line:\n"
    "  -p, --protocol NAME   xmodem, xmodem-crc, xmodem-1k, ymodem, ymodem-g,\n"
    "                        zmodem (default), kermit or bplus; any case\n"
    "  -l, --line LINE       where the other end is (default -):\n"
    "                          /dev/ttyUSB0    a serial device (set up raw; its\n"
    "                                          settings are restored afterwards)\n"
    "                          tcp:HOST:PORT   a TCP connection (a terminal server,\n"
    "                                          socat, a telnet-less modem emulator)\n"
    "                          -               the standard input and output: for\n"
    "                                          the send/receive command of a\n"
    "                                          terminal program (picocom, minicom, tio)\n"
    "                          exec:COMMAND    a program whose standard input and\n"
    "                                          output are the line (a socket pair;\n"
    "                                          run by /bin/sh -c)\n"
    "  -b, --baud RATE       line rate in bit/s (serial devices; default: as set)\n"
    "      --data-bits N     5, 6, 7 or 8\n"
    "      --parity P        none, odd, even, mark or space\n"
    "      --stop-bits N     1 or 2\n"
    "      --flow F          none, rtscts (hardware) or xonxoff (software)\n"
    "      --carrier-watch   stop the transfer when the carrier (DCD) drops; on a\n"
    "                        socket, -, or exec: when the other end goes away\n"
    "\n"
    "Receiving:\n"
    "  -d, --directory DIR   store received files in DIR (default: the current\n"
    "                        directory). Only the last part of a sender's name is\n"
    "                        used; names that are empty, \".\", \"..\" or hold control\n"
    "                        characters are replaced by UNTITLED.nnn\n"
    "  -o, --output NAME     store the (first) received file as NAME in DIR: for\n"
    "                        XModem, whose files have no name (else UNTITLED.nnn)\n"
    "                        A file that exists is kept and the new one is stored\n"
    "                        as NAME.1, NAME.2, ... unless one of these is given:\n"
    "      --overwrite       replace an existing regular file\n"
    "      --skip-existing   keep the existing file and do not store the new one\n"
    "      --resume          ZModem: continue an existing file where it ends\n"
    "                        (other protocols store under a free name)\n"
    "\n"
    "Display and output (messages go to standard error, never to the line):\n"
    "      --display MODE    hidden, window or modal: the progress window on the\n"
    "                        terminal (default: window when /dev/tty can be opened\n"
    "                        and is not the line, else hidden). When hidden, a\n"
    "                        progress line is drawn on standard error\n"
    "  -q, --quiet           print nothing but the reason of a failure\n"
    "  -v, --verbose         print the status texts, retries and line errors too\n"
    "      --json            one JSON object a line for every event, on standard\n"
    "                        output (on standard error when the line is -)\n"
    "      --queue-size N    the server's transmit queue in bytes (default 16384)\n"
    "      --server PATH     the wendaris-server program (default: next to wendaris)\n"
    "  -h, --help            this text\n"
    "\n"
    "Exit status: 0 the transfer completed, 1 it failed (the message says why),\n"
    "2 the command line was wrong.\n"
    "\n"
    "Examples:\n"
    "  wendaris send -l /dev/ttyUSB0 -b 115200 firmware.bin\n"
    "      ZModem to a device on a USB serial adapter\n"
    "  wendaris receive -p ymodem -l /dev/ttyS0 -d ~/incoming\n"
    "      wait for a YModem batch and store it in ~/incoming\n"
    "  picocom -b 115200 --send-cmd 'wendaris send -p xmodem-1k -l -' /dev/ttyUSB0\n"
    "      use wendaris as picocom's send command (C-a C-s, then the file)\n"
    "  picocom --receive-cmd 'wendaris receive -p zmodem -l -' /dev/ttyUSB0\n"
    "  wendaris send -l 'exec:rz -b' report.pdf\n"
    "      send to lrzsz's rz running as a child (try it: both ends are here)\n"
    "  wendaris receive -p ymodem -l 'exec:sb notes.txt' -d /tmp\n"
    "  wendaris send -p zmodem -l tcp:192.168.1.20:2323 --json a.txt b.txt\n";

// Cancel from the signal handler: every running transfer.
std::atomic<Transfer*> g_transfers[2];
// Remembers a signal that came while no transfer was registered. The run functions look at it
// right after filling g_transfers; without it, a Ctrl-C during the opening of the line would be
// lost.
volatile sig_atomic_t g_signals = 0;

// Does not end the process: it sets the flag, asks each registered transfer to cancel and returns,
// so the program leaves through the normal path once Run comes back. The flag is set before the
// slots are read, and empty slots are skipped.
extern "C" void OnSignal(int) {
    g_signals = 1;
    for (auto& t : g_transfers)
        if (Transfer* p = t.load()) p->Cancel();
}

// The zeroed sa_flags leave out SA_RESTART, so a blocking system call that one of these signals
// interrupts can return with EINTR instead of being resumed out of sight. A hangup is treated like
// Ctrl-C.
void InstallSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    // With SIGPIPE ignored, writing to a socket or pipe whose other end is gone fails with EPIPE.
    // The default action would kill the process before it could report anything.
    sigaction(SIGPIPE, &ign, nullptr);
}

// Everything the command line said. The optional members keep "not given" apart from a chosen
// value: without a protocol ZModem is used, and without a display the choice depends on whether
// the terminal is free.
struct Options {
    std::string command;
    std::optional<Protocol> protocol;
    LineSettings line;
    std::optional<Display> display;
    fs::path directory = ".";
    ExistingFiles existing = ExistingFiles::KeepBoth;
    // Counts how often an existing-file option was given. The last one wins in the member above,
    // so main needs this count to refuse a contradictory command line.
    int policies = 0;
    bool quiet = false;
    bool verbose = false;
    bool json = false;
    std::uint16_t queue = 16384;
    fs::path server;
    std::string output;
    std::vector<fs::path> files;
};

// Takes a printf format and its arguments and leaves with status 2. Callers rely on it not
// returning: ParseArguments uses values right after a failed check would have called it, and main
// ends with a call to it.
[[noreturn]] void Usage(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::fputs("wendaris: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputs("\nTry 'wendaris --help'.\n", stderr);
    std::exit(kExitUsage);
}

// Accepts a decimal number that fills the whole text and is at most max; on failure *out is left
// untouched. With a max of 8, "7" gives 7, while "9", "7x" and the empty text are refused.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a bad number.
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    // The sign is checked because strtoul accepts a minus and wraps the result into the unsigned
    // range instead of failing.
    if (errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
    *out = v;
    return true;
}

// Checks each option by itself and exits through Usage at the first bad one. What depends on the
// command, such as whether files are allowed, is left to main, since the command word is known
// only after the loop.
Options ParseArguments(int argc, char** argv) {
    Options o;
    o.line.spec = "-";
    // Long options without a letter get codes from 256 up, above every character value, so they
    // cannot collide with the short options in the switch.
    enum { kDataBits = 256, kParity, kStopBits, kFlow, kCarrier, kDisplay, kOverwrite, kSkip, kResume, kJson, kQueue, kServer };
    static const option longs[] = {
        {"protocol", required_argument, nullptr, 'p'}, {"line", required_argument, nullptr, 'l'},
        {"baud", required_argument, nullptr, 'b'},     {"data-bits", required_argument, nullptr, kDataBits},
        {"parity", required_argument, nullptr, kParity}, {"stop-bits", required_argument, nullptr, kStopBits},
        {"flow", required_argument, nullptr, kFlow},   {"carrier-watch", no_argument, nullptr, kCarrier},
        {"display", required_argument, nullptr, kDisplay}, {"directory", required_argument, nullptr, 'd'},
        {"overwrite", no_argument, nullptr, kOverwrite}, {"skip-existing", no_argument, nullptr, kSkip},
        {"resume", no_argument, nullptr, kResume},     {"quiet", no_argument, nullptr, 'q'},
        {"verbose", no_argument, nullptr, 'v'},        {"json", no_argument, nullptr, kJson},
        {"queue-size", required_argument, nullptr, kQueue}, {"server", required_argument, nullptr, kServer},
        {"output", required_argument, nullptr, 'o'},   {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, so that errors come out in the form Usage gives them.
    opterr = 0;
    int c;
    unsigned long n = 0;
    // The leading colon makes a missing value come back as ':' instead of '?', which lets the
    // switch tell it from an unknown option. A letter added here needs its case below and, if it
    // has a long form, a row in the table.
    while ((c = getopt_long(argc, argv, ":p:l:b:d:o:qvh", longs, nullptr)) != -1) {
        switch (c) {
        case 'p':
            o.protocol = ParseProtocol(optarg);
            if (!o.protocol)
                Usage("unknown protocol '%s' (xmodem, xmodem-crc, xmodem-1k, ymodem, ymodem-g, zmodem, kermit, bplus)", optarg);
            break;
        case 'l': o.line.spec = optarg; break;
        case 'b':
            if (!ParseNumber(optarg, 4000000, &n) || n == 0) Usage("bad rate '%s'", optarg);
            o.line.baud = static_cast<std::uint32_t>(n);
            break;
        case kDataBits:
            if (!ParseNumber(optarg, 8, &n) || n < 5) Usage("data bits must be 5, 6, 7 or 8, not '%s'", optarg);
            o.line.dataBits = static_cast<int>(n);
            break;
        case kParity:
            o.line.parity = ParseParity(optarg);
            if (!o.line.parity) Usage("parity must be none, odd, even, mark or space, not '%s'", optarg);
            break;
        case kStopBits:
            if (!ParseNumber(optarg, 2, &n) || n < 1) Usage("stop bits must be 1 or 2, not '%s'", optarg);
            o.line.stopBits = static_cast<int>(n);
            break;
        case kFlow:
            o.line.flow = ParseFlowControl(optarg);
            if (!o.line.flow) Usage("flow control must be none, rtscts or xonxoff, not '%s'", optarg);
            break;
        case kCarrier: o.line.carrierWatch = true; break;
        case kDisplay: {
            std::string m = optarg;
            // The cast to unsigned char matters: tolower is undefined for negative values other
            // than EOF, which a plain char above 0x7F can be. After this "Modal", "MODAL" and "2"
            // all choose the same mode.
            for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (m == "hidden" || m == "0")
                o.display = Display::Hidden;
            else if (m == "window" || m == "1")
                o.display = Display::Window;
            else if (m == "modal" || m == "2")
                o.display = Display::Modal;
            else
                Usage("display must be hidden, window or modal, not '%s'", optarg);
            break;
        }
        case 'd': o.directory = optarg; break;
        case 'o':
            o.output = optarg;
            // The name must pass the confinement of received names unchanged. A name that would be
            // altered is refused here, so the user does not find the file under a name other than
            // the one typed.
            if (ConfineReceivedName(o.output) != o.output)
                Usage("--output takes a plain file name (no directory, not \".\" or \"..\"), not '%s'", optarg);
            break;
        case kOverwrite: o.existing = ExistingFiles::Overwrite, ++o.policies; break;
        case kSkip: o.existing = ExistingFiles::Skip, ++o.policies; break;
        case kResume: o.existing = ExistingFiles::Resume, ++o.policies; break;
        case 'q': o.quiet = true; break;
        case 'v': o.verbose = true; break;
        case kJson: o.json = true; break;
        case kQueue:
            // Zero is allowed, and the upper limit keeps the value within the 16-bit member it is
            // cast to.
            if (!ParseNumber(optarg, 32767, &n)) Usage("queue size must be 0..32767, not '%s'", optarg);
            o.queue = static_cast<std::uint16_t>(n);
            break;
        case kServer: o.server = optarg; break;
        case 'h':
            std::fputs(kUsage, stdout);
            std::exit(kExitCompleted);
        case ':': Usage("option '%s' needs a value", argv[optind - 1]);
        default:
            // For an unknown short option getopt_long leaves the letter in optopt. For an unknown
            // long one optopt is 0, and the argument just passed is quoted instead.
            if (optopt != 0) Usage("unknown option '-%c'", optopt);
            Usage("unknown option '%s'", argv[optind - 1]);
        }
    }
    // The command and the files, wherever they stood among the options.
    if (optind >= argc) Usage("no command given (send, receive or demo)");
    o.command = argv[optind++];
    while (optind < argc) o.files.emplace_back(argv[optind++]);
    return o;
}

// ---------------------------------------------------------------------------
// Output.

std::string JsonString(std::string_view s) {
    std::string out = "\"";
    // Reading the bytes as unsigned keeps those from 0x80 up out of the control character test; as
    // negative chars they would count as less than 0x20.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Units step at 1024: 1023 gives "1023 B", 1536 gives "1.5 KiB" and 50000 gives "48.8 KiB".
// Everything from 1 MiB up stays in MiB.
std::string HumanBytes(double bytes) {
    char b[32];
    if (bytes < 1024)
        std::snprintf(b, sizeof b, "%.0f B", bytes);
    else if (bytes < 1024 * 1024)
        std::snprintf(b, sizeof b, "%.1f KiB", bytes / 1024);
    else
        std::snprintf(b, sizeof b, "%.1f MiB", bytes / (1024 * 1024));
    return b;
}

// Turns transfer events into messages, a progress line and JSON. Quiet and verbose filter only the
// messages; every event becomes a JSON line when a JSON stream is set. The progress line is
// redrawn in place, so whatever else is printed has to erase it first, which drawn_ keeps track
// of.
class Reporter {
public:
    // Keeps a reference to the options, which must therefore outlive the reporter. A null json
    // turns the JSON output off; the tag goes after the program's name in each message and tells
    // the demo's two sides apart.
    Reporter(const Options& o, bool progressLine, std::FILE* json, std::string tag)
        : o_(o), progress_(progressLine), json_(json), tag_(std::move(tag)) {}

    void OnEvent(const Event& e) {
        // Held for the whole event, so that a JSON line, the erasing of the progress line and the
        // message that follows stay together. Print, DrawProgress and EndProgress do not lock,
        // since they run under this lock and the mutex is not recursive.
        std::lock_guard lock(Mutex());
        if (json_ != nullptr) WriteJson(e);
        switch (e.kind) {
        case EventKind::FileNames:
            // Restarts the clock behind the rate and the elapsed time. Clearing last_draw_ lets
            // the first progress event that follows be drawn without waiting out the redraw
            // interval.
            start_ = std::chrono::steady_clock::now();
            last_draw_ = {};
            break;
        case EventKind::Progress: DrawProgress(e, false); break;
        case EventKind::FileDone:
            EndProgress(e);
            if (!o_.quiet) {
                bool sending = o_.command == "send";
                // The announced size is preferred, because the running count may include the
                // padding of the last block. A negative total means the size is unknown, and then
                // the count is all there is.
                std::int64_t bytes = e.total >= 0 ? e.total : e.value;
                Print("%s %s (%" PRId64 " bytes)%s%s", sending ? "sent" : "received", e.name.c_str(), bytes,
                      sending ? "" : " -> ", sending ? "" : e.path.c_str());
            }
            break;
        case EventKind::FileFailed:
            EndProgress(e);
            if (!o_.quiet) Print("failed: %s", e.name.empty() ? "(no file)" : e.name.c_str());
            break;
        case EventKind::FileSkipped:
            EndProgress(e);
            if (!o_.quiet) Print("skipped %s: %s", e.name.c_str(), e.text.c_str());
            break;
        case EventKind::Note:
            if (!o_.quiet) Print("%s: %s", e.name.c_str(), e.text.c_str());
            break;
        case EventKind::Status:
            if (o_.verbose) Print("status: %s", e.text.c_str());
            break;
        case EventKind::Retry:
            if (o_.verbose) Print("retry");
            break;
        case EventKind::CommError:
            // The mask keeps the low 16 bits, so a negative value does not print as sixteen
            // digits: -2 shows as 0xfffe.
            if (o_.verbose) Print("line error 0x%04" PRIx64, static_cast<std::uint64_t>(e.value) & 0xFFFF);
            break;
        case EventKind::CarrierLost:
            EndProgress(e);
            if (!o_.quiet) Print("the carrier was lost");
            break;
        default: break;
        }
    }

    // The caller must hold the mutex, as OnEvent does. A progress line on the screen is erased
    // first and drawn again by a later progress event. Text beyond 2047 bytes is cut by vsnprintf,
    // while the tag and the newline are added afterwards and are never lost.
    void Print(const char* fmt, ...) {
        if (drawn_) {
            std::fputs("\r\x1b[K", stderr);
            drawn_ = false;
        }
        char text[2048];
        std::va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        std::string line = "wendaris" + tag_ + ": " + text + "\n";
        if (defer_)
            deferred_ += line;
        else
            std::fputs(line.c_str(), stderr);
    }

    // While the progress window is on the terminal, messages wait for the
    // end of the run instead of writing across it.
    void Defer(bool on) { defer_ = on; }
    // Call it after Run has returned, when the window no longer needs the terminal. It also ends
    // the deferring, so a later message would go straight out.
    void Flush() {
        std::lock_guard lock(Mutex());
        std::fputs(deferred_.c_str(), stderr);
        deferred_.clear();
        defer_ = false;
    }

    // Writes the closing JSON line, which carries the counts and the error text; it does nothing
    // without a JSON stream. The readable form of the result is left to the caller.
    void Result(const TransferResult& r) {
        std::lock_guard lock(Mutex());
        if (json_ != nullptr) {
            std::fprintf(json_,
                         "{\"event\":\"result\",\"completed\":%s,\"code\":%d,\"files_done\":%d,\"files_failed\":%d,"
                         "\"files_skipped\":%d,\"error\":%s}\n",
                         r.completed ? "true" : "false", r.code, r.filesDone, r.filesFailed, r.filesSkipped,
                         JsonString(r.error).c_str());
            std::fflush(json_);
        }
    }

    // One mutex for all reporters rather than one each: the demo's two reporters write to the same
    // standard error and the same JSON stream from two threads.
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }

private:
    // Empty strings are left out instead of written as empty members, and the meaning of the
    // event's value depends on its kind, so it gets a different member name for each. Readers must
    // expect members to be absent.
    void WriteJson(const Event& e) {
        std::string s = "{\"event\":" + JsonString(EventName(e.kind));
        if (!e.name.empty()) s += ",\"name\":" + JsonString(e.name);
        if (!e.path.empty()) s += ",\"path\":" + JsonString(e.path);
        switch (e.kind) {
        case EventKind::FileSize: s += ",\"size\":" + std::to_string(e.value); break;
        case EventKind::FileTime: s += ",\"time\":" + std::to_string(e.value); break;
        case EventKind::Progress:
        case EventKind::FileDone:
        case EventKind::FileFailed:
            s += ",\"bytes\":" + std::to_string(e.value);
            if (e.total >= 0) s += ",\"size\":" + std::to_string(e.total);
            break;
        case EventKind::CommError: s += ",\"error\":" + std::to_string(e.value); break;
        case EventKind::Complete: s += ",\"code\":" + std::to_string(e.value); break;
        default: break;
        }
        if (!e.text.empty()) s += ",\"text\":" + JsonString(e.text);
        // The test for an empty tag is needed, since substr(1) throws on an empty string. The cut
        // removes only the leading space: " (receiver)" is written as "(receiver)".
        if (!tag_.empty()) s += ",\"side\":" + JsonString(tag_.substr(1));
        s += "}\n";
        std::fputs(s.c_str(), json_);
        // Flushed after each event, so that a program reading through a pipe sees it at once and
        // not when the buffer fills.
        std::fflush(json_);
    }

    // Draws over the previous line: the carriage return goes back to its start and the escape
    // sequence clears what a longer earlier text left behind. The name is cut to 40 bytes. With
    // force set, the time limit between two drawings is ignored.
    void DrawProgress(const Event& e, bool force) {
        if (!progress_) return;
        auto now = std::chrono::steady_clock::now();
        // At most one drawing every 100 ms, counted from the last one drawn: of events at 0, 40,
        // 90 and 130 ms those at 0 and 130 are shown. A cleared last_draw_ means nothing was drawn
        // yet for this file.
        if (!force && last_draw_ != std::chrono::steady_clock::time_point{} && now - last_draw_ < std::chrono::milliseconds(100))
            return;
        last_draw_ = now;
        double secs = std::chrono::duration<double>(now - start_).count();
        // Block protocols count whole blocks: never show more than the size.
        std::int64_t done = e.total >= 0 ? std::min(e.value, e.total) : e.value;
        // In the first 50 ms the rate is shown as 0, since dividing by a tiny time would give a
        // wild figure or, at zero, no figure at all.
        double rate = secs > 0.05 ? static_cast<double>(done) / secs : 0;
        std::string bytes = HumanBytes(static_cast<double>(done));
        if (e.total >= 0) bytes += " / " + HumanBytes(static_cast<double>(e.total));
        int s = static_cast<int>(secs);
        std::fprintf(stderr, "\r%.40s  %s  %s/s  %02d:%02d\x1b[K", e.name.c_str(), bytes.c_str(), HumanBytes(rate).c_str(),
                     s / 60, s % 60);
        std::fflush(stderr);
        drawn_ = true;
    }

    // Clears the progress line at the end of a file or when the carrier drops, so the message that
    // follows starts on an empty line. It does nothing if no line is on the screen.
    void EndProgress(const Event& e) {
        if (drawn_ && e.kind == EventKind::FileDone) DrawProgress(e, true);
        if (drawn_) {
            std::fputs("\r\x1b[K", stderr);
            drawn_ = false;
        }
    }

    const Options& o_;
    bool progress_;
    std::FILE* json_;
    std::string tag_;
    bool drawn_ = false;
    bool defer_ = false;
    std::string deferred_;
    std::chrono::steady_clock::time_point start_{}, last_draw_{};
};

// Whether the user's terminal can show the progress window: /dev/tty (or
// the terminal that WENDARIS_TERMINAL names; "none" for none) opens and is
// not the line itself.
// The terminal an open descriptor stands for. /dev/tty itself is one device
// for every process; the kernel tells which terminal it is.
dev_t TerminalDevice(int fd, dev_t statDevice) {
    // TIOCGDEV is the Linux request that reports the real device behind a terminal descriptor. For
    // /dev/tty, fstat gives only the number of the alias, which would never equal that of a serial
    // port or pseudo-terminal. If the request fails, the caller's number from fstat is used.
    unsigned int real = 0;
    // The kernel packs the low 8 bits of the minor number at the bottom, then 12 bits of major,
    // then the rest of the minor. For major 136 and minor 259 it reports 0x108803: the middle
    // gives 0x88, which is 136, and 0x03 joined with 0x100 gives 259.
    if (ioctl(fd, TIOCGDEV, &real) == 0) return makedev((real >> 8) & 0xfffu, (real & 0xffu) | ((real >> 12) & 0xfff00u));
    return statDevice;
}

bool TerminalFree(int lineFd) {
    std::string device = "/dev/tty";
    if (const char* env = std::getenv("WENDARIS_TERMINAL"); env != nullptr && *env != '\0') {
        if (std::strcmp(env, "none") == 0) return false;
        device = env;
    }
    // O_NOCTTY keeps a terminal named in the environment from becoming our controlling terminal,
    // and O_NONBLOCK keeps the open from waiting for a carrier on a serial device.
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat t {}, l {};
    // Only a character device has a device number worth comparing, so a socket or pipe as the line
    // never counts as the same terminal. A negative lineFd means there is no line to compare with,
    // and then being able to open the terminal is enough.
    bool same = fstat(fd, &t) == 0 && lineFd >= 0 && fstat(lineFd, &l) == 0 && S_ISCHR(l.st_mode) &&
                TerminalDevice(fd, t.st_rdev) == l.st_rdev;
    close(fd);
    return !same;
}

// Asks the same question for a descriptor that is already open. It is true only if fd is a
// terminal and the line is that very device; a failing fstat counts as different.
bool SameTerminal(int fd, int lineFd) {
    struct stat a {}, b {};
    return isatty(fd) && fstat(fd, &a) == 0 && fstat(lineFd, &b) == 0 && S_ISCHR(b.st_mode) &&
           TerminalDevice(fd, a.st_rdev) == b.st_rdev;
}

// Runs one send or receive from opening the line to the exit status. The line, the reporter and
// the options are declared before the transfer that uses them, so they are destroyed after it;
// keep that order, because the event callback refers to the reporter.
int RunTransfer(const Options& o, Direction direction) {
    Line line;
    std::string error;
    if (!line.Open(o.line, &error)) {
        std::fprintf(stderr, "wendaris: %s\n", error.c_str());
        return kExitFailed;
    }
    // The line has to be open by now, because the default depends on comparing its descriptor with
    // the user's terminal.
    Display display = o.display.value_or(TerminalFree(line.fd()) ? Display::Window : Display::Hidden);
    std::FILE* json = nullptr;
    // When the line uses the standard output, JSON written there would travel to the other end as
    // data, so it goes to standard error.
    if (o.json) json = line.UsesStdout() ? stderr : stdout;
    // The progress line needs a real terminal on standard error, because it relies on the carriage
    // return and an escape sequence. It is left out when that terminal is itself the line, where
    // the drawing would mix with the protocol's bytes.
    bool progress = display == Display::Hidden && !o.quiet && !o.json && isatty(2) && !SameTerminal(2, line.fd());

    TransferOptions t;
    t.protocol = o.protocol.value_or(Protocol::ZModem);
    t.direction = direction;
    t.display = display;
    t.carrierWatch = o.line.carrierWatch;
    t.outQueueSize = o.queue;
    t.files = o.files;
    t.directory = o.directory;
    t.existing = o.existing;
    t.server = o.server;
    if (!o.output.empty()) {
        // The flag sits behind a shared pointer, so copies of the callback agree on whether the
        // name was used. The first call returns the name from --output and later ones return an
        // empty string, which keeps a batch from storing every file under one name.
        auto named = std::make_shared<bool>(false);
        std::string output = o.output;
        t.chooseName = [named, output](std::string_view) -> std::string {
            if (*named) return {};
            *named = true;
            return output;
        };
    }
    Reporter reporter(o, progress, json, "");
    // Only a terminal on standard error can collide with the window. Redirected to a file,
    // messages are written at once.
    reporter.Defer(display != Display::Hidden && isatty(2));
    t.onEvent = [&reporter](const Event& e) { reporter.OnEvent(e); };

    Transfer transfer(line, t);
    if (!transfer.Start(&error)) {
        std::fprintf(stderr, "wendaris: %s\n", error.c_str());
        return kExitFailed;
    }
    g_transfers[0].store(&transfer);
    // The transfer is registered first and the flag checked second. A signal before the store has
    // set the flag, and one after it finds the transfer in the slot, so none falls between the
    // two. Swapping these lines would open such a gap.
    if (g_signals != 0) transfer.Cancel();
    TransferResult r = transfer.Run();
    // Empties the slot before the transfer goes out of scope, or a late signal would call Cancel
    // on a destroyed object.
    g_transfers[0].store(nullptr);
    line.Close();
    reporter.Flush();
    reporter.Result(r);
    if (!r.completed) {
        // Printed even with --quiet, which still promises the reason of a failure.
        std::fprintf(stderr, "wendaris: %s\n", r.error.c_str());
        return kExitFailed;
    }
    if (!o.quiet && o.verbose) {
        std::fprintf(stderr, "wendaris: completed: %d file%s %s%s\n", r.filesDone, r.filesDone == 1 ? "" : "s",
                     direction == Direction::Send ? "sent" : "received",
                     r.filesSkipped ? (", " + std::to_string(r.filesSkipped) + " skipped").c_str() : "");
    }
    return kExitCompleted;
}

// ---------------------------------------------------------------------------
// The demo.

std::string DemoText() {
    std::string s;
    const char* lines[] = {
        "Wendaris moves files over serial lines.\n",
        "This text went out through one pseudo-terminal and came back through the other,\n",
        "in YModem blocks of 1024 bytes, each checked with a CRC.\n",
    };
    // Forty numbered lines that cycle through the three texts: i = 0 gives "1: " with the first, i
    // = 3 gives "4: " with the first again. The numbers make a lost or repeated piece show up in
    // the comparison.
    for (int i = 0; i < 40; ++i) {
        s += std::to_string(i + 1) + ": ";
        s += lines[i % 3];
    }
    return s;
}

std::string DemoBinary() {
    // Every byte value, control characters included, in a stream that does
    // not repeat: what a careless line would mangle.
    std::string s(50000, '\0');
    // The start value is fixed, so each run sends the same bytes. It must not be zero: shifting
    // and XORing zero yields zero again, and the whole sample would be zero bytes.
    std::uint32_t x = 0x12345678u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

// A file that cannot be opened yields an empty string, not an error. The demo counts on this: its
// samples are not empty, so a missing file compares as different.
std::string ReadWhole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends two generated files from one end of a pseudo-terminal to the other and compares what
// arrived with the content kept in memory. The protocol is always YModem; of the options, only the
// display, quiet, verbose, JSON and server settings have an effect here.
int RunDemo(const Options& o) {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place with the name it chose.
    char tmpl[] = "/tmp/wendaris-demo-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::fprintf(stderr, "wendaris: cannot make a temporary directory: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    fs::path root = tmpl;
    fs::path from = root / "from", to = root / "to";
    fs::create_directories(from);
    fs::create_directories(to);
    struct Sample {
        const char* name;
        std::string content;
    };
    Sample samples[] = {{"greeting.txt", DemoText()}, {"pattern.bin", DemoBinary()}};
    std::vector<fs::path> files;
    for (const auto& s : samples) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the sender opens the file.
        std::ofstream(from / s.name, std::ios::binary) << s.content;
        files.push_back(from / s.name);
    }

    // A pseudo-terminal pair: the receiver on the master, the sender on the
    // slave.
    Line master, slave;
    std::string error;
    LineSettings ms;
    ms.spec = "/dev/ptmx";
    // The slave can be opened only after grantpt and unlockpt have succeeded on the master, so the
    // three steps keep this order. Those two calls report through errno and leave error empty,
    // which is why the message below picks between the two.
    if (!master.Open(ms, &error) || grantpt(master.fd()) != 0 || unlockpt(master.fd()) != 0) {
        std::fprintf(stderr, "wendaris: cannot make a pseudo-terminal: %s\n", error.empty() ? std::strerror(errno) : error.c_str());
        return kExitFailed;
    }
    LineSettings ss;
    // ptsname returns a pointer to a static buffer that a later call may overwrite; assigning it
    // to spec makes a copy.
    ss.spec = ptsname(master.fd());
    if (!slave.Open(ss, &error)) {
        std::fprintf(stderr, "wendaris: %s\n", error.c_str());
        return kExitFailed;
    }
    // The pair has just been made, so it cannot be the user's terminal, and -1 skips that
    // comparison. Only the sender gets this display; the receiver stays hidden, so two windows do
    // not compete for one terminal.
    Display display = o.display.value_or(TerminalFree(-1) ? Display::Window : Display::Hidden);
    if (!o.quiet)
        std::fprintf(stderr, "wendaris: demo: sending %s and %s with YModem from %s to %s over %s\n", samples[0].name,
                     samples[1].name, from.c_str(), to.c_str(), ss.spec.c_str());

    std::FILE* json = o.json ? stdout : nullptr;
    Reporter recv_report(o, false, json, " (receiver)");

    TransferOptions rt;
    rt.protocol = Protocol::YModem;
    rt.direction = Direction::Receive;
    rt.display = Display::Hidden;
    rt.directory = to;
    rt.server = o.server;
    rt.onEvent = [&recv_report](const Event& e) { recv_report.OnEvent(e); };
    TransferOptions st;
    st.protocol = Protocol::YModem;
    st.direction = Direction::Send;
    st.display = display;
    st.files = files;
    st.server = o.server;
    // The reporter says "sent" only when the command is "send", and here it is "demo". The sender
    // therefore gets its own copy with the command changed, while the receiver's reporter can use
    // the original and says "received".
    Options send_o = o;
    send_o.command = "send";
    Reporter send_report(send_o, false, json, " (sender)");
    bool window = display != Display::Hidden && isatty(2);
    send_report.Defer(window);
    recv_report.Defer(window);
    st.onEvent = [&send_report](const Event& e) { send_report.OnEvent(e); };

    Transfer receiver(master, rt);
    Transfer sender(slave, st);
    if (!receiver.Start(&error) || !sender.Start(&error)) {
        std::fprintf(stderr, "wendaris: %s\n", error.c_str());
        return kExitFailed;
    }
    g_transfers[0].store(&receiver);
    g_transfers[1].store(&sender);
    // Checked after both slots are filled, for the same reason as in RunTransfer, and both ends
    // are cancelled so that neither waits for the other.
    if (g_signals != 0) {
        receiver.Cancel();
        sender.Cancel();
    }
    TransferResult rr;
    // Both ends must run at once, since each waits for the other's answers; run one after the
    // other, the first would have no partner. The thread writes rr, and it is read only after
    // join.
    std::thread t([&] { rr = receiver.Run(); });
    TransferResult sr = sender.Run();
    t.join();
    g_transfers[0].store(nullptr);
    g_transfers[1].store(nullptr);
    recv_report.Flush();
    send_report.Flush();

    bool intact = true;
    for (const auto& s : samples) {
        // Compares length as well as content, so padding left over from the last block counts as a
        // difference.
        bool same = ReadWhole(to / s.name) == s.content;
        if (!o.quiet) std::fprintf(stderr, "wendaris: demo: %s %s\n", s.name, same ? "arrived intact" : "DIFFERS OR IS MISSING");
        intact = intact && same;
    }
    bool ok = sr.completed && rr.completed && intact;
    if (!sr.completed) std::fprintf(stderr, "wendaris: demo: the sender: %s\n", sr.error.c_str());
    if (!rr.completed) std::fprintf(stderr, "wendaris: demo: the receiver: %s\n", rr.error.c_str());
    std::fprintf(stderr, "wendaris: demo: %s\n", ok ? "PASSED: both files arrived intact" : "FAILED");
    std::error_code ec;
    // The directory goes only after a success; after a failure the files stay for a look. Passing
    // ec keeps remove_all from throwing, so a failed removal does not change the demo's result.
    if (ok) fs::remove_all(root, ec);
    else std::fprintf(stderr, "wendaris: demo: the files are left in %s\n", root.c_str());
    return ok ? kExitCompleted : kExitFailed;
}

}  // namespace

// Makes the checks that need the command and the options together, before a line is opened. The
// handlers are installed ahead of any transfer, so an early signal is recorded in g_signals
// instead of killing the process.
int main(int argc, char** argv) {
    Options o = ParseArguments(argc, argv);
    if (o.policies > 1) Usage("give at most one of --overwrite, --skip-existing and --resume");
    InstallSignals();
    if (o.command == "send") {
        if (o.files.empty()) Usage("send: no files given");
        Protocol p = o.protocol.value_or(Protocol::ZModem);
        // These three protocols send no header block with a name, so a second file could not be
        // told from the first. The default is filled in before the test, which lets several files
        // through when no protocol was given.
        if (o.files.size() > 1 && (p == Protocol::XModem || p == Protocol::XModemCrc || p == Protocol::XModem1K))
            Usage("%s carries no file names and sends one file; use ymodem or zmodem for several",
                  std::string(ProtocolName(p)).c_str());
        if (!o.output.empty()) Usage("--output is for receive");
        return RunTransfer(o, Direction::Send);
    }
    if (o.command == "receive") {
        if (!o.files.empty()) Usage("receive takes no files (use -d DIR for where to store them)");
        return RunTransfer(o, Direction::Receive);
    }
    if (o.command == "demo") {
        if (!o.files.empty()) Usage("demo takes no files");
        return RunDemo(o);
    }
    Usage("unknown command '%s' (send, receive or demo)", o.command.c_str());
}
