// The conflict handler: see conflict_handler.h. Names are made in
// conflict_name.cpp; every change under the session folder goes through its
// RootedFs.
#include <ctime>

#include "base/logger.h"
#include "filter/force_hash_check_list_cpp.h"
#include "fs/rooted_fs.h"
#include "net/error_codes.h"
#include "store/file_event_db.h"
#include "worker/conflict_handler.h"
#include "worker/conflict_name.h"
#include "worker/subtree_check.h"

namespace {

const char kComponent[] = "worker_debug";

// "/a/b.txt" gives "b.txt"; a path with no slash comes back whole.
ustring BaseNameOf(const ustring& path) {
    const std::string p = path.str();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? path : ustring(p.substr(slash + 1));
}

}  // namespace

// Checks run in a fixed order: a kind change, then size and time, then a hash the caller supplied,
// then the force-hash list, and only last a fresh read of the content. A missing, link or special
// entry counts as unmodified.
bool ConflictHandler::LocallyModified(const LocalFileInfo& cur, const DBFileInfo& base, const ustring& cur_hash) {
    const char* path = ctx_.path().c_str();
    if (cur.isExist && cur.type == FT_DIR) {
        if (base.IsDir()) return false;
        TW_DEBUG(kComponent, "ModificationCheck: '%s' appears as FILE in database, but now it is a directory\n", path);
        return true;
    }
    if (base.IsDir()) {
        TW_DEBUG(kComponent, "ModificationCheck: '%s' appears as DIR in database, but now it is a file\n", path);
        return true;
    }
    // Reached only when the record is a file, so a missing or non-regular entry does not count as
    // a change.
    if (!cur.isExist || cur.type != FT_FILE) return false;
    if (cur.size != base.fileSize || cur.mtime != base.fileModTime) {
        TW_DEBUG(kComponent, "ModificationCheck: '%s' is modified (size and mtime not match)\n", path);
        return true;
    }
    // An empty cur_hash means the caller computed none, and this comparison is skipped.
    if (!cur_hash.empty() && cur_hash != base.fileCheckSum) {
        TW_DEBUG(kComponent, "ModificationCheck: '%s' is modified (hash does not match)\n", path);
        return true;
    }
    // The -1 returned for the root or an empty path is not >= 1, so it is not treated as forced.
    if (TestForceHash() >= 1) {
        TW_DEBUG(kComponent, "ModificationCheck: '%s' is modified (force hash check needed)\n", path);
        return true;
    }
    if (cur_hash.empty() && !TimeVouchesForContent(base.fileModTime, base.verifiedTime)) {
        // Written in the second its content was recorded (or at an unknown
        // moment): a rewrite of the same size would have left size and time
        // as they are, so the content decides.
        const uint32_t read_at = static_cast<uint32_t>(time(nullptr));
        ustring hash;
        // A file that cannot be read is counted as modified, never as unchanged.
        if (services_.CalculateMD4(ctx_.full_path, hash) != 0) {
            TW_WARNING(kComponent, "ModificationCheck: '%s' cannot be read to compare its content\n", path);
            return true;
        }
        if (hash != base.fileCheckSum) {
            TW_DEBUG(kComponent, "ModificationCheck: '%s' is modified (hash does not match)\n", path);
            return true;
        }
        // The stamp is taken before the read starts, so it never claims a moment later than the
        // content that was hashed; a null pointer stores nothing.
        if (ctx_.content_verified_at) *ctx_.content_verified_at = read_at;
    }
    return false;
}

// -1 for an empty path or "/", 0 with no list, otherwise the list's answer for the base name
// alone.
int ConflictHandler::TestForceHash() {
    const ustring& path = ctx_.path();
    if (path.empty() || path == "/") return -1;
    shared_pointer<ForceHashCheckListCpp> list = ctx_.session.force_hash_check_list;
    if (!list) return 0;
    return list->OneIfForced(BaseNameOf(path));
}

