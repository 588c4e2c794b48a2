// The terminal view: a shown dialog drawn on the controlling terminal.
//
// The view takes the terminal into raw mode on the alternate screen, draws
// the dialog as a framed box (texts from the model, colours, panel edges and
// the gauge from the dialog's pixels), and turns keys and mouse clicks into
// messages for the task's queue. The terminal is a wait source of the
// platform layer: its input is read inside the server's waits, and a
// redraw that comes too soon after the last one is left to the source's
// timer, so that the terminal is written at most every 50 ms however often
// the window changes. The terminal's modes are put back when the window is
// hidden or destroyed, at exit, and on fatal signals.
#include "link/link.h"
#include "platform/driver.h"
#include "platform/ui/model.h"
#include "platform/ui/window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendaris::ui {

namespace {

constexpr std::uint64_t kRedrawInterval = 50;  // ms between two terminal writes
// An escape with nothing after it is the Esc key only when nothing follows
// within this time; otherwise it begins the code of another key (an arrow
// key's code may arrive in two parts, over a network).
constexpr std::uint64_t kEscapeWait = 30;
constexpr int kDialogWidthDu = 186;

constexpr char kEnterSequence[] = "\x1b[?1049h\x1b[?25l\x1b[?1000h\x1b[?1006h";
// CAN first: it ends an escape sequence that a cut-off frame left open.
constexpr char kLeaveSequence[] = "\x18\x1b[?1006l\x1b[?1000l\x1b[0m\x1b[?25h\x1b[?1049l";

// ---------------------------------------------------------------------------
// Colours: the 16 colours of a terminal (in the terminal's order), as
// COLORREFs.
constexpr COLORREF kPalette[16] = {
    RGB(0, 0, 0),       RGB(128, 0, 0),   RGB(0, 128, 0),   RGB(128, 128, 0),
    RGB(0, 0, 128),     RGB(128, 0, 128), RGB(0, 128, 128), RGB(192, 192, 192),
    RGB(128, 128, 128), RGB(255, 0, 0),   RGB(0, 255, 0),   RGB(255, 255, 0),
    RGB(0, 0, 255),     RGB(255, 0, 255), RGB(0, 255, 255), RGB(255, 255, 255),
};

int Nearest(COLORREF c) {
    if (c == 0xFFFFFFFFu) return 7;
    int best = 0;
    long bestDistance = -1;
    for (int i = 0; i < 16; ++i) {
        long dr = GetRValue(c) - GetRValue(kPalette[i]);
        long dg = GetGValue(c) - GetGValue(kPalette[i]);
        long db = GetBValue(c) - GetBValue(kPalette[i]);
        long d = dr * dr + dg * dg + db * db;
        if (bestDistance < 0 || d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// Text: every character becomes one cell. Controls, malformed UTF-8 and
// characters that are not one column wide become '?', so that no text from
// a peer (a file name, a status) can move the cursor or change the terminal.
bool OneColumn(std::uint32_t cp) {
    return (cp >= 0xA0 && cp < 0x300) || (cp >= 0x370 && cp < 0x483) || (cp >= 0x48A && cp < 0x591) ||
           (cp >= 0x1E00 && cp < 0x2000) || (cp >= 0x2010 && cp < 0x2028) ||
           (cp >= 0x2030 && cp < 0x205F) || (cp >= 0x2070 && cp < 0x2C00);
}

std::vector<std::string> Glyphs(std::string_view text, bool utf8) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.emplace_back(1, (b < 0x20 || b == 0x7F) ? '?' : static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
        std::uint32_t cp = n == 4 ? b & 0x07u : n == 3 ? b & 0x0Fu : b & 0x1Fu;
        bool ok = n != 0 && i + n <= text.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        if (ok && ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000))) ok = false;
        if (ok && utf8 && OneColumn(cp)) {
            out.emplace_back(text.substr(i, n));
            i += n;
        } else {
            out.emplace_back("?");
            i += ok ? n : 1;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// The picture: a grid of cells.
struct Cell {
    std::string glyph = " ";
    int fg = 0;
    int bg = 7;
    bool bold = false;
};

struct Grid {
    int width = 0, height = 0;
    std::vector<Cell> cells;
    Cell& at(int x, int y) { return cells[static_cast<std::size_t>(y * width + x)]; }
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
};

struct Layout {
    int width = 0, height = 9;
    int left = 0, top = 0;  // on the screen
    int inner = 0;
    int buttonRow = 7, buttonLeft = 0, buttonRight = 0;  // box coordinates, right exclusive
    int col(int du) const { return 1 + du * inner / kDialogWidthDu; }
};

Layout MakeLayout(int cols, int rows) {
    Layout l;
    l.width = std::clamp(cols, 24, 78);
    l.inner = l.width - 2;
    l.left = std::max(0, (cols - l.width) / 2);
    l.top = std::max(0, (rows - l.height) / 2);
    int b0 = l.col(138), b1 = l.col(182);
    l.buttonLeft = b0 + std::max(0, (b1 - b0 - 10) / 2);
    l.buttonRight = std::min(l.buttonLeft + 10, l.width - 1);
    return l;
}

struct Painter {
    Grid& grid;
    bool utf8;

    void Put(int x, int y, const std::string& glyph, int fg, int bg, bool bold = false) {
        if (!grid.inside(x, y)) return;
        grid.at(x, y) = {glyph, fg, bg, bold};
    }
    // Text from x, cut before `limit`; returns the column after it.
    int Text(int x, int y, std::string_view text, int limit, int fg, int bg, bool bold = false) {
        for (const auto& g : Glyphs(text, utf8)) {
            if (x >= limit) break;
            Put(x++, y, g, fg, bg, bold);
        }
        return x;
    }
    int Width(std::string_view text) const { return static_cast<int>(Glyphs(text, utf8).size()); }
    std::string G(const char* unicode, const char* ascii) const { return utf8 ? unicode : ascii; }

    // A frame from (x0,y0) to (x1,y1) inclusive; the top and left edges in
    // one colour, the bottom and right edges in another.
    // A double frame for a modal window.
    void Frame(int x0, int y0, int x1, int y1, int topLeft, int bottomRight, int bg, bool twice = false) {
        std::string h = twice ? G("═", "=") : G("─", "-"), v = twice ? G("║", "|") : G("│", "|");
        for (int x = x0 + 1; x < x1; ++x) {
            Put(x, y0, h, topLeft, bg);
            Put(x, y1, h, bottomRight, bg);
        }
        for (int y = y0 + 1; y < y1; ++y) {
            Put(x0, y, v, topLeft, bg);
            Put(x1, y, v, bottomRight, bg);
        }
        Put(x0, y0, twice ? G("╔", "+") : G("┌", "+"), topLeft, bg);
        Put(x1, y0, twice ? G("╗", "+") : G("┐", "+"), topLeft, bg);
        Put(x0, y1, twice ? G("╚", "+") : G("└", "+"), bottomRight, bg);
        Put(x1, y1, twice ? G("╝", "+") : G("┘", "+"), bottomRight, bg);
    }
};

// The gauge row: each cell is eight columns of samples of the gauge's
// middle pixel row. A cell whose samples change colour once shows the left
// part in the first colour (an eighth block), so that the gauge moves by
// an eighth of a cell.
void DrawGauge(Painter& p, const Surface& s, const RECT& r, int x0, int x1, int y) {
    int cells = x1 - x0;
    if (cells <= 0 || r.right <= r.left) return;
    static const char* const kEighths[8] = {" ", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
    long width = r.right - r.left;
    int py = (r.top + r.bottom) / 2;
    auto sample = [&](long k) {
        long px = r.left + (2 * k + 1) * width / (2L * cells * 8);
        return Nearest(s.At(static_cast<int>(px), py));
    };
    // Without block characters a cell is '#' when it is mostly dark: the
    // filled part is drawn dark on a lighter rest.
    auto dark = [](int colour) {
        COLORREF c = kPalette[colour];
        return GetRValue(c) + GetGValue(c) + GetBValue(c) < 3 * 96;
    };
    for (int c = 0; c < cells; ++c) {
        int colours[8];
        for (int k = 0; k < 8; ++k) colours[k] = sample(static_cast<long>(c) * 8 + k);
        int a = colours[0];
        int lead = 1;
        while (lead < 8 && colours[lead] == a) ++lead;
        int count[16] = {};
        for (int k = lead; k < 8; ++k) ++count[colours[k]];
        int b = static_cast<int>(std::max_element(count, count + 16) - count);
        if (lead == 8) b = a;
        if (!p.utf8) {
            int darkCount = 0;
            for (int k = 0; k < 8; ++k) darkCount += dark(colours[k]);
            int back = darkCount >= 4 ? (dark(a) ? a : b) : (dark(a) ? b : a);
            p.Put(x0 + c, y, darkCount >= 4 ? "#" : " ", dark(back) ? 15 : 0, back);
        } else if (lead == 8) {
            p.Put(x0 + c, y, "█", a, a);
        } else {
            p.Put(x0 + c, y, kEighths[lead], a, b);
        }
    }
}

Grid Compose(Dialog& d, const Layout& l, bool utf8) {
    PaintPending(d);
    const Surface& s = d.surface;
    Grid grid;
    grid.width = l.width;
    grid.height = l.height;
    int bodyBg = Nearest(s.At(0, 0));
    int text = Nearest(GetSysColor(COLOR_BTNTEXT));
    if (text == bodyBg) text = bodyBg == 0 ? 15 : 0;
    grid.cells.assign(static_cast<std::size_t>(l.width * l.height), Cell{" ", text, bodyBg, false});
    Painter p{grid, utf8};

    // The window's frame and title.
    bool modal = (d.style & DS_MODALFRAME) != 0;
    p.Frame(0, 0, l.width - 1, l.height - 1, text, text, bodyBg, modal);
    if (l.inner > 6) {
        int end = p.Text(3, 0, d.title, l.width - 3, text, bodyBg, true);
        p.Put(2, 0, " ", text, bodyBg);
        p.Put(end, 0, " ", text, bodyBg);
    }

    auto textOf = [&](int id) {
        const Control* c = FindControl(d, id);
        return c ? c->text : std::string();
    };
    auto colourAt = [&](const RECT& r, int dx, int dy) {
        int x = dx >= 0 ? r.left + dx : r.right + dx;
        int y = dy >= 0 ? r.top + dy : r.bottom + dy;
        return Nearest(s.At(x, y));
    };

    // The two panels, each with its pair of fields.
    struct Pair {
        int panelDu, panelEndDu;
        const char* labels[2];
        int ids[2];
    };
    const Pair pairs[2] = {
        {4, 90, {"Transfered:", "Total Size:"}, {101, 102}},
        {96, 182, {"Time Elapsed:", "Block Size:"}, {104, 105}},
    };
    const Control* panels[2] = {nullptr, nullptr};
    int found = 0;
    for (const auto& c : d.controls)
        if (c.id == -1 && c.kind == ControlClass::Button && found < 2) panels[found++] = &c;
    for (int i = 0; i < 2; ++i) {
        const Pair& pair = pairs[i];
        int x0 = l.col(pair.panelDu), x1 = l.col(pair.panelEndDu) - 1;
        int edge1 = text, edge2 = text, face = bodyBg;
        if (panels[i]) {
            edge1 = colourAt(panels[i]->rect, 0, 0);
            edge2 = colourAt(panels[i]->rect, -1, -1);
            face = colourAt(panels[i]->rect, 2, 2);
        }
        for (int y = 2; y <= 3; ++y)
            for (int x = x0 + 1; x < x1; ++x) p.Put(x, y, " ", text, face);
        p.Frame(x0, 1, x1, 4, edge1, edge2, bodyBg);
        int lx = x0 + 2;
        int vx = lx + std::max(p.Width(pair.labels[0]), p.Width(pair.labels[1])) + 1;
        for (int k = 0; k < 2; ++k) {
            p.Text(lx, 2 + k, pair.labels[k], x1, text, face);
            p.Text(vx, 2 + k, textOf(pair.ids[k]), x1, text, face);
        }
    }

    // The gauge and its scale.
    if (const Control* gauge = FindControl(d, 1002))
        DrawGauge(p, s, gauge->rect, l.col(4), l.col(182), 5);
    p.Text(l.col(4), 6, "0%", l.width - 1, text, bodyBg);
    int mid = (l.col(79) + l.col(103)) / 2;
    p.Text(mid - 1, 6, "50%", l.width - 1, text, bodyBg);
    p.Text(l.col(177) - 4, 6, "100%", l.width - 1, text, bodyBg);

    // The status line and the Cancel button.
    p.Text(l.col(4), 7, textOf(103), l.buttonLeft - 1, text, bodyBg);
    if (const Control* cancel = FindControl(d, IDCANCEL)) {
        int face = colourAt(cancel->rect, 2, 2);
        bool focused = d.focus == cancel->hwnd && cancel->enabled;
        std::string label = (focused ? "[ " : "  ") + cancel->text + (focused ? " ]" : "  ");
        p.Text(l.buttonLeft, 7, label, l.buttonRight, text, face, focused);
    }
    return grid;
}

std::string Escapes(const Grid& grid, const Layout& l, int cols, int rows) {
    std::string out;
    out.reserve(static_cast<std::size_t>(grid.width * grid.height) * 6);
    for (int y = 0; y < grid.height && l.top + y < rows; ++y) {
        out += "\x1b[" + std::to_string(l.top + y + 1) + ";" + std::to_string(l.left + 1) + "H";
        int fg = -1, bg = -1;
        bool bold = false;
        for (int x = 0; x < grid.width && l.left + x < cols; ++x) {
            const Cell& c = grid.cells[static_cast<std::size_t>(y * grid.width + x)];
            if (c.fg != fg || c.bg != bg || c.bold != bold) {
                fg = c.fg;
                bg = c.bg;
                bold = c.bold;
                out += "\x1b[0;";
                if (bold) out += "1;";
                out += std::to_string(fg < 8 ? 30 + fg : 90 + fg - 8) + ";" +
                       std::to_string(bg < 8 ? 40 + bg : 100 + bg - 8) + "m";
            }
            out += c.glyph;
        }
    }
    out += "\x1b[0m";
    return out;
}

bool LocaleIsUtf8() {
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* name : names) {
        const char* v = std::getenv(name);
        if (v && *v) {
            std::string s(v);
            for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// What a signal handler needs to put the terminal back (async-signal-safe).
volatile sig_atomic_t g_rawFd = -1;
struct termios g_savedModes;

void RestoreModes(int fd) {
    ssize_t ignored = write(fd, kLeaveSequence, sizeof kLeaveSequence - 1);
    (void)ignored;
    tcsetattr(fd, TCSANOW, &g_savedModes);
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT, SIGTERM, SIGINT, SIGHUP};
constexpr int kFatalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
struct sigaction g_previous[kFatalCount];
bool g_installed[kFatalCount] = {};
struct sigaction g_previousWinch, g_previousCont, g_previousStop;
bool g_stopInstalled = false;
int g_signalPipe[2] = {-1, -1};

void OnFatalSignal(int sig, siginfo_t* info, void*) {
    int saved = errno;
    int fd = g_rawFd;
    if (fd >= 0) {
        g_rawFd = -1;
        RestoreModes(fd);
    }
    for (int i = 0; i < kFatalCount; ++i)
        if (kFatalSignals[i] == sig && g_installed[i]) sigaction(sig, &g_previous[i], nullptr);
    // A fault comes again when the instruction is retried, now to the
    // previous handler; any other signal is sent again.
    bool fault = (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL) && info && info->si_code > 0;
    if (!fault) raise(sig);
    errno = saved;
}

// A stop from outside: the terminal is put back while the process is
// stopped, and taken again when it continues (SIGCONT, below).
void OnStopSignal(int) {
    int saved = errno;
    int fd = g_rawFd;
    if (fd >= 0) {
        g_rawFd = -1;
        RestoreModes(fd);
    }
    struct sigaction dfl, mine;
    std::memset(&dfl, 0, sizeof dfl);
    sigemptyset(&dfl.sa_mask);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &dfl, &mine);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, &old);
    raise(SIGTSTP);  // stops here
    sigprocmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGTSTP, &mine, nullptr);
    errno = saved;
}

void OnViewSignal(int sig) {
    int saved = errno;
    char c = sig == SIGCONT ? 'c' : 'w';
    if (g_signalPipe[1] >= 0) {
        ssize_t ignored = write(g_signalPipe[1], &c, 1);
        (void)ignored;
    }
    errno = saved;
}

// ---------------------------------------------------------------------------
class TerminalView {
public:
    bool active() const { return fd_ >= 0; }
    HWND dialog() const { return dialog_; }

    void Show(HWND dialog, const std::string& device) {
        if (active()) return;
        int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return;
        struct termios modes;
        if (!isatty(fd) || tcgetpgrp(fd) != getpgrp() || IsTheLine(fd) || tcgetattr(fd, &modes) != 0) {
            close(fd);
            return;
        }
        fd_ = fd;
        dialog_ = dialog;
        utf8_ = LocaleIsUtf8();
        g_savedModes = modes;
        EnterRaw();
        InstallSignals();
        static bool atExit = false;
        if (!atExit) {
            atExit = true;
            // At exit the platform's tables may be gone already: only the
            // terminal is put back.
            std::atexit([] { View().Hide(false); });
        }
        source_ = AddWaitSource(fd_, POLLIN, [this](short revents) { OnTerminal(revents); });
        if (g_signalPipe[0] >= 0)
            signalSource_ = AddWaitSource(g_signalPipe[0], POLLIN, [this](short) { OnSignalPipe(); });
        clear_ = true;
        Draw();
    }

    void Hide(bool removeSources = true) {
        if (!active()) return;
        if (removeSources && source_ >= 0) RemoveWaitSource(source_);
        if (removeSources && signalSource_ >= 0) RemoveWaitSource(signalSource_);
        source_ = signalSource_ = -1;
        if (g_rawFd >= 0) {
            // Bytes typed at the window stay out of the shell; a background
            // process may put the modes back all the same.
            tcflush(fd_, TCIFLUSH);
            sigset_t block, old;
            sigemptyset(&block);
            sigaddset(&block, SIGTTOU);
            sigprocmask(SIG_BLOCK, &block, &old);
            g_rawFd = -1;
            if (!gone_) {
                // The rest of the last frame, then the way back; a terminal
                // that takes nothing for half a second is given up on.
                pendingOutput_.append(kLeaveSequence, sizeof kLeaveSequence - 1);
                FlushWithin(500);
            }
            tcsetattr(fd_, TCSANOW, &g_savedModes);
            sigprocmask(SIG_SETMASK, &old, nullptr);
        }
        RemoveSignals();
        close(fd_);
        fd_ = -1;
        dialog_ = 0;
        pendingOutput_.clear();
        input_.clear();
        gone_ = false;
        redrawAt_ = escapeAt_ = 0;
    }

    // The window changed: draw now, or when the interval has passed.
    void Changed() {
        if (!active()) return;
        dirty_ = true;
        std::uint64_t now = Driver().Now();
        if (now >= lastDraw_ + kRedrawInterval) {
            Draw();
        } else if (redrawAt_ == 0) {
            redrawAt_ = lastDraw_ + kRedrawInterval;
            ArmTimer();
        }
    }

private:
    static bool IsTheLine(int fd) {
        struct stat tty, line;
        if (fstat(fd, &tty) != 0 || CommId < 0 || fstat(CommId, &line) != 0) return false;
        // /dev/tty itself is one device for every process: ask it which
        // terminal it stands for.
        dev_t device = tty.st_rdev;
        unsigned int real = 0;
        if (ioctl(fd, TIOCGDEV, &real) == 0) device = makedev((real >> 8) & 0xfffu, (real & 0xffu) | ((real >> 12) & 0xfff00u));
        return S_ISCHR(line.st_mode) && line.st_rdev == device;
    }

    void EnterRaw() {
        struct termios raw = g_savedModes;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(fd_, TCSANOW, &raw);
        g_rawFd = fd_;
        WriteAll(kEnterSequence);
    }

    void InstallSignals() {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sigemptyset(&sa.sa_mask);
        sa.sa_sigaction = OnFatalSignal;
        sa.sa_flags = SA_SIGINFO;
        for (int i = 0; i < kFatalCount; ++i) {
            struct sigaction current;
            sigaction(kFatalSignals[i], nullptr, &current);
            // The quit signals of the server end the run in order (and the
            // window is destroyed on the way); only take them when nobody does.
            bool quit = kFatalSignals[i] == SIGTERM || kFatalSignals[i] == SIGINT || kFatalSignals[i] == SIGHUP;
            bool plain = !(current.sa_flags & SA_SIGINFO);
            if (plain && current.sa_handler == SIG_IGN) continue;
            if (quit && !(plain && current.sa_handler == SIG_DFL)) continue;
            g_installed[i] = sigaction(kFatalSignals[i], &sa, &g_previous[i]) == 0;
        }
        if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
            g_signalPipe[0] = g_signalPipe[1] = -1;
        std::memset(&sa, 0, sizeof sa);
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = OnViewSignal;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &sa, &g_previousWinch);
        sigaction(SIGCONT, &sa, &g_previousCont);
        struct sigaction current;
        sigaction(SIGTSTP, nullptr, &current);
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
            sa.sa_handler = OnStopSignal;
            sa.sa_flags = 0;
            g_stopInstalled = sigaction(SIGTSTP, &sa, &g_previousStop) == 0;
        }
    }

    void RemoveSignals() {
        for (int i = 0; i < kFatalCount; ++i)
            if (g_installed[i]) {
                sigaction(kFatalSignals[i], &g_previous[i], nullptr);
                g_installed[i] = false;
            }
        sigaction(SIGWINCH, &g_previousWinch, nullptr);
        sigaction(SIGCONT, &g_previousCont, nullptr);
        if (g_stopInstalled) sigaction(SIGTSTP, &g_previousStop, nullptr);
        g_stopInstalled = false;
    }

    // One timer for the source: the earlier of the deferred redraw and the
    // end of the wait after an escape.
    void ArmTimer() {
        std::uint64_t at = redrawAt_;
        if (escapeAt_ != 0 && (at == 0 || escapeAt_ < at)) at = escapeAt_;
        if (source_ >= 0) SetWaitSourceTimer(source_, at);
    }

    void OnTimer() {
        std::uint64_t now = Driver().Now();
        if (escapeAt_ != 0 && now >= escapeAt_) {
            escapeAt_ = 0;
            if (input_ == "\x1b") Key(VK_ESCAPE);
            input_.clear();  // a lone escape, or a code that never ended
        }
        if (redrawAt_ != 0 && now >= redrawAt_) {
            redrawAt_ = 0;
            if (dirty_) Draw();
        }
        if (active()) ArmTimer();
    }

    void OnTerminal(short revents) {
        if (revents == 0) {
            OnTimer();
            return;
        }
        if (revents & POLLIN) ReadInput();
        if (active() && (gone_ || (revents & (POLLHUP | POLLERR | POLLNVAL)))) {
            // The terminal went away: as if the window were closed.
            HWND dialog = dialog_;
            Hide();
            PostMessage(dialog, WM_CLOSE, 0, 0);
        }
    }

    void OnSignalPipe() {
        char buffer[64];
        bool cont = false;
        ssize_t n;
        while ((n = read(g_signalPipe[0], buffer, sizeof buffer)) > 0)
            for (ssize_t i = 0; i < n; ++i) cont |= buffer[i] == 'c';
        if (!active()) return;
        // Continued in the foreground: the terminal is ours again (after a
        // stop we could not catch, the shell may have changed its modes).
        // In the background it is left alone, and nothing is drawn, until then.
        if (cont && tcgetpgrp(fd_) == getpgrp()) EnterRaw();
        clear_ = true;
        dirty_ = true;
        Draw();
    }

    void ReadInput() {
        char buffer[256];
        for (;;) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (n < 0 && errno != EAGAIN)) gone_ = true;
            if (n <= 0) break;
            input_.append(buffer, static_cast<std::size_t>(n));
            Parse();
            if (!active()) return;
        }
        std::uint64_t wanted = input_.empty() ? 0 : escapeAt_ != 0 ? escapeAt_ : Driver().Now() + kEscapeWait;
        if (wanted != escapeAt_) {
            escapeAt_ = wanted;
            ArmTimer();
        }
    }

