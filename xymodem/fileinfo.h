// The file information string of a YModem batch header (also ZModem's ZFILE
// subpacket) and the file-time rules.
#pragma once

#include "wendaris.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// The announced name without its directory: what follows the last '\' or
// '/', else the last ':', else the whole name.
const char* AnnouncedBaseName(const char* name);

// Writes name (AnnouncedBaseName of announcedName), NUL, "%lu %lo" (size,
// time) and a NUL into `buffer` (cleared first, `capacity` bytes; a text
// longer than capacity - 1 is cut, always leaving a NUL at the end).
// Returns the length of the text up to but not including its final NUL.
std::size_t BuildFileInfo(char* buffer, std::size_t capacity, const char* announcedName,
                          std::uint32_t size, std::uint32_t headerTime);

// Reads "%ld %lo %lo" (size, time, mode) from the text after the name's NUL.
// Missing fields keep the values passed in.
void ParseFileInfo(const char* text, std::int32_t* size, std::uint32_t* headerTime);

// A file's modification time in the header's form: the local wall-clock
// time counted in seconds from 1970 as though it were UTC.
std::uint32_t HeaderTimeFromFile(std::time_t mtime);

// DOS date and time words of a header time broken down as UTC. Returns 0
// (and date 0: no stamp) when the time cannot be broken down or does not
// fit the DOS date (before 1980 or after 2107).
int DosStampFromHeaderTime(std::uint32_t headerTime, WORD* dosDate, WORD* dosTime);

// Flushes `file` and sets its modification time from DOS date and time
// words (taken as local wall-clock time). Returns 0 on success.
int SetFileDosTime(std::FILE* file, WORD dosDate, WORD dosTime);
