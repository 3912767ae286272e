// tidewell-ctl setting up connections and sessions in a real daemon, with a
// scripted sync server in this process, and putting them back after a
// restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/working_directory.h"
#include "ctl_runner.h"
#include "daemon_harness.h"
#include "support/scripted_server.h"

namespace tidewell::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each test starts its own daemon through CtlStart. SetUp only writes the configuration, makes the
// Docs folder and records the address of the scripted server in this process.
class CtlSessionE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        conf.values["socket_path"] = conf.dir.file("control.sock");
        conf.values["ui_socket_path"] = conf.dir.file("ui.sock");
        config = conf.write();
        folder = conf.dir.file("Docs");
        fs::create_directories(folder);
        server_address = "127.0.0.1:" + std::to_string(server.port());
    }
    Output ctl(std::vector<std::string> args) {
        args.push_back("--config");
        args.push_back(config);
        return run_ctl(args);
    }
    // Fails the test on a non-zero exit. A parse failure returns a discarded JSON value rather
    // than throwing.
    Json status_json() {
        Output o = ctl({"status", "--json"});
        EXPECT_EQ(o.status, 0) << o.err;
        return Json::parse(o.out, nullptr, false);
    }

    DaemonConfig conf{free_ui_port()};
    std::string config;
    std::string folder;
    testing::ScriptedServer server;
    std::string server_address;
};

