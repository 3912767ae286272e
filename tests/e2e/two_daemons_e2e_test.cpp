// Two daemons linked to one view of tidewell-server, each driven through
// tidewell-ctl as a user would: changes made on both sides while one of them
// is paused meet as conflicts, and nothing either side wrote is lost. Each
// case waits (bounded) until both folders hold the same tree with every
// version in it, and stay so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ctl_client.h"
#include "support/server_process.h"

namespace tidewell::e2e {
namespace {

namespace fs = std::filesystem;

using Client = CtlClient;

class TwoDaemonsTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<testing::ServerProcess>(kBin + "/tidewell-server", server_dir.file("root"));
        ASSERT_TRUE(server->Start({"--token", "two-daemons", "--no-fsync", "--fault-file", FaultFile()}))
            << server->log();
        const std::string address = "127.0.0.1:" + std::to_string(server->port());
        for (Client* c : {&a, &b}) {
            ASSERT_TRUE(c->start.start(c->config, false)) << c->start.output();
            Output o = c->ctl({"sync", c->folder, "--server", address, "--token", "two-daemons"});
            ASSERT_EQ(o.status, 0) << o.err;
        }
    }
    void TearDown() override {
        for (Client* c : {&a, &b}) {
            c->ctl({"stop"});
            c->start.wait_exit();
            if (HasFailure()) std::fprintf(stderr, "--- %s log (tail) ---\n%s\n", c->folder.c_str(), Tail(c->conf.log()).c_str());
            if (const char* keep = std::getenv("TWO_DAEMONS_LOGS"))
                std::ofstream(std::string(keep) + (c == &a ? "/a.log" : "/b.log")) << c->conf.log();
        }
        if (server) {
            EXPECT_EQ(server->Stop(), 0);
        }
    }
    static std::string Tail(const std::string& text) {
        return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    }

