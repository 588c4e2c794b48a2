// The file information string of a batch header and the file-time rules.
#include "xymodem/fileinfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char* AnnouncedBaseName(const char* name) {
    // On this system a path also separates its directories with '/'; the
    // name sent never carries either kind of directory.
    const char* slash = nullptr;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/') slash = p;
    if (slash != nullptr) return slash + 1;
    if (const char* colon = std::strrchr(name, ':')) return colon + 1;
    return name;
}

std::size_t BuildFileInfo(char* buffer, std::size_t capacity, const char* announcedName,
                          std::uint32_t size, std::uint32_t headerTime) {
    if (capacity == 0) return 0;
    std::memset(buffer, 0, capacity);
    const char* base = AnnouncedBaseName(announcedName);
    const int n = std::snprintf(buffer, capacity, "%s %lu %lo", base, static_cast<unsigned long>(size),
                                static_cast<unsigned long>(headerTime));
    const std::size_t nameLength = std::strlen(base);
    if (nameLength < capacity) buffer[nameLength] = '\0';  // the space after the name
    if (n < 0) return 0;
    const std::size_t written = static_cast<std::size_t>(n);
    return written < capacity ? written : capacity - 1;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One numeric field as a scanf conversion reads it: white space, an
// optional sign, digits of the base. False when no digit is there. The
// value is taken modulo 2^32, as it lands in a 32-bit field.
bool ReadField(const char*& p, int base, std::uint32_t* value) {
    while (IsSpace(*p)) ++p;
    const char* q = p;
    bool negative = false;
    if (*q == '+' || *q == '-') {
        negative = *q == '-';
        ++q;
    }
    std::uint32_t v = 0;
    bool any = false;
    for (;; ++q) {
        int digit;
        if (*q >= '0' && *q <= '9') digit = *q - '0';
        else break;
        if (digit >= base) break;
        v = v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
        any = true;
    }
    if (!any) return false;
    p = q;
    *value = negative ? 0u - v : v;
    return true;
}

}  // namespace

void ParseFileInfo(const char* text, std::int32_t* size, std::uint32_t* headerTime) {
    const char* p = text;
    std::uint32_t v = 0;
    if (!ReadField(p, 10, &v)) return;
    *size = static_cast<std::int32_t>(v);
    if (!ReadField(p, 8, &v)) return;
    *headerTime = v;
    // A mode may follow in octal; it is read and not used.
}

std::uint32_t HeaderTimeFromFile(std::time_t mtime) {
    std::tm local{};
    if (localtime_r(&mtime, &local) == nullptr) return 0;
    const std::time_t asUtc = timegm(&local);
    if (asUtc == static_cast<std::time_t>(-1) || asUtc < 0) return 0;
    return static_cast<std::uint32_t>(asUtc);
}

int DosStampFromHeaderTime(std::uint32_t headerTime, WORD* dosDate, WORD* dosTime) {
    *dosDate = 0;
    *dosTime = 0;
    const std::int32_t seconds = static_cast<std::int32_t>(headerTime);
    if (seconds < 0) return 0;
    const std::time_t t = seconds;
    std::tm utc{};
    if (gmtime_r(&t, &utc) == nullptr) return 0;
    const int year = utc.tm_year + 1900;
    if (year < 1980 || year > 2107) return 0;
    *dosTime = static_cast<WORD>((utc.tm_sec / 2) | (utc.tm_min << 5) | (utc.tm_hour << 11));
    *dosDate = static_cast<WORD>(utc.tm_mday | ((utc.tm_mon + 1) << 5) | ((year - 1980) << 9));
    return 1;
}

int SetFileDosTime(std::FILE* file, WORD dosDate, WORD dosTime) {
    if (file == nullptr || dosDate == 0) return -1;
    if (std::fflush(file) != 0) return -1;
    std::tm local{};
    local.tm_year = ((dosDate >> 9) & 0x7F) + 80;
    local.tm_mon = ((dosDate >> 5) & 0x0F) - 1;
    local.tm_mday = dosDate & 0x1F;
    local.tm_hour = (dosTime >> 11) & 0x1F;
    local.tm_min = (dosTime >> 5) & 0x3F;
    local.tm_sec = (dosTime & 0x1F) * 2;
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1)) return -1;
    struct timespec times[2];
    times[0].tv_sec = t;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return futimens(fileno(file), times) == 0 ? 0 : -1;
}
