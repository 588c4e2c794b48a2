// Reporting operations. (Minimal form: counters and host forwarding; the
// progress window is added by the window layer.)
#include "wendaris.h"

#include <cstdio>
#include <cstring>

std::int32_t BytesDone = 0;
std::int32_t TotalSize = 0;
DWORD StartTick = 0;

void ResetProgress() {
    StartTick = GetTickCount();
    BytesDone = 0;
}

void ReportFileSize(std::int32_t size) {
    TotalSize = size;
    BytesDone = 0;
    if (size == SIZE_UNKNOWN) return;
    HostRequest(HR_FILE_SIZE, size);
}

void ShowElapsedAndBlock(WORD) {}

void ReportProgress(std::int32_t done, WORD blockSize) {
    if (BytesDone == 0) StartTick = GetTickCount();
    ShowElapsedAndBlock(blockSize);
    BytesDone = done;
    HostRequest(HR_PROGRESS, done);
}

void ReportStatus(const char* text) { HostRequest(HR_STATUS, reinterpret_cast<LPARAM>(text)); }

void AnnounceSendFile(char* nameA, char* nameB) {
    FileNameRecord rec;
    rec.nameA = nameA;
    rec.nameB = nameB;
    rec.capacityA = kSendNameSize;
    rec.capacityB = kSendNameSize;
    HostRequest(HR_FILE_NAMES, reinterpret_cast<LPARAM>(&rec));
}

void MakeUntitledName(char* buffer, std::size_t capacity) {
    for (int n = 0; n < 1000; ++n) {
        std::snprintf(buffer, capacity, "UNTITLED.%03d", n);
        if (FILE* f = std::fopen(buffer, "rb")) {
            std::fclose(f);
            continue;
        }
        return;
    }
}

void AnnounceReceiveFile(char* nameA, std::size_t capacityA, char* nameB, std::size_t capacityB) {
    if (nameA[0] == '\0') {
        MakeUntitledName(nameA, capacityA);
        if (nameB != nameA) std::snprintf(nameB, capacityB, "%s", nameA);
    }
    FileNameRecord rec;
    rec.nameA = nameA;
    rec.nameB = nameB;
    rec.capacityA = static_cast<WORD>(capacityA);
    rec.capacityB = static_cast<WORD>(capacityB);
    rec.shared = nameA == nameB;
    HostRequest(HR_FILE_NAMES, reinterpret_cast<LPARAM>(&rec));
}

LRESULT ProgressDialogProc(HWND, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_CLOSE:
        UserCancelled = 1;
        return TRUE;
    case WM_COMMAND:
        if (wParam == IDCANCEL) {
            UserCancelled = 1;
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}