    // Waits until both folders hold the same tree with every one of
    // `contents` in it, and still do a second later.
    bool Converged(const std::vector<std::string>& contents, std::chrono::seconds bound = std::chrono::seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int stable = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::string> ta = Tree(a), tb = Tree(b);
            bool ok = ta == tb && std::all_of(contents.begin(), contents.end(),
                                             [&](const std::string& c) { return Holds(ta, c); });
            stable = ok ? stable + 1 : 0;
            if (stable >= 5) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ADD_FAILURE() << "A: " << ::testing::PrintToString(Tree(a)) << "\nB: " << ::testing::PrintToString(Tree(b));
        return false;
    }
    // The server's listing: one line per item, "path<TAB>kind sync_id size md4".
    std::string ServerListing() {
        int status = 0;
        return testing::ServerProcess::RunTool(kBin + "/tidewell-server", {"ls", "--root", server->root()}, status);
    }
    // Waits until the server holds `content` somewhere, or (with `gone`) no
    // longer holds anything at or below `path`.
    bool ServerHas(const std::string& content) {
        for (int i = 0; i < 600; ++i) {
            if (ServerListing().find(Md4Hex(content)) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    bool ServerLost(const std::string& path) {
        for (int i = 0; i < 600; ++i) {
            if (ServerListing().find(path + "\t") == std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string FaultFile() const { return server_dir.file("faults"); }
    // Replaces the server's fault rules (it rereads the file).
    void Faults(const std::string& rules) {
        { std::ofstream(FaultFile() + ".tmp") << rules; }
        fs::rename(FaultFile() + ".tmp", FaultFile());
    }
    // Waits (bounded) until `done` holds.
    static bool Eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return done();
    }
    void Pause(Client& c) { ASSERT_EQ(c.ctl({"session", "pause", "1"}).status, 0); }
    void Resume(Client& c) { ASSERT_EQ(c.ctl({"session", "resume", "1"}).status, 0); }

    testing::TempDir server_dir;
    std::unique_ptr<testing::ServerProcess> server;
    Client a;
    Client b;
};

TEST_F(TwoDaemonsTest, BothSidesEditTheSameFileAndBothVersionsStay) {
    WriteFile(a.Path("/f.txt"), "first");
    ASSERT_TRUE(Converged({"first"}));
    Pause(b);
    WriteFile(b.Path("/f.txt"), "edited on B while paused");
    WriteFile(a.Path("/f.txt"), "edited on A");
    ASSERT_TRUE(ServerHas("edited on A"));
    Resume(b);
    ASSERT_TRUE(Converged({"edited on A", "edited on B while paused"}));
    // One of them under a conflict name, on both sides and on the server.
    bool conflict_name = false;
    for (const std::string& item : Tree(a))
        if (item.find("_Conflict") != std::string::npos) conflict_name = true;
    EXPECT_TRUE(conflict_name) << ::testing::PrintToString(Tree(a));
}

TEST_F(TwoDaemonsTest, AFileReplacedByAFolderWhileTheOtherSideEditedIt) {
    WriteFile(a.Path("/x"), "file x");
    ASSERT_TRUE(Converged({"file x"}));
    Pause(b);
    WriteFile(b.Path("/x"), "file x edited on B");
    fs::remove(a.Path("/x"));
    WriteFile(a.Path("/x/inner.txt"), "inside the new folder");
    ASSERT_TRUE(ServerHas("inside the new folder"));
    Resume(b);
    ASSERT_TRUE(Converged({"inside the new folder", "file x edited on B"}));
}

TEST_F(TwoDaemonsTest, AFolderReplacedByAFileWhileTheOtherSideAddedToIt) {
    WriteFile(a.Path("/y/a.txt"), "a in y");
    ASSERT_TRUE(Converged({"a in y"}));
    Pause(b);
    WriteFile(b.Path("/y/new.txt"), "new on B while paused");
    fs::remove_all(a.Path("/y"));
    WriteFile(a.Path("/y"), "y is a file now");
    ASSERT_TRUE(ServerHas("y is a file now"));
    Resume(b);
    ASSERT_TRUE(Converged({"y is a file now", "new on B while paused"}));
}

TEST_F(TwoDaemonsTest, AServerRemovalKeepsWhatTheOtherSideChangedOrAdded) {
    WriteFile(a.Path("/d/kept.txt"), "unchanged");
    WriteFile(a.Path("/d/edit.txt"), "before");
    ASSERT_TRUE(Converged({"unchanged", "before"}));
    Pause(b);
    WriteFile(b.Path("/d/edit.txt"), "edited on B while paused");
    WriteFile(b.Path("/d/added.txt"), "added on B while paused");
    fs::remove_all(a.Path("/d"));
    ASSERT_TRUE(ServerLost("/d"));
    Resume(b);
    ASSERT_TRUE(Converged({"edited on B while paused", "added on B while paused"}));
    EXPECT_FALSE(Holds(Tree(b), "unchanged"));  // deliberately removed on A: in B's bin only
}

TEST_F(TwoDaemonsTest, ItemsTheServerRefusesForEverAreSetAsideWhileEverythingElseFlows) {
    // The server takes no upload of /refused.txt and gives no download of
    // /stuck.txt, however often they are asked for.
    Faults("error path=/refused.txt code=12291\nerror action=resume_download path=/stuck.txt code=32768\n");
    WriteFile(a.Path("/stuck.txt"), "stuck on its way to B");
    WriteFile(a.Path("/refused.txt"), "a name the server refuses");
    WriteFile(a.Path("/a1.txt"), "a1");
    WriteFile(b.Path("/b1.txt"), "b1");
    auto status_of = [](Client& c) { return c.ctl({"status", "--json"}).out; };
    ASSERT_TRUE(Eventually([&] {
        return status_of(a).find("/refused.txt") != std::string::npos &&
               status_of(b).find("/stuck.txt") != std::string::npos;
    })) << status_of(a) << status_of(b);
    ASSERT_TRUE(ServerHas("stuck on its way to B"));
    EXPECT_NE(status_of(b).find("code 32768"), std::string::npos) << status_of(b);
    EXPECT_NE(a.ctl({"status"}).out.find("Set aside"), std::string::npos);

    // Changes made afterwards go both ways, although both items still fail.
    WriteFile(a.Path("/a2.txt"), "a2");
    WriteFile(b.Path("/b2.txt"), "b2");
    ASSERT_TRUE(Eventually([&] {
        const std::vector<std::string> ta = Tree(a), tb = Tree(b);
        return Holds(ta, "b1") && Holds(ta, "b2") && Holds(tb, "a1") && Holds(tb, "a2");
    })) << ::testing::PrintToString(Tree(a)) << ::testing::PrintToString(Tree(b));
    EXPECT_FALSE(Holds(Tree(b), "stuck on its way to B"));
    EXPECT_FALSE(Holds(Tree(b), "a name the server refuses"));

    // Once the server takes them, a retry carries both out.
    Faults("");
    for (Client* c : {&a, &b}) ASSERT_EQ(c->ctl({"retry"}).status, 0);
    ASSERT_TRUE(Converged({"stuck on its way to B", "a name the server refuses", "a1", "a2", "b1", "b2"}));
    EXPECT_TRUE(Eventually([&] {
        return status_of(a).find("/refused.txt") == std::string::npos &&
               status_of(b).find("/stuck.txt") == std::string::npos;
    }));
}

}  // namespace
}  // namespace tidewell::e2e
