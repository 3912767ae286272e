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
//   worker_download.cpp   DownloadRemote and its pieces
//   worker_download_shortcuts.cpp  the fake event, the merge with an
//                         identical local file, the copy from the recycle
//                         bin or from another recorded path
//   worker_replace.cpp    swapping a new version in for a local file, and
//                         where the version it replaces goes
//   worker_upload.cpp     UploadLocal and its pieces
//   removal_handler.h     RemovalHandler: server removals applied here, local
//                         removals sent to the server
//   worker_removal.cpp    RemoveLocal and RemoveRemote (handing the event to
//                         RemovalHandler), the services the handler asks of
//                         the worker, the steps into the recycle bin
//   handler_context.h     HandlerContext: what a handler works with
//   recycle_bin.h         RecycleBin: the moves into the session's recycle
//                         bin with their rows
//   worker_conflict.cpp   LocallyModified, the download conflict checks,
//                         the names the server cannot hold
//   worker_rescan.cpp     rescan, expansion, the sub-directory rescans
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
// lock (through std::atomic_ref). Everything else (the context, the cached
// request and response, the resume token) belongs to the worker's thread;
// `trans_stream` keeps its own status lock for GetStatus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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
#include "worker/handler_context.h"
#include "worker/removal_handler.h"
#include "worker/worker_task.h"

class BlackList2;
class ConnectionManager;
class EventManager;
class FileEventDB;
class FileList;
class FilterDB;
class ForceHashCheckListCpp;
class RecycleBin;
class RootedFs;
class TempFile;
class WhiteListCpp;
struct FilterLocalEvent;
namespace worker_fs {
struct Snapshot;
}

// The worker offers each handler the services it names (a handler holds them
// as an interface, never the worker itself).
class Worker : public WorkerTask, private RemovalHandler::Services {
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

    enum NotifyEventType {
        NOTIFY_NONE = 0,
        NOTIFY_FILTERED = 1,
        NOTIFY_SERVER_MODIFY = 2,
        NOTIFY_SERVER_REMOVE = 3,
        NOTIFY_CLIENT_MODIFY = 4,
        NOTIFY_CLIENT_REMOVE = 5,
        NOTIFY_READ_ONLY = 6,
    };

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
    int DoneEvent();
    void RedoEvent();
    int NotifyEvent(int type);
    void SetCurrentProcessEventInfo(uint64_t conn_id, uint64_t sess_id, const ustring& path, WorkingType w_type);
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
    ustring GetRecycleBinDir() const;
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
    int UpdateDatabaseInfo(const DBFileInfo& info);
    // MD4 of a regular file (never through a link, never a FIFO): 0 or -1.
    int CalculateMD4(const ustring& full_path, ustring& hash);
    int PushUploadEvent(const ustring& path, bool is_dir);
    int PushRemoveEvent(const ustring& path, bool is_dir);
    int PushDownloadEvent(const ustring& path, bool is_dir);
    // Removes the transfer files of the cached request and response and of
    // the upload signature.
    void ClearCache();
    // Removes the files `p` names that lie strictly inside the working
    // directory, then clears `p`.
    void ClearPObject(PObject& p);
    // Whether `path` names something strictly inside the working directory.
    bool InWorkingDirectory(const ustring& path) const;
    // The working directory exists as a real folder (made when missing; a
    // link or anything else in its place is refused): 0 or -1.
    int EnsureWorkingDirectory();
    // The first checks of a transfer: `filtered` (the handler's filter
    // result) must be 1 and the item not locked against reading. 1 to go
    // on, else the handler's result (logged as `who`'s).
    int PassesFilterAndLock(const char* who, int filtered);
    // Whether the item is locked against `access` (logged when it is).
    bool LockedAgainst(int access);
    // Everything before the last "/".
    static ustring ParentOf(const ustring& path);

