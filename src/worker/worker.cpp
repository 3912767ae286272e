/*
 * Runs the worker's event loop. DoTask repeats RunOnePass until the task stops. Each pass first
 * gives up or finishes a waiting group of small downloads, then takes an event: a follow-up, the
 * kept current event, or one pulled from the event manager. UpdateContext checks the event and
 * resolves its session, connection, record and paths into `context`, and ProcessEvent hands it to
 * its handler. HandleError's table turns the result into an Action, which the pass carries out
 * through DoneEvent, RedoEvent, SetAsideEvent or a wait. Other threads share only
 * `m_current_event` and `abort_done_barrier`, under `worker_state_lock`, through SetAbort and the
 * status getters.
 */
#include "worker/worker.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "base/abort_flag.h"
#include "base/logger.h"
#include "base/working_directory.h"
#include "fs/event_path.h"
#include "fs/local_refusal.h"
#include "fs/rooted_fs.h"
#include "net/error_codes.h"
#include "route/connection_manager.h"
#include "session/disk_shortages.h"
#include "session/ui_ipc.h"
#include "store/file_event_db.h"
#include "store/file_status_db.h"
#include "store/filter_db.h"
#include "store/resume_trans_mgr.h"
#include "sync/event_manager.h"
#include "sync/set_aside_release.h"
#include "worker/worker_fs.h"

namespace {

const char* const kComponent = "worker_debug";

using Action = Worker::Action;

// One row per daemon result code: what the loop does with the event, and which UI report (session,
// connection, file or none) the result gets.
struct ErrorRow {
    Action action;
    Worker::ErrorType report;
};

// Indexed by the negated result code, ERR_OK (0) to ERR_PERMISS_READ_ONLY
// (-25).
constexpr ErrorRow kErrorTable[] = {
    {Action::kDone, Worker::ERR_NONE},            // ERR_OK
    {Action::kRedo, Worker::ERR_NONE},            // ERR_INT
    {Action::kRetry, Worker::ERR_NONE},           // ERR_IO
    {Action::kRetry, Worker::ERR_NONE},           // ERR_SYS
    {Action::kUnexpected, Worker::ERR_NONE},      // ERR_INVAL
    {Action::kUnexpected, Worker::ERR_NONE},      // ERR_PROTO
    {Action::kRedo, Worker::ERR_CONNECTION},      // ERR_AUTH
    {Action::kRetry, Worker::ERR_NONE},           // ERR_SERVER
    {Action::kUnexpected, Worker::ERR_NONE},      // ERR_CONFLICT
    {Action::kRetry, Worker::ERR_NONE},           // ERR_TIMEOUT
    {Action::kRedo, Worker::ERR_CONNECTION},      // ERR_VERSION
    {Action::kUnexpected, Worker::ERR_NONE},      // ERR_NOENT
    {Action::kUnexpected, Worker::ERR_NONE},      // ERR_USER
    {Action::kUnexpected, Worker::ERR_NONE},      // ERR_PASSWORD
    {Action::kUnexpected, Worker::ERR_NONE},      // ERR_ZEMDISABLE
    {Action::kRedo, Worker::ERR_SESSION},         // ERR_QUOTA
    {Action::kRedo, Worker::ERR_SESSION},         // ERR_DISKFULL
    {Action::kUnexpected, Worker::ERR_NONE},      // ERR_SYNCFOLDER_MISS
    {Action::kRedo, Worker::ERR_SESSION},         // ERR_VIEW
    {Action::kRedo, Worker::ERR_SESSION},         // ERR_PERMISS
    {Action::kRedo, Worker::ERR_SESSION},         // ERR_VIEW_PATH
    {Action::kRetry, Worker::ERR_NONE},           // ERR_CH_CONNECTION_ABORT
    {Action::kRedo, Worker::ERR_SESSION},         // ERR_LOCAL_DISKFULL
    {Action::kRedo, Worker::ERR_FILE},            // ERR_LOCKED_FILE
    {Action::kUnexpected, Worker::ERR_NONE},      // ERR_SSL_VERIFY_FAIL
    {Action::kDone, Worker::ERR_SESSION},         // ERR_PERMISS_READ_ONLY
};
// The row count must equal -ERR_MAX, so the 26 rows make ERR_MAX -26. A code added without its row
// stops the build instead of indexing past the table.
static_assert(sizeof(kErrorTable) / sizeof(kErrorTable[0]) == static_cast<size_t>(-ERR_MAX));
// A file service's own code (fs/file_op.h) is no daemon code: were it handed
// back as a handler's result it reads as unknown here, never as another row.
static_assert(FS_ERR_FIRST < ERR_MAX && FS_ERR_LAST < ERR_MAX);

// Patches that failed in a row before the download is tried once as a whole
// file.
constexpr unsigned kPatchFailureLimit = 2;
// ERR_SYS results in a row before the event is handed back.
constexpr int kSysErrorLimit = 3;

// True for the working directory itself or anything below it. Checking for the '/' after the
// prefix keeps a sibling that merely shares the prefix out: with a directory "/w", both "/w" and
// "/w/a" match, but "/wx" does not.
bool IsUnderWorkingDirectory(const ustring& path) {
    const std::string& p = path.str();
    const std::string dir = kWorkingDirectoryPath;
    return p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/');
}

// UpdateContext uses this count to spot items below the top level: "/a" has 1 slash and "/a/b" has
// 2.
size_t SlashCount(const ustring& path) {
    size_t n = 0;
    for (char c : path.str())
        if (c == '/') ++n;
    return n;
}

}  // namespace

