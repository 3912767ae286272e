// The daemon's application object: a message loop thread on which every
// control request runs, one at a time in arrival order, and the task table
// that exists between "link" and "unlink".
//
// The loop looks each request's "action" up in one table (action name ->
// handler, control_action_table.cpp); the handlers are members, each
// concern in a file of its own: session_actions.cpp, session_reload.cpp,
// connection_actions.cpp, status_action.cpp, retry_action.cpp,
// recycle_actions.cpp, and "link", "unlink" and "stop" here. They run on the loop thread only, so they never
// run concurrently with each other; what they share with the tasks
// (registry, connection table, event manager, databases) is reached through
// those objects' own locks. Changes that the workers must not see half done
// are bracketed by tasks.pause_workers(), interrupt_worker(filter) and
// tasks.resume_workers().
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ustring.h"
#include "daemon/task_factory.h"
#include "daemon/task_table.h"
#include "fs/session_nesting.h"
#include "session/registry.h"
#include "value/pobject.h"
#include "worker/worker_task.h"

class TidewellApp {
public:
    TidewellApp();
    explicit TidewellApp(TaskFactory factory);
    // Stops the loop if it still runs (as kill() does).
    ~TidewellApp();
    TidewellApp(const TidewellApp&) = delete;
    TidewellApp& operator=(const TidewellApp&) = delete;

    // Starts the message loop thread: 0, or -1 when it already ran or the
    // thread cannot be created.
    int run();
    // Queues `msg` and blocks until its handler has filled `result` (0), or
    // -1 at once, with `result` untouched, when the loop is not running or
    // ends before handling it.
    int send_message(const PObject& msg, PObject& result);
    int send_message(const PObject& msg);
    // Queues {"action": "stop"} without reply and waits for the loop to end.
    void kill();

    // Whether the environment and the task table are in place. Read on the
    // loop thread, or by others while no request runs.
    bool is_linked() const { return linked; }

    // The task of one slot, or nullptr (not linked, or an empty slot). Like
    // the accessors below, for the loop thread, or for others while no
    // "link", "unlink" or "stop" runs.
    Task* get_task(unsigned index) const { return tasks.get(index); }
    unsigned get_task_count() const { return tasks.count(); }
    // The tasks of the fixed slots, or nullptr (not linked, or the slot holds
    // another kind of task).
    Detector* detector() const { return tasks.detector(); }
    Syncer* syncer() const { return tasks.syncer(); }
    ProgressSyncer* progress_syncer() const { return tasks.progress_syncer(); }
    // The tasks of the worker slots that implement the worker interface.
    std::vector<WorkerTask*> workers() const { return tasks.workers(); }
    // Asks every worker to let go of the work that `filter` matches and waits
    // until they have (see TaskTable::interrupt_workers).
    void interrupt_worker(const WorkerTask::AbortFilter& filter) { tasks.interrupt_workers(filter); }

private:
    // One queued request: the sender waits on the future of `done` (0 once
    // handled, -1 when the loop ends first) and only then reads `result`.
    // Without `result` the reply is discarded.
    struct Request {
        const PObject* msg = nullptr;
        PObject* result = nullptr;
        std::promise<int> done;
    };

    // One control action: its "action" name and its handler. The handler
    // fills the reply; the loop adds "ack": "ok" afterwards.
    using ActionHandler = void (TidewellApp::*)(const PObject& msg, PObject& reply);
    struct ActionEntry {
        const char* name;
        ActionHandler handler;
    };
    // The action of that name, or null (control_action_table.cpp).
    static const ActionEntry* find_action(const std::string& name);

    void do_main_loop();
    // Dispatches one request by its "action" member; a request without one,
    // or with an unknown one, is answered with the bare acknowledgement.
    void handle_control(const PObject& msg, PObject& reply);
    // Wakes every sender still queued, with -1, once the loop has ended.
    // REQUIRES: msg_lock held.
    void fail_pending_locked();

    // "link", "unlink" and "stop".
    void link_action(const PObject& msg, PObject& reply);
    void unlink_action(const PObject& msg, PObject& reply);
    void stop_action(const PObject& msg, PObject& reply);
    int do_link(PObject& reply);
    int do_unlink();

    // The environment that "link" opens (app_env.cpp).
    int init_env();
    void destroy_env();
    // Fills the task table with worker_count from the settings.
    int init_tasks();
    void print_settings();