    // ---- The record of the event's item (worker_record.cpp) -------------
    // The one way a handler stores the new record of the event's path: the
    // record goes in and its held-back filtered event is forgotten; a new
    // signature replaces the old one, which goes first. 0 or -1.
    int CommitRecord(const DBFileInfo& info);
    // The time to record for an item whose answer (download) or request
    // (upload) is `message`: the message's "mtime" (the base record's when it
    // refers to it); without one, the local entry's time now, or the base
    // record's when the entry cannot be looked at.
    uint32_t RecordedMtime(const PObject& message, const DBFileInfo& base);
    // A time as this session's file system keeps it: a FAT folder keeps even
    // seconds only.
    uint32_t SessionTime(uint32_t t) const { return context.root_entry.isMSDOS ? t & ~1u : t; }

    // ---- Talking to the server (worker_protocol.cpp) --------------------
    int streamErr2DaemonErr(int err);
    // The worker's translation of a server code: 0 where none exists.
    int ProtoResp2ErrorCode(uint64_t code) override;
    // The result for an answer that carried "error": the translation, or
    // ERR_INT (handed back) where there is none.
    int ServerRefusal(uint64_t code) override;
    int RequestChannel(Channel& ch);
    int RunProtocol(Channel& ch, uint8_t cmd, const PObject& request, PObject& response);
    // The channel acquisition around one exchange: borrow a slot of the
    // connection's pool, admit it when expired, run `exchange` on it, give
    // the slot back (kept for the answer's "alive" on success).
    int RunOnChannel(const std::function<int(Channel&, PObject& response)>& exchange, PObject& response);
    SessionForm MakeSessionForm();

