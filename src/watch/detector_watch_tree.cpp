// The watch tree of a session: one inotify watch per directory, linked by
// descriptor into a tree of their own so that a directory's path is its
// ancestors' names, a directory moved within the folder keeps its watches
// and one moved out loses them; and the working directory, created and
// watched (for its recycle folder only) whenever it goes.
#include "watch/detector.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/logger.h"
#include "base/working_directory.h"
#include "watch/detector_internal.h"

using detector_detail::DirectoryAt;
using detector_detail::IsWorkingName;
using detector_detail::kLog;
using detector_detail::U64;

namespace {

// Every directory of the tree. A write is pushed at IN_CLOSE_WRITE, so that a
// long copy is one event, not one per write; IN_MODIFY only marks the file,
// for the writes that no close follows.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// The working directory: the removal of its recycle folder, and the moves
// out of it (the daemon placing a download).
constexpr uint32_t kWorkingMask = IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW;

// Creates the working directory and its recycle folder when missing, never
// through a link that someone put in their place. Failures are logged only:
// the worker reports what it cannot do without them.
void CreateWorkingDirectory(const ustring& folder) {
    TW_DEBUG(kLog, "creating working directory under %s\n", folder.c_str());
    const int root = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return;
    if (mkdirat(root, kWorkingDirectoryName, 0700) != 0 && errno != EEXIST)
        TW_WARNING(kLog, "cannot create %s/%s: error %d\n", folder.c_str(), kWorkingDirectoryName, errno);
    const int work = openat(root, kWorkingDirectoryName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (work < 0) {
        TW_WARNING(kLog, "%s/%s is not a directory (error %d)\n", folder.c_str(), kWorkingDirectoryName, errno);
    } else {
        if (mkdirat(work, kRecycleFolderName, 0700) != 0 && errno != EEXIST)
            TW_WARNING(kLog, "cannot create %s/%s/%s: error %d\n", folder.c_str(), kWorkingDirectoryName,
                       kRecycleFolderName, errno);
        close(work);
    }
    close(root);
}

}  // namespace

namespace detector_detail {

bool IsWorkingName(const std::string& name) {
    return strcasecmp(name.c_str(), kWorkingDirectoryName) == 0;
}

bool DirectoryAt(const ustring& path, struct stat* out) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (out) *out = st;
    return true;
}

}  // namespace detector_detail

int Detector::Arm(session_info& info) {
    struct stat st;
    if (!DirectoryAt(info.path, &st)) {
        TW_ERROR(kLog, "CreateFile(%s): Error code: %d\n", info.path.c_str(), errno != 0 ? errno : ENOTDIR);
        return -1;
    }
    info.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (info.fd < 0) {
        const int err = errno;
        if (err == EMFILE) {
            TW_ERROR(kLog, "inotify_init1: Error Code: %d (raise fs.inotify.max_user_instances to watch more folders)\n",
                     err);
        } else {
            TW_ERROR(kLog, "inotify_init1: Error Code: %d\n", err);
        }
        return -1;
    }
    info.root_dev = static_cast<uint64_t>(st.st_dev);
    info.root_ino = static_cast<uint64_t>(st.st_ino);
    info.watches.clear();
    info.moves.clear();
    info.limited = false;
    info.state = session_info::WATCHING;
    info.next_identity_check = Clock::now() + std::chrono::milliseconds(options_.step_ms);
    CreateWorkingDirectory(info.path);
    info.root_wd = AddOne(info, info.path, -1, "", false);
    if (info.root_wd < 0) {
        TW_ERROR(kLog, "inotify_add_watch(%s): Error code: %d\n", info.path.c_str(), errno);
        close(info.fd);
        info.fd = -1;
        info.watches.clear();
        return -1;
    }
    WatchBelow(info, info.root_wd);
    return 0;
}

void Detector::Disarm(session_info& info) {
    Retire(info.fd);
    info.fd = -1;
    info.root_wd = -1;
    info.watches.clear();
    info.moves.clear();
    info.held.clear();
    info.holding = false;
}

int Detector::AddOne(session_info& info, const ustring& full, int parent_wd, const std::string& name, bool working) {
    int wd = inotify_add_watch(info.fd, full.c_str(), working ? kWorkingMask : kMask);
    // The cap counts watches as the kernel's limit does: a directory that
    // has one already takes no more room.
    if (wd >= 0 && options_.max_watches >= 0 && info.watches.count(wd) == 0 &&
        info.watches.size() >= static_cast<size_t>(options_.max_watches)) {
        inotify_rm_watch(info.fd, wd);
        wd = -1;
        errno = ENOSPC;
    }
    if (wd >= 0) {
        auto it = info.watches.find(wd);
        if (it != info.watches.end()) {
            // The same directory reached again (by the walk and by its
            // creation notice): still one watch.
            if (it->second.parent == parent_wd && it->second.name == name) return wd;
            // Reached under another name while the old one still names
            // it (a bind mount inside the tree): not descended twice.
            if (StillAt(info, wd, full)) return -1;
            // Moved here before this folder was watched, so that its
            // move came as a moved-from without a moved-to: the watch now
            // lives here, and the pending move must not take it away.
            LinkChild(info, parent_wd, wd, name);
            for (PendingMove& m : info.moves)
                if (m.wd == wd) m.wd = -1;
            return wd;
        }
        WatchNode& node = info.watches[wd];
        node.parent = parent_wd;
        node.name = name;
        node.working = working;
        if (parent_wd >= 0) info.watches[parent_wd].children.push_back(wd);
        return wd;
    }
    const int err = errno;
    if (err == ENOSPC) {
        LimitReached(info);
    } else if (err != ENOENT && err != ENOTDIR && err != ELOOP) {
        TW_WARNING(kLog, "inotify_add_watch(%s): Error Code: %d\n", full.c_str(), err);
    }
    errno = err;
    return -1;
}

