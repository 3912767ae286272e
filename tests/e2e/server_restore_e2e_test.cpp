// Two clients and one server whose root is put back to a copy taken
// earlier while both daemons run (a server restored from a backup): the
// daemons notice that the server's changes end before their own stored
// sync id, remove nothing the server no longer has, pull everything again
// and merge both sides, so every file either side held is kept and goes
// back to the server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "harness/client.h"
#include "harness/io_util.h"
#include "harness/tree.h"
#include "harness/world.h"

namespace tidewell::e2e {
namespace {

namespace fs = std::filesystem;
constexpr std::chrono::seconds kQuietBound(180);

// Every file of `folder` whose content is `text`, by path.
std::vector<std::string> Holding(const std::string& folder, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string path = entry.path().string();
        if (path.find("/.CorvexaWorkingDirectory") != std::string::npos || !entry.is_regular_file()) continue;
        if (ReadFile(path) == text) out.push_back(path.substr(folder.size()));
    }
    return out;
}

class ServerRestoreE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(world.Start(error)) << error;
    }
    void TearDown() override {
        EXPECT_EQ(world.Shutdown(), "");
        std::error_code ec;
        fs::remove_all(backup, ec);
    }
    void Quiet() {
        std::string why;
        ASSERT_TRUE(world.WaitQuiet(kQuietBound, why)) << why;
    }

    World world;
    std::string backup = world.base() + "/server-backup";
};

TEST_F(ServerRestoreE2ETest, NothingEitherSideHeldIsLostAndTheServerGetsItBack) {
    const std::string a = world.a().folder(), b = world.b().folder();
    ASSERT_TRUE(WriteFile(a + "/keep.txt", "kept all along"));
    ASSERT_TRUE(WriteFile(a + "/edit.txt", "before the backup"));
    ASSERT_TRUE(WriteFile(a + "/gone.txt", "removed after the backup"));
    Quiet();

    world.KillServer();
    fs::copy(world.server_root(), backup, fs::copy_options::recursive);
    std::string error;
    ASSERT_TRUE(world.RestartServer(error)) << error;

    ASSERT_TRUE(WriteFile(a + "/edit.txt", "edited after the backup"));
    ASSERT_TRUE(WriteFile(a + "/new-on-a.txt", "new on A"));
    fs::create_directories(b + "/folder-of-b");
    ASSERT_TRUE(WriteFile(b + "/folder-of-b/new-on-b.txt", "new on B"));
    fs::remove(b + "/gone.txt");
    Quiet();
    ASSERT_FALSE(fs::exists(a + "/gone.txt"));

    // Back to the copy: the server forgets everything since.
    world.KillServer();
    fs::remove_all(world.server_root());
    fs::copy(backup, world.server_root(), fs::copy_options::recursive);
    ASSERT_TRUE(world.RestartServer(error)) << error;
    Quiet();

    for (Client* c : {&world.a(), &world.b()}) {
        const std::string& f = c->folder();
        const std::string side = c->name();
        EXPECT_EQ(ReadFile(f + "/keep.txt"), "kept all along") << side;
        EXPECT_EQ(ReadFile(f + "/new-on-a.txt"), "new on A") << side;
        EXPECT_EQ(ReadFile(f + "/folder-of-b/new-on-b.txt"), "new on B") << side;
        // The edit survives, as the file or as a conflict copy beside the
        // version the restored server had.
        EXPECT_GE(Holding(f, "edited after the backup").size(), 1u) << side << "\n" << world.Picture();
        EXPECT_TRUE(fs::exists(f + "/edit.txt")) << side;
        // What the server had again comes back rather than being lost.
        EXPECT_EQ(ReadFile(f + "/gone.txt"), "removed after the backup") << side;
        EXPECT_NE(ReadFile(c->log_path()).find("the server was restored or its view replaced"), std::string::npos)
            << side;
    }
    Tree server;
    ASSERT_TRUE(world.ServerTree(server, error)) << error;
    for (const char* path : {"/keep.txt", "/new-on-a.txt", "/folder-of-b/new-on-b.txt", "/gone.txt"})
        EXPECT_EQ(server.count(path), 1u) << path;
    EXPECT_EQ(server.count("/edit.txt"), 1u);
}

}  // namespace
}  // namespace tidewell::e2e
