// "get_status": the sessions with their pending counts, the connections,
// what each working worker transfers, and the items the sessions have set
// aside. Every list is built from copies
// (the registry's, the connection table's) or asked of each worker under
// its own lock, so the report may run while transfers go on. A list with no
// entries stays null: its array is made with its first entry.
#include <vector>

#include "daemon/tidewell_app.h"
#include "protocol/server_session.h"
#include "route/connection_manager.h"
#include "store/set_aside_list.h"
#include "sync/event_manager.h"

void TidewellApp::get_status(const PObject&, PObject& reply) {
    get_session_status(reply["session_list"]);
    get_connection_status(reply["connection_list"]);
    get_worker_status(reply["worker_list"]);
    get_set_aside_status(reply["set_aside_list"]);
}

void TidewellApp::get_session_status(PObject& list) {
    std::vector<Registry::Entry> entries;
    Registry::getInstance().GetAll(entries);
    for (const Registry::Entry& e : entries) {
        uint64_t pending = EventManager::getInstance().GetAllPendingEventCount(e.sess_id);
        PObject item;
        item["connection_id"] = e.conn_id;
        item["session_id"] = e.sess_id;
        item["unfinished_files"] = pending;
        item["status"] = e.pause ? "pause" : pending != 0 ? "syncing" : "uptodate";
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
        // The extensions of the server that this daemon makes use of.
        PObject::vector& features = item["features"].asArray();
        for (const std::string& name : c.serverFeatures()) {
            if (name == kFeatureHeldPull) features.push_back(PObject(ustring(name)));
        }
        list.asArray().push_back(item);
    }
}

void TidewellApp::get_worker_status(PObject& list) {
    for (WorkerTask* worker : workers()) {
        uint64_t session_id = 0, sent = 0, total_size = 0;
        ustring path;
        WorkerTask::WorkingType type = WorkerTask::W_TYPE_NONE;
        worker->GetWorkingStatus(session_id, path, type, sent, total_size);
        if (type == WorkerTask::W_TYPE_NONE) continue;
        PObject item;
        item["session_id"] = session_id;
        item["path"] = path;
        item["status"] = type == WorkerTask::W_TYPE_UPLOAD ? "uploading" : "downloading";
        item["progress"] = sent;
        item["total_size"] = total_size;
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