bool Detector::StillAt(const session_info& info, int wd, const ustring& full) const {
    std::string old;
    if (!PathOf(info, wd, old)) return false;
    struct stat was {}, now {};
    return lstat((info.path + ustring(old)).c_str(), &was) == 0 && lstat(full.c_str(), &now) == 0 &&
           was.st_dev == now.st_dev && was.st_ino == now.st_ino;
}

void Detector::LimitReached(session_info& info) {
    if (info.limited) return;
    info.limited = true;
    info.next_check = Clock::now() + std::chrono::seconds(options_.limited_rescan_seconds);
}

void Detector::RetryWatches(session_info& info) {
    info.limited = false;
    // Watched directories answer with their own descriptor; the walk goes
    // on below them to the ones still missing, and stops at the first
    // refusal again.
    WatchBelow(info, info.root_wd);
}

void Detector::ReportLimit(session_info& info) {
    if (info.limited && !info.limit_told) {
        info.limit_told = true;
        TW_ERROR(kLog,
                 "watch limit reached for session #%llu at %s after %zu directories: the rest is found by a rescan "
                 "every %d s; raise the sysctl fs.inotify.max_user_watches to watch every directory\n",
                 U64(info.sess_id), info.path.c_str(), info.watches.size(), options_.limited_rescan_seconds);
        limit_notices_.emplace_back(info.sess_id, info.watches.size());
    } else if (!info.limited && info.limit_told) {
        info.limit_told = false;
        TW_INFO(kLog, "every directory of session #%llu at %s is watched again (%zu directories)\n",
                U64(info.sess_id), info.path.c_str(), info.watches.size());
    }
}

void Detector::WatchTree(session_info& info, int parent_wd, const std::string& name) {
    std::string dir;
    if (!PathOf(info, parent_wd, dir)) return;
    const int wd = AddOne(info, info.path + ustring(dir + "/" + name), parent_wd, name, false);
    if (wd >= 0) WatchBelow(info, wd);
}

void Detector::WatchBelow(session_info& info, int top) {
    std::vector<int> todo{top};
    while (!todo.empty()) {
        const int wd = todo.back();
        todo.pop_back();
        std::string dir;
        if (!PathOf(info, wd, dir)) continue;
        const ustring full = info.path + ustring(dir);
        DIR* d = opendir(full.c_str());
        if (!d) continue;
        while (dirent* ent = readdir(d)) {
            const std::string name = ent->d_name;
            if (name == "." || name == "..") continue;
            bool is_dir = ent->d_type == DT_DIR;
            if (ent->d_type == DT_UNKNOWN) is_dir = DirectoryAt(full + ustring("/" + name));
            if (!is_dir) continue;
            const bool working = wd == info.root_wd && IsWorkingName(name);
            const int child = AddOne(info, full + ustring("/" + name), wd, name, working);
            if (child >= 0 && !working) todo.push_back(child);
            if (child < 0 && info.limited) break;
        }
        closedir(d);
        if (info.limited) break;
    }
}

void Detector::LinkChild(session_info& info, int parent_wd, int wd, const std::string& name) {
    auto it = info.watches.find(wd);
    auto parent = info.watches.find(parent_wd);
    if (it == info.watches.end() || parent == info.watches.end()) return;
    UnlinkChild(info, wd);
    it->second.parent = parent_wd;
    it->second.name = name;
    parent->second.children.push_back(wd);
}

void Detector::UnlinkChild(session_info& info, int wd) {
    auto it = info.watches.find(wd);
    if (it == info.watches.end()) return;
    auto parent = info.watches.find(it->second.parent);
    if (parent != info.watches.end()) std::erase(parent->second.children, wd);
    it->second.parent = kDetached;
}

void Detector::DropSubtree(session_info& info, int top, bool remove) {
    UnlinkChild(info, top);
    std::vector<int> todo{top};
    while (!todo.empty()) {
        const int wd = todo.back();
        todo.pop_back();
        auto it = info.watches.find(wd);
        if (it == info.watches.end()) continue;
        todo.insert(todo.end(), it->second.children.begin(), it->second.children.end());
        if (remove) inotify_rm_watch(info.fd, wd);
        info.watches.erase(it);
    }
}

int Detector::FindChild(const session_info& info, int parent_wd, const std::string& name) const {
    auto parent = info.watches.find(parent_wd);
    if (parent == info.watches.end()) return -1;
    for (int wd : parent->second.children) {
        auto it = info.watches.find(wd);
        if (it != info.watches.end() && it->second.name == name) return wd;
    }
    return -1;
}

bool Detector::PathOf(const session_info& info, int wd, std::string& out) const {
    std::vector<const std::string*> names;
    for (int cur = wd, depth = 0; cur != info.root_wd; ++depth) {
        auto it = info.watches.find(cur);
        if (it == info.watches.end() || it->second.parent == kDetached || depth > 4096) return false;
        names.push_back(&it->second.name);
        cur = it->second.parent;
    }
    out.clear();
    for (auto n = names.rbegin(); n != names.rend(); ++n) {
        out += '/';
        out += **n;
    }
    return true;
}

void Detector::RecreateWorkingDirectory(session_info& info) {
    CreateWorkingDirectory(info.path);
    const int old = FindChild(info, info.root_wd, kWorkingDirectoryName);
    if (old >= 0) DropSubtree(info, old, true);
    AddOne(info, info.path + "/" + kWorkingDirectoryName, info.root_wd, kWorkingDirectoryName, true);
}
