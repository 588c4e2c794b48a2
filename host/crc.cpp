// CRC-16/XMODEM (bit by bit) and CRC-32 (IEEE 802.3, table-driven).
#include "wendaris.h"

#include <array>

// Message bits enter at the low end, so the sixteen last bits are still unreduced: two zero bytes
// must follow the message. From crc 0, byte 0x01 gives 0x0001, and two zeros then give 0x1021.
WORD UpdateCrc(BYTE byte, WORD crc) {
    for (int bit = 7; bit >= 0; --bit) {
        const bool top = (crc & 0x8000u) != 0;
        crc = static_cast<WORD>((crc << 1) | ((byte >> bit) & 1u));
        if (top) crc ^= 0x1021u;
    }
    return crc;
}

namespace {
constexpr std::array<std::uint32_t, 256> MakeCrc32Table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // Reflected form: the low bit leaves first, matching the right shifts in the update
        // routines.
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kCrc32Table = MakeCrc32Table();
}  // namespace

// Neither inverts the register; presetting and final complement stay with the caller.
std::uint32_t UpdateCrc32(BYTE byte, std::uint32_t crc) {
    return kCrc32Table[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

std::uint32_t UpdateCrc32Block(const BYTE* data, std::size_t n, std::uint32_t crc) {
    for (std::size_t i = 0; i < n; ++i) crc = kCrc32Table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return crc;
}
