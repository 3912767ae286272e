// The worker task: one of the daemon's identical threads that carry out
// events. Each pass of its loop takes one runnable event from the event
// manager, resolves what the event needs (its session, connection, database
// record and paths) into the worker's context, hands it to the handler for
// its kind, turns the handler's result into an action (done, redo, retry,
// unexpected), tells the UI, and reports the event done or hands it back.
//
// Where the members live:
//   worker.cpp            the loop, the context, the error table, done and
//                         redo, the UI notices, the abort barrier, the status
//   worker_protocol.cpp   the channel around a request, the handshake, the
//                         request runner, stream and server error mapping
//   worker_files.cpp      the temporary transfer files and the cache of the
//                         resumable transfer, hashing, stat of the event path
//   worker_record.cpp     CommitRecord, the one commit of an item's record,
//                         and the choice of the time it records
//   download_handler.h    DownloadHandler: DownloadRemote and its pieces;
//                         download_shortcuts.cpp the fake event, the merge
//                         with an identical local file, the copy from the
//                         recycle bin or from another recorded path;
//                         download_replace.cpp swapping a new version in for
//                         a local file, and where the version it replaces
//                         goes
//   worker_download.cpp   the entry point that hands an event to it
//   worker_group.cpp      small new files downloaded one by one, then
//                         flushed, placed and recorded as a group
//   upload_handler.h      UploadHandler: UploadLocal and its pieces
//   worker_upload.cpp     the entry point that hands an event to it
//   transfer_services.h   TransferServices and TransferState: what an
//                         upload or a download asks of the worker
//   removal_handler.h     RemovalHandler: server removals applied here, local
//                         removals sent to the server
//   worker_removal.cpp    RemoveLocal and RemoveRemote (handing the event to
//                         RemovalHandler), the services the handler asks of
//                         the worker, the steps into the recycle bin
//   handler_context.h     HandlerContext: what a handler works with
//   recycle_bin.h         RecycleBin: the moves into the session's recycle
//                         bin with their rows
//   conflict_handler.h    ConflictHandler: LocallyModified, the download
//                         conflict checks, the names the server cannot hold
//   worker_conflict.cpp   the entry points that hand an event to it
//   rescan_handler.h      RescanHandler: rescan, expansion, the
//                         sub-directory rescans
//   worker_rescan.cpp     the entry points that hand an event to it
//   worker_filter.cpp     the filter checks of the handlers
//   worker_set_aside.cpp  items that fail again and again for a reason of
//                         their own: counted, reported once, set aside
//   conflict_name.h       the free functions that build conflict names and
//                         rename entries aside; walk.h, compare_file_list.h,
//                         filter_check.h, subtree_check.h the pieces the
//                         handlers above are built from
//
// The rule behind every handler: the syncer stores a pull's sync id only
// after every event of that pull is finished, so reporting an event done is
// final. A handler returns 0 (done) only when the effect is applied or
// deliberately refused; anything that did not happen is handed back
// (ERR_INT) or retried, and a kill simply replays the event.
//
// Thread safety: a worker is one thread. Other threads reach it only through
// Pause/Resume/Stop (task state), SetAbort (the abort flag and the barrier)
// and GetWorkingStatus / GetCurrentProcessEventInfo. `worker_state_lock`
// guards `m_current_event` and `abort_done_barrier`; lock order: the state
// lock, then a barrier's lock. `abort_flag` and `stop_flag` are written by
// other threads and polled by the worker's channel and file readers without a
// lock (through std::atomic_ref); a GroupKey's SetAbort, which the event
// manager calls from other threads, only raises `abort_flag`. Everything
// else (the context, the cached request and response, the resume token, the
// group and its follow-ups) belongs to the worker's thread;
// `trans_stream` keeps its own status lock for GetStatus.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"
#include "base/ustring.h"
#include "event/event.h"
#include "fs/file_op.h"
#include "net/channel.h"
#include "net/connection_info.h"
#include "protocol/server_session.h"
#include "route/connection.h"
#include "session/registry.h"
#include "store/db_file_info.h"
#include "store/resume_trans_mgr.h"
#include "stream/pstream.h"
#include "value/pobject.h"
#include "worker/conflict_handler.h"
#include "worker/download_deferral.h"
#include "worker/download_handler.h"
#include "worker/handler_context.h"
#include "worker/hash_memo.h"
#include "worker/removal_handler.h"
#include "worker/rescan_handler.h"
#include "worker/upload_handler.h"
#include "worker/worker_task.h"

