// The worker's side of the conflict checks: the entry points that hand the
// current event to ConflictHandler (conflict_handler.h).
#include "worker/conflict_handler.h"
#include "worker/worker.h"

// Each of these entry points builds a fresh HandlerContext and a temporary ConflictHandler bound
// to this worker, used for one call only, and passes the handler's result back unchanged.
bool Worker::LocallyModified(const LocalFileInfo& cur, const DBFileInfo& base, const ustring& cur_hash) {
    const HandlerContext handler_context = MakeHandlerContext();
    return ConflictHandler(handler_context, *this).LocallyModified(cur, base, cur_hash);
}

int Worker::TestDownloadConflict(const LocalFileInfo& local, const DBFileInfo& base, const PObject& response) {
    const HandlerContext handler_context = MakeHandlerContext();
    return ConflictHandler(handler_context, *this).TestDownloadConflict(local, base, response);
}

// Only the server response is passed here, so whatever the handler knows of the local side comes
// through the context and the worker.
int Worker::HandleDownloadConflict(const PObject& response) {
    const HandlerContext handler_context = MakeHandlerContext();
    return ConflictHandler(handler_context, *this).HandleDownloadConflict(response);
}

int Worker::TestBaseNameConflict(const ustring& base_name) {
    const HandlerContext handler_context = MakeHandlerContext();
    return ConflictHandler(handler_context, *this).TestBaseNameConflict(base_name);
}
