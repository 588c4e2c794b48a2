// An in-process host control for tests: answers the server's requests from
// settings and callbacks, and records every request and post in order.
//
//   FakeHost host;                 // becomes HostWindow, answers Register
//   host.answers[HR_PROTOCOL] = 3;
//   host.send_files = {"/tmp/a.bin"};
//   ... run the operation under test ...
//   EXPECT_EQ(host.Codes(), (std::vector<WPARAM>{HR_FILE_NAMES, HR_FILE_SIZE}));
#pragma once

#include "platform/driver.h"
#include "wendaris.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace wendaris::test {

struct HostEvent {
    WPARAM code = 0;
    LPARAM lParam = 0;      // for HR_STATUS and HR_FILE_NAMES: 0 (see text/nameA/nameB)
    bool posted = false;
    std::string text;       // HR_STATUS: the status text
    std::string nameA, nameB;  // HR_FILE_NAMES: the buffers as the host left them
};

class FakeHost : public RemoteWindow {
public:
    static constexpr HWND kWindow = 0x0042;
    static constexpr UINT kMessage = 0xC123;

    FakeHost();              // installs itself as HostWindow's remote
    ~FakeHost() override;    // removes itself

    // Plain answers by request code (default 0).
    std::map<WPARAM, LRESULT> answers;
    // Sending: the files to name, one per HR_FILE_NAMES (nameA = path,
    // nameB = announced name; the same unless announce_as is given).
    std::vector<std::string> send_files;
    std::vector<std::string> announce_as;
    // Receiving: if set, decides nameB from nameA (return "" to keep it).
    std::function<std::string(const std::string& nameA)> store_as;
    // Called for every request before it is answered; may change answers.
    std::function<void(FakeHost&, const HostEvent&)> on_request;

    std::vector<HostEvent> events;
    std::vector<WPARAM> Codes() const;           // codes in order, posts included
    std::vector<std::string> Statuses() const;   // HR_STATUS texts in order
    int Count(WPARAM code) const;
    std::vector<std::pair<HWND, BOOL>> enabled;  // EnableWindow calls

    // RemoteWindow
    UINT Register(const char* name) override;
    LRESULT Send(UINT message, WPARAM wParam, LPARAM lParam) override;
    void Post(UINT message, WPARAM wParam, LPARAM lParam) override;
    void Enable(HWND window, BOOL enable) override;

private:
    std::size_t next_file_ = 0;
};

}  // namespace wendaris::test
