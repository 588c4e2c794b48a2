// The host control's side of a transfer (see transfer.h; the frames are
// described in docs/host-protocol.md).
#include "control/transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

namespace wendaris::control {
namespace {

namespace fs = std::filesystem;

// Request codes (the wParam of the registered message).
enum : std::uint16_t {
    // None of the codes is 0. Run relies on that: result_.code holds the completion code, and 0
    // there means that no completion was reported.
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

// The kind is the first byte of each frame body. Register, send, post and enable are handled as
// they arrive from the server; result, close and answer are what this side sends.
enum : std::uint8_t { kRegister = 1, kSend = 2, kResult = 3, kPost = 4, kEnable = 5, kClose = 6, kAnswer = 7 };

// The descriptors the server gets: its line and its channel.
constexpr int kServerLineFd = 3;
// Also passed to the server as its one argument. It must stay the highest descriptor the server
// needs, because the child closes everything above it.
constexpr int kServerChannelFd = 4;

// The send buffers hold 192 bytes with the NUL.
constexpr std::size_t kSendPathLimit = 191;

struct ProtocolInfo {
    Protocol protocol;
    std::string_view keyword;
    std::string_view name;
};
constexpr ProtocolInfo kProtocols[] = {
    {Protocol::XModem, "xmodem", "XModem"},       {Protocol::XModemCrc, "xmodem-crc", "XModem CRC"},
    {Protocol::XModem1K, "xmodem-1k", "XModem 1K"}, {Protocol::YModem, "ymodem", "YModem"},
    {Protocol::YModemG, "ymodem-g", "YModem-G"},  {Protocol::ZModem, "zmodem", "ZModem"},
    {Protocol::Kermit, "kermit", "Kermit"},       {Protocol::BPlus, "bplus", "Compuserve B+"},
};

// Reads little-endian fields from a frame and checks the length before each. A number that does
// not fit leaves the target and the position unchanged, so the caller's initial value stands. It
// only views the bytes, so the buffer must outlive it.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
    std::size_t Left() const { return b_.size() - pos_; }
    std::span<const std::uint8_t> Rest() const { return b_.subspan(pos_); }
    bool U8(std::uint8_t* v) {
        if (Left() < 1) return false;
        *v = b_[pos_++];
        return true;
    }
    bool U16(std::uint16_t* v) {
        if (Left() < 2) return false;
        *v = static_cast<std::uint16_t>(b_[pos_] | (b_[pos_ + 1] << 8));
        pos_ += 2;
        return true;
    }
    bool U32(std::uint32_t* v) {
        if (Left() < 4) return false;
        std::uint32_t r = 0;
        // The cast comes before the shift, because a byte shifted left by 24 as a signed int could
        // overflow.
        for (int i = 0; i < 4; ++i) r |= static_cast<std::uint32_t>(b_[pos_ + i]) << (8 * i);
        pos_ += 4;
        *v = r;
        return true;
    }
    // A text is a 16-bit length followed by that many bytes, with no NUL. If the bytes are
    // missing, the length has already been consumed, so the caller has to stop reading there.
    bool Text(std::string* s) {
        std::uint16_t n = 0;
        if (!U16(&n) || Left() < n) return false;
        s->assign(reinterpret_cast<const char*>(b_.data() + pos_), n);
        pos_ += n;
        return true;
    }

private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

// Low byte first: 0x0102 is stored as 02 01, which matches Reader::U16.
void PutU16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x & 0xFF));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void PutU32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
// The length field has 16 bits, so a text must stay below 65536 bytes.
void PutText(std::vector<std::uint8_t>& v, std::string_view s) {
    PutU16(v, static_cast<std::uint16_t>(s.size()));
    v.insert(v.end(), s.begin(), s.end());
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string DescribeStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Cuts at '/' alone, since these are local paths where a backslash is an ordinary character.
// ConfineReceivedName cuts at both.
std::string BaseName(std::string_view path) {
    std::size_t cut = path.find_last_of('/');
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

std::optional<Protocol> ParseProtocol(std::string_view text) {
    std::string t = Lower(text);
    // These two spellings are extra names for "bplus"; the other keywords come from the table.
    if (t == "b+" || t == "compuserve-b+") return Protocol::BPlus;
    for (const auto& p : kProtocols)
        if (p.keyword == t) return p.protocol;
    return std::nullopt;
}

std::string_view ProtocolName(Protocol p) {
    for (const auto& i : kProtocols)
        if (i.protocol == p) return i.name;
    return "?";
}

std::string_view ProtocolKeyword(Protocol p) {
    for (const auto& i : kProtocols)
        if (i.protocol == p) return i.keyword;
    return "?";
}

std::string_view EventName(EventKind kind) {
    switch (kind) {
    case EventKind::FileNames: return "file";
    case EventKind::FileSize: return "size";
    case EventKind::FileTime: return "time";
    case EventKind::Progress: return "progress";
    case EventKind::Status: return "status";
    case EventKind::FileDone: return "done";
    case EventKind::FileFailed: return "failed";
    case EventKind::FileSkipped: return "skipped";
    case EventKind::Retry: return "retry";
    case EventKind::CommError: return "comm-error";
    case EventKind::CarrierLost: return "carrier-lost";
    case EventKind::Note: return "note";
    case EventKind::Complete: return "complete";
    }
    return "?";
}

// Takes the first of: the configured path, the environment variable if it is not empty, and the
// directory of the running program. Whether the file can be run is checked in Start.
fs::path Transfer::FindServer(const fs::path& configured) {
    if (!configured.empty()) return configured;
    if (const char* env = std::getenv("WENDARIS_SERVER"); env != nullptr && *env != '\0') return env;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "wendaris-server";
    return self.parent_path() / "wendaris-server";
}

Transfer::Transfer(Line& line, TransferOptions options) : line_(line), options_(std::move(options)) {}

// After a normal Run the server is already reaped and the temporary files are gone. The work here
// is for a transfer that was started but not run to its end.
Transfer::~Transfer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (channel_ >= 0) close(channel_);
    for (int& fd : cancel_)
        if (fd >= 0) close(fd);
    for (const auto& t : temporaries_) {
        std::error_code ec;
        fs::remove(t, ec);
    }
}

// The flag is set before the pipe is tried. If the pipe does not exist yet, Start finds the flag
// and calls this again, so an early cancel is not lost. The pipe is non-blocking: when it is full,
// a wake-up is pending anyway.
void Transfer::Cancel() noexcept {
    cancel_requested_.store(true);
    if (cancel_[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t w = write(cancel_[1], &c, 1);
    }
}

// Checks whatever can be checked before the fork, because failures in the child can be seen only
// as an exit status. On success the server is running and channel_ and pid_ are set; the frames
// are then handled by Run.
bool Transfer::Start(std::string* error) {
    std::string dummy;
    if (error == nullptr) error = &dummy;
    if (pid_ > 0 || channel_ >= 0) {
        *error = "the transfer has already started";
        return false;
    }
    if (!line_.IsOpen()) {
        *error = "the line is not open";
        return false;
    }
    if (options_.direction != Direction::Send && options_.direction != Direction::Receive) {
        *error = "the direction must be send or receive";
        return false;
    }
    std::error_code ec;
    std::string chdir_to;
    if (options_.direction == Direction::Send) {
        // B+ is the one protocol that may start with an empty list.
        if (options_.files.empty() && options_.protocol != Protocol::BPlus) {
            *error = "no files to send";
            return false;
        }
        for (const auto& f : options_.files) {
            if (!fs::is_regular_file(f, ec) || access(f.c_str(), R_OK) != 0) {
                *error = "cannot read " + f.string() + (ec ? ": " + ec.message() : access(f.c_str(), F_OK) == 0 ? ": not a readable regular file" : ": no such file");
                return false;
            }
            // The server's name buffers hold 191 bytes: the path as given,
            // else its absolute form.
            std::string p = f.string();
            if (p.size() > kSendPathLimit) p = fs::absolute(f, ec).lexically_normal().string();
            if (p.size() > kSendPathLimit) {
                *error = "the path of " + f.string() + " is too long (at most 191 bytes)";
                return false;
            }
            send_paths_.push_back(p);
        }
    } else {
        // Made absolute so that the paths in events and the cleanup of temporary files do not
        // depend on the current directory. An empty setting means the current one.
        directory_ = fs::absolute(options_.directory.empty() ? fs::path(".") : options_.directory, ec);
        if (ec || !fs::is_directory(directory_, ec)) {
            *error = "no such directory: " + options_.directory.string();
            return false;
        }
        // Creating a file in a directory takes both write and search permission.
        if (access(directory_.c_str(), W_OK | X_OK) != 0) {
            *error = "cannot write to " + directory_.string();
            return false;
        }
        directory_ = directory_.lexically_normal();
        // The server runs in the receive directory: the names it is given,
        // and those it makes up itself, stay there.
        chdir_to = directory_.string();
    }
    fs::path server = FindServer(options_.server);
    if (access(server.c_str(), X_OK) != 0) {
        *error = "cannot run the server " + server.string() + ": " + std::strerror(errno);
        return false;
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        *error = std::string("cannot make the channel: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(cancel_, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(sv[0]);
        close(sv[1]);
        *error = std::string("cannot make the channel: ") + std::strerror(errno);
        return false;
    }
    // The strings are built before the fork. A relay thread may be running in this process, and in
    // the child of a threaded process allocating memory could hang on a lock that another thread
    // held.
    std::string server_path = server.string();
    std::string channel_arg = std::to_string(kServerChannelFd);
    char* const argv[] = {const_cast<char*>("wendaris-server"), channel_arg.data(), nullptr};
    int line_fd = line_.fd();

    pid_t pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        *error = std::string("cannot start the server: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // The server gets exactly its line (3) and its channel (4), with
        // standard input and output on /dev/null (either may be the line)
        // and standard error as ours.
        int hl = fcntl(line_fd, F_DUPFD, 10);
        // Both descriptors are first copied to 10 or higher. If the channel happened to be number
        // 3, putting the line there directly would overwrite it before it had been moved.
        int hc = fcntl(sv[1], F_DUPFD, 10);
        if (hl < 0 || hc < 0) _exit(127);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
        }
        dup2(hl, kServerLineFd);
        dup2(hc, kServerChannelFd);
        // Removes the high copies and whatever else was inherited. A leftover copy of the
        // channel's other end, for one, would keep the server from noticing that the host closed
        // it.
        close_range(kServerChannelFd + 1, ~0U, 0);
        // 126 stands for a receive directory that could not be entered, 127 for failed descriptors
        // or a failed exec. The host gets to see them through serverStatus.
        if (!chdir_to.empty() && chdir(chdir_to.c_str()) != 0) _exit(126);
        // exec keeps the signal mask, so the server would otherwise inherit whatever the calling
        // thread has blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(server_path.c_str(), argv);
        _exit(127);
    }
    // With a copy of the server's end still open here, recv would never report the end of the
    // channel and Run would wait forever after the server's exit.
    close(sv[1]);
    channel_ = sv[0];
    pid_ = pid;
    // Covers a cancel that came before the pipe was made: the second call puts the byte in, and
    // Run finds it in its first poll.
    if (cancel_requested_.load()) Cancel();
    return true;
}

// Frames queued earlier go out first, so the order of the answers is kept.
bool Transfer::WriteFrame(std::span<const std::uint8_t> body) {
    QueueFrame(body);
    return FlushFrames();
}

// Each frame is a 16-bit length and the body. The one-byte close frame becomes 01 00 06.
void Transfer::QueueFrame(std::span<const std::uint8_t> body) {
    PutU16(out_, static_cast<std::uint16_t>(body.size()));
    out_.insert(out_.end(), body.begin(), body.end());
}

// Sends the whole queue, continuing after partial sends. On an error the remainder is dropped; Run
// does not check for this and instead ends when reading the channel shows that it is closed.
bool Transfer::FlushFrames() {
    std::size_t done = 0;
    bool ok = true;
    while (done < out_.size()) {
        // Without MSG_NOSIGNAL, writing to a server that has already ended would raise SIGPIPE and
        // by default kill the host.
        ssize_t w = send(channel_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            ok = false;
            break;
        }
    }
    out_.clear();
    return ok;
}

// Gives an answer to the abort query before it is asked. For answer 0 the body is 07 0B 00 00 00
// 00 00 01: kind, code 11, the 32-bit answer and the final 1.
void Transfer::SendStandingAbort(std::uint32_t answer) {
    std::vector<std::uint8_t> frame{kAnswer};
    PutU16(frame, HR_QUERY_ABORT);
    PutU32(frame, answer);
    frame.push_back(1);
    WriteFrame(frame);
}

// Handlers run inside Run, between frames. An exception must not leave Run halfway, so it becomes
// a cancel; the first error text is kept, and the loop goes on until the server has ended.
void Transfer::Emit(Event e) {
    if (!options_.onEvent) return;
    try {
        options_.onEvent(e);
    } catch (const std::exception& ex) {
        if (result_.error.empty()) result_.error = std::string("the event handler failed: ") + ex.what();
        Cancel();
    } catch (...) {
        if (result_.error.empty()) result_.error = "the event handler failed";
        Cancel();
    }
}

// A callback that throws counts as a yes, with its own error text. A plain yes marks the result as
// cancelled, which later selects the final message.
bool Transfer::AbortWanted() {
    if (cancel_requested_.load()) return true;
    if (!options_.shouldAbort) return false;
    try {
        if (options_.shouldAbort()) {
            result_.cancelled = true;
            return true;
        }
    } catch (...) {
        if (result_.error.empty()) result_.error = "the abort callback failed";
        return true;
    }
    return false;
}

// Closes the file in hand for either outcome. The event is filled in before the state is reset and
// sent after it, so a handler is called when the books are already up to date.
void Transfer::EndFile(bool done) {
    Event e;
    e.name = file_name_;
    e.path = file_path_;
    e.value = file_bytes_;
    e.total = file_size_;
    bool receiving = options_.direction == Direction::Receive;
    // This case comes before the check of `done`: a file taken in only to be thrown away counts as
    // skipped, whether or not it arrived whole.
    if (receiving && plan_.temporary) {
        std::error_code ec;
        fs::remove(file_path_, ec);
        std::erase(temporaries_, fs::path(file_path_));
        e.kind = EventKind::FileSkipped;
        // The event shows the old file that was kept, not the temporary one that has just been
        // deleted.
        e.path = (directory_ / ConfineReceivedName(file_name_)).string();
        e.text = "a file of that name exists; the new one was not kept";
        ++result_.filesSkipped;
    } else if (done) {
        e.kind = EventKind::FileDone;
        ++result_.filesDone;
        if (receiving) result_.received.emplace_back(file_path_);
    } else {
        e.kind = EventKind::FileFailed;
        ++result_.filesFailed;
    }
    file_open_ = false;
    plan_ = StorePlan{};
    Emit(e);
}

// Hands out the next path to send in both buffers. A shared buffer carries a request by name
// instead, and Kermit gets the same file again while it is open. Both outputs are empty when the
// list is used up or nothing fits.
void Transfer::SendNames(bool shared, std::uint16_t capA, std::uint16_t capB, std::string_view a, std::string* outA,
                         std::string* outB) {
    std::string path;
    if (shared) {
        // One buffer that holds the name the remote asks for: only a file
        // of the list is given out.
        std::string wanted = ConfineReceivedName(a);
        // The comparison uses the last component on both sides, so a request for "/etc/notes.txt"
        // can match only a listed file named notes.txt. If several have that name, the last one in
        // the list is used.
        for (const auto& p : send_paths_)
            if (!wanted.empty() && BaseName(p) == wanted && p.size() < capB) path = p;
        if (path.empty()) {
            Event n;
            n.text = "the other side asked for \"" + std::string(a) + "\", which is not among the files to send";
            Emit(n);
        }
    } else if (file_open_ && options_.protocol == Protocol::Kermit) {
        path = file_path_;  // the same file again, for a repeated header
    } else {
        // Asking for the next name while a file is still open means that it had no done or failed
        // report, so it is counted as skipped before the list moves on.
        if (file_open_) {
            Event s{EventKind::FileSkipped, file_name_, file_path_, 0, file_size_, "the receiver did not take it"};
            file_open_ = false;
            ++result_.filesSkipped;
            Emit(s);
        }
        if (next_file_ < send_paths_.size()) path = send_paths_[next_file_++];
    }
    // The path needs a byte for the NUL: 191 bytes fit a buffer of 192, 192 do not.
    if (path.size() >= capA || path.size() >= capB) path.clear();
    *outA = path;
    *outB = path;
    if (path.empty()) return;
    // A repeated header for the open file must not announce it a second time or reset its byte
    // count.
    if (!file_open_ || file_path_ != path) {
        file_open_ = true;
        file_path_ = path;
        file_name_ = BaseName(path);
        // -1 stands for a size that is not known yet; the size request fills it in later.
        file_size_ = -1;
        file_bytes_ = 0;
        Emit(Event{EventKind::FileNames, file_name_, file_path_, 0, -1, {}});
    }
}

// Plans where the incoming file goes, records it as the file in hand and returns the planned name
// in outB. The events follow in a fixed order: the names, a possible note, then size and time.
void Transfer::ReceiveNames(bool shared, std::uint16_t capB, std::string_view a, std::string* outB) {
    if (file_open_) EndFile(false);  // the last file never ended
    bool offers = options_.protocol == Protocol::ZModem;
    plan_ = PlanReceivedFile(directory_, a, options_.existing, offers, capB);
    // The host's own choice goes through the same planning as the sender's name, so "../x" is
    // reduced to "x" and the policy for existing files still applies. An exception or an empty
    // answer keeps the first plan.
    if (options_.chooseName && !plan_.name.empty()) {
        std::string other;
        try {
            other = options_.chooseName(plan_.name);
        } catch (...) {
            other.clear();
        }
        if (!other.empty() && other != plan_.name) {
            StorePlan p = PlanReceivedFile(directory_, other, options_.existing, offers, capB);
            if (!p.name.empty()) plan_ = p;
        }
    }
    (void)shared;
    file_open_ = true;
    file_name_ = std::string(a);
    file_path_ = plan_.name.empty() ? std::string() : (directory_ / plan_.name).string();
    // For a skip the plan holds a spare free name for the server, while the events should show the
    // existing file that caused the skip.
    if (plan_.skip) file_path_ = (directory_ / ShortenName(ConfineReceivedName(a), capB - 1)).string();
    file_size_ = pending_size_.value_or(-1);
    file_bytes_ = 0;
    *outB = plan_.name;
    // Noted at once, so that the file is also removed when the transfer breaks off before EndFile.
    if (plan_.temporary) temporaries_.emplace_back(file_path_);
    Emit(Event{EventKind::FileNames, file_name_, file_path_, 0, file_size_, {}});
    if (!plan_.refused.empty())
        Emit(Event{EventKind::Note, file_name_, file_path_, 0, -1,
                   "refused the name \"" + plan_.refused + "\"; storing the file as " + plan_.name});
    else if (plan_.name.empty())
        Emit(Event{EventKind::Note, file_name_, {}, 0, -1, "no free name for the file; it cannot be stored"});
    else if (plan_.existed && !plan_.skip && !plan_.temporary && !plan_.resume &&
             plan_.name != ConfineReceivedName(a) && plan_.name != ShortenName(ConfineReceivedName(a), capB - 1))
        Emit(Event{EventKind::Note, file_name_, file_path_, 0, -1, "a file of that name exists; storing as " + plan_.name});
    // A size or time that came before the name is reported now, when the host knows which file it
    // belongs to. Both are then cleared so that they cannot be attached to the next file.
    if (pending_size_) Emit(Event{EventKind::FileSize, file_name_, file_path_, *pending_size_, *pending_size_, {}});
    if (pending_time_) Emit(Event{EventKind::FileTime, file_name_, file_path_, *pending_time_, file_size_, {}});
    pending_size_.reset();
    pending_time_.reset();
}

// Reads the server's name record and writes back the new content of both buffers. The outputs
// start as the received texts, so a buffer that is not changed goes back as it came.
void Transfer::FileNames(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>* reply) {
    just_skipped_ = false;
    Reader r(payload);
    std::uint16_t tag = 0, magic = 0, capA = 0, capB = 0;
    std::uint8_t flags = 0;
    std::string a, b;
    if (!r.U16(&tag) || !r.U16(&magic) || !r.U8(&flags) || !r.U16(&capA) || !r.U16(&capB) || !r.Text(&a) ||
        !r.Text(&b))
        return;  // a record we cannot read: leave the buffers as they are
    bool shared = (flags & 1) != 0;
    std::string outA = a, outB = b;
    if (options_.direction == Direction::Send)
        SendNames(shared, capA, capB, a, &outA, &outB);
    else
        ReceiveNames(shared, capB, a, &outB);
    // With a shared buffer there is one piece of memory behind both names, so the two texts in the
    // reply have to agree.
    if (shared) outA = outB;
    PutText(*reply, outA);
    PutText(*reply, outB);
}

// Handles one request. The return value is the 32-bit result that the server waits for; `reply`
// takes extra bytes after it, which the name request uses. Unknown codes give 0.
std::int32_t Transfer::Answer(std::uint16_t code, std::uint32_t lParam, std::span<const std::uint8_t> payload,
                              std::vector<std::uint8_t>* reply) {
    bool receiving = options_.direction == Direction::Receive;
    switch (code) {
    case HR_DISPLAY_MODE: return static_cast<std::int32_t>(options_.display);
    // This is the number of the line in the server's process, as set up in Start, not the host's
    // own descriptor.
    case HR_COMM_ID: return kServerLineFd;
    case HR_OWNER_WINDOW: return options_.ownerWindow;
    case HR_PROTOCOL: return static_cast<std::int32_t>(options_.protocol);
    case HR_DIRECTION: return static_cast<std::int32_t>(options_.direction);
    case HR_OUT_QUEUE_SIZE: return options_.outQueueSize;
    case HR_CARRIER_WATCH: return options_.carrierWatch ? 1 : 0;
    case HR_QUERY_ABORT: return AbortWanted() ? 1 : 0;
    case HR_FILE_SIZE:
        // When receiving, size and time are held back until ReceiveNames has a file to attach them
        // to. When sending, they are reported at once for the file in hand.
        if (receiving) {
            pending_size_ = lParam;
        } else {
            file_size_ = lParam;
            Emit(Event{EventKind::FileSize, file_name_, file_path_, lParam, lParam, {}});
        }
        return 0;
    case HR_FILE_TIME:
        if (receiving)
            pending_time_ = lParam;
        else
            Emit(Event{EventKind::FileTime, file_name_, file_path_, lParam, file_size_, {}});
        return 0;
    case HR_PROGRESS:
        file_bytes_ = lParam;
        Emit(Event{EventKind::Progress, file_name_, file_path_, lParam, file_size_, {}});
        return 0;
    case HR_STATUS:
        // Copied, because the payload points into a frame that is gone after the call. Run uses
        // the last status as the reason when the transfer fails.
        last_status_.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
        Emit(Event{EventKind::Status, file_name_, file_path_, 0, -1, last_status_});
        return 0;
    case HR_FILE_NAMES:
        FileNames(payload, reply);
        return 0;
    case HR_FILE_DONE:
    case HR_FILE_FAILED:
        // A file that was skipped has been reported already; a done with
        // no file in hand ends nothing.
        if (!file_open_ && (just_skipped_ || code == HR_FILE_DONE)) {
            // Cleared after one use, so a single report after a skip is swallowed and a later
            // failure is counted again.
            just_skipped_ = false;
            return 0;
        }
        // A failure with no file open and no skip just before it also gets here and counts as a
        // failed file.
        EndFile(code == HR_FILE_DONE);
        return 0;
    case HR_RETRY:
        Emit(Event{EventKind::Retry, file_name_, file_path_, 0, -1, {}});
        return 0;
    case HR_COMM_ERROR:
        Emit(Event{EventKind::CommError, file_name_, file_path_, static_cast<std::int32_t>(lParam), -1, {}});
        return 0;
    case HR_QUERY_SKIP:
        // A yes closes the file and clears the plan, so the same skip is not reported twice.
        // just_skipped_ then makes the closing report for that file harmless.
        if (file_open_ && plan_.skip) {
            Event s{EventKind::FileSkipped, file_name_, (directory_ / ConfineReceivedName(file_name_)).string(), 0,
                    file_size_, "a file of that name exists"};
            file_open_ = false;
            just_skipped_ = true;
            plan_ = StorePlan{};
            ++result_.filesSkipped;
            Emit(s);
            return 1;
        }
        return 0;
    case HR_QUERY_RESUME: return file_open_ && plan_.resume ? 1 : 0;
    default: return 0;
    }
}

// Register and send frames get exactly one result each, even for a message that is not ours, since
// the sender waits for it. Posted frames get none. Fields missing from a short frame stay 0.
void Transfer::HandleFrame(const std::vector<std::uint8_t>& body) {
    Reader r(body);
    std::uint8_t kind = 0;
    r.U8(&kind);
    std::vector<std::uint8_t> reply{kResult};
    switch (kind) {
    case kRegister:
        // Tells the server the message number for its later requests; send and post frames with
        // another number are not acted on.
        PutU32(reply, message_);
        QueueFrame(reply);
        break;
    case kSend: {
        std::uint16_t message = 0, code = 0;
        std::uint32_t lParam = 0;
        r.U16(&message);
        r.U16(&code);
        r.U32(&lParam);
        std::vector<std::uint8_t> payload;
        std::int32_t answer = 0;
        if (message == message_) answer = Answer(code, lParam, r.Rest(), &payload);
        PutU32(reply, static_cast<std::uint32_t>(answer));
        reply.insert(reply.end(), payload.begin(), payload.end());
        QueueFrame(reply);
        break;
    }
    case kPost: {
        std::uint16_t message = 0, code = 0;
        std::uint32_t lParam = 0;
        r.U16(&message);
        r.U16(&code);
        r.U32(&lParam);
        if (message != message_) break;
        if (code == HR_CARRIER_LOST) {
            // The loss is only recorded here. The transfer still ends with its completion code,
            // and this flag then explains the failure.
            result_.carrierLost = true;
            Emit(Event{EventKind::CarrierLost, file_name_, file_path_, 0, -1, {}});
        } else if (code == HR_COMPLETE_OK || code == HR_COMPLETE_FAILED) {
            // The first completion counts; a later one changes neither the result nor causes a
            // second event.
            if (result_.code == 0) {
                result_.code = code;
                result_.completed = code == HR_COMPLETE_OK;
                Emit(Event{EventKind::Complete, {}, {}, code, -1, result_.completed ? "completed" : "failed"});
            }
        }
        break;
    }
    default:
        break;  // ENABLE (our owner window is none) and anything new
    }
}

void Transfer::Reap() {
    if (pid_ <= 0) return;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    result_.serverStatus = status;
    // The number may be reused by the system after the wait, so it is forgotten here; the
    // destructor would otherwise kill a stranger.
    pid_ = -1;
}

// Serves the server's frames until the channel closes, then reaps it and settles the result. The
// completion frame alone does not end the loop, so requests that follow it are still answered.
TransferResult Transfer::Run() {
    if (pid_ <= 0 && channel_ < 0) {
        std::string error;
        if (!Start(&error)) {
            result_.error = error;
            return result_;
        }
    }
    // Without an abort callback the answer to the server's abort queries is
    // known in advance: give it as a standing answer, so that the server does
    // not wait for a round trip before every block. A cancel changes it.
    if (!options_.shouldAbort && !cancel_requested_.load()) SendStandingAbort(0);
    std::uint8_t buf[8192];
    for (;;) {
        // There is no timeout: the loop wakes for data, for the server's end closing, or for the
        // byte that Cancel writes.
        pollfd fds[2] = {{channel_, POLLIN, 0}, {cancel_[0], POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) {
            char c[16];
            // The pipe has to be emptied, or poll would return at once every time from here on.
            while (read(cancel_[0], c, sizeof c) > 0) {
            }
            // The close frame goes out once, however often Cancel is called. The loop then keeps
            // serving frames, so the server can finish in its own way and report its completion.
            if (!close_sent_) {
                // The progress window's close: the server cancels.
                if (!options_.shouldAbort) SendStandingAbort(1);
                std::uint8_t close_frame[] = {kClose};
                WriteFrame(close_frame);
                close_sent_ = true;
                result_.cancelled = true;
            }
        }
        if (fds[0].revents == 0) continue;
        ssize_t got = recv(channel_, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        input_.insert(input_.end(), buf, buf + got);
        for (;;) {
            // The channel is a byte stream, so one read may hold several frames or part of one.
            // From 01 00 01 05 00 the body 01 is taken, and 05 00 waits until five more bytes are
            // in.
            if (input_.size() < 2) break;
            std::size_t len = input_[0] | (input_[1] << 8);
            if (input_.size() < 2 + len) break;
            std::vector<std::uint8_t> body(input_.begin() + 2, input_.begin() + 2 + static_cast<std::ptrdiff_t>(len));
            input_.erase(input_.begin(), input_.begin() + 2 + static_cast<std::ptrdiff_t>(len));
            // An empty body has no kind byte, so it is dropped without an answer.
            if (!body.empty()) HandleFrame(body);
        }
        // The answers to everything that came in go out together.
        FlushFrames();
    }
    close(channel_);
    channel_ = -1;
    Reap();
    // A received file still open after a failed transfer never had its own report, so it is
    // counted as failed now, before the temporary files are removed.
    if (file_open_ && !result_.completed && options_.direction == Direction::Receive) EndFile(false);
    for (const auto& t : temporaries_) {
        std::error_code ec;
        fs::remove(t, ec);
    }
    temporaries_.clear();
    // No completion at all outweighs an earlier error text, such as one from a handler, and
    // replaces it. The wait status tells a crash from a plain exit.
    if (result_.code == 0) {
        result_.error = "the server ended without reporting the end of the transfer (" +
                        DescribeStatus(result_.serverStatus) + ")";
    } else if (!result_.completed && result_.error.empty()) {
        // The most specific cause wins: a lost carrier before a cancel, a cancel before the last
        // status text. An error set earlier skips this choice.
        if (result_.carrierLost)
            result_.error = "the carrier was lost";
        else if (result_.cancelled)
            result_.error = "cancelled";
        else if (!last_status_.empty())
            result_.error = "the transfer failed: " + last_status_;
        else
            result_.error = "the transfer failed";
    }
    return result_;
}

}  // namespace wendaris::control
