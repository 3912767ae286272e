// The worker's filter checks: before a handler touches disk or server, the
// event's item is tested against the system filter, the session's black and
// white lists and the size limits; local changes held back by selective-sync
// rules are recorded in the filter database (see filter_check.h).
#include "base/logger.h"
#include "filter/black_list2.h"
#include "filter/filter.h"
#include "net/error_codes.h"
#include "store/filter_db.h"
#include "store/filter_info.h"
#include "worker/filter_check.h"
#include "worker/worker.h"

namespace {

const char kComponent[] = "worker_debug";

// Files this large do not fit a FAT file system.
constexpr uint64_t kFatLargeFile = 4294967295ULL;

}  // namespace

// Each wrapper below forwards to the filter_check function of the same name and passes the result
// through unchanged. Most of them bind the process-wide BlackList2 instance and the session's root
// entry from the worker context.
int Worker::TestDirectory(const ustring& path, const ustring& full_path) {
    return filter_check::TestDirectory(BlackList2::getInstance(), context.root_entry, path, full_path);
}

int Worker::TestFilePath(const ustring& path, const ustring& full_path) {
    return filter_check::TestFilePath(BlackList2::getInstance(), context.root_entry, path, full_path);
}

// The event-based tests read the current event from the context and the full path from
// GetFullPath, so context.current_event must be set first.
int Worker::TestBlackListPath() {
    return filter_check::TestBlackListPath(BlackList2::getInstance(), context.root_entry, context.current_event,
                                           GetFullPath());
}

int Worker::TestWhiteList() {
    return filter_check::TestWhiteList(context.root_entry, context.current_event);
}

int Worker::TestCommonFilter() {
    return filter_check::TestCommonFilter(BlackList2::getInstance(), context.root_entry, context.current_event,
                                          GetFullPath());
}

// Returns 0 whatever happened inside the call; callers in this file ignore the value.
int Worker::AddFilteredEventToDB(const Event& ev, int filteredType) {
    filter_check::AddFilteredEventToDB(Filters(), ev, filteredType);
    return 0;
}

int Worker::ConvertToFilteredEvent(const Event& ev, int filterType, FilterLocalEvent& filtered_event) {
    filter_check::ConvertToFilteredEvent(ev, filterType, filtered_event);
    return 0;
}

int Worker::TestFilteredDeleteEvent(uint64_t sess_id, const ustring& path, bool isDir) {
    return filter_check::TestFilteredDeleteEvent(Filters(), context.root_entry, sess_id, path, isDir);
}

