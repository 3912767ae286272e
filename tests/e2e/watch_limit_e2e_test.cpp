// Two clients and one server, A allowed fewer watches than its tree needs
// (the daemon's own cap stands in for the kernel's
// fs.inotify.max_user_watches, which is one machine-wide number that other
// tests' daemons share): changes in A's unwatched folders still reach B by
// A's periodic rescans, A's status says why and what to raise, and once
// folders are removed so that the tree fits, A watches it whole again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "harness/client.h"
#include "harness/io_util.h"
#include "harness/world.h"

namespace tidewell::e2e {
namespace {

constexpr std::chrono::seconds kQuietBound(180);
// The root, the working directory and three more: the tree below needs
// eleven, and five once two of its three branches are gone.
constexpr char kCapped[] = "max_watches = 5\nunwatched_rescan_seconds = 2\n";
const std::vector<std::string> kDeep = {"/p1/q1/r1", "/p2/q2/r2", "/p3/q3/r3"};

class WatchLimitE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        world.a().AddSettings(kCapped);
        std::string error;
        ASSERT_TRUE(world.Start(error)) << error;
    }
    void TearDown() override { EXPECT_EQ(world.Shutdown(), ""); }

    SessionStatus StatusOfA() {
        ClientStatus status;
        std::string error;
        EXPECT_TRUE(world.a().Status(status, error)) << error;
        return status.sessions.empty() ? SessionStatus{} : status.sessions[0];
    }

    World world;
};

TEST_F(WatchLimitE2ETest, UnwatchedFoldersAreRescannedAndWatchedOnceTheyFit) {
    for (const std::string& d : kDeep) std::filesystem::create_directories(world.a().folder() + d);
    std::string why;
    ASSERT_TRUE(world.WaitQuiet(kQuietBound, why)) << why;
    SessionStatus a = StatusOfA();
    EXPECT_EQ(a.state, "uptodate");
    EXPECT_NE(a.reason.find("watch limit reached: 5 folders watched"), std::string::npos) << a.reason;
    EXPECT_NE(a.reason.find("fs.inotify.max_user_watches"), std::string::npos) << a.reason;

    // Written where A has no watch for most of them: the rescans find them.
    for (const std::string& d : kDeep) ASSERT_TRUE(WriteFile(world.a().folder() + d + "/new.txt", "new in " + d));
    ASSERT_TRUE(world.WaitQuiet(kQuietBound, why)) << why;
    for (const std::string& d : kDeep)
        EXPECT_EQ(ReadFile(world.b().folder() + d + "/new.txt"), "new in " + d) << d << "\n" << world.Picture();

    // Two of the three trees go: what is left fits, and is watched whole.
    for (const char* top : {"/p2", "/p3"}) std::filesystem::remove_all(world.a().folder() + top);
    ASSERT_TRUE(world.WaitQuiet(kQuietBound, why)) << why;
    const auto deadline = std::chrono::steady_clock::now() + kQuietBound;
    while (StatusOfA().reason.find("watch limit") != std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a = StatusOfA();
    EXPECT_EQ(a.reason, "") << "the root, the working directory, /p1, /p1/q1 and /p1/q1/r1 are five watches";
    // And the last branch, watched now, still syncs.
    ASSERT_TRUE(WriteFile(world.a().folder() + "/p1/q1/r1/later.txt", "later"));
    ASSERT_TRUE(world.WaitQuiet(kQuietBound, why)) << why;
    EXPECT_EQ(ReadFile(world.b().folder() + "/p1/q1/r1/later.txt"), "later");
}

}  // namespace
}  // namespace tidewell::e2e
