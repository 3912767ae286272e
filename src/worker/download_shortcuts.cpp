// The ways a download avoids the transfer (DownloadHandler, see
// download_handler.h): a server change that carries nothing new for this
// client (only its record changes), a local file that already is the server's
// version, and a copy of the content that the session already holds in its
// recycle bin or at another recorded path.
#include <ctime>

#include "base/logger.h"
#include "delta/simple_file_reader.h"
#include "fs/event_path.h"
#include "fs/rooted_fs.h"
#include "fs/temp_file.h"
#include "net/error_codes.h"
#include "store/file_event_db.h"
#include "store/filter_db.h"
#include "worker/conflict_name.h"
#include "worker/download_handler.h"
#include "worker/worker_fs.h"
#include "worker/worker_shared.h"

namespace {

const char* const kComponent = "worker_debug";

}  // namespace

bool DownloadHandler::IsDownloadRemoteFakeEvent(const Event& ev, const LocalFileInfo& local, const DBFileInfo& base) {
    if (base.syncID == 0 || ev.m_sync_id == Event::kMadeUpSyncId || !local.isExist) return false;
    if (services_.LocallyModified(local, base, ustring())) return false;
    if (ev.isDir()) {
        if (!base.IsDir()) return false;
    } else {
        if (!base.IsFile() || ev.m_data_size != base.fileSize || ev.m_data_hash != base.fileCheckSum) return false;
        // What stands there must be the recorded file itself, and a new
        // execute bit must reach it (the merge applies it).
        if (local.type != FT_FILE || ev.m_exec_bit != base.execBit) return false;
    }
    return ev.m_time == base.fileModTime;
}

int DownloadHandler::CommitServerEvent(const Event& ev, const LocalFileInfo&, const DBFileInfo& base) {
    DBFileInfo info = base;
    info.isExist = 1;
    info.syncID = ev.m_sync_id;
    info.maxSyncID = ev.m_max_id;
    info.fileType = ev.isDir() ? 1 : 0;
    info.path = ev.m_path;
    info.signaturePath.clear();  // the record keeps the signature it has
    info.fileSize = ev.m_data_size;
    info.fileCheckSum = ev.m_data_hash;
    info.fileModTime = base.fileModTime;
    info.execBit = ev.m_exec_bit;
    // The file is not touched: its content stays verified as it was, or as
    // of just now when the check had to compare it.
    if (content_verified_at() > info.verifiedTime) info.verifiedTime = content_verified_at();
    return services_.CommitRecord(info);
}

int DownloadHandler::MergeEvent() {
    const Event ev = event_;
    LocalFileInfo local;
    if (services_.GetFilesystemInfo(local) != 0) return -1;
    if (!local.isExist) {
        TW_DEBUG(kComponent, "MergeEvent: missing local file, merge failed\n");
        return -1;
    }
    TempFile sign_file(GetSignDirectory());
    ustring hash;
    uint32_t read_at = 0;
    if (local.type == FT_DIR) {
        if (!ev.isDir()) {
            TW_DEBUG(kComponent, "MergeEvent: type different 1\n");
            return -1;
        }
        TW_DEBUG(kComponent, "MergeEvent: both sides are folders and ea not change.\n");
    } else if (local.type == FT_FILE) {
        if (ev.isDir()) {
            TW_DEBUG(kComponent, "MergeEvent: type different 2\n");
            return -1;
        }
        if (local.size != ev.m_data_size) {
            TW_DEBUG(kComponent, "MergeEvent: local file is different in size, merge failed\n");
            return -1;
        }
        if (worker_shared::MakeFolder(GetSignDirectory()) != 0 || sign_file.create() != 0) {
            TW_ERROR(kComponent, "MergeEvent: failed to create temp file'\n");
            return -1;
        }
        SimpleFileReader reader;
        reader.setAbortFlag(ctx_.abort_flag);
        reader.setFile(GetFullPath());
        reader.setSignature(sign_file.getPath(), 2048, 8);
        reader.setHashString(hash);
        read_at = static_cast<uint32_t>(time(nullptr));
        if (reader.readFile() != FileReader::SUCCESS) {
            TW_ERROR(kComponent, "MergeEvent: failed to read '%s'\n", GetFullPath().c_str());
            return -1;
        }
        if (hash != ev.m_data_hash) {
            TW_DEBUG(kComponent, "MergeEvent: local file is different in hash, merge failed\n");
            return -1;
        }
        // The content was read in full: it must still be what was read.
        LocalFileInfo after;
        if (services_.GetFilesystemInfo(after) != 0 || after != local) return -1;
    } else {
        return -1;  // a link or another kind is never taken for the server's content
    }

    uint32_t t = ev.m_time != 0 ? ev.m_time : local.mtime;
    t = services_.SessionTime(t);
    if (t != local.mtime && worker_fs::SetModificationTime(ctx_.fs, GetFullPath(), t) != 0)
        TW_WARNING(kComponent, "MergeEvent: failed to set modified time\n");
    if (local.type == FT_FILE && worker_fs::SetExecutable(ctx_.fs, GetFullPath(), ev.m_exec_bit != 0) != 0)
        TW_WARNING(kComponent, "MergeEvent: failed to set the execute bits of '%s'\n", GetFullPath().c_str());
    if (!sign_file.getPath().empty()) worker_fs::SyncPlainFile(sign_file.getPath());

    DBFileInfo info;
    info.isExist = 1;
    info.syncID = ev.m_sync_id;
    info.maxSyncID = ev.m_max_id;
    info.path = ev.m_path;
    info.fileType = ev.isDir() ? 1 : 0;
    info.fileSize = ev.isDir() ? 0 : ev.m_data_size;
    info.fileCheckSum = ev.isDir() ? ustring() : ev.m_data_hash;
    info.macHash = ev.m_mac_attr_hash;
    info.execBit = ev.m_exec_bit;
    info.fileModTime = t;
    // A time set after the read could hide a write in between: then the
    // content is compared at the next look.
    info.verifiedTime = t == local.mtime ? read_at : 0;
    info.signaturePath = sign_file.getPath();
    return services_.CommitRecord(info);
}

