// Placeholder entries until the X/YModem protocols land.
#include "wendaris.h"

// Every transfer entry here fails at once, returning 1 after a status message.
std::int16_t CrcMode = 0;
std::int16_t BatchMode = 0;
std::int16_t Streaming = 0;
std::int16_t LongBlocks = 0;

// send.cpp defines this function too, so a program can link only one of them.
int SendFiles() { ReportStatus("XModem is not available in this version"); return 1; }
int ReceiveXModem() { ReportStatus("XModem is not available in this version"); return 1; }
int ReceiveYModem() { ReportStatus("YModem is not available in this version"); return 1; }
