// Small new files finished as a group: see "Small files in groups" in
// worker.h and download_deferral.h.
//
// The order of the durable steps, and what a kill between two of them leaves:
//   1. every file's data and signature flushed: nothing is at any path yet,
//      the received files lie in the working directory (cleared at start);
//   2. each file renamed into place: a file at its path without a record;
//      the replayed event finds it with the server's content and records it
//      without a transfer (the merge with an identical local file);
//   3. each folder flushed once: the same;
//   4. all records committed in one transaction: every record describes a
//      file whose data, name and folder are on the disk; the replayed events
//      are echoes of recorded versions;
//   5. the events reported done.
// A record never comes before its file is durable, as for a single file.
#include <algorithm>
#include <set>

#include "base/abort_flag.h"
#include "base/logger.h"
#include "fs/file_op.h"
#include "fs/rooted_fs.h"
#include "session/disk_shortages.h"
#include "session/transfer_meter.h"
#include "store/file_event_db.h"
#include "store/filter_db.h"
#include "sync/event_manager.h"
#include "worker/download_handler.h"
#include "worker/worker.h"
#include "worker/worker_fs.h"

namespace {

const char* const kComponent = "worker_debug";

ustring ParentFolder(const ustring& full) {
    const size_t slash = full.str().rfind('/');
    if (slash == std::string::npos || slash == 0) return ustring("/");
    return ustring(full.str().substr(0, slash));
}

}  // namespace

bool Worker::Groupable(const Event& e) const {
    if (options.download_group_size <= 1 || context.whole_file_retry) return false;
    if (!e.isValid() || !e.isServerEvent() || !e.isFile() || e.isConflict() || e.isSubDirRescan()) return false;
    if (e.m_type != Event::EV_CREATE && e.m_type != Event::EV_MODIFY) return false;
    if (e.m_data_size > options.resumable_threshold || e.m_sync_id == Event::kMadeUpSyncId) return false;
    return group_.empty() || group_.front().event.m_sess_id == e.m_sess_id;
}

std::unique_ptr<Worker::GroupKey> Worker::NewGroupKey() {
    if (spare_keys_.empty()) return std::make_unique<GroupKey>(*this);
    std::unique_ptr<GroupKey> key = std::move(spare_keys_.back());
    spare_keys_.pop_back();
    return key;
}

void Worker::JoinGroup() {
    PendingDownload pending = std::move(*deferral_.taken);
    deferral_.taken.reset();
    GroupItem item;
    item.key = NewGroupKey();
    if (Events().HandOver(this, item.key.get()) != 0) {
        // The session went meanwhile: its event is gone, and so is the file.
        TW_INFO(kComponent, "Worker (%d): the event of '%s' is gone, its file is dropped\n", GetId(),
                GetPath().c_str());
        worker_fs::Remove(SessionFs(), pending.new_file);
        FSRemove(pending.sign_file, false);
        spare_keys_.push_back(std::move(item.key));
        ClearCache();
        context.clear();
        return;
    }
    ForgetItemFailures();
    sys_err_count = 0;
    patch_err_count = 0;
    item.event = context.current_event;
    item.root_entry = context.root_entry;
    item.record = context.database_record;
    item.full_path = context.full_path;
    item.working_directory = context.working_directory;
    item.sign_directory = context.sign_directory;
    item.pending = std::move(pending);
    group_.push_back(std::move(item));
    ClearCache();
    context.clear();
    // The worker stays busy with the group's session: a control action that
    // waits for the session's work waits for the group too (and aborts it).
    const GroupItem& last = group_.back();
    SetCurrentProcessEventInfo(last.root_entry.conn_id, last.event.m_sess_id, last.event.m_path, W_TYPE_DOWNLOAD);
}

