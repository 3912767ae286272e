// The server event puller: the one task that brings the server's changes
// into the daemon.
//
// It visits the registered sessions in turn, one pull per pass. For a ready
// session (not paused, not being resumed by the progress syncer, no server
// events still queued) it asks the server for every change after the
// session's stored sync id, hands each change record to the event generator
// (which drops echoes and pushes server events), waits until the workers
// have carried them out, and only then stores the server's new sync id, so
// that a stop or a crash in between makes the next run pull the same
// changes again. A session with nothing new is up to date; its first full
// rescan, asked for when it was added, is issued then, once. When every
// session is up to date the task rests. Every pass ends in HandleError,
// which decides the wait before the next one and what the UI is told.
//
// Thread safety: DoTask and everything it calls run on the task's thread
// and alone touch `context`, `uptodate_set` and `stuck_warned`. Pause, Stop
// and Resume run on the control thread and write only the abort flag (see
// PullTask) and `last_error` before changing the task state. AddRescanEvent runs on the control thread;
// `rescan_events_lock` guards `rescan_events` and is never held while the
// event manager is called.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "protocol/server_session.h"
#include "route/connection.h"
#include "session/registry.h"
#include "sync/change_wait.h"
#include "sync/pull_task.h"
#include "sync/server_removal_guard.h"
#include "value/pobject.h"

class Syncer : public PullTask {
public:
    // How long the task waits, in seconds; tests make them short.
    struct Options {
        unsigned uptodate_rest = 5;   // after every session was found up to date
        unsigned short_wait = 3;      // after a failure whose action is 1 (or unexpected)
        unsigned long_wait = 120;     // after a failure whose action is 2
        unsigned stuck_seconds = 30;  // workers that make no progress on a pull's events
        SessionLimits limits = PullSessionLimits();  // of each request
        // How long no server removal must come before the staged ones are
        // judged (server_removal_guard.h).
        unsigned removal_settle_seconds = 5;
        // The rest on servers that offer "held_pull" (change_wait.h).
        ChangeWait::Options change_wait;
    };

    struct Context {
        Registry::Entry entry;  // the current session (a copy)
        Connection connection;  // a copy sharing the connection's channel pool
        uint64_t sync_id = 0;   // the stored sync id the current pull started from

        void clear() {
            entry.clear();
            connection.clear();
        }
    };

    Syncer();
    explicit Syncer(const Options& options);
    // Stops and joins the thread if it still runs.
    ~Syncer() override;

    int Resume() override;

    // The first full rescan of a session, issued once the session is first
    // found up to date (merge: merge what is on both sides). Replaces an
    // earlier request for the same session.
    void AddRescanEvent(uint64_t sess_id, bool merge);

    // Ends a rest that waits for server changes, so that the next pass sees
    // a change of the sessions or connections at once. Any thread.
    void WakeRest() { change_wait.Interrupt(); }

private:
    // The loop's hooks (pull_task.h): the next registered session, if it is
    // ready; its pull; the verdict on the pull's result.
    void LogStop() override;
    bool PrepareNextPass() override;
    int RunPass() override { return PullEvent(); }
    tw_sync::SyncAction HandleError(int err) override;

    int UpdateContext();
    bool IsSessionReady();
    int PullEvent();
    int PullEventFromServer(PObject& response);
    int ProtoPullEvent(const PObject& request, PObject& response);
    int ProcessEvents(const PObject& response);
    int WaitForWorkers();
    void StoreSyncId(uint64_t next);
    // The server's changes end before the session's stored sync id: it was
    // restored from a backup or its view replaced. Nothing it no longer has
    // may be removed here: the session forgets its records and stored id,
    // pulls everything again from 0 and then merges its folder with a merge
    // rescan (both sides kept, differences as conflict copies); the UI is
    // told ("server_restored").
    int ServerWentBack(uint64_t server_next);
    void SendRescanEvent(uint64_t sess_id);
    // The rest once every session is up to date: a wait for the server's
    // changes where the server offers it, else the plain rest.
    void Rest();

    Options options;
    Context context;
    int last_error = 0;

    std::mutex rescan_events_lock;  // guards rescan_events; a leaf lock
    std::map<uint64_t, bool> rescan_events;

    std::set<uint64_t> uptodate_set;
    // False from a pull that brought changes until the next rest, which then
    // gives the memory of the work back (ReleaseIdleMemory). Touched only by
    // the syncer's thread.
    bool idle_memory_released = true;
    // Sessions warned about as stuck, until one of their pulls completes.
    std::set<uint64_t> stuck_warned;
    ChangeWait change_wait;
    ServerRemovalGuard removal_guard;
    // Sessions the server named as changed at the end of a rest: served
    // first, in this order, before the turn goes on. The task's thread only.
    std::vector<uint64_t> named_first;
};
