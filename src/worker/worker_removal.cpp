// The worker's side of the removals: the entry points that hand a removal to
// RemovalHandler (removal_handler.h) and the services it asks of the worker:
// the record store, the steps into the recycle bin (recycle_bin.h) and the
// "remove" exchange. Every change under the session folder goes through its
// RootedFs.
#include <cerrno>
#include <ctime>

#include "base/logger.h"
#include "base/working_directory.h"
#include "fs/rooted_fs.h"
#include "net/error_codes.h"
#include "protocol/proto_common.h"
#include "protocol/server_error.h"
#include "store/file_event_db.h"
#include "store/filter_db.h"
#include "sync/event_manager.h"
#include "worker/conflict_name.h"
#include "worker/recycle_bin.h"
#include "worker/removal_handler.h"
#include "worker/subtree_check.h"
#include "worker/worker.h"

namespace {

const char kComponent[] = "worker_debug";

}  // namespace

int Worker::RemoveLocal() {
    const HandlerContext handler_context = MakeHandlerContext();
    return RemovalHandler(handler_context, *this).ApplyServerRemoval();
}

int Worker::RemoveRemote() {
    const HandlerContext handler_context = MakeHandlerContext();
    return RemovalHandler(handler_context, *this).SendLocalRemoval();
}

void Worker::NoteRemoval(bool by_server) {
    notify_event_type = by_server ? NOTIFY_SERVER_REMOVE : NOTIFY_CLIENT_REMOVE;
}

void Worker::IssueRescan(uint64_t sess_id, const ustring& path) {
    Events().IssueRescan(sess_id, path, false);
}

int Worker::ProcessRenameRemoveLocal(const LocalFileInfo& local) {
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    int rc = local.type == FT_DIR ? RenameRemoveDirectory() : RenameRemoveFile();
    if (rc > 0) return ERR_INT;  // changed meanwhile: the next attempt sees how
    if (rc != 0) {
        TW_ERROR(kComponent, "ProcessRenameRemoveLocal: Failed to remove '%s'\n", GetPath().c_str());
        return ERR_SYS;
    }
    Sessions().InitRecycleTime(context.root_entry, now);
    return 0;
}

// ---- Into the recycle bin (recycle_bin.h) ------------------------------------

RecycleBin Worker::SessionRecycleBin() {
    return RecycleBin(SessionFs(), GetEventDatabase().get(), Filters(), context.current_event.m_sess_id);
}

int Worker::RenameRemoveFile() {
    return RenameRemoveFileAt(GetPath(), context.database_record);
}

int Worker::RenameRemoveFileAt(const ustring& path, DBFileInfo& record) {
    Checkpoint("recycling");
    return SessionRecycleBin().TakeFile(path, record);
}

int Worker::RenameRemoveDirectory() {
    const SubtreeCheck whole = SubtreeCheck::Of(context.root_entry, GetFullPath(), GetPath(), &abort_flag);
    Checkpoint("recycling");
    return SessionRecycleBin().TakeFolder(GetPath(), context.database_record, whole,
                                          GetConnectionInfo().computer_name);
}

int Worker::moveFileToRecycleBin(const ustring& file, uint64_t size, const ustring& hash, const ustring& mac_hash) {
    // A version of the event's path (the one replaced, or a body that could
    // not be put in its place): recorded as from there.
    if (SessionRecycleBin().TakeReceivedFile(file, GetLocalWatch(), size, hash, mac_hash, GetPath()) != 0) return -1;
    Sessions().InitRecycleTime(context.root_entry, static_cast<uint32_t>(time(nullptr)));
    return 0;
}

int Worker::RemoveDirectoryW(const ustring& full_path) {
    return SessionRecycleBin().DiscardFolder(full_path, GetLocalWatch());
}

int Worker::RemoveDatabaseInfo() {
    shared_pointer<FileEventDB> db = GetEventDatabase();
    if (!db) {
        TW_ERROR(kComponent, "RemoveDatabaseInfo: missing databasehandle\n");
        return -1;
    }
    context.database_record.Clear();
    int rc = db->rmEventInfo(GetPath());
    if (rc != 0) {
        TW_ERROR(kComponent, "RemoveDatabaseInfo: failed to update database, error code %d\n", rc);
        return -1;
    }
    if (Filters().rmLocalFilteredEventByPath(context.current_event.m_sess_id, GetPath()) != 0) {
        TW_ERROR(kComponent, "RemoveDatabaseInfo : failed to rmLocalFilteredEventByPath for session '%llu', path '%s' .\n",
                 static_cast<unsigned long long>(context.current_event.m_sess_id), GetPath().c_str());
        return -1;
    }
    return 0;
}

// ---- Local removal -----------------------------------------------------------

int Worker::ProtoRemove(const PObject& request, PObject& response) {
    return RunOnChannel(
        [&](Channel& ch, PObject& answer) { return RunProtocol(ch, SCMD_EVT_REMOVE, request, answer); }, response);
}
