// The name under which a received file is stored. The name a sender gives
// is outside input: it must not reach another directory, carry control
// characters or name "." and "..".
#include "wendaris.h"

#include <cstring>
#include <string>

namespace {

// The longest extension that is kept whole when a name is shortened.
constexpr std::size_t kMaxKeptExtension = 16;

// Moves `n` back so that it does not cut a UTF-8 sequence of `s`.
std::size_t CharBoundary(const std::string& s, std::size_t n) {
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0u) == 0x80u) --n;
    return n;
}

}  // namespace

void MakeSafeReceiveName(const char* received, char* destination, std::size_t capacity) {
    if (destination == nullptr || capacity == 0) return;
    destination[0] = '\0';
    if (received == nullptr) return;

    const char* base = received;
    for (const char* p = received; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;

    std::string name;
    for (const char* p = base; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) continue;
        name.push_back(static_cast<char>(c));
    }
    if (name.empty() || name == "." || name == "..") return;

    const std::size_t room = capacity - 1;
    if (name.size() > room) {
        std::string extension;
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxKeptExtension &&
            name.size() - dot < room)
            extension = name.substr(dot);
        const std::size_t stem = CharBoundary(name, room - extension.size());
        name = name.substr(0, stem) + extension;
        if (name == "." || name == "..") return;
    }
    std::memcpy(destination, name.data(), name.size());
    destination[name.size()] = '\0';
}
