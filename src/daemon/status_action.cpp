// "get_status": the sessions with their pending counts and their state in
// a user's terms (with the reason when it is not up to date) and what they
// moved and have left to move (the transfer meter), the connections with
// the reason they fail, what each working worker transfers or hashes, and
// the items the sessions have set aside. Every list is built from copies
// (the registry's, the connection table's) or asked of each worker under
// its own lock, so the report may run while transfers go on. A list with no
// entries stays null: its array is made with its first entry.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "base/settings.h"
#include "daemon/session_state.h"
#include "daemon/tidewell_app.h"
#include "protocol/server_session.h"
#include "route/connection_manager.h"
#include "session/disk_shortages.h"
#include "session/skipped_entries.h"
#include "session/transfer_meter.h"
#include "session/uptodate_times.h"
#include "store/file_event_db.h"
#include "store/held_removal_db.h"
#include "store/set_aside_list.h"
#include "sync/event_manager.h"
#include "watch/detector.h"

void TidewellApp::get_status(const PObject&, PObject& reply) {
    const std::vector<TransferReading> transfers = read_transfers();
    get_session_status(reply["session_list"], transfers);
    get_connection_status(reply["connection_list"]);
    get_worker_status(reply["worker_list"], transfers);
    get_set_aside_status(reply["set_aside_list"]);
}

namespace {

// What the session's folder and its disk say: present, and with room.
void LookAtFolder(const std::string& folder, SessionFacts& facts) {
    struct stat st {};
    facts.folder_present = stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    struct statvfs fs {};
    if (facts.folder_present && statvfs(folder.c_str(), &fs) == 0)
        facts.disk_full = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < kDiskFullBytes;
}

const char* WorkingTypeName(WorkerTask::WorkingType type) {
    switch (type) {
        case WorkerTask::W_TYPE_UPLOAD: return "uploading";
        case WorkerTask::W_TYPE_HASH: return "hashing";
        case WorkerTask::W_TYPE_VERIFY: return "verifying";
        default: return "downloading";
    }
}

}  // namespace

std::vector<TidewellApp::TransferReading> TidewellApp::read_transfers() {
    std::vector<TransferReading> busy;
    TransferMeter& meter = TransferMeter::getInstance();
    for (WorkerTask* worker : workers()) {
        TransferReading r;
        worker->GetWorkingStatus(r.session_id, r.path, r.type, r.progress, r.total_size);
        const uintptr_t key = reinterpret_cast<uintptr_t>(worker);
        // Only bytes on the wire are a transfer's progress; a worker that
        // hashes reads its disk, which is no part of the speed. Its last
        // reading stays: a download verified goes back to "downloading"
        // with the same count, which must not count again.
        if (r.type == WorkerTask::W_TYPE_UPLOAD || r.type == WorkerTask::W_TYPE_DOWNLOAD)
            meter.Observe(key, r.session_id, r.path.str(), r.progress);
        else if (r.type == WorkerTask::W_TYPE_NONE)
            meter.Idle(key);
        if (r.type != WorkerTask::W_TYPE_NONE) busy.push_back(std::move(r));
    }
    return busy;
}

