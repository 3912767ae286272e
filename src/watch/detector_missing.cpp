// A session whose notices were lost (a queue overflow, a failed queue or
// watch) is watched afresh and rescanned; one whose folder is gone (removed,
// moved, unmounted, or its path now naming another folder) stops watching,
// pushes nothing, is looked for every step and, once back, watched again
// with a merge rescan.
#include "watch/detector.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "base/logger.h"
#include "base/working_directory.h"
#include "fs/file_op.h"
#include "session/registry.h"
#include "store/file_event_db.h"
#include "store/held_removal_db.h"
#include "sync/event_manager.h"
#include "watch/detector_internal.h"

using detector_detail::DirectoryAt;
using detector_detail::kLog;
using detector_detail::U64;

void Detector::Overflow(session_info& info) {
    TW_INFO(kLog, "Event queue overflow, rescan watch\n");
    Rebuild(info);
}

void Detector::Rearm(session_info& info, const char* why) {
    TW_WARNING(kLog, "session #%llu at %s %s: watching it again with a rescan\n", U64(info.sess_id), info.path.c_str(),
               why);
    Rebuild(info);
}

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
    info.state = session_info::MISSING;
    info.unmounted = false;
    info.next_check = Clock::now() + std::chrono::milliseconds(options_.step_ms);
    TW_ERROR(kLog, "session #%llu folder %s %s: watching stopped until it is back\n", U64(info.sess_id),
             info.path.c_str(), why);
    if (tell_ui) missing_notices_.push_back(info.sess_id);
}

bool Detector::LooksUnmounted(const session_info& info) {
    DIR* d = opendir(info.path.c_str());
    if (d == nullptr) return false;
    bool empty = true;
    while (dirent* ent = readdir(d)) {
        const std::string name = ent->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    closedir(d);
    if (!empty) return false;
    Registry::Entry entry;
    if (!Registry::getInstance().Find(info.sess_id, entry) || !entry.event_db) return false;
    return held_removal_db::CountFiles(entry.event_db->getDBPath()) > 0;
}

void Detector::CheckMissing(session_info& info, Clock::time_point now) {
    if (now < info.next_check) return;
    info.next_check = now + std::chrono::milliseconds(options_.step_ms);
    // Looked at quietly first: the full check logs every refusal.
    if (!DirectoryAt(info.path) || !IsValidSyncFolder(info.path)) return;
    // Back, but empty, without even its working directory, while the
    // session records files: what a drive that is not mounted leaves at
    // its mount point. Taking it for the folder would remove every file
    // or fill the mount point's disk with all of them; it waits for the
    // drive instead, or for the user to make the working directory, which
    // says that the empty folder is meant.
    if (LooksUnmounted(info)) {
        if (!info.unmounted) {
            info.unmounted = true;
            TW_ERROR(kLog,
                     "session #%llu folder %s is empty and has no %s, as a drive that is not mounted leaves it: "
                     "nothing is synced until the drive is back, or until %s/%s is made to fill the empty folder "
                     "from the server\n",
                     U64(info.sess_id), info.path.c_str(), kWorkingDirectoryName, info.path.c_str(),
                     kWorkingDirectoryName);
        }
        return;
    }
    info.unmounted = false;
    if (Arm(info) != 0) return;
    TW_NOTE(kLog, "session #%llu folder %s is back: watching it again with a merge rescan\n", U64(info.sess_id),
            info.path.c_str());
    manager().IssueRescan(info.sess_id, "/", true);
}

void Detector::CheckIdentity(session_info& info, Clock::time_point now) {
    if (now < info.next_identity_check) return;
    info.next_identity_check = now + std::chrono::milliseconds(options_.step_ms);
    struct stat st;
    if (DirectoryAt(info.path, &st) && static_cast<uint64_t>(st.st_dev) == info.root_dev &&
        static_cast<uint64_t>(st.st_ino) == info.root_ino)
        return;
    GoMissing(info, "no longer names the watched folder", true);
}
