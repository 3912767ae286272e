/*
 * Runs the server pull loop through PullTask's hooks. PrepareNextPass picks the next session,
 * taking those the server named first, and checks that it is ready; RunPass pulls its changes;
 * HandleError turns the result into a wait. ProcessEvents sends the changes through the removal
 * guard, pushes them, waits for the workers, and only then stores the new sync id with a
 * compare-and-set, so a reset made meanwhile wins. A pull that brings nothing marks the session up
 * to date and issues its pending rescan. Once every session is up to date, the task rests.
 */
#include "sync/syncer.h"

#include <ctime>

#include "base/logger.h"
#include "net/error_codes.h"
#include "protocol/proto_common.h"
#include "route/connection_manager.h"
#include "session/ui_ipc.h"
#include "session/uptodate_times.h"
#include "store/file_event_db.h"
#include "store/progress_cache.h"
#include "sync/event_generator.h"
#include "sync/event_manager.h"
#include "sync/idle_memory.h"
#include "sync/pull_request.h"
#include "sync/server_event_wait.h"
#include "sync/server_removal_guard.h"
#include "sync/sync_error_table.h"

namespace {

const char* const kComponent = "syncer_debug";

using ull = unsigned long long;

// ProcessEvents' result when the workers made no progress: the pass is
// over, nothing is stored, and the next session is served at once.
constexpr int kStuck = 1;

}  // namespace

Syncer::Syncer() : Syncer(Options()) {}

Syncer::Syncer(const Options& o)
    : PullTask(&SyncerSessionForm, o.limits, o.short_wait, o.long_wait, kComponent),
      options(o),
      change_wait(o.change_wait),
      removal_guard(o.removal_settle_seconds) {}

Syncer::~Syncer() {
    Stop();
    Join();
}

int Syncer::Resume() {
    last_error = 0;
    return PullTask::Resume();
}

void Syncer::AddRescanEvent(uint64_t sess_id, bool merge) {
    std::lock_guard<std::mutex> guard(rescan_events_lock);
    // A later call for the same session overwrites the merge flag; the entry stays until
    // SendRescanEvent takes it.
    rescan_events[sess_id] = merge;
}

void Syncer::LogStop() {
    TW_DEBUG(kComponent, "Syncer: stop working, now on view_id %llu, sync_id %llu.\n", (ull)context.entry.view_id,
             (ull)context.sync_id);
}

bool Syncer::PrepareNextPass() {
    // UpdateContext runs first, so the turn moves on even when the session turns out not to be
    // ready; a negative result skips the readiness check and the pull.
    return UpdateContext() >= 0 && IsSessionReady();
}

int Syncer::UpdateContext() {
    uint64_t current = context.entry.sess_id;
    Registry::Entry next;
    bool found = false;
    // Each named id is erased whether or not the registry still has it, so unknown ids drain away;
    // Find returning 1 means found.
    while (!named_first.empty() && !found) {
        found = Registry::getInstance().Find(named_first.front(), next) == 1;
        named_first.erase(named_first.begin());
    }
    // With no named session found, FindNext gives the session after `current`; 0 is treated as
    // none, and the context is cleared.
    if (!found && Registry::getInstance().FindNext(current, next) == 0) {
        TW_DEBUG(kComponent, "invalid session id %llu\n", (ull)current);
        context.clear();
        return -1;
    }
    // Zeroed until PullEventFromServer reads this session's stored id.
    context.sync_id = 0;
    // The session becomes current even without a connection, so that the
    // next pass moves on to the session after it: one unconnected session
    // must not keep every later one from being served.
    context.entry = next;
    Connection connection;
    if (ConnectionManager::getInstance().get(next.conn_id, connection) < 0) {
        TW_ERROR(kComponent, "invalid connection id %llu\n", (ull)next.conn_id);
        // Only the connection is cleared; the entry stays current for the turn's order.
        context.connection.clear();
        return -1;
    }
    context.connection = connection;
    return 0;
}

bool Syncer::IsSessionReady() {
    uint64_t sess_id = context.entry.sess_id;
    if (ProgressCache::getInstance().isInProgrssCache(sess_id)) {
        TW_INFO(kComponent, "session '%llu' is in ProgrssCache.\n", (ull)sess_id);
        return false;
    }
    if (context.entry.pause) return false;
    // Queued server events mean the last pull's id may not be stored yet, so a new pull would
    // start from the same id.
    if (EventManager::getInstance().GetPendingServerEvent(sess_id) != 0) {
        TW_DEBUG(kComponent, "session '%llu' still has server events in event queue.\n", (ull)sess_id);
        return false;
    }
    return true;
}

int Syncer::PullEvent() {
    PObject response;
    int ret = PullEventFromServer(response);
    if (ret < 0) return ret;
    // Any negative from ProcessEvents becomes ERR_INT, which the table maps to a short wait. A
    // stuck session or a server that went back returns 0 and counts as success.
    return ProcessEvents(response) < 0 ? ERR_INT : 0;
}