// Returns 1 when the server's item may be downloaded and 0 when it is held back. The common filter
// runs first, then the size limits, then the FAT limit, and the first block wins. Nothing in this
// method is recorded in the filter database.
int Worker::TestDownloadRemoteFilter() {
    const Event& ev = context.current_event;
    // Reset first, so a notification left by an earlier event never carries into this one.
    notify_event_type = NOTIFY_NONE;
    int reason = TestCommonFilter();
    if (reason != 0) {
        TW_WARNING(kComponent, "Filtered Event: '%s' (blocked: %d)\n", GetPath().c_str(), reason);
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    uint64_t size = ev.m_data_size;
    // For a made-up sync id, the size comes from the event database record instead of the event.
    // Without a record (syncID 0), the download goes ahead with no size test at all.
    if (ev.m_sync_id == Event::kMadeUpSyncId) {
        if (context.database_record.syncID == 0) {
            TW_WARNING(kComponent,
                       "Force download '%s' but cannot find any record in event DB. file size filter will NOT work.\n",
                       GetFullPath().c_str());
            return 1;
        }
        size = context.database_record.fileSize;
    }
    reason = BlackList2::getInstance().TestFileSize(size);
    // The session's own list is asked only when the process-wide list lets the size pass.
    if (reason == 0 && GetBlackList()) reason = GetBlackList()->TestFileSize(size);
    if (reason != 0) {
        TW_WARNING(kComponent, "Filtered Event: '%s' ((blocked: %d)\n", GetPath().c_str(), reason);
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    // The test is >= 4294967295, so a file of exactly that many bytes is filtered and one byte
    // less passes. This block leaves notify_event_type at NOTIFY_NONE.
    if (context.root_entry.isMSDOS && ev.m_data_size >= kFatLargeFile) {
        TW_WARNING(kComponent, "Filtered Event: '%s' (file system is not support large file)\n", GetPath().c_str());
        return 0;
    }
    return 1;
}

// Returns 1 to upload and 0 when filtered. It returns ERR_LOCKED_FILE or ERR_SYS when the file
// cannot be read or examined. Only reasons that IsRecordedPathReason accepts, and the session's
// FILTER_SELECTIVE_SIZE, are written to the filter database.
int Worker::TestUploadLocalFilter() {
    notify_event_type = NOTIFY_NONE;
    int reason = TestCommonFilter();
    if (reason != 0) {
        TW_WARNING(kComponent, "Filtered Event: '%s' (blocked: %d)\n", GetPath().c_str(), reason);
        if (filter_check::IsRecordedPathReason(reason)) AddFilteredEventToDB(context.current_event, reason);
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    // This runs before the size tests: a file that cannot be opened for reading is an error handed
    // back, not a filtered item.
    if (isFileLocked(GetFullPath(), GENERIC_READ)) {
        TW_ERROR(kComponent, "Worker (%d): unable to handle locked/no permission file '%s'.\n", GetId(),
                 GetFullPath().c_str());
        return ERR_LOCKED_FILE;
    }
    LocalFileInfo local;
    if (GetFilesystemInfo(local) != 0) {
        TW_ERROR(kComponent, "Failed to get file status for '%s'.\n", GetPath().c_str());
        return ERR_SYS;
    }
    // A file no longer on disk passes with 1, since it has no size to test.
    if (local.isExist) {
        // A block by the process-wide size limit is notified but never recorded.
        reason = BlackList2::getInstance().TestFileSize(local.size);
        if (reason != 0) {
            TW_WARNING(kComponent, "Filtered Event: '%s' (blocked: %d)\n", GetPath().c_str(), reason);
            notify_event_type = NOTIFY_FILTERED;
            return 0;
        }
        reason = GetBlackList() ? GetBlackList()->TestFileSize(local.size) : 0;
        if (reason != 0) {
            TW_WARNING(kComponent, "Filtered Event: '%s' (blocked: %d)\n", GetPath().c_str(), reason);
            if (reason == FILTER_SELECTIVE_SIZE) AddFilteredEventToDB(context.current_event, reason);
            notify_event_type = NOTIFY_FILTERED;
            return 0;
        }
    }
    return 1;
}

int Worker::TestRemoveLocalFilter() {
    notify_event_type = NOTIFY_NONE;
    int reason = TestCommonFilter();
    if (reason != 0) {
        TW_WARNING(kComponent, "Filtered Event: '%s' (blocked: %d)\n", GetPath().c_str(), reason);
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    return 1;
}

// Returns 1 to carry the removal to the server, 0 when it stays local, and ERR_INT when the
// held-back entry cannot be written. Directories and items with no record pass as soon as the
// common filter lets them through.
int Worker::TestRemoveRemoteFilter() {
    const Event& ev = context.current_event;
    notify_event_type = NOTIFY_NONE;
    int reason = TestCommonFilter();
    if (reason != 0) {
        TW_WARNING(kComponent, "Filtered Event: '%s' ((blocked: %d)\n", GetPath().c_str(), reason);
        if (filter_check::IsRecordedPathReason(reason)) AddFilteredEventToDB(ev, reason);
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    if (ev.isDir()) return 1;
    if (context.database_record.syncID == 0) return 1;

    // A later change of this file that a filter holds back: the removal takes
    // its place there, and nothing goes to the server.
    FilterLocalEvent held;
    // A result of 1 means a held-back entry exists for this path; the removal, converted with
    // filter type 0, replaces it.
    if (Filters().getLocalFilteredEventByPath(ev.m_sess_id, ev.m_path, held) == 1) {
        TW_WARNING(kComponent, "Filtered Event: '%s' ((blocked: %d)\n", GetPath().c_str(), 0);
        FilterLocalEvent removal;
        ConvertToFilteredEvent(ev, 0, removal);
        if (Filters().setLocalFilteredEvent(removal) != 0) {
            TW_ERROR(kComponent, "Failed to setLocalFilteredEvent for session '%llu', path '%s' .\n",
                     static_cast<unsigned long long>(ev.m_sess_id), ev.m_path.c_str());
            return ERR_INT;
        }
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }

    // The limit is tested against the recorded size, not the disk. Only FILTER_SELECTIVE_SIZE is
    // recorded.
    reason = GetBlackList() ? GetBlackList()->TestFileSize(context.database_record.fileSize) : 0;
    if (reason == 0) return 1;
    TW_WARNING(kComponent, "Filtered Event: '%s' ((blocked: %d)\n", GetPath().c_str(), reason);
    if (reason == FILTER_SELECTIVE_SIZE) AddFilteredEventToDB(ev, reason);
    notify_event_type = NOTIFY_FILTERED;
    return 0;
}
