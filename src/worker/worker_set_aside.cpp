// Items that fail again and again for a reason of their own. One file the
// local file system or the server will not take must not stop a session: the
// syncer pulls nothing new while server events are queued, and a local event
// that never finishes keeps the session from being up to date. Such an item
// is handed back with growing waits, the UI hears of it once, and after a
// few failures it leaves the queue for the session's set-aside list, from
// which it comes back on its own schedule, when its path changes on the other
// side, on a rescan, or when the user asks.
//
// Only failures that belong to the item count: a refused permission, a name
// refused by the local file system or by the server. A connection that
// drops, a busy server or a full disk go through the error table as before,
// however often they repeat.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/logger.h"
#include "net/error_codes.h"
#include "protocol/server_error.h"
#include "session/ui_ipc.h"
#include "store/set_aside_list.h"
#include "sync/event_manager.h"
#include "sync/set_aside_release.h"
#include "worker/worker.h"

namespace {

const char* const kComponent = "worker_debug";

uint64_t UnixNow() {
    return static_cast<uint64_t>(time(nullptr));
}

ustring RefusalReason(uint64_t code) {
    const unsigned long long shown = code;
    char text[96];
    if (code == SPROTO_ERR_VIEW_INVALID_PATH)
        snprintf(text, sizeof text, "the server refuses its name (code %llu)", shown);
    else if (code == SPROTO_ERR_ACCESS_DENY)
        snprintf(text, sizeof text, "the server denies access to it (code %llu)", shown);
    else
        snprintf(text, sizeof text, "the server refuses it (code %llu)", shown);
    return ustring(text);
}

}  // namespace

bool Worker::RefusesTheItem(uint64_t code) {
    if (code == SPROTO_ERR_ACCESS_DENY || code == SPROTO_ERR_VIEW_INVALID_PATH) return true;
    if (code > 0xFFFFu) return false;
    // Download, upload and remove: the request of this one item was refused.
    // The resume group (a server out of transfer slots) and the system and
    // internal groups are the server's state, not the item's.
    return IsItemRequestError(code);
}

bool Worker::ItemFailure(int err, int64_t& cause, ustring& reason) const {
    const Event& e = context.current_event;
    if (err >= 0 || !e.isValid() || e.isRescan() || e.isExpand() || e.isSubDirRescan()) return false;
    if (item_refusal != 0) {
        cause = static_cast<int64_t>(item_refusal);
        reason = RefusalReason(item_refusal);
        return true;
    }
    if (err == ERR_SYS && local_refusal != 0) {
        // The local file system refused the item (its name, a permission):
        // every attempt meets the same refusal.
        cause = local_refusal;
        reason = ustring(std::string("the local file system refuses it: ") + strerror(local_refusal));
        return true;
    }
    if (err == ERR_LOCKED_FILE) {
        cause = 0;
        reason = GetErrorString(err);
        return true;
    }
    return false;
}

unsigned Worker::ItemWait(uint32_t failures) const {
    const uint32_t limit = std::max(1u, options.set_aside_after);
    const unsigned cap = options.set_aside_retry_cap_seconds;
    uint64_t wait = failures < limit ? options.item_retry_seconds : options.set_aside_retry_seconds;
    uint32_t doublings = failures < limit ? failures - 1 : failures - limit;
    while (doublings-- > 0 && wait < cap) wait *= 2;
    return static_cast<unsigned>(std::min<uint64_t>(wait, cap));
}