// A copy of the server's content found in the session: the file it is read
// from, and the prepared file that goes to the event path with its
// signature.
struct DownloadHandler::LocalCopy {
    LocalCopy(const ustring& working_directory, const ustring& sign_directory)
        : copy(working_directory), sign_file(sign_directory) {}
    ustring relative;           // the source's path in the bin or the session folder
    ustring origin;             // the source's full path
    bool from_recycle = false;  // a file of the recycle bin, moved out as it is
    TempFile copy;              // the copy of a file of the session folder
    TempFile sign_file;
    // The file that goes to the event path: the bin's file itself, or the copy.
    ustring moved;
};

int DownloadHandler::PrepareFileFromLocal() {
    const Event ev = event_;
    shared_pointer<FileEventDB> db = GetEventDatabase();
    if (!db) {
        TW_ERROR(kComponent, "PreparFileFromLocal: missing databasehandle\n");
        return -1;
    }
    if (!worker_shared::IsMd4Hex(ev.m_data_hash)) return -1;
    LocalCopy found(GetWorkingDirectory(), GetSignDirectory());
    if (FindLocalCopy(ev, *db, found) != 0) return -1;
    // The copy takes the path after this moment: a later write to it
    // stamps it with this second or a later one.
    const uint32_t placed_at = static_cast<uint32_t>(time(nullptr));

    const uint32_t t = services_.SessionTime(ev.m_time);
    worker_fs::SetModificationTime(ctx_.fs, found.moved, t);
    worker_fs::CopyPermissions(ctx_.fs, GetFullPath(), found.moved);
    worker_fs::SetExecutable(ctx_.fs, found.moved, ev.m_exec_bit != 0);

    worker_fs::Snapshot now;
    if (ClearWayForLocalCopy(ev, found, now) != 0) return -1;
    services_.Checkpoint("looked");
    bool placed = false;
    const int rc = ReplaceLocalFile(found.moved, now, ev.m_data_hash, placed);
    if (!placed) {
        TW_WARNING(kComponent, "PreparFileFromLocal: Cannot rename from %s -> %s\n", found.moved.c_str(),
                   GetFullPath().c_str());
        return -1;
    }
    worker_fs::SyncDirectory(ctx_.fs, ParentOf(GetFullPath()));
    if (found.from_recycle && db->rmRecycleByPath(found.relative) != 0)
        TW_WARNING(kComponent, "Failed to rmRecycleByPath for '%s'\n", found.relative.c_str());
    // In place, though what it replaced was only kept in the working
    // directory: the download goes on and finds the server's file in place.
    if (rc != 0) return -1;

    DBFileInfo info;
    info.isExist = 1;
    info.syncID = ev.m_sync_id;
    info.maxSyncID = ev.m_max_id;
    info.fileType = 0;
    info.path = ev.m_path;
    info.signaturePath = found.sign_file.getPath();
    info.fileSize = ev.m_data_size;
    info.fileCheckSum = ev.m_data_hash;
    info.fileModTime = t;
    info.execBit = ev.m_exec_bit;
    info.macHash = ev.m_mac_attr_hash;
    info.verifiedTime = placed_at;
    return services_.CommitRecord(info);
}

