// What the worker tests share: a session on real temporary folders with its
// file event database, a connection to a real tidewell-server on loopback
// (or to the scripted server), the event manager, the resume cache, the
// filter and file status databases, a recorder of the notices sent to the
// UI, and a worker driven one loop pass at a time on the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/settings.h"
#include "base/working_directory.h"
#include "delta/md4.h"
#include "event/event.h"
#include "net/channel.h"
#include "route/connection_manager.h"
#include "session/ipc_listener.h"
#include "session/registry.h"
#include "session/ui_ipc.h"
#include "store/file_event_db.h"
#include "store/file_status_db.h"
#include "store/filter_db.h"
#include "store/resume_trans_mgr.h"
#include "store/set_aside_list.h"
#include "stream/pstream.h"
#include "protocol/proto_common.h"
#include "support/log_capture.h"
#include "support/server_process.h"
#include "support/sync_client.h"
#include "sync/event_generator.h"
#include "support/temp_dir.h"
#include "support/test_content.h"
#include "sync/event_manager.h"
#include "worker/worker.h"
#include "test_worker.h"

namespace tidewell::testing {

namespace fs = std::filesystem;

inline std::string ServerProgram() {
    if (const char* p = std::getenv("TIDEWELL_SERVER")) return p;
    return std::string(TIDEWELL_BINARY_DIR) + "/bin/tidewell-server";
}

inline const std::string kToken = "worker-test-token";

// The log levels that show the worker's own lines.
inline const std::string kWorkerLevels = "worker_debug = 7\n";

inline void WriteFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The notices the daemon sends to the UI, received on a local socket.
class NoticeRecorder {
public:
    explicit NoticeRecorder(const std::string& path) {
        EXPECT_EQ(listener_.prepare(path), 0);
        listener_.setTimeout(timeval{0, 100000});
        thread_ = std::thread([this] { Serve(); });
    }
    ~NoticeRecorder() {
        stop_ = true;
        thread_.join();
        listener_.close();
    }
    NoticeRecorder(const NoticeRecorder&) = delete;
    NoticeRecorder& operator=(const NoticeRecorder&) = delete;

    // The notices of one kind ("notify" member; all when empty), in order.
    std::vector<PObject> Of(const std::string& kind = "") {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<PObject> out;
        for (const PObject& n : notices_)
            if (kind.empty() || n["notify"].asString() == kind) out.push_back(n);
        return out;
    }
    // Every notice sent before this call has arrived when it returns.
    void Flush() {
        PObject mark;
        mark["notify"] = "test_flush";
        mark["n"] = static_cast<uint64_t>(++flushes_);
        ASSERT_EQ(UI_IPC::SendMessageW(mark), 0);
        const uint64_t n = flushes_;
        ASSERT_TRUE(WaitUntil([&] {
            for (const PObject& m : Of("test_flush"))
                if (m["n"].asUInt64() == n) return true;
            return false;
        }));
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        notices_.clear();
    }

private:
    void Serve() {
        while (!stop_) {
            if (!listener_.isReady()) continue;
            int fd = listener_.accept();
            if (fd < 0) continue;
            Channel ch;
            ch.Open(fd, false);
            ch.SetTimeout(5);
            PStream stream;
            PObject value;
            if (stream.Recv(ch, value) == 0) {
                std::lock_guard<std::mutex> guard(mutex_);
                notices_.push_back(value);
            }
            ch.Close();
        }
    }

    IPCListener listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<PObject> notices_;
    uint64_t flushes_ = 0;
};

struct Outcome {
    Event event;
    int result = 0;
    int action = 0;
};

// One session of the test: its folder, its configuration folder with the
// file event database, and its registry entry.
struct Side {
    uint64_t id = 0;
    std::string local;
    std::string config;
    Registry::Entry entry;

    std::string Path(const std::string& event_path) const { return event_path == "/" ? local : local + event_path; }
    std::string WorkingDirectory() const { return local + kWorkingDirectoryPath; }
    DBFileInfo Record(const std::string& path) const {
        DBFileInfo info;
        entry.event_db->getEventInfo(path, info);
        return info;
    }
    // Files left in the working directory (the recycle folder aside).
    std::vector<std::string> WorkingFiles() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::exists(WorkingDirectory(), ec)) return out;
        for (const auto& e : fs::recursive_directory_iterator(WorkingDirectory(), ec)) {
            if (e.path().string().find("#CorvRecycle") != std::string::npos) continue;
            if (!e.is_directory()) out.push_back(e.path().string());
        }
        return out;
    }
    // Writes the registry entry again after a change of its settings.
    void Update() const { Registry::getInstance().Set(entry); }
};

class WorkerTest : public ::testing::Test {
protected:
    static constexpr uint64_t kConnection = 5;

