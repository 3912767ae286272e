/*
 * Turns server change records, forced downloads, uploads and local removals of one session into
 * Events and hands them to an EventManager, the process-wide instance unless one is passed in.
 * Every path first goes through PathProblem, which adds a server-only backslash rule and two root
 * rules to the shared event-path check; a refused path is logged and dropped. Server changes also
 * consult the session's event database to drop echoes, and forced downloads copy the recorded file
 * info into their event. The int-returning functions give 1 once the event is handed over and 0
 * when it is dropped here.
 */
#include "sync/event_generator.h"

#include "base/logger.h"
#include "event/event.h"
#include "fs/event_path.h"
#include "fs/file_op.h"
#include "store/db_file_info.h"
#include "store/file_event_db.h"
#include "store/filter_info.h"
#include "sync/event_manager.h"

namespace {

const char* const kLog = "worker_debug";

// Why a path may not become an event of this session, or nullptr.
const char* PathProblem(const ustring& path, bool is_dir, bool is_remove, bool from_server) {
    if (const char* problem = EventPathProblem(path, EventPathRoot::Allow)) return problem;
    // The server separates with "/" only; a "\" names nothing a server
    // path may name on every platform the session may be synchronised to.
    if (from_server && path.find('\\') != ustring::npos) return "\"\\\" in a server path";
    // "/" may only be named as a directory, and never removed.
    if (path == "/" && is_remove) return "removal of the session root";
    if (path == "/" && !is_dir) return "file record at the session root";
    return nullptr;
}

// True, after a warning naming the caller (`what`), the reason and up to 256 bytes of the path,
// when PathProblem finds a problem.
bool Refused(const ustring& path, bool is_dir, bool is_remove, bool from_server, const char* what) {
    const char* problem = PathProblem(path, is_dir, is_remove, from_server);
    if (!problem) return false;
    TW_WARNING(kLog, "%s: refused path (%s) [%.256s]\n", what, problem, path.c_str());
    return true;
}

// Sets only the type, session id, path and directory flag; each caller adds the ids, hashes and
// sizes its source provides.
Event BaseEvent(const Registry::Entry& reg, const ustring& path, bool is_dir, Event::Type type) {
    Event e;
    e.m_type = type;
    e.m_sess_id = reg.sess_id;
    e.m_path = path;
    if (is_dir) e.setDir();
    return e;
}

// 1 with the record, 0 without, -1 when the database cannot tell.
int LookUp(Registry::Entry& reg, const ustring& path, DBFileInfo& info) {
    // Without an event database nothing is known, so both callers treat -1 as "not found" except
    // where they test for 0.
    if (!reg.event_db) return -1;
    return reg.event_db->getEventInfo(path, info);
}

ustring LocalPath(const Registry::Entry& reg, const ustring& path) {
    // "/" maps to the folder itself so no trailing separator is added; "/a/b" under folder L gives
    // L + "/a/b".
    return path == "/" ? reg.local_path : reg.local_path + path;
}

}  // namespace

int PushEvent(Registry::Entry& reg, const PObject& change) {
    return PushEvent(reg, change, EventManager::getInstance());
}

int PushEvent(Registry::Entry& reg, const PObject& change, EventManager& manager) {
    // A record without a string path cannot name an item, so it is dropped and counted like a
    // refused path.
    if (!change.isMap() || !change["path"].isString()) {
        TW_WARNING(kLog, "server change record without a path, dropped: %.256s\n", change.toString().c_str());
        return 0;
    }
    const bool is_dir = change["is_dir"].asBool();
    const bool is_removed = change["is_removed"].asBool();
    // A record that is not a removal becomes a creation, whatever it changed.
    Event e = BaseEvent(reg, change["path"].asString(), is_dir, is_removed ? Event::EV_REMOVE : Event::EV_CREATE);
    // from_server is true, so a backslash anywhere in the path refuses the change.
    if (Refused(e.m_path, is_dir, is_removed, true, "server change")) return 0;
    e.setServerEvent();
    e.m_sync_id = change["sync_id"].asUInt64();
    e.m_max_id = change["max_id"].asUInt64();
    if (change.hasMember("file")) {
        e.m_data_hash = change["file"]["hash"].asString();
        e.m_data_size = change["file"]["size"].asUInt64();
    }
    // Each optional attribute sits in its own sub-object, so mtime is read from
    // change["mtime"]["mtime"].
    if (change.hasMember("mtime")) e.m_time = change["mtime"]["mtime"].asUInt32();
    if (change.hasMember("mac_attribute")) {
        e.m_mac_attr_hash = change["mac_attribute"]["hash"].asString();
        e.m_mac_attr_size = change["mac_attribute"]["size"].asUInt64();
    }
    if (change.hasMember("exec_bit")) e.m_exec_bit = change["exec_bit"]["exec_bit"].asUInt32();

    // Echoes: changes this session made itself and has already recorded.
    DBFileInfo info;
    const int found = LookUp(reg, e.m_path, info);
    // A server removal of a path with no database record is taken as the echo of a removal already
    // done here; with no database (-1) it is pushed.
    if (found == 0 && is_removed) {
        TW_INFO(kLog, "Server delete event [%s] and cannot find db record (server echo).\n", e.m_path.c_str());
        return 0;
    }
    // Example: record syncID 7 and change sync_id 7 is checked as an echo, while sync_id 8 goes
    // through.
    if (found == 1 && info.syncID >= e.m_sync_id) {
        // The session holds this version. Missing locally, the item is being
        // removed or renamed here, and that change is on its way as a local
        // event; pushed anyway, the echo would win the merge against that
        // local removal and bring the item back. Only an item that cannot be
        // examined lets the change through.
        FILE_INFO local;
        // Only a successful stat drops the change, whether or not the item exists; a failed stat
        // falls through to the push.
        if (FSStat(LocalPath(reg, e.m_path), local, true) == 0) {
            if (local.isExist)
                TW_INFO(kLog, "File [%s] is already up-to-date (server echo).\n", e.m_path.c_str());
            else
                TW_INFO(kLog, "File [%s] is already up-to-date (server echo), and gone here.\n", e.m_path.c_str());
            return 0;
        }
    }
    manager.PushServerEvent(e);
    return 1;
}

