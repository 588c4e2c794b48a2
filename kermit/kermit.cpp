// Kermit is not part of this build yet: both directions end the run as
// failed with a status text.
#include "wendaris.h"

int KermitSend() {
    ReportStatus("Kermit is not available in this version");
    return 1;
}

int KermitReceive() {
    ReportStatus("Kermit is not available in this version");
    return 1;
}
