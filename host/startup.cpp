// Start-up, dispatch and completion: the server finds its host control,
// configures the line, makes the progress window, runs exactly one protocol
// in one direction, restores everything and posts one completion code.
#include "host/startup.h"

#include "host/channel.h"
#include "link/link.h"
#include "platform/driver.h"
#include "wendaris.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

constexpr const char* kCaption = "File Transfer";
constexpr const char* kNotStartedByHost = "This program should only be run\nby the Velnora Custom Control.";
constexpr const char* kPortError = "Unkown error";

// The host's windows are handles in the host's process; EnableWindow
// reaches one through the channel while it is known as remote.
void EnableHostWindow(HWND window, BOOL enable, wendaris::RemoteWindow* channel) {
    bool known = wendaris::FindRemoteWindow(window) != nullptr;
    if (!known) wendaris::SetRemoteWindow(window, channel);
    EnableWindow(window, enable);
    if (!known) wendaris::SetRemoteWindow(window, nullptr);
}

void ResetServerState() {
    UserCancelled = 0;
    CarrierLost = 0;
    HostWindow = 0;
    TransferMessage = 0;
    ProtocolNumber = 0;
    TransferDirection = 0;
    DisplayMode = 0;
    CarrierWatch = 0;
    ProgressDialog = 0;
    CrcMode = 0;
    BatchMode = 0;
    Streaming = 0;
    LongBlocks = 0;
    ResetLinkState();
    wendaris::ResetMessageQueue();
}

}  // namespace

std::int16_t DispatchTransfer(std::int16_t direction, std::int16_t protocol, bool* ran) {
    *ran = true;
    if (direction == 1) {
        switch (protocol) {
        case PROTO_XMODEM:
            CrcMode = 0, BatchMode = 0, Streaming = 0, LongBlocks = 0;
            return static_cast<std::int16_t>(SendFiles());
        case PROTO_XMODEM_CRC:
            CrcMode = 1, BatchMode = 0, Streaming = 0, LongBlocks = 0;
            return static_cast<std::int16_t>(SendFiles());
        case PROTO_XMODEM_1K:
            CrcMode = 1, BatchMode = 0, Streaming = 0, LongBlocks = 1;
            return static_cast<std::int16_t>(SendFiles());
        case PROTO_YMODEM:
            CrcMode = 1, BatchMode = 1, Streaming = 0, LongBlocks = 1;
            return static_cast<std::int16_t>(SendFiles());
        case PROTO_YMODEM_G:
            CrcMode = 1, BatchMode = 1, Streaming = 1, LongBlocks = 1;
            return static_cast<std::int16_t>(SendFiles());
        case PROTO_ZMODEM:
            return static_cast<std::int16_t>(ZModemSend());
        case PROTO_KERMIT:
            return static_cast<std::int16_t>(KermitSend());
        case PROTO_BPLUS:
            StartBPlus();
            return 0;
        default:
            break;
        }
    } else if (direction == 2) {
        switch (protocol) {
        case PROTO_XMODEM:
            CrcMode = 0;
            return static_cast<std::int16_t>(ReceiveXModem());
        case PROTO_XMODEM_CRC:
        case PROTO_XMODEM_1K:
            CrcMode = 1;
            return static_cast<std::int16_t>(ReceiveXModem());
        case PROTO_YMODEM:
            return static_cast<std::int16_t>(ReceiveYModem());
        case PROTO_YMODEM_G:
            Streaming = 1;
            return static_cast<std::int16_t>(ReceiveYModem());
        case PROTO_ZMODEM:
            return static_cast<std::int16_t>(ZModemReceive());
        case PROTO_KERMIT:
            return static_cast<std::int16_t>(KermitReceive());
        case PROTO_BPLUS:
            StartBPlus();
            return 0;
        default:
            break;
        }
    }
    // No such entry: nothing is transferred, and the run counts as failed.
    *ran = false;
    return 1;
}

int ServerMain(const char* commandLine) {
    ResetServerState();
    tzset();
    wendaris::InstallQuitSignals();

    // Only the first 11 characters are looked at.
    char head[12] = {};
    if (commandLine != nullptr) std::strncpy(head, commandLine, 11);
    unsigned handle = 0;
    if (std::sscanf(head, "%u", &handle) != 1) handle = 0;
    if (handle == 0 || handle > 0xFFFF || !wendaris::IsHostChannelSocket(static_cast<int>(handle))) {
        MessageBox(0, kNotStartedByHost, kCaption, MB_ICONHAND);
        return 0;
    }
    HostWindow = static_cast<HWND>(handle);
    auto channel = std::make_unique<wendaris::HostChannel>(static_cast<int>(handle));
    wendaris::SetRemoteWindow(HostWindow, channel.get());

    FARPROC dialogProc = MakeProcInstance(reinterpret_cast<FARPROC>(&ProgressDialogProc), 0);
    HWND activeAtStart = GetActiveWindow();

    TransferMessage = RegisterWindowMessage(kTransferMessageName);
    ProtocolNumber = static_cast<std::int16_t>(QueryProtocol());
    if (!OpenPort()) MessageBox(0, kPortError, kCaption, MB_ICONHAND);
    CarrierWatch = static_cast<std::int16_t>(HostRequest(HR_CARRIER_WATCH, 0) & 0xFFFF);
    DisplayMode = static_cast<std::int16_t>(QueryDisplayMode());

    HWND ownerToDisable = 0;
    if (DisplayMode == 2) {
        ownerToDisable = QueryOwnerWindow();
        HWND parent = QueryOwnerWindow();
        ProgressDialog = CreateDialog(0, 2, parent, reinterpret_cast<DLGPROC>(dialogProc));
        if (ownerToDisable != 0) EnableHostWindow(ownerToDisable, FALSE, channel.get());
    } else {
        HWND parent = QueryOwnerWindow();
        ProgressDialog = CreateDialog(0, 1, parent, reinterpret_cast<DLGPROC>(dialogProc));
    }
    channel->DeliverPendingClose();
    if (DisplayMode != 0) {
        HWND owner = QueryOwnerWindow();
        ShowWindow(ProgressDialog, owner == activeAtStart ? SW_SHOW : SW_SHOWNOACTIVATE);
    }
    // A close or quit that came during the start-up cancels before the
    // transfer begins.
    PumpMessages();

    std::int16_t result = 0;
    if (UserCancelled == 0) {
        TransferDirection = static_cast<std::int16_t>(QueryDirection());
        bool ran = false;
        result = DispatchTransfer(TransferDirection, ProtocolNumber, &ran);
    }

    // Completion.
    if (DisplayMode == 2) {
        HWND owner = QueryOwnerWindow();
        if (owner != 0) EnableHostWindow(owner, TRUE, channel.get());
    }
    bool ok = result == 0 && UserCancelled == 0;
    // What a run that ended well wrote must reach the peer (its last ACK,
    // its "OO") before the queue is discarded; after a failure or a cancel
    // it is discarded at once.
    if (ok) FinishOutput();
    PurgeOutput();
    RestorePort();
    DestroyWindow(ProgressDialog);
    ProgressDialog = 0;
    FreeProcInstance(dialogProc);
    HostPost(ok ? HR_COMPLETE_OK : HR_COMPLETE_FAILED, 0);

    wendaris::SetRemoteWindow(HostWindow, nullptr);
    channel.reset();
    return 0;
}
