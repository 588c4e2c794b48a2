// Where a received file is stored. The name a sender gives is outside
// input: only its last component is used, never a name that is empty, "."
// or "..", or holds control characters, and nothing is stored outside the
// receive directory. What happens to a file that is already there is the
// host's policy.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace wendaris::control {

enum class ExistingFiles {
    KeepBoth,   // keep the old file, store the new one under a free name ("name.1")
    Overwrite,  // replace a regular file (anything else is kept: free name)
    Skip,       // keep the old file and store nothing
    Resume,     // ZModem: append to a regular file; other protocols: KeepBoth
};

// The last component of `received` (after its last '/' or '\'), or "" when
// that is empty, "." or "..", or holds a control character.
std::string ConfineReceivedName(std::string_view received);

// `name` cut to at most `limit` bytes, keeping a short extension and whole
// UTF-8 characters.
std::string ShortenName(std::string_view name, std::size_t limit);

struct StorePlan {
    std::string name;        // relative to the receive directory
    std::string refused;     // the sender's name when it was refused
    bool existed = false;    // a file of the sender's name was there
    bool skip = false;       // the protocol is told to skip the file
    bool resume = false;     // the protocol is told to append
    bool temporary = false;  // the file is received and thrown away
};

// Decides where the file that the sender calls `received` goes in `dir`.
// `capacity` is the size of the server's name buffer (the name has at most
// capacity - 1 bytes). `offers` says whether the protocol asks the skip and
// resume questions (ZModem); where it does not, Skip receives into a
// temporary file that the host deletes when the file ends.
StorePlan PlanReceivedFile(const std::filesystem::path& dir, std::string_view received, ExistingFiles policy,
                           bool offers, std::size_t capacity);

}  // namespace wendaris::control
