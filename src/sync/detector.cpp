/*
 * Watches each session's folder tree with its own inotify instance and turns the notices into
 * local events for the EventManager. AddWatch, RemoveWatch and Clear change `index` under `lock`
 * from any thread and wake the task loop through an eventfd. DoTask polls the eventfd and every
 * watching session's descriptor, then, under `lock`, reads the ready sessions, settles expired
 * moves and unclosed writes, checks the root's identity and issues the periodic rescans. Each
 * session keeps a tree of watch nodes keyed by watch descriptor, from which PathOf rebuilds
 * relative paths. Moved-from notices wait for their moved-to pair, and batches with removals are
 * held briefly so that a folder deleted whole goes MISSING instead of being emptied on the server.
 * Descriptors retired while poll may be using them are closed only after poll returns.
 */
#include "sync/detector.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "base/logger.h"
#include "base/working_directory.h"
#include "fs/file_op.h"
#include "net/error_codes.h"
#include "session/registry.h"
#include "session/ui_ipc.h"
#include "store/db_file_info.h"
#include "store/file_event_db.h"
#include "sync/event_manager.h"

namespace {

// Component of the detector's log lines; LogEnabled checks debug output against it.
const char* const kLog = "detector_debug";

// Every directory of the tree. A write is pushed at IN_CLOSE_WRITE, so that a
// long copy is one event, not one per write; IN_MODIFY only marks the file,
// for the writes that no close follows.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// The working directory: the removal of its recycle folder, and the moves
// out of it (the daemon placing a download).
constexpr uint32_t kWorkingMask = IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW;
// At most 16 cookies of moves out of the working directory are remembered; the oldest is dropped
// first.
constexpr size_t kPlacementsKept = 16;

// Holds several packed events: each is an inotify_event header followed by `len` bytes of
// zero-padded name.
constexpr size_t kReadBufferBytes = 64 * 1024;
// Reads of one session per turn, so that a busy folder cannot starve others.
constexpr int kMaxReadsPerTurn = 16;

// Lets Handle skip building MaskText when debug output is off.
bool LogEnabled(Logger::Level level) {
    return Logger::Enabled(level, kLog);
}

// Matches the `%llu` format on every platform, whatever type uint64_t is.
unsigned long long U64(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// The working directory's name compared as the folder's owner may have
// typed it: letter case does not make it another folder.
bool IsWorkingName(const std::string& name) {
    // "Foo" and "foo" both match here, so a differently cased copy of the working directory is
    // treated as the working directory too.
    return strcasecmp(name.c_str(), kWorkingDirectoryName) == 0;
}

// A directory, not followed through a link, and where it is.
bool DirectoryAt(const ustring& path, struct stat* out = nullptr) {
    struct stat st;
    // lstat, so a link to a directory is reported as not a directory and is never watched through.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (out) *out = st;
    return true;
}

// Creates the working directory and its recycle folder when missing, never
// through a link that someone put in their place. Failures are logged only:
// the worker reports what it cannot do without them.
void CreateWorkingDirectory(const ustring& folder) {
    TW_DEBUG(kLog, "creating working directory under %s\n", folder.c_str());
    // Opened without following a link, and the working directory is then created and opened
    // relative to this descriptor, so the path cannot be swapped between steps.
    const int root = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return;
    // EEXIST is accepted; the openat with O_NOFOLLOW and O_DIRECTORY below then refuses an
    // existing file or link of that name.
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

// Joins the names of the listed bits that are set with '|': IN_CREATE with IN_ISDIR gives
// "CREATE|ISDIR". "UNKNOWN" when none of them is set.
std::string MaskText(uint32_t mask) {
    static const struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {{IN_CREATE, "CREATE"},         {IN_DELETE, "DELETE"},       {IN_CLOSE_WRITE, "CLOSE_WRITE"}, {IN_MODIFY, "MODIFY"},
                  {IN_ATTRIB, "ATTRIB"},         {IN_MOVED_FROM, "MOVED_FROM"}, {IN_MOVED_TO, "MOVED_TO"},
                  {IN_DELETE_SELF, "DELETE_SELF"}, {IN_MOVE_SELF, "MOVE_SELF"}, {IN_UNMOUNT, "UNMOUNT"},
                  {IN_Q_OVERFLOW, "Q_OVERFLOW"}, {IN_IGNORED, "IGNORED"},     {IN_ISDIR, "ISDIR"}};
    std::string out;
    for (const auto& n : kNames) {
        if (!(mask & n.bit)) continue;
        if (!out.empty()) out += '|';
        out += n.name;
    }
    return out.empty() ? "UNKNOWN" : out;
}

}  // namespace

Detector::Detector() : Detector(Options()) {}

Detector::Detector(Options options) : options_(std::move(options)), buffer_(kReadBufferBytes) {
    // Non-blocking, so Wake never blocks on a full counter and the drain loop in DoTask ends on
    // EAGAIN.
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) TW_ERROR(kLog, "eventfd: Error Code: %d\n", errno);
}

Detector::~Detector() {
    // The loop is stopped and joined before Clear, so `polling_` is false and Clear closes the
    // descriptors itself instead of retiring them.
    Stop();
    Join();
    Clear();
    for (int fd : retired_) close(fd);
    retired_.clear();
    if (wake_fd_ >= 0) close(wake_fd_);
}

EventManager& Detector::manager() {
    // The manager given in the options, otherwise the process-wide one; every push and rescan goes
    // through here.
    return options_.manager ? *options_.manager : EventManager::getInstance();
}

// ---------------------------------------------------------------------------
// Watches

int Detector::AddWatch(const ustring& folder, uint64_t sess_id) {
    TW_DEBUG(kLog, "Detector add watch: %s\n", folder.c_str());
    auto info = std::make_unique<session_info>();
    info->sess_id = sess_id;
    info->path = folder;
    // Trailing slashes are stripped but a lone "/" is kept: "/data/sync//" becomes "/data/sync",
    // so PathOf's relative paths join without a double slash.
    while (info->path.size() > 1 && info->path[info->path.size() - 1] == '/')
        info->path = info->path.substr(0, info->path.size() - 1);
    // Built before the session is entered: a large tree takes a while to
    // walk, and nothing else sees this instance yet.
    if (Arm(*info) != 0) return -1;
    {
        // A second AddWatch for the same session replaces the first; the old descriptor is
        // retired, not leaked.
        std::lock_guard<std::mutex> guard(lock);
        auto& slot = index[sess_id];
        if (slot) {
            TW_DEBUG(kLog, "session #%llu was watched already: its old watch is closed\n", U64(sess_id));
            Retire(slot->fd);
        }
        slot = std::move(info);
    }
    // Makes the loop poll again, now including the new descriptor.
    Wake();
    return 0;
}

void Detector::RemoveWatch(uint64_t sess_id) {
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = index.find(sess_id);
        // An unknown session is a no-op and needs no wake-up.
        if (it == index.end()) return;
        Retire(it->second->fd);
        index.erase(it);
    }
    Wake();
}