int Syncer::PullEventFromServer(PObject& response) {
    const Registry::Entry& entry = context.entry;
    uint64_t sync_id = 0;
    // A session without an event db, or whose id cannot be read, ends the pass with ERR_SYS, a
    // short wait.
    if (!entry.event_db || entry.event_db->getSyncId(sync_id) < 0) {
        TW_ERROR(kComponent, "Syncer: failed to get base sync id ... starts from 0\n");
        return ERR_SYS;
    }
    // This becomes the base for the comparison in ProcessEvents and the compare-and-set in
    // StoreSyncId.
    context.sync_id = sync_id;
    PObject request;
    BuildPullRequest(entry, context.connection.getConnectionInfo(), sync_id, request);
    TW_DEBUG(kComponent, "Syncer: pull event by session %llu (%llu:%s) since %llu\n", (ull)entry.sess_id,
             (ull)entry.view_id, entry.remote_path.c_str(), (ull)sync_id);
    int ret = ProtoPullEvent(request, response);
    if (ret < 0) return ret;
    // The response is judged against the id that was asked for, and that verdict is the pass's
    // result.
    return CheckPullAnswer(response, sync_id, kComponent);
}

int Syncer::ProtoPullEvent(const PObject& request, PObject& response) {
    SessionStage failed = SessionStage::kNone;
    int ret = RunPooledRequest(context.connection, context.entry.view_id, SCMD_EVT_PULL, request, response, form,
                               &failed);
    if (failed == SessionStage::kHandshake)
        TW_ERROR(kComponent, "ProtoPullEvent: fail to establish communication channel\n");
    else if (failed == SessionStage::kRequest)
        TW_ERROR(kComponent, "ProtoPullEvent: fail to pull events. %d.\n", ret);
    return ret;
}

int Syncer::ProcessEvents(const PObject& response) {
    uint64_t sess_id = context.entry.sess_id;
    uint64_t next = response["next_sync_id"].asUInt64();
    // Example: stored 500, server next 420, so the server went back. Equal ids mean nothing new; a
    // larger id means changes.
    if (next < context.sync_id) return ServerWentBack(next);
    if (next != context.sync_id) {
        // Changes came, so the session is no longer up to date, and the next rest releases idle
        // memory again.
        uptodate_set.erase(sess_id);
        idle_memory_released = false;
        std::vector<const PObject*> pass;
        // The guard keeps back the removals it stages and puts the rest in `pass`; only those are
        // pushed now.
        if (removal_guard.Filter(context.entry, response["event_list"].asArray(), pass) < 0) {
            TW_ERROR(kComponent, "ProcessEvents: session %llu: its removals could not be staged\n", (ull)sess_id);
            return -1;
        }
        for (const PObject* change : pass) PushEvent(context.entry, *change);
        // Settle may push staged removals; a failure ends the pass before the wait, so the sync id
        // is not stored.
        if (removal_guard.Settle(context.entry, MassRemovalLimits::FromSettings(), EventManager::getInstance()) < 0)
            return -1;
        int waited = WaitForWorkers();
        if (waited < 0) {
            TW_NOTE(kComponent, "ProcessEvents: interrupted while waiting events being done ...\n");
            return -1;
        }
        // Stuck: the id is not stored, and 0 lets the turn go to the next session.
        if (waited == kStuck) return 0;
        // The id is stored only after the workers finished, so a stop or crash before this point
        // pulls the same changes again.
        StoreSyncId(next);
        return 0;
    }
    // Staged removals that have settled go out now; the session is up to
    // date only once they are carried out.
    int settled =
        removal_guard.Settle(context.entry, MassRemovalLimits::FromSettings(), EventManager::getInstance());
    // Any non-zero result from Settle defers the up-to-date mark to a later pass; a negative one
    // also fails the pass.
    if (settled != 0) return settled < 0 ? -1 : 0;
    SendRescanEvent(sess_id);
    uptodate_set.insert(sess_id);
    UpToDateTimes::getInstance().Mark(sess_id, static_cast<int64_t>(time(nullptr)));
    TW_DEBUG(kComponent, "session '%llu' is uptodate.\n", (ull)sess_id);
    // Example: with three registered sessions, marking the third brings the set to 3; it is
    // cleared and the task rests.
    if (uptodate_set.size() >= Registry::getInstance().Size()) {
        TW_DEBUG(kComponent, "all session is uptodate, wait for 5 seconds.\n");
        uptodate_set.clear();
        // Released once per idle stretch; later rests skip it until a pull brings changes.
        if (!idle_memory_released) {
            ReleaseIdleMemory();
            idle_memory_released = true;
        }
        Rest();
    }
    return 0;
}

