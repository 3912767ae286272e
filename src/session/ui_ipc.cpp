/*
 * Builds each UI notice as a PObject map and delivers it. Every Report...ToUI method builds its
 * map and passes it to Report. Report hands the map to one process-wide NoticeSender, created on
 * first use with room for kQueuedNotices notices and SendMessageW as its way to send. When the
 * sender does not take the notice, Report sends it at once on the calling thread. SendMessageW
 * opens a new IPCSender for each message: to the UI's domain socket when Settings names one, and
 * to its local port otherwise. It bounds the connect by kNoticeConnectMs and the send by
 * kNoticeSendSeconds, and logs the message on any failure.
 */
#include "session/ui_ipc.h"

#include <cerrno>

#include "base/logger.h"
#include "base/settings.h"
#include "session/ipc_sender.h"
#include "session/notice_sender.h"

namespace {

// Logger component of every line this file writes.
const char* const kComponent = "channel_ui_debug";

// A UI that has stopped accepting connections must not hold the sender up:
// the notice is dropped after this long without a connection, and after
// kNoticeSendSeconds without progress once connected.
constexpr int kNoticeConnectMs = 500;
constexpr uint32_t kNoticeSendSeconds = 2;

// Reads errno as the failed connect left it, so it must run before any other call in a failure
// branch. Only a timeout gets this extra warning; other connect errors get just the two error
// lines.
void LogTimeout() {
    if (errno == ETIMEDOUT) TW_WARNING(kComponent, "the UI did not accept a connection within %d ms\n", kNoticeConnectMs);
}

// Enough for the progress of a large burst of small files; beyond it the
// UI sees the latest ones.
constexpr size_t kQueuedNotices = 1024;

// Built once, on the first call, even when several threads call at once. The sender calls
// SendMessageW for each notice it delivers from its queue.
NoticeSender& Sender() {
    static NoticeSender sender(kQueuedNotices, &UI_IPC::SendMessageW);
    return sender;
}

// A notice that Post does not take is sent now, on this thread, and SendMessageW's result becomes
// the report's result.
int Report(PObject msg) {
    if (Sender().Post(msg)) return 0;
    return UI_IPC::SendMessageW(msg);
}

void file_members(PObject& msg, const Event& ev) {
    msg["session_id"] = static_cast<uint64_t>(ev.m_sess_id);
    msg["path"] = ev.m_path;
    // is_dir is bit 0 of m_mode, sent as 0 or 1.
    msg["is_dir"] = static_cast<uint64_t>(ev.m_mode & 1);
}

}  // namespace

bool UI_IPC::StartSending() { return Sender().Start(); }

void UI_IPC::StopSending() { Sender().Stop(); }

uint64_t UI_IPC::DroppedNotices() { return Sender().dropped(); }

int UI_IPC::SendMessageW(const PObject& msg) {
    IPCSender sender;
    // Settings are read on every message, so a changed socket path or port takes effect with the
    // next notice.
    Settings& settings = Settings::getInstance();
    ustring socket_path = settings.getUISocketPath();
    if (socket_path.empty()) {
        int port = settings.getUIPort();
        if (sender.connect(port, kNoticeConnectMs) < 0) {
            LogTimeout();
            TW_ERROR(kComponent, "failed to connect to local port %d\n", port);
            TW_ERROR(kComponent, "message (%s) is not sent\n", msg.toString().c_str());
            return -1;
        }
    } else if (sender.connect(socket_path.str(), kNoticeConnectMs) < 0) {
        LogTimeout();
        TW_ERROR(kComponent, "failed to connect to domain socket %s\n", socket_path.c_str());
        TW_ERROR(kComponent, "message (%s) is not sent\n", msg.toString().c_str());
        return -1;
    }
    // The connect was bounded by its own limit; this timeout covers only the send.
    sender.set_timeout(kNoticeSendSeconds);
    if (sender.send(msg) < 0) {
        TW_ERROR(kComponent, "failed to send message to IPC\n");
        TW_ERROR(kComponent, "message (%s) is not sent\n", msg.toString().c_str());
        return -1;
    }
    return 0;
}