void TidewellApp::get_session_status(PObject& list, const std::vector<TransferReading>& transfers) {
    std::vector<Registry::Entry> entries;
    Registry::getInstance().GetAll(entries);
    std::vector<Connection> connections;
    ConnectionManager::getInstance().get(connections);
    std::map<uint64_t, AdmissionRecord> admissions;
    for (const Connection& c : connections) admissions[c.getConnectionInfo().conn_id] = c.admission();
    const int64_t now = static_cast<int64_t>(time(nullptr));
    for (const Registry::Entry& e : entries) {
        uint64_t pending = EventManager::getInstance().GetAllPendingEventCount(e.sess_id);
        // Server removals staged until they settle are work still to do.
        const int64_t staged =
            e.event_db ? held_removal_db::Count(e.event_db->getDBPath(), held_removal_db::kStaged) : 0;
        if (staged > 0) pending += static_cast<uint64_t>(staged);
        PObject item;
        item["connection_id"] = e.conn_id;
        item["session_id"] = e.sess_id;
        item["unfinished_files"] = pending;
        item["status"] = e.pause ? "pause" : pending != 0 ? "syncing" : "uptodate";

        SessionFacts facts;
        facts.paused = e.pause;
        facts.pending = pending;
        facts.connection_id = e.conn_id;
        facts.admission = admissions[e.conn_id];
        facts.folder = e.local_path.str();
        LookAtFolder(facts.folder, facts);
        facts.no_room_for = DiskShortages::getInstance().Current(e.sess_id, static_cast<int64_t>(time(nullptr)));
        if (e.set_aside)
            for (const SetAsideList::Item& aside : e.set_aside->All()) facts.set_aside += aside.set_aside ? 1 : 0;
        if (Detector* watcher = detector()) {
            bool unmounted = false;
            if (watcher->FolderMissing(e.sess_id, unmounted)) facts.folder_unmounted = unmounted;
            size_t watched = 0;
            facts.watch_limited = watcher->WatchLimited(e.sess_id, watched);
            facts.watched = watched;
            facts.rescan_seconds = Settings::getInstance().getUnwatchedRescanSeconds();
        }
        SessionJudgement judged = JudgeSession(facts);
        if (judged.state == "uptodate") UpToDateTimes::getInstance().Mark(e.sess_id, now);
        // Removals the mass-removal guard holds wait for the user, whatever
        // else the session does meanwhile.
        const int64_t held =
            e.event_db ? held_removal_db::Count(e.event_db->getDBPath(), held_removal_db::kServer) : 0;
        if (held > 0) {
            judged.state = "held";
            judged.reason = std::to_string(held) + " removals held: tidewell-ctl removals confirm|reject " +
                            std::to_string(e.sess_id);
        }
        item["state"] = judged.state;
        item["reason"] = judged.reason;
        item["folder"] = e.local_path;
        item["last_uptodate"] = UpToDateTimes::getInstance().Last(e.sess_id);
        // The links, special files and undecodable names left out of it.
        item["skipped"] = SkippedEntries::getInstance().Count(e.sess_id);
        item["watch_limited"] = static_cast<uint64_t>(facts.watch_limited ? 1 : 0);
        // What moved since the daemon started, and what is left: the bytes
        // the session's busy workers still have to send or receive. The
        // queued events are counted in "unfinished_files" only: their sizes
        // are not summed here (a local change's size is known only once it
        // is read, and walking the event pools on every report would hold
        // their lock), so "bytes_left" is a floor while events wait.
        const TransferMeter::Figures moved = TransferMeter::getInstance().Read(e.sess_id);
        uint64_t bytes_left = 0;
        for (const TransferReading& t : transfers)
            if (t.session_id == e.sess_id && t.total_size > t.progress) bytes_left += t.total_size - t.progress;
        item["files_synced"] = moved.files_synced;
        item["bytes_synced"] = moved.bytes_synced;
        item["bytes_left"] = bytes_left;
        item["speed"] = moved.speed;
        // Unknown (0) without a speed.
        item["seconds_left"] = moved.speed > 0 ? (bytes_left + moved.speed - 1) / moved.speed : uint64_t{0};
        list.asArray().push_back(item);
    }
}

void TidewellApp::get_connection_status(PObject& list) {
    std::vector<Connection> connections;
    ConnectionManager::getInstance().get(connections);
    for (Connection& c : connections) {
        PObject item;
        item["connection_id"] = c.getConnectionInfo().conn_id;
        item["status"] = c.isConnected2() ? "connected" : "disconnected";
        // Why it is not, and since when it is or is not admitted.
        AdmissionRecord admission = c.admission();
        item["reason"] = admission.tried && admission.last_result < 0 ? AdmissionFailureText(admission.last_result) : "";
        item["since"] = admission.since;
        // The extensions of the server that this daemon makes use of.
        PObject::vector& features = item["features"].asArray();
        for (const std::string& name : c.serverFeatures()) {
            if (name == kFeatureHeldPull) features.push_back(PObject(ustring(name)));
        }
        list.asArray().push_back(item);
    }
}

void TidewellApp::get_worker_status(PObject& list, const std::vector<TransferReading>& transfers) {
    for (const TransferReading& t : transfers) {
        PObject item;
        item["session_id"] = t.session_id;
        item["path"] = t.path;
        item["status"] = WorkingTypeName(t.type);
        item["progress"] = t.progress;
        item["total_size"] = t.total_size;
        list.asArray().push_back(item);
    }
}

void TidewellApp::get_set_aside_status(PObject& list) {
    std::vector<Registry::Entry> entries;
    Registry::getInstance().GetAll(entries);
    for (const Registry::Entry& e : entries) {
        if (!e.set_aside) continue;
        for (const SetAsideList::Item& aside : e.set_aside->All()) {
            if (!aside.set_aside) continue;
            PObject item;
            item["session_id"] = e.sess_id;
            item["path"] = aside.event.m_path;
            item["is_dir"] = static_cast<uint64_t>(aside.event.isDir() ? 1 : 0);
            item["side"] = aside.server() ? "server" : "local";
            item["code"] = static_cast<int64_t>(aside.code);
            item["reason"] = aside.reason;
            item["failures"] = static_cast<uint64_t>(aside.failures);
            item["since"] = aside.since;
            item["next_try"] = aside.next_try;
            list.asArray().push_back(item);
        }
    }
}
