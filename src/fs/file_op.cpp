/*
 * Implements the local file services of file_op.h on Linux system calls, always looking at links
 * themselves through lstat, O_NOFOLLOW or AT_SYMLINK_NOFOLLOW. Existence checks can confirm the
 * exact stored name, but list the directory only when its file system or the directory folds case.
 * Every rename holds the process-wide RenameLock, which RootedFs shares. A no-replace rename falls
 * back from renameat2 to link-and-unlink or to check-then-rename. On EXDEV a file or link is
 * copied beside the target under a fresh TmpNameGen name, synced, put in place and only then
 * removed at its source. Directory removal walks descriptors with openat and unlinkat, and
 * temporary files are created with O_EXCL.
 */
#include "fs/file_op.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/logger.h"
#include "fs/fs_detail.h"
#include "fs/rename_fallback.h"
#include "fs/tmp_name_gen.h"

namespace {

// Component tag passed to every log call in this file.
const char kComponent[] = "file_op_debug";

#ifndef EXFAT_SUPER_MAGIC
// Fallback definitions for headers that lack these names; LooksUpCaseless and IsMSDOS compare
// statfs f_type against them, and LooksUpCaseless tests the casefold flag from FS_IOC_GETFLAGS.
#define EXFAT_SUPER_MAGIC 0x2011BAB0
#endif
#ifndef NTFS_SB_MAGIC
#define NTFS_SB_MAGIC 0x5346544e
#endif
#ifndef NTFS3_SUPER_MAGIC
#define NTFS3_SUPER_MAGIC 0x7366746e
#endif
#ifndef CIFS_SUPER_MAGIC
#define CIFS_SUPER_MAGIC 0xFF534D42
#endif
#ifndef SMB2_SUPER_MAGIC
#define SMB2_SUPER_MAGIC 0xFE534D42
#endif
#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

// The directory part of `path` ("." for a bare name, "/" for "/name").
std::string DirName(const std::string& path) {
    // Examples: "a/b/c" gives "a/b", "name" gives "." and "/name" gives "/"; a trailing slash is
    // not stripped, so "a/b/" gives "a/b".
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Whether names in directory `dir` are looked up without regard to case.
bool LooksUpCaseless(const std::string& dir) {
    struct statfs sfs;
    // Whole volumes that ignore case are recognised by f_type; a failed statfs falls through to
    // the per-directory flag check below.
    if (statfs(dir.c_str(), &sfs) == 0) {
        switch (static_cast<unsigned long>(sfs.f_type)) {
            case MSDOS_SUPER_MAGIC:
            case EXFAT_SUPER_MAGIC:
            case NTFS_SB_MAGIC:
            case NTFS3_SUPER_MAGIC:
            case CIFS_SUPER_MAGIC:
            case SMB2_SUPER_MAGIC:
            case SMB_SUPER_MAGIC:
                return true;
            default:
                break;
        }
    }
    // ext4 and f2fs can fold case per directory.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // A failed open or FS_IOC_GETFLAGS, as on a file system without inode flags, counts as
    // case-sensitive.
    bool folded = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
    close(fd);
    return folded;
}

// Whether directory `dir` holds an entry named exactly `name`.
bool HasExactEntry(const std::string& dir, const std::string& name) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    // The names are compared byte for byte; an unreadable directory reports no entry, so
    // IsFileExist then reports the item as absent.
    while (struct dirent* e = readdir(d)) {
        if (name == e->d_name) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// stat follows links, so a link to a directory counts as a directory here.
bool IsDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int RemoveDirectoryRecursive(const std::string& path) {
    // Resolved against the current directory, so `path` may be relative or absolute; the directory
    // itself is removed after its contents.
    return fs_detail::RemoveDirectoryAt(AT_FDCWD, path.c_str());
}

int MapRenameError(int err) {
    // Every rename failure is logged; only ENAMETOOLONG gets a code of its own, and every other
    // error becomes -1.
    TW_ERROR(kComponent, "FSRename: error code %d\n", err);
    return err == ENAMETOOLONG ? FS_ERR_NAME_TOO_LONG : -1;
}

// Renames within one file system without ever replacing `to`; errno is set
// on failure (EEXIST for an existing target).
int RenameNoReplaceSameFs(const char* from, const char* to) {
    // Only the errors given by kernels or file systems that lack RENAME_NOREPLACE lead to the
    // fallback; EEXIST, EXDEV, ENOENT and the rest are returned as they are.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    return fs_detail::RenameNoReplaceByLink(from, to);
}

}  // namespace

namespace fs_detail {

std::mutex& RenameLock() {
    // A function-local static, so the mutex exists before its first use whatever the order of
    // static initialisation; RenameLocked and RootedFs::RenameImpl both hold it.
    static std::mutex lock;
    return lock;
}

int RenameNoReplaceByLinkAt(int from_dir, const char* from, int to_dir, const char* to) {
    // A hard link fails on an existing target just as RENAME_NOREPLACE does.
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link get linked or renamed itself, never its target.
    if (fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        // The hard link makes the target appear in one step and fails with EEXIST if something is
        // there; unlinking the source afterwards leaves exactly one name.
        if (linkat(from_dir, from, to_dir, to, 0) == 0) {
            if (unlinkat(from_dir, from, 0) == 0) return 0;
            int err = errno;
            // Drops the new link so that a failure leaves the tree as it was, and keeps the
            // unlink's errno for the caller.
            unlinkat(to_dir, to, 0);
            errno = err;
            return -1;
        }
        // These errors would fail a plain rename in the same way, so they are final; any other
        // link error falls through to check-then-rename.
        if (errno == EEXIST || errno == ENOENT || errno == ENAMETOOLONG || errno == EXDEV) return -1;
    }
    // Neither (a directory, or no hard links here): check, then rename. All
    // renames of this process hold the rename lock, so none can slip in.
    if (fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Reports what RENAME_NOREPLACE would report for an existing target.
        errno = EEXIST;
        return -1;
    }
    // Only a target that is clearly absent allows the rename; any other stat failure is returned
    // with its errno.
    if (errno != ENOENT) return -1;
    return renameat(from_dir, from, to_dir, to);
}

void FillFileInfo(FILE_INFO& info, const ustring& path, const struct stat& st) {
    // Shared by FSStat and RootedFs::Lstat; name, uid and gid are left untouched, and mtime keeps
    // whole seconds only, cut to 32 bits.
    info.isExist = true;
    info.path = path;
    info.type = FileTypeOfMode(st.st_mode);
    info.size = info.type == FT_DIR ? 0 : static_cast<uint64_t>(st.st_size);
    info.mtime = static_cast<uint32_t>(st.st_mtim.tv_sec);
}

int RemoveDirectoryAt(int parent_fd, const char* name) {
    // With O_NOFOLLOW a link named `name` fails to open, so its target's contents are never
    // removed.
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        int err = errno;
        if (fd >= 0) close(fd);
        TW_ERROR(kComponent, "RemoveDirectoryRecursive: error code %d\n", err);
        errno = err;
        return -1;
    }
    int result = 0;
    while (true) {
        errno = 0;
        struct dirent* e = readdir(d);
        if (!e) break;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        bool is_dir = e->d_type == DT_DIR;
        // When a file system leaves d_type unset, fstatat without following links decides, so a
        // link to a directory is unlinked rather than descended into.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            // The open descriptor serves as the parent, so nested directories are removed depth
            // first without building paths.
            RemoveDirectoryAt(fd, e->d_name);
        } else if (unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
            TW_ERROR(kComponent, "DeleteFile: error code %d\n", errno);
            result = -1;
        }
    }
    closedir(d);
    // The directory itself goes last, and this fails (ENOTEMPTY) if anything inside was left
    // behind.
    if (unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) {
        int err = errno;
        TW_ERROR(kComponent, "RemoveDirectory: error code %d\n", err);
        errno = err;
        return -1;
    }
    return result;
}

}  // namespace fs_detail