    // Session actions.
    void add_session(const PObject& msg, PObject& reply);
    void reload_session(const PObject& msg, PObject& reply);
    void remove_session(const PObject& msg, PObject& reply);
    void pause_session(const PObject& msg, PObject& reply);
    void resume_session(const PObject& msg, PObject& reply);
    void add_event(const PObject& msg, PObject& reply);
    // 0, or -1 (logged) when the session cannot be created.
    int create_registry_entry(const PObject& create_info);
    int create_session_environment(const ustring& local_path, const ustring& config_path);
    void remove_one_session(uint64_t sess_id, PObject& reply);
    void reload_filter(Registry::Entry& entry, PObject& reply);
    void change_permission(Registry::Entry& entry, bool read_only);
    void change_recursive(Registry::Entry& entry, bool recursive);
    void reload_local_events(Registry::Entry& entry);
    int load_resume_condition(uint64_t sess_id);
    // Moves every sub-folder of the session's folder (but the working
    // directory) into its recycle folder, recorded in its recycle table.
    void recycle_all_dir(const Registry::Entry& entry);
    // Why `folder` cannot be the folder of session `sess_id`: it is the
    // folder of another of this daemon's sessions, lies inside one or holds
    // one, or the same with a running session of another process (seen by
    // its locked working directory). "" when it can.
    std::string nesting_problem(uint64_t sess_id, const std::string& folder) const;

    // Connection actions.
    void add_connection(const PObject& msg, PObject& reply);
    void reload_connection(const PObject& msg, PObject& reply);
    void remove_connection(const PObject& msg, PObject& reply);

    // The status report.
    void get_status(const PObject& msg, PObject& reply);
    // What one busy worker is doing, as get_status reports it.
    struct TransferReading {
        uint64_t session_id = 0;
        ustring path;
        WorkerTask::WorkingType type = WorkerTask::W_TYPE_NONE;
        uint64_t progress = 0;
        uint64_t total_size = 0;
    };
    // Asks every worker what it is doing and feeds their progress to the
    // transfer meter; the busy ones are returned. Loop thread only: the
    // status report and the loop's idle tick both call it, so that the
    // meter has readings even when nobody asks for the status.
    std::vector<TransferReading> read_transfers();
    void get_session_status(PObject& list, const std::vector<TransferReading>& transfers);
    void get_connection_status(PObject& list);
    void get_worker_status(PObject& list, const std::vector<TransferReading>& transfers);
    // The items each session has set aside, with their reasons.
    void get_set_aside_status(PObject& list);

    // "retry": every set-aside item of one session ("session_id"), or of
    // all, goes back into the event queue at once.
    void retry_items(const PObject& msg, PObject& reply);

    // "list_recycled" and "restore_recycled": the items in the sessions'
    // recycle bins by the paths they came from, and one put back
    // (recycle_actions.cpp).
    void list_recycled(const PObject& msg, PObject& reply);
    void restore_recycled(const PObject& msg, PObject& reply);

    // "confirm_removals" / "reject_removals": the user's decision on the
    // removals held for a session by the mass-removal guard
    // (removals_action.cpp).
    void confirm_removals(const PObject& msg, PObject& reply);
    void reject_removals(const PObject& msg, PObject& reply);

    // The working directory each session of this daemon holds locked, so
    // that no other daemon nests a session with it (session_nesting.h).
    // Taken when a session is created, dropped with it. Loop thread only.
    struct HeldFolder {
        std::string working_dir;
        std::unique_ptr<session_nesting::FolderLock> lock;
    };
    std::map<uint64_t, HeldFolder> folder_locks;

    // Set by run() before the loop thread starts; then the loop thread's
    // alone ("stop" clears it and so ends the loop).
    bool app_running = false;
    // Loop thread only (and the destructor, after the loop has ended).
    bool linked = false;
    TaskFactory factory;
    TaskTable tasks;

    // Guards msg_queue, loop_open and thread_started. A request is answered
    // (its promise set) under msg_lock only by fail_pending_locked; the loop
    // answers the requests it handled without it.
    std::mutex msg_lock;
    std::condition_variable msg_cond;
    std::deque<Request> msg_queue;
    // Whether the loop accepts requests: from run() until the loop ends.
    bool loop_open = false;
    // Whether msg_thread holds a thread that kill() has not joined yet.
    bool thread_started = false;
    // Started by run() under msg_lock, joined by kill() without it (the loop
    // takes msg_lock to end): kill() must not run twice at once.
    std::thread msg_thread;
};
