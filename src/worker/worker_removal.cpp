// Removals in both directions. A server removal moves the local entry into
// the session's recycle bin with its records (or, when it was changed
// locally, renames it aside to be uploaded as new); a local removal asks the
// server to remove its entry, naming the version this client last synced.
//
// Nothing the user did not deliberately destroy is lost on the way:
//  - a folder leaves whole only when it holds exactly what is recorded;
//    otherwise each recorded child is removed on its own and the rest stays;
//  - a link or special file standing where a file is recorded is left alone
//    (only its record goes), as it could never be purged from the bin;
//  - moves into the bin and the working directory never replace anything,
//    and an item is in the bin only together with its row: the record is
//    checked first, and a failed row moves the item back;
//  - no removal is sent while the session folder itself is missing.
// Every change under the session folder goes through its RootedFs.
#include <sys/stat.h>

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
#include "worker/subtree_check.h"
#include "worker/worker.h"

namespace {

const char kComponent[] = "worker_debug";
const char* const kWorkingDirectory = kWorkingDirectoryPath;
const char* const kRecycleBin = kRecycleFolderPath;
// Fresh names are eight random characters; a clash is rare, a run of them
// means something else is wrong.
constexpr int kNameAttempts = 16;

// Moves `from` to a fresh name inside `folder` (event paths) without
// replacing anything: 0 and the name ("/" + eight characters) used, or the
// failing rename's result.
int MoveToFreshName(const RootedFs& fs, const ustring& from, const char* folder, ustring& name) {
    int rc = FS_ERR_TARGET_EXISTS;
    for (int attempt = 0; attempt < kNameAttempts && rc == FS_ERR_TARGET_EXISTS; ++attempt) {
        if (FSCreateTempPath("", name) != 0) return -1;
        rc = fs.RenameNoReplace(from, ustring(folder) + name);
    }
    return rc;
}

bool IsDirectory(const ustring& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- Server removal --------------------------------------------------------

int Worker::RemoveLocal() {
    const Event& ev = context.current_event;
    int rc = TestRemoveLocalFilter();
    if (rc != 1) {
        TW_WARNING(kComponent, "RemoveLocal: File '%s' cannot pass filter testing '%d'.\n", GetPath().c_str(), rc);
        return rc;
    }
    // Recycling or renaming aside moves the entry: that needs the right to
    // change its folder, never to write the file (a read-only file goes as
    // any other, with its mode).
    if (isFileLocked(GetFullPath(), DELETE)) {
        TW_ERROR(kComponent, "Worker (%d): unable to handle locked/no permission file '%s'.\n", GetId(),
                 GetFullPath().c_str());
        return ERR_LOCKED_FILE;
    }
    LocalFileInfo local;
    if (GetFilesystemInfo(local) != 0) {
        TW_WARNING(kComponent, "RemoveLocal: File '%s' cannot be removed\n", GetPath().c_str());
        return ERR_SYS;
    }
    if (!local.isExist) {
        TW_DEBUG(kComponent, "RemoveLocal: '%s' has already been removed\n", GetPath().c_str());
        RemoveDatabaseInfo();
        return 0;
    }

    const DBFileInfo base = context.database_record;
    if (ev.m_max_id < base.maxSyncID) {
        TW_WARNING(kComponent,
                   "RemoveLocal: Based sync id is change, can not remove local [%s]. db max_id = '%llu', event "
                   "max_id = '%llu'\n",
                   GetPath().c_str(), static_cast<unsigned long long>(base.maxSyncID),
                   static_cast<unsigned long long>(ev.m_max_id));
        if (local.type == FT_DIR && ExpandServerDeleteEvent(GetPath(), ev.m_sess_id, ev.m_sync_id) < 0)
            return ERR_INT;
        return 0;
    }

    if (local.type != FT_FILE && local.type != FT_DIR) {
        TW_WARNING(kComponent, "RemoveLocal: '%s' is neither file nor folder, left in place\n", GetPath().c_str());
        return RemoveDatabaseInfo() == 0 ? 0 : ERR_SYS;
    }

    if (base.syncID != 0 && !LocallyModified(local, base, ustring())) {
        if (local.type == FT_DIR) {
            const SubtreeCheck check = SubtreeCheck::Of(context.root_entry, GetFullPath(), GetPath(), &abort_flag);
            ustring why;
            int synced = FolderFullySynced(check, &why);
            if (synced < 0) return ERR_INT;
            if (synced == 0) {
                // Each recorded child gets its own removal, which keeps what
                // changed; what was never synced stays where it is.
                TW_WARNING(kComponent, "RemoveLocal: '%s' is not removed whole: %s\n", GetPath().c_str(),
                           why.c_str());
                return ExpandServerDeleteEvent(GetPath(), ev.m_sess_id, ev.m_sync_id) < 0 ? ERR_INT : 0;
            }
        }
        TW_DEBUG(kComponent, "Removing local '%s'\n", GetPath().c_str());
        if (ProcessRenameRemoveLocal(local) != 0) return ERR_SYS;
        notify_event_type = NOTIFY_SERVER_REMOVE;
        return 0;
    }

    TW_DEBUG(kComponent, "RemoveLocal: Detect local modification to '%s', resolve conflict\n", GetPath().c_str());
    if (ConflictRename(SessionFs(), GetPath(), GetConnectionInfo().computer_name, conflict::kConflict,
                       time(nullptr)) != 0)
        return ERR_SYS;
    if (RemoveDatabaseInfo() != 0) {
        TW_ERROR(kComponent, "RemoveLocal: Failed to remove database record for '%llu:%s'\n",
                 static_cast<unsigned long long>(GetViewId()), GetPath().c_str());
        return ERR_SYS;
    }
    notify_event_type = NOTIFY_SERVER_REMOVE;
    return 0;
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

// ---- Into the recycle bin ----------------------------------------------------

namespace {

// Moves the item that was just moved into the bin as `name` back out: to
// `path` when that is free, else to a conflict name beside it. 0, or the
// failing rename's result.
int MoveOutOfBin(const RootedFs& fs, const ustring& name, const ustring& path, const ustring& computer) {
    const ustring moved = ustring(kRecycleBin) + name;
    int rc = fs.RenameNoReplace(moved, path);
    const time_t now = time(nullptr);
    for (int counter = 0; rc == FS_ERR_TARGET_EXISTS && counter <= conflict::kMaxCounter; ++counter)
        rc = fs.RenameNoReplace(moved, conflict::CandidateName(path, computer, conflict::kConflict, now, counter));
    return rc;
}

// The body of RenameRemoveFile and RenameRemoveDirectory: the item at
// `path` into the bin under a fresh name, its records (a folder's with all
// below it) into the bin's table. The log lines are each function's own.
//
// A folder is checked again once it is in the bin (`whole`: the check the
// caller made before, its full path replaced by the moved folder's): an
// entry made inside it between that check and the move has no row and
// would be purged with it, so a folder that no longer holds only what is
// recorded goes back out (to a conflict name when its place was taken
// meanwhile) and the result is 1: nothing was recycled.
int MoveIntoBin(bool folder, const RootedFs& fs, FileEventDB* db, FilterDB& filters, uint64_t sess_id,
                const ustring& path, DBFileInfo& record, const SubtreeCheck* whole = nullptr,
                const ustring& computer = ustring()) {
    const char* what = folder ? "RenameRemoveDirectory" : "RenameRemoveFile";
    if (!db) {
        TW_ERROR(kComponent, "%s: missing databasehandle\n", what);
        return -1;
    }
    // The row is written only for a recorded item: without a record the
    // item would sit in the bin unrecorded, never reused nor purged.
    DBFileInfo current;
    if (db->getEventInfo(path, current) != 1) {
        TW_ERROR(kComponent, "%s: no record of '%s', nothing is moved\n", what, path.c_str());
        return -1;
    }
    if (fs.MakeDirectories(kRecycleBin, 0700) != 0) {
        TW_ERROR(kComponent, "%s: cannot create the recycle bin '%s%s', error code %d\n", what, fs.Root().c_str(),
                 kRecycleBin, errno);
        return -1;
    }
    ustring name;
    if (MoveToFreshName(fs, path, kRecycleBin, name) != 0) {
        const ustring target = fs.Root() + kRecycleBin + name;
        if (folder) {
            TW_ERROR(kComponent, "RenameRemoveDirectory: failed remove directory from '%s' to '%s'.\n",
                     path.c_str(), target.c_str());
        } else {
            TW_ERROR(kComponent, "RenameRemoveFile: failed to remove directory '%s'.\n", path.c_str());
        }
        return -1;
    }
    if (folder && whole) {
        SubtreeCheck moved = *whole;
        moved.full_path = fs.Root() + kRecycleBin + name;
        ustring why;
        const int synced = FolderFullySynced(moved, &why);
        if (synced != 1) {
            TW_WARNING(kComponent, "RenameRemoveDirectory: '%s' changed while it was recycled (%s), it stays\n",
                       path.c_str(), synced < 0 ? "the check did not finish" : why.c_str());
            if (MoveOutOfBin(fs, name, path, computer) != 0) {
                TW_ERROR(kComponent, "RenameRemoveDirectory: cannot move '%s%s' back to '%s', error code %d\n",
                         kRecycleBin, name.c_str(), path.c_str(), errno);
                return -1;
            }
            return 1;
        }
    }
    const int dumped = folder ? db->dumpDirToRecycleBin(name, path) : db->dumpFileToRecycleBin(name, path);
    if (dumped != 0) {
        TW_ERROR(kComponent, "%s: failed to dumpDirToRecycleBin '%s'.\n", what, name.c_str());
        // Back where it was, so that the next attempt finds item and record.
        if (fs.RenameNoReplace(ustring(kRecycleBin) + name, path) != 0) {
            TW_ERROR(kComponent, "%s: cannot move '%s%s' back to '%s', error code %d\n", what, kRecycleBin,
                     name.c_str(), path.c_str(), errno);
        }
        return -1;
    }
    record.Clear();
    if (filters.rmLocalFilteredEventByPath(sess_id, path) != 0) {
        TW_ERROR(kComponent, "%s : failed to rmLocalFilteredEventByPath for session '%llu', path '%s' .\n", what,
                 static_cast<unsigned long long>(sess_id), path.c_str());
        return -1;
    }
    return 0;
}

// Whether `full` lies strictly below the folder `root`; `event_path`
// receives its event path then.
bool BelowRoot(const ustring& full, const ustring& root, ustring& event_path) {
    const std::string_view f = full.view();
    const std::string_view r = root.view();
    if (f.size() <= r.size() + 1 || f.compare(0, r.size(), r) != 0 || f[r.size()] != '/') return false;
    event_path = ustring(f.substr(r.size()));
    return true;
}

}  // namespace

int Worker::RenameRemoveFile() {
    return RenameRemoveFileAt(GetPath(), context.database_record);
}

int Worker::RenameRemoveFileAt(const ustring& path, DBFileInfo& record) {
    Checkpoint("recycling");
    return MoveIntoBin(false, SessionFs(), GetEventDatabase().get(), Filters(), context.current_event.m_sess_id,
                       path, record);
}

int Worker::RenameRemoveDirectory() {
    const SubtreeCheck whole = SubtreeCheck::Of(context.root_entry, GetFullPath(), GetPath(), &abort_flag);
    Checkpoint("recycling");
    return MoveIntoBin(true, SessionFs(), GetEventDatabase().get(), Filters(), context.current_event.m_sess_id,
                       GetPath(), context.database_record, &whole, GetConnectionInfo().computer_name);
}

int Worker::moveFileToRecycleBin(const ustring& file, uint64_t size, const ustring& hash, const ustring& mac_hash) {
    RootedFs& fs = SessionFs();
    const ustring& root = GetLocalWatch();
    // `file` is a full path below the session folder (a received body in the
    // working directory).
    ustring from;
    const bool inside = BelowRoot(file, root, from);
    auto give_up = [&] {
        if (inside) fs.Remove(from);
        return -1;
    };
    shared_pointer<FileEventDB> db = GetEventDatabase();
    if (!db) {
        TW_ERROR(kComponent, "moveFileToRecycleBin: missing databasehandle\n");
        return give_up();
    }
    if (!inside) {
        TW_ERROR(kComponent, "moveFileToRecycleBin: '%s' is not inside the session folder\n", file.c_str());
        return -1;
    }
    ustring name;
    if (fs.MakeDirectories(kRecycleBin, 0700) != 0 || MoveToFreshName(fs, from, kRecycleBin, name) != 0) {
        const ustring target = GetRecycleBinDir() + name;
        TW_ERROR(kComponent, "moveFileToRecycleBin: failed to move from '%s' to '%s'.\n", file.c_str(),
                 target.c_str());
        return give_up();
    }
    // A version of the event's path (the one replaced, or a body that could
    // not be put in its place): recorded as from there.
    if (db->addFileToRecycleBin(name, size, hash, mac_hash, GetPath()) != 0) {
        TW_ERROR(kComponent, "moveFileToRecycleBin: failed to addFileToRecycleBin '%s'.\n", name.c_str());
        fs.Remove(ustring(kRecycleBin) + name);
        return -1;
    }
    Sessions().InitRecycleTime(context.root_entry, static_cast<uint32_t>(time(nullptr)));
    return 0;
}

int Worker::RemoveDirectoryW(const ustring& full_path) {
    RootedFs& fs = SessionFs();
    const ustring& root = GetLocalWatch();
    ustring from, name;
    if (!BelowRoot(full_path, root, from) || fs.MakeDirectories(kWorkingDirectory, 0700) != 0 ||
        MoveToFreshName(fs, from, kWorkingDirectory, name) != 0) {
        TW_ERROR(kComponent, "RemoveDirectory: failed to remove directory '%s'.\n", full_path.c_str());
        return -1;
    }
    fs.Remove(ustring(kWorkingDirectory) + name);
    return 0;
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

int Worker::RemoveRemote() {
    const Event& ev = context.current_event;
    int rc = TestRemoveRemoteFilter();
    if (rc != 1) {
        TW_WARNING(kComponent, "RemoveRemote: File '%s' cannot pass filter testing '%d'.\n", GetPath().c_str(), rc);
        return rc;
    }
    if (context.root_entry.read_only) {
        TW_NOTE(kComponent, "RemoveRemote: File '%s' in registry entry (with session id %llu) is read-only, ignore event\n",
                GetPath().c_str(), static_cast<unsigned long long>(context.root_entry.sess_id));
        return 0;
    }
    if (isFileLocked(GetFullPath(), GENERIC_READ)) {
        TW_ERROR(kComponent, "Worker (%d): unable to handle locked/no permission file '%s'.\n", GetId(),
                 GetFullPath().c_str());
        return ERR_LOCKED_FILE;
    }
    // A missing session folder (unmounted, moved away) makes everything look
    // removed; nothing goes to the server until it is back.
    if (!IsDirectory(GetLocalWatch())) {
        TW_WARNING(kComponent, "Worker (%d): RemoveRemote: session folder '%s' is missing, '%s' waits\n", GetId(),
                   GetLocalWatch().c_str(), GetPath().c_str());
        return ERR_INT;
    }
    LocalFileInfo local;
    if (GetFilesystemInfo(local) != 0) {
        TW_ERROR(kComponent, "Worker (%d): RemoveRemote: Failed to get filesystem into for %s\n", GetId(),
                 GetPath().c_str());
        return ERR_SYS;
    }
    const DBFileInfo base = context.database_record;
    if (base.syncID == 0) {
        TW_DEBUG(kComponent, "Worker (%d): RemoveRemote: '%llu:%s' cannot be removed (no record).\n", GetId(),
                 static_cast<unsigned long long>(GetViewId()), GetPath().c_str());
        return 0;
    }
    // Only an entry of the recorded kind is the recorded item made again; a
    // folder where a file was recorded (or the other way round) replaced
    // it, and the recorded one is gone.
    const bool same_kind = local.isExist && (local.type == FT_DIR) == base.IsDir() &&
                           (local.type == FT_DIR || local.type == FT_FILE);
    if (local.isExist && !same_kind) {
        TW_DEBUG(kComponent, "Worker (%d): RemoveRemote: '%s' was replaced by an entry of another kind\n", GetId(),
                 GetPath().c_str());
    } else if (local.isExist) {
        TW_WARNING(kComponent, "Worker (%d): RemoveRemote: Path '%s' exists\n", GetId(), GetPath().c_str());
        if (base.IsDir()) {
            TW_DEBUG(kComponent, "Worker (%d) RemoveRemote: Need ExpandLocalDeleteEvent at '%s'.\n", GetId(),
                     GetPath().c_str());
            if (ExpandLocalDeleteEvent(GetPath()) < 0) return ERR_INT;
        }
        return 0;
    }

    PObject request;
    InitRequest(request, "remove");
    request["session"] = GetConnectionInfo().session;
    request["view_id"] = GetViewId();
    request["node_id"] = GetNodeId();
    request["sync_id"] = base.syncID;
    request["max_id"] = base.maxSyncID;
    request["path"] = GetServerPath();
    PObject response;
    rc = ProtoRemove(request, response);
    if (rc < 0) {
        TW_ERROR(kComponent, "Worker (%d): RemoveRemote: failed to remove object (%s). %s.\n", GetId(),
                 GetPath().c_str(), GetErrorString(rc));
        return rc;
    }
    if (response.hasMember("error")) {
        const uint64_t code = response["error"]["code"].asUInt64();
        if (code == SPROTO_ERR_REMOVE_NOFILE) {
            TW_DEBUG(kComponent, "RemoveRemote: Fake event on '%s' ... how did you do that? remove local entry anyway.\n",
                     GetPath().c_str());
        } else if (code == SPROTO_ERR_REMOVE_MODIFIED) {
            TW_DEBUG(kComponent, "RemoveRemote: Object '%s' on the server is modified, abort anyway\n",
                     GetPath().c_str());
            if (base.IsDir()) {
                TW_DEBUG(kComponent, "RemoveRemote: rescan directory '%s'\n", GetPath().c_str());
                Events().IssueRescan(ev.m_sess_id, GetPath(), false);
                return 0;
            }
        } else {
            TW_ERROR(kComponent, "RemoveRemote: Failed to remove '%s'. %s\n", GetPath().c_str(),
                     GetErrorString(ProtoResp2ErrorCode(code)));
            return ServerRefusal(code);
        }
    }
    if (RemoveDatabaseInfo() != 0) {
        TW_ERROR(kComponent, "RemoveRemote: Failed to update local event database. Error code = %d\n", ERR_SYS);
        return ERR_SYS;
    }
    notify_event_type = NOTIFY_CLIENT_REMOVE;
    return 0;
}
