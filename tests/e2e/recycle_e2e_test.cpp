// The recycle bin end to end, against a real tidewell-server: two folders of
// one daemon sync with the same view; a file removed in one is removed by
// the server in the other, where it lands in the recycle bin; "recycle
// list" finds it by its path, "recycle restore" puts it back, and it reaches
// the server and the other folder again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "ctl_runner.h"
#include "daemon_harness.h"
#include "support/server_process.h"

namespace tidewell::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Polls `holds` every 100 ms for up to a minute.
bool WaitUntil(const std::function<bool()>& holds) {
    for (int i = 0; i < 600; ++i) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return holds();
}

TEST(RecycleE2ETest, AFileRemovedOnTheServerIsListedByItsPathRestoredAndUploadedAgain) {
    testing::TempDir server_dir;
    testing::ServerProcess server(kBin + "/tidewell-server", server_dir.file("root"));
    ASSERT_TRUE(server.Start({"--token", "secret-token"})) << server.log();
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    auto server_has = [&](const std::string& path) {
        int status = 0;
        std::string ls = testing::ServerProcess::RunTool(kBin + "/tidewell-server",
                                                         {"ls", "--root", server.root(), "--view", "1"}, status);
        return status == 0 && ls.find("\n" + path + "\tfile\t") != std::string::npos;
    };

    DaemonConfig conf(free_ui_port());
    conf.values["socket_path"] = conf.dir.file("control.sock");
    conf.values["ui_socket_path"] = conf.dir.file("ui.sock");
    const std::string config = conf.write();
    const std::string here = conf.dir.file("Documents"), there = conf.dir.file("Laptop");
    fs::create_directories(here);
    fs::create_directories(there);
    CtlStart start;
    ASSERT_TRUE(start.start(config, false)) << start.output();
    for (const std::string& folder : {here, there}) {
        Output sync = run_ctl({"sync", folder, "--server", address, "--token", "secret-token", "--config", config});
        ASSERT_EQ(sync.status, 0) << sync.err;
    }

    const std::string content = "quarterly numbers";
    fs::create_directories(here + "/docs");
    // A second file stays: the removal of every file of a session would be
    // held back for the user to confirm.
    std::ofstream(here + "/docs/keep.txt") << "kept";
    std::ofstream(here + "/docs/report.txt") << content;
    ASSERT_TRUE(WaitUntil([&] {
        return testing::TempDir::read(there + "/docs/report.txt") == content &&
               testing::TempDir::read(there + "/docs/keep.txt") == "kept";
    })) << "the files reach the other folder";

    // Removed there: the server removes it here, into the recycle bin.
    fs::remove(there + "/docs/report.txt");
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(here + "/docs/report.txt"); }));
    ASSERT_TRUE(WaitUntil([&] { return !server_has("/docs/report.txt"); }));

    Output listed = run_ctl({"recycle", "list", "--config", config});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.rfind("session 1: " + here + ": 1 recycled item\n  /docs/report.txt  17 B, recycled ", 0),
              0u)
        << listed.out;
    Output json = run_ctl({"recycle", "list", "1", "--json", "--config", config});
    ASSERT_EQ(json.status, 0) << json.err;
    Json items = Json::parse(json.out, nullptr, false)["recycled"];
    ASSERT_TRUE(items.is_array() && items.size() == 1) << json.out;
    EXPECT_EQ(items[0]["session_id"], 1);
    EXPECT_EQ(items[0]["path"], "/docs/report.txt");
    EXPECT_EQ(items[0]["local_path"], here + "/docs/report.txt");
    EXPECT_EQ(items[0]["is_dir"], false);
    EXPECT_EQ(items[0]["size"], content.size());
    EXPECT_GT(items[0]["time"].get<int64_t>(), 0);

    Output restored = run_ctl({"recycle", "restore", "/docs/report.txt", "--config", config});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.out, "restored /docs/report.txt of session 1: " + here + "/docs/report.txt\n");
    EXPECT_EQ(testing::TempDir::read(here + "/docs/report.txt"), content);
    // An ordinary local change now: uploaded, and downloaded over there.
    EXPECT_TRUE(WaitUntil([&] { return server_has("/docs/report.txt"); })) << server.log();
    EXPECT_TRUE(WaitUntil([&] { return testing::TempDir::read(there + "/docs/report.txt") == content; }));

    Output empty = run_ctl({"recycle", "list", "--config", config});
    EXPECT_EQ(empty.out, "the recycle bins are empty\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } failures[] = {
        {{"recycle", "restore", "/docs/report.txt"},
         "tidewell-ctl: cannot restore /docs/report.txt: No such recycled item.\n"},
        {{"recycle", "restore", "/docs/report.txt", "--session", "9"}, "tidewell-ctl: the daemon has no session 9\n"},
        {{"recycle", "list", "9"}, "tidewell-ctl: the daemon has no session 9\n"},
    };
    for (Case& c : failures) {
        c.args.insert(c.args.end(), {"--config", config});
        Output o = run_ctl(c.args);
        EXPECT_EQ(o.status, 1) << c.args[1];
        EXPECT_EQ(o.err, c.err) << c.args[1];
    }

    EXPECT_EQ(run_ctl({"stop", "--config", config}).status, 0);
    EXPECT_EQ(start.wait_exit(), 0);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace tidewell::e2e
