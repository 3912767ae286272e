/*
 * Takes items out of a session's set-aside list, either those at or below a path prefix or those
 * whose next try is due, and pushes each item's event back to the event manager as a server or
 * local event. Both entry points share PushBack and return how many items went back; a session
 * without a list yields 0.
 */
#include "sync/set_aside_release.h"

#include <ctime>
#include <vector>

#include "base/logger.h"
#include "store/set_aside_list.h"
#include "sync/event_manager.h"

namespace {

const char* const kComponent = "event_mgr_debug";

size_t PushBack(const Registry::Entry& entry, EventManager& events, const std::vector<SetAsideList::Item>& items) {
    for (const SetAsideList::Item& item : items) {
        Event e = item.event;
        // The event is a copy, so the session id can be stamped without touching the returned
        // items.
        e.m_sess_id = entry.sess_id;
        TW_INFO(kComponent, "session %llu: set-aside %s change of '%s' is tried again (%u failures: %s)\n",
                static_cast<unsigned long long>(entry.sess_id), item.server() ? "server" : "local", e.m_path.c_str(),
                item.failures, item.reason.c_str());
        if (item.server())
            events.PushServerEvent(e);
        else
            events.PushLocalEvent(e);
    }
    return items.size();
}

}  // namespace

size_t ReleaseSetAside(const Registry::Entry& entry, EventManager& events, const ustring& prefix, uint64_t hold) {
    if (!entry.set_aside) return 0;
    // Unlike ReleaseDueSetAside, the time comes from the clock here rather than from the caller.
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    return PushBack(entry, events, entry.set_aside->TakeBelow(prefix, now, hold));
}

size_t ReleaseDueSetAside(const Registry::Entry& entry, EventManager& events, uint64_t now, uint64_t hold) {
    if (!entry.set_aside) return 0;
    return PushBack(entry, events, entry.set_aside->TakeDue(now, hold));
}