// Resetting whole_file_retry and content_verified_at here keeps a whole-file request or a
// verification time from carrying over to the next event.
void Worker::EventContext::clear() {
    current_event.clear();
    root_entry.clear();
    database_record.Clear();
    working_directory.clear();
    sign_directory.clear();
    full_path.clear();
    whole_file_retry = false;
    content_verified_at = 0;
}

// Default options leave every collaborator null, so the process-wide instances are used.
Worker::Worker() : Worker(Options()) {}

// The rooted file system is created unopened. UpdateContext opens it at the session's local path.
Worker::Worker(const Options& o) : options(o), session_fs(std::make_unique<RootedFs>()) {
    notify_event_type = NOTIFY_NONE;
    notify_file_status = -1;
    abort_flag = 0;
    stop_flag = 0;
    sys_err_count = 0;
    patch_err_count = 0;
    abort_done_barrier = nullptr;
    m_current_event.clear();
    ClearCache();
}

// Stop raises both flags before the thread is joined, so a transfer that polls them ends and the
// next pass returns false.
Worker::~Worker() {
    Stop();
    Join();
}

// Each collaborator getter prefers the object given in the options and falls back to the
// process-wide instance.
EventManager& Worker::Events() {
    return options.events ? *options.events : EventManager::getInstance();
}

Registry& Worker::Sessions() {
    return options.registry ? *options.registry : Registry::getInstance();
}

ConnectionManager& Worker::Connections() {
    return options.connections ? *options.connections : ConnectionManager::getInstance();
}

ResumeTransMgr& Worker::ResumeJobs() {
    return options.resume ? *options.resume : ResumeTransMgr::GetInstance();
}

FilterDB& Worker::Filters() {
    return options.filters ? *options.filters : FilterDB::getInstance();
}

// ---- Task control -----------------------------------------------------------

int Worker::Pause() {
    return Task::Pause();
}

int Worker::Resume() {
    return Task::Resume();
}

int Worker::Stop() {
    SetAbortFlag(&abort_flag, 1);
    SetAbortFlag(&stop_flag, 1);
    return Task::Stop();
}

// This can clear the flag as well as raise it. GetEvent clears it before each attempt, so that
// only a request made after that point aborts the attempt.
int Worker::SetAbort(bool b) {
    SetAbortFlag(&abort_flag, b ? 1 : 0);
    return 0;
}

// The abort is ignored while nothing abortable is current. Expansions, rescans and idle passes
// clear the info, which sets session_id to 0. A barrier is registered only when none is held. The
// state lock is held while the barrier's own lock is taken, which keeps the lock order.
void Worker::SetAbort(const AbortFilter& filter, Barrier* barrier) {
    MutexLock guard(worker_state_lock);
    if (!m_current_event.isAbortable()) return;
    if (!filter.matchSession(m_current_event.session_id) && !filter.matchConnection(m_current_event.connection_id))
        return;
    SetAbortFlag(&abort_flag, 1);
    if (barrier != nullptr && abort_done_barrier == nullptr) {
        barrier->increase(GetId());
        abort_done_barrier = barrier;
    }
}

