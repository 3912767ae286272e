// A small daemon for the crash tests: one session, one connection, the
// server's changes pulled from the stored sync id (as the event puller does)
// and the given local paths offered for upload (as a first rescan does),
// then one worker until nothing is pending, and the new sync id stored.
// With --die-at it kills itself with SIGKILL at that point of a transfer.
//
//   worker_crash_helper --port P --token T --local DIR --config DIR
//                       [--session ID] [--upload PATH]... [--die-at POINT]
//
// Exit status: 0 when everything was carried out, 3 when something was
// left pending, 2 for bad arguments.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/working_directory.h"
#include "protocol/proto_common.h"
#include "route/connection_manager.h"
#include "session/registry.h"
#include "store/file_event_db.h"
#include "store/file_status_db.h"
#include "store/filter_db.h"
#include "support/sync_client.h"
#include "sync/event_generator.h"
#include "sync/event_manager.h"
#include "test_worker.h"

using namespace tidewell::testing;

int main(int argc, char** argv) {
    int port = 0;
    uint64_t session = 21;
    std::string token, local, config, die_at;
    std::vector<std::string> uploads;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        std::string value = argv[i + 1];
        if (key == "--port") {
            port = std::stoi(value);
        } else if (key == "--token") {
            token = value;
        } else if (key == "--local") {
            local = value;
        } else if (key == "--config") {
            config = value;
        } else if (key == "--session") {
            session = std::stoull(value);
        } else if (key == "--upload") {
            uploads.push_back(value);
        } else if (key == "--die-at") {
            die_at = value;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", key.c_str());
            return 2;
        }
    }
    if (port == 0 || token.empty() || local.empty() || config.empty()) return 2;

    // Adding a session empties its working directory: what a killed run
    // left there (a body half received, a file not yet renamed) goes.
    std::error_code ec;
    std::filesystem::remove_all(local + kWorkingDirectoryPath, ec);

    Registry::Entry entry;
    entry.sess_id = session;
    entry.conn_id = 5;
    entry.view_id = 1;
    entry.recursive = true;
    entry.local_path = local;
    entry.remote_path = "/";
    entry.config_path = config;
    entry.event_db = std::make_shared<FileEventDB>();
    if (entry.event_db->initialize(config + "/db/event-db.sqlite") != 0) return 2;
    Registry::getInstance().Set(entry);
    FileStatusDB::initialize(config + "/fstat.sqlite");
    FilterDB filters;
    if (filters.initialize(config + "/filter.sqlite") != 0) return 2;
    ConnectionInfo info = SyncClient::Info("127.0.0.1", port, token, false);
    info.conn_id = 5;
    info.computer_name = "PC";
    ConnectionManager::getInstance().add(info, nullptr, nullptr);
    EventManager& events = EventManager::getInstance();
    events.SetSyncingNotifier([](const Event&) {});

    uint64_t from = 0;
    entry.event_db->getSyncId(from);
    SyncClient client(port);
    if (client.Connect(token, 1) != 0) return 3;
    PObject pull = SessionMembers(token, 1);
    pull["node_id"] = uint64_t{0};
    pull["sync_id"] = from;
    pull["path"] = "/";
    pull["recursive"] = true;
    pull["file"]["offset"] = uint64_t{0};
    pull["mtime"]["offset"] = uint64_t{0};
    PObject answer;
    if (client.Run(SCMD_EVT_PULL, "pull_event", pull, answer) != 0 || answer.hasMember("error")) return 3;
    client.Close();
    for (const PObject& change : answer["event_list"].asArray()) PushEvent(entry, change, events);
    for (const std::string& path : uploads) PushUploadEvent(entry, path, false, events);

    Worker::Options options;
    options.filters = &filters;
    options.retry_wait_seconds = 0;
    options.redo_wait_seconds = 0;
    options.idle_wait_seconds = 0;
    options.checkpoint = [&](const char* point) {
        if (die_at == point) raise(SIGKILL);
    };
    TestWorker worker(options);
    worker.SetState(Task::RUN);
    for (int pass = 0; pass < 500; ++pass) {
        if (events.GetAllPendingEventCount(session) == 0 && !worker.context.current_event.isValid()) break;
        worker.RunOnePass();
    }
    if (events.GetAllPendingEventCount(session) != 0) return 3;
    // Every event of the pull is carried out: only now does its sync id
    // count as done.
    entry.event_db->setSyncId(answer["next_sync_id"].asUInt64());
    return 0;
}
