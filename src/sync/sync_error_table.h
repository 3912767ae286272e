// How the two syncers react to the result of one pass: how long to wait
// before the next, and whether the UI is told (as a session or a connection
// error). One row per result code from ERR_OK (0) to ERR_PERMISS_READ_ONLY
// (-25), indexed by the code's magnitude.
#pragma once

#include <cstdint>

#include "session/error_type.h"

namespace tw_sync {

// What a syncer does after a pass, before the next one.
enum class SyncAction {
    kUnexpected = -1,  // a result that should not happen: logged as critical, then a short wait
    kGoOn = 0,         // go on at once
    kShortWait = 1,    // the task's short wait (3 s by default)
    kLongWait = 2,     // the task's long wait (120 s by default)
};

struct SyncErrorRow {
    SyncAction action;
    ErrorType err_type;
};

// The row of `err`, or nullptr for a code outside 0 to -25.
const SyncErrorRow* SyncErrorHandler(int err);

// A syncer's HandleError: tells the UI as the row says (with the ids of the
// session the pass was about) and returns the row's action; kUnexpected for
// a code outside the table. `who` leads the log texts ("Syncer", "Progress
// syncer"), written under `component`.
SyncAction HandleSyncError(int err, uint64_t conn_id, uint64_t sess_id, const char* component, const char* who);

}  // namespace tw_sync