// Runs at the start of each pass, after any group has been abandoned. The barrier's waiter is
// therefore signalled only once this worker has left the aborted work.
void Worker::NotifyAbortDone() {
    MutexLock guard(worker_state_lock);
    if (abort_done_barrier != nullptr) {
        abort_done_barrier->signal(GetId());
        abort_done_barrier = nullptr;
    }
}

// A paused or stopped worker reports all zeros. Byte counts are kept only while the stream is
// moving a file body; while other members of the message travel, sent and total read 0.
void Worker::GetWorkingStatus(uint64_t& session_id, ustring& path, WorkingType& w_type, uint64_t& sent,
                              uint64_t& total_size) {
    session_id = 0;
    path.clear();
    w_type = W_TYPE_NONE;
    sent = 0;
    total_size = 0;
    State state = GetState();
    if (state == PAUSE || state == STOP) return;
    ustring item;
    trans_stream.GetStatus(item, sent, total_size);
    // The stream names the member it moves by its keys from the top of the
    // message: a file body is "file" -> "data".
    if (item != "file.data") {
        sent = 0;
        total_size = 0;
    }
    ProcessEvent_T current;
    GetCurrentProcessEventInfo(current);
    session_id = current.session_id;
    path = current.path;
    w_type = current.working_type;
}

void Worker::GetCurrentProcessEventInfo(ProcessEvent_T& out) {
    MutexLock guard(worker_state_lock);
    out = m_current_event;
}

void Worker::SetCurrentProcessEventInfo(uint64_t conn_id, uint64_t sess_id, const ustring& path,
                                        WorkingType w_type) {
    MutexLock guard(worker_state_lock);
    m_current_event.connection_id = conn_id;
    m_current_event.session_id = sess_id;
    m_current_event.path = path;
    m_current_event.working_type = w_type;
}

void Worker::ClearCurrentProcessEventInfo() {
    MutexLock guard(worker_state_lock);
    m_current_event.clear();
}

// Clearing for an expansion or rescan leaves session_id at 0, so filtered aborts pass it by. Other
// events show their path with W_TYPE_NONE until a WorkPhase names the phase.
void Worker::AdjustCurrentProcessEventInfo() {
    const Event& e = context.current_event;
    if (e.isExpand() || e.isRescan()) {
        ClearCurrentProcessEventInfo();
    } else {
        SetCurrentProcessEventInfo(context.root_entry.conn_id, e.m_sess_id, e.m_path, W_TYPE_NONE);
    }
}

// ---- The loop -----------------------------------------------------------------

void Worker::DoTask() {
    TW_INFO(kComponent, "Worker (%d) up\n", GetId());
    while (RunOnePass()) {
    }
    ClearCache();
    TW_INFO(kComponent, "Worker (%d) down\n", GetId());
}