    // ---- Download (worker_download*.cpp) --------------------------------
    // The handler of a server change: its steps below, in order.
    int DownloadRemote();
    // Everything before a transfer: a forced download is turned into one of
    // the recorded version (`base` then cleared), a server echo or a change
    // with nothing new is finished, and the shortcuts are tried (the merge
    // with an identical local file, the copy from the recycle bin or another
    // recorded path). 1 when the server's version is to be fetched, else the
    // handler's result.
    int PrepareDownload(bool forced, const LocalFileInfo& local, DBFileInfo& base);
    // The request (new, or the cached resumable one) and its exchange; a
    // partial body of a resumable exchange is kept for the next attempt. 0 with the answer in
    // `response`, else the exchange's result.
    int ExchangeDownload(const DBFileInfo& base, PObject& request, PObject& response);
    // The result for an answer that carried "error".
    int DownloadRefused(const PObject& response);
    // The answer's version put in place and recorded.
    int ApplyDownload(const PObject& request, PObject& response, const DBFileInfo& base, TempFile& sign_file);
    int ProtoDownload(bool resumable, PObject& request, PObject& response);
    int ProtoResumeDownloadObject(Channel& ch, PObject& request, PObject& response);
    int ProtoDownloadObject(Channel& ch, PObject& request, PObject& response);
    // True when `request` goes in one request without a resume token
    // (worker_download.cpp says when).
    bool DownloadsDirectly(const PObject& request) const;
    int PrepareDownloadFile(const PObject& response, ustring& new_file, TempFile& sign_file);
    // Builds the new file and puts it at the event path: a daemon result
    // code, or FS_ERR_NAME_TOO_LONG when the name cannot be made here.
    int ProcessDownloadFile(PObject& response, TempFile& sign_file);
    // ProcessDownloadFile's steps once the new file is built and stamped.
    // The event path made ready for it: the entries in its way renamed or
    // recycled, a conflicting local file kept aside, the parent made, the
    // new file and its signature flushed, and the last look at the path in
    // `now`. 1 to place it, else the handler's result.
    int ClearWayForDownload(const PObject& response, const ustring& new_file, const TempFile& sign_file,
                            worker_fs::Snapshot& now);
    // The new file swapped in for what `now` saw: as ProcessDownloadFile.
    int PlaceDownloadedFile(const PObject& response, const ustring& new_file, const worker_fs::Snapshot& now);
    // Removes the prepared file `new_file` when it lies in the working
    // directory (never the event path itself).
    void DropNewFile(const ustring& new_file);
    // The server's version is the local file's content already (a "refer"
    // answer, or a patch that gave what the file holds): only its time and
    // execute bit are set, in place.
    int UpdateInPlace(const PObject& response);
    // Before a "refer" answer (the content of the record's base, new
    // attributes) is applied: 0 when the local file still holds the
    // recorded content; an edit is moved aside under a conflict name and the
    // event is handed back (ERR_INT) to fetch the server's version whole.
    int KeepOnlyRecordedContent();
    int ProcessDownloadDirectory(PObject& response);
    int HandleDownloadPatchError(const PObject& response);
    int UpdateModifyTime(const ustring& path, const PObject& response);
    void AdjustMtimeForMSDOS(PObject& response);
    int CommitDatabaseDownload(const PObject& response, const DBFileInfo& base, const ustring& sign_file);
    bool IsDownloadRemoteFakeEvent(const Event& ev, const LocalFileInfo& local, const DBFileInfo& base);
    int CommitServerEvent(const Event& ev, const LocalFileInfo& local, const DBFileInfo& base);
    int MergeEvent();
    // The server's content copied from the recycle bin or another recorded
    // path into place, and recorded: 0, or -1 when no usable copy was found
    // or placed (the download then fetches it).
    int PrepareFileFromLocal();
    struct LocalCopy;
    // PrepareFileFromLocal's steps: the copy found, read (copied when it is
    // not the bin's) and checked against the server's MD4; then the event
    // path made ready for it (a conflicting entry renamed aside, the copy
    // flushed) with the last look at it in `now`. Each 0 or -1.
    int FindLocalCopy(const Event& ev, FileEventDB& db, LocalCopy& found);
    int ClearWayForLocalCopy(const Event& ev, const LocalCopy& found, worker_fs::Snapshot& now);
    // Pieces of the download beyond the ones above.
    // Whether a cached job may be resumed: the same versions, the same
    // server path, and its partial body on disk at the recorded length.
    bool UsableDownloadJob(const ResumeTransMgr::CachedJob& job, const Event& ev, uint64_t from_sync_id,
                           uint64_t from_max_id);
    // Whether an answer describes a version that can be put in place and
    // recorded.
    bool ValidDownloadAnswer(const PObject& response, const DBFileInfo& base);
    // "resume_get_token": the token goes into `request` and the cached
    // request; an answer with "error" becomes `response`.
    int GetResumeToken(Channel& ch, PObject& request, PObject& response);
    // A patch or body that did not give the server's file, but the local
    // file may already be it: then `new_file` is the local file and the
    // signature is remade from it.
    int SettleFromLocalFile(const PObject& response, ustring& new_file, TempFile& sign_file);
    // A link, FIFO, device or socket at the event path is renamed aside.
    int MoveAsideSpecialEntry();
    // A local file where the server now has a folder: recycled when it is
    // the recorded version, else renamed aside.
    int ReplaceFileByFolder();
    // A file (or a link or special file) standing where the event path needs
    // a folder above it: the server's item lies inside a folder of that
    // name. Recycled when it is the recorded version, else renamed aside;
    // its record goes either way.
    int ReplaceFilesOnTheWay();
    // The name exists only under another case on a folder that folds case.
    bool CaseClash(const ustring& full);
    int RefuseCaseClash();
    void ApplyExecBit(const ustring& path, const PObject& response);

    // ---- Replacing a local file (worker_replace.cpp) --------------------
    // Puts the prepared file `new_file` (in the working directory, with the
    // content of MD4 `new_hash`) at the event path; `seen` is the last look
    // at that path. An entry there is swapped out in one step and then
    // recycled with its row (the recorded version), removed (the server's
    // content already), or, when it is not what the look saw, kept under a
    // conflict name beside the path. `placed` tells whether the new file is
    // at the path. Not placed: the rename's result with errno
    // (FS_ERR_TARGET_EXISTS when an entry appeared where the look saw none)
    // and `new_file` still holds the new content. Placed: 0, or ERR_SYS when
    // what it replaced could only be kept in the working directory.
    int ReplaceLocalFile(const ustring& new_file, const worker_fs::Snapshot& seen, const ustring& new_hash,
                         bool& placed);
    // Recorded: the record's version (recycled with a row); Synced: content
    // the server holds, its new version or the recorded one under another
    // time (removed); Other: the user's (kept under a conflict name).
    enum class Replaced { Recorded, Synced, Other };
    // What the swapped-out file at `replaced`, which shows no change since
    // the look `seen`, holds.
    Replaced ReplacedContent(const ustring& replaced, const worker_fs::Snapshot& seen, const ustring& new_hash);
    int SetAsideReplaced(const ustring& replaced, const worker_fs::Snapshot& seen, const ustring& new_hash);
    int KeepInWorkingDirectory(const ustring& replaced);

