// The detector itself: the sessions it watches, the task loop that polls
// their inotify instances, and the reading of each session's notices, which
// the watch tree, the translation into events and the missing-folder
// handling (the other detector_*.cpp files) then act upon.
#include "watch/detector.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "base/logger.h"
#include "base/working_directory.h"
#include "net/error_codes.h"
#include "session/registry.h"
#include "session/ui_ipc.h"
#include "sync/event_manager.h"
#include "watch/detector_internal.h"

using detector_detail::DirectoryAt;
using detector_detail::kLog;
using detector_detail::U64;

namespace {

constexpr size_t kReadBufferBytes = 64 * 1024;
// Reads of one session per turn, so that a busy folder cannot starve others.
constexpr int kMaxReadsPerTurn = 16;

}  // namespace

Detector::Detector() : Detector(Options()) {}

Detector::Detector(Options options) : options_(std::move(options)), buffer_(kReadBufferBytes) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) TW_ERROR(kLog, "eventfd: Error Code: %d\n", errno);
}

Detector::~Detector() {
    Stop();
    Join();
    Clear();
    for (int fd : retired_) close(fd);
    retired_.clear();
    if (wake_fd_ >= 0) close(wake_fd_);
}

EventManager& Detector::manager() {
    return options_.manager ? *options_.manager : EventManager::getInstance();
}

// ---------------------------------------------------------------------------
// Sessions

int Detector::AddWatch(const ustring& folder, uint64_t sess_id) {
    TW_DEBUG(kLog, "Detector add watch: %s\n", folder.c_str());
    auto info = std::make_unique<session_info>();
    info->sess_id = sess_id;
    info->path = folder;
    while (info->path.size() > 1 && info->path[info->path.size() - 1] == '/')
        info->path = info->path.substr(0, info->path.size() - 1);
    // Built before the session is entered: a large tree takes a while to
    // walk, and nothing else sees this instance yet.
    if (Arm(*info) != 0) return -1;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto& slot = index[sess_id];
        if (slot) {
            TW_DEBUG(kLog, "session #%llu was watched already: its old watch is closed\n", U64(sess_id));
            Retire(slot->fd);
        }
        slot = std::move(info);
    }
    Wake();
    return 0;
}

void Detector::RemoveWatch(uint64_t sess_id) {
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = index.find(sess_id);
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

bool Detector::WatchLimited(uint64_t sess_id, size_t& watched) {
    std::lock_guard<std::mutex> guard(lock);
    watched = 0;
    auto it = index.find(sess_id);
    if (it == index.end() || it->second->state != session_info::WATCHING) return false;
    watched = it->second->watches.size();
    return it->second->limited;
}

bool Detector::FolderMissing(uint64_t sess_id, bool& looks_unmounted) {
    std::lock_guard<std::mutex> guard(lock);
    looks_unmounted = false;
    auto it = index.find(sess_id);
    if (it == index.end() || it->second->state != session_info::MISSING) return false;
    looks_unmounted = it->second->unmounted;
    return true;
}

size_t Detector::WatchCount(uint64_t sess_id) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = index.find(sess_id);
    if (it == index.end() || it->second->state != session_info::WATCHING) return 0;
    return it->second->watches.size();
}

void Detector::InjectOverflow(uint64_t sess_id) {
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = index.find(sess_id);
        if (it == index.end()) return;
        it->second->inject_overflow = true;
    }
    Wake();
}

// REQUIRES: `lock` held, or `fd` not yet shared.
void Detector::Retire(int fd) {
    if (fd < 0) return;
    // The poll may be waiting on it: only the task's thread closes it then,
    // once the poll has returned.
    if (polling_) {
        retired_.push_back(fd);
    } else {
        close(fd);
    }
}

void Detector::Wake() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN)
        TW_WARNING(kLog, "eventfd write: Error Code: %d\n", errno);
}

// ---------------------------------------------------------------------------
// The task loop