    HWND Focus() const {
        Dialog* d = FindDialog(dialog_);
        return d && d->focus ? d->focus : dialog_;
    }

    void Key(WORD vk) { PostMessage(Focus(), WM_KEYDOWN, vk, 0); }

    void Mouse(int button, int x, int y, bool press) {
        // Screen cells are 1-based; the button sits on the box's row 7.
        const Layout l = layout_;
        int bx = x - 1 - l.left, by = y - 1 - l.top;
        bool onButton = by == l.buttonRow && bx >= l.buttonLeft && bx < l.buttonRight;
        if ((button & ~3) != 0 && (button & 32)) return;  // motion
        if ((button & 3) != 0 && press) return;          // not the left button
        Dialog* d = FindDialog(dialog_);
        const Control* cancel = d ? FindControl(*d, IDCANCEL) : nullptr;
        if (!cancel) return;
        if (press) {
            pressed_ = onButton;
            if (onButton) PostMessage(cancel->hwnd, WM_LBUTTONDOWN, 0, MAKELPARAM(bx, by));
        } else {
            if (pressed_ && onButton) PostMessage(cancel->hwnd, WM_LBUTTONUP, 0, MAKELPARAM(bx, by));
            pressed_ = false;
        }
    }

    // Keys and mouse reports in input_; an incomplete sequence stays there.
    void Parse() {
        std::size_t i = 0;
        const std::string& s = input_;
        while (i < s.size()) {
            auto b = static_cast<unsigned char>(s[i]);
            if (b == 0x1B) {
                if (i + 1 >= s.size()) break;  // Esc, or the start of a code
                if (s[i + 1] == '\x1b') {
                    Key(VK_ESCAPE);
                    ++i;
                    continue;
                }
                char kind = s[i + 1];
                if (kind == '[' || kind == 'O') {
                    std::size_t used = Sequence(i);
                    if (used == 0) break;  // wait for the rest
                    i += used;
                } else {
                    i += 2;  // Alt and a key
                }
                continue;
            }
            if (b == 0x03) {
                PostMessage(dialog_, WM_CLOSE, 0, 0);
            } else if (b == '\r' || b == '\n') {
                Key(VK_RETURN);
            } else if (b == ' ') {
                Key(VK_SPACE);
            }
            ++i;
        }
        input_.erase(0, i);
        if (input_.size() > 64) input_.clear();
    }

