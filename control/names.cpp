/*
 * Chooses the name under which a received file is stored, without creating or changing anything on
 * disk. PlanReceivedFile reduces the sender's name to its last component, cuts it to the buffer
 * size, looks for an entry of that name and then applies the policy. A name reported as free was
 * free when it was checked; it is not reserved.
 */
#include "control/names.h"

#include <sys/stat.h>

#include <cstdio>

namespace wendaris::control {
namespace {

constexpr std::size_t kKeptExtension = 16;

// Moves a cut back while it would fall on a UTF-8 continuation byte (10xxxxxx), so a two-byte
// character is dropped whole instead of halved.
std::size_t CharBoundary(std::string_view s, std::size_t n) {
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0u) == 0x80u) --n;
    return n;
}

// What lstat sees: 0 nothing there, 1 a regular file, 2 anything else.
int Entry(const std::filesystem::path& p) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as "anything else", even a dangling
    // one, and is never taken for a regular file.
    if (lstat(p.c_str(), &st) != 0) return 0;
    return S_ISREG(st.st_mode) ? 1 : 2;
}

// `name` if nothing is there, else the first free "name.N".
std::string FreeName(const std::filesystem::path& dir, const std::string& name, std::size_t limit) {
    if (Entry(dir / name) == 0) return name;
    for (unsigned n = 1; n < 100000; ++n) {
        std::string suffix = "." + std::to_string(n);
        if (suffix.size() >= limit) break;
        // Room for the suffix is taken from the name: with limit 12, "archive.zip" becomes
        // "archiv.zip" plus ".1", exactly 12 bytes.
        std::string candidate = ShortenName(name, limit - suffix.size()) + suffix;
        if (Entry(dir / candidate) == 0) return candidate;
    }
    return {};
}

std::string UntitledName(const std::filesystem::path& dir) {
    char buf[32];
    for (int n = 0; n < 1000; ++n) {
        std::snprintf(buf, sizeof buf, "UNTITLED.%03d", n);
        if (Entry(dir / buf) == 0) return buf;
    }
    return {};
}

}  // namespace

std::string ConfineReceivedName(std::string_view received) {
    std::size_t cut = received.find_last_of("/\\");
    std::string_view base = cut == std::string_view::npos ? received : received.substr(cut + 1);
    if (base.empty() || base == "." || base == "..") return {};
    // The bytes are compared as unsigned, so UTF-8 bytes from 0x80 up pass.
    for (unsigned char c : base)
        if (c < 0x20 || c == 0x7F) return {};
    return std::string(base);
}

std::string ShortenName(std::string_view name, std::size_t limit) {
    if (name.size() <= limit) return std::string(name);
    std::size_t dot = name.rfind('.');
    std::string_view ext;
    // A leading dot starts no extension, and one that takes half the limit or more is cut like the
    // rest.
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kKeptExtension && name.size() - dot < limit / 2)
        ext = name.substr(dot);
    std::size_t keep = CharBoundary(name, limit - ext.size());
    return std::string(name.substr(0, keep)) + std::string(ext);
}

StorePlan PlanReceivedFile(const std::filesystem::path& dir, std::string_view received, ExistingFiles policy,
                           bool offers, std::size_t capacity) {
    StorePlan plan;
    // One byte is left for the terminating NUL.
    std::size_t limit = capacity > 1 ? capacity - 1 : 0;
    std::string name = ConfineReceivedName(received);
    if (name.empty()) {
        plan.refused = std::string(received);
        plan.name = ShortenName(UntitledName(dir), limit);
        return plan;
    }
    name = ShortenName(name, limit);
    int entry = Entry(dir / name);
    plan.existed = entry != 0;
    if (entry == 0) {
        plan.name = name;
        return plan;
    }
    switch (policy) {
    case ExistingFiles::Overwrite:
        plan.name = entry == 1 ? name : FreeName(dir, name, limit);
        break;
    case ExistingFiles::Skip:
        if (offers) {
            plan.skip = true;
            plan.name = FreeName(dir, name, limit);  // never the old file
        } else {
            plan.temporary = true;
            plan.name = FreeName(dir, ShortenName(".wendaris-skipped", limit), limit);
        }
        break;
    case ExistingFiles::Resume:
        if (offers && entry == 1) {
            plan.resume = true;
            plan.name = name;
            break;
        }
        [[fallthrough]];
    case ExistingFiles::KeepBoth:
        plan.name = FreeName(dir, name, limit);
        break;
    }
    return plan;
}

}  // namespace wendaris::control