    void SetUp() override {
        // The log is set up before any thread of the test can write to it,
        // and goes after the last one has stopped.
        log_capture = std::make_unique<LogCapture>(kWorkerLevels);
        MakeSide(A, 11, "a");
        MakeSide(B, 12, "b");
        ASSERT_EQ(FileStatusDB::initialize(dir.file("fstat.sqlite")), 0);
        ASSERT_EQ(filters.initialize(dir.file("filter.sqlite")), 0);
        const std::string socket = dir.file("ui.sock");
        ui = std::make_unique<NoticeRecorder>(socket);
        ASSERT_EQ(Settings::getInstance().loadConfigSettings(dir.write("ui.conf", "ui_socket_path = " + socket + "\n")),
                  0);
        events.SetSyncingNotifier([](const Event&) {});
    }

    void MakeSide(Side& side, uint64_t id, const std::string& name) {
        side.id = id;
        side.local = dir.file(name);
        side.config = dir.file(name + "-config");
        fs::create_directories(side.local);
        fs::create_directories(side.config + "/db");
        side.entry.sess_id = id;
        side.entry.conn_id = kConnection;
        side.entry.view_id = 1;
        side.entry.recursive = true;
        side.entry.local_path = side.local;
        side.entry.remote_path = "/";
        side.entry.config_path = side.config;
        side.entry.event_db = std::make_shared<FileEventDB>();
        ASSERT_EQ(side.entry.event_db->initialize(side.config + "/db/event-db.sqlite"), 0);
        side.entry.set_aside = std::make_shared<SetAsideList>();
        ASSERT_EQ(side.entry.set_aside->Open(side.config + "/db/set-aside.sqlite"), 0);
        side.Update();
    }

    void TearDown() override {
        workers.clear();
        Registry::getInstance().Remove(A.id);
        Registry::getInstance().Remove(B.id);
        connections.clear();
        if (server && server->running()) {
            EXPECT_EQ(server->Stop(), 0);
        }
        if (server) {
            const std::string log = server->log();
            for (const char* report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"})
                EXPECT_EQ(log.find(report), std::string::npos) << report << " in the server log";
        }
        if (server && HasFailure()) std::fprintf(stderr, "--- server log ---\n%s\n", server->log().c_str());
        ui.reset();
        Settings::getInstance().resetToDefaults();
        FileStatusDB::destroy();
    }

    // The log goes last of all, after the members of the derived fixtures
    // (their scripted servers, whose threads log until they are stopped) are
    // destroyed: a line written while the log is put back would race it.
    ~WorkerTest() override { log_capture.reset(); }

    // The log of this test (the worker's lines at DEBUG).
    LogCapture& Log() { return *log_capture; }

    // Starts tidewell-server in a folder of the test's own and points the
    // connection at it.
    void StartServer(std::vector<std::string> args = {}) {
        server = std::make_unique<ServerProcess>(ServerProgram(), dir.file("server-root"));
        std::vector<std::string> all = {"--token", kToken, "--no-fsync", "--keepalive-seconds", "1",
                                        "--fault-file", FaultFile()};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_TRUE(server->Start(all)) << server->log();
        Connect(server->port());
    }
    std::string FaultFile() const { return dir.file("server-faults"); }
    // Replaces the server's fault rules (the server rereads the file).
    void Faults(const std::string& rules) {
        const std::string tmp = FaultFile() + ".tmp";
        { std::ofstream(tmp) << rules; }
        fs::rename(tmp, FaultFile());
    }

    void Connect(int port) {
        ConnectionInfo info;
        info.conn_id = kConnection;
        info.server_ip = "127.0.0.1";
        info.server_port = port;
        info.session = kToken;
        info.use_ssl = false;
        info.computer_name = "PC";
        connections.remove(kConnection);
        ASSERT_EQ(connections.add(info, nullptr, nullptr), 0);
    }

    // Pulls the server's changes after `from` into `side`'s events, as the
    // event puller does (or, with a `condition`, as the progress syncer
    // does for a lifted filter); the next sync id.
    uint64_t Pull(Side& side, uint64_t from, const PObject* condition = nullptr) {
        SyncClient c(server->port());
        EXPECT_EQ(c.Connect(kToken, 1), 0);
        PObject m = SessionMembers(kToken, 1);
        m["node_id"] = uint64_t{0};
        m["sync_id"] = from;
        m["path"] = "/";
        m["recursive"] = true;
        m["file"]["offset"] = uint64_t{0};
        m["mtime"]["offset"] = uint64_t{0};
        if (condition) m["condition"] = *condition;
        PObject answer;
        EXPECT_EQ(c.Run(SCMD_EVT_PULL, "pull_event", m, answer), 0);
        EXPECT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
        for (const PObject& change : answer["event_list"].asArray()) PushEvent(side.entry, change, events);
        return answer["next_sync_id"].asUInt64();
    }
    // Everything the server holds: path -> "kind sync_id size md4".
    std::map<std::string, std::string> ServerTree() {
        int status = 0;
        std::string out = ServerProcess::RunTool(ServerProgram(), {"ls", "--root", server->root()}, status);
        EXPECT_EQ(status, 0) << out;
        std::map<std::string, std::string> tree;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            std::string rest = line.substr(tab + 1);
            for (char& c : rest)
                if (c == '\t') c = ' ';
            tree[line.substr(0, tab)] = rest;
        }
        return tree;
    }