int DownloadHandler::FindLocalCopy(const Event& ev, FileEventDB& db, LocalCopy& found) {
    if (db.getFilePathByHashFromRecycle(ev.m_data_hash, ev.m_mac_attr_hash, found.relative) == 1 &&
        IsValidEventPath(found.relative, EventPathRoot::Refuse)) {
        found.from_recycle = true;
        found.origin = services_.GetRecycleBinDir() + found.relative;
        TW_INFO(kComponent, "Copy file from recycle bin '%s'\n", found.origin.c_str());
    } else {
        if (db.getFilePathByHash(ev.m_data_hash, ev.m_mac_attr_hash, found.relative) != 1 ||
            !IsValidEventPath(found.relative, EventPathRoot::Refuse))
            return -1;
        found.origin = GetLocalWatch() + found.relative;
        if (services_.EnsureWorkingDirectory() != 0 || found.copy.create() != 0) {
            TW_ERROR(kComponent, "PreparFileFromLocal: Failed to create temp file.\n");
            return -1;
        }
        TW_INFO(kComponent, "Copy file from syncfolder '%s'.\n", found.origin.c_str());
    }
    found.moved = found.from_recycle ? found.origin : found.copy.getPath();

    if (worker_shared::MakeFolder(GetSignDirectory()) != 0 || found.sign_file.create() != 0) {
        TW_ERROR(kComponent, "PreparFileFromLocal: Failed to create temp signature file.\n");
        return -1;
    }
    ustring hash;
    SimpleFileReader reader;
    reader.setAbortFlag(ctx_.abort_flag);
    reader.setFile(found.origin);
    if (!found.from_recycle) reader.setCopyFile(found.copy.getPath());
    reader.setSignature(found.sign_file.getPath(), 2048, 8);
    reader.setHashString(hash);
    int rc = reader.readFile();
    if (rc != FileReader::SUCCESS) {
        TW_WARNING(kComponent, "PreparFileFromLocal: Failed to prepare file [%d].\n", rc);
        return -1;
    }
    if (hash != ev.m_data_hash) {
        TW_WARNING(kComponent, "PreparFileFromLocal: File locally modification, can not use local copy.\n");
        return -1;
    }
    return 0;
}

int DownloadHandler::ClearWayForLocalCopy(const Event& ev, const LocalCopy& found, worker_fs::Snapshot& now) {
    LocalFileInfo local;
    if (services_.GetFilesystemInfo(local) != 0) {
        TW_ERROR(kComponent, "PreparFileFromLocal: Failed to get local file info at '%s'.\n", GetFullPath().c_str());
        return -1;
    }
    if (!local.isExist && CaseClash(GetFullPath())) return -1;
    if (MoveAsideSpecialEntry() != 0) return -1;
    if (services_.GetFilesystemInfo(local) != 0) return -1;
    if (local.isExist && local.type == FT_DIR) return -1;  // the download sorts out the kinds
    worker_fs::Snapshot before;
    if (worker_fs::TakeSnapshot(GetFullPath(), before) != 0) return -1;
    if (local.isExist) {
        PObject server;
        server["is_dir"] = ev.isDir();
        server["file"]["size"] = ev.m_data_size;
        server["file"]["hash"] = ev.m_data_hash;
        int conflict = services_.TestDownloadConflict(local, ctx_.record, server);
        if (conflict < 0) {
            TW_ERROR(kComponent, "'%s': Failed to check download conflict, rc = %d\n", GetFullPath().c_str(),
                     conflict);
            return -1;
        }
        if (conflict == 1) {
            TW_INFO(kComponent, "Worker (%d): HandleDownloadConflict: '%s' conflict occurs, resolve conflict first\n",
                    GetId(), GetFullPath().c_str());
            if (ConflictRename(ctx_.fs, GetPath(), GetConnectionInfo().computer_name, "Conflict", time(nullptr)) !=
                0)
                return -1;
        } else {
            TW_DEBUG(kComponent, "Worker (%d): No conflict occured, continue to update file '%s'\n", GetId(),
                     GetFullPath().c_str());
        }
    }
    if (worker_fs::SyncFile(ctx_.fs, found.moved) != 0 || worker_fs::SyncPlainFile(found.sign_file.getPath()) != 0)
        return -1;
    // A last look: an entry that appeared or changed since the conflict
    // check is a local edit, and the download takes over.
    if (worker_fs::TakeSnapshot(GetFullPath(), now) != 0) return -1;
    if (now.exists && (!before.exists || now != before)) return -1;
    if (now.exists && S_ISDIR(now.mode)) return -1;
    return 0;
}
