// The worker's local state: stat and hash of the event's item, the record
// store, the follow-up events, and the temporary files of a transfer.
#include <cerrno>

#include "base/logger.h"
#include "delta/simple_file_reader.h"
#include "fs/path_below.h"
#include "fs/rooted_fs.h"
#include "net/error_codes.h"
#include "store/file_event_db.h"
#include "sync/event_generator.h"
#include "sync/event_manager.h"
#include "worker/worker.h"
#include "worker/worker_fs.h"

namespace {

// Tag passed to every log call in this file.
const char* const kComponent = "worker_debug";

}  // namespace

// Fills info for the event's full path and returns 0, or returns -1 with info left freshly
// defaulted; the session-folder lookup acts only as a gate, and the fields come from the second
// stat.
int Worker::GetFilesystemInfo(LocalFileInfo& info) {
    info = LocalFileInfo();
    // The path is first resolved inside the session folder: a link among
    // its folders leads outside, and nothing found through it is read,
    // hashed, recorded or replaced.
    LocalFileInfo confined;
    if (worker_fs::Lstat(SessionFs(), GetFullPath(), confined) != 0) {
        TW_WARNING(kComponent, "Worker (%d): '%s' cannot be reached inside the session folder (%d)\n", GetId(),
                   GetFullPath().c_str(), errno);
        return -1;
    }
    if (FSStat(GetFullPath(), info, true) != 0) return -1;
    // Callers get the modification time only after SessionTime has converted it.
    info.mtime = SessionTime(info.mtime);
    return 0;
}

// Any non-zero code from setEventInfo is logged and collapsed to -1, so callers see just 0 or -1.
int Worker::UpdateDatabaseInfo(const DBFileInfo& info) {
    shared_pointer<FileEventDB> db = GetEventDatabase();
    if (!db) {
        TW_ERROR(kComponent, "UpdateDatabaseInfo: missing databasehandle\n");
        return -1;
    }
    int rc = db->setEventInfo(info);
    if (rc != 0) {
        TW_ERROR(kComponent, "UpdateDatabaseInfo: failed to update database, error code %d\n", rc);
        return -1;
    }
    return 0;
}

int Worker::CalculateMD4(const ustring& full_path, ustring& hash) {
    // The reader watches abort_flag, so a long read can be stopped from outside; any result other
    // than SUCCESS gives -1.
    auto read = [this](const ustring& path, ustring& out) {
        SimpleFileReader reader;
        reader.setAbortFlag(&abort_flag);
        reader.setFile(path);
        reader.setHashString(out);
        if (reader.readFile() != FileReader::SUCCESS) {
            TW_ERROR(kComponent, "CaculateMD4: Failed to calculate checksum for '%s'\n", path.c_str());
            return -1;
        }
        return 0;
    };
    // hash_memo decides whether read runs at all, and the hash and the return code come back
    // through it.
    return hash_memo.Hash(full_path, read, hash);
}

// Forwards to the free function with this worker's root entry and event queue, passing its code
// back unchanged.
int Worker::PushUploadEvent(const ustring& path, bool is_dir) {
    TW_DEBUG(kComponent, "PushUploadEvent: %s\n", path.c_str());
    return ::PushUploadEvent(context.root_entry, path, is_dir, Events());
}

int Worker::PushRemoveEvent(const ustring& path, bool is_dir) {
    TW_DEBUG(kComponent, "PushRemoveEvent: %s\n", path.c_str());
    return ::PushLocalRemoveEvent(context.root_entry, path, is_dir, Events());
}

int Worker::PushDownloadEvent(const ustring& path, bool is_dir) {
    return ::PushDownloadEvent(context.root_entry, path, is_dir, Events());
}

bool Worker::InWorkingDirectory(const ustring& path) const {
    // With no working directory set, no path counts as inside it.
    return !context.working_directory.empty() && PathLiesBelow(path, context.working_directory);
}

void Worker::ClearPObject(PObject& p) {
    // Only what a transfer made goes: the body of a whole-file upload is the
    // user's own file, and an answer may name any path at all.
    for (const char* member : {"file", "mac_attribute"}) {
        // Only the data of these two members is looked at, and an empty binary is skipped.
        const PObject::binary_type& data = p[member]["data"].asBinary();
        if (data.empty()) continue;
        if (InWorkingDirectory(data.path)) {
            worker_fs::Remove(SessionFs(), data.path);
        } else {
            TW_DEBUG(kComponent, "ClearPObject: '%s' is not a transfer file, kept\n", data.path.c_str());
        }
    }
    // The object is emptied whether or not any file was removed.
    p.clear();
}

void Worker::ClearCache() {
    ClearPObject(cached_response);
    ClearPObject(cached_request);
    // The sign file is removed only when one was named, and the name is cleared either way, so a
    // second call does nothing.
    if (!upload_sign_file.empty()) FSRemove(upload_sign_file, false);
    upload_sign_file.clear();
}

int Worker::EnsureWorkingDirectory() {
    LocalFileInfo info;
    if (worker_fs::Lstat(SessionFs(), GetWorkingDirectory(), info) != 0) {
        TW_ERROR(kComponent, "Worker (%d): cannot look at the working directory '%s' (%d)\n", GetId(),
                 GetWorkingDirectory().c_str(), errno);
        return -1;
    }
    // An existing folder passes, anything else at that path fails, and only a missing path is
    // created together with its parents.
    if (info.isExist && info.type == FT_DIR) return 0;
    if (info.isExist) {
        TW_ERROR(kComponent, "Worker (%d): '%s' is not a folder, nothing is received there\n", GetId(),
                 GetWorkingDirectory().c_str());
        return -1;
    }
    if (worker_fs::MakeDirectories(SessionFs(), GetWorkingDirectory()) != 0) {
        TW_ERROR(kComponent, "Worker (%d): cannot create the working directory '%s' (%d)\n", GetId(),
                 GetWorkingDirectory().c_str(), errno);
        return -1;
    }
    return 0;
}

int Worker::PassesFilterAndLock(const char* who, int filtered) {
    // Only a filter result of 1 passes; any other value, such as 0, is returned as is and the lock
    // is never checked.
    if (filtered != 1) {
        TW_WARNING(kComponent, "%s: File '%s' cannot pass filter testing '%d'.\n", who, GetPath().c_str(), filtered);
        return filtered;
    }
    // A file that passes the filter still fails with ERR_LOCKED_FILE if it is locked against
    // reading.
    return LockedAgainst(GENERIC_READ) ? ERR_LOCKED_FILE : 1;
}

bool Worker::LockedAgainst(int access) {
    if (!isFileLocked(GetFullPath(), access)) return false;
    TW_ERROR(kComponent, "Worker (%d): unable to handle locked/no permission file '%s'.\n", GetId(),
             GetFullPath().c_str());
    return true;
}
