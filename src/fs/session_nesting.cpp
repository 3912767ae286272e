/*
 * Decides whether a session folder would nest with a running session by probing flock locks on
 * working directories on disk. FolderLock::Acquire takes the exclusive lock a running session
 * keeps, retrying briefly while a probe's shared lock is in the way. InUse probes with a
 * non-blocking shared lock and drops it at once. FindRunningSession checks the folder's own
 * working directory when asked, then each parent up to "/", then the sub-folders through
 * FindBelow, returning the first running session met in that order; Describe turns the result into
 * a message. Folders are opened with O_NOFOLLOW, so a link as the last component is never entered
 * or probed.
 */
#include "fs/session_nesting.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/working_directory.h"

namespace session_nesting {

namespace {

// Fails when the last component is a symbolic link or not a directory, so callers treat a link to
// a folder like a missing folder; links in earlier components of the path are still followed.
int OpenFolder(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Avoids a doubled slash at the root: Join("/", "x") is "/x", Join("/a", "x") is "/a/x".
std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// ParentOf("/a/b") is "/a"; ParentOf("/a") and a path without any slash give "/". A trailing slash
// counts as a component: "/a/" gives "/a".
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Whether `working_dir` is a running session's, unless skipped.
bool Running(const std::string& working_dir, const std::set<std::string>& skip) {
    // The skip set is checked first, so a skipped working directory is never opened or probed.
    return skip.count(working_dir) == 0 && InUse(working_dir);
}

// The type from readdir is used when the file system supplies it; only DT_UNKNOWN costs an
// fstatat, done without following, so a link to a folder never counts as a folder.
bool IsFolderEntry(int dir_fd, const struct dirent* e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN) return false;
    struct stat st;
    return fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The first running session's folder strictly below `folder`, or "" (its
// working directory in `working_dir`). Folders that cannot be listed are
// passed over: a session there could not be seen by anyone else either.
std::string FindBelow(const std::string& folder, const std::set<std::string>& skip, std::string& working_dir) {
    // A stack of folders still to list, so the walk is depth-first: the last path pushed is listed
    // next. The starting folder is listed too, but its own working directory is passed over there,
    // since that is the SAME case the caller handles.
    std::vector<std::string> pending = {folder};
    while (!pending.empty()) {
        const std::string current = pending.back();
        pending.pop_back();
        int fd = OpenFolder(current);
        if (fd < 0) continue;
        // On success the DIR owns fd and closedir closes it; only on failure must fd be closed
        // here.
        DIR* dir = fdopendir(fd);
        if (!dir) {
            close(fd);
            continue;
        }
        std::string found;
        while (const struct dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            // Entries that are not folders, links included, are neither descended into nor taken
            // as working directories.
            if (name == "." || name == ".." || !IsFolderEntry(dirfd(dir), e)) continue;
            const std::string path = Join(current, name);
            // A working directory is never pushed for listing, whether or not its session runs.
            if (name == kWorkingDirectoryName) {
                // A session's own working directory holds nothing of the user's.
                if (current != folder && Running(path, skip)) {
                    // The folder that holds the working directory is the other session's folder.
                    // Breaking out of the listing, rather than returning, lets closedir run first.
                    found = current;
                    working_dir = path;
                    break;
                }
                continue;
            }
            pending.push_back(path);
        }
        closedir(dir);
        if (!found.empty()) return found;
    }
    return "";
}

}  // namespace

// Drops any lock this object already holds, then tries up to 101 times, 10 ms apart (about a
// second in all), as long as the failure is EWOULDBLOCK; any other flock error ends the attempts
// at once.
int FolderLock::Acquire(const std::string& working_dir) {
    Release();
    int fd = OpenFolder(working_dir);
    if (fd < 0) return -1;
    for (int attempt = 0;; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return 0;
        }
        if (errno != EWOULDBLOCK || attempt >= 100) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // errno is saved across close, which may change it, because callers read it after -1.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
}

void FolderLock::Release() {
    if (fd_ < 0) return;
    close(fd_);  // closing the only descriptor of the description drops the lock
    fd_ = -1;
}

// EWOULDBLOCK on the shared probe means some descriptor holds the exclusive lock. A working
// directory that is missing, cannot be opened or fails flock for another reason counts as not in
// use.
bool InUse(const std::string& working_dir) {
    int fd = OpenFolder(working_dir);
    if (fd < 0) return false;
    bool held = false;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        held = errno == EWOULDBLOCK;
    } else {
        // The shared lock is dropped at once; an Acquire that meets it meanwhile sees EWOULDBLOCK
        // and retries.
        flock(fd, LOCK_UN);
    }
    close(fd);
    return held;
}

// The order of checks decides which relation is reported when several sessions qualify: SAME, then
// the nearest running parent (INSIDE), then the first folder met below (HOLDS). An empty or
// relative folder gives NONE without touching the disk.
Nesting FindRunningSession(const std::string& folder, bool include_self, const std::set<std::string>& skip) {
    Nesting found;
    if (folder.empty() || folder[0] != '/') return found;
    if (include_self && Running(Join(folder, kWorkingDirectoryName), skip)) {
        found.relation = Nesting::SAME;
        found.other_folder = folder;
        found.working_dir = Join(folder, kWorkingDirectoryName);
        return found;
    }
    // Climbs one level per round: for "/a/b" it probes the working directory in "/a", then the one
    // in "/"; for "/" itself the loop does not run.
    for (std::string above = folder; above != "/";) {
        above = ParentOf(above);
        const std::string working_dir = Join(above, kWorkingDirectoryName);
        if (Running(working_dir, skip)) {
            found.relation = Nesting::INSIDE;
            found.other_folder = above;
            found.working_dir = working_dir;
            return found;
        }
    }
    std::string working_dir;
    const std::string below = FindBelow(folder, skip, working_dir);
    if (!below.empty()) {
        found.relation = Nesting::HOLDS;
        found.other_folder = below;
        found.working_dir = working_dir;
    }
    return found;
}

// Every message ends with the same note naming the working directory whose lock was found held;
// the final return covers a relation value outside the enumerators.
std::string Describe(const std::string& folder, const Nesting& found, const std::string& whose) {
    const std::string in_use = " (its working directory " + found.working_dir + " is in use)";
    switch (found.relation) {
        case Nesting::NONE:
            return "";
        case Nesting::SAME:
            return folder + " is already the folder of " + whose + in_use;
        case Nesting::INSIDE:
            return folder + " lies inside " + found.other_folder + ", the folder of " + whose + in_use;
        case Nesting::HOLDS:
            return folder + " holds " + found.other_folder + ", the folder of " + whose + in_use;
    }
    return "";
}

}  // namespace session_nesting