bool Worker::RunOnePass() {
    // `asked` is read under the state lock because SetAbort writes the barrier from other threads.
    if (!group_.empty() || !follow_ups_.empty()) {
        bool asked;
        {
            MutexLock guard(worker_state_lock);
            asked = abort_done_barrier != nullptr;
        }
        // Whoever pauses, stops or aborts this worker expects none of its
        // work to go on: the group's files are not placed.
        if (asked || AbortRequested(&abort_flag) || GetState() != RUN) AbandonGroup();
    }
    // Signalled after AbandonGroup, so an abort requester learns the group's files are already
    // dropped.
    NotifyAbortDone();
    // Only the names are dropped here. HandleError, DoneEvent and RedoEvent have already removed
    // the files they named or handed them to the resume cache.
    ResetResumeInfo();
    State state = GetState();
    if (state == STOP) return false;
    if (state == PAUSE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.pause_sleep_ms));
        return true;
    }
    // Due set-aside items go back into the queue before the pull, so this pass can already take
    // one.
    ReleaseDueItems();
    // Read before the look, so that an event pushed between a look that
    // finds nothing and the idle wait still ends that wait.
    const uint64_t work_generation = Events().WorkGeneration();
    // A follow-up is taken only when no event is kept. An event kept for kRetry stays current and
    // is tried first.
    if (!context.current_event.isValid()) TakeFollowUp();
    // With nothing runnable, a waiting group is flushed at once rather than held through the idle
    // wait. The pass returns so the loop looks again.
    if (GetEvent() < 0) {
        if (!group_.empty()) {
            FlushGroup();
            return true;
        }
        ClearCurrentProcessEventInfo();
        Events().AwaitWork(this, work_generation, options.idle_wait_seconds);
        return true;
    }
    // single_attempt_ lasts one pass: a file that failed in a group is tried alone once, then
    // later events may group again.
    const bool groupable = !single_attempt_ && Groupable(context.current_event);
    single_attempt_ = false;
    // An event that cannot join the group may depend on it (a folder's
    // change, a later event of a grouped path goes through the event tree
    // anyway): the group is finished first.
    if (!group_.empty() && !groupable) FlushGroup();
    // On failure UpdateContext has already reported the event done or handed it back.
    if (UpdateContext() < 0) return true;

    const Event& e = context.current_event;
    // Walks skip HandleError. A negative result maps to kRedo and any other to kDone, and the
    // observer is told that number.
    if (e.isRescan() || e.isExpand()) {
        // A rescan is one of the moments to try set-aside items again.
        if (e.isRescan()) ReleaseSetAside(context.root_entry, Events(), e.m_path, options.set_aside_retry_cap_seconds);
        int ret = e.isRescan() ? Rescan() : Expand();
        // An interrupted walk has not pushed everything it stands for: it
        // runs again rather than pass for done.
        if (options.observer)
            options.observer(e, ret, static_cast<int>(ret < 0 ? Action::kRedo : Action::kDone));
        if (ret < 0) {
            TW_NOTE(kComponent, "Worker (%d): %s of '%s' was interrupted, redo\n", GetId(),
                    e.isRescan() ? "rescan" : "expansion", e.m_path.c_str());
            RedoEvent();
        } else {
            DoneEvent();
        }
        return true;
    }

    // The first TakeLocalRefusal result is discarded, so that only a refusal recorded during this
    // attempt reaches local_refusal.
    item_refusal = 0;
    TakeLocalRefusal();
    // Deferral is offered only to an event that may join the group, and it is withdrawn right
    // after the attempt so that no later code defers.
    deferral_.offered = groupable;
    int ret = ProcessEvent();
    deferral_.offered = false;
    local_refusal = TakeLocalRefusal();
    ClearCurrentProcessEventInfo();
    // The group flushes once it holds download_group_size files. With 64, the 64th join flushes
    // it; with 1, every join does; with 0, the size check is always true.
    if (deferral_.taken) {
        if (ret == ERR_OK) {
            JoinGroup();
            if (group_.size() >= options.download_group_size) FlushGroup();
            return true;
        }
        // Not expected: a deferred file ends its attempt with 0.
        worker_fs::Remove(SessionFs(), deferral_.taken->new_file);
        FSRemove(deferral_.taken->sign_file, false);
        deferral_.taken.reset();
    }
    // kRetry and kUnexpected leave the context untouched. The next pass's GetEvent finds the event
    // still valid and reuses it without pulling.
    const Action action = HandleError(ret);
    if (options.observer) options.observer(context.current_event, ret, static_cast<int>(action));
    switch (action) {
        case Action::kDone:
            ForgetItemFailures();
            DoneEvent();
            break;
        case Action::kSetAside:
            SetAsideEvent();
            break;
        case Action::kRedo:
            RedoEvent();
            break;
        case Action::kRetry:
            Wait(options.retry_wait_seconds);
            break;
        case Action::kUnexpected:
            TW_CRIT(kComponent, "abort()\n");
            Wait(options.retry_wait_seconds);
            break;
    }
    return true;
}

void Worker::ResetResumeInfo() {
    cached_request.clear();
    cached_response.clear();
    resume_token.clear();
    upload_sign_file.clear();
}

// A kept event keeps its hash memo. Only a newly pulled event clears the memo and the cached
// transfer files.
int Worker::GetEvent() {
    if (context.current_event.isValid()) {
        TW_DEBUG(kComponent, "current event is valid: %s\n", context.current_event.toString().c_str());
        // An abort that was meant for an earlier attempt is forgotten before
        // the event shows again as current: a request that comes after it
        // must abort this attempt.
        SetAbort(false);
        AdjustCurrentProcessEventInfo();
        return 0;
    }
    Event e;
    // When nothing can be pulled, the context is emptied so that no stale event looks valid on a
    // later pass.
    if (Events().PullEvent(this, e) < 0) {
        ClearCache();
        context.clear();
        return -1;
    }
    context.current_event = e;
    ClearCache();
    hash_memo.Clear();
    SetAbort(false);
    AdjustCurrentProcessEventInfo();
    TW_DEBUG(kComponent, "Worker (%d): current event: %s\n", GetId(), e.toString().c_str());
    return 0;
}

