// "tidewell-ctl start --background": it returns once the daemon answers, the
// daemon runs on detached with its supervising tidewell-ctl, whose output
// goes to the daemon's log, and "stop" ends both; a daemon that does not
// come up is told with its reason.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>

#include "ctl_runner.h"
#include "daemon_harness.h"

namespace tidewell::e2e {
namespace {

using Json = nlohmann::json;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class BackgroundStartE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        // The detached supervisor is orphaned on purpose: as its subreaper
        // this process can wait for it to end.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        conf.values["socket_path"] = conf.dir.file("control.sock");
        conf.values["ui_socket_path"] = conf.dir.file("ui.sock");
        config = conf.write();
    }
    void TearDown() override {
        // Whatever is left of a failed test is ended by its recorded pids.
        State s = state();
        for (long pid : {s.ctl_pid, s.daemon_pid})
            if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
        if (s.ctl_pid > 0) waitpid(static_cast<pid_t>(s.ctl_pid), nullptr, 0);
    }
    struct State {
        long daemon_pid = 0;
        long ctl_pid = 0;
    };
    State state() const {
        Json j = Json::parse(testing::TempDir::read(config + ".state"), nullptr, false);
        State s;
        if (j.is_object()) {
            s.daemon_pid = j.value("daemon_pid", 0L);
            s.ctl_pid = j.value("ctl_pid", 0L);
        }
        return s;
    }

    DaemonConfig conf{free_ui_port()};
    std::string config;
};

TEST_F(BackgroundStartE2ETest, ReturnsOnceTheDaemonAnswersAndStopEndsIt) {
    Output started = run_ctl({"start", "--background", "--config", config});
    ASSERT_EQ(started.status, 0) << started.err;
    const State s = state();
    ASSERT_GT(s.daemon_pid, 0);
    ASSERT_GT(s.ctl_pid, 0);
    EXPECT_EQ(started.out, "tidewell-daemon started in the background (pid " + std::to_string(s.daemon_pid) +
                               "), control socket " + conf.dir.file("control.sock") + "; notices go to " +
                               conf.dir.file("daemon.log") + "; stop it with: tidewell-ctl stop --config " + config +
                               "\n");
    EXPECT_EQ(started.err, "");

    // At once, with no waiting: it returned only when the daemon answered.
    Output status = run_ctl({"status", "--json", "--config", config});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(Json::parse(status.out, nullptr, false).is_object()) << status.out;
    // The supervisor's own lines are in the daemon's log.
    EXPECT_TRUE(contains(conf.log(), "tidewell-daemon started (pid " + std::to_string(s.daemon_pid) + ")"))
        << conf.log();
    Output twice = run_ctl({"start", "--background", "--config", config});
    EXPECT_EQ(twice.status, 1);
    EXPECT_TRUE(contains(twice.err, "a daemon is already running")) << twice.err;

    Output stopped = run_ctl({"stop", "--config", config});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    bool gone = false;
    int status_code = -1;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = waitpid(static_cast<pid_t>(s.ctl_pid), &status_code, WNOHANG) == s.ctl_pid;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(gone) << "the supervising tidewell-ctl is still running";
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << status_code;
    // The supervisor waited for its daemon before it exited.
    EXPECT_EQ(kill(static_cast<pid_t>(s.daemon_pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(contains(conf.log(), "tidewell-daemon exited (status 0)")) << conf.log();
}

TEST_F(BackgroundStartE2ETest, ADaemonThatDoesNotComeUpIsToldWithItsReason) {
    struct Case {
        std::string daemon;
        std::string says;
    } cases[] = {
        {"/bin/false", "tidewell-daemon exited (status 1) before it was ready"},
        {conf.dir.file("no-such-daemon"),
         "cannot run " + conf.dir.file("no-such-daemon") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        Output o = run_ctl({"start", "--background", "--daemon", c.daemon, "--config", config});
        EXPECT_EQ(o.status, 1) << c.daemon;
        EXPECT_EQ(o.out, "") << c.daemon;
        EXPECT_TRUE(contains(o.err, "tidewell-ctl: the daemon did not come up: ")) << o.err;
        EXPECT_TRUE(contains(o.err, c.says)) << o.err;
        EXPECT_FALSE(std::filesystem::exists(config + ".state")) << c.daemon;
    }
}

}  // namespace
}  // namespace tidewell::e2e
