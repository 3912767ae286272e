// The translation of a session's notices into local events: creations,
// removals, writes (closed, or quiet for a while without a close) and
// renames, whose moved-from waits for its moved-to; the daemon's own
// placements out of the working directory are left out. Each event takes
// its kind from the disk, or from the database for an item that is gone.
#include "watch/detector.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/logger.h"
#include "base/working_directory.h"
#include "fs/file_op.h"
#include "session/registry.h"
#include "session/skipped_entries.h"
#include "store/db_file_info.h"
#include "store/file_event_db.h"
#include "sync/event_manager.h"
#include "watch/detector_internal.h"

using detector_detail::IsWorkingName;
using detector_detail::kLog;
using detector_detail::U64;

namespace {

constexpr size_t kPlacementsKept = 16;

bool LogEnabled(Logger::Level level) {
    return Logger::Enabled(level, kLog);
}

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

bool Detector::Handle(session_info& info, const Notice& n) {
    if (LogEnabled(Logger::L_DEBUG)) {
        TW_DEBUG(kLog, "Notification: wd %d, cookie %u, %s, %s\n", n.wd, n.cookie, MaskText(n.mask).c_str(),
                 n.name.c_str());
    }
    if (n.mask & IN_Q_OVERFLOW) {
        Overflow(info);
        return false;
    }
    if (n.mask & IN_IGNORED) {
        if (n.wd == info.root_wd) {
            Rearm(info, "lost the watch of its folder");
            return false;
        }
        if (info.watches.count(n.wd)) DropSubtree(info, n.wd, false);
        return true;
    }
    auto node = info.watches.find(n.wd);
    if (node == info.watches.end()) return true;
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
    std::string dir;
    // Inside a directory that was moved and not yet placed: its new name
    // comes with the moved-to, and its expansion covers what happened.
    if (!PathOf(info, n.wd, dir)) return true;
    const ustring path(dir + "/" + n.name);
    const bool is_dir = (n.mask & IN_ISDIR) != 0;

    if (n.wd == info.root_wd && IsWorkingName(n.name)) {
        if (is_dir && (n.mask & (IN_DELETE | IN_MOVED_FROM))) {
            TW_DEBUG(kLog, "recreating working directory (%d)\n", 1);
            RecreateWorkingDirectory(info);
        }
        TW_DEBUG(kLog, "ignoring changes to %s\n", path.c_str());
        return true;
    }

    if (n.mask & IN_MOVED_TO) {
        auto m = std::find_if(info.moves.begin(), info.moves.end(),
                              [&n](const PendingMove& pm) { return pm.cookie == n.cookie; });
        if (m != info.moves.end()) {
            const PendingMove from = *m;
            info.moves.erase(m);
            FlushMoves(info, path);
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
        if (!is_dir && n.cookie != 0 && placed != info.placements.end()) {
            info.placements.erase(placed);
            TW_DEBUG(kLog, "placed by the daemon: %s\n", path.c_str());
            return true;
        }
        // Moved in from outside the folder.
        Event e;
        e.m_type = Event::EV_CREATE;
        e.m_path = path;
        if (Translate(e, info, path)) PushEvent(e);
        return true;
    }

    // A moved-from still waiting for its pair is settled before anything
    // newer about its path, so that the order of the events stays true.
    FlushMoves(info, path);

    if (n.mask & IN_MOVED_FROM) {
        // A file made and moved before its writer closed it: its creation
        // goes first, so that the rename names a file the tree knows.
        if (!is_dir) PushCreationIfUnclosed(info, path);
        TW_DEBUG(kLog, "hide rename event (%s)\n", path.c_str());
        PendingMove m;
        m.cookie = n.cookie;
        m.path = path;
        m.is_dir = is_dir;
        if (is_dir) {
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
        // A new file is pushed when its writer closes it (or rests), not when
        // it is made: pushed now, a file still being written would be read
        // and sent half done, and that version would reach every side.
        if (!is_dir && !IsSymlinkAt(info, path)) {
            info.unclosed[path] = {Clock::now(), true};
            return true;
        }
        e.m_type = Event::EV_CREATE;
    } else if (n.mask & IN_DELETE) {
        if (is_dir) {
            const int child = FindChild(info, n.wd, n.name);
            if (child >= 0) DropSubtree(info, child, false);
        }
        e.m_type = Event::EV_REMOVE;
    } else if (n.mask & IN_CLOSE_WRITE) {
        auto it = info.unclosed.find(path);
        const bool created = it != info.unclosed.end() && it->second.created;
        if (it != info.unclosed.end()) info.unclosed.erase(it);
        e.m_type = created ? Event::EV_CREATE : Event::EV_MODIFY;
    } else if (n.mask & IN_MODIFY) {
        if (!is_dir) info.unclosed[path].written = Clock::now();
        return true;
    } else if (n.mask & IN_ATTRIB) {
        if (is_dir) return true;
        e.m_type = Event::EV_MODIFY;
    } else {
        return true;
    }
    e.m_path = path;
    if (Translate(e, info, path)) PushEvent(e);
    return true;
}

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
        info.moves.erase(info.moves.begin() + static_cast<std::ptrdiff_t>(i));
        FlushMove(info, m);
    }
}

void Detector::ExpireMoves(session_info& info, Clock::time_point now) {
    while (!info.moves.empty() && info.moves.front().deadline_set && info.moves.front().deadline <= now) {
        PendingMove m = std::move(info.moves.front());
        info.moves.pop_front();
        FlushMove(info, m);
    }
}

bool Detector::IsSymlinkAt(const session_info& info, const ustring& path) {
    struct stat st {};
    return lstat((info.path + path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void Detector::PushCreationIfUnclosed(session_info& info, const ustring& path) {
    auto it = info.unclosed.find(path);
    if (it == info.unclosed.end() || !it->second.created) return;
    info.unclosed.erase(it);
    Event e;
    e.m_type = Event::EV_CREATE;
    e.m_path = path;
    if (Translate(e, info, path)) PushEvent(e);
}

void Detector::ExpireUnclosed(session_info& info, Clock::time_point now) {
    const auto quiet = std::chrono::milliseconds(options_.unclosed_quiet_ms);
    for (auto it = info.unclosed.begin(); it != info.unclosed.end();) {
        if (it->second.written + quiet > now) {
            ++it;
            continue;
        }
        // Gone or replaced by a folder meanwhile: its own notices said so. A
        // thing made without a writer (a hard link, a pipe) is pushed as made.
        struct stat st {};
        if (lstat((info.path + it->first).c_str(), &st) == 0 && (S_ISREG(st.st_mode) || it->second.created) &&
            !S_ISDIR(st.st_mode)) {
            TW_DEBUG(kLog, "written and not closed: %s\n", it->first.c_str());
            Event e;
            e.m_type = it->second.created ? Event::EV_CREATE : Event::EV_MODIFY;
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

// ---------------------------------------------------------------------------
// Events

bool Detector::Translate(Event& e, const session_info& info, const ustring& item_path) {
    // A name that is not valid UTF-8 can never become an event; it is
    // named in the log and counted instead. (A rename onto one still goes:
    // its removal half must not be lost.)
    if (e.m_type != Event::EV_RENAME && !ustring::is_valid(item_path)) {
        SkippedEntries::getInstance().NoteInvalidName(kLog, "detector", info.sess_id, item_path);
        return false;
    }
    FILE_INFO local;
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
        if (creation.isDir()) em.IssueExpand(creation.m_sess_id, creation.m_path);
        return;
    }
    em.PushLocalEvent(e);
    if (e.m_type == Event::EV_CREATE && e.isDir()) em.IssueExpand(e.m_sess_id, e.m_path);
}
