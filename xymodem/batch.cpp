// The YModem batch: block 0 with each file's name, size and time, the end of
// the batch, and the batch receive entry.
#include "xymodem/xymodem.h"

#include "link/link.h"
#include "xymodem/fileinfo.h"

#include <sys/stat.h>

#include <cstring>

namespace xymodem {

int ReceiveHeader(BYTE* buffer) {
    StartPhase = 1;
    for (;;) {
        if (!WriteByte(StartCharacter())) return 1;
        std::memset(buffer, 0, kBlockBufferSize);
        const int r = ReceiveBlock(buffer, 3);
        if (r == 0) {
            // Nothing of an earlier, broken block may follow the header's text.
            std::memset(buffer + BlockLength, 0, kBlockBufferSize - BlockLength);
            return WriteByte(ACK) ? 0 : 1;
        }
        if (r == BLOCK_EOT) {
            // The sender is still ending a file (typically one announced as
            // empty): answer it, let one more byte or two quiet seconds go
            // by, and ask for the header again.
            if (!WriteByte(ACK)) return 1;
            ReadByte(2000);
            if (UserCancelled) return 1;
            continue;
        }
        return 1;
    }
}

int SendHeader(const char* path, const char* announced) {
    std::memset(BlockBuffer, 0, sizeof BlockBuffer);
    if (path != nullptr) {
        std::FILE* file = std::fopen(path, "rb");
        struct stat st {};
        if (file == nullptr || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
            if (file != nullptr) std::fclose(file);
            ReportStatus("Error opening file\n");
            return 1;
        }
        std::fclose(file);
        // An announced name with nothing after its directory would read as
        // the end of the batch: the file's own name is sent instead.
        const char* name = announced != nullptr ? announced : "";
        if (*AnnouncedBaseName(name) == '\0') name = path;
        if (static_cast<std::uint64_t>(st.st_size) > 0xFFFFFFFFu) {
            // Too large for the size field: the name alone, so that no
            // receiver cuts the file to a wrong size.
            BuildFileInfo(reinterpret_cast<char*>(BlockBuffer), 128, name, 0, 0);
            const std::size_t n = std::strlen(reinterpret_cast<char*>(BlockBuffer));
            std::memset(BlockBuffer + n, 0, 128 - n);
        } else {
            BuildFileInfo(reinterpret_cast<char*>(BlockBuffer), 128, name,
                          static_cast<std::uint32_t>(st.st_size), HeaderTimeFromFile(st.st_mtime));
        }
    }
    BlockLength = 128;
    return SendBlock(BlockBuffer, 0, 128) != 0 ? 1 : 0;
}

}  // namespace xymodem

int ReceiveYModem() {
    using namespace xymodem;
    StartPhase = 1;
    CrcMode = 1;
    ResetProgress();
    int r = ReceiveHeader(BlockBuffer);
    for (;;) {
        if (r != 0) break;
        if (BlockBuffer[0] == 0) return 0;  // the end of the batch
        if (OpenReceiveFile(BlockBuffer) != 0 || ReceiveFile() != 0) break;
        NotifyFileDone();
        r = ReceiveHeader(BlockBuffer);
    }
    SendCancel(Streaming);
    CloseIncomingFile();
    return 1;
}