void Detector::Clear() {
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& [id, info] : index) {
            TW_DEBUG(kLog, "session #%llu (%s) down\n", U64(id), info->path.c_str());
            Retire(info->fd);
        }
        index.clear();
    }
    Wake();
}

size_t Detector::WatchCount(uint64_t sess_id) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = index.find(sess_id);
    // A session that is MISSING has no watches, so it reports 0 even if its map was not emptied.
    if (it == index.end() || it->second->state != session_info::WATCHING) return 0;
    return it->second->watches.size();
}

void Detector::InjectOverflow(uint64_t sess_id) {
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = index.find(sess_id);
        if (it == index.end()) return;
        // On the next turn, ReadSession appends a synthetic overflow to this session's batch,
        // which rebuilds its watches and rescans.
        it->second->inject_overflow = true;
    }
    Wake();
}

// REQUIRES: `lock` held, or `fd` not yet shared.
void Detector::Retire(int fd) {
    // The descriptor of a session that failed to arm is -1; it is ignored.
    if (fd < 0) return;
    // The poll may be waiting on it: only the task's thread closes it then,
    // once the poll has returned.
    if (polling_) {
        // Closing a descriptor that poll is using could let its number be reused while poll still
        // waits on it, so it waits here until the loop closes it.
        retired_.push_back(fd);
    } else {
        close(fd);
    }
}

void Detector::Wake() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    // EAGAIN means the counter is already at its maximum, so a wake-up is pending anyway.
    if (write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN)
        TW_WARNING(kLog, "eventfd write: Error Code: %d\n", errno);
}

// The order matters: the root is checked and recorded for CheckIdentity, the working directory is
// created so that the walk finds it, the root is watched, and only then is the tree walked.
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
    // The first identity check comes one step after arming, not at once.
    info.next_identity_check = Clock::now() + std::chrono::milliseconds(options_.step_ms);
    CreateWorkingDirectory(info.path);
    // The root has parent -1 and an empty name; PathOf stops at `root_wd`, so the root's own path
    // is "".
    info.root_wd = AddOne(info, info.path, -1, "", false);
    if (info.root_wd < 0) {
        TW_ERROR(kLog, "inotify_add_watch(%s): Error code: %d\n", info.path.c_str(), errno);
        // This fresh descriptor has never been polled, so it is closed at once rather than
        // retired.
        close(info.fd);
        info.fd = -1;
        info.watches.clear();
        return -1;
    }
    WatchBelow(info, info.root_wd);
    return 0;
}