// start is a pointer so that each restart gets a fresh CtlStart, built only after the previous
// daemon has exited.
TEST_F(CtlSessionE2ETest, SessionsAreCheckedSetUpAndPutBackAfterARestart) {
    auto start = std::make_unique<CtlStart>();
    ASSERT_TRUE(start->start(config, false)) << start->output();
    // The daemon is linked before any connection is added; sync, used in later tests, does this
    // step itself.
    ASSERT_EQ(ctl({"link"}).status, 0);

    Output added = ctl({"connection", "add", "1", "--server", server_address, "--token", "tok"});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "connection 1 added: " + server_address + "\n");
    // Adding connection 1 a second time is refused with exit 1.
    Output duplicate = ctl({"connection", "add", "1", "--server", server_address, "--token", "tok"});
    EXPECT_EQ(duplicate.status, 1);
    EXPECT_TRUE(contains(duplicate.err, "set up already")) << duplicate.err;

    struct Refusal {
        std::vector<std::string> args;
        const char* message;
    };
    // This subfolder is made now for the nesting cases further down; the refusals here do not use
    // it.
    fs::create_directories(folder + "/sub");
    // Each refusal has one bad part only: a missing folder, an unknown connection, a non-numeric
    // id, or a --recursive value other than yes or no.
    const Refusal refusals[] = {
        {{"session", "add", "5", "--connection", "1", "--folder", conf.dir.file("Missing")}, "does not exist"},
        {{"session", "add", "5", "--connection", "2", "--folder", folder}, "connection 2 is not set up"},
        {{"session", "add", "x", "--connection", "1", "--folder", folder}, "is not an id"},
        {{"session", "add", "5", "--connection", "1", "--folder", folder, "--recursive", "maybe"}, "yes or no"},
    };
    for (const Refusal& r : refusals) {
        Output o = ctl(r.args);
        // Only a non-zero exit is required here, not a particular code.
        EXPECT_NE(o.status, 0) << r.message;
        EXPECT_TRUE(contains(o.err, r.message)) << o.err;
    }

    // Session ids need not start at 1; 5 is used throughout this test.
    Output session = ctl({"session", "add", "5", "--connection", "1", "--folder", folder});
    ASSERT_EQ(session.status, 0) << session.err;
    EXPECT_TRUE(contains(session.out, "session 5 added: " + folder)) << session.out;
    std::string config_dir = config + ".sessions/5";
    // The default filter admits every extension. The event database file shows that the daemon
    // itself created the session, not just tidewell-ctl.
    EXPECT_TRUE(contains(testing::TempDir::read(config_dir + "/conf/whitelist.filter"), "white_ext = \"*\""));
    EXPECT_TRUE(fs::is_regular_file(config_dir + "/db/event-db.sqlite")) << "the daemon created the session";

    // A folder inside session 5's folder and a folder that contains it are both refused with exit
    // 1.
    for (const std::string& nested : {folder + "/sub", conf.dir.path().string()}) {
        Output o = ctl({"session", "add", "6", "--connection", "1", "--folder", nested});
        EXPECT_EQ(o.status, 1) << nested;
        EXPECT_TRUE(contains(o.err, "sessions cannot nest")) << o.err;
    }

    Json status = status_json();
    ASSERT_TRUE(status["session_list"].is_array()) << status.dump();
    // A session added by hand starts paused until it is resumed.
    EXPECT_EQ(status["session_list"][0]["status"], "pause");
    Output resumed = ctl({"session", "resume", "5"});
    // The exact success line doubles as the exit check; standard error is shown if it differs.
    EXPECT_EQ(resumed.out, "session 5 resumed\n") << resumed.err;
    Output screen = ctl({"status"});
    EXPECT_TRUE(contains(screen.out, "#5")) << screen.out;
    // The status screen pairs the folder with view 1 and the root path, and shows the connection's
    // server address.
    EXPECT_TRUE(contains(screen.out, folder + "  <->  view 1 /")) << screen.out;
    EXPECT_TRUE(contains(screen.out, server_address)) << screen.out;

    // A restart: the daemon keeps no session list; start puts the setup back.
    ASSERT_EQ(ctl({"stop"}).status, 0);
    ASSERT_EQ(start->wait_exit(), 0);
    start = std::make_unique<CtlStart>();
    ASSERT_TRUE(start->start(config, false));
    // Waits for the last replayed step, so the earlier lines are already in the output.
    ASSERT_TRUE(start->wait_for("session 5: resumed")) << start->output();
    EXPECT_TRUE(contains(start->output(), "daemon: linked\n"));
    EXPECT_TRUE(contains(start->output(), "connection 1: " + server_address + " added\n"));
    EXPECT_TRUE(contains(start->output(), "session 5: " + folder + " added\n"));
    status = status_json();
    ASSERT_TRUE(status["session_list"].is_array()) << status.dump();
    // Session 5 was resumed before the stop, and it comes back resumed.
    EXPECT_NE(status["session_list"][0]["status"], "pause");
    EXPECT_EQ(status["connection_list"][0]["connection_id"], 1);

    // Removed sessions are forgotten.
    Output removed = ctl({"session", "remove", "5"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    ASSERT_EQ(ctl({"stop"}).status, 0);
    ASSERT_EQ(start->wait_exit(), 0);
    start = std::make_unique<CtlStart>();
    ASSERT_TRUE(start->start(config, false));
    ASSERT_TRUE(start->wait_for("connection 1: ")) << start->output();
    EXPECT_FALSE(contains(start->output(), "session 5"));
    EXPECT_EQ(ctl({"stop"}).status, 0);
    EXPECT_EQ(start->wait_exit(), 0);
}

// One sync does link, connection, session and resume, and --view 3 shows in the session line.
TEST_F(CtlSessionE2ETest, SyncSetsEverythingUpInOneLine) {
    CtlStart start;
    ASSERT_TRUE(start.start(config, false));
    Output sync = ctl({"sync", folder, "--server", server_address, "--token", "tok", "--view", "3"});
    ASSERT_EQ(sync.status, 0) << sync.err;
    EXPECT_TRUE(contains(sync.out, "linked the daemon\n")) << sync.out;
    EXPECT_TRUE(contains(sync.out, "connection 1 added: " + server_address + "\n")) << sync.out;
    EXPECT_TRUE(contains(sync.out, "session 1 added: " + folder + " <-> view 3")) << sync.out;
    EXPECT_TRUE(contains(sync.out, "session 1 resumed: ")) << sync.out;

    // A folder that already has a session is refused with exit 1.
    Output again = ctl({"sync", folder, "--server", server_address, "--token", "tok"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(contains(again.err, "is already session 1's folder")) << again.err;

    std::string other = conf.dir.file("Photos");
    fs::create_directories(other);
    // A second folder with the same server and token reuses connection 1 and takes the next
    // session id, 2. It reports linked as false because the daemon was already linked.
    Output second = ctl({"sync", other, "--server", server_address, "--token", "tok", "--json"});
    ASSERT_EQ(second.status, 0) << second.err;
    Json steps = Json::parse(second.out, nullptr, false);
    EXPECT_EQ(steps["linked"], false) << "an already linked daemon is fine";
    EXPECT_EQ(steps["connection"]["id"], 1);
    EXPECT_EQ(steps["connection"]["added"], false) << "the same server and token reuse the connection";
    EXPECT_EQ(steps["session"]["id"], 2);
    EXPECT_EQ(steps["resumed"], true);

    Json status = status_json();
    ASSERT_EQ(status["session_list"].size(), 2u) << status.dump();
    // Both sessions that sync set up are resumed.
    for (const Json& s : status["session_list"]) EXPECT_NE(s["status"], "pause");
    EXPECT_EQ(ctl({"stop"}).status, 0);
    EXPECT_EQ(start.wait_exit(), 0);
}

// Two daemons with separate configurations. The second learns of the first's session only from its
// folder on disk, whose working directory is in use while the first daemon runs.
TEST_F(CtlSessionE2ETest, AnotherDaemonsSessionFolderIsNeverNestedWith) {
    CtlStart first;
    ASSERT_TRUE(first.start(config, false)) << first.output();
    Output synced = ctl({"sync", folder, "--server", server_address, "--token", "tok"});
    ASSERT_EQ(synced.status, 0) << synced.err;

    // A second daemon, set up on its own, knows nothing of the first one's
    // sessions but what the disk shows.
    DaemonConfig conf2{free_ui_port()};
    conf2.values["socket_path"] = conf2.dir.file("control.sock");
    conf2.values["ui_socket_path"] = conf2.dir.file("ui.sock");
    const std::string config2 = conf2.write();
    CtlStart second;
    ASSERT_TRUE(second.start(config2, false)) << second.output();
    auto ctl2 = [&](std::vector<std::string> args) {
        args.push_back("--config");
        args.push_back(config2);
        return run_ctl(args);
    };
    // Messages give canonical paths, so the expected texts use them too.
    const std::string real = fs::canonical(folder).string();
    const std::string in_use = "(its working directory " + real + kWorkingDirectoryPath + " is in use)";
    fs::create_directories(folder + "/inner");
    const std::string top = fs::canonical(conf.dir.path()).string();
    struct Case {
        std::string folder;
        std::string says;
    };
    // There are three ways to collide: inside the running session's folder, holding it, or the
    // same folder. tidewell-ctl refuses each one, naming the working directory that is in use.
    const Case cases[] = {
        {folder + "/inner", real + "/inner lies inside " + real + ", the folder of a running session " + in_use},
        {conf.dir.path().string(), top + " holds " + real + ", the folder of a running session " + in_use},
        {folder, real + " is already the folder of a running session " + in_use},
    };
    for (const Case& c : cases) {
        Output o = ctl2({"sync", c.folder, "--server", server_address, "--token", "tok"});
        EXPECT_EQ(o.status, 1) << c.folder;
        EXPECT_TRUE(contains(o.err, c.says + "; sessions cannot nest")) << o.err;
    }

    // The daemon itself refuses it too, whoever asks.
    ASSERT_EQ(ctl2({"link"}).status, 0);
    ASSERT_EQ(ctl2({"connection", "add", "1", "--server", server_address, "--token", "tok"}).status, 0);
    fs::create_directories(conf2.dir.file("conf-inner"));
    Json add = {{"action", "add_session"}, {"connection_id", 1},       {"session_id", 1}, {"view_id", 1},
                {"config_path", conf2.dir.file("conf-inner")}, {"sync_folder", folder + "/inner"}};
    // send prints the daemon's reply on standard output, so the refusal is read from raw.out, and
    // the exit is 1.
    Output raw = ctl2({"send", add.dump()});
    EXPECT_EQ(raw.status, 1);
    EXPECT_TRUE(contains(raw.out, real + "/inner lies inside " + real + ", the folder of another daemon's session " +
                                      in_use + "; sessions cannot nest"))
        << raw.out;
    // The refusal comes before any working directory is made under the refused folder.
    EXPECT_FALSE(fs::exists(folder + "/inner" + kWorkingDirectoryPath)) << "nothing is prepared on disk";

    // Once the first daemon has stopped, its folder is free to be nested with.
    ASSERT_EQ(ctl({"stop"}).status, 0);
    ASSERT_EQ(first.wait_exit(), 0);
    Output later = ctl2({"sync", folder + "/inner", "--server", server_address, "--token", "tok"});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(ctl2({"stop"}).status, 0);
    EXPECT_EQ(second.wait_exit(), 0);
}

// The sessions are never resumed, so the daemon does not sync these files while conflicts reads
// them.
TEST_F(CtlSessionE2ETest, ConflictsListsTheCopiesBesideTheirOriginals) {
    CtlStart start;
    ASSERT_TRUE(start.start(config, false));
    ASSERT_EQ(ctl({"link"}).status, 0);
    ASSERT_EQ(ctl({"connection", "add", "1", "--server", server_address, "--token", "tok"}).status, 0);
    ASSERT_EQ(ctl({"session", "add", "1", "--connection", "1", "--folder", folder}).status, 0);
    std::string other = conf.dir.file("Photos");
    fs::create_directories(other);
    ASSERT_EQ(ctl({"session", "add", "2", "--connection", "1", "--folder", other}).status, 0);
    // The sessions stay paused: the files below are the test's alone.
    const std::string t = "Dec-13-101500-2026";
    const std::string real = fs::canonical(folder).string();
    fs::create_directories(folder + "/sub");
    auto touch = [](const std::string& path) { std::ofstream(path) << "x"; };
    // report.docx is the original of the two copies that follow, and the second copy's _1 suffix
    // is read as counter 1. "notes." has no original on disk, so it is listed as no longer there.
    touch(folder + "/report.docx");
    touch(folder + "/report_ann-pc_" + t + "_Conflict.docx");
    touch(folder + "/report_ann-pc_" + t + "_Conflict_1.docx");
    touch(folder + "/sub/notes._ann-pc_" + t + "_TailCharacterConflict");
    // The recycle folder inside the working directory is not the user's.
    fs::create_directories(folder + "/.CorvexaWorkingDirectory/#CorvRecycle");
    touch(folder + "/.CorvexaWorkingDirectory/#CorvRecycle/old_ann-pc_" + t + "_Conflict.txt");

    // With no session id, every session that is set up is listed, including one with no copies.
    Output listed = ctl({"conflicts"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "session 1: " + real + ": 3 conflict copies\n"
              "  /report_ann-pc_" + t + "_Conflict.docx: Conflict copy of /report.docx, from ann-pc at " + t + "\n"
              "  /report_ann-pc_" + t + "_Conflict_1.docx: Conflict copy of /report.docx, from ann-pc at " + t + "\n"
              "  /sub/notes._ann-pc_" + t + "_TailCharacterConflict: TailCharacterConflict copy of /sub/notes. "
              "(no longer there), from ann-pc at " + t + "\n"
              "session 2: " + fs::canonical(other).string() + ": no conflict copies\n");

    // A session id with --json narrows the output to that session. The copies keep the order of
    // the plain listing, so index 1 is the _1 copy.
    Output one = ctl({"conflicts", "1", "--json"});
    EXPECT_EQ(one.status, 0) << one.err;
    Json j = Json::parse(one.out, nullptr, false);
    ASSERT_EQ(j["sessions"].size(), 1u) << one.out;
    EXPECT_EQ(j["sessions"][0]["session_id"], 1);
    ASSERT_EQ(j["sessions"][0]["conflicts"].size(), 3u) << one.out;
    EXPECT_EQ(j["sessions"][0]["conflicts"][1]["counter"], 1);
    EXPECT_EQ(j["sessions"][0]["conflicts"][1]["original_exists"], true);

    // conflicts checks the id against the sessions that are set up, and an unknown one exits 1.
    Output unknown = ctl({"conflicts", "9"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(contains(unknown.err, "session 9 is not set up")) << unknown.err;
    EXPECT_EQ(ctl({"stop"}).status, 0);
    EXPECT_EQ(start.wait_exit(), 0);
}

// Event, pause, reload and watch commands, run against one session set up by sync.
TEST_F(CtlSessionE2ETest, EventsPausesAndReloadsThroughTheTool) {
    CtlStart start;
    ASSERT_TRUE(start.start(config, false));
    ASSERT_EQ(ctl({"sync", folder, "--server", server_address, "--token", "tok"}).status, 0);
    Output event = ctl({"event", "add", "1", "upload", "/report.txt"});
    // A queued event is reported by its kind, path and session.
    EXPECT_EQ(event.out, "upload of /report.txt queued in session 1\n") << event.err;
    // The daemon refuses a path that climbs out of the folder as invalid parameters.
    Output bad = ctl({"event", "add", "1", "upload", "/../x"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.err, "the daemon refused: Invalid parameters.")) << bad.err;
    // Pausing by connection pauses every session on it, and status then shows session 1 paused.
    Output pause = ctl({"session", "pause", "--connection", "1"});
    EXPECT_EQ(pause.out, "the sessions of connection 1 paused\n") << pause.err;
    EXPECT_EQ(status_json()["session_list"][0]["status"], "pause");
    // Reload takes the read-only flag as yes or no, and --reload-filter needs no value.
    Output reload = ctl({"session", "reload", "1", "--read-only", "yes", "--reload-filter"});
    EXPECT_EQ(reload.out, "session 1 reloaded\n") << reload.err;
    // Asks for two screens one second apart. Each screen starts with the ANSI cursor-home and
    // clear-screen sequence, which the loop counts.
    Output watch = ctl({"status", "--watch", "--count", "2", "--interval", "1"});
    EXPECT_EQ(watch.status, 0) << watch.err;
    size_t screens = 0;
    // Searching from pos + 1 steps past each match, so the same screen is never counted twice.
    for (size_t pos = watch.out.find("\033[H\033[2Jtidewell status at "); pos != std::string::npos;
         pos = watch.out.find("\033[H\033[2Jtidewell status at ", pos + 1))
        ++screens;
    EXPECT_EQ(screens, 2u) << watch.out;
    EXPECT_TRUE(contains(watch.out, "Transfers\n  none\n")) << watch.out;
    // An unknown id for reload is passed to the daemon, which answers Invalid session.
    Output unknown = ctl({"session", "reload", "9"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(contains(unknown.err, "Invalid session.")) << unknown.err;
    EXPECT_EQ(ctl({"stop"}).status, 0);
    EXPECT_EQ(start.wait_exit(), 0);
}

// init with an explicit --config writes an owner-only file whose sockets sit beside it, with the
// default worker and channel counts.
TEST(CtlInitE2ETest, InitWritesAnOwnerOnlyConfigurationWithLocalSockets) {
    testing::TempDir dir;
    std::string config = dir.file("tidewell.conf");
    Output init = run_ctl({"init", "--config", config});
    ASSERT_EQ(init.status, 0) << init.err;
    struct stat st;
    ASSERT_EQ(stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = testing::TempDir::read(config);
    EXPECT_TRUE(contains(text, "socket_path = \"" + dir.file("tidewell-control.sock") + "\""));
    EXPECT_TRUE(contains(text, "ui_socket_path = \"" + dir.file("tidewell-ui.sock") + "\""));
    // The leading and inner newlines make the two settings whole, adjacent lines.
    EXPECT_TRUE(contains(text, "\nworker_count = 5\nchannel_pool_size = 6\n")) << text;
    // A second init on the same path is refused with exit 1 instead of overwriting the file.
    Output again = run_ctl({"init", "--config", config});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(contains(again.err, "exists already"));

    CtlStart start;
    ASSERT_TRUE(start.start(config, false)) << start.output();
    // start reports the control socket path taken from the file that init wrote.
    EXPECT_TRUE(contains(start.output(), "control socket " + dir.file("tidewell-control.sock")));
    // link answers with the daemon's raw acknowledgement.
    EXPECT_EQ(run_ctl({"link", "--config", config}).out, "{\"ack\":\"ok\"}\n");
    // The control socket file is owner-only as well.
    ASSERT_EQ(stat(dir.file("tidewell-control.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(run_ctl({"stop", "--config", config}).status, 0);
    EXPECT_EQ(start.wait_exit(), 0);
    // The daemon's log sits beside the configuration. In socket mode it carries no warning about
    // other local users.
    EXPECT_FALSE(contains(testing::TempDir::read(dir.file("tidewell-daemon.log")), "any local user can drive"));
}

// This configuration lacks the socket paths the other tests set, and the daemon's log must hold a
// warning that any local user can drive it.
TEST(CtlInitE2ETest, TcpModeWarnsThatAnyLocalUserCanDriveTheDaemon) {
    DaemonConfig conf(free_ui_port());
    std::string config = conf.write();
    CtlStart start;
    ASSERT_TRUE(start.start(config, false));
    EXPECT_EQ(run_ctl({"stop", "--config", config}).status, 0);
    EXPECT_EQ(start.wait_exit(), 0);
    EXPECT_TRUE(contains(conf.log(), "[WARNING]")) << conf.log();
    EXPECT_TRUE(contains(conf.log(), "any local user can drive this daemon")) << conf.log();
}

}  // namespace
}  // namespace tidewell::e2e