    Worker::Options Options() {
        Worker::Options o;
        o.events = &events;
        o.connections = &connections;
        o.resume = &resume;
        o.filters = &filters;
        o.limits.answer_seconds = 20;
        o.limits.send_seconds = 20;
        o.retry_wait_seconds = 0;
        o.redo_wait_seconds = 0;
        o.idle_wait_seconds = 0;
        // An item that keeps failing is handed back at once; once set aside
        // it waits for what the test does (a retry, a change, a rescan).
        o.item_retry_seconds = 0;
        o.set_aside_retry_seconds = 3600;
        o.set_aside_retry_cap_seconds = 3600;
        o.pause_sleep_ms = 10;
        o.observer = [this](const Event& e, int result, int action) {
            std::lock_guard<std::mutex> guard(outcome_mutex);
            outcomes.push_back({e, result, action});
        };
        return o;
    }

    // A worker run by hand on the test's thread.
    TestWorker& MakeWorker() { return MakeWorker(Options()); }
    TestWorker& MakeWorker(const Worker::Options& o) {
        workers.push_back(std::make_unique<TestWorker>(o));
        workers.back()->SetState(Task::RUN);
        return *workers.back();
    }

    size_t Pending() { return events.GetAllPendingEventCount(A.id) + events.GetAllPendingEventCount(B.id); }

    // Loop passes until nothing is pending (or `passes` are used up): true
    // when it got there.
    bool Settle(TestWorker& w, int passes = 200) {
        for (int i = 0; i < passes; ++i) {
            if (Pending() == 0 && !w.context.current_event.isValid()) return true;
            w.RunOnePass();
        }
        return Pending() == 0;
    }

    // Loop passes until one more event has been processed: its outcome.
    Outcome ProcessOne(TestWorker& w, int passes = 50) {
        const size_t before = Outcomes().size();
        for (int i = 0; i < passes && Outcomes().size() == before; ++i) w.RunOnePass();
        std::vector<Outcome> all = Outcomes();
        EXPECT_GT(all.size(), before) << "no event was processed";
        return all.size() > before ? all[before] : Outcome{Event(), 1, -9};
    }

    std::vector<Outcome> Outcomes() {
        std::lock_guard<std::mutex> guard(outcome_mutex);
        return outcomes;
    }
    Outcome Last() {
        std::lock_guard<std::mutex> guard(outcome_mutex);
        return outcomes.empty() ? Outcome{Event(), 1, -9} : outcomes.back();
    }

    // A server change of `path` as the event generator makes it.
    static Event ServerEvent(const Side& side, const std::string& path, uint64_t sync_id, bool is_dir = false,
                             const std::string& content = "", uint32_t mtime = 0) {
        Event e;
        e.m_type = Event::EV_MODIFY;
        e.m_sess_id = side.id;
        e.m_path = path;
        e.m_sync_id = sync_id;
        e.m_max_id = sync_id;
        if (is_dir) {
            e.setDir();
        } else {
            e.m_data_size = content.size();
            e.m_data_hash = Md4Hex(content);
        }
        e.m_time = mtime;
        return e;
    }
    static Event LocalEvent(const Side& side, const std::string& path, bool is_dir = false,
                            Event::Type type = Event::EV_MODIFY) {
        Event e;
        e.m_type = type;
        e.m_sess_id = side.id;
        e.m_path = path;
        if (is_dir) e.setDir();
        return e;
    }

    static uint32_t MtimeOf(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mtim.tv_sec) : 0;
    }
    static void SetMtime(const std::string& path, uint32_t t) {
        struct timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    std::unique_ptr<LogCapture> log_capture;
    TempDir dir;
    Side A;
    Side B;
    ConnectionManager connections;
    EventManager events;
    ResumeTransMgr resume;
    FilterDB filters;
    std::unique_ptr<NoticeRecorder> ui;
    std::unique_ptr<ServerProcess> server;
    std::vector<std::unique_ptr<TestWorker>> workers;
    std::mutex outcome_mutex;
    std::vector<Outcome> outcomes;
};

}  // namespace tidewell::testing