// Pending moves and held notices are dropped without events; whoever disarms follows with a rescan
// or with MISSING.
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
    // A negative `max_watches` means no cap; reaching the cap is handled exactly like the kernel's
    // ENOSPC.
    if (options_.max_watches >= 0 && info.watches.size() >= static_cast<size_t>(options_.max_watches)) {
        errno = ENOSPC;
    } else {
        // Within one instance the kernel returns the existing descriptor for a directory it
        // already watches, hence the check of the map below.
        const int wd = inotify_add_watch(info.fd, full.c_str(), working ? kWorkingMask : kMask);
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
                // The pending move keeps its event but no longer owns the watch, so FlushMove will
                // not drop the subtree now linked here.
                for (PendingMove& m : info.moves)
                    if (m.wd == wd) m.wd = -1;
                return wd;
            }
            WatchNode& node = info.watches[wd];
            node.parent = parent_wd;
            node.name = name;
            node.working = working;
            // A new node is always linked into its parent's children, which FindChild, DropSubtree
            // and WatchBelow's successors rely on.
            if (parent_wd >= 0) info.watches[parent_wd].children.push_back(wd);
            return wd;
        }
    }
    const int err = errno;
    // ENOSPC switches the session to periodic rescans. ENOENT, ENOTDIR and ELOOP come from
    // directories removed or replaced by a link during the walk, and are silent.
    if (err == ENOSPC) {
        LimitReached(info);
    } else if (err != ENOENT && err != ENOTDIR && err != ELOOP) {
        TW_WARNING(kLog, "inotify_add_watch(%s): Error Code: %d\n", full.c_str(), err);
    }
    // errno is restored after the logging, for callers that report it (Arm logs it when the root
    // fails).
    errno = err;
    return -1;
}

// True when the watch's known path and `full` both lstat to the same device and inode, meaning the
// directory is reachable under both names.
bool Detector::StillAt(const session_info& info, int wd, const ustring& full) const {
    std::string old;
    if (!PathOf(info, wd, old)) return false;
    struct stat was {}, now {};
    return lstat((info.path + ustring(old)).c_str(), &was) == 0 && lstat(full.c_str(), &now) == 0 &&
           was.st_dev == now.st_dev && was.st_ino == now.st_ino;
}

void Detector::LimitReached(session_info& info) {
    // Logged and scheduled once; a later ENOSPC only returns -1.
    if (info.limited) return;
    info.limited = true;
    info.next_check = Clock::now() + std::chrono::seconds(options_.limited_rescan_seconds);
    TW_ERROR(kLog,
             "watch limit reached for session #%llu at %s after %zu directories: the rest is found by a rescan "
             "every %d s; raise the sysctl fs.inotify.max_user_watches to watch every directory\n",
             U64(info.sess_id), info.path.c_str(), info.watches.size(), options_.limited_rescan_seconds);
}

void Detector::WatchTree(session_info& info, int parent_wd, const std::string& name) {
    std::string dir;
    // A parent that is detached (moved and not yet placed) has no path, so nothing is added under
    // it.
    if (!PathOf(info, parent_wd, dir)) return;
    const int wd = AddOne(info, info.path + ustring(dir + "/" + name), parent_wd, name, false);
    if (wd >= 0) WatchBelow(info, wd);
}

// Walks with an explicit stack, so a deep tree cannot exhaust the call stack. Each directory is
// read once, by its own descriptor's path.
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
            // Some filesystems do not fill d_type; the lstat in DirectoryAt then decides, and
            // still never follows a link.
            if (ent->d_type == DT_UNKNOWN) is_dir = DirectoryAt(full + ustring("/" + name));
            if (!is_dir) continue;
            // Only a direct child of the root can be the working directory; it gets the narrow
            // mask and is not descended.
            const bool working = wd == info.root_wd && IsWorkingName(name);
            const int child = AddOne(info, full + ustring("/" + name), wd, name, working);
            if (child >= 0 && !working) todo.push_back(child);
            // Once the limit is reached the rest of the walk would fail too; the periodic rescan
            // covers what remains unwatched.
            if (child < 0 && info.limited) break;
        }
        closedir(d);
        if (info.limited) break;
    }
}

// Moves an existing node under a new parent and name. Both nodes must be known, otherwise nothing
// changes.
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
    // `kDetached` makes PathOf fail for this node and every node below it until LinkChild places
    // it again.
    it->second.parent = kDetached;
}

// `remove` is true only when the directories still exist elsewhere (moved out); for deletions the
// kernel has already dropped the watches.
void Detector::DropSubtree(session_info& info, int top, bool remove) {
    UnlinkChild(info, top);
    std::vector<int> todo{top};
    while (!todo.empty()) {
        const int wd = todo.back();
        todo.pop_back();
        auto it = info.watches.find(wd);
        if (it == info.watches.end()) continue;
        // Children are queued before the node is erased, so every node below `top` goes, whatever
        // the depth.
        todo.insert(todo.end(), it->second.children.begin(), it->second.children.end());
        if (remove) inotify_rm_watch(info.fd, wd);
        info.watches.erase(it);
    }
}

int Detector::FindChild(const session_info& info, int parent_wd, const std::string& name) const {
    auto parent = info.watches.find(parent_wd);
    if (parent == info.watches.end()) return -1;
    // A linear scan of the parent's children, matched by name.
    for (int wd : parent->second.children) {
        auto it = info.watches.find(wd);
        if (it != info.watches.end() && it->second.name == name) return wd;
    }
    return -1;
}