// Each refusal below ends the event and returns -1. Events that can never be carried out are
// reported done; a paused session or an unreadable record hands the event back instead.
int Worker::UpdateContext() {
    notify_event_type = NOTIFY_NONE;
    const Event& e = context.current_event;

    // Nothing of an event whose path could name something outside the
    // session folder, or the daemon's own files, is carried out.
    const char* problem = EventPathProblem(e.m_path, EventPathRoot::Allow);
    if (problem == nullptr && e.isServerEvent() && IsUnderWorkingDirectory(e.m_path))
        problem = "a server path inside the working directory";
    if (problem != nullptr) {
        TW_CRIT(kComponent, "Worker (%d): refused event path (%s): %.256s\n", GetId(), problem, e.m_path.c_str());
        ClearCurrentProcessEventInfo();
        DoneEvent();
        return -1;
    }
    if (e.isLocalEvent() && IsUnderWorkingDirectory(e.m_path)) {
        TW_DEBUG(kComponent, "Worker (%d): ignore event in the working directory: %s\n", GetId(), e.m_path.c_str());
        ClearCurrentProcessEventInfo();
        DoneEvent();
        return -1;
    }

    Registry::Entry entry;
    // Find gives 1 for a found entry. Any other result means the session is gone and the event is
    // dropped.
    if (Sessions().Find(e.m_sess_id, entry) != 1) {
        TW_INFO(kComponent, "registry entry (with session %llu) is removed\n",
                static_cast<unsigned long long>(e.m_sess_id));
        ClearCurrentProcessEventInfo();
        DoneEvent();
        return -1;
    }
    Connection connection;
    if (Connections().get(entry.conn_id, connection) < 0) {
        TW_INFO(kComponent, "connection (with connection id %llu) is removed\n",
                static_cast<unsigned long long>(entry.conn_id));
        ClearCurrentProcessEventInfo();
        DoneEvent();
        return -1;
    }
    context.root_entry = entry;
    context.connection = connection;

    // With local_path "/s" and event "/a/b", full_path is "/s/a/b". The event "/" gives "/s"
    // itself, without a trailing slash.
    context.sign_directory = entry.config_path + "/db/sign";
    context.full_path = e.m_path == "/" ? entry.local_path : entry.local_path + e.m_path;
    context.working_directory = entry.local_path + "/" + kWorkingDirectoryName;

    const uint32_t sub_dir_flags = Event::F_LOCAL_SUBDIR_RESCAN | Event::F_SERVER_SUBDIR_RESCAN |
                                   Event::F_LOCAL_SUBDIR_RESCAN_STAT | Event::F_SERVER_SUBDIR_RESCAN_STAT;
    // The session root itself is never transferred. Only expansions, rescans and sub-directory
    // rescans of "/" are processed.
    if (e.isDir() && e.m_path == "/" &&
        (e.m_mode & (Event::F_EXPAND | Event::F_RESCAN | sub_dir_flags)) == 0) {
        TW_DEBUG(kComponent, "Ignore root folder event: sess_id = '%llu'\n",
                 static_cast<unsigned long long>(e.m_sess_id));
        ClearCurrentProcessEventInfo();
        DoneEvent();
        return -1;
    }
    // A paused session still allows its expansions and rescans. Every other event goes back to the
    // queue.
    if (entry.pause && !e.isExpand() && !e.isRescan()) {
        TW_DEBUG(kComponent, "session %llu is paused, process this event (%s) later\n",
                 static_cast<unsigned long long>(entry.sess_id), e.toString().c_str());
        ClearCurrentProcessEventInfo();
        RedoEvent();
        return -1;
    }
    TW_INFO(kComponent, "Worker (%d): current event: %s\n", GetId(), e.toString().c_str());

    // A non-recursive session syncs only top-level files. The file "/a" goes on; the folder "/a"
    // and the file "/a/b" (2 slashes) are dropped as done.
    if (!entry.recursive && ((e.isDir() && e.m_path != "/") || SlashCount(e.m_path) >= 2)) {
        TW_DEBUG(kComponent, "filter out recursive events (%s, %s)\n", e.m_path.c_str(), e.isDir() ? "dir" : "file");
        ClearCurrentProcessEventInfo();
        DoneEvent();
        return -1;
    }

    // The file system is reopened only when the session root changes, so consecutive events of one
    // session reuse it.
    if (!session_fs->IsOpen() || session_fs->Root() != entry.local_path) session_fs->Open(entry.local_path);

    DBFileInfo record;
    // Without an event database the record stays default-constructed. A result of 0 (not found)
    // clears the record.
    if (entry.event_db) {
        int found = entry.event_db->getEventInfo(e.m_path, record);
        if (found < 0) {
            // A record that cannot be read is not the same as no record: an
            // upload would then claim a new file and a download would see no
            // base. The event waits for the database instead.
            TW_ERROR(kComponent, "Worker (%d): failed to read the record of '%s', process this event later\n",
                     GetId(), e.m_path.c_str());
            ClearCurrentProcessEventInfo();
            RedoEvent();
            return -1;
        }
        if (found != 1) record.Clear();
    }
    context.database_record = record;
    // Runs last, once the context names this event's session and path.
    ReleaseOtherSide();
    return 0;
}

