/*
 * Carries out recorded resume conditions through the PullTask loop. UpdateContext copies into
 * `context` the first condition, in cache order, whose session is registered, connected, unpaused
 * and free of pending server events. PullEvent builds a filtered pull request from that condition,
 * sends it on the connection's pooled channel, checks the answer and passes it to ProcessEvents.
 * ProcessEvents either pushes the changes and, once the workers are done, advances the condition's
 * sync id, or deletes the condition when the server reports nothing newer. HandleError turns each
 * pass's result into the loop's wait.
 */
#include "sync/progress_syncer.h"

#include <vector>

#include "base/logger.h"
#include "filter/filter_utils.h"
#include "net/error_codes.h"
#include "protocol/proto_common.h"
#include "route/connection_manager.h"
#include "store/filter_db.h"
#include "store/filter_info.h"
#include "sync/event_generator.h"
#include "sync/event_manager.h"
#include "sync/pull_request.h"
#include "sync/server_event_wait.h"
#include "sync/sync_error_table.h"

namespace {

const char* const kComponent = "progress_syncer_debug";

using ull = unsigned long long;

// WaitForWorkers' answer for workers that made no progress. It differs from 0 (done) and from
// negatives (interrupted), so ProcessEvents can end the pass without error and without storing the
// new sync id.
constexpr int kStuck = 1;

}  // namespace

ProgressSyncer::ProgressSyncer() : ProgressSyncer(Options()) {}

ProgressSyncer::ProgressSyncer(const Options& o)
    : PullTask(&ProgressSyncerSessionForm, o.limits, o.short_wait, o.long_wait, kComponent), options(o) {}

// Stop comes before Join because DoTask leaves its loop only once it sees the STOP state.
ProgressSyncer::~ProgressSyncer() {
    Stop();
    Join();
}

void ProgressSyncer::LogStart() {
    TW_DEBUG(kComponent, "ProgressSyncer START.\n");
}

void ProgressSyncer::LogStop() {
    TW_DEBUG(kComponent, "ProgressSyncer : stop working, now on sess_id = %llu, sync_id = %llu.\n",
             (ull)context.progress_entry.condition.sess_id, (ull)context.progress_entry.condition.sync_id);
}

void ProgressSyncer::SetConnectionState(ConnectionState state) {
    std::lock_guard<std::mutex> guard(conn_state_lock);
    conn_state = state;
}

// Returns 0 with `context` filled from the first ready condition. Returns -1 with `context`
// cleared when no condition is ready, which makes PrepareNextPass false and the loop wait a
// second. The cache is read afresh on each call, so a condition that becomes ready is found on a
// later turn.
int ProgressSyncer::UpdateContext() {
    std::vector<ProgressCache::Entry> entries;
    ProgressCache::getInstance().getProgressEntries(entries);
    for (const ProgressCache::Entry& candidate : entries) {
        const ResumeCondition& c = candidate.condition;
        Registry::Entry reg_entry;
        // Find returns 1 on a hit. Any other result skips the condition without deleting it, so it
        // is tried again on the next turn.
        if (Registry::getInstance().Find(c.sess_id, reg_entry) != 1) {
            TW_ERROR(kComponent, "Cannot find corresponding registry entry for sess_id '%llu'.\n", (ull)c.sess_id);
            continue;
        }
        Connection connection;
        if (ConnectionManager::getInstance().get(reg_entry.conn_id, connection) < 0) {
            TW_ERROR(kComponent, "ProgressSyncer: connection (with id = %llu) is gone\n", (ull)reg_entry.conn_id);
            continue;
        }
        // A session that is paused or still busy is passed over, which gives the conditions behind
        // it, including those of other sessions, their turn.
        if (!IsSessionReady(reg_entry)) continue;

        context.row_id = candidate.row_id;
        context.progress_entry = candidate;
        context.reg_entry = reg_entry;
        context.connection = connection;
        TW_DEBUG(kComponent,
                 "Find an resume_condition (%llu): sess_id (%llu), sync_id (%llu), type (%d), desc [%s].\n",
                 (ull)candidate.row_id, (ull)c.sess_id, (ull)c.sync_id, c.filter_type, c.filter_desc.c_str());
        return 0;
    }
    context.clear();
    return -1;
}

bool ProgressSyncer::IsSessionReady(const Registry::Entry& entry) {
    if (entry.pause) {
        TW_DEBUG(kComponent, "session (%llu) is under pause status.\n", (ull)entry.sess_id);
        return false;
    }
    // Pending server events mean the workers still carry out an earlier pull for this session. The
    // session is taken up again once its count is 0.
    size_t pending = EventManager::getInstance().GetPendingServerEvent(entry.sess_id);
    if (pending != 0) {
        TW_DEBUG(kComponent, "session (%llu) still has '%zu' pending server events.\n", (ull)entry.sess_id, pending);
        return false;
    }
    return true;
}

// Returns 0, or the first negative code from the request or from the answer check. A failure
// inside ProcessEvents is reported as ERR_INT.
int ProgressSyncer::PullEvent() {
    PObject request;
    PObject response;
    PrepareRequest(request);
    int ret = ProtoPullEvent(request, response);
    if (ret < 0) {
        TW_ERROR(kComponent, "PullEvent: fail to pull events. %d.\n", ret);
        return ret;
    }
    ret = CheckPullAnswer(response, context.progress_entry.condition.sync_id, kComponent);
    if (ret < 0) return ret;
    if (ProcessEvents(response) < 0) {
        TW_ERROR(kComponent, "PullEvent: fail to process event.\n");
        return ERR_INT;
    }
    return 0;
}

