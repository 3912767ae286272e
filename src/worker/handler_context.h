// What a handler works with while it carries out one event: the event, its
// record, its session and connection, the session's filters and rooted file
// system, and the abort flag. The worker resolves all of it before it hands
// the event to a handler (Worker::UpdateContext) and keeps it for the
// attempt; a handler holds the context no longer than the attempt.
//
// The references point into the worker's own state: the context is valid on
// the worker's thread, for the current event only.
#pragma once

#include <cstdint>

#include "base/ustring.h"
#include "event/event.h"
#include "net/connection_info.h"
#include "session/registry.h"
#include "store/db_file_info.h"

class FilterDB;
class RootedFs;

struct HandlerContext {
    const Event& event;
    // The record of the event path; a handler that changes the record keeps
    // this copy in step (cleared when the record goes).
    DBFileInfo& record;
    const Registry::Entry& session;
    const ConnectionInfo& connection;
    FilterDB& filters;
    RootedFs& fs;
    // 1 asks the handler to stop at the next point where it may.
    int* abort_flag;
    const ustring& full_path;  // the session folder's path, + the event path unless "/"
    ustring server_path;       // the event path under the session's remote path
    int worker_id;             // for log lines

    const ustring& path() const { return event.m_path; }
};
