// The process-wide state of the server. It exists once and lives for the
// whole run.
#include "wendaris.h"

std::int16_t UserCancelled = 0;
std::int16_t CarrierLost = 0;

HWND HostWindow = 0;
UINT TransferMessage = 0;
std::int16_t ProtocolNumber = 0;
std::int16_t TransferDirection = 0;
std::int16_t DisplayMode = 0;
std::int16_t CarrierWatch = 0;
HWND ProgressDialog = 0;

const char* const ProtocolNames[8] = {
    "XModem", "XModem CRC", "XModem 1K", "YModem", "YModem-G", "ZModem", "Kermit", "Compuserve B+",
};