// Sub-directory rescans are checked first. Then the event's side and type choose between local
// removal, download, remote removal and upload.
int Worker::ProcessEvent() {
    const Event& e = context.current_event;
    TW_DEBUG(kComponent, "Worker (%d): processEvent %s...\n", GetId(), e.m_path.c_str());
    if (e.isSubDirRescan()) return ExpandDeleteEvent();
    if (e.isServerEvent()) return e.m_type == Event::EV_REMOVE ? RemoveLocal() : DownloadRemote();
    return e.m_type == Event::EV_REMOVE ? RemoveRemote() : UploadLocal();
}

Worker::Action Worker::HandleError(int err) {
    // Positive codes and codes at or below ERR_MAX fall outside the table. With ERR_MAX at -26,
    // -25 is the last row and -26 is unknown, as are file-service codes.
    if (err > 0 || err <= ERR_MAX) {
        TW_CRIT(kComponent, "worker: unknown error code [%d].\n", err);
        ClearCache();
        return Action::kUnexpected;
    }
    if (err != ERR_OK) {
        // Failures of the item itself take precedence over the table. They give kRedo with the
        // item's growing wait, or kSetAside.
        if (const std::optional<Action> item_action = HandleItemFailure(err)) return *item_action;
    }
    const ErrorRow& row = kErrorTable[-err];
    Action action = row.action;
    TW_DEBUG(kComponent, "Worker (%d): HandleError: %s.\n", GetId(), GetErrorString(err));
    if (action == Action::kUnexpected) {
        TW_CRIT(kComponent, "Worker (%d): unexpected error code [%d].\n", GetId(), err);
        ClearCache();
        return action;
    }

    ErrorType report = row.report;
    // The row gives kRetry, so the 1st to 3rd consecutive ERR_SYS retry on this worker. The 4th
    // turns into kRedo and resets the count. The patch check below can still override the action.
    if (err == ERR_SYS) {
        ClearCache();
        if (++sys_err_count > kSysErrorLimit) {
            sys_err_count = 0;
            action = Action::kRedo;
        }
        if (patch_err_count > kPatchFailureLimit ||
            (context.whole_file_retry && patch_err_count > 0)) {
            patch_err_count = 0;
            if (!context.whole_file_retry && context.current_event.isServerEvent()) {
                // The patches do not give the server's file: the same change
                // is asked for once more as a whole file.
                TW_WARNING(kComponent, "patch error count has reached limit, download '%s' as a whole file\n",
                           context.current_event.m_path.c_str());
                // kRetry keeps the context, so whole_file_retry survives to the next attempt. A
                // kRedo would clear it.
                context.whole_file_retry = true;
                action = Action::kRetry;
            } else {
                TW_ERROR(kComponent, "patch error count has reached limit, event will be dropped.\n");
                action = Action::kDone;
                report = ERR_FILE;
            }
        }
    } else {
        // Any result other than ERR_SYS, ERR_OK included, breaks both runs of failures.
        sys_err_count = 0;
        patch_err_count = 0;
        // The row gives kDone. The notify type makes DoneEvent store the read-only status instead
        // of removing the mark.
        if (err == ERR_PERMISS_READ_ONLY) {
            notify_event_type = NOTIFY_READ_ONLY;
        } else if (err == ERR_LOCAL_DISKFULL) {
            TW_WARNING(kComponent, "get disk full\n");
            // The partial body goes below, so the disk has room again until
            // the next attempt: the status report needs to be told.
            DiskShortages::getInstance().Found(context.current_event.m_sess_id, context.current_event.m_path.str(),
                                               static_cast<int64_t>(time(nullptr)));
            ClearCache();
        } else if (err == ERR_CH_CONNECTION_ABORT || err == ERR_TIMEOUT || err == ERR_IO) {
            TW_DEBUG(kComponent, "cached_request: %s\n", cached_request.toString().c_str());
            TW_DEBUG(kComponent, "cached_response: %s\n", cached_response.toString().c_str());
            TW_DEBUG(kComponent, "upload_sign_file: %s\n", upload_sign_file.c_str());
            // A cut transfer is cached only when a request was sent and a token obtained.
            // ResetResumeInfo then drops the names, so a later ClearCache does not delete files
            // the cache now owns.
            if (!cached_request.isEmpty() && !resume_token.empty()) {
                ResumeTransMgr::CachedJob job;
                ResumeTransMgr::InitialCachedJob(resume_token, upload_sign_file, context.working_directory,
                                                 cached_request, cached_response, job);
                // A job the cache does not keep stays ours: its files go.
                if (ResumeJobs().Push(job) != 0) job.Clear();
                ResetResumeInfo();
            } else {
                ClearCache();
            }
        } else {
            // The transfer files of an attempt that is not resumed go now,
            // whatever follows.
            ClearCache();
        }
    }

    const Event& e = context.current_event;
    switch (report) {
        case ERR_SESSION:
            UI_IPC::ReportSessionErrorToUI(context.root_entry.conn_id, context.root_entry.sess_id, err);
            break;
        case ERR_CONNECTION:
            UI_IPC::ReportConnectionErrorToUI(context.root_entry.conn_id, context.root_entry.sess_id, err);
            break;
        case ERR_FILE: {
            Event notice;
            notice.m_path = e.m_path;
            notice.m_sess_id = e.m_sess_id;
            notice.m_mode = e.m_mode;
            UI_IPC::ReportFileLockedEventToUI(notice, err == ERR_SYS ? ERR_SYS : err);
            break;
        }
        default:
            TW_DEBUG(kComponent, "No type for error: %d\n", err);
            break;
    }
    return action;
}

