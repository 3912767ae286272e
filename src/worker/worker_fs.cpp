/*
 * Carries out the worker's file operations on full local paths by turning each path into one
 * relative to the session folder's root and handing it to RootedFs. A path that does not lie in
 * the folder is refused before any call, with -1 and errno EXDEV. The flush and permission helpers
 * open the file through RootedFs and then work on the descriptor with fsync, fstat or fchmod,
 * saving errno across close so the caller sees the error of the failing call. Snapshot keeps lstat
 * data together with the moment of the look, so two looks can be compared. The Plain variants open
 * paths outside any session folder directly.
 */
#include "worker/worker_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "fs/path_below.h"
#include "fs/rooted_fs.h"

namespace worker_fs {

namespace {

// Runs `op` with the event path of `full`, or fails with EXDEV.
template <typename Op>
int WithRelative(const RootedFs& fs, const ustring& full, Op op) {
    // An empty relative path is the only sign that `full` lies outside the root, because the root
    // itself maps to "/" and never to "".
    ustring rel = Relative(fs, full);
    if (rel.empty()) {
        errno = EXDEV;
        return -1;
    }
    return op(rel);
}

}  // namespace

// For example, root "/vol/s" with full "/vol/s/a/b" gives "/a/b", and full "/vol/s" gives "/".
// Root "/vol/s/" with full "/vol/s/a" leaves the rest "a", which becomes "/a". An empty root
// yields "" for every path, so every operation fails with EXDEV.
ustring Relative(const RootedFs& fs, const ustring& full) {
    const ustring& root = fs.Root();
    if (root.empty()) return ustring();
    if (full == root) return ustring("/");
    if (!PathLiesBelow(full, root)) return ustring();
    std::string_view rest = full.view().substr(root.view().size());
    // A root given with a trailing "/" leaves no "/" in front of the rest.
    if (rest.empty() || rest.front() != '/') return ustring("/") + ustring(std::string(rest));
    return ustring(std::string(rest));
}

int Lstat(const RootedFs& fs, const ustring& full, FILE_INFO& info) {
    int rc = WithRelative(fs, full, [&](const ustring& rel) { return fs.Lstat(rel, info); });
    // info.path is set to the caller's full path only when the call succeeded and the item exists.
    if (rc == 0 && info.isExist) info.path = full;
    return rc;
}

int Remove(const RootedFs& fs, const ustring& full) {
    return WithRelative(fs, full, [&](const ustring& rel) { return fs.Remove(rel); });
}

namespace {

enum class RenameKind { Replace, NoReplace, Exchange };

// Both paths must lie in the folder; if either does not, nothing is renamed and errno is EXDEV.
// Exchange breaks out of the switch to the final return.
int RenameWith(const RootedFs& fs, const ustring& from, const ustring& to, RenameKind kind) {
    ustring a = Relative(fs, from);
    ustring b = Relative(fs, to);
    if (a.empty() || b.empty()) {
        errno = EXDEV;
        return -1;
    }
    switch (kind) {
        case RenameKind::Replace:
            return fs.Rename(a, b);
        case RenameKind::NoReplace:
            return fs.RenameNoReplace(a, b);
        case RenameKind::Exchange:
            break;
    }
    return fs.Exchange(a, b);
}

}  // namespace

int Rename(const RootedFs& fs, const ustring& from, const ustring& to) {
    return RenameWith(fs, from, to, RenameKind::Replace);
}

int RenameNoReplace(const RootedFs& fs, const ustring& from, const ustring& to) {
    return RenameWith(fs, from, to, RenameKind::NoReplace);
}

int Exchange(const RootedFs& fs, const ustring& a, const ustring& b) {
    return RenameWith(fs, a, b, RenameKind::Exchange);
}

int MakeDirectories(const RootedFs& fs, const ustring& full) {
    return WithRelative(fs, full, [&](const ustring& rel) { return fs.MakeDirectories(rel); });
}

int SetModificationTime(const RootedFs& fs, const ustring& full, uint32_t mtime) {
    return WithRelative(fs, full, [&](const ustring& rel) { return fs.SetModificationTime(rel, mtime); });
}

namespace {

int OpenRegular(const RootedFs& fs, const ustring& full) {
    return WithRelative(fs, full, [&](const ustring& rel) { return fs.OpenForRead(rel); });
}

}  // namespace

// A failed open returns -1 with open's errno. Otherwise fsync's errno is saved across close, so
// close cannot overwrite it.
int SyncFile(const RootedFs& fs, const ustring& full) {
    int fd = OpenRegular(fs, full);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    errno = err;
    return rc == 0 ? 0 : -1;
}

namespace {

// This is a hint only: a negative descriptor from a failed open is ignored, and the
// sync_file_range result is dropped. With offset 0 and length 0, SYNC_FILE_RANGE_WRITE starts
// writeback of the whole file without waiting for it.
void StartWritebackOf(int fd) {
    if (fd < 0) return;
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    close(fd);
}

}  // namespace

void StartWriteback(const RootedFs& fs, const ustring& full) {
    StartWritebackOf(OpenRegular(fs, full));
}

void StartPlainWriteback(const ustring& full) {
    StartWritebackOf(open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Relative is used here only to refuse a path outside the folder; the directory itself is opened
// by its full path.
int SyncDirectory(const RootedFs& fs, const ustring& full) {
    if (Relative(fs, full).empty()) {
        errno = EXDEV;
        return -1;
    }
    // Only read and flushed, never written: opening it by its path is safe.
    int fd = open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    errno = err;
    return rc == 0 ? 0 : -1;
}

// Masking with 07777 leaves out the file-type bits before fchmod, and fchmod is skipped when
// nothing changes. For example, 0640 made executable becomes 0750, and 0755 made not executable
// becomes 0644.
int SetExecutable(const RootedFs& fs, const ustring& full, bool executable) {
    int fd = OpenRegular(fs, full);
    if (fd < 0) return -1;
    struct stat st;
    int rc = fstat(fd, &st);
    if (rc == 0) {
        mode_t mode = st.st_mode & 07777;
        mode_t wanted = mode & ~static_cast<mode_t>(S_IXUSR | S_IXGRP | S_IXOTH);
        if (executable) {
            if (mode & S_IRUSR) wanted |= S_IXUSR;
            if (mode & S_IRGRP) wanted |= S_IXGRP;
            if (mode & S_IROTH) wanted |= S_IXOTH;
        }
        if (wanted != mode) rc = fchmod(fd, wanted);
    }
    int err = errno;
    close(fd);
    errno = err;
    return rc == 0 ? 0 : -1;
}

// A missing source (ENOENT or ENOTDIR) counts as success. The target gets the source's bits masked
// by 0666 plus its own execute bits. For example, source 0600 and target 0755 give 0711; setuid,
// setgid and sticky bits are dropped.
int CopyPermissions(const RootedFs& fs, const ustring& from, const ustring& to) {
    // Only read, never changed: looking at it by its path is safe.
    struct stat from_st;
    if (lstat(from.c_str(), &from_st) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    if (!S_ISREG(from_st.st_mode)) return 0;
    int fd = OpenRegular(fs, to);
    if (fd < 0) return -1;
    struct stat st;
    int rc = fstat(fd, &st);
    if (rc == 0) {
        const mode_t exec = S_IXUSR | S_IXGRP | S_IXOTH;
        const mode_t wanted = (from_st.st_mode & 0666) | (st.st_mode & exec);
        if (wanted != (st.st_mode & 07777)) rc = fchmod(fd, wanted);
    }
    int err = errno;
    close(fd);
    errno = err;
    return rc == 0 ? 0 : -1;
}

// Returns 1 if any of the three execute bits is set. The descriptor is closed before fstat's
// result is checked, so -1 can come from open or fstat.
int IsExecutable(const RootedFs& fs, const ustring& full) {
    int fd = OpenRegular(fs, full);
    if (fd < 0) return -1;
    struct stat st;
    int rc = fstat(fd, &st);
    close(fd);
    if (rc != 0) return -1;
    return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ? 1 : 0;
}

bool Snapshot::operator==(const Snapshot& o) const {
    if (exists != o.exists) return false;
    if (!exists) return true;
    if (!(mode == o.mode && dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
          mtim.tv_nsec == o.mtim.tv_nsec && ctim.tv_sec == o.ctim.tv_sec && ctim.tv_nsec == o.ctim.tv_nsec))
        return false;
    // Times are converted to nanoseconds so they can be compared across the second boundary.
    auto nanos = [](const struct timespec& t) {
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    // The earlier of the two looks decides. With first at 100.0 s, a ctim of 99.9 s is equal,
    // 100.5 s or exactly 101.0 s is unequal, and 101.2 s is equal.
    const int64_t first = std::min(nanos(taken), nanos(o.taken));
    const int64_t changed = nanos(ctim);
    // A change stamped later than a second after the look is no change in
    // its tick but a clock that was set back; its stamps tell it apart.
    return changed < first || changed > first + 1000000000;
}

// The change time and the look time are left out, because a rename alters ctim.
bool Snapshot::SameItemUnwritten(const Snapshot& moved) const {
    if (exists != moved.exists) return false;
    if (!exists) return true;
    return mode == moved.mode && dev == moved.dev && ino == moved.ino && size == moved.size &&
           mtim.tv_sec == moved.mtim.tv_sec && mtim.tv_nsec == moved.mtim.tv_nsec;
}

int TakeSnapshot(const ustring& full, Snapshot& out) {
    // Reset first, so a missing item is a snapshot with exists false and zero fields; only taken
    // is filled in.
    out = Snapshot();
    // The coarse clock is the one the file system stamps times from.
    clock_gettime(CLOCK_REALTIME_COARSE, &out.taken);
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
        // Any other lstat error returns -1 with lstat's errno.
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        return -1;
    }
    out.exists = true;
    out.mode = st.st_mode;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.size = st.st_size;
    out.mtim = st.st_mtim;
    out.ctim = st.st_ctim;
    return 0;
}

int SyncPlainFile(const ustring& full) {
    // O_NOFOLLOW makes a symbolic link at the final component fail the open instead of being
    // followed.
    int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    errno = err;
    return rc == 0 ? 0 : -1;
}

}  // namespace worker_fs