// 0 when the local entry is unchanged, 1 for a conflict, 2 when the change needs no resolution, 3
// when the recorded entry vanished, ERR_SYS when hashing fails.
int ConflictHandler::TestDownloadConflict(const LocalFileInfo& local, const DBFileInfo& base, const PObject& response) {
    const bool server_dir = response["is_dir"].asBool();
    const uint64_t server_size = response["file"]["size"].asUInt64();
    const ustring server_hash = response["file"]["hash"].asString();
    const bool local_dir = local.isExist && local.type == FT_DIR;
    const bool local_file = local.isExist && !local_dir;
    bool modified = false;
    bool verdict = false;  // go to the verdict instead of the content check

    // A nonzero syncID means a record exists; without one, a missing local entry is no change and
    // a present one goes straight to the verdict.
    if (base.syncID != 0) {
        if (!local.isExist) {
            TW_DEBUG(kComponent, "CheckBasisFile: Basis file vanished.\n");
            return 3;
        }
        if (local_dir && base.IsDir()) {
            TW_DEBUG(kComponent, "CheckBasisFile: Basis file is unchanged (dir)\n");
        } else if (local_dir) {
            TW_DEBUG(kComponent, "CheckBasisFile: Basis file appears as FILE in database, but now it is a directory\n");
            verdict = true;
        } else if (base.IsDir()) {
            TW_DEBUG(kComponent, "CheckBasisFile: Basis appears as DIR in database, but now it is a file\n");
            verdict = true;
        } else if (local.size != base.fileSize) {
            TW_DEBUG(kComponent, "CheckBasisFile: Basis file is modified (size not match) \n");
            verdict = true;
        }
    } else if (!local.isExist) {
        TW_DEBUG(kComponent, "CheckBasisFile: Basis is not changed (vanish).\n");
    } else {
        TW_DEBUG(kComponent, "CheckBasisFile: Basis does not appear in database.\n");
        verdict = true;
    }

    // A local folder gives 2 against a server folder and 1 otherwise; a file against a server
    // folder or of another size gives 1. Only a same-size file reaches the content check, already
    // counted as changed.
    if (verdict) {
        if (local_dir) return server_dir ? 2 : 1;
        if (server_dir || server_size != local.size) return 1;
        modified = true;
    }

    // Content check.
    bool changed = modified;
    ustring local_hash;
    if (local_file) {
        // local_file also covers links and special files, since it only excludes folders.
        if (local.type != FT_FILE) {
            changed = true;  // a link or special file is never the recorded content
        } else {
            if (services_.CalculateMD4(ctx_.full_path, local_hash) != 0) {
                TW_ERROR(kComponent, "CheckBasisFile: Failed to calculate checksum for basis file\n");
                return ERR_SYS;
            }
            // The hash is compared with the record only when one exists; without a record, changed
            // is already true from the verdict.
            if (base.syncID != 0 && local_hash != base.fileCheckSum) {
                TW_DEBUG(kComponent, "CheckBasisFile: Basis file is locally modified\n");
                changed = true;
            }
        }
    }
    if (!changed) return 0;

    // The local entry has changed.
    if (local_dir && server_dir) {
        TW_DEBUG(kComponent, "CheckBasisFile: Basis is now directory, ignore modification.\n");
        return 2;
    }
    // Example: no record, local file of 10 bytes, server file of 10 bytes: the verdict marks it
    // changed, and it returns 2 only if the local hash equals the server's hash.
    if (local_file && local.type == FT_FILE && !server_dir && local_hash == server_hash) {
        TW_DEBUG(kComponent, "CheckBasisFile: Basis file is the same as the remote file, we are done.\n");
        return 2;
    }
    return 1;
}