    // ---- Upload (worker_upload.cpp) -------------------------------------
    // The handler of a local change: its steps below, in order.
    int UploadLocal();
    // The request: the cached resumable one when it still describes the
    // local file and the record, else a new one (a file's block, execute
    // bit and time; a resumable one is cached with its signature). 0, or the
    // handler's result. `resumable` tells whether the request outlives this
    // attempt.
    int PrepareUpload(const LocalFileInfo& local, const DBFileInfo& base, TempFile& sign_file, PObject& request,
                      bool& resumable);
    // A request that would change nothing on the server is not sent: the
    // folder's time is set back, or the record notes the content compared,
    // and a server removal the change held back stands. 0.
    int SettleUnchangedUpload(const DBFileInfo& base, const PObject& request);
    // The result for an answer that carried "error".
    int UploadRefused(const PObject& request, const PObject& response);
    // The answer checked and recorded, with the follow-ups of a file that
    // changed while it was sent.
    int CommitUpload(const LocalFileInfo& local, const DBFileInfo& base, bool resumable, const TempFile& sign_file,
                     PObject& request, const PObject& response);
    int PrepareFileBlock(PObject& request, TempFile& sign_file);
    int PrepareMtime(const LocalFileInfo& local, const DBFileInfo& base, PObject& request);
    bool IsUploadLocalFakeEvent(const LocalFileInfo& local, const DBFileInfo& base);
    bool IsUploadLocalFakeRequest(const DBFileInfo& base, const PObject& request);
    int ProtoUpload(bool resumable, PObject& request, PObject& response);
    int ProtoUploadObject(Channel& ch, const PObject& request, PObject& response);
    int ProtoUploadDirectory(Channel& ch, const PObject& request, PObject& response);
    int ProtoUploadFile(Channel& ch, const PObject& request, PObject& response);
    int ProtoResumeUploadObject(Channel& ch, PObject& request, PObject& response);
    int CommitDatabaseUpload(const PObject& request, const PObject& response, const DBFileInfo& base,
                             const ustring& sign_file);
    int CheckLocalModification(const PObject& request, const PObject& response);
    // Whether the taken job still describes the local file and the record.
    bool UsableUploadJob(const LocalFileInfo& local, const DBFileInfo& base);
    // The "exec_bit" member of a file's request.
    void PrepareExecBit(const DBFileInfo& base, PObject& request);

    // ---- Removal (worker_removal.cpp) -----------------------------------
    // The event's handler for each kind, in RemovalHandler.
    virtual int RemoveLocal();
    virtual int RemoveRemote();
    // The context a handler works with, for the current event.
    HandlerContext MakeHandlerContext();
    // RemovalHandler's services beyond the ones declared elsewhere here.
    int ProtoRemove(const PObject& request, PObject& response) override;
    int ProcessRenameRemoveLocal(const LocalFileInfo& local) override;
    void IssueRescan(uint64_t sess_id, const ustring& path) override;
    void NoteRemoval(bool by_server) override;
    int RenameRemoveFile();
    // 0 recycled; 1 when the folder changed while it was moved (it stays,
    // or is kept under a conflict name when its place was taken); -1.
    int RenameRemoveDirectory();
    // RenameRemoveFile for an item other than the event's: the file at the
    // event path `path` into the bin, `record` (its record) into the bin's
    // table and cleared.
    int RenameRemoveFileAt(const ustring& path, DBFileInfo& record);
    // A received file that could not be placed into the recycle bin with a
    // row of its own: 0, or -1 with the file removed.
    virtual int moveFileToRecycleBin(const ustring& file, uint64_t size, const ustring& hash,
                                     const ustring& mac_hash);
    // Removes a folder below the session folder for good: 0 or -1.
    int RemoveDirectoryW(const ustring& full_path);
    // The session's recycle bin, for the current event.
    RecycleBin SessionRecycleBin();
    int RemoveDatabaseInfo() override;

