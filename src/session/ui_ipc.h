// Notifications to the UI: each one is a map with a "notify" member, sent on
// a fresh connection to the UI's listener, with no reply. A UI that does not
// listen costs the notification and two log lines; nothing is retried. A UI
// that listens but does not accept costs at most half a second per notice
// (the connect is bounded).
//
// While the notice sender runs (StartSending, the daemon's link), the reports
// only queue their notice and return: one thread sends them in order, and a
// UI that keeps up too slowly loses progress notices, never the others
// (notice_queue.h). Otherwise a report sends on the calling thread, which
// then should not hold a lock that others wait for.
#pragma once

#include <cstdint>

#include "base/ustring.h"
#include "event/event.h"
#include "value/pobject.h"

class UI_IPC {
public:
    // Starts and stops the notice sender's thread (from one thread, in
    // turn); Stop discards what is still queued.
    static bool StartSending();
    static void StopSending();
    // Notices dropped by the sender so far.
    static uint64_t DroppedNotices();

    // Sends on the calling thread: 0 when the message reached the UI's
    // listener, -1 otherwise.
    static int SendMessageW(const PObject& msg);
    // The reports: 0 when the notice is queued for the sender, or, while it
    // does not run, as SendMessageW.
    static int ReportFileSyncingEventToUI(const Event& ev);
    static int ReportFileEventToUI(const Event& ev);
    static int ReportFileROToUI(const Event& ev);
    static int ReportFileLockedEventToUI(const Event& ev, int err);
    static int ReportConnectionErrorToUI(uint64_t conn_id, uint64_t sess_id, int error);
    static int ReportSessionErrorToUI(uint64_t conn_id, uint64_t sess_id, int error);
    // "mass_removal": removals from `direction` ("server" or "local") are
    // held until the user confirms or rejects them.
    // "watch_limit": the session's folders do not all fit under the
    // kernel's watch limit (fs.inotify.max_user_watches); `watched` of them
    // have a watch, the others are found by periodic rescans.
    static int ReportWatchLimitToUI(uint64_t sess_id, uint64_t watched);
    // "server_restored": the server's changes end at `server_sync_id`,
    // before the session's `sync_id` (a restored backup, a replaced view);
    // the session pulls everything again and merges both sides.
    static int ReportServerRestoredToUI(uint64_t sess_id, uint64_t sync_id, uint64_t server_sync_id);
    static int ReportMassRemovalToUI(uint64_t sess_id, const char* direction, uint64_t removals, uint64_t files);

    // The maps the reports send.
    static PObject FileNotice(const char* notify, const Event& ev);
    static PObject FileLockedNotice(const Event& ev, int err);
    static PObject ConnectionErrorNotice(uint64_t conn_id, uint64_t sess_id, int error);
    static PObject SessionErrorNotice(uint64_t conn_id, uint64_t sess_id, int error);
    static PObject WatchLimitNotice(uint64_t sess_id, uint64_t watched);
    static PObject ServerRestoredNotice(uint64_t sess_id, uint64_t sync_id, uint64_t server_sync_id);
    static PObject MassRemovalNotice(uint64_t sess_id, const char* direction, uint64_t removals, uint64_t files);
};