// A set-aside item keeps its status mark, so its notify type is ignored and the path is not shown
// as synced.
int Worker::DoneEvent(Task* holder) {
    const bool keep_mark = keep_status_mark;
    keep_status_mark = false;
    if (keep_mark) notify_event_type = NOTIFY_NONE;
    switch (notify_event_type) {
        case NOTIFY_NONE:
        case NOTIFY_SERVER_MODIFY:
        case NOTIFY_CLIENT_MODIFY:
            notify_file_status = FSTAT_SYNCED;
            break;
        case NOTIFY_FILTERED:
            notify_file_status = FSTAT_UNSUPPORT;
            break;
        case NOTIFY_SERVER_REMOVE:
        case NOTIFY_CLIENT_REMOVE:
            notify_file_status = FSTAT_UNKNOWN;
            break;
        case NOTIFY_READ_ONLY:
            notify_file_status = FSTAT_READ_ONLY;
            break;
    }
    // Only notify types ordered after NOTIFY_FILTERED are sent to the UI. After that the type is
    // reset.
    if (notify_event_type > NOTIFY_FILTERED) {
        NotifyEvent(notify_event_type);
        notify_event_type = NOTIFY_NONE;
    }

    Event e = context.current_event;
    // If the manager does not accept the event as done, whatever it left in `e` becomes the
    // current event. The event stays in the context, so the next pass takes it up again;
    // whole_file_retry is reset.
    if (Events().DoneEvent(holder != nullptr ? holder : this, e) < 0) {
        TW_DEBUG(kComponent, "processing event '%s' not yet done.\n", context.current_event.toString().c_str());
        context.current_event = e;
        context.whole_file_retry = false;
        ClearCache();
        return -1;
    }
    const Event& done = context.current_event;
    TW_DEBUG(kComponent, "processing event '%s': notify_file_status = %d\n", done.toString().c_str(),
             notify_file_status);
    DropResumeJobs(done.m_sess_id, context.full_path);
    // A read-only result is stored as the path's status. notify_file_status then becomes -1, so
    // the removal below leaves that mark alone.
    if (notify_file_status == FSTAT_READ_ONLY && !context.full_path.empty()) {
        FileStatusInfo info;
        info.path = context.full_path;
        info.fileType = done.isDir() ? 1 : 0;
        info.syncStatus = FSTAT_READ_ONLY;
        if (FileStatusDB::setFileSyncStat(info) != 0)
            TW_ERROR(kComponent, "Failed to set syncing event into FStatDB at path [%s].\n", info.path.c_str());
        notify_file_status = -1;
    }
    // Any other finished event drops the path's status mark. Kept marks, walks and an empty path
    // are exempt.
    if (notify_file_status != -1 && !keep_mark && !done.isExpand() && !done.isRescan() &&
        !context.full_path.empty()) {
        FileStatusDB::rmFileStatByPath(context.full_path);
    }
    notify_file_status = -1;
    if (done.isSubDirRescan()) CreateDirSelfEvent();
    TW_DEBUG(kComponent, "processing event '%s' done\n", done.toString().c_str());
    ClearCache();
    context.clear();
    return 0;
}