namespace {

bool WriteAll(int fd, const char* data, size_t len) {
    // write may take fewer bytes than asked, so this loops until all are written; EINTR retries,
    // and any other error stops the copy.
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool CopyContent(int in, int out) {
    // Copies in 64 KiB chunks until read returns 0 at the end of the file.
    char buf[65536];
    while (true) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!WriteAll(out, buf, static_cast<size_t>(n))) return false;
    }
}

void SyncDirectoryOf(const std::string& path) {
    // Fsyncing the directory makes the new entry itself durable, not only the file's data;
    // failures are ignored.
    int fd = open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Builds a copy of `from` (a file or a link) under a fresh name beside `to`
// and gives that name; errno is set on failure and nothing is left behind.
int CopyBeside(const std::string& from, const std::string& to, const struct stat& st, std::string& tmp) {
    std::string dir = DirName(to);
    // The fresh name lies in the target's directory, so the copy lands on the target's file system
    // and the final rename stays within it; EEXIST tries another name, up to 100 times.
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = TmpNameGen::getInstance().getTmpPath(dir.c_str()).str();
        if (S_ISLNK(st.st_mode)) {
            // A link's st_size is the length of its target; the extra byte leaves room, and the
            // buffer is then trimmed to the n bytes that readlink returned.
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            ssize_t n = readlink(from.c_str(), target.data(), target.size());
            if (n < 0) return -1;
            target.resize(static_cast<size_t>(n));
            if (symlink(target.c_str(), tmp.c_str()) == 0) return 0;
            if (errno == EEXIST) continue;
            return -1;
        }
        // O_EXCL never reuses an existing file, and the permission bits come from the original.
        int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
        if (out < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        bool ok = in >= 0 && CopyContent(in, out);
        if (ok) {
            // Both times are copied from the original; a failed futimens is ignored, but a failed
            // fsync fails the copy.
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            futimens(out, times);
            ok = fsync(out) == 0;
        }
        // errno is kept before the closes can overwrite it; a failing close after a good copy also
        // fails, because close can report a lost write.
        int err = errno;
        if (in >= 0) close(in);
        if (close(out) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (ok) return 0;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    // Every one of the 100 names tried was taken.
    errno = EEXIST;
    return -1;
}

// Moves `from` onto another file system: copy, sync, put in place, then
// remove the original.
int MoveAcrossFs(const std::string& from, const std::string& to, bool replace) {
    struct stat st;
    // lstat makes a link move as a link.
    if (lstat(from.c_str(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        errno = EXDEV;  // directories and special files do not move across file systems
        return -1;
    }
    std::string tmp;
    if (CopyBeside(from, to, st, tmp) != 0) return -1;
    // The copy and `to` share a directory, so this rename stays on one file system; without
    // `replace`, an existing target fails with EEXIST and the copy is removed.
    int placed = replace ? rename(tmp.c_str(), to.c_str()) : RenameNoReplaceSameFs(tmp.c_str(), to.c_str());
    if (placed != 0) {
        int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    SyncDirectoryOf(to);
    // The copy is already in place, so a failure to remove the original is only logged and the
    // move still returns 0, leaving the item at both paths.
    if (unlink(from.c_str()) != 0) {
        TW_WARNING(kComponent, "FSRename: copied '%s' to '%s' but cannot remove the original, error code %d\n",
                   from.c_str(), to.c_str(), errno);
    }
    return 0;
}

// The rename under the process-wide rename lock, which it takes itself.
// REQUIRES: RenameLock() not held by this thread.
int RenameLocked(const ustring& from, const ustring& to, bool replace) {
    // The lock is also held through any cross-device copy, so other renames in the process wait
    // until that copy ends.
    std::lock_guard<std::mutex> guard(fs_detail::RenameLock());
    int rc = replace ? rename(from.c_str(), to.c_str()) : RenameNoReplaceSameFs(from.c_str(), to.c_str());
    // EXDEV from either kind of rename switches to the copy-based move.
    if (rc != 0 && errno == EXDEV) rc = MoveAcrossFs(from.str(), to.str(), replace);
    if (rc == 0) return 0;
    int err = errno;
    // EEXIST becomes FS_ERR_TARGET_EXISTS only in no-replace mode; with replace it goes through
    // MapRenameError and gives -1.
    if (!replace && err == EEXIST) return FS_ERR_TARGET_EXISTS;
    return MapRenameError(err);
}

}  // namespace

FILE_TYPE FileTypeOfMode(mode_t mode) {
    if (S_ISREG(mode)) return FT_FILE;
    if (S_ISDIR(mode)) return FT_DIR;
    if (S_ISLNK(mode)) return FT_SLINK;
    if (S_ISFIFO(mode)) return FT_FIFO;
    if (S_ISSOCK(mode)) return FT_SOCK;
    return FT_DEV;  // character and block devices
}

bool IsFileExist(const ustring& path, bool do_case_check) {
    if (path.empty()) return false;
    struct stat st;
    // lstat reports a dangling link as existing; ENOENT and ENOTDIR simply mean absent and are not
    // logged.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) TW_ERROR(kComponent, "FindFirstFile: %d\n", errno);
        return false;
    }
    if (!do_case_check) return true;
    std::string p = path.str();
    size_t slash = p.find_last_of('/');
    // A path ending in "/" gives an empty last component and is reported as absent.
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    std::string dir = DirName(p);
    // In a case-sensitive directory the lstat above has already matched the exact bytes. In a
    // folding one, asking for "A.txt" when "a.txt" is stored passes lstat but fails HasExactEntry.
    if (!LooksUpCaseless(dir)) return true;  // the lookup itself matched the exact name
    return HasExactEntry(dir, name);
}

int FSStat(const ustring& path, FILE_INFO& info, bool do_case_check) {
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0) {
        // A path that cannot name anything does not exist; any other failure
        // (no permission on a parent, say) says nothing about the item and
        // must not pass for its absence.
        if (path.empty() || errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) {
            info.isExist = false;
            return 0;
        }
        TW_ERROR(kComponent, "FSStat: Failed on %s. Error code %d\n", path.c_str(), errno);
        return -1;
    }
    // A name stored under another case reports absence rather than an error; IsFileExist repeats
    // the lstat.
    if (do_case_check && !IsFileExist(path, true)) {
        info.isExist = false;
        return 0;
    }
    fs_detail::FillFileInfo(info, path, st);
    return 0;
}

int FSMKDir(const ustring& path, bool isCreateParent) {
    // FSMKDirP ignores the ownership and mode arguments passed here.
    if (isCreateParent) return FSMKDirP(path, nullptr, false, -1, -1, 0xFFFF);
    // An existing directory counts as success; an existing non-directory fails with EEXIST.
    if (mkdir(path.c_str(), 0777) == 0) return 0;
    int err = errno;
    if (err == EEXIST && IsDirectory(path.c_str())) return 0;
    TW_ERROR(kComponent, "FSMKDirP: error code %d\n", err);
    errno = err;
    return -1;
}

int FSMKDirP(const ustring& path, char** /*endptr*/, bool blForceCreate, int /*uid*/, int /*gid*/, mode_t /*mode*/) {
    if (path.empty()) return -1;
    const std::string p = path.str();
    // Every prefix that ends a component, the root itself excepted.
    int result = 0;
    // Example: "/a/b" checks "/a" and then "/a/b"; "a//b/" checks "a" and then "a//b", skipping
    // the empty component between the slashes.
    size_t start = 0;
    while (start < p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        if (end == start) {  // the root, or an empty component of "a//b"
            start = end + 1;
            continue;
        }
        // A component followed only by slashes is the last one, and that decides between EEXIST
        // and ENOTDIR below.
        bool last = p.find_first_not_of('/', end) == std::string::npos;
        std::string prefix = p.substr(0, end);
        start = end + 1;

        struct stat st;
        // stat follows links, so a link to a directory counts as an existing directory.
        if (stat(prefix.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                // `result` is reset for each component, so the return reflects the last component
                // handled.
                result = 0;
                continue;
            }
            if (!blForceCreate) {
                errno = last ? EEXIST : ENOTDIR;
                return -1;
            }
            // With blForceCreate the blocking non-directory is unlinked; if that fails, the whole
            // call fails.
            if (unlink(prefix.c_str()) != 0) {
                TW_DEBUG(kComponent, "FSMKDirP fail: %s\n", prefix.c_str());
                return -1;
            }
        }
        // EEXIST on a path that is now a directory means another creator got there first, which
        // counts as success.
        if (mkdir(prefix.c_str(), 0777) == 0 || (errno == EEXIST && IsDirectory(prefix.c_str()))) {
            TW_DEBUG(kComponent, "FSMKDirP: %s\n", prefix.c_str());
            result = 0;
        } else {
            TW_DEBUG(kComponent, "FSMKDirP fail: %s\n", prefix.c_str());
            result = -1;
        }
    }
    return result;
}

int FSRename(const ustring& from, const ustring& to, bool /*do_case_check*/) {
    // Always replaces the target; do_case_check is not consulted.
    return RenameLocked(from, to, true);
}

int FSRenameNoReplace(const ustring& from, const ustring& to) {
    return RenameLocked(from, to, false);
}

int FSRemove(const ustring& path, bool /*allowundo*/) {
    if (path.empty()) return -1;
    FILE_INFO info;
    // The case check makes an entry stored under another case count as absent, so nothing is
    // removed.
    if (FSStat(path, info, true) != 0) return -1;
    if (!info.isExist) return 0;
    if (info.type == FT_DIR) return RemoveDirectoryRecursive(path.str());
    if (info.type == FT_FILE) {
        // A file that vanished between the stat and the unlink counts as removed.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            TW_ERROR(kComponent, "FSRemove: failed on %s. error code %d\n", path.c_str(), errno);
            return -1;
        }
        return 0;
    }
    // A link, device, FIFO or socket is neither a file nor a directory, so it is refused.
    return -1;
}

int FSUTime(const ustring& path, long /*atime*/, long mtime) {
    struct timespec times[2];
    // UTIME_OMIT leaves the access time as it is; the nanoseconds are set to zero, so any
    // sub-second part of the mtime is lost.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(mtime);
    times[1].tv_nsec = 0;
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        TW_ERROR(kComponent, "FSUTime: error code %d\n", errno);
        return -1;
    }
    return 0;
}

bool isFileLocked(const ustring& path, int flag) {
    // Only these errors count as refusals; any other failure, ENOENT or ELOOP for instance,
    // reports the item as not locked.
    auto refused = [](int err) { return err == EACCES || err == EPERM || err == ETXTBSY || err == EROFS; };
    const bool want_read = (flag & GENERIC_READ) != 0;
    const bool want_write = (flag & GENERIC_WRITE) != 0;
    // Only a program being run can refuse writing beyond its permissions
    // (ETXTBSY), and only an open for writing tells. Nothing else is opened
    // for writing: closing such a descriptor is reported to watchers as a
    // write (IN_CLOSE_WRITE), which the change detector would take for an
    // edit of the file by its owner while the daemon is about to replace or
    // remove it.
    bool open_for_write = false;
    if (want_write) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return refused(errno);
            open_for_write = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
        }
    }
    if (want_read || open_for_write) {
        // Example: GENERIC_READ|GENERIC_WRITE on an executable opens O_RDWR; on a plain file it
        // opens only O_RDONLY, because faccessat has already checked the write.
        int mode = want_read && open_for_write ? O_RDWR : (open_for_write ? O_WRONLY : O_RDONLY);
        // O_NONBLOCK keeps the probe from waiting on a FIFO, and O_NOFOLLOW makes a link fail
        // instead of opening its target.
        int fd = open(path.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return refused(errno);
        close(fd);
    }
    if (flag & DELETE) {
        struct stat st;
        // A missing item is not locked.
        if (lstat(path.c_str(), &st) != 0) return false;
        // An immutable or append-only item can be neither renamed away nor
        // removed, whatever its folder allows.
        struct statx sx;
        // Masking with stx_attributes_mask ignores any attribute the file system does not report.
        if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
            (sx.stx_attributes & sx.stx_attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0)
            return true;
        std::string dir = DirName(path.str());
        // Removing or renaming an entry needs write and search permission on its folder.
        if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return refused(errno);
        // In a sticky directory only the owners may remove an entry.
        struct stat dst;
        // Root, the item's owner and the folder's owner may still remove the entry.
        if (stat(dir.c_str(), &dst) == 0 && (dst.st_mode & S_ISVTX) && geteuid() != 0 && geteuid() != st.st_uid &&
            geteuid() != dst.st_uid)
            return true;
    }
    return false;
}

