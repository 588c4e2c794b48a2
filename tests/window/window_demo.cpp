// A receive that never gets data, with the progress window shown: the
// terminal test drives it from a tmux pane. It waits through the serial
// link (quarter-second reads on a silent socket) until the window cancels it,
// a quit signal arrives, or `seconds` pass; then it destroys the window and
// prints "RESULT cancelled" or "RESULT timeout".
//
//   window_demo [pidfile [seconds]]
#include "link/link.h"
#include "platform/driver.h"
#include "tests/support/fakehost.h"
#include "wendaris.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    wendaris::InstallQuitSignals();
    wendaris::test::FakeHost host;
    int line[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, line) != 0) return 2;
    CommId = line[0];
    ProtocolNumber = PROTO_XMODEM;
    TransferDirection = 2;
    DisplayMode = 1;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 20;

    ProgressDialog = CreateDialog(0, 1, 0, ProgressDialogProc);
    ShowWindow(ProgressDialog, SW_SHOW);
    char name[128] = "demo.bin";
    AnnounceReceiveFile(name, sizeof name, name, sizeof name);
    ReportFileSize(100000);
    ReportProgress(25000, 1024);
    ReportStatus("Waiting for the sender");
    if (argc > 1) {
        if (FILE* f = std::fopen(argv[1], "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(getpid()));
            std::fclose(f);
        }
    }
    for (int round = 1; round <= seconds * 4 && !UserCancelled; ++round) {
        ReadByte(250);
        ReportProgress(25000 + round * 625, 1024);
    }
    bool cancelled = UserCancelled != 0;
    DestroyWindow(ProgressDialog);
    ProgressDialog = 0;
    std::printf("RESULT %s\n", cancelled ? "cancelled" : "timeout");
    return 0;
}