class BlackList2;
class ConnectionManager;
class EventManager;
class FileEventDB;
class FilterDB;
class ForceHashCheckListCpp;
class RecycleBin;
class RootedFs;
class WhiteListCpp;
struct FilterLocalEvent;

// The worker offers each handler the services it names (a handler holds them
// as an interface, never the worker itself).
class Worker : public WorkerTask,
               private RemovalHandler::Services,
               private ConflictHandler::Services,
               private RescanHandler::Services,
               private UploadHandler::Services,
               private DownloadHandler::Services {
public:
    // What the worker works with. Null members mean the process-wide
    // instance; tests give their own, and shorter waits.
    struct Options {
        EventManager* events = nullptr;
        Registry* registry = nullptr;
        ConnectionManager* connections = nullptr;
        ResumeTransMgr* resume = nullptr;
        FilterDB* filters = nullptr;
        SessionLimits limits;               // time limits of one exchange
        unsigned retry_wait_seconds = 3;    // after kRetry and unexpected codes
        unsigned redo_wait_seconds = 2;     // after handing an event back
        unsigned idle_wait_seconds = 1;     // when nothing is runnable, unless work comes first
        unsigned pause_sleep_ms = 1000;     // per loop pass while paused
        // An item that fails the same way again and again for a reason of
        // its own (a name or a permission refused, locally or by the
        // server) is handed back with growing waits: `item_retry_seconds`,
        // doubled after each failure. After `set_aside_after` such failures
        // in a row it is set aside: out of the event queue, kept in the
        // session's set-aside list and tried again of its own accord after
        // `set_aside_retry_seconds`, doubled after each further failure up
        // to `set_aside_retry_cap_seconds`.
        unsigned item_retry_seconds = 2;
        unsigned set_aside_after = 3;
        unsigned set_aside_retry_seconds = 8;
        unsigned set_aside_retry_cap_seconds = 600;
        // Files larger than this travel resumably.
        uint64_t resumable_threshold = 524288;
        // Small new files (no larger than `resumable_threshold`, fetched in
        // one request) whose flushes and record commit are shared: up to
        // this many wait for their group (worker_group.cpp). 0 or 1: each
        // file is finished alone.
        unsigned download_group_size = 64;
        // Told the result and the action (an Action's number) of every
        // processing attempt.
        std::function<void(const Event& event, int result, int action)> observer;
        // Called at the points of a transfer after which a crash must leave
        // a state that a replay completes: "received" (the answer with the
        // body is in), "conflict" (a conflicting local entry is out of the
        // way), "placed" (the new file is at its path), "recorded" (the
        // record is stored), "sent" (an upload is answered), "recycling"
        // (a local item is checked and its move into the bin is next). And
        // "looked": the last look at the local entry is taken and the
        // replacement comes next (a test's edit there must survive).
        std::function<void(const char* point)> checkpoint;
    };

    // (handler_context.h)
    using NotifyEventType = ::NotifyEventType;

    // What the loop does with an event after a processing attempt, as the
    // error table and the set-aside bookkeeping decide it. The observer is
    // told the number.
    enum class Action : int {
        kUnexpected = -1,  // a result no handler should give: kept, tried again after the retry wait
        kDone = 0,         // finished: reported done
        kRetry = 1,        // kept by this worker, tried again after the retry wait
        kRedo = 2,         // handed back to the queue, tried again after the redo wait
        kSetAside = 3,     // out of the queue, into the session's set-aside list
    };

    // How an error is reported to the UI.
    enum ErrorType {
        ERR_NONE = 0,
        ERR_SESSION = 1,
        ERR_CONNECTION = 2,
        ERR_FILE = 3,
    };

    // What this worker is working on, as other threads see it.
    struct ProcessEvent_T {
        uint64_t session_id = 0;
        uint64_t connection_id = 0;
        ustring path;
        WorkingType working_type = W_TYPE_NONE;
        bool isAbortable() const { return session_id != 0; }
        void clear() {
            session_id = 0;
            connection_id = 0;
            path.clear();
            working_type = W_TYPE_NONE;
        }
    };

    // Everything resolved for the current event; one per worker, reused.
    struct EventContext {
        Event current_event;  // EV_EMPTY: none
        Registry::Entry root_entry;
        Connection connection;  // shares the connection's channel pool
        DBFileInfo database_record;
        ustring working_directory;  // local_path + "/.CorvexaWorkingDirectory"
        ustring sign_directory;     // config_path + "/db/sign"
        ustring full_path;          // local_path, + the event path unless "/"
        // A download whose patches failed: the next attempt asks for the
        // whole file (cleared with the context).
        bool whole_file_retry = false;
        // The second at which this attempt read the local file's content, or
        // put it in place, and found it to be what it records (0: it did
        // not): the record's verifiedTime.
        uint32_t content_verified_at = 0;
        std::mutex mutex;  // not used by the worker
        void lock() { mutex.lock(); }
        void unlock() { mutex.unlock(); }
        // Empties the event, the entry, the record and the paths; keeps
        // `connection`, so the pool reference stays until the next event.
        void clear();
    };

    Worker();
    explicit Worker(const Options& options);
    ~Worker() override;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Task control.
    int Pause() override;
    int Resume() override;
    // Raises the abort and stop flags, then stops the task.
    int Stop() override;
    int SetAbort(bool b) override;
    void SetAbort(const AbortFilter& filter, Barrier* barrier) override;
    void DoTask() override;

    void GetWorkingStatus(uint64_t& session_id, ustring& path, WorkingType& w_type, uint64_t& sent,
                          uint64_t& total_size) override;
    void GetCurrentProcessEventInfo(ProcessEvent_T& out);

protected:
    // ---- The loop (worker.cpp) -----------------------------------------
    // One pass of DoTask's loop: false when the task is to stop.
    bool RunOnePass();
    void NotifyAbortDone();
    void ResetResumeInfo();
    int GetEvent();
    int UpdateContext();
    int ProcessEvent();
    // The action for a handler's result (a daemon result code).
    Action HandleError(int err);
    // `holder`: the key the event is held under in the event manager (the
    // worker itself when null).
    int DoneEvent(Task* holder = nullptr);
    // A transfer of `full_path` cut earlier and cached for resumption is of
    // a version that is no longer to be moved once the path's event ended
    // (carried out, overtaken by a removal, or dropped): its job goes, with
    // the partial files it keeps in the working directory.
    void DropResumeJobs(uint64_t sess_id, const ustring& full_path);
    void RedoEvent();
    int NotifyEvent(int type);
    void SetCurrentProcessEventInfo(uint64_t conn_id, uint64_t sess_id, const ustring& path,
                                    WorkingType w_type) override;
    void ClearCurrentProcessEventInfo();
    void AdjustCurrentProcessEventInfo();

    // ---- Items that keep failing (worker_set_aside.cpp) -------------------
    // For a failure of the current item itself: counts it, tells the UI of
    // its first occurrence, and gives the action (kRedo after the item's
    // wait, or kSetAside). Nothing when `err` is no failure of the item.
    std::optional<Action> HandleItemFailure(int err);
    // Whether `err` of this attempt is a failure of the item itself, with
    // its cause (an errno or a server code) and the reason in words.
    bool ItemFailure(int err, int64_t& cause, ustring& reason) const;
    // Whether a server code refuses the item itself (its name, its access,
    // its transfer), not the session or the server's state.
    static bool RefusesTheItem(uint64_t code);
    // The wait after the `failures`-th failure in a row, in seconds.
    unsigned ItemWait(uint32_t failures) const;
    // The current item is done: its failures are forgotten.
    void ForgetItemFailures();
    // Finishes the current event in the queue while its item stays in the
    // set-aside list.
    void SetAsideEvent();
    // The other side's set-aside change of the current path goes back into
    // the queue: a change on this side is the moment to try it again.
    void ReleaseOtherSide();
    // Puts back the set-aside items whose next try has come (at most once a
    // second).
    void ReleaseDueItems();

    // ---- Accessors of the context (worker.cpp) --------------------------
    const ustring& GetPath() const { return context.current_event.m_path; }
    const ustring& GetFullPath() const { return context.full_path; }
    const ustring& GetWorkingDirectory() const { return context.working_directory; }
    const ustring& GetSignDirectory() const { return context.sign_directory; }
    const ustring& GetLocalWatch() const { return context.root_entry.local_path; }
    const ustring& GetRemoteWatch() const { return context.root_entry.remote_path; }
    ustring GetRecycleBinDir() const override;
    uint64_t GetViewId() const { return context.root_entry.view_id; }
    uint64_t GetNodeId() const { return context.root_entry.node_id; }
    const ConnectionInfo& GetConnectionInfo() const { return context.connection.getConnectionInfo(); }
    shared_pointer<FileEventDB> GetEventDatabase() const { return context.root_entry.event_db; }
    shared_pointer<BlackList2> GetBlackList() const { return context.root_entry.black_list; }
    shared_pointer<WhiteListCpp> GetWhiteList() const { return context.root_entry.white_list; }
    shared_pointer<ForceHashCheckListCpp> GetForceHashCheckList() const {
        return context.root_entry.force_hash_check_list;
    }
    int GetDatabaseInfo(DBFileInfo& info) const;
    // The server path of the event: the event path under the session's
    // remote path.
    ustring GetServerPath() const;
    // The session folder's root-confined file operations (null only before
    // the first event).
    RootedFs& SessionFs();

    // ---- Local state (worker_files.cpp) ---------------------------------
    // Stat of the event's full path without following a link: 0, or -1. On
    // a FAT session bit 0 of the time is cleared.
    int GetFilesystemInfo(LocalFileInfo& info) override;
    int UpdateDatabaseInfo(const DBFileInfo& info) override;
    // MD4 of a regular file (never through a link, never a FIFO): 0 or -1.
    int CalculateMD4(const ustring& full_path, ustring& hash) override;
    int PushUploadEvent(const ustring& path, bool is_dir) override;
    int PushRemoveEvent(const ustring& path, bool is_dir) override;
    int PushDownloadEvent(const ustring& path, bool is_dir) override;
    // Removes the transfer files of the cached request and response and of
    // the upload signature.
    void ClearCache() override;
    // Removes the files `p` names that lie strictly inside the working
    // directory, then clears `p`.
    void ClearPObject(PObject& p) override;
    // Whether `path` names something strictly inside the working directory.
    bool InWorkingDirectory(const ustring& path) const override;
    // The working directory exists as a real folder (made when missing; a
    // link or anything else in its place is refused): 0 or -1.
    int EnsureWorkingDirectory() override;
    // The first checks of a transfer: `filtered` (the handler's filter
    // result) must be 1 and the item not locked against reading. 1 to go
    // on, else the handler's result (logged as `who`'s).
    int PassesFilterAndLock(const char* who, int filtered) override;
    // Whether the item is locked against `access` (logged when it is).
    bool LockedAgainst(int access) override;

    // ---- The record of the event's item (worker_record.cpp) -------------
    // The one way a handler stores the new record of the event's path: the
    // record goes in and its held-back filtered event is forgotten; a new
    // signature replaces the old one, which goes first. 0 or -1.
    int CommitRecord(const DBFileInfo& info) override;
    // The time to record for an item whose answer (download) or request
    // (upload) is `message`: the message's "mtime" (the base record's when it
    // refers to it); without one, the local entry's time now, or the base
    // record's when the entry cannot be looked at.
    uint32_t RecordedMtime(const PObject& message, const DBFileInfo& base) override;
    // A time as this session's file system keeps it: a FAT folder keeps even
    // seconds only.
    uint32_t SessionTime(uint32_t t) const override { return context.root_entry.isMSDOS ? t & ~1u : t; }

    // ---- Talking to the server (worker_protocol.cpp) --------------------
    int streamErr2DaemonErr(int err);
    // The worker's translation of a server code: 0 where none exists.
    int ProtoResp2ErrorCode(uint64_t code) override;
    // The result for an answer that carried "error": the translation, or
    // ERR_INT (handed back) where there is none.
    int ServerRefusal(uint64_t code) override;
    int RequestChannel(Channel& ch);
    int RunProtocol(Channel& ch, uint8_t cmd, const PObject& request, PObject& response) override;
    // The channel acquisition around one exchange: borrow a slot of the
    // connection's pool, admit it when expired, run `exchange` on it, give
    // the slot back (kept for the answer's "alive" on success).
    int RunOnChannel(const std::function<int(Channel&, PObject& response)>& exchange, PObject& response) override;
    SessionForm MakeSessionForm();
    // "resume_get_token": the token goes into `request` and the cached
    // request; an answer with "error" becomes `response`.
    int GetResumeToken(Channel& ch, PObject& request, PObject& response) override;
    bool ServerOffers(const char* name) const override { return context.connection.offers(name); }

    // ---- Download (worker_download.cpp) ----------------------------------
    // The handler of a server change, in DownloadHandler (download_handler.h).
    int DownloadRemote();
    void InitRecycleTime(uint32_t now) override;
    void WatchReceivedBodies(BodyObserver* observer) override;

    // ---- Small files in groups (worker_group.cpp) ------------------------
    // A group is made of server events of one session, each a plain new
    // small file that its download left received, checked and stamped in
    // the working directory (DownloadDeferral). Each event stays held in the
    // event manager under a key of its own (a GroupKey) until its file is
    // recorded, so that the event tree keeps every other event of its path
    // waiting. The group is finished (FlushGroup) when it is full, when the
    // next event cannot join it, or when there is no next event; it is
    // given up (AbandonGroup: files dropped, events handed back) when the
    // worker is paused, stopped or asked to abort. A file the group could
    // not finish is tried again alone, through the single-file path.
    // A key an event is held under in the event manager while its file
    // waits in a group; a push that aborts the holder aborts this worker.
    class GroupKey : public Task {
    public:
        explicit GroupKey(Worker& owner) : owner_(owner) {}
        int SetAbort(bool b) override { return owner_.SetAbort(b); }

    private:
        Worker& owner_;
    };
    struct GroupItem {
        std::unique_ptr<GroupKey> key;
        Event event;
        Registry::Entry root_entry;
        DBFileInfo record;
        ustring full_path;
        ustring working_directory;
        ustring sign_directory;
        PendingDownload pending;
        bool placed = false;    // `pending.new_file` is at `full_path`
        bool recorded = false;  // and its record is committed
    };
    struct FollowUp {
        std::unique_ptr<GroupKey> key;  // holds `event` in the event manager
        Event event;
        bool alone = false;             // tried outside any group
    };
    // Whether `e`, by its fields, may join the group now.
    bool Groupable(const Event& e) const;
    // The current event's file was deferred: its event goes under a key of
    // its own and joins the group; the context is freed for the next event.
    void JoinGroup();
    // The group's files flushed (data, then each rename, then each folder
    // once), its records committed in one transaction, its events reported
    // done. The context's current event, if any, is kept.
    void FlushGroup();
    void AbandonGroup();
    // The next event a group left to this worker (a newer event merged
    // into a grouped file's node, or a file to be tried alone) becomes the
    // current event: true when there was one.
    bool TakeFollowUp();
    // The context of a grouped item, as it was when it joined.
    void LoadGroupItem(const GroupItem& item);
    std::unique_ptr<GroupKey> NewGroupKey();

    // ---- Upload (worker_upload.cpp) -------------------------------------
    // The handler of a local change, in UploadHandler (upload_handler.h).
    int UploadLocal() override;
    // The transfer state a transfer handler works with for this attempt.
    TransferState MakeTransferState();
    void SetNotifyEvent(NotifyEventType type) override;

    // ---- Removal (worker_removal.cpp) -----------------------------------
    // The event's handler for each kind, in RemovalHandler.
    int RemoveLocal() override;
    virtual int RemoveRemote();
    // The context a handler works with, for the current event.
    HandlerContext MakeHandlerContext();
    // RemovalHandler's services beyond the ones declared elsewhere here.
    int ProtoRemove(const PObject& request, PObject& response) override;
    int ProcessRenameRemoveLocal(const LocalFileInfo& local) override;
    void IssueRescan(uint64_t sess_id, const ustring& path) override;
    void NoteRemoval(bool by_server) override;
    int RenameRemoveFile() override;
    // 0 recycled; 1 when the folder changed while it was moved (it stays,
    // or is kept under a conflict name when its place was taken); -1.
    int RenameRemoveDirectory() override;
    // RenameRemoveFile for an item other than the event's: the file at the
    // event path `path` into the bin, `record` (its record) into the bin's
    // table and cleared.
    int RenameRemoveFileAt(const ustring& path, DBFileInfo& record) override;
    // A received file that could not be placed into the recycle bin with a
    // row of its own: 0, or -1 with the file removed.
    int moveFileToRecycleBin(const ustring& file, uint64_t size, const ustring& hash,
                             const ustring& mac_hash) override;
    // Removes a folder below the session folder for good: 0 or -1.
    int RemoveDirectoryW(const ustring& full_path);
    // The session's recycle bin, for the current event.
    RecycleBin SessionRecycleBin();
    int RemoveDatabaseInfo() override;

    // ---- Conflicts (worker_conflict.cpp) --------------------------------
    // Each hands the current event to ConflictHandler (conflict_handler.h):
    // the one "still as recorded" test of the uploads' weak check, the
    // removals and the download shortcuts; the download conflict check and
    // its resolution; the names the server cannot hold.
    bool LocallyModified(const LocalFileInfo& cur, const DBFileInfo& base, const ustring& cur_hash) override;
    int TestDownloadConflict(const LocalFileInfo& local, const DBFileInfo& base, const PObject& response) override;
    int HandleDownloadConflict(const PObject& response) override;
    int TestBaseNameConflict(const ustring& base_name) override;

    // ---- Rescan and expansion (worker_rescan.cpp) -----------------------
    // Each hands the current event to RescanHandler (rescan_handler.h): 0
    // on completion, -1 (ERR_INT) when interrupted.
    virtual int Rescan();
    virtual int Expand();
    virtual int ExpandDeleteEvent();
    int ExpandLocalDeleteEvent(const ustring& path) override;
    int ExpandServerDeleteEvent(const ustring& path, uint64_t sess_id, uint64_t sync_id) override;
    virtual void CreateDirSelfEvent();
    int SendRemovalFirst() override;

    // ---- Filter checks (worker_filter.cpp) ------------------------------
    int TestDirectory(const ustring& path, const ustring& full_path);
    int TestFilePath(const ustring& path, const ustring& full_path);
    int TestBlackListPath();
    int TestWhiteList();
    int TestCommonFilter();
    // 1 pass, 0 filtered, or a daemon error code.
    int TestDownloadRemoteFilter() override;
    int TestUploadLocalFilter() override;
    int TestRemoveLocalFilter() override;
    int TestRemoveRemoteFilter() override;
    int AddFilteredEventToDB(const Event& ev, int filteredType);
    int ConvertToFilteredEvent(const Event& ev, int filterType, FilterLocalEvent& filtered_event);
    int TestFilteredDeleteEvent(uint64_t sess_id, const ustring& path, bool isDir);

    void Checkpoint(const char* point) override {
        if (options.checkpoint) options.checkpoint(point);
    }

    // ---- Collaborators (the options' objects or the process-wide ones) --
    EventManager& Events();
    Registry& Sessions();
    ConnectionManager& Connections();
    ResumeTransMgr& ResumeJobs() override;
    FilterDB& Filters();

    // ---- State -----------------------------------------------------------
    Options options;
    // 1 asks the current transfer to stop; the channel and the file readers
    // poll it.
    int abort_flag = 0;
    // The last local file hashed for the current event (one event may ask
    // for it several times); cleared when an event is taken.
    HashMemo hash_memo;
    // 1 once Stop() was called: even an upload's answer, which an abort does
    // not interrupt, stops waiting.
    int stop_flag = 0;
    int sys_err_count = 0;
    unsigned patch_err_count = 0;
    NotifyEventType notify_event_type = NOTIFY_NONE;
    int notify_file_status = -1;
    Mutex worker_state_lock;  // taken before a barrier's lock
    ProcessEvent_T m_current_event GUARDED_BY(worker_state_lock);
    Barrier* abort_done_barrier GUARDED_BY(worker_state_lock) = nullptr;
    // A server refusal of this attempt that concerns the item itself (its
    // code), or 0; cleared before each attempt.
    uint64_t item_refusal = 0;
    // The errno of the local file system's last refusal of an item during
    // this attempt (fs/local_refusal.h), or 0.
    int local_refusal = 0;
    // The wait of the next hand-back of an item's failure, when set.
    int item_redo_wait = -1;
    // The next DoneEvent keeps the path's file-status mark (a set-aside
    // item is not synced).
    bool keep_status_mark = false;
    // When ReleaseDueItems looks next (steady clock, nanoseconds).
    int64_t next_due_check = 0;
    EventContext context;
    PObject cached_request;
    PObject cached_response;
    ustring resume_token;
    ustring upload_sign_file;
    PStream trans_stream;
    std::unique_ptr<RootedFs> session_fs;
    // The group waiting for its flush, its events' spare keys, and the
    // events it left to be carried out one by one (worker_group.cpp).
    std::vector<GroupItem> group_;
    std::vector<std::unique_ptr<GroupKey>> spare_keys_;
    std::deque<FollowUp> follow_ups_;
    DownloadDeferral deferral_;
    // The current attempt goes alone (its file failed in a group).
    bool single_attempt_ = false;
};