// Both directions' tokens are tried. A nonzero Take means no job was cached for that direction.
void Worker::DropResumeJobs(uint64_t sess_id, const ustring& full_path) {
    if (full_path.empty()) return;
    for (const char* direction : {"Download", "Upload"}) {
        ResumeTransMgr::CachedJob job;
        if (ResumeJobs().Take(ResumeTransMgr::GenToken(sess_id, full_path, direction), job) != 0) continue;
        TW_INFO(kComponent, "Worker (%d): the cut %s of '%s' is not resumed: its event has ended\n", GetId(),
                direction, full_path.c_str());
        job.Clear();
    }
}

// The event is handed back before the wait, so another worker may take it meanwhile.
void Worker::RedoEvent() {
    if (Events().RedoEvent(this, context.current_event) != 0)
        TW_ERROR(kComponent, "Worker (%d): failed to redo event\n", GetId());
    ClearCache();
    context.clear();
    // An item that failed for a reason of its own waits its growing wait.
    const unsigned wait = item_redo_wait >= 0 ? static_cast<unsigned>(item_redo_wait) : options.redo_wait_seconds;
    item_redo_wait = -1;
    Wait(wait);
}

// Read-only reaches the UI with an empty event type. Any other type that maps to no event type is
// not sent.
int Worker::NotifyEvent(int type) {
    Event notice;
    switch (type) {
        case NOTIFY_SERVER_MODIFY:
        case NOTIFY_CLIENT_MODIFY:
            notice.m_type = Event::EV_MODIFY;
            break;
        case NOTIFY_SERVER_REMOVE:
        case NOTIFY_CLIENT_REMOVE:
            notice.m_type = Event::EV_REMOVE;
            break;
        default:
            notice.m_type = Event::EV_EMPTY;
            break;
    }
    notice.m_path = context.current_event.m_path;
    notice.m_sess_id = context.current_event.m_sess_id;
    notice.m_mode = context.current_event.m_mode;
    TW_DEBUG(kComponent, "event type = %d, path = %s\n", static_cast<int>(notice.m_type), notice.m_path.c_str());
    if (type == NOTIFY_READ_ONLY) {
        UI_IPC::ReportFileROToUI(notice);
    } else if (notice.m_type != Event::EV_EMPTY) {
        UI_IPC::ReportFileEventToUI(notice);
    }
    return 0;
}

// ---- Accessors ---------------------------------------------------------------

ustring Worker::GetRecycleBinDir() const {
    return context.working_directory + "/" + kRecycleFolderName;
}

int Worker::GetDatabaseInfo(DBFileInfo& info) const {
    info = context.database_record;
    return 0;
}

// With an empty or "/" remote path the event path is used as it stands, and the event "/" gives
// the remote path. Otherwise "/r" and "/a" give "/r/a".
ustring Worker::GetServerPath() const {
    const ustring& remote = context.root_entry.remote_path;
    if (remote.empty() || remote == "/") return GetPath();
    if (GetPath() == "/") return remote;
    return remote + GetPath();
}

// The handler gets pointers to abort_flag and content_verified_at, so it polls the worker's flag
// and its verification time lands in this attempt's context.
HandlerContext Worker::MakeHandlerContext() {
    return HandlerContext{context.current_event, context.database_record, context.root_entry, GetConnectionInfo(),
                          Filters(), SessionFs(), &abort_flag, context.full_path, GetServerPath(), GetId(),
                          context.working_directory, context.sign_directory, &Events(), &context.content_verified_at};
}

RootedFs& Worker::SessionFs() {
    return *session_fs;
}
