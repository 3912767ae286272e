// "confirm_removals" and "reject_removals": the user's decision on removals
// the mass-removal guard holds for a session ("session_id"). Confirmed server
// removals are carried out here as server events. Rejected ones mean this
// side wins: the records of the held items are dropped, so that a rescan
// finds them as new here and uploads them, and the server gets them back.
// The reply counts the items in "removals".
#include <vector>

#include "base/logger.h"
#include "daemon/tidewell_app.h"
#include "store/file_event_db.h"
#include "store/held_removal_db.h"
#include "sync/event_generator.h"
#include "sync/event_manager.h"

namespace {

const char* const kComponent = "client_debug";

using ull = unsigned long long;

// The session of the request, or false after an error reply.
bool FindSession(const char* action, const PObject& msg, PObject& reply, Registry::Entry& entry) {
    const uint64_t sess_id = msg["session_id"].asUInt64();
    if (Registry::getInstance().Find(sess_id, entry) != 1 || !entry.event_db) {
        TW_ERROR(kComponent, "%s: invalid session %llu\n", action, (ull)sess_id);
        reply["error"] = "Invalid session.";
        return false;
    }
    return true;
}

}  // namespace

void TidewellApp::confirm_removals(const PObject& msg, PObject& reply) {
    Registry::Entry entry;
    if (!FindSession("confirm_removals", msg, reply, entry)) return;
    const ustring db = entry.event_db->getDBPath();
    std::vector<HeldRemoval> held;
    if (held_removal_db::List(db, held_removal_db::kServer, held) < 0) {
        reply["error"] = "The held removals cannot be read.";
        return;
    }
    // Pushed before the list is cleared: a crash in between leaves them held
    // (asked again), never forgotten while they are not yet carried out.
    for (const HeldRemoval& r : held) PushServerRemoveEvent(entry, r.path, r.is_dir, r.sync_id, r.max_id);
    if (held_removal_db::Clear(db, held_removal_db::kServer) < 0) {
        reply["error"] = "The held removals cannot be cleared.";
        return;
    }
    TW_INFO(kComponent, "confirm_removals: session %llu: %zu held removals are carried out\n", (ull)entry.sess_id,
            held.size());
    reply["removals"] = static_cast<uint64_t>(held.size());
}

void TidewellApp::reject_removals(const PObject& msg, PObject& reply) {
    Registry::Entry entry;
    if (!FindSession("reject_removals", msg, reply, entry)) return;
    const ustring db = entry.event_db->getDBPath();
    std::vector<HeldRemoval> held;
    if (held_removal_db::List(db, held_removal_db::kServer, held) < 0) {
        reply["error"] = "The held removals cannot be read.";
        return;
    }
    // Without its record an item that is here reads as new to the rescan,
    // which uploads it; with the record it would read as in step and stay
    // missing on the server. The list is cleared last, so a crash before
    // the rescan leaves the removals held and the records already gone:
    // both a later confirm and reject still end right.
    for (const HeldRemoval& r : held) entry.event_db->rmEventInfo(r.path);
    if (!held.empty()) EventManager::getInstance().IssueRescan(entry.sess_id, "/", true);
    if (held_removal_db::Clear(db, held_removal_db::kServer) < 0) {
        reply["error"] = "The held removals cannot be cleared.";
        return;
    }
    TW_INFO(kComponent, "reject_removals: session %llu: %zu held removals are undone by uploading again\n",
            (ull)entry.sess_id, held.size());
    reply["removals"] = static_cast<uint64_t>(held.size());
}
