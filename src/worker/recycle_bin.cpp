// The recycle bin's moves: see recycle_bin.h.
#include "worker/recycle_bin.h"

#include <cerrno>
#include <ctime>
#include <string_view>

#include "base/logger.h"
#include "base/working_directory.h"
#include "fs/file_op.h"
#include "fs/rooted_fs.h"
#include "store/file_event_db.h"
#include "store/filter_db.h"
#include "worker/conflict_name.h"
#include "worker/subtree_check.h"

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

int RecycleBin::TakeFile(const ustring& path, DBFileInfo& record) {
    return TakeRecorded(false, path, record, nullptr, ustring());
}

int RecycleBin::TakeFolder(const ustring& path, DBFileInfo& record, const SubtreeCheck& whole,
                           const ustring& computer) {
    return TakeRecorded(true, path, record, &whole, computer);
}

// The log lines name the worker's steps they serve: RenameRemoveFile for a
// file, RenameRemoveDirectory for a folder.
//
// A folder is checked again once it is in the bin (`whole`: the check the
// caller made before, its full path replaced by the moved folder's): an
// entry made inside it between that check and the move has no row and
// would be purged with it, so a folder that no longer holds only what is
// recorded goes back out (to a conflict name when its place was taken
// meanwhile) and the result is 1: nothing was recycled.
int RecycleBin::TakeRecorded(bool folder, const ustring& path, DBFileInfo& record, const SubtreeCheck* whole,
                             const ustring& computer) {
    const char* what = folder ? "RenameRemoveDirectory" : "RenameRemoveFile";
    if (!db_) {
        TW_ERROR(kComponent, "%s: missing databasehandle\n", what);
        return -1;
    }
    // The row is written only for a recorded item: without a record the
    // item would sit in the bin unrecorded, never reused nor purged.
    DBFileInfo current;
    if (db_->getEventInfo(path, current) != 1) {
        TW_ERROR(kComponent, "%s: no record of '%s', nothing is moved\n", what, path.c_str());
        return -1;
    }
    if (fs_.MakeDirectories(kRecycleBin, 0700) != 0) {
        TW_ERROR(kComponent, "%s: cannot create the recycle bin '%s%s', error code %d\n", what, fs_.Root().c_str(),
                 kRecycleBin, errno);
        return -1;
    }
    ustring name;
    if (MoveToFreshName(fs_, path, kRecycleBin, name) != 0) {
        const ustring target = fs_.Root() + kRecycleBin + name;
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
        moved.full_path = fs_.Root() + kRecycleBin + name;
        ustring why;
        const int synced = FolderFullySynced(moved, &why);
        if (synced != 1) {
            TW_WARNING(kComponent, "RenameRemoveDirectory: '%s' changed while it was recycled (%s), it stays\n",
                       path.c_str(), synced < 0 ? "the check did not finish" : why.c_str());
            if (MoveOutOfBin(fs_, name, path, computer) != 0) {
                TW_ERROR(kComponent, "RenameRemoveDirectory: cannot move '%s%s' back to '%s', error code %d\n",
                         kRecycleBin, name.c_str(), path.c_str(), errno);
                return -1;
            }
            return 1;
        }
    }
    const int dumped = folder ? db_->dumpDirToRecycleBin(name, path) : db_->dumpFileToRecycleBin(name, path);
    if (dumped != 0) {
        TW_ERROR(kComponent, "%s: failed to dumpDirToRecycleBin '%s'.\n", what, name.c_str());
        // Back where it was, so that the next attempt finds item and record.
        if (fs_.RenameNoReplace(ustring(kRecycleBin) + name, path) != 0) {
            TW_ERROR(kComponent, "%s: cannot move '%s%s' back to '%s', error code %d\n", what, kRecycleBin,
                     name.c_str(), path.c_str(), errno);
        }
        return -1;
    }
    record.Clear();
    if (filters_.rmLocalFilteredEventByPath(session_id_, path) != 0) {
        TW_ERROR(kComponent, "%s : failed to rmLocalFilteredEventByPath for session '%llu', path '%s' .\n", what,
                 static_cast<unsigned long long>(session_id_), path.c_str());
        return -1;
    }
    return 0;
}

int RecycleBin::TakeReceivedFile(const ustring& file, const ustring& root, uint64_t size, const ustring& hash,
                                 const ustring& mac_hash, const ustring& origin) {
    // `file` is a full path below the session folder (a received body in the
    // working directory).
    ustring from;
    const bool inside = BelowRoot(file, root, from);
    auto give_up = [&] {
        if (inside) fs_.Remove(from);
        return -1;
    };
    if (!db_) {
        TW_ERROR(kComponent, "moveFileToRecycleBin: missing databasehandle\n");
        return give_up();
    }
    if (!inside) {
        TW_ERROR(kComponent, "moveFileToRecycleBin: '%s' is not inside the session folder\n", file.c_str());
        return -1;
    }
    ustring name;
    if (fs_.MakeDirectories(kRecycleBin, 0700) != 0 || MoveToFreshName(fs_, from, kRecycleBin, name) != 0) {
        const ustring target = root + kRecycleBin + name;
        TW_ERROR(kComponent, "moveFileToRecycleBin: failed to move from '%s' to '%s'.\n", file.c_str(),
                 target.c_str());
        return give_up();
    }
    if (db_->addFileToRecycleBin(name, size, hash, mac_hash, origin) != 0) {
        TW_ERROR(kComponent, "moveFileToRecycleBin: failed to addFileToRecycleBin '%s'.\n", name.c_str());
        fs_.Remove(ustring(kRecycleBin) + name);
        return -1;
    }
    return 0;
}

int RecycleBin::DiscardFolder(const ustring& full_path, const ustring& root) {
    ustring from, name;
    if (!BelowRoot(full_path, root, from) || fs_.MakeDirectories(kWorkingDirectory, 0700) != 0 ||
        MoveToFreshName(fs_, from, kWorkingDirectory, name) != 0) {
        TW_ERROR(kComponent, "RemoveDirectory: failed to remove directory '%s'.\n", full_path.c_str());
        return -1;
    }
    fs_.Remove(ustring(kWorkingDirectory) + name);
    return 0;
}
