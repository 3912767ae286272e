// The way in for a new user, end to end: tidewell-ctl sync against a real
// tidewell-server, then status; and the server check sync makes first, which
// refuses a wrong token, port or view before anything is set up.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "ctl_runner.h"
#include "daemon_harness.h"
#include "support/closed_port.h"
#include "support/server_process.h"

namespace tidewell::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A single sync call checks the server, links the daemon, adds connection 1 and session 1, and
// resumes the session. The loop then polls status until the daemon reports the connection as
// connected.
TEST(CtlServerE2ETest, SyncOnAFreshFolderThenStatus) {
    testing::TempDir server_dir;
    testing::ServerProcess server(kBin + "/tidewell-server", server_dir.file("root"));
    // The server admits only this token. The right token is used first and a wrong one later.
    ASSERT_TRUE(server.Start({"--token", "secret-token"})) << server.log();
    std::string address = "127.0.0.1:" + std::to_string(server.port());

    DaemonConfig conf(free_ui_port());
    // The daemon gets owner-only local sockets, as in the other tests here.
    conf.values["socket_path"] = conf.dir.file("control.sock");
    conf.values["ui_socket_path"] = conf.dir.file("ui.sock");
    std::string config = conf.write();
    std::string folder = conf.dir.file("Documents");
    fs::create_directories(folder);
    CtlStart start;
    // start returns once the daemon has written config + ".state". It polls every 50 ms for up to
    // 15 s.
    ASSERT_TRUE(start.start(config, false)) << start.output();

    Output sync = run_ctl({"sync", folder, "--server", address, "--token", "secret-token", "--config", config});
    // The steps after this line need the session that sync made, so a failed sync stops the test.
    ASSERT_EQ(sync.status, 0) << sync.err;
    // The five lines come in the order sync takes its steps. The session's filters are kept under
    // config + ".sessions/<id>/conf".
    EXPECT_EQ(sync.out, "the server at " + address + " admits the token to view 1\n"
                        "linked the daemon\n"
                        "connection 1 added: " + address + "\n"
                        "session 1 added: " + folder + " <-> view 1 (filters in " + config +
                        ".sessions/1/conf)\n"
                        "session 1 resumed: " + folder + " syncs with " + address +
                        "; follow it with: tidewell-ctl status --watch\n");

    // The daemon reaches the server: the pool's channel is admitted.
    Json status;
    bool connected = false;
    // Polls up to 300 times, 100 ms apart (about 30 s), until the first connection reports
    // "connected".
    for (int i = 0; i < 300 && !connected; ++i) {
        Output o = run_ctl({"status", "--json", "--config", config});
        // Parsing without exceptions gives a discarded value on bad output, which is_object
        // rejects, so a daemon that is not ready yet just means another poll.
        status = Json::parse(o.out, nullptr, false);
        connected = status.is_object() && status["connection_list"].is_array() &&
                    status["connection_list"][0]["status"] == "connected";
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(connected) << status.dump();
    EXPECT_EQ(status["session_list"][0]["session_id"], 1);
    // sync resumed the session, so its status may be anything but paused.
    EXPECT_NE(status["session_list"][0]["status"], "pause");
    Output screen = run_ctl({"status", "--config", config});
    // The plain status shows the connection as "#1", then its padded status, then the address.
    EXPECT_NE(screen.out.find("#1    connected      " + address), std::string::npos) << screen.out;

    // A wrong token set up by hand (sync would refuse it): the server
    // refuses the connection, and start prints the daemon's notice as a
    // readable line.
    std::string other = conf.dir.file("Photos");
    fs::create_directories(other);
    // This connection is added by hand with a token the server does not admit. The daemon reports
    // the refusal through start's output.
    ASSERT_EQ(run_ctl({"connection", "add", "2", "--server", address, "--token", "wrong", "--config", config}).status, 0);
    ASSERT_EQ(run_ctl({"session", "add", "2", "--connection", "2", "--folder", other, "--config", config}).status, 0);
    ASSERT_EQ(run_ctl({"session", "resume", "2", "--config", config}).status, 0);
    // wait_for looks for the text for up to 10 s, with 200 checks 50 ms apart.
    EXPECT_TRUE(start.wait_for("connection error: connection 2 (session 2): error -6")) << start.output();

    // The daemon is stopped before the server so that start exits with status 0.
    EXPECT_EQ(run_ctl({"stop", "--config", config}).status, 0);
    EXPECT_EQ(start.wait_exit(), 0);
    EXPECT_EQ(server.Stop(), 0);
}

// A running daemon and a tidewell-server that admits two tokens to view 1.
class SyncCheckE2ETest : public ::testing::Test {
protected:
    // The server admits two tokens, so a test can drop the first by restarting the server with
    // only the second.
    void SetUp() override {
        ASSERT_TRUE(server.Start({"--token", "first-token", "--token", "second-token"})) << server.log();
        address = "127.0.0.1:" + std::to_string(server.port());
        conf.values["socket_path"] = conf.dir.file("control.sock");
        conf.values["ui_socket_path"] = conf.dir.file("ui.sock");
        config = conf.write();
        folder = conf.dir.file("Documents");
        fs::create_directories(folder);
        ASSERT_TRUE(start.start(config, false)) << start.output();
    }
    void TearDown() override {
        EXPECT_EQ(run_ctl({"stop", "--config", config}).status, 0);
        EXPECT_EQ(start.wait_exit(), 0);
        EXPECT_EQ(server.Stop(), 0);
    }
    // Extra options are appended after --config.
    Output sync(const std::string& server_address, const std::string& token, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"sync", folder, "--server", server_address, "--token", token, "--config", config};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_ctl(args);
    }
    // The connections the daemon has, from "status --json".
    Json daemon_connections() {
        Output o = run_ctl({"status", "--json", "--config", config});
        Json status = Json::parse(o.out, nullptr, false);
        return status.is_object() && status["connection_list"].is_array() ? status["connection_list"] : Json::array();
    }

    // server_dir is declared before server because server's initialiser takes its path, and
    // members are built in declaration order.
    testing::TempDir server_dir;
    testing::ServerProcess server{kBin + "/tidewell-server", server_dir.file("root")};
    std::string address;
    DaemonConfig conf{free_ui_port()};
    std::string config;
    std::string folder;
    CtlStart start;
};

