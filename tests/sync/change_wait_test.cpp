// The event puller's rest against tidewell-server: a held pull where the
// server offers one, the plain rest where it does not, and the fall-back
// when the server goes away.
#include <gtest/gtest.h>

#include "protocol/proto_common.h"
#include "session/registry.h"
#include "store/file_event_db.h"
#include "store/progress_cache.h"
#include "support/control_daemon.h"
#include "support/server_process.h"
#include "support/sync_client.h"
#include "support/temp_dir.h"

namespace tidewell::testing {
namespace {

const std::string kServer = std::string(TIDEWELL_BINARY_DIR) + "/bin/tidewell-server";
const std::string kToken = "token-of-the-test";
// The log line of each armed wait; a timed-out one would take 24 s or more.
const char* const kWaiting = "waiting for changes of 1 sessions";
// Ten seconds, well under the 24 s of a timed-out wait, so a step that finishes within this bound
// was woken by the server's answer or a pause, not by the wait expiring.
constexpr int kPromptMs = 10000;

class ChangeWaitTest : public ::testing::Test {
protected:
    // The daemon's log is printed before it is reset, since the reset destroys the daemon and its
    // log. The server's log is read only after the server has been stopped, so a sanitizer report
    // written as it exits is caught too.
    void TearDown() override {
        if (HasFailure() && daemon) std::fprintf(stderr, "--- daemon log ---\n%s\n", daemon->Log().c_str());
        daemon.reset();
        if (server && server->running()) {
            EXPECT_EQ(server->Stop(), 0);
        }
        // The server's waits under a sanitizer build report into its log.
        std::string log = server ? server->log() : "";
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"}) {
            EXPECT_EQ(log.find(report), std::string::npos) << report << " in the server log";
        }
        if (HasFailure() && server) std::fprintf(stderr, "--- server log ---\n%s\n", server->log().c_str());
    }

    // `withhold` adds "--withhold held_pull"; the tests then see an empty feature list. The
    // ServerProcess is made once and reused, so a restart keeps the same working folder.
    // CutAndRestart passes the old port, because the daemon's connection still names the port it
    // was given.
    void StartServer(bool withhold, int port = 0) {
        std::vector<std::string> args = {"--token", kToken, "--no-fsync", "--keepalive-seconds", "2"};
        if (withhold) {
            args.push_back("--withhold");
            args.push_back("held_pull");
        }
        if (!server) server = std::make_unique<ServerProcess>(kServer, root.file("server"));
        ASSERT_TRUE(server->Start(args, port)) << server->log();
    }

    // A daemon whose session 5 follows view 1 of the server.
    void StartDaemon() {
        // Links the daemon, adds connection 1 to the server and adds session 5 on view 1. After
        // the resume it waits until session 5 has left the progress cache, so the tests start from
        // a settled session.
        daemon = std::make_unique<ControlDaemon>(TestTaskFactory(&workers));
        ASSERT_EQ(daemon->Action("link"), AckOnly());
        ASSERT_EQ(daemon->Request(ConnectionRequest(1, server->port())), AckOnly());
        dirs = std::make_unique<SessionDirs>(root, "s5");
        ASSERT_EQ(daemon->Request(SessionRequest(5, *dirs, 1, 1)), AckOnly());
        ASSERT_EQ(daemon->Request(Msg({{"action", "resume"}, {"session_id", uint64_t{5}}})), AckOnly());
        ASSERT_TRUE(Eventually([] { return !ProgressCache::getInstance().isInProgrssCache(5); }));
    }

    // A new folder made on the server through a connection of its own.
    void MakeFolder(const std::string& path) {
        // Uploads a directory record (node id 0, sync id 0) as a client of its own. The answer's
        // sync id goes into last_id, which ChangeArrives waits to see in the session's database.
        SyncClient writer(server->port());
        ASSERT_EQ(writer.Connect(kToken, 1), 0);
        PObject m = SessionMembers(kToken, 1);
        m["node_id"] = uint64_t{0};
        m["path"] = ustring(path);
        m["is_dir"] = true;
        m["sync_id"] = uint64_t{0};
        m["max_id"] = uint64_t{0};
        m["mtime"]["refer"] = false;
        m["mtime"]["mtime"] = uint64_t{2000};
        PObject answer;
        ASSERT_EQ(writer.Run(SCMD_EVT_RECV_4, "upload", m, answer), 0);
        ASSERT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
        last_id = answer["sync_id"].asUInt64();
    }

    // Gives 0 when session 5 is not in the registry, and 0 when getSyncId leaves its output
    // untouched.
    uint64_t StoredSyncId() {
        Registry::Entry e;
        if (Registry::getInstance().Find(5, e) != 1) return 0;
        uint64_t sync_id = 0;
        e.event_db->getSyncId(sync_id);
        return sync_id;
    }

