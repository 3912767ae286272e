#include "sync/sync_error_table.h"

#include "base/logger.h"
#include "net/error_codes.h"
#include "session/ui_ipc.h"

namespace tw_sync {

namespace {

// The codes from ERR_CH_CONNECTION_ABORT on have rows too, since results
// down to ERR_PERMISS_READ_ONLY reach the table: a broken or aborted
// channel and a locked file are transient; a full local disk and a
// read-only view (the server's 12292) are the session's trouble and an
// unverifiable certificate the connection's, so the UI is told of those.
using enum SyncAction;

constexpr SyncErrorRow kTable[] = {
    {kGoOn, ERR_NONE},            // ERR_OK
    {kShortWait, ERR_NONE},       // ERR_INT
    {kShortWait, ERR_NONE},       // ERR_IO
    {kShortWait, ERR_NONE},       // ERR_SYS
    {kUnexpected, ERR_NONE},      // ERR_INVAL
    {kUnexpected, ERR_NONE},      // ERR_PROTO
    {kShortWait, ERR_CONNECTION}, // ERR_AUTH
    {kShortWait, ERR_NONE},       // ERR_SERVER
    {kUnexpected, ERR_NONE},      // ERR_CONFLICT
    {kShortWait, ERR_NONE},       // ERR_TIMEOUT
    {kShortWait, ERR_CONNECTION}, // ERR_VERSION
    {kUnexpected, ERR_NONE},      // ERR_NOENT
    {kUnexpected, ERR_NONE},      // ERR_USER
    {kUnexpected, ERR_NONE},      // ERR_PASSWORD
    {kShortWait, ERR_SESSION},    // ERR_ZEMDISABLE
    {kUnexpected, ERR_NONE},      // ERR_QUOTA
    {kUnexpected, ERR_NONE},      // ERR_DISKFULL
    {kUnexpected, ERR_NONE},      // ERR_SYNCFOLDER_MISS
    {kShortWait, ERR_SESSION},    // ERR_VIEW
    {kShortWait, ERR_SESSION},    // ERR_PERMISS
    {kShortWait, ERR_SESSION},    // ERR_VIEW_PATH
    {kShortWait, ERR_NONE},       // ERR_CH_CONNECTION_ABORT
    {kShortWait, ERR_SESSION},    // ERR_LOCAL_DISKFULL
    {kShortWait, ERR_NONE},       // ERR_LOCKED_FILE
    {kShortWait, ERR_CONNECTION}, // ERR_SSL_VERIFY_FAIL
    {kShortWait, ERR_SESSION},    // ERR_PERMISS_READ_ONLY
};

static_assert(sizeof(kTable) / sizeof(kTable[0]) == static_cast<size_t>(-ERR_MAX), "one row per result code");

}  // namespace

const SyncErrorRow* SyncErrorHandler(int err) {
    if (err > 0 || err <= ERR_MAX) return nullptr;
    return &kTable[-err];
}

SyncAction HandleSyncError(int err, uint64_t conn_id, uint64_t sess_id, const char* component, const char* who) {
    const SyncErrorRow* handler = SyncErrorHandler(err);
    if (!handler) {
        TW_CRIT(component, "%s: unknown error code [%d].\n", who, err);
        return SyncAction::kUnexpected;
    }
    TW_DEBUG(component, "%s: HandleError: %d.\n", who, err);
    if (handler->err_type == ERR_SESSION)
        UI_IPC::ReportSessionErrorToUI(conn_id, sess_id, err);
    else if (handler->err_type == ERR_CONNECTION)
        UI_IPC::ReportConnectionErrorToUI(conn_id, sess_id, err);
    else
        TW_DEBUG(component, "No type for error: %d\n", err);
    if (handler->action == SyncAction::kUnexpected) TW_CRIT(component, "%s: unexpected error code [%d].\n", who, err);
    return handler->action;
}

}  // namespace tw_sync