    // Length of the escape sequence at `at`, 0 when it is not complete yet.
    std::size_t Sequence(std::size_t at) {
        const std::string& s = input_;
        if (s[at + 1] == 'O') return at + 2 < s.size() ? 3 : 0;
        std::size_t j = at + 2;
        if (j < s.size() && s[j] == 'M') {  // a mouse report in bytes
            if (j + 3 >= s.size()) return 0;
            int cb = static_cast<unsigned char>(s[j + 1]) - 32;
            int cx = static_cast<unsigned char>(s[j + 2]) - 32;
            int cy = static_cast<unsigned char>(s[j + 3]) - 32;
            Mouse((cb & 3) == 3 ? 0 : cb, cx, cy, (cb & 3) != 3);
            return j + 4 - at;
        }
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
        if (j >= s.size()) return 0;
        if (s[at + 2] == '<' && (s[j] == 'M' || s[j] == 'm')) {
            int v[3] = {0, 0, 0}, k = 0;
            for (std::size_t p = at + 3; p < j && k < 3; ++p) {
                if (s[p] == ';') ++k;
                else if (s[p] >= '0' && s[p] <= '9') v[k] = v[k] * 10 + (s[p] - '0');
            }
            Mouse(v[0], v[1], v[2], s[j] == 'M');
        }
        return j + 1 - at;
    }