void Worker::LoadGroupItem(const GroupItem& item) {
    context.current_event = item.event;
    context.root_entry = item.root_entry;
    context.database_record = item.record;
    context.full_path = item.full_path;
    context.working_directory = item.working_directory;
    context.sign_directory = item.sign_directory;
    context.whole_file_retry = false;
    context.content_verified_at = item.pending.content_verified_at;
}

void Worker::FlushGroup() {
    if (group_.empty()) return;
    const Event held = context.current_event;
    const bool held_whole_file_retry = context.whole_file_retry;
    const Registry::Entry& entry = group_.front().root_entry;
    if (!session_fs->IsOpen() || session_fs->Root() != entry.local_path) session_fs->Open(entry.local_path);
    RootedFs& fs = SessionFs();
    TW_DEBUG(kComponent, "Worker (%d): finishing a group of %zu files\n", GetId(), group_.size());

    // 1. The data: every write started first, so that each flush below
    // waits for its own write already under way instead of starting it.
    for (const GroupItem& item : group_) {
        worker_fs::StartWriteback(fs, item.pending.new_file);
        worker_fs::StartPlainWriteback(item.pending.sign_file);
    }
    std::vector<bool> durable(group_.size(), false);
    for (size_t i = 0; i < group_.size(); ++i) {
        const PendingDownload& p = group_[i].pending;
        durable[i] = worker_fs::SyncFile(fs, p.new_file) == 0 && worker_fs::SyncPlainFile(p.sign_file) == 0;
        if (!durable[i])
            TW_ERROR(kComponent, "DownloadRemote: failed to flush '%s' (%d)\n", p.new_file.c_str(), errno);
    }

    // 2. The names. A rename never replaces: an entry that appeared at the
    // path since the download looked is a local one, and the file is tried
    // again alone (which sees the conflict).
    std::set<std::string> folders;
    for (size_t i = 0; i < group_.size(); ++i) {
        GroupItem& item = group_[i];
        if (!durable[i]) continue;
        TW_DEBUG(kComponent, "rename %s -> %s\n", item.pending.new_file.c_str(), item.full_path.c_str());
        if (worker_fs::RenameNoReplace(fs, item.pending.new_file, item.full_path) != 0) {
            TW_WARNING(kComponent, "DownloadRemote: cannot place '%s' with its group (%d), it goes alone\n",
                       item.full_path.c_str(), errno);
            continue;
        }
        item.placed = true;
        folders.insert(ParentFolder(item.full_path).str());
        Checkpoint("placed");
    }

    // 3. Each folder once.
    for (const std::string& folder : folders) {
        if (worker_fs::SyncDirectory(fs, ustring(folder)) != 0)
            TW_WARNING(kComponent, "DownloadRemote: failed to flush the folder '%s'\n", folder.c_str());
    }

    // 4. The records, in one transaction.
    std::vector<DBFileInfo> records;
    std::vector<size_t> recorded_items;
    for (size_t i = 0; i < group_.size(); ++i) {
        GroupItem& item = group_[i];
        if (!item.placed) continue;
        LoadGroupItem(item);
        const HandlerContext handler_context = MakeHandlerContext();
        DownloadHandler handler(handler_context, *this, MakeTransferState(), context.current_event);
        records.push_back(handler.DownloadRecord(item.pending.response, item.pending.base, item.pending.sign_file));
        recorded_items.push_back(i);
    }
    shared_pointer<FileEventDB> db = entry.event_db;
    if (!records.empty()) {
        if (!db) {
            TW_ERROR(kComponent, "UpdateDatabaseInfo: missing databasehandle\n");
        } else {
            // A record that replaces one with another signature lets the old
            // signature go first, as CommitRecord does.
            for (size_t i : recorded_items) {
                const GroupItem& item = group_[i];
                if (!item.record.signaturePath.empty() && item.record.signaturePath != item.pending.sign_file)
                    FSRemove(item.record.signaturePath, false);
            }
            if (db->setEventInfos(records) != 0) {
                TW_ERROR(kComponent, "CommitDatabase: Failed to update local event database. Error code = %d\n", -1);
            } else {
                for (size_t i : recorded_items) group_[i].recorded = true;
            }
        }
    }
    for (GroupItem& item : group_) {
        if (!item.recorded) continue;
        if (Filters().rmLocalFilteredEventByPath(item.event.m_sess_id, item.event.m_path) != 0)
            TW_ERROR(kComponent, "CommitDatabase: Failed to remvoe filter db record for session '%llu', path '%s' .\n",
                     static_cast<unsigned long long>(item.event.m_sess_id), item.event.m_path.c_str());
        TransferMeter::getInstance().Committed(item.event.m_sess_id, item.pending.response["file"]["size"].asUInt64());
        DiskShortages::getInstance().Stored(item.event.m_sess_id, item.event.m_path.str());
        Checkpoint("recorded");
    }

    const size_t recorded = static_cast<size_t>(
        std::count_if(group_.begin(), group_.end(), [](const GroupItem& item) { return item.recorded; }));
    TW_INFO(kComponent, "Worker (%d): %zu of %zu files placed and recorded as a group\n", GetId(), recorded,
            group_.size());

    // 5. Each event reported; a file the group did not finish goes alone.
    std::vector<GroupItem> items;
    items.swap(group_);
    for (GroupItem& item : items) {
        LoadGroupItem(item);
        if (!item.recorded) {
            if (!item.placed) worker_fs::Remove(fs, item.pending.new_file);
            FSRemove(item.pending.sign_file, false);
            follow_ups_.push_back(FollowUp{std::move(item.key), item.event, true});
            context.clear();
            continue;
        }
        notify_event_type = NOTIFY_SERVER_MODIFY;
        if (options.observer) options.observer(item.event, ERR_OK, static_cast<int>(Action::kDone));
        if (DoneEvent(item.key.get()) < 0) {
            // A newer event of the path was merged meanwhile: it is carried
            // out next, still held under the item's key.
            follow_ups_.push_back(FollowUp{std::move(item.key), context.current_event, false});
            context.clear();
        } else {
            spare_keys_.push_back(std::move(item.key));
        }
    }
    context.clear();
    context.current_event = held;
    context.whole_file_retry = held_whole_file_retry;
    if (held.isValid()) {
        AdjustCurrentProcessEventInfo();
    } else {
        ClearCurrentProcessEventInfo();
    }
}

