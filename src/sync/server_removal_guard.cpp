/*
 * Stages and holds the server's removals. Filter splits each page: removals of items recorded in
 * the session's event database go to the staged list, or to the held list while held removals
 * exist. Every other record passes on, and a non-removal record for a path drops that path's
 * staged or held entry. Settle later judges the settled staged list, and either pushes it as
 * removal events or moves it to the held list. MayHold and nothing_held_ spare the table lookups
 * for databases known to hold nothing.
 */
#include "sync/server_removal_guard.h"

#include <set>

#include "base/logger.h"
#include "session/ui_ipc.h"
#include "store/db_file_info.h"
#include "store/file_event_db.h"
#include "store/held_removal_db.h"
#include "sync/event_generator.h"

namespace {

const char* const kLog = "syncer_debug";

using ull = unsigned long long;

// A record without a string path is never treated as a removal, so it passes on as an ordinary
// record.
bool IsRemoval(const PObject& change) {
    return change.isMap() && change["is_removed"].asBool() && change["path"].isString();
}

}  // namespace

int ServerRemovalGuard::Filter(Registry::Entry& entry, const std::vector<PObject>& changes,
                               std::vector<const PObject*>& pass) {
    pass.clear();
    // Without an event database nothing can be staged, so every record passes.
    if (!entry.event_db) {
        for (const PObject& change : changes) pass.push_back(&change);
        return 0;
    }
    const ustring db = entry.event_db->getDBPath();
    std::vector<HeldRemoval> removals;
    std::vector<ustring> back;
    for (const PObject& change : changes) {
        if (!IsRemoval(change)) {
            pass.push_back(&change);
            // A non-removal record for a path brings that path back, so the path is collected to
            // clear any staged or held removal of it.
            if (change.isMap() && change["path"].isString()) back.push_back(change["path"].asString());
            continue;
        }
        const ustring path = change["path"].asString();
        DBFileInfo info;
        // Only removals of what the session holds can delete anything here;
        // the rest go on to be dropped as echoes.
        if (entry.event_db->getEventInfo(path, info) != 1) {
            pass.push_back(&change);
            continue;
        }
        HeldRemoval r;
        r.path = path;
        r.is_dir = change["is_dir"].asBool();
        r.sync_id = change["sync_id"].asUInt64();
        r.max_id = change["max_id"].asUInt64();
        removals.push_back(r);
    }
    // When MayHold answers 0, the database holds nothing, so clearing is skipped without touching
    // the table.
    if (!back.empty()) {
        const int may_hold = MayHold(db);
        if (may_hold < 0) return -1;
        if (may_hold == 0) back.clear();
    }
    if (!back.empty()) {
        if (held_removal_db::Remove(db, held_removal_db::kStaged, back) < 0) return -1;
        if (held_removal_db::Remove(db, held_removal_db::kServer, back) < 0) return -1;
    }
    if (removals.empty()) return 0;
    const int64_t held = held_removal_db::Count(db, held_removal_db::kServer);
    if (held < 0) return -1;
    // While held removals exist, new ones join them directly. Otherwise they are staged and the
    // session's settle clock restarts.
    const char* direction = held > 0 ? held_removal_db::kServer : held_removal_db::kStaged;
    // The set entry is dropped before the write, so a failed Add cannot leave the database marked
    // as holding nothing.
    nothing_held_.erase(db);
    if (held_removal_db::Add(db, direction, removals) < 0) return -1;
    if (held == 0) last_staged_[entry.sess_id] = Clock::now();
    TW_DEBUG(kLog, "session %llu: %zu server removals %s\n", (ull)entry.sess_id, removals.size(),
             held > 0 ? "join the held ones" : "staged");
    return 0;
}

int ServerRemovalGuard::Settle(Registry::Entry& entry, const MassRemovalLimits& limits, EventManager& events) {
    if (!entry.event_db) return 0;
    auto last = last_staged_.find(entry.sess_id);
    // For example, with a settle time of 10 s, a removal staged 4 s ago returns 0 and the batch
    // keeps waiting.
    if (last != last_staged_.end() && Clock::now() - last->second < settle_) return 0;
    const ustring db = entry.event_db->getDBPath();
    if (nothing_held_.count(db) != 0) {
        if (last != last_staged_.end()) last_staged_.erase(last);
        return 0;
    }
    std::vector<HeldRemoval> staged;
    if (held_removal_db::List(db, held_removal_db::kStaged, staged) < 0) return -1;
    if (staged.empty()) {
        if (last != last_staged_.end()) last_staged_.erase(last);
        return 0;
    }
    const int64_t files = held_removal_db::CountFiles(db);
    if (files < 0) return -1;
    const uint64_t taken = held_removal_db::FilesTaken(db, staged);
    int pushed = 0;
    if (IsMassRemoval(taken, static_cast<uint64_t>(files), limits)) {
        // `held` is read before the Add, so the UI is told only when the session goes from holding
        // nothing to holding removals.
        const int64_t held = held_removal_db::Count(db, held_removal_db::kServer);
        nothing_held_.erase(db);
        if (held < 0 || held_removal_db::Add(db, held_removal_db::kServer, staged) < 0) return -1;
        TW_WARNING(kLog,
                   "session %llu: %zu server removals (%llu of %lld files) are held until "
                   "\"tidewell-ctl removals confirm|reject %llu\"\n",
                   (ull)entry.sess_id, staged.size(), (ull)taken, (long long)files, (ull)entry.sess_id);
        if (held == 0)
            UI_IPC::ReportMassRemovalToUI(entry.sess_id, held_removal_db::kServer, staged.size(),
                                          static_cast<uint64_t>(files));
    } else {
        // Pushed before the stage is cleared: a crash in between stages them
        // again at most, never drops one.
        for (const HeldRemoval& r : staged)
            pushed += PushServerRemoveEvent(entry, r.path, r.is_dir, r.sync_id, r.max_id, events);
    }
    // The stage is cleared in both branches. After a hold, the entries remain only in the held
    // list.
    if (held_removal_db::Clear(db, held_removal_db::kStaged) < 0) return -1;
    if (last != last_staged_.end()) last_staged_.erase(last);
    return pushed;
}

int ServerRemovalGuard::MayHold(const ustring& db) {
    if (nothing_held_.count(db) != 0) return 0;
    // One Count call covers both the staged and the held lists.
    const int64_t held = held_removal_db::Count(db, held_removal_db::kStaged, held_removal_db::kServer);
    if (held < 0) return -1;
    if (held == 0) nothing_held_.insert(db);
    return held == 0 ? 0 : 1;
}