    void Size(int* cols, int* rows) const {
        struct winsize ws;
        if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
            *cols = ws.ws_col;
            *rows = ws.ws_row;
        } else {
            *cols = 80;
            *rows = 24;
        }
    }

    void Draw() {
        if (!active() || g_rawFd < 0) return;
        // Keys count even while a fast transfer never waits.
        ReadInput();
        if (!active()) return;
        if (!FlushPending()) {
            if (redrawAt_ == 0) {
                redrawAt_ = Driver().Now() + kRedrawInterval;
                ArmTimer();
            }
            return;
        }
        Dialog* d = FindDialog(dialog_);
        if (!d) return;
        int cols, rows;
        Size(&cols, &rows);
        layout_ = MakeLayout(cols, rows);
        Grid grid = Compose(*d, layout_, utf8_);
        std::string frame;
        if (clear_) frame = "\x1b[0m\x1b[H\x1b[2J";
        clear_ = false;
        frame += Escapes(grid, layout_, cols, rows);
        lastDraw_ = Driver().Now();
        dirty_ = false;
        pendingOutput_ = std::move(frame);
        FlushPending();
    }

    // Writes what is left of the last frame; false if some is still left.
    bool FlushPending() {
        while (!pendingOutput_.empty()) {
            ssize_t n = write(fd_, pendingOutput_.data(), pendingOutput_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pendingOutput_.erase(0, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Real time: the line's clock may be a simulated one.
    static std::uint64_t RealMs() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    }

    void FlushWithin(int ms) {
        std::uint64_t end = RealMs() + static_cast<std::uint64_t>(ms);
        while (!FlushPending() && !gone_) {
            std::uint64_t now = RealMs();
            if (now >= end) break;
            struct pollfd p {fd_, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(end - now)) < 0 && errno != EINTR) break;
            if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) break;
        }
    }

    void WriteAll(std::string_view text) {
        pendingOutput_.append(text);
        FlushPending();
    }

    static TerminalView& View();
    friend TerminalView& TheView();

    int fd_ = -1;
    HWND dialog_ = 0;
    bool utf8_ = true;
    int source_ = -1, signalSource_ = -1;
    std::uint64_t lastDraw_ = 0;
    std::uint64_t redrawAt_ = 0, escapeAt_ = 0;  // timer deadlines, 0: none
    bool dirty_ = false, clear_ = false, pressed_ = false, gone_ = false;
    std::string input_, pendingOutput_;
    Layout layout_;
};

