// Replacing a local file with a prepared new version (DownloadHandler, see
// download_handler.h), and what becomes of the version it replaces.
//
// The new file is swapped with the local entry in one step (a rename with
// exchange): the name never lacks an entry and never names a third one, so
// a user's write cannot fall between the last look at the entry and the
// replacement and be lost. Such a write is instead found on what the swap
// took out, which is kept under a conflict name beside the path and then
// uploaded as a new file. "What the look saw" is the same inode, kind, size
// and modification time to the nanosecond; a time within the last seconds
// proves nothing (a write in the same clock tick keeps it), and there the
// content is hashed. What the last look saw goes to the recycle bin
// with a row when it is the recorded version (so that a later download of
// that content can take it back), or is removed when it is not (the
// conflict check found it to be the server's content already).
//
// Crash order: the swap, then the disposal of what it took out, then the
// caller's "placed". A kill between the swap and the disposal leaves the
// new version at the path, which the replayed event recognises, and the
// taken-out entry under a working-directory name.
#include <cerrno>
#include <ctime>

#include "base/logger.h"
#include "fs/file_op.h"
#include "fs/rooted_fs.h"
#include "net/error_codes.h"
#include "worker/conflict_name.h"
#include "worker/download_handler.h"
#include "worker/worker_fs.h"

namespace {

const char kComponent[] = "worker_debug";
constexpr int kNameAttempts = 16;

// Whether a failed swap means the file system cannot swap at all.
bool SwapUnsupported(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

}  // namespace

int DownloadHandler::ReplaceLocalFile(const ustring& new_file, const worker_fs::Snapshot& seen, const ustring& new_hash,
                                      bool& placed) {
    placed = false;
    RootedFs& fs = ctx_.fs;
    const ustring& target = GetFullPath();
    if (!seen.exists) {
        int rc = worker_fs::RenameNoReplace(fs, new_file, target);
        placed = rc == 0;
        return rc;
    }
    int rc = worker_fs::Exchange(fs, new_file, target);
    if (rc != 0) {
        const int err = errno;
        if (err == ENOENT) {
            // The local entry went after the look: there is nothing to keep.
            rc = worker_fs::RenameNoReplace(fs, new_file, target);
        } else if (SwapUnsupported(err)) {
            TW_INFO(kComponent, "ReplaceLocalFile: '%s' cannot be swapped here (%d), renamed over\n", target.c_str(),
                    err);
            rc = worker_fs::Rename(fs, new_file, target);
        } else {
            errno = err;
        }
        placed = rc == 0;
        return rc;
    }
    placed = true;
    // `new_file` now names what stood at the path.
    return SetAsideReplaced(new_file, seen, new_hash);
}

DownloadHandler::Replaced DownloadHandler::ReplacedContent(const ustring& replaced, const worker_fs::Snapshot& seen,
                                                           const ustring& new_hash) {
    const DBFileInfo& record = ctx_.record;
    const bool recorded_file = record.syncID != 0 && record.IsFile();
    // A write in the same clock tick as the one the look saw leaves the same
    // time behind (a tick is up to two seconds on FAT): a time that close to
    // the look, or later, is no proof, and the content decides.
    if (seen.mtim.tv_sec + 2 >= seen.taken.tv_sec) {
        ustring hash;
        if (services_.CalculateMD4(replaced, hash) != 0) return Replaced::Other;
        if (recorded_file && hash == record.fileCheckSum) return Replaced::Recorded;
        return hash == new_hash ? Replaced::Synced : Replaced::Other;
    }
    // The conflict check passed this very item: it is the recorded version
    // (under the recorded time, or another), or the server's new one.
    LocalFileInfo info;
    if (worker_fs::Lstat(ctx_.fs, replaced, info) != 0 || !info.isExist) return Replaced::Other;
    info.mtime = services_.SessionTime(info.mtime);
    return recorded_file && !services_.LocallyModified(info, record, ustring()) ? Replaced::Recorded : Replaced::Synced;
}

int DownloadHandler::SetAsideReplaced(const ustring& replaced, const worker_fs::Snapshot& seen,
                                      const ustring& new_hash) {
    RootedFs& fs = ctx_.fs;
    worker_fs::Snapshot out;
    if (worker_fs::TakeSnapshot(replaced, out) != 0) {
        TW_ERROR(kComponent, "ReplaceLocalFile: cannot look at the replaced '%s' (now '%s')\n", GetFullPath().c_str(),
                 replaced.c_str());
        return KeepInWorkingDirectory(replaced);
    }
    if (!out.exists) return 0;
    if (S_ISREG(out.mode) && seen.SameItemUnwritten(out)) {
        switch (ReplacedContent(replaced, seen, new_hash)) {
            case Replaced::Recorded: {
                const DBFileInfo& record = ctx_.record;
                if (services_.moveFileToRecycleBin(replaced, record.fileSize, record.fileCheckSum, record.macHash) != 0)
                    TW_WARNING(kComponent, "ReplaceLocalFile: the replaced version of '%s' is not recycled\n",
                               GetPath().c_str());
                return 0;
            }
            case Replaced::Synced:
                if (worker_fs::Remove(fs, replaced) == 0) return 0;
                TW_WARNING(kComponent, "ReplaceLocalFile: cannot remove the replaced '%s'\n", replaced.c_str());
                return KeepInWorkingDirectory(replaced);
            case Replaced::Other:
                break;
        }
    }
    // Written, replaced or turned into something else after the look: the
    // user's, kept beside the path.
    TW_WARNING(kComponent, "ReplaceLocalFile: '%s' changed just before it was replaced, kept aside\n",
               GetFullPath().c_str());
    const ustring from = worker_fs::Relative(fs, replaced);
    if (!from.empty() && ConflictRenameFrom(fs, from, GetPath(), GetConnectionInfo().computer_name,
                                            conflict::kConflict, time(nullptr)) == 0)
        return 0;
    return KeepInWorkingDirectory(replaced);
}

int DownloadHandler::KeepInWorkingDirectory(const ustring& replaced) {
    // The name `replaced` is one the transfer removes when it ends: the
    // entry moves to a name nothing removes.
    RootedFs& fs = ctx_.fs;
    const ustring from = worker_fs::Relative(fs, replaced);
    const ustring folder = worker_fs::Relative(fs, GetWorkingDirectory());
    int rc = FS_ERR_TARGET_EXISTS;
    ustring name;
    for (int attempt = 0; attempt < kNameAttempts && rc == FS_ERR_TARGET_EXISTS && !from.empty() && !folder.empty();
         ++attempt) {
        if (FSCreateTempPath("", name) != 0) break;
        rc = fs.RenameNoReplace(from, folder + "/kept-" + name.str().substr(1));
    }
    if (rc == 0) {
        TW_ERROR(kComponent, "ReplaceLocalFile: what stood at '%s' is kept at '%s/kept-%s'\n", GetFullPath().c_str(),
                 GetWorkingDirectory().c_str(), name.str().substr(1).c_str());
    } else {
        TW_CRIT(kComponent, "ReplaceLocalFile: what stood at '%s' is left at '%s'\n", GetFullPath().c_str(),
                replaced.c_str());
    }
    return ERR_SYS;
}