int ConflictHandler::HandleDownloadConflict(const PObject& response) {
    LocalFileInfo local;
    if (services_.GetFilesystemInfo(local) != 0) return ERR_SYS;
    // Nothing on disk: the download goes ahead with nothing to resolve.
    if (!local.isExist) return 0;
    const ustring& computer = ctx_.connection.computer_name;

    // A link or special file is never downloaded over, nor taken for the
    // recorded content: it moves aside and keeps what it is.
    if (local.type != FT_FILE && local.type != FT_DIR) {
        TW_DEBUG(kComponent, "HandleDownloadConflict: '%s' is neither file nor folder, moved aside\n",
                 ctx_.path().c_str());
        return ConflictRename(ctx_.fs, ctx_.path(), computer, conflict::kConflict, time(nullptr)) == 0 ? 0 : ERR_SYS;
    }

    DBFileInfo base = ctx_.record;
    int result = services_.TestDownloadConflict(local, base, response);
    // A negative result is passed to the caller unchanged.
    if (result < 0) return result;
    if (result == 1) {
        TW_DEBUG(kComponent, "HandleDownloadConflict: conflict occurs, resolve conflict first\n");
        return ConflictRename(ctx_.fs, ctx_.path(), computer, conflict::kConflict, time(nullptr)) == 0 ? 0 : ERR_SYS;
    }
    if (result == 2 || result == 3) {
        TW_DEBUG(kComponent, "HandleDownloadConflict: no conflict, keep going\n");
        return 0;
    }

    const bool server_dir = response["is_dir"].asBool();
    const bool local_dir = local.type == FT_DIR;
    // Result 0 with matching kinds: the unchanged local entry is simply overwritten by the
    // download.
    if (server_dir == local_dir) return 0;
    TW_DEBUG(kComponent, "HandleDownloadConflict: no conflict with type jump\n");
    // An unchanged local file stands where the server has a folder.
    if (!local_dir) {
        // The recorded, unchanged file goes to the recycle bin with its record.
        if (services_.RenameRemoveFile() != 0) {
            TW_ERROR(kComponent, "DownloadRemote: type jump, but can not remove basis.\n");
            return ERR_SYS;
        }
        return 0;
    }
    // A folder leaves whole only when it holds nothing the server lacks;
    // otherwise it moves aside as a conflict copy and is uploaded as new.
    const SubtreeCheck check = SubtreeCheck::Of(ctx_.session, ctx_.full_path, ctx_.path(), ctx_.abort_flag);
    ustring why;
    // Negative means the check failed, 1 means the whole folder is synced, anything else keeps it
    // as a conflict copy.
    int synced = FolderFullySynced(check, &why);
    if (synced < 0) return ERR_INT;
    if (synced == 1) {
        const int recycled = services_.RenameRemoveDirectory();
        // A positive value means the folder changed during removal; ERR_INT makes a later attempt
        // check it again.
        if (recycled > 0) return ERR_INT;  // changed meanwhile: the next attempt sees how
        if (recycled != 0) {
            TW_ERROR(kComponent, "RemoveDirectory: Failed to remove '%s'\n", ctx_.full_path.c_str());
            return ERR_SYS;
        }
        return 0;
    }
    TW_DEBUG(kComponent, "HandleDownloadConflict: '%s' is kept as a conflict copy: %s\n", ctx_.path().c_str(),
             why.c_str());
    if (ConflictRename(ctx_.fs, ctx_.path(), computer, conflict::kConflict, time(nullptr)) != 0) return ERR_SYS;
    // The path no longer holds the recorded item, so its record is removed along with the rename.
    return services_.RemoveDatabaseInfo() == 0 ? 0 : ERR_SYS;
}

// Only the last character is checked: 0 after a rename, ERR_SYS when the rename fails, 1 for a
// name without conflict or an empty one.
int ConflictHandler::TestBaseNameConflict(const ustring& base_name) {
    if (base_name.empty()) return 1;
    const char last = base_name[base_name.length() - 1];
    const ustring& computer = ctx_.connection.computer_name;
    // A trailing space wins over a trailing dot: "a. " goes here, "a ." goes to the dot branch.
    if (last == ' ') {
        TW_WARNING(kComponent, "TestBaseNameConflict : WhiteSpaceConflict '%s'.\n", ctx_.path().c_str());
        return WhiteSpaceConflictRename(ctx_.fs, ctx_.path(), base_name, computer, time(nullptr)) == 0 ? 0 : ERR_SYS;
    }
    if (last == '.') {
        TW_WARNING(kComponent, "TestBaseNameConflict : TailCharacterConflict '%s'.\n", ctx_.path().c_str());
        return ConflictRename(ctx_.fs, ctx_.path(), computer, conflict::kTailCharacterConflict, time(nullptr)) == 0
                   ? 0
                   : ERR_SYS;
    }
    return 1;
}
