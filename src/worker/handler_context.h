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

class EventManager;
class FilterDB;
class RootedFs;

// What the UI is told of an event once it is done.
enum NotifyEventType {
    NOTIFY_NONE = 0,
    NOTIFY_FILTERED = 1,
    NOTIFY_SERVER_MODIFY = 2,
    NOTIFY_SERVER_REMOVE = 3,
    NOTIFY_CLIENT_MODIFY = 4,
    NOTIFY_CLIENT_REMOVE = 5,
    NOTIFY_READ_ONLY = 6,
};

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
    // The session's working directory and where signatures are kept (for
    // the transfers).
    ustring working_directory{};
    ustring sign_directory{};
    // Where follow-up events go (null: the handler pushes none).
    EventManager* events = nullptr;
    // The second at which this attempt read the local file's content and
    // found it to be what it records (0: it did not); null where nobody
    // keeps it.
    uint32_t* content_verified_at = nullptr;

    const ustring& path() const { return event.m_path; }
};