// After every case there must be no .setup file, no .sessions folder and no connection in the
// daemon, so a leak shows at the case that made it.
TEST_F(SyncCheckE2ETest, AWrongTokenPortOrViewIsToldAndNothingIsSetUp) {
    // A port that nothing listens on. The ASSERT stops the test if no port was found.
    testing::ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    const std::string nowhere = "127.0.0.1:" + std::to_string(closed.port());
    struct Case {
        const char* name;
        std::string server;
        std::string token;
        std::vector<std::string> extra;
        std::string says;
    } cases[] = {
        {"wrong token", address, "not-a-token", {},
         "sync: authentication refused: the server at " + address + " does not admit this token (check --token)"},
        {"wrong port", nowhere, "first-token", {},
         "sync: unreachable: nothing answers at " + nowhere + " (check the host and port of --server)"},
        {"wrong view", address, "first-token", {"--view", "9"},
         "sync: unknown view: the server at " + address + " has no view 9 (check --view)"},
        {"TLS to a plain server", address, "first-token", {"--tls"},
         "sync: TLS failure: no TLS session with the server at " + address},
    };
    for (const Case& c : cases) {
        Output o = sync(c.server, c.token, c.extra);
        EXPECT_EQ(o.status, 1) << c.name;
        // The message must begin standard error, after the program's name.
        EXPECT_EQ(o.err.rfind("tidewell-ctl: " + c.says, 0), 0u) << c.name << ": " << o.err;
        EXPECT_NE(o.err.find("; nothing was set up\n"), std::string::npos) << c.name << ": " << o.err;
        EXPECT_EQ(o.out, "") << c.name;
        EXPECT_FALSE(fs::exists(config + ".setup")) << c.name;
        EXPECT_FALSE(fs::exists(config + ".sessions")) << c.name;
        EXPECT_EQ(daemon_connections().size(), 0u) << c.name;
    }
    // With --json the failure is a record on standard output that names the failed step, "check".
    Output json = sync(address, "not-a-token", {"--json"});
    EXPECT_EQ(json.status, 1);
    Json record = Json::parse(json.out, nullptr, false);
    EXPECT_EQ(record["failed"], "check") << json.out;

    // The right ones: set up, and the daemon is admitted.
    Output ok = sync(address, "first-token");
    ASSERT_EQ(ok.status, 0) << ok.err;
    // Only the first line, the server check, is compared here.
    EXPECT_EQ(ok.out.rfind("the server at " + address + " admits the token to view 1\n", 0), 0u) << ok.out;
    EXPECT_TRUE(fs::exists(config + ".setup"));
}

