// Placeholder entries until ZModem lands.
#include "wendaris.h"

int ZModemSend() { ReportStatus("ZModem is not available in this version"); return -1; }
int ZModemReceive() { ReportStatus("ZModem is not available in this version"); return -1; }
