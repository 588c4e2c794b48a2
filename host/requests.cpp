// Requests to the host control: every one is a synchronous SendMessage of
// TransferMessage to HostWindow with the request code as wParam.
#include "wendaris.h"

LRESULT HostRequest(WPARAM code, LPARAM lParam) {
    return SendMessage(HostWindow, TransferMessage, code, lParam);
}

void HostPost(WPARAM code, LPARAM lParam) { PostMessage(HostWindow, TransferMessage, code, lParam); }

int AbortRequested() { return HostRequest(HR_QUERY_ABORT, 0) != 0 ? 1 : 0; }
int ShouldSkipFile() { return HostRequest(HR_QUERY_SKIP, 0) != 0 ? 1 : 0; }
int ShouldResumeFile() { return HostRequest(HR_QUERY_RESUME, 0) != 0 ? 1 : 0; }

void ReportCommError(WORD error) {
    // Sign-extended: an error word with bit 15 set arrives as a negative lParam.
    HostRequest(HR_COMM_ERROR, static_cast<LPARAM>(static_cast<std::int16_t>(error)));
}

void NotifyRetry() { HostRequest(HR_RETRY, 0); }
void NotifyFileFailed() { HostRequest(HR_FILE_FAILED, 0); }

void NotifyFileDone() {
    if (UserCancelled == 0) HostRequest(HR_FILE_DONE, 0);
}

void ReportFileTime(std::uint32_t seconds) {
    HostRequest(HR_FILE_TIME, static_cast<LPARAM>(static_cast<std::int32_t>(seconds)));
}

static WORD LowWord(LRESULT r) { return static_cast<WORD>(static_cast<std::uint32_t>(r) & 0xFFFFu); }

WORD QueryDisplayMode() { return LowWord(HostRequest(HR_DISPLAY_MODE, 0)); }
WORD QueryOwnerWindow() { return LowWord(HostRequest(HR_OWNER_WINDOW, 0)); }
WORD QueryProtocol() { return LowWord(HostRequest(HR_PROTOCOL, 0)); }
WORD QueryDirection() { return LowWord(HostRequest(HR_DIRECTION, 0)); }