    // The feature names reported for the first connection in the daemon's status.
    std::vector<std::string> Features() {
        PObject status = daemon->Action("get_status");
        std::vector<std::string> names;
        for (const PObject& n : status["connection_list"][size_t{0}]["features"].asArray())
            names.push_back(n.asString().str());
        return names;
    }

    // The change reaches the session's stored sync id.
    void ChangeArrives(const std::string& path) {
        MakeFolder(path);
        EXPECT_TRUE(Eventually([&] { return StoredSyncId() == last_id; })) << StoredSyncId() << " " << last_id;
    }

    // Kills the server during a wait and starts it again on its port.
    void CutAndRestart(bool withhold_after) {
        // The first server always offers the held pull, so a wait is armed before the kill; the
        // restart on the same port then offers it or not as `withhold_after` says.
        StartServer(false);
        StartDaemon();
        ASSERT_TRUE(daemon->WaitForLog(kWaiting));
        const int port = server->port();
        server->Kill();
        ASSERT_TRUE(daemon->WaitForLog("the wait for server changes failed; resting as usual", kPromptMs));
        StartServer(withhold_after, port);
    }

    FakeWorker::Control workers;
    TempDir root;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<SessionDirs> dirs;
    std::unique_ptr<ControlDaemon> daemon;
    uint64_t last_id = 0;
};

TEST_F(ChangeWaitTest, AHeldPullIsWokenByAChangeOfAnotherConnection) {
    StartServer(false);
    StartDaemon();
    ASSERT_TRUE(daemon->WaitForLog(kWaiting));
    EXPECT_EQ(Features(), std::vector<std::string>{"held_pull"});
    // Counted before the change, so the wait being armed again shows as a rise in this count.
    size_t armed = daemon->CountInLog(kWaiting);
    ChangeArrives("/a");
    // Named by the server's answer, not found by a pull after a timeout.
    EXPECT_TRUE(daemon->WaitForLog("the server named 1 changed sessions"));
    // And armed again once the change is carried out.
    EXPECT_TRUE(Eventually([&] { return daemon->CountInLog(kWaiting) > armed; }, kPromptMs));
}

TEST_F(ChangeWaitTest, WithoutTheFeatureThePlainRestServes) {
    StartServer(true);
    StartDaemon();
    // Two plain rests show the daemon keeps resting without a held pull, before the feature list
    // is checked.
    ASSERT_TRUE(Eventually([&] { return daemon->CountInLog("all session is uptodate") >= 2; }));
    EXPECT_TRUE(Features().empty());
    ChangeArrives("/a");
    // Matches the start of kWaiting, so no wait of any session count was ever armed.
    EXPECT_EQ(daemon->CountInLog("waiting for changes"), 0u);
}

TEST_F(ChangeWaitTest, PauseAndResumeInterruptTheWait) {
    StartServer(false);
    StartDaemon();
    ASSERT_TRUE(daemon->WaitForLog(kWaiting));
    // A pause during an armed wait must end it promptly, within kPromptMs rather than the wait's
    // own timeout.
    ASSERT_EQ(daemon->Request(Msg({{"action", "pause"}, {"session_id", uint64_t{5}}})), AckOnly());
    EXPECT_TRUE(daemon->WaitForLog("the wait for server changes was interrupted", kPromptMs));
    size_t armed = daemon->CountInLog(kWaiting);
    ASSERT_EQ(daemon->Request(Msg({{"action", "resume"}, {"session_id", uint64_t{5}}})), AckOnly());
    EXPECT_TRUE(Eventually([&] { return daemon->CountInLog(kWaiting) > armed; }, kPromptMs));
    ChangeArrives("/after-resume");
}

TEST_F(ChangeWaitTest, ACutConnectionFallsBackAndTheWaitIsArmedAgain) {
    CutAndRestart(false);
    size_t armed = daemon->CountInLog(kWaiting);
    // The change must reach the session after the fall-back, and a new wait must then be armed on
    // the restarted server.
    ChangeArrives("/after");
    EXPECT_TRUE(Eventually([&] { return daemon->CountInLog(kWaiting) > armed; }, kPromptMs));
}

TEST_F(ChangeWaitTest, AServerRestartedWithoutTheFeatureGetsThePlainRest) {
    CutAndRestart(true);
    ChangeArrives("/after");
    EXPECT_TRUE(Eventually([&] { return Features().empty(); }));
    // The counts are taken once the server without the feature has been seen; two further rests
    // must then pass with no new wait.
    size_t armed = daemon->CountInLog(kWaiting);
    size_t rests = daemon->CountInLog("all session is uptodate");
    ASSERT_TRUE(Eventually([&] { return daemon->CountInLog("all session is uptodate") >= rests + 2; }));
    EXPECT_EQ(daemon->CountInLog(kWaiting), armed);
}

}  // namespace
}  // namespace tidewell::testing
