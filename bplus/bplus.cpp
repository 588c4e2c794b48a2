// Compuserve B+ is not part of this build yet: the run ends as failed with a
// status text. (The dispatch treats this entry's result as 0, so the stub
// also marks the run cancelled to make the completion say failed.)
#include "wendaris.h"

int StartBPlus() {
    ReportStatus("Compuserve B+ is not available in this version");
    UserCancelled = 1;
    return 0;
}