void Worker::AbandonGroup() {
    TW_INFO(kComponent, "Worker (%d): a group of %zu files is handed back\n", GetId(), group_.size());
    if (!group_.empty()) {
        const ustring& root = group_.front().root_entry.local_path;
        if (!session_fs->IsOpen() || session_fs->Root() != root) session_fs->Open(root);
    }
    for (GroupItem& item : group_) {
        worker_fs::Remove(SessionFs(), item.pending.new_file);
        FSRemove(item.pending.sign_file, false);
        if (Events().RedoEvent(item.key.get(), item.event) != 0)
            TW_ERROR(kComponent, "Worker (%d): failed to redo event\n", GetId());
        spare_keys_.push_back(std::move(item.key));
    }
    group_.clear();
    for (FollowUp& f : follow_ups_) {
        if (Events().RedoEvent(f.key.get(), f.event) != 0)
            TW_ERROR(kComponent, "Worker (%d): failed to redo event\n", GetId());
        spare_keys_.push_back(std::move(f.key));
    }
    follow_ups_.clear();
}

bool Worker::TakeFollowUp() {
    while (!follow_ups_.empty()) {
        FollowUp f = std::move(follow_ups_.front());
        follow_ups_.pop_front();
        const bool taken = Events().HandOver(f.key.get(), this) == 0;
        spare_keys_.push_back(std::move(f.key));
        if (!taken) continue;  // its session went meanwhile
        context.current_event = f.event;
        single_attempt_ = f.alone;
        return true;
    }
    return false;
}
