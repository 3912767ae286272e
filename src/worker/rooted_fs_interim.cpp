// A plain stand-in for the root-confined file operations of fs/rooted_fs.h
// on a tree that does not build them yet: the same calls and results over
// the ordinary path-based operations. It refuses a link as the item of an
// open, Remove or SetModificationTime, but it does not confine links among
// the directories of a path. Goes when fs/rooted_fs.cpp is built.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/event_path.h"
#include "fs/rooted_fs.h"

namespace {

// Every path argument must pass the event-path check with the root "/" allowed. Callers that may
// not act on the root reject "/" on their own.
bool Valid(const ustring& path) {
    return IsValidEventPath(path, EventPathRoot::Allow);
}

}  // namespace

RootedFs::RootedFs(Resolver r) : resolver(r) {}

RootedFs::~RootedFs() {
    Close();
}

int RootedFs::Open(const ustring& root) {
    Close();
    // The root handle only marks the object as open. Every operation below builds a full path from
    // root_path instead of acting through root_fd.
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    root_fd = fd;
    root_path = root;
    return 0;
}

void RootedFs::Close() {
    if (root_fd >= 0) ::close(root_fd);
    root_fd = -1;
    root_path.clear();
}

int RootedFs::Lstat(const ustring& path, FILE_INFO& info) const {
    if (root_fd < 0) return errno = EBADF, -1;
    if (!Valid(path)) return errno = EINVAL, -1;
    // "/" maps to the root folder itself, and any other event path is appended to it. For example,
    // root "/data" and path "/a/b" give "/data/a/b".
    ustring full = path == "/" ? root_path : root_path + path;
    if (FSStat(full, info, false) != 0) return -1;
    // The result carries the event path, not the full path, and only when the entry exists.
    if (info.isExist) info.path = path;
    return 0;
}

int RootedFs::OpenFile(const ustring& path, int flags, mode_t mode, bool truncate) const {
    if (root_fd < 0) return errno = EBADF, -1;
    if (!Valid(path) || path == "/") return errno = EINVAL, -1;
    ustring full = root_path + path;
    // O_NOFOLLOW makes the open fail when the last component is a link. O_NONBLOCK keeps the open
    // of a FIFO from blocking before fstat can reject it.
    int fd = ::open(full.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st;
    // Only a regular file yields a descriptor. A directory, FIFO, device or socket is closed again
    // and reported as EINVAL.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return errno = EINVAL, -1;
    }
    if (truncate && ftruncate(fd, 0) != 0) {
        // The truncate error is saved because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return errno = err, -1;
    }
    int fl = fcntl(fd, F_GETFL);
    // Non-blocking mode is cleared so later reads and writes on the descriptor block normally. A
    // failing fcntl leaves the mode as it was.
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

int RootedFs::CreateFile(const ustring& path, mode_t mode) const {
    // O_EXCL makes creation fail when anything already exists at the path.
    return OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, mode, false);
}

int RootedFs::OpenForWrite(const ustring& path, bool truncate, mode_t mode) const {
    return OpenFile(path, O_WRONLY | O_CREAT, mode, truncate);
}

int RootedFs::OpenForRead(const ustring& path) const {
    return OpenFile(path, O_RDONLY, 0, false);
}

int RootedFs::MakeDirectories(const ustring& path, mode_t) const {
    if (root_fd < 0) return errno = EBADF, -1;
    if (!Valid(path)) return errno = EINVAL, -1;
    // The mode argument is ignored. The root counts as already made.
    if (path == "/") return 0;
    return FSMKDir(root_path + path, true) == 0 ? 0 : -1;
}

int RootedFs::RenameImpl(const ustring& from, const ustring& to, bool replace) const {
    if (root_fd < 0) return errno = EBADF, -1;
    if (!Valid(from) || !Valid(to) || from == "/" || to == "/") return errno = EINVAL, -1;
    ustring a = root_path + from;
    ustring b = root_path + to;
    int rc = replace ? FSRename(a, b, true) : FSRenameNoReplace(a, b);
    // A no-replace collision is the one failure reported as FS_ERR_TARGET_EXISTS with errno
    // EEXIST, so callers can tell it apart from the plain -1 of every other failure.
    if (rc == FS_ERR_TARGET_EXISTS && !replace) return errno = EEXIST, FS_ERR_TARGET_EXISTS;
    return rc == 0 ? 0 : -1;
}

int RootedFs::Rename(const ustring& from, const ustring& to) const {
    return RenameImpl(from, to, true);
}

int RootedFs::RenameNoReplace(const ustring& from, const ustring& to) const {
    return RenameImpl(from, to, false);
}

int RootedFs::Remove(const ustring& path) const {
    if (root_fd < 0) return errno = EBADF, -1;
    if (!Valid(path) || path == "/") return errno = EINVAL, -1;
    FILE_INFO info;
    ustring full = root_path + path;
    if (FSStat(full, info, false) != 0) return -1;
    // A missing item counts as removed and returns 0.
    if (!info.isExist) return 0;
    // A link is refused with ELOOP and is left in place.
    if (info.type == FT_SLINK) return errno = ELOOP, -1;
    if (info.type != FT_FILE && info.type != FT_DIR) return errno = EINVAL, -1;
    return FSRemove(full, false) == 0 ? 0 : -1;
}

int RootedFs::SetModificationTime(const ustring& path, uint32_t mtime) const {
    if (root_fd < 0) return errno = EBADF, -1;
    if (!Valid(path)) return errno = EINVAL, -1;
    ustring full = path == "/" ? root_path : root_path + path;
    FILE_INFO info;
    if (FSStat(full, info, false) != 0) return -1;
    // The root is allowed here. A missing item passes through to FSUTime, whose result decides.
    if (info.isExist && info.type == FT_SLINK) return errno = ELOOP, -1;
    return FSUTime(full, mtime, mtime) == 0 ? 0 : -1;
}