// Starts from the ordinary pull request at the condition's sync id, then names the former filter
// in a `condition` map. An unknown filter type, or a size description that does not decode, leaves
// the map untouched, and the isNull check then keeps it out of the request.
void ProgressSyncer::PrepareRequest(PObject& request) {
    const ResumeCondition& c = context.progress_entry.condition;
    BuildPullRequest(context.reg_entry, context.connection.getConnectionInfo(), c.sync_id, request);
    PObject condition;
    switch (c.filter_type) {
        case FILTER_TYPE_EXT:
            condition["extension"] = c.filter_desc;
            break;
        case FILTER_TYPE_PREFIX:
            condition["prefix"] = c.filter_desc;
            break;
        case FILTER_TYPE_NAME:
            condition["name"] = c.filter_desc;
            break;
        case FILTER_TYPE_SIZE: {
            uint64_t lower = 0, upper = 0;
            if (DecodeResumeSizeFilterDesc(c.filter_desc, lower, upper) < 0) {
                TW_ERROR(kComponent, "Failed to decode resume size filter '%s'\n", c.filter_desc.c_str());
                break;
            }
            condition["min_size"] = lower;
            condition["max_size"] = upper;
            break;
        }
        default:
            TW_WARNING(kComponent, "Unknow filter type '%d'.\n", c.filter_type);
            break;
    }
    if (!condition.isNull()) request["condition"] = condition;
}

// `failed` reports which stage went wrong, so that a handshake failure and a request failure are
// logged apart. The return code is passed through unchanged.
int ProgressSyncer::ProtoPullEvent(const PObject& request, PObject& response) {
    SessionStage failed = SessionStage::kNone;
    int ret = RunPooledRequest(context.connection, context.reg_entry.view_id, SCMD_EVT_PULL, request, response, form,
                               &failed);
    if (failed == SessionStage::kHandshake)
        TW_ERROR(kComponent, "ProtoPullEvent: fail to establish communication channel\n");
    else if (failed == SessionStage::kRequest)
        TW_ERROR(kComponent, "ProtoPullEvent: fail to pull events. %d.\n", ret);
    return ret;
}

// Two cases, decided by the server's next_sync_id. If it differs from the stored sync id, the
// page's changes are pushed, and the new id is stored only after the workers have finished, so
// stored progress never runs ahead of carried-out changes. If it is equal, the condition is
// complete and is removed.
int ProgressSyncer::ProcessEvents(const PObject& response) {
    uint64_t row_id = context.row_id;
    uint64_t next = response["next_sync_id"].asUInt64();
    if (next != context.progress_entry.condition.sync_id) {
        for (const PObject& change : response["event_list"].asArray()) PushEvent(context.reg_entry, change);
        int waited = WaitForWorkers();
        if (waited < 0) {
            TW_NOTE(kComponent, "ProcessEvents: interrupted while waiting events being done ...\n");
            return -1;
        }
        // When the workers are stuck, the condition keeps its old sync id. UpdateContext passes it
        // over until the session's pending events are gone, and then the same changes are pulled
        // again.
        if (waited == kStuck) return 0;
        // The database is written before the cache. If the write fails, the cache keeps the old id
        // as well, and -1 marks the pass as failed.
        if (FilterDB::getInstance().updateResumeSyncId(row_id, next) != 0) {
            TW_ERROR(kComponent,
                     "ProcessEvents: faile to update sync_id (%llu) to filter_resume_table for row_id(%llu)\n",
                     (ull)next, (ull)row_id);
            return -1;
        }
        ProgressCache::getInstance().updateProgressSyncId(row_id, next);
        return 0;
    }
    TW_DEBUG(kComponent, "already uptodate for current event pull condition.\n");
    // A failed removal still returns 0. The condition stays in the database and in the cache, so a
    // later pass finds it up to date and tries the removal again.
    if (FilterDB::getInstance().rmResumeCondition(row_id) != 0) {
        TW_ERROR(kComponent, "ProcessEvents: fail to remove resume condition for row_id(%llu)\n", (ull)row_id);
        return 0;
    }
    ProgressCache::getInstance().rmProgressEntry(row_id);
    return 0;
}

// Returns 0 when the session's server events are done and kStuck when they made no progress. Every
// other outcome (stopped, removed, paused, or gone while waiting) returns -1.
int ProgressSyncer::WaitForWorkers() {
    SetConnectionState(IDLE);
    uint64_t sess_id = context.reg_entry.sess_id;
    ServerEventWait outcome =
        WaitForServerEvents(*this, EventManager::getInstance(), sess_id, options.stuck_seconds, kComponent);
    if (outcome == ServerEventWait::kDone) return 0;
    if (outcome != ServerEventWait::kStuck) return -1;
    TW_WARNING(kComponent,
               "session %llu: its server events made no progress for %u s; resume condition %llu stays at sync id "
               "%llu until they are done\n",
               (ull)sess_id, options.stuck_seconds, (ull)context.row_id, (ull)context.progress_entry.condition.sync_id);
    return kStuck;
}

// Maps the pass's result through the shared error table, naming the current session's connection
// and session.
tw_sync::SyncAction ProgressSyncer::HandleError(int err) {
    return tw_sync::HandleSyncError(err, context.reg_entry.conn_id, context.reg_entry.sess_id, kComponent,
                                    "Progress syncer");
}