// The server drops first-token. Running sync again with second-token must update connection 1's
// token in place and keep session 1.
TEST_F(SyncCheckE2ETest, RunAgainWithANewTokenTheConnectionTakesIt) {
    ASSERT_EQ(sync(address, "first-token").status, 0);
    // The server forgets the first token: the daemon is refused.
    ASSERT_EQ(server.Stop(), 0);
    // The server restarts on the same port, so connection 1's stored address still reaches it.
    ASSERT_TRUE(server.Start({"--token", "second-token"}, server.port())) << server.log();
    // The daemon, still holding first-token, reports the refusal before sync runs again.
    ASSERT_TRUE(start.wait_for("connection error: connection 1 (session 1): error -6")) << start.output();

    Output again = sync(address, "second-token", {"--json"});
    ASSERT_EQ(again.status, 0) << again.err;
    Json steps = Json::parse(again.out, nullptr, false);
    EXPECT_EQ(steps["connection"]["id"], 1) << again.out;
    EXPECT_EQ(steps["connection"]["added"], false);
    // The connection is reused (added false), and only its token changes.
    EXPECT_EQ(steps["connection"]["token_updated"], true);
    EXPECT_EQ(steps["session"]["id"], 1) << "the folder keeps its session";
    EXPECT_EQ(steps["session"]["added"], false);
    EXPECT_EQ(steps["resumed"], true);

    // The .setup file is what start replays. It must hold one connection with the new token and
    // still exactly one session.
    Json setup = Json::parse(testing::TempDir::read(config + ".setup"), nullptr, false);
    ASSERT_TRUE(setup.is_object()) << setup.dump();
    ASSERT_EQ(setup["connections"].size(), 1u) << setup.dump();
    EXPECT_EQ(setup["connections"][0]["token"], "second-token");
    EXPECT_EQ(setup["sessions"].size(), 1u) << setup.dump();

    // The daemon holds the new token: the connection comes up.
    bool connected = false;
    // Polls for about 30 s until the one connection reports "connected" with the new token.
    for (int i = 0; i < 300 && !connected; ++i) {
        Json connections = daemon_connections();
        connected = connections.size() == 1 && connections[0]["status"] == "connected";
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(connected) << daemon_connections().dump();

    // The same token again changes nothing.
    Output same = sync(address, "second-token", {"--json"});
    ASSERT_EQ(same.status, 0) << same.err;
    // Running sync with the token already stored leaves token_updated false.
    EXPECT_EQ(Json::parse(same.out, nullptr, false)["connection"]["token_updated"], false) << same.out;
}

// probe gets no --view and no --config, and still reports ok against a server that admits the
// token to view 1.
TEST(ProbeWithTheServerE2ETest, TheViewDefaultsToTheOneEveryCommandUses) {
    testing::TempDir server_dir;
    testing::ServerProcess server(kBin + "/tidewell-server", server_dir.file("root"));
    ASSERT_TRUE(server.Start({"--token", "secret-token"})) << server.log();
    Output probe =
        run_ctl({"probe", "--server", "127.0.0.1:" + std::to_string(server.port()), "--token", "secret-token"});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("result: ok\n"), std::string::npos) << probe.out;
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace tidewell::e2e