std::optional<Worker::Action> Worker::HandleItemFailure(int err) {
    int64_t cause = 0;
    ustring reason;
    if (!ItemFailure(err, cause, reason)) return std::nullopt;
    shared_pointer<SetAsideList> list = context.root_entry.set_aside;
    if (!list) return std::nullopt;

    const Event& e = context.current_event;
    const uint64_t now = UnixNow();
    SetAsideList::Item item;
    const bool known = list->Get(e.m_path, e.isServerEvent(), item) == 1;
    const bool same = known && item.SameFailure(err, cause);
    if (!same) {
        item = SetAsideList::Item();
        item.since = now;
    }
    item.event = e;
    item.code = err;
    item.cause = cause;
    item.reason = reason;
    ++item.failures;
    item.set_aside = item.failures >= std::max(1u, options.set_aside_after);
    const unsigned wait = ItemWait(item.failures);
    item.next_try = now + wait;
    if (list->Put(item) != 0) {
        // Without its row the item cannot leave the queue safely: it is
        // handled as any failure.
        TW_ERROR(kComponent, "Worker (%d): failure of '%s' not recorded, handled as before\n", GetId(),
                 e.m_path.c_str());
        return std::nullopt;
    }

    sys_err_count = 0;
    patch_err_count = 0;
    ClearCache();
    TW_WARNING(kComponent, "Worker (%d): %s change of '%s' failed (%u in a row): %s\n", GetId(),
               e.isServerEvent() ? "server" : "local", e.m_path.c_str(), item.failures, reason.c_str());
    if (!same) {
        // Once per failure: the same failure again is no news to the user.
        Event notice;
        notice.m_path = e.m_path;
        notice.m_sess_id = e.m_sess_id;
        notice.m_mode = e.m_mode;
        // A server refusal without a translation of its own is told as the
        // server's error, not as an interruption.
        UI_IPC::ReportFileLockedEventToUI(notice, err == ERR_INT ? ERR_SERVER : err);
    }
    if (item.set_aside) return Action::kSetAside;
    item_redo_wait = static_cast<int>(wait);
    return Action::kRedo;
}

void Worker::ForgetItemFailures() {
    shared_pointer<SetAsideList> list = context.root_entry.set_aside;
    const Event& e = context.current_event;
    if (!list || !e.isValid()) return;
    SetAsideList::Item item;
    if (list->Get(e.m_path, e.isServerEvent(), item) != 1) return;
    if (list->Remove(e.m_path, e.isServerEvent()) != 0) return;
    TW_INFO(kComponent, "Worker (%d): '%s' is carried out after %u failures (%s)\n", GetId(), e.m_path.c_str(),
            item.failures, item.reason.c_str());
}

void Worker::SetAsideEvent() {
    const Event& e = context.current_event;
    TW_WARNING(kComponent, "Worker (%d): %s change of '%s' is set aside; the session goes on without it\n", GetId(),
               e.isServerEvent() ? "server" : "local", e.m_path.c_str());
    keep_status_mark = true;
    DoneEvent();
}

void Worker::ReleaseOtherSide() {
    shared_pointer<SetAsideList> list = context.root_entry.set_aside;
    const Event& e = context.current_event;
    if (!list || e.isRescan() || e.isExpand() || e.isSubDirRescan()) return;
    SetAsideList::Item item;
    if (list->TakeOne(e.m_path, !e.isServerEvent(), UnixNow(), options.set_aside_retry_cap_seconds, item) != 1) return;
    TW_INFO(kComponent, "Worker (%d): '%s' changed on the %s side, its set-aside change is tried again\n", GetId(),
            e.m_path.c_str(), e.isServerEvent() ? "server" : "local");
    Event back = item.event;
    back.m_sess_id = e.m_sess_id;
    if (item.server())
        Events().PushServerEvent(back);
    else
        Events().PushLocalEvent(back);
}

void Worker::ReleaseDueItems() {
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    if (now_ns < next_due_check) return;
    next_due_check = now_ns + 1000000000;
    std::vector<Registry::Entry> entries;
    Sessions().GetAll(entries);
    const uint64_t now = UnixNow();
    for (const Registry::Entry& entry : entries) {
        if (entry.pause || !entry.set_aside) continue;
        ReleaseDueSetAside(entry, Events(), now, options.set_aside_retry_cap_seconds);
    }
}