TerminalView& TheView() {
    static TerminalView view;
    return view;
}
TerminalView& TerminalView::View() { return TheView(); }

std::optional<std::string> g_device;

std::string Device() {
    if (g_device) return *g_device;
    const char* env = std::getenv("WENDARIS_TERMINAL");
    if (env && std::strcmp(env, "none") == 0) return {};
    if (env && *env) return env;
    return "/dev/tty";
}

}  // namespace

void ViewShow(HWND dialog) {
    std::string device = Device();
    if (!device.empty()) TheView().Show(dialog, device);
}

void ViewHide(HWND dialog) {
    if (TheView().dialog() == dialog) TheView().Hide();
}

void ViewChanged(HWND dialog) {
    if (TheView().dialog() == dialog) TheView().Changed();
}

void SetTerminalDevice(const std::string& path) { g_device = path; }

void UseDefaultTerminal() { g_device.reset(); }

bool TerminalActive() { return TheView().active(); }

static std::vector<std::string> Render(HWND dialog, int cols, int rows, bool colours, bool utf8) {
    std::vector<std::string> lines;
    Dialog* d = FindDialog(dialog);
    if (!d) return lines;
    Layout l = MakeLayout(cols, rows);
    Grid grid = Compose(*d, l, utf8);
    for (int y = 0; y < grid.height; ++y) {
        std::string line;
        for (int x = 0; x < grid.width; ++x)
            line += colours ? std::string(1, "0123456789abcdef"[grid.at(x, y).fg]) : grid.at(x, y).glyph;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> RenderText(HWND dialog, int cols, int rows, bool utf8) {
    return Render(dialog, cols, rows, false, utf8);
}

std::vector<std::string> RenderColours(HWND dialog, int cols, int rows) {
    return Render(dialog, cols, rows, true, true);
}

}  // namespace wendaris::ui