    // ---- Conflicts (worker_conflict.cpp) --------------------------------
    // Whether the file at the event path (`cur`, its stat now) is no longer
    // what `base` records: kind, size and time; its content too when
    // `cur_hash` is given, when its name is on the forced-hash list (true),
    // and when the record's time cannot vouch for its content
    // (TimeVouchesForContent): such a file is hashed here, and a match sets
    // `context.content_verified_at`. The one "still as recorded" test of the
    // uploads' weak check, the removals and the download shortcuts.
    bool LocallyModified(const LocalFileInfo& cur, const DBFileInfo& base, const ustring& cur_hash) override;
    // 0 unchanged, 1 conflict, 2 already the server's version, 3 basis
    // vanished, ERR_SYS when hashing failed.
    virtual int TestDownloadConflict(const LocalFileInfo& local, const DBFileInfo& base, const PObject& response);
    virtual int HandleDownloadConflict(const PObject& response);
    // 1 no clash, 0 moved aside, ERR_SYS when moving failed.
    virtual int TestBaseNameConflict(const ustring& base_name);
    int TestForceHash();

    // ---- Rescan and expansion (worker_rescan.cpp) -----------------------
    // Each: 0 on completion, -1 (ERR_INT) when interrupted.
    virtual int Rescan();
    virtual int Expand();
    virtual int ExpandDeleteEvent();
    int ExpandLocalDeleteEvent(const ustring& path) override;
    int ExpandServerDeleteEvent(const ustring& path, uint64_t sess_id, uint64_t sync_id) override;
    int BuildLocalFileListWithoutResursive(const ustring& path, FileList& flist) const;  // given spelling
    int CompareFileList(const ustring& root, const FileList& fs_list, const FileList& db_list, bool do_merge) const;
    virtual void CreateDirSelfEvent();

    // ---- Filter checks (worker_filter.cpp) ------------------------------
    int TestDirectory(const ustring& path, const ustring& full_path);
    int TestFilePath(const ustring& path, const ustring& full_path);
    int TestBlackListPath();
    int TestWhiteList();
    int TestCommonFilter();
    // 1 pass, 0 filtered, or a daemon error code.
    virtual int TestDownloadRemoteFilter();
    virtual int TestUploadLocalFilter();
    int TestRemoveLocalFilter() override;
    int TestRemoveRemoteFilter() override;
    int AddFilteredEventToDB(const Event& ev, int filteredType);
    int ConvertToFilteredEvent(const Event& ev, int filterType, FilterLocalEvent& filtered_event);
    int TestFilteredDeleteEvent(uint64_t sess_id, const ustring& path, bool isDir);

    void Checkpoint(const char* point) {
        if (options.checkpoint) options.checkpoint(point);
    }

    // ---- Collaborators (the options' objects or the process-wide ones) --
    EventManager& Events();
    Registry& Sessions();
    ConnectionManager& Connections();
    ResumeTransMgr& ResumeJobs();
    FilterDB& Filters();

    // ---- State -----------------------------------------------------------
    Options options;
    // 1 asks the current transfer to stop; the channel and the file readers
    // poll it.
    int abort_flag = 0;
    // 1 once Stop() was called: even an upload's answer, which an abort does
    // not interrupt, stops waiting.
    int stop_flag = 0;
    int sys_err_count = 0;
    unsigned patch_err_count = 0;
    NotifyEventType notify_event_type = NOTIFY_NONE;
    int notify_file_status = -1;
    std::mutex worker_state_lock;  // guards m_current_event, abort_done_barrier; before a barrier's lock
    ProcessEvent_T m_current_event;
    Barrier* abort_done_barrier = nullptr;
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
};