bool Detector::PathOf(const session_info& info, int wd, std::string& out) const {
    std::vector<const std::string*> names;
    // Walks the parents up to the root: root, then "a", then "b" gives "/a/b". It fails on an
    // unknown or detached node, and on a chain deeper than 4096 nodes.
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

// ---------------------------------------------------------------------------
// The task loop

int Detector::Stop() {
    Task::Stop();
    // Each state change wakes the loop, so a poll waiting out a long timeout reacts at once.
    Wake();
    return 0;
}

int Detector::Pause() {
    Task::Pause();
    Wake();
    return 0;
}

int Detector::Resume() {
    Task::Resume();
    Wake();
    return 0;
}

// The earliest of the step, any move deadline, the limited-mode rescan, the end of a removal hold
// and the quiet end of any unclosed write. 12.4 ms left truncates to 12 and becomes 13, so poll
// never wakes just before a deadline. Zero once a deadline has passed.
int Detector::NextTimeoutMs(Clock::time_point now) {
    Clock::time_point until = now + std::chrono::milliseconds(options_.step_ms);
    for (auto& [id, info] : index) {
        for (const PendingMove& m : info->moves)
            if (m.deadline_set) until = std::min(until, m.deadline);
        if (info->state == session_info::WATCHING && info->limited) until = std::min(until, info->next_check);
        if (info->holding) until = std::min(until, info->hold_until);
        for (const auto& [path, written] : info->unclosed)
            until = std::min(until, written + std::chrono::milliseconds(options_.unclosed_quiet_ms));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    return ms < 0 ? 0 : static_cast<int>(ms) + 1;
}

void Detector::DoTask() {
    TW_DEBUG(kLog, "detector start\n");
    for (;;) {
        const State state = GetState();
        if (state == STOP) {
            TW_DEBUG(kLog, "detector stop\n");
            return;
        }
        std::vector<pollfd> fds;
        // The eventfd is always entry 0; the sessions' descriptors start at 1, which is why the
        // revents loop starts there.
        fds.push_back({wake_fd_, POLLIN, 0});
        int timeout = options_.step_ms;
        {
            std::lock_guard<std::mutex> guard(lock);
            // While paused, only the eventfd is polled, with the plain step as the timeout.
            if (state == RUN) {
                if (index.empty()) TW_DEBUG(kLog, "No watch folder.\n");
                for (auto& [id, info] : index)
                    if (info->state == session_info::WATCHING) fds.push_back({info->fd, POLLIN, 0});
                timeout = NextTimeoutMs(Clock::now());
            }
            // Set under `lock`, so any Retire from another thread from now on defers its close
            // until the poll has returned.
            polling_ = true;
        }
        // Paused, only a wake-up or the step ends the wait; the kernel keeps
        // queueing meanwhile (an overflow becomes a rescan).
        const int ready = poll(fds.data(), fds.size(), timeout);
        // Saved at once, because the logging and locking below may change errno.
        const int poll_errno = errno;

        std::vector<uint64_t> missing;
        {
            std::lock_guard<std::mutex> guard(lock);
            polling_ = false;
            // Safe now: poll has returned and `polling_` is false under the same lock.
            for (int fd : retired_) close(fd);
            retired_.clear();
            uint64_t drained;
            // Emptied so that the next poll does not return at once for a wake-up that has already
            // been served.
            while (read(wake_fd_, &drained, sizeof drained) > 0) {
            }
            if (ready < 0 && poll_errno != EINTR) TW_ERROR(kLog, "poll: Error Code: %d\n", poll_errno);
            if (ready == 0) TW_DEBUG(kLog, "No incoming events\n");
            // Read again: the state may have changed while poll waited.
            if (GetState() == RUN) {
                std::unordered_set<int> readable, broken;
                for (size_t i = 1; i < fds.size(); ++i) {
                    if (fds[i].revents & POLLIN) readable.insert(fds[i].fd);
                    if (fds[i].revents & (POLLERR | POLLNVAL)) broken.insert(fds[i].fd);
                }
                for (auto& [id, info] : index) {
                    session_info& s = *info;
                    if (s.state == session_info::MISSING) {
                        CheckMissing(s, Clock::now());
                        continue;
                    }
                    // An error without readable data means the queue cannot be read, so the
                    // session is rebuilt; with data pending it is read first.
                    if (broken.count(s.fd) && !readable.count(s.fd)) {
                        Rearm(s, "its notification queue failed");
                        continue;
                    }
                    // Also read when nothing arrived but a removal hold has expired, so the held
                    // batch is handled even on a quiet folder.
                    if (readable.count(s.fd) || s.inject_overflow || (s.holding && Clock::now() >= s.hold_until))
                        ReadSession(s);
                    // Reading may have rebuilt the session or sent it MISSING, and then the timers
                    // below have nothing to work on.
                    if (s.state != session_info::WATCHING) continue;
                    const Clock::time_point now = Clock::now();
                    ExpireMoves(s, now);
                    ExpireUnclosed(s, now);
                    CheckIdentity(s, now);
                    if (s.state == session_info::WATCHING && s.limited && now >= s.next_check) {
                        s.next_check = now + std::chrono::seconds(options_.limited_rescan_seconds);
                        manager().IssueRescan(s.sess_id, "/", false);
                    }
                }
            }
            // Taken out under the lock and reported after it is released, so the callbacks and the
            // UI call run without `lock` held.
            missing.swap(missing_notices_);
        }
        for (uint64_t sess_id : missing) {
            Registry::Entry entry;
            // Reported with connection 0 when the session is no longer registered.
            const uint64_t conn_id = Registry::getInstance().Find(sess_id, entry) ? entry.conn_id : 0;
            if (options_.session_error) {
                options_.session_error(conn_id, sess_id, ERR_SYNCFOLDER_MISS);
            } else {
                UI_IPC::ReportSessionErrorToUI(conn_id, sess_id, ERR_SYNCFOLDER_MISS);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Reading

void Detector::ReadSession(session_info& info) {
    // Notices held back from earlier reads come first, so the batch keeps the kernel's order.
    std::vector<Notice> batch;
    batch.swap(info.held);
    bool failed = false;
    // At most 16 reads per session per turn, so that a busy folder cannot starve the others.
    for (int reads = 0; reads < kMaxReadsPerTurn; ++reads) {
        const ssize_t n = read(info.fd, buffer_.data(), buffer_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) {
                TW_ERROR(kLog, "read: Error Code: %d\n", errno);
                failed = true;
            }
            break;
        }
        if (n == 0) break;
        // Each record is copied out before use because the buffer gives no alignment guarantee;
        // strnlen trims the zero padding of the name.
        for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
            inotify_event ev;
            std::memcpy(&ev, buffer_.data() + at, sizeof ev);
            const char* name = buffer_.data() + at + sizeof ev;
            batch.push_back({ev.wd, ev.mask, ev.cookie, ev.len ? std::string(name, strnlen(name, ev.len)) : ""});
            at += sizeof ev + ev.len;
        }
    }
    if (info.inject_overflow) {
        info.inject_overflow = false;
        // wd -1 matches no node; only the overflow bit matters to Handle.
        batch.push_back({-1, IN_Q_OVERFLOW, 0, ""});
    }

    // The folder itself gone: nothing of this batch is pushed. Its removals
    // (a folder deleted whole reports its contents first) and any rescan
    // would remove the session's items on the server.
    bool root_gone = false;
    bool removals = false;
    for (const Notice& n : batch) {
        if (n.wd == info.root_wd && (n.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) root_gone = true;
        if (n.mask & (IN_DELETE | IN_MOVED_FROM)) removals = true;
    }
    // A removal with a root that is no longer a directory also counts, for example when a parent
    // of the folder was deleted without the root's own notice arriving yet.
    if (!root_gone && removals && !DirectoryAt(info.path)) root_gone = true;
    if (root_gone) {
        info.holding = false;
        GoMissing(info, "was removed, moved away or unmounted", true);
        return;
    }
    const Clock::time_point now = Clock::now();
    // The first batch with removals starts a hold of `removal_hold_ms`. Later reads are appended
    // to it until the hold ends, and the whole batch is handled only then, unless the root turns
    // out to be gone.
    if (removals && !failed && (!info.holding || now < info.hold_until)) {
        if (!info.holding) {
            info.holding = true;
            info.hold_until = now + std::chrono::milliseconds(options_.removal_hold_ms);
        }
        info.held.swap(batch);
        return;
    }
    info.holding = false;
    for (const Notice& n : batch) {
        // Handle returns false once the session has been rebuilt or sent missing; the remaining
        // notices refer to the old watches.
        if (!Handle(info, n)) break;
    }
    if (failed && info.state == session_info::WATCHING) {
        Rearm(info, "its notification queue could not be read");
        return;
    }
    if (info.state != session_info::WATCHING) return;
    // Only moves from this batch get a deadline, so a moved-to arriving in the next read within
    // `move_grace_ms` still finds its pair.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options_.move_grace_ms);
    for (PendingMove& m : info.moves) {
        if (!m.deadline_set) {
            m.deadline_set = true;
            m.deadline = deadline;
        }
    }
}

// Returns false when the session was rebuilt or left WATCHING, so that the caller stops the batch.
bool Detector::Handle(session_info& info, const Notice& n) {
    if (LogEnabled(Logger::L_DEBUG)) {
        TW_DEBUG(kLog, "Notification: wd %d, cookie %u, %s, %s\n", n.wd, n.cookie, MaskText(n.mask).c_str(),
                 n.name.c_str());
    }
    // Lost notices cannot be reconstructed, so the session is rebuilt and rescanned.
    if (n.mask & IN_Q_OVERFLOW) {
        Overflow(info);
        return false;
    }
    // The kernel ended a watch. The root's loss needs a rebuild; a subdirectory's nodes are only
    // dropped from the map, as the kernel has removed them already.
    if (n.mask & IN_IGNORED) {
        if (n.wd == info.root_wd) {
            Rearm(info, "lost the watch of its folder");
            return false;
        }
        if (info.watches.count(n.wd)) DropSubtree(info, n.wd, false);
        return true;
    }
    auto node = info.watches.find(n.wd);
    // Notices for watches already dropped, still queued in the kernel, are ignored.
    if (node == info.watches.end()) return true;
    // Inside the working directory only two things matter: its recycle folder removed (recreated),
    // and moves out of it, whose cookies mark daemon placements.
    if (node->second.working) {
        if (n.name == kRecycleFolderName && (n.mask & (IN_DELETE | IN_MOVED_FROM))) {
            TW_DEBUG(kLog, "recreating working directory (%d)\n", 2);
            RecreateWorkingDirectory(info);
        } else if (n.mask & IN_MOVED_FROM) {
            info.placements.push_back(n.cookie);
            if (info.placements.size() > kPlacementsKept) info.placements.pop_front();
        }
        return true;
    }
    // A notice about the directory itself (its attributes, or its own
    // removal seen from inside) carries nothing to synchronise.
    if (n.name.empty()) return true;
    // Built as the path relative to the session root, which is the form every event and FlushMoves
    // use.
    std::string dir;
    // Inside a directory that was moved and not yet placed: its new name
    // comes with the moved-to, and its expansion covers what happened.
    if (!PathOf(info, n.wd, dir)) return true;
    const ustring path(dir + "/" + n.name);
    const bool is_dir = (n.mask & IN_ISDIR) != 0;

    // The working directory itself never becomes an event; if it was deleted or moved away it is
    // recreated and watched again.
    if (n.wd == info.root_wd && IsWorkingName(n.name)) {
        if (is_dir && (n.mask & (IN_DELETE | IN_MOVED_FROM))) {
            TW_DEBUG(kLog, "recreating working directory (%d)\n", 1);
            RecreateWorkingDirectory(info);
        }
        TW_DEBUG(kLog, "ignoring changes to %s\n", path.c_str());
        return true;
    }

    // A moved-to either completes a pending moved-from as a rename, or is something moved in from
    // outside the folder.
    if (n.mask & IN_MOVED_TO) {
        auto m = std::find_if(info.moves.begin(), info.moves.end(),
                              [&n](const PendingMove& pm) { return pm.cookie == n.cookie; });
        if (m != info.moves.end()) {
            const PendingMove from = *m;
            info.moves.erase(m);
            // Anything still pending at the destination path is settled first, so its removal
            // precedes this rename.
            FlushMoves(info, path);
            // The moved directory's existing watches are reattached under the new parent;
            // WatchTree then adds only subdirectories not yet watched, since AddOne returns an
            // existing watch unchanged.
            if (from.is_dir && from.wd >= 0) LinkChild(info, n.wd, from.wd, n.name);
            if (is_dir) WatchTree(info, n.wd, n.name);
            Event e;
            e.m_type = Event::EV_RENAME;
            e.m_path = from.path;
            e.m_opt = path;
            if (Translate(e, info, path)) PushEvent(e);
            return true;
        }
        FlushMoves(info, path);
        if (is_dir) WatchTree(info, n.wd, n.name);
        // Moved in from the working directory: a download put in place by a
        // worker, which records it itself. As a local change it would be an
        // echo, and one that wins the merge against a server removal of the
        // same path that arrives meanwhile, so that the removal is lost.
        auto placed = std::find(info.placements.begin(), info.placements.end(), n.cookie);
        // Cookie 0 never pairs a move, and a directory is never a placement.
        if (!is_dir && n.cookie != 0 && placed != info.placements.end()) {
            info.placements.erase(placed);
            TW_DEBUG(kLog, "placed by the daemon: %s\n", path.c_str());
            return true;
        }
        // Moved in from outside the folder.
        Event e;
        // Nothing inside was ever seen, so PushEvent asks for an expansion of a directory.
        e.m_type = Event::EV_CREATE;
        e.m_path = path;
        if (Translate(e, info, path)) PushEvent(e);
        return true;
    }

    // A moved-from still waiting for its pair is settled before anything
    // newer about its path, so that the order of the events stays true.
    FlushMoves(info, path);

    // Held as a pending move until its moved-to arrives or its deadline passes; a move out of the
    // folder becomes a removal then.
    if (n.mask & IN_MOVED_FROM) {
        TW_DEBUG(kLog, "hide rename event (%s)\n", path.c_str());
        PendingMove m;
        m.cookie = n.cookie;
        m.path = path;
        m.is_dir = is_dir;
        if (is_dir) {
            // The subtree is detached so that notices from inside it are skipped until the
            // moved-to places it again.
            m.wd = FindChild(info, n.wd, n.name);
            if (m.wd >= 0) UnlinkChild(info, m.wd);
        }
        info.moves.push_back(std::move(m));
        return true;
    }

    Event e;
    if (n.mask & IN_CREATE) {
        // The whole new tree is watched before its creation is pushed, so that
        // nothing made inside it from now on goes unseen; its expansion finds
        // what was made before.
        if (is_dir) WatchTree(info, n.wd, n.name);
        // The creation event is pushed after the subtree is watched.
        e.m_type = Event::EV_CREATE;
    } else if (n.mask & IN_DELETE) {
        if (is_dir) {
            // Its nodes go without inotify_rm_watch; the kernel ends those watches itself and
            // IN_IGNORED follows.
            const int child = FindChild(info, n.wd, n.name);
            if (child >= 0) DropSubtree(info, child, false);
        }
        e.m_type = Event::EV_REMOVE;
    } else if (n.mask & IN_CLOSE_WRITE) {
        // A closed write settles any pending unclosed mark for the same path.
        info.unclosed.erase(path);
        e.m_type = Event::EV_MODIFY;
    } else if (n.mask & IN_MODIFY) {
        // Only marked; ExpireUnclosed pushes it if no close comes within `unclosed_quiet_ms`.
        if (!is_dir) info.unclosed[path] = Clock::now();
        return true;
    } else if (n.mask & IN_ATTRIB) {
        // A directory's attribute change is not pushed.
        if (is_dir) return true;
        e.m_type = Event::EV_MODIFY;
    } else {
        return true;
    }
    e.m_path = path;
    if (Translate(e, info, path)) PushEvent(e);
    return true;
}

// A pending move touches the path when it is the same path or an ancestor of it: "/a" is touched
// by "/a/b" but not by "/ab".
void Detector::FlushMoves(session_info& info, const ustring& path) {
    for (size_t i = 0; i < info.moves.size();) {
        const ustring& old = info.moves[i].path;
        const bool touches = path == old || (path.size() > old.size() && path.view().substr(0, old.size()) == old.view() &&
                                             path[old.size()] == '/');
        if (!touches) {
            ++i;
            continue;
        }
        PendingMove m = std::move(info.moves[i]);
        // `i` is not advanced after an erase, so the next entry is examined at the same index.
        info.moves.erase(info.moves.begin() + static_cast<std::ptrdiff_t>(i));
        FlushMove(info, m);
    }
}

void Detector::ExpireMoves(session_info& info, Clock::time_point now) {
    // Moves are queued in arrival order and deadlines are given in that order, so only the front
    // needs checking.
    while (!info.moves.empty() && info.moves.front().deadline_set && info.moves.front().deadline <= now) {
        PendingMove m = std::move(info.moves.front());
        info.moves.pop_front();
        FlushMove(info, m);
    }
}

// A file whose last unclosed write is older than `unclosed_quiet_ms` is pushed as modified: with
// 2000 ms, the first check two seconds after the last write.
void Detector::ExpireUnclosed(session_info& info, Clock::time_point now) {
    const auto quiet = std::chrono::milliseconds(options_.unclosed_quiet_ms);
    for (auto it = info.unclosed.begin(); it != info.unclosed.end();) {
        if (it->second + quiet > now) {
            ++it;
            continue;
        }
        // Gone or replaced by a folder meanwhile: its own notices said so.
        struct stat st {};
        // Pushed only when a regular file still exists there; otherwise its own notices have
        // already told what happened.
        if (lstat((info.path + it->first).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            TW_DEBUG(kLog, "written and not closed: %s\n", it->first.c_str());
            Event e;
            e.m_type = Event::EV_MODIFY;
            e.m_path = it->first;
            if (Translate(e, info, it->first)) PushEvent(e);
        }
        it = info.unclosed.erase(it);
    }
}

void Detector::FlushMove(session_info& info, PendingMove& m) {
    // Moved out of the folder: its watches go, so that what happens to it
    // there never comes back under a session path.
    if (m.is_dir && m.wd >= 0) DropSubtree(info, m.wd, true);
    Event e;
    e.m_type = Event::EV_REMOVE;
    e.m_path = m.path;
    if (Translate(e, info, m.path)) PushEvent(e);
}

// Created again on disk first, then the old watch nodes are dropped and the working directory is
// watched again with its narrow mask.
void Detector::RecreateWorkingDirectory(session_info& info) {
    CreateWorkingDirectory(info.path);
    const int old = FindChild(info, info.root_wd, kWorkingDirectoryName);
    if (old >= 0) DropSubtree(info, old, true);
    AddOne(info, info.path + "/" + kWorkingDirectoryName, info.root_wd, kWorkingDirectoryName, true);
}

void Detector::Overflow(session_info& info) {
    TW_INFO(kLog, "Event queue overflow, rescan watch\n");
    Rebuild(info);
}

void Detector::Rearm(session_info& info, const char* why) {
    TW_WARNING(kLog, "session #%llu at %s %s: watching it again with a rescan\n", U64(info.sess_id), info.path.c_str(),
               why);
    // Both overflow and queue failure end here.
    Rebuild(info);
}

// The old descriptor is retired before anything else. A folder that is gone goes MISSING with a
// notice to the UI; one that exists but cannot be armed goes MISSING quietly. Only a successful
// arm issues the full rescan.
void Detector::Rebuild(session_info& info) {
    Disarm(info);
    if (!DirectoryAt(info.path)) {
        GoMissing(info, "was removed, moved away or unmounted", true);
        return;
    }
    if (Arm(info) != 0) {
        GoMissing(info, "cannot be watched again", false);
        return;
    }
    manager().IssueRescan(info.sess_id, "/", false);
}

void Detector::GoMissing(session_info& info, const char* why, bool tell_ui) {
    Disarm(info);
    // A MISSING session is not polled; CheckMissing looks at it each step until it returns.
    info.state = session_info::MISSING;
    info.next_check = Clock::now() + std::chrono::milliseconds(options_.step_ms);
    TW_ERROR(kLog, "session #%llu folder %s %s: watching stopped until it is back\n", U64(info.sess_id),
             info.path.c_str(), why);
    // The notice is reported by DoTask after `lock` is released.
    if (tell_ui) missing_notices_.push_back(info.sess_id);
}

void Detector::CheckMissing(session_info& info, Clock::time_point now) {
    if (now < info.next_check) return;
    info.next_check = now + std::chrono::milliseconds(options_.step_ms);
    // Looked at quietly first: the full check logs every refusal.
    if (!DirectoryAt(info.path) || !IsValidSyncFolder(info.path)) return;
    if (Arm(info) != 0) return;
    TW_NOTE(kLog, "session #%llu folder %s is back: watching it again with a merge rescan\n", U64(info.sess_id),
            info.path.c_str());
    // A merge rescan, since the returning folder may hold an older state than the server.
    manager().IssueRescan(info.sess_id, "/", true);
}

// The path still names a directory, but a different one (another device or inode) means the
// watched folder was replaced, so the session goes missing.
void Detector::CheckIdentity(session_info& info, Clock::time_point now) {
    if (now < info.next_identity_check) return;
    info.next_identity_check = now + std::chrono::milliseconds(options_.step_ms);
    struct stat st;
    if (DirectoryAt(info.path, &st) && static_cast<uint64_t>(st.st_dev) == info.root_dev &&
        static_cast<uint64_t>(st.st_ino) == info.root_ino)
        return;
    GoMissing(info, "no longer names the watched folder", true);
}

// ---------------------------------------------------------------------------
// Events

bool Detector::Translate(Event& e, const session_info& info, const ustring& item_path) {
    FILE_INFO local;
    // An item that still exists is typed from the disk; a directory's own modification is dropped.
    if (FSStat(info.path + item_path, local, true) == 0 && local.isExist) {
        if (local.type == FT_DIR) {
            e.setDir();
            // A directory's own modification carries nothing to synchronise.
            if (e.m_type == Event::EV_MODIFY) return false;
        }
        e.m_sess_id = info.sess_id;
        return true;
    }
    Registry::Entry entry;
    if (!Registry::getInstance().Find(info.sess_id, entry)) {
        TW_WARNING(kLog, "can not find registry entry for session %llu \n", U64(info.sess_id));
        return false;
    }
    DBFileInfo record;
    // A vanished item takes its type from the event database's record, found when the lookup
    // returns 1.
    if (entry.event_db && entry.event_db->getEventInfo(e.m_path, record) == 1) {
        if (record.IsDir()) e.setDir();
        TW_DEBUG(kLog, "file type of deleted item %s is %d\n", e.m_path.c_str(), record.fileType);
        e.m_sess_id = info.sess_id;
        return true;
    }
    // An item that vanished before it was ever synchronised, such as an
    // editor's temporary file: routine, and nothing to do, so no error.
    TW_INFO(kLog, "can't find file type of deleted item %s\n", e.m_path.c_str());
    return false;
}

void Detector::PushEvent(const Event& e) {
    TW_DEBUG(kLog, "PushEvent: %s at %llu\n", e.m_path.c_str(), U64(e.m_sess_id));
    EventManager& em = manager();
    // A rename reaches the manager as a removal of the old path followed by a creation of the new
    // one.
    if (e.m_type == Event::EV_RENAME) {
        Event removal = e;
        removal.m_type = Event::EV_REMOVE;
        removal.m_opt.clear();
        em.PushLocalEvent(removal);
        Event creation = e;
        creation.m_type = Event::EV_CREATE;
        creation.m_path = e.m_opt;
        creation.m_opt.clear();
        em.PushLocalEvent(creation);
        // A directory created or moved in is expanded, so that the items it already held are
        // found.
        if (creation.isDir()) em.IssueExpand(creation.m_sess_id, creation.m_path);
        return;
    }
    em.PushLocalEvent(e);
    if (e.m_type == Event::EV_CREATE && e.isDir()) em.IssueExpand(e.m_sess_id, e.m_path);
}
