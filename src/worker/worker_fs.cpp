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
    ustring rel = Relative(fs, full);
    if (rel.empty()) {
        errno = EXDEV;
        return -1;
    }
    return op(rel);
}

}  // namespace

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
    if (rc == 0 && info.isExist) info.path = full;
    return rc;
}

int Remove(const RootedFs& fs, const ustring& full) {
    return WithRelative(fs, full, [&](const ustring& rel) { return fs.Remove(rel); });
}

namespace {

int RenameWith(const RootedFs& fs, const ustring& from, const ustring& to, bool replace) {
    ustring a = Relative(fs, from);
    ustring b = Relative(fs, to);
    if (a.empty() || b.empty()) {
        errno = EXDEV;
        return -1;
    }
    return replace ? fs.Rename(a, b) : fs.RenameNoReplace(a, b);
}

}  // namespace

int Rename(const RootedFs& fs, const ustring& from, const ustring& to) {
    return RenameWith(fs, from, to, true);
}

int RenameNoReplace(const RootedFs& fs, const ustring& from, const ustring& to) {
    return RenameWith(fs, from, to, false);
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

int SyncFile(const RootedFs& fs, const ustring& full) {
    int fd = OpenRegular(fs, full);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    errno = err;
    return rc == 0 ? 0 : -1;
}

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
    auto nanos = [](const struct timespec& t) {
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    const int64_t first = std::min(nanos(taken), nanos(o.taken));
    const int64_t changed = nanos(ctim);
    // A change stamped later than a second after the look is no change in
    // its tick but a clock that was set back; its stamps tell it apart.
    return changed < first || changed > first + 1000000000;
}

int TakeSnapshot(const ustring& full, Snapshot& out) {
    out = Snapshot();
    // The coarse clock is the one the file system stamps times from.
    clock_gettime(CLOCK_REALTIME_COARSE, &out.taken);
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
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
    int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    errno = err;
    return rc == 0 ? 0 : -1;
}

}  // namespace worker_fs
