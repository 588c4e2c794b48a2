/*
 * Stands in for the host window during a test, so requests are answered in process. Send fills in
 * file names where asked, runs on_request, records the event and looks up the answer, while Post
 * only records. Both append to events, which Codes, Statuses and Count read back.
 */
#include "tests/support/fakehost.h"

#include <algorithm>
#include <cstring>

namespace wendaris::test {

FakeHost::FakeHost() {
    HostWindow = kWindow;
    TransferMessage = kMessage;
    SetRemoteWindow(kWindow, this);
}

FakeHost::~FakeHost() { SetRemoteWindow(kWindow, nullptr); }

std::vector<WPARAM> FakeHost::Codes() const {
    std::vector<WPARAM> out;
    for (const auto& e : events) out.push_back(e.code);
    return out;
}

std::vector<std::string> FakeHost::Statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.code == HR_STATUS) out.push_back(e.text);
    return out;
}

int FakeHost::Count(WPARAM code) const {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [code](const HostEvent& e) { return e.code == code; }));
}

UINT FakeHost::Register(const char*) { return kMessage; }

static void CopyInto(char* buffer, std::size_t capacity, const std::string& text) {
    // The text is cut to fit and always ended with a null: with capacity 4, "a.bin" becomes "a.b".
    if (buffer == nullptr || capacity == 0) return;
    std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

LRESULT FakeHost::Send(UINT, WPARAM code, LPARAM lParam) {
    HostEvent e;
    e.code = code;
    if (code == HR_STATUS) {
        e.text = lParam ? reinterpret_cast<const char*>(lParam) : "";
    } else if (code == HR_FILE_NAMES) {
        auto* rec = reinterpret_cast<FileNameRecord*>(lParam);
        // A name already in nameA counts as receiving whatever TransferDirection says, so a
        // sending request must arrive with nameA empty.
        if (TransferDirection == 2 || (rec->nameA && rec->nameA[0] != '\0')) {
            // Receiving: nameA holds the sender's name.
            if (store_as && rec->nameA) {
                std::string b = store_as(rec->nameA);
                if (!b.empty()) CopyInto(rec->nameB, rec->capacityB, b);
            }
        } else {
            std::string a, b;
            if (next_file_ < send_files.size()) {
                a = send_files[next_file_];
                // When announce_as is shorter than send_files, the remaining files are announced
                // under their paths.
                b = next_file_ < announce_as.size() ? announce_as[next_file_] : a;
                ++next_file_;
            }
            // Once send_files is used up, a is still empty and the caller gets an empty nameA.
            CopyInto(rec->nameA, rec->capacityA, a);
            if (!rec->shared) CopyInto(rec->nameB, rec->capacityB, b);
        }
        e.nameA = rec->nameA ? rec->nameA : "";
        e.nameB = rec->nameB ? rec->nameB : "";
    } else {
        e.lParam = lParam;
    }
    // The callback runs before the event is stored and the answer looked up, so Count leaves out
    // the current request, and a change to answers still applies to it.
    if (on_request) on_request(*this, e);
    events.push_back(e);
    auto it = answers.find(code);
    return it == answers.end() ? 0 : it->second;
}

void FakeHost::Post(UINT, WPARAM code, LPARAM lParam) {
    HostEvent e;
    e.code = code;
    e.lParam = lParam;
    e.posted = true;
    events.push_back(e);
}

void FakeHost::Enable(HWND window, BOOL enable) { enabled.emplace_back(window, enable); }

}  // namespace wendaris::test
