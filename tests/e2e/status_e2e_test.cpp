// What `tidewell-ctl status` says when things fail, against a real
// tidewell-server: a session whose connection the server refuses is
// "offline" with the reason, never up to date; a session whose folder went
// away is in "error"; a healthy one is "uptodate" with the time it last was.
// A large upload that the server reads slowly shows the bytes left and the
// speed while it goes on, and the file and its bytes counted once done.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ctl_runner.h"
#include "daemon_harness.h"
#include "support/server_process.h"

namespace tidewell::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The status of session `id` once `holds` is true of it (bounded); the
// last one seen otherwise.
template <typename F>
Json WaitForSession(const std::string& config, int id, F holds) {
    Json session;
    for (int i = 0; i < 600; ++i) {
        Json status = Json::parse(run_ctl({"status", "--json", "--config", config}).out, nullptr, false);
        if (status.is_object() && status["session_list"].is_array())
            for (const Json& s : status["session_list"])
                if (s["session_id"] == id) session = s;
        if (!session.is_null() && holds(session)) return session;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return session;
}

TEST(StatusE2ETest, RefusedConnectionAndMissingFolderAreNeverUpToDate) {
    testing::TempDir server_dir;
    testing::ServerProcess server(kBin + "/tidewell-server", server_dir.file("root"));
    ASSERT_TRUE(server.Start({"--token", "secret-token"})) << server.log();
    std::string address = "127.0.0.1:" + std::to_string(server.port());

    DaemonConfig conf(free_ui_port());
    conf.values["socket_path"] = conf.dir.file("control.sock");
    conf.values["ui_socket_path"] = conf.dir.file("ui.sock");
    std::string config = conf.write();
    std::string good = conf.dir.file("Documents"), refused = conf.dir.file("Photos");
    fs::create_directories(good);
    fs::create_directories(refused);
    CtlStart start;
    ASSERT_TRUE(start.start(config, false)) << start.output();

    ASSERT_EQ(run_ctl({"sync", good, "--server", address, "--token", "secret-token", "--config", config}).status, 0);
    // A token the server refuses, set up by hand (sync would not take it).
    ASSERT_EQ(run_ctl({"connection", "add", "2", "--server", address, "--token", "wrong", "--config", config}).status, 0);
    ASSERT_EQ(run_ctl({"session", "add", "2", "--connection", "2", "--folder", refused, "--config", config}).status, 0);
    ASSERT_EQ(run_ctl({"session", "resume", "2", "--config", config}).status, 0);

    Json ok = WaitForSession(config, 1, [](const Json& s) { return s["state"] == "uptodate"; });
    EXPECT_EQ(ok["state"], "uptodate") << ok.dump();
    EXPECT_EQ(ok["folder"], good);
    EXPECT_GT(ok["last_uptodate"].get<int64_t>(), 0) << ok.dump();

    Json off = WaitForSession(config, 2, [](const Json& s) { return s["state"] == "offline"; });
    EXPECT_EQ(off["state"], "offline") << off.dump();
    EXPECT_EQ(off["reason"], "connection 2: authentication refused (error -6: Authentication failure)") << off.dump();
    Json status = Json::parse(run_ctl({"status", "--json", "--config", config}).out, nullptr, false);
    ASSERT_TRUE(status["connection_list"].is_array()) << status.dump();
    for (const Json& c : status["connection_list"]) {
        if (c["connection_id"] != 2) continue;
        EXPECT_EQ(c["reason"], "authentication refused (error -6: Authentication failure)") << c.dump();
        EXPECT_GT(c["since"].get<int64_t>(), 0) << c.dump();
    }
    Output screen = run_ctl({"status", "--config", config});
    EXPECT_NE(screen.out.find("offline"), std::string::npos) << screen.out;
    EXPECT_NE(screen.out.find("      authentication refused (error -6: Authentication failure), since "),
              std::string::npos)
        << screen.out;

    // The healthy session's folder goes away.
    fs::remove_all(good);
    Json gone = WaitForSession(config, 1, [](const Json& s) { return s["state"] == "error"; });
    EXPECT_EQ(gone["state"], "error") << gone.dump();
    EXPECT_EQ(gone["reason"], "the sync folder " + good + " is missing") << gone.dump();

    EXPECT_EQ(run_ctl({"stop", "--config", config}).status, 0);
    EXPECT_EQ(start.wait_exit(), 0);
    EXPECT_EQ(server.Stop(), 0);
}

// One daemon with its folder synced with the server (CtlStart ends it when
// the test ends early). Made only once the one before it listens: the UI
// port is free when it is picked.
struct SyncedDaemon {
    DaemonConfig conf{free_ui_port()};
    std::string config, folder;
    CtlStart start;

    bool Start(const std::string& address) {
        conf.values["socket_path"] = conf.dir.file("control.sock");
        conf.values["ui_socket_path"] = conf.dir.file("ui.sock");
        config = conf.write();
        folder = conf.dir.file("Documents");
        fs::create_directories(folder);
        return start.start(config, false) &&
               run_ctl({"sync", folder, "--server", address, "--token", "secret-token", "--config", config}).status ==
                   0;
    }
    int Stop() {
        if (run_ctl({"stop", "--config", config}).status != 0) return -1;
        return start.wait_exit();
    }
};

TEST(StatusE2ETest, ALargeUploadShowsBytesLeftAndSpeedThenCountsAsSyncedOnBothSides) {
    testing::TempDir server_dir;
    // 2 MiB a second: the 16 MiB file takes some seconds to go however
    // much the sockets buffer, and the transfer is watched while it does.
    const std::string faults = server_dir.file("faults");
    std::ofstream(faults) << "throttle rate=2097152\n";
    testing::ServerProcess server(kBin + "/tidewell-server", server_dir.file("root"));
    ASSERT_TRUE(server.Start({"--token", "secret-token", "--fault-file", faults})) << server.log();
    const std::string address = "127.0.0.1:" + std::to_string(server.port());

    SyncedDaemon sender;
    ASSERT_TRUE(sender.Start(address)) << sender.start.output();
    SyncedDaemon receiver;
    ASSERT_TRUE(receiver.Start(address)) << receiver.start.output();
    for (const SyncedDaemon* d : {&sender, &receiver}) {
        Json idle = WaitForSession(d->config, 1, [](const Json& s) { return s["state"] == "uptodate"; });
        ASSERT_EQ(idle["state"], "uptodate") << idle.dump();
        EXPECT_EQ(idle["files_synced"], 0) << idle.dump();
    }

    const uint64_t size = 16 * 1024 * 1024;
    // Written beside the folder and moved in whole: a file growing inside
    // it could be uploaded (and counted) half written first.
    const std::string outside = sender.conf.dir.file("big.bin");
    {
        std::ofstream big(outside, std::ios::binary);
        std::string chunk(1024 * 1024, '\0');
        for (uint64_t i = 0; i < size / chunk.size(); ++i) {
            for (size_t j = 0; j < chunk.size(); j += 4096) chunk[j] = static_cast<char>(i * 31 + j);
            big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    fs::rename(outside, sender.folder + "/big.bin");
    Json moving = WaitForSession(sender.config, 1, [](const Json& s) {
        return s["bytes_left"].get<uint64_t>() > 0 && s["speed"].get<uint64_t>() > 0;
    });
    EXPECT_GT(moving["bytes_left"].get<uint64_t>(), 0u) << moving.dump();
    EXPECT_GT(moving["speed"].get<uint64_t>(), 0u) << moving.dump();
    EXPECT_GT(moving["seconds_left"].get<uint64_t>(), 0u) << moving.dump();
    EXPECT_LE(moving["bytes_left"].get<uint64_t>(), size) << moving.dump();

    for (const SyncedDaemon* d : {&sender, &receiver}) {
        Json done = WaitForSession(d->config, 1, [](const Json& s) { return s["files_synced"].get<uint64_t>() >= 1; });
        EXPECT_GE(done["files_synced"].get<uint64_t>(), 1u) << done.dump();
        EXPECT_GE(done["bytes_synced"].get<uint64_t>(), size) << done.dump();
        Output screen = run_ctl({"status", "--config", d->config});
        EXPECT_NE(screen.out.find("synced since the daemon started"), std::string::npos) << screen.out;
    }
    EXPECT_EQ(fs::file_size(receiver.folder + "/big.bin"), size);

    EXPECT_EQ(sender.Stop(), 0);
    EXPECT_EQ(receiver.Stop(), 0);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace tidewell::e2e
