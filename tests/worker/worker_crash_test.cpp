// A daemon killed with SIGKILL in the middle of a transfer: after the body
// arrived, after a conflicting local change was moved aside, just before the
// new file replaces the local one, after the new file was put in place, and
// after the record was stored. On restart it
// pulls again from the sync id it had stored and carries the change out:
// the server's version is in place, the record matches it, nothing of the
// user's is lost and nothing is removed on the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "worker_fixture.h"

namespace tidewell::testing {
namespace {

const std::string kHelper = std::string(TIDEWELL_BINARY_DIR) + "/tests/worker/worker_crash_helper";

class CrashTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        StartServer();
        daemon_local = dir.file("daemon");
        daemon_config = dir.file("daemon-config");
        fs::create_directories(daemon_local);
        fs::create_directories(daemon_config + "/db");
    }

    // Runs the helper daemon to its end: its wait status.
    int RunDaemon(const std::string& die_at, const std::vector<std::string>& uploads = {}) {
        std::vector<std::string> args = {kHelper,  "--port",  std::to_string(server->port()), "--token",
                                         kToken,   "--local", daemon_local,                   "--config",
                                         daemon_config};
        if (!die_at.empty()) args.insert(args.end(), {"--die-at", die_at});
        for (const std::string& u : uploads) args.insert(args.end(), {"--upload", u});
        // Made before the fork: the child of a process with threads may not allocate.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execv(kHelper.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
    static bool Killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
    static bool Finished(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

    DBFileInfo DaemonRecord(const std::string& path) {
        FileEventDB db;
        EXPECT_EQ(db.initialize(daemon_config + "/db/event-db.sqlite"), 0);
        DBFileInfo info;
        db.getEventInfo(path, info);
        return info;
    }
    std::vector<std::string> DaemonWorkingFiles() {
        Side side;
        side.local = daemon_local;
        return side.WorkingFiles();
    }

    std::string daemon_local;
    std::string daemon_config;
};

TEST_F(CrashTest, AKilledDownloadIsCompletedOnRestart) {
    TestWorker& w = MakeWorker();
    struct Case {
        const char* point;
        bool local_edit;
    };
    const std::vector<Case> cases = {{"received", false}, {"received", true}, {"conflict", true}, {"looked", false},
                                     {"placed", false},   {"placed", true},   {"recorded", false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.point) + (c.local_edit ? " with a local edit" : ""));
        const std::string path = "/doc" + std::to_string(++n);
        const std::string v1 = Content(700000, n);
        const std::string v2 = Content(900000, 100 + n);
        WriteFile(A.Path(path), v1);
        events.PushLocalEvent(LocalEvent(A, path));
        ASSERT_TRUE(Settle(w));
        ASSERT_TRUE(Finished(RunDaemon("")));
        ASSERT_TRUE(TempDir::read(daemon_local + path) == v1);

        WriteFile(A.Path(path), v2);
        events.PushLocalEvent(LocalEvent(A, path));
        ASSERT_TRUE(Settle(w));
        const std::string edit = "the daemon's user changed this";
        if (c.local_edit) WriteFile(daemon_local + path, edit);
        const auto server_before = ServerTree();

        EXPECT_TRUE(Killed(RunDaemon(c.point)));
        EXPECT_TRUE(Finished(RunDaemon("")));

        EXPECT_TRUE(TempDir::read(daemon_local + path) == v2);
        DBFileInfo r = DaemonRecord(path);
        EXPECT_EQ(r.syncID, A.Record(path).syncID);
        EXPECT_EQ(r.fileCheckSum.str(), Md4Hex(v2));
        EXPECT_EQ(r.fileSize, v2.size());
        if (c.local_edit) {
            EXPECT_EQ(TempDir::read(daemon_local + path + ".local-copy"), edit);
        } else {
            EXPECT_FALSE(fs::exists(daemon_local + path + ".local-copy"));
        }
        EXPECT_EQ(ServerTree(), server_before);
        EXPECT_TRUE(DaemonWorkingFiles().empty());
    }
}

TEST_F(CrashTest, AKilledUploadIsCompletedOnRestart) {
    TestWorker& w = MakeWorker();
    int n = 0;
    for (const char* point : {"sent", "recorded"}) {
        SCOPED_TRACE(point);
        const std::string path = "/up" + std::to_string(++n);
        const std::string bytes = Content(800000, 50 + n);
        WriteFile(daemon_local + path, bytes);
        EXPECT_TRUE(Killed(RunDaemon(point, {path})));
        EXPECT_TRUE(Finished(RunDaemon("", {path})));
        const DBFileInfo r = DaemonRecord(path);
        ASSERT_GT(r.syncID, 0u);
        EXPECT_EQ(r.fileCheckSum.str(), Md4Hex(bytes));
        const std::string listed = ServerTree()[path];
        EXPECT_NE(listed.find(Md4Hex(bytes)), std::string::npos);
        EXPECT_NE(listed.find(" " + std::to_string(r.syncID) + " "), std::string::npos) << listed;
        EXPECT_TRUE(TempDir::read(daemon_local + path) == bytes);
        // The other side gets it whole.
        Pull(B, 0);
        ASSERT_TRUE(Settle(w));
        EXPECT_TRUE(TempDir::read(B.Path(path)) == bytes);
        EXPECT_TRUE(DaemonWorkingFiles().empty());
    }
}

}  // namespace
}  // namespace tidewell::testing
