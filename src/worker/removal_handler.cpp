// The removal handler: see removal_handler.h. Every change under the session
// folder goes through its RootedFs.
#include "worker/removal_handler.h"

#include <sys/stat.h>

#include <ctime>

#include "base/logger.h"
#include "net/error_codes.h"
#include "protocol/proto_common.h"
#include "protocol/server_error.h"
#include "worker/conflict_name.h"
#include "worker/subtree_check.h"

namespace {

const char kComponent[] = "worker_debug";

// stat follows links, so a link to a folder counts as a folder here; any stat failure, a missing
// path included, gives false.
bool IsDirectory(const ustring& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- Server removal --------------------------------------------------------

int RemovalHandler::ApplyServerRemoval() {
    const ustring& path = ctx_.path();
    // Only 1 goes on; 0 (filtered) and every other code end the event with that value, so a
    // filtered path is left alone.
    int rc = services_.TestRemoveLocalFilter();
    if (rc != 1) {
        TW_WARNING(kComponent, "RemoveLocal: File '%s' cannot pass filter testing '%d'.\n", path.c_str(), rc);
        return rc;
    }
    // Recycling or renaming aside moves the entry: that needs the right to
    // change its folder, never to write the file (a read-only file goes as
    // any other, with its mode).
    if (isFileLocked(ctx_.full_path, DELETE)) {
        TW_ERROR(kComponent, "Worker (%d): unable to handle locked/no permission file '%s'.\n", ctx_.worker_id,
                 ctx_.full_path.c_str());
        return ERR_LOCKED_FILE;
    }
    // The event path is looked at without following a link; if that fails, the event ends with
    // ERR_SYS and nothing is moved or dropped.
    LocalFileInfo local;
    if (services_.GetFilesystemInfo(local) != 0) {
        TW_WARNING(kComponent, "RemoveLocal: File '%s' cannot be removed\n", path.c_str());
        return ERR_SYS;
    }
    // Already gone locally: only the record goes. The result of RemoveDatabaseInfo is not checked
    // here, so the event counts as done either way.
    if (!local.isExist) {
        TW_DEBUG(kComponent, "RemoveLocal: '%s' has already been removed\n", path.c_str());
        services_.RemoveDatabaseInfo();
        return 0;
    }
    // The server removed an older version than the one recorded here. For example, event max_id 5
    // against record maxSyncID 7 keeps the local entry and goes to ApplyToNewerRecord instead of
    // the bin.
    if (ctx_.event.m_max_id < ctx_.record.maxSyncID) return ApplyToNewerRecord(local);
    // A link or special file is never moved, because the bin could not purge it; its record is
    // dropped and the entry stays where it is.
    if (local.type != FT_FILE && local.type != FT_DIR) {
        TW_WARNING(kComponent, "RemoveLocal: '%s' is neither file nor folder, left in place\n", path.c_str());
        return services_.RemoveDatabaseInfo() == 0 ? 0 : ERR_SYS;
    }
    const DBFileInfo base = ctx_.record;
    // A record with syncID 0 was never synced, so the entry is treated as changed and kept aside.
    // A synced entry is recycled only when LocallyModified finds it unchanged, called here with an
    // empty hash.
    if (base.syncID != 0 && !services_.LocallyModified(local, base, ustring())) return Recycle(local);
    return KeepChangedEntry();
}

// A file is kept as it is, with its record, and the result is 0. A folder instead gets one server
// removal per recorded child, each keyed to the event's own sync id.
int RemovalHandler::ApplyToNewerRecord(const LocalFileInfo& local) {
    const Event& ev = ctx_.event;
    TW_WARNING(kComponent,
               "RemoveLocal: Based sync id is change, can not remove local [%s]. db max_id = '%llu', event "
               "max_id = '%llu'\n",
               ctx_.path().c_str(), static_cast<unsigned long long>(ctx_.record.maxSyncID),
               static_cast<unsigned long long>(ev.m_max_id));
    if (local.type == FT_DIR && services_.ExpandServerDeleteEvent(ctx_.path(), ev.m_sess_id, ev.m_sync_id) < 0)
        return ERR_INT;
    return 0;
}

// FolderFullySynced gives a negative value on failure or interruption, 0 when the folder holds
// more or other than its records (with the reason in `why`), and a positive value when it may
// leave whole.
int RemovalHandler::Recycle(const LocalFileInfo& local) {
    const Event& ev = ctx_.event;
    const ustring& path = ctx_.path();
    if (local.type == FT_DIR) {
        const SubtreeCheck check = SubtreeCheck::Of(ctx_.session, ctx_.full_path, path, ctx_.abort_flag);
        ustring why;
        int synced = FolderFullySynced(check, &why);
        if (synced < 0) return ERR_INT;
        if (synced == 0) {
            // Each recorded child gets its own removal, which keeps what
            // changed; what was never synced stays where it is.
            TW_WARNING(kComponent, "RemoveLocal: '%s' is not removed whole: %s\n", path.c_str(), why.c_str());
            return services_.ExpandServerDeleteEvent(path, ev.m_sess_id, ev.m_sync_id) < 0 ? ERR_INT : 0;
        }
    }
    TW_DEBUG(kComponent, "Removing local '%s'\n", path.c_str());
    // Any non-zero result of the move becomes ERR_SYS; the UI is told of the removal only after
    // the entry is in the bin.
    if (services_.ProcessRenameRemoveLocal(local) != 0) return ERR_SYS;
    services_.NoteRemoval(true);
    return 0;
}

// The conflict name is built from the connection's computer name and the current time. The rename
// comes first, so a failed rename returns ERR_SYS with the record still in place.
int RemovalHandler::KeepChangedEntry() {
    const ustring& path = ctx_.path();
    TW_DEBUG(kComponent, "RemoveLocal: Detect local modification to '%s', resolve conflict\n", path.c_str());
    if (ConflictRename(ctx_.fs, path, ctx_.connection.computer_name, conflict::kConflict, time(nullptr)) != 0)
        return ERR_SYS;
    // With its record gone, the entry under its new name has none and counts as new local content.
    if (services_.RemoveDatabaseInfo() != 0) {
        TW_ERROR(kComponent, "RemoveLocal: Failed to remove database record for '%llu:%s'\n",
                 static_cast<unsigned long long>(ctx_.session.view_id), path.c_str());
        return ERR_SYS;
    }
    services_.NoteRemoval(true);
    return 0;
}

// ---- Local removal -----------------------------------------------------------

int RemovalHandler::SendLocalRemoval() {
    DBFileInfo base;
    // PrepareLocalRemoval returns 1 only when a request is to be sent; its 0 or error code is the
    // event's result as it stands.
    const int prepared = PrepareLocalRemoval(base);
    if (prepared != 1) return prepared;
    return ExchangeRemoval(base);
}

int RemovalHandler::PrepareLocalRemoval(DBFileInfo& base) {
    const ustring& path = ctx_.path();
    const int id = ctx_.worker_id;
    int rc = services_.TestRemoveRemoteFilter();
    if (rc != 1) {
        TW_WARNING(kComponent, "RemoveRemote: File '%s' cannot pass filter testing '%d'.\n", path.c_str(), rc);
        return rc;
    }
    // A read-only session never sends removals; 0 closes the event as done.
    if (ctx_.session.read_only) {
        TW_NOTE(kComponent, "RemoveRemote: File '%s' in registry entry (with session id %llu) is read-only, ignore event\n",
                path.c_str(), static_cast<unsigned long long>(ctx_.session.sess_id));
        return 0;
    }
    // Unlike a server removal, which checks for DELETE, this checks the entry for GENERIC_READ.
    if (isFileLocked(ctx_.full_path, GENERIC_READ)) {
        TW_ERROR(kComponent, "Worker (%d): unable to handle locked/no permission file '%s'.\n", id,
                 ctx_.full_path.c_str());
        return ERR_LOCKED_FILE;
    }
    // A missing session folder (unmounted, moved away) makes everything look
    // removed; nothing goes to the server until it is back.
    if (!IsDirectory(ctx_.session.local_path)) {
        TW_WARNING(kComponent, "Worker (%d): RemoveRemote: session folder '%s' is missing, '%s' waits\n", id,
                   ctx_.session.local_path.c_str(), path.c_str());
        return ERR_INT;
    }
    LocalFileInfo local;
    if (services_.GetFilesystemInfo(local) != 0) {
        TW_ERROR(kComponent, "Worker (%d): RemoveRemote: Failed to get filesystem into for %s\n", id, path.c_str());
        return ERR_SYS;
    }
    base = ctx_.record;
    // Without a synced record the server holds no version from this client to name, so nothing is
    // sent.
    if (base.syncID == 0) {
        TW_DEBUG(kComponent, "Worker (%d): RemoveRemote: '%llu:%s' cannot be removed (no record).\n", id,
                 static_cast<unsigned long long>(ctx_.session.view_id), path.c_str());
        return 0;
    }
    // Only an entry of the recorded kind is the recorded item made again; a
    // folder where a file was recorded (or the other way round) replaced
    // it, and the recorded one is gone.
    const bool same_kind = local.isExist && (local.type == FT_DIR) == base.IsDir() &&
                           (local.type == FT_DIR || local.type == FT_FILE);
    // Three cases. An entry of another kind, or a link or special file, is sent as a removal of
    // the recorded item (1). An entry of the recorded kind is not sent (0). A missing entry is
    // sent (1). For example, a recorded folder now standing as a regular file is sent.
    if (local.isExist && !same_kind) {
        TW_DEBUG(kComponent, "Worker (%d): RemoveRemote: '%s' was replaced by an entry of another kind\n", id,
                 path.c_str());
    } else if (local.isExist) {
        TW_WARNING(kComponent, "Worker (%d): RemoveRemote: Path '%s' exists\n", id, path.c_str());
        if (base.IsDir()) {
            TW_DEBUG(kComponent, "Worker (%d) RemoveRemote: Need ExpandLocalDeleteEvent at '%s'.\n", id,
                     path.c_str());
            // The folder is still here, so only its recorded children that are gone one level down
            // get removals of their own.
            if (services_.ExpandLocalDeleteEvent(path) < 0) return ERR_INT;
        }
        return 0;
    }
    return 1;
}

// The request names the synced version (sync_id and max_id), so the server can tell whether its
// object changed since this client last synced it.
int RemovalHandler::ExchangeRemoval(const DBFileInfo& base) {
    const ustring& path = ctx_.path();
    PObject request;
    InitRequest(request, "remove");
    request["session"] = ctx_.connection.session;
    request["view_id"] = ctx_.session.view_id;
    request["node_id"] = ctx_.session.node_id;
    request["sync_id"] = base.syncID;
    request["max_id"] = base.maxSyncID;
    request["path"] = ctx_.server_path;
    PObject response;
    int rc = services_.ProtoRemove(request, response);
    // A failed exchange returns its code with the record kept, so the removal can be tried again.
    if (rc < 0) {
        TW_ERROR(kComponent, "Worker (%d): RemoveRemote: failed to remove object (%s). %s.\n", ctx_.worker_id,
                 path.c_str(), GetErrorString(rc));
        return rc;
    }
    if (response.hasMember("error")) {
        const uint64_t code = response["error"]["code"].asUInt64();
        // The server no longer has the object; the code falls through to dropping the local record
        // as on success.
        if (code == SPROTO_ERR_REMOVE_NOFILE) {
            TW_DEBUG(kComponent, "RemoveRemote: Fake event on '%s' ... how did you do that? remove local entry anyway.\n",
                     path.c_str());
        } else if (code == SPROTO_ERR_REMOVE_MODIFIED) {
            TW_DEBUG(kComponent, "RemoveRemote: Object '%s' on the server is modified, abort anyway\n", path.c_str());
            if (base.IsDir()) {
                TW_DEBUG(kComponent, "RemoveRemote: rescan directory '%s'\n", path.c_str());
                services_.IssueRescan(ctx_.event.m_sess_id, path);
                return 0;
            }
        } else {
            // Any other refusal keeps the record; ServerRefusal turns the code into the handler
            // result, and the translated code is used only for the log line.
            TW_ERROR(kComponent, "RemoveRemote: Failed to remove '%s'. %s\n", path.c_str(),
                     GetErrorString(services_.ProtoResp2ErrorCode(code)));
            return services_.ServerRefusal(code);
        }
    }
    if (services_.RemoveDatabaseInfo() != 0) {
        TW_ERROR(kComponent, "RemoveRemote: Failed to update local event database. Error code = %d\n", ERR_SYS);
        return ERR_SYS;
    }
    // NoteRemoval(false) reports a removal sent from this side to the server.
    services_.NoteRemoval(false);
    return 0;
}