void Syncer::Rest() {
    // Staged removals are judged on a later pass: no long wait for the
    // server's next change before that.
    if (removal_guard.Waiting()) {
        // A plain timed wait, so the staged removals are checked again after uptodate_rest
        // seconds.
        Wait(options.uptodate_rest);
        return;
    }
    std::vector<uint64_t> changed;
    switch (change_wait.Wait(*this, options.uptodate_rest, changed)) {
        case ChangeWait::Outcome::kNotOffered:
        case ChangeWait::Outcome::kFailed:
            Wait(options.uptodate_rest);
            break;
        case ChangeWait::Outcome::kChanged:
            TW_DEBUG(kComponent, "Syncer: the server named %zu changed sessions\n", changed.size());
            // UpdateContext serves these first on the next passes, in the server's order.
            named_first = std::move(changed);
            break;
        case ChangeWait::Outcome::kInterrupted:
            TW_DEBUG(kComponent, "Syncer: the wait for server changes was interrupted\n");
            break;
        case ChangeWait::Outcome::kTimedOut:
            break;
    }
}

int Syncer::WaitForWorkers() {
    uint64_t sess_id = context.entry.sess_id;
    ServerEventWait outcome =
        WaitForServerEvents(*this, EventManager::getInstance(), sess_id, options.stuck_seconds, kComponent);
    if (outcome == ServerEventWait::kDone) return 0;
    // Anything other than done or stuck, such as a stop, fails the pass.
    if (outcome != ServerEventWait::kStuck) return -1;
    // The session stays not ready while its events are pending; once they
    // are gone it pulls again from the stored id, and the echo rule drops
    // what was carried out meanwhile.
    if (stuck_warned.insert(sess_id).second)
        TW_WARNING(kComponent,
                   "session %llu: its server events made no progress for %u s; the other sessions go on, and its "
                   "sync id stays at %llu until they are done\n",
                   (ull)sess_id, options.stuck_seconds, (ull)context.sync_id);
    // The warning is given once per session until StoreSyncId succeeds for it.
    return kStuck;
}

int Syncer::ServerWentBack(uint64_t server_next) {
    const uint64_t sess_id = context.entry.sess_id;
    TW_WARNING(kComponent,
               "session %llu: the server's changes end at sync id %llu, before this session's %llu: the server was "
               "restored or its view replaced; the session pulls everything again and merges both sides\n",
               (ull)sess_id, (ull)server_next, (ull)context.sync_id);
    // This is checked against the id the pull started from: 0 means the stored id moved meanwhile
    // and nothing was forgotten.
    int forgot = context.entry.event_db->forgetServerState(context.sync_id);
    if (forgot < 0) return -1;
    if (forgot == 0) {
        TW_INFO(kComponent, "session %llu: sync id changed meanwhile, the pull is taken again\n", (ull)sess_id);
        return 0;
    }
    uptodate_set.erase(sess_id);
    // The merge rescan is issued once the session is next found up to date, which is after the
    // pull from 0 has been carried out.
    AddRescanEvent(sess_id, true);
    UI_IPC::ReportServerRestoredToUI(sess_id, context.sync_id, server_next);
    return 0;
}

void Syncer::StoreSyncId(uint64_t next) {
    uint64_t sess_id = context.entry.sess_id;
    // Writes `next` only if the stored id still equals the pull's base: 1 means stored, 0 means
    // changed meanwhile, and a negative value means the write failed.
    int stored = context.entry.event_db->setSyncIdIf(context.sync_id, next);
    if (stored == 1) {
        stuck_warned.erase(sess_id);
    } else if (stored == 0) {
        // Reset meanwhile (a switch to recursive sets 0 so that everything
        // is fetched again): storing `next` would undo that.
        TW_INFO(kComponent, "session %llu: sync id changed while its events were carried out, %llu is not stored\n",
                (ull)sess_id, (ull)next);
    } else {
        TW_ERROR(kComponent, "session %llu: failed to store sync id %llu\n", (ull)sess_id, (ull)next);
    }
}

void Syncer::SendRescanEvent(uint64_t sess_id) {
    bool merge = false;
    {
        std::lock_guard<std::mutex> guard(rescan_events_lock);
        auto it = rescan_events.find(sess_id);
        if (it == rescan_events.end()) return;
        merge = it->second;
        // The request is erased when taken, so each request issues one rescan.
        rescan_events.erase(it);
    }
    TW_INFO(kComponent, "session #%llu is up-to-date, issue rescan\n", (ull)sess_id);
    // A rescan of the whole session folder, from its root.
    EventManager::getInstance().IssueRescan(sess_id, "/", merge);
}

tw_sync::SyncAction Syncer::HandleError(int err) {
    return tw_sync::HandleSyncError(err, context.entry.conn_id, context.entry.sess_id, kComponent, "Syncer");
}