int PushServerRemoveEvent(Registry::Entry& reg, const ustring& path, bool is_dir, uint64_t sync_id, uint64_t max_id) {
    return PushServerRemoveEvent(reg, path, is_dir, sync_id, max_id, EventManager::getInstance());
}

int PushServerRemoveEvent(Registry::Entry& reg, const ustring& path, bool is_dir, uint64_t sync_id, uint64_t max_id,
                          EventManager& manager) {
    // is_remove is always true here, so a removal of "/" is refused.
    if (Refused(path, is_dir, true, true, "server removal")) return 0;
    Event e = BaseEvent(reg, path, is_dir, Event::EV_REMOVE);
    e.m_sync_id = sync_id;
    e.m_max_id = max_id;
    manager.PushServerEvent(e);
    return 1;
}

int PushDownloadEvent(Registry::Entry& reg, const ustring& path, bool is_dir) {
    return PushDownloadEvent(reg, path, is_dir, EventManager::getInstance());
}

int PushDownloadEvent(Registry::Entry& reg, const ustring& path, bool is_dir, EventManager& manager) {
    if (Refused(path, is_dir, false, true, "forced download")) return 0;
    Event e = BaseEvent(reg, path, is_dir, Event::EV_MODIFY);
    // No server change stands behind a forced download, so both ids carry Event::kMadeUpSyncId.
    e.m_sync_id = Event::kMadeUpSyncId;
    e.m_max_id = Event::kMadeUpSyncId;
    DBFileInfo info;
    // Without a record the event is still pushed, with empty hash and zero size and time;
    // m_mac_attr_size is never filled here.
    if (LookUp(reg, path, info) == 1) {
        e.m_time = info.fileModTime;
        e.m_data_size = info.fileSize;
        e.m_data_hash = info.fileCheckSum;
        e.m_mac_attr_hash = info.macHash;
        e.m_exec_bit = info.execBit;
    } else {
        TW_WARNING(kLog, "force download event (%s) missing required info\n", path.c_str());
    }
    manager.PushServerEvent(e);
    return 1;
}

int PushUploadEvent(Registry::Entry& reg, const ustring& path, bool is_dir) {
    return PushUploadEvent(reg, path, is_dir, EventManager::getInstance());
}

int PushUploadEvent(Registry::Entry& reg, const ustring& path, bool is_dir, EventManager& manager) {
    // from_server is false: a backslash is allowed in local paths.
    if (Refused(path, is_dir, false, false, "upload")) return 0;
    manager.PushLocalEvent(BaseEvent(reg, path, is_dir, Event::EV_MODIFY));
    return 1;
}

int PushLocalRemoveEvent(Registry::Entry& reg, const ustring& path, bool is_dir) {
    return PushLocalRemoveEvent(reg, path, is_dir, EventManager::getInstance());
}

int PushLocalRemoveEvent(Registry::Entry& reg, const ustring& path, bool is_dir, EventManager& manager) {
    if (Refused(path, is_dir, true, false, "local removal")) return 0;
    manager.PushLocalEvent(BaseEvent(reg, path, is_dir, Event::EV_REMOVE));
    return 1;
}

void PushEvent(Registry::Entry& reg, const FilterLocalEvent& ev) {
    PushEvent(reg, ev, EventManager::getInstance());
}

void PushEvent(Registry::Entry& reg, const FilterLocalEvent& ev, EventManager& manager) {
    // An item that still exists locally is uploaded, a missing one is downloaded again; a nonzero
    // file_type counts as a directory, and the pushes' results are ignored.
    if (ev.is_exist) {
        PushUploadEvent(reg, ev.path, ev.file_type != 0, manager);
    } else {
        PushDownloadEvent(reg, ev.path, ev.file_type != 0, manager);
    }
}