PObject UI_IPC::FileNotice(const char* notify, const Event& ev) {
    PObject msg;
    msg["notify"] = notify;
    file_members(msg, ev);
    msg["event_type"] = static_cast<int32_t>(ev.m_type);
    return msg;
}

PObject UI_IPC::FileLockedNotice(const Event& ev, int err) {
    PObject msg;
    msg["notify"] = "locked_file";
    file_members(msg, ev);
    PObject& error = msg["error"];
    error["reason"] = "file locked";
    error["code"] = static_cast<int32_t>(err);
    return msg;
}

// The connection id goes out under both "connection_id" and "conn_id". SessionErrorNotice sends
// "session_id" where this sends "connection_id", and that member is what tells the two "error"
// notices apart.
PObject UI_IPC::ConnectionErrorNotice(uint64_t conn_id, uint64_t sess_id, int error) {
    PObject msg;
    msg["notify"] = "error";
    msg["connection_id"] = conn_id;
    msg["error_type"] = static_cast<int32_t>(error);
    msg["sess_id"] = sess_id;
    msg["conn_id"] = conn_id;
    return msg;
}

PObject UI_IPC::SessionErrorNotice(uint64_t conn_id, uint64_t sess_id, int error) {
    PObject msg;
    msg["notify"] = "error";
    msg["session_id"] = sess_id;
    msg["error_type"] = static_cast<int32_t>(error);
    msg["sess_id"] = sess_id;
    msg["conn_id"] = conn_id;
    return msg;
}

PObject UI_IPC::WatchLimitNotice(uint64_t sess_id, uint64_t watched) {
    PObject msg;
    msg["notify"] = "watch_limit";
    msg["session_id"] = sess_id;
    msg["watched"] = watched;
    // The kernel setting that bounds `watched` is named in the notice itself.
    msg["sysctl"] = "fs.inotify.max_user_watches";
    return msg;
}

int UI_IPC::ReportWatchLimitToUI(uint64_t sess_id, uint64_t watched) {
    return Report(WatchLimitNotice(sess_id, watched));
}

PObject UI_IPC::ServerRestoredNotice(uint64_t sess_id, uint64_t sync_id, uint64_t server_sync_id) {
    PObject msg;
    msg["notify"] = "server_restored";
    msg["session_id"] = sess_id;
    msg["sync_id"] = sync_id;
    msg["server_sync_id"] = server_sync_id;
    return msg;
}

int UI_IPC::ReportServerRestoredToUI(uint64_t sess_id, uint64_t sync_id, uint64_t server_sync_id) {
    return Report(ServerRestoredNotice(sess_id, sync_id, server_sync_id));
}

PObject UI_IPC::MassRemovalNotice(uint64_t sess_id, const char* direction, uint64_t removals, uint64_t files) {
    PObject msg;
    msg["notify"] = "mass_removal";
    msg["session_id"] = sess_id;
    msg["direction"] = direction;
    msg["removals"] = removals;
    msg["files"] = files;
    return msg;
}

int UI_IPC::ReportMassRemovalToUI(uint64_t sess_id, const char* direction, uint64_t removals, uint64_t files) {
    return Report(MassRemovalNotice(sess_id, direction, removals, files));
}

int UI_IPC::ReportFileSyncingEventToUI(const Event& ev) {
    return Report(FileNotice("syncing_file", ev));
}

int UI_IPC::ReportFileEventToUI(const Event& ev) {
    return Report(FileNotice("recent_file", ev));
}

int UI_IPC::ReportFileROToUI(const Event& ev) {
    return Report(FileNotice("readonly_file", ev));
}

int UI_IPC::ReportFileLockedEventToUI(const Event& ev, int err) {
    return Report(FileLockedNotice(ev, err));
}

int UI_IPC::ReportConnectionErrorToUI(uint64_t conn_id, uint64_t sess_id, int error) {
    return Report(ConnectionErrorNotice(conn_id, sess_id, error));
}

int UI_IPC::ReportSessionErrorToUI(uint64_t conn_id, uint64_t sess_id, int error) {
    return Report(SessionErrorNotice(conn_id, sess_id, error));
}