int Detector::Stop() {
    Task::Stop();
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

int Detector::NextTimeoutMs(Clock::time_point now) {
    Clock::time_point until = now + std::chrono::milliseconds(options_.step_ms);
    for (auto& [id, info] : index) {
        for (const PendingMove& m : info->moves)
            if (m.deadline_set) until = std::min(until, m.deadline);
        if (info->state == session_info::WATCHING && info->limited) until = std::min(until, info->next_check);
        if (info->holding) until = std::min(until, info->hold_until);
        for (const auto& [path, unclosed] : info->unclosed)
            until = std::min(until, unclosed.written + std::chrono::milliseconds(options_.unclosed_quiet_ms));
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
        fds.push_back({wake_fd_, POLLIN, 0});
        int timeout = options_.step_ms;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (state == RUN) {
                if (index.empty()) TW_DEBUG(kLog, "No watch folder.\n");
                for (auto& [id, info] : index)
                    if (info->state == session_info::WATCHING) fds.push_back({info->fd, POLLIN, 0});
                timeout = NextTimeoutMs(Clock::now());
            }
            polling_ = true;
        }
        // Paused, only a wake-up or the step ends the wait; the kernel keeps
        // queueing meanwhile (an overflow becomes a rescan).
        const int ready = poll(fds.data(), fds.size(), timeout);
        const int poll_errno = errno;

        std::vector<uint64_t> missing;
        std::vector<std::pair<uint64_t, size_t>> limits;
        {
            std::lock_guard<std::mutex> guard(lock);
            polling_ = false;
            for (int fd : retired_) close(fd);
            retired_.clear();
            uint64_t drained;
            while (read(wake_fd_, &drained, sizeof drained) > 0) {
            }
            if (ready < 0 && poll_errno != EINTR) TW_ERROR(kLog, "poll: Error Code: %d\n", poll_errno);
            if (ready == 0) TW_DEBUG(kLog, "No incoming events\n");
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
                    if (broken.count(s.fd) && !readable.count(s.fd)) {
                        Rearm(s, "its notification queue failed");
                        continue;
                    }
                    if (readable.count(s.fd) || s.inject_overflow || (s.holding && Clock::now() >= s.hold_until))
                        ReadSession(s);
                    if (s.state != session_info::WATCHING) continue;
                    const Clock::time_point now = Clock::now();
                    ExpireMoves(s, now);
                    ExpireUnclosed(s, now);
                    CheckIdentity(s, now);
                    if (s.state == session_info::WATCHING && s.limited && now >= s.next_check) {
                        RetryWatches(s);
                        s.next_check = now + std::chrono::seconds(options_.limited_rescan_seconds);
                        manager().IssueRescan(s.sess_id, "/", false);
                    }
                    if (s.state == session_info::WATCHING) ReportLimit(s);
                }
            }
            missing.swap(missing_notices_);
            limits.swap(limit_notices_);
        }
        for (const auto& [sess_id, watched] : limits) {
            if (options_.watch_limit) {
                options_.watch_limit(sess_id, watched);
            } else {
                UI_IPC::ReportWatchLimitToUI(sess_id, watched);
            }
        }
        for (uint64_t sess_id : missing) {
            Registry::Entry entry;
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

bool Detector::AboutTransferFile(const session_info& info, const Notice& n) {
    const auto node = info.watches.find(n.wd);
    return node != info.watches.end() && node->second.working && n.name != kRecycleFolderName;
}

void Detector::ReadSession(session_info& info) {
    std::vector<Notice> batch;
    batch.swap(info.held);
    bool failed = false;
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
        batch.push_back({-1, IN_Q_OVERFLOW, 0, ""});
    }

    // The folder itself gone: nothing of this batch is pushed. Its removals
    // (a folder deleted whole reports its contents first) and any rescan
    // would remove the session's items on the server.
    //
    // The transfer files leaving the working directory are no removal of
    // the session's items: every download moves its file (and its
    // signature) out of there. Were they held, so would be the creation of a
    // folder the download made in the same batch, and the folder would be
    // watched only after the hold: a file of it removed meanwhile would go
    // unseen. The recycle folder's removal still holds the batch: it comes
    // with the session folder's own removal, which its repair must not race
    // with.
    bool root_gone = false;
    bool removals = false;
    for (const Notice& n : batch) {
        if (n.wd == info.root_wd && (n.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) root_gone = true;
        if ((n.mask & (IN_DELETE | IN_MOVED_FROM)) && !AboutTransferFile(info, n)) removals = true;
    }
    if (!root_gone && removals && !DirectoryAt(info.path)) root_gone = true;
    if (root_gone) {
        info.holding = false;
        GoMissing(info, "was removed, moved away or unmounted", true);
        return;
    }
    const Clock::time_point now = Clock::now();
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
        if (!Handle(info, n)) break;
    }
    if (failed && info.state == session_info::WATCHING) {
        Rearm(info, "its notification queue could not be read");
        return;
    }
    if (info.state != session_info::WATCHING) return;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options_.move_grace_ms);
    for (PendingMove& m : info.moves) {
        if (!m.deadline_set) {
            m.deadline_set = true;
            m.deadline = deadline;
        }
    }
}