int FSMktemp(const ustring& prefix, ustring& path) {
    TW_DEBUG(kComponent, "FSMktemp: prefix [%s], path[%s]\n", prefix.c_str(), path.c_str());
    // Up to 100 fresh names are tried; EEXIST means the name is taken, and an empty name from
    // TmpNameGen fails at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        ustring candidate = TmpNameGen::getInstance().getTmpPath(prefix);
        if (candidate.empty()) {
            TW_ERROR(kComponent, "FSMktemp failed.\n");
            return -1;
        }
        // O_EXCL makes the creation atomic, so the path returned is always a new empty file; its
        // 0666 mode is narrowed by the umask.
        int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            path = candidate;
            return 0;
        }
        if (errno != EEXIST) {
            TW_ERROR(kComponent, "FSMktemp: cannot create '%s', error code %d\n", candidate.c_str(), errno);
            return -1;
        }
    }
    TW_ERROR(kComponent, "FSMktemp failed.\n");
    return -1;
}

int FSCreateTempPath(const ustring& prefix, ustring& path) {
    // Only a name is produced; nothing is reserved on disk.
    path = TmpNameGen::getInstance().getTmpPath(prefix);
    return path.empty() ? -1 : 0;
}

bool IsMSDOS(const ustring& path) {
    if (path.empty()) {
        TW_ERROR(kComponent, "IsSupportLargeFile: Invalid path (%s)\n", path.c_str());
        return false;
    }
    struct statfs sfs;
    if (statfs(path.c_str(), &sfs) != 0) {
        TW_ERROR(kComponent, "GetVolumeInformation: Error code %d\n", errno);
        return false;
    }
    const char* fs_name = nullptr;
    // Only vfat/msdos and exFAT count; the NTFS and network file systems that LooksUpCaseless
    // recognises give false here.
    switch (static_cast<unsigned long>(sfs.f_type)) {
        case MSDOS_SUPER_MAGIC:
            fs_name = "vfat";
            break;
        case EXFAT_SUPER_MAGIC:
            fs_name = "exfat";
            break;
        default:
            return false;
    }
    TW_WARNING(kComponent, "Detect a non-NTFS platform (%s) for path '%s'.\n", fs_name, path.c_str());
    return true;
}
