// "retry": the user's way to try set-aside items again now, after mending
// what kept them from going through (a permission, a name). Without
// "session_id" (or with 0) every session's items go back; the reply counts
// them in "retried".
#include <vector>

#include "base/logger.h"
#include "daemon/tidewell_app.h"
#include "store/set_aside_list.h"
#include "sync/event_manager.h"
#include "sync/set_aside_release.h"

namespace {

const char* const kComponent = "client_debug";

// How long an item taken back is not taken again by its own schedule: the
// attempt reports long before.
constexpr uint64_t kHoldSeconds = 600;

}  // namespace

void TidewellApp::retry_items(const PObject& msg, PObject& reply) {
    const uint64_t sess_id = msg["session_id"].asUInt64();
    std::vector<Registry::Entry> entries;
    if (sess_id != 0) {
        Registry::Entry entry;
        if (Registry::getInstance().Find(sess_id, entry) != 1) {
            TW_ERROR(kComponent, "retry: invalid session %llu\n", static_cast<unsigned long long>(sess_id));
            reply["error"] = "Invalid session.";
            return;
        }
        entries.push_back(entry);
    } else {
        Registry::getInstance().GetAll(entries);
    }
    uint64_t retried = 0;
    for (const Registry::Entry& entry : entries)
        retried += ReleaseSetAside(entry, EventManager::getInstance(), "/", kHoldSeconds);
    TW_INFO(kComponent, "retry: %llu set-aside items go back into the queue\n", static_cast<unsigned long long>(retried));
    reply["retried"] = retried;
}
