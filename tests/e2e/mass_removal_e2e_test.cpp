// Two clients and one server: when one side removes most of a session's
// files, the other side holds the removals instead of carrying them out,
// keeps every file, says so in its status, and keeps the held removals over
// a restart; "tidewell-ctl removals confirm" then carries them out
// everywhere, "reject" brings every file back everywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "harness/client.h"
#include "harness/io_util.h"
#include "harness/tree.h"
#include "harness/world.h"

namespace tidewell::e2e {
namespace {

constexpr std::chrono::seconds kQuietBound(300);
constexpr int kFolders = 4;
constexpr int kPerFolder = 500;  // 2000 files in all
constexpr int kRemovedFolders = 3;  // 1500 of them go

std::string FilePath(const std::string& root, int folder, int i) {
    return root + "/f" + std::to_string(folder) + "/n" + std::to_string(i);
}

size_t LocalFiles(const std::string& folder) {
    std::vector<std::string> problems;
    size_t n = 0;
    for (const auto& [path, item] : ScanFolder(folder, World::Filtered, problems, false))
        n += item.kind == Kind::kFile ? 1 : 0;
    return n;
}

size_t ServerFiles(World& world) {
    Tree tree;
    std::string error;
    if (!world.ServerTree(tree, error)) return 0;
    size_t n = 0;
    for (const auto& [path, item] : tree) n += item.kind == Kind::kFile ? 1 : 0;
    return n;
}

class MassRemovalE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(world.Start(error)) << error;
        for (int f = 0; f < kFolders; ++f) {
            ASSERT_EQ(mkdir((world.a().folder() + "/f" + std::to_string(f)).c_str(), 0755), 0);
            for (int i = 0; i < kPerFolder; ++i)
                ASSERT_TRUE(WriteFile(FilePath(world.a().folder(), f, i), "x" + std::to_string(i)));
        }
        std::string why;
        ASSERT_TRUE(world.WaitQuiet(kQuietBound, why)) << why;
        ASSERT_EQ(LocalFiles(world.b().folder()), size_t(kFolders * kPerFolder)) << world.Picture();
    }
    void TearDown() override { EXPECT_EQ(world.Shutdown(), ""); }

    // A removes 1500 files; B ends up holding the removals with every file
    // still there, and the server without them.
    void RemoveOnAAndSeeHeldOnB() {
        for (int f = 0; f < kRemovedFolders; ++f)
            for (int i = 0; i < kPerFolder; ++i) ASSERT_EQ(std::remove(FilePath(world.a().folder(), f, i).c_str()), 0);
        std::string why;
        ASSERT_TRUE(world.WaitQuiet(kQuietBound, why)) << why;
        ExpectHeldOnB();
        EXPECT_EQ(ServerFiles(world), size_t((kFolders - kRemovedFolders) * kPerFolder));
    }

    void ExpectHeldOnB() {
        ClientStatus status;
        std::string error;
        ASSERT_TRUE(world.b().Status(status, error)) << error;
        ASSERT_EQ(status.sessions.size(), 1u);
        EXPECT_EQ(status.sessions[0].state, "held");
        EXPECT_EQ(status.sessions[0].reason, "1500 removals held: tidewell-ctl removals confirm|reject 1");
        EXPECT_EQ(LocalFiles(world.b().folder()), size_t(kFolders * kPerFolder));
    }

    void Decide(const char* decision) {
        std::string out, err;
        ASSERT_EQ(RunCtl({"removals", decision, "1", "--config", world.b().config()}, out, err), 0) << out << err;
        EXPECT_NE(out.find("1500 held removals of session 1"), std::string::npos) << out;
    }

    World world;
};

TEST_F(MassRemovalE2ETest, HeldThenConfirmedGoesEverywhere) {
    RemoveOnAAndSeeHeldOnB();
    if (HasFatalFailure()) return;
    Decide("confirm");
    if (HasFatalFailure()) return;
    std::string why;
    ASSERT_TRUE(world.WaitQuiet(kQuietBound, why)) << why;
    const size_t left = size_t((kFolders - kRemovedFolders) * kPerFolder);
    EXPECT_EQ(LocalFiles(world.b().folder()), left);
    EXPECT_EQ(LocalFiles(world.a().folder()), left);
    EXPECT_EQ(ServerFiles(world), left);
    ClientStatus status;
    ASSERT_TRUE(world.b().Status(status, why)) << why;
    EXPECT_NE(status.sessions.at(0).state, "held");
}

TEST_F(MassRemovalE2ETest, HeldOverARestartThenRejectedComesBackEverywhere) {
    RemoveOnAAndSeeHeldOnB();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(world.b().Stop(error)) << error;
    ASSERT_TRUE(world.b().Start(true, error)) << error;
    ASSERT_TRUE(world.WaitQuiet(kQuietBound, error)) << error;
    ExpectHeldOnB();
    if (HasFatalFailure()) return;

    Decide("reject");
    if (HasFatalFailure()) return;
    const size_t all = size_t(kFolders * kPerFolder);
    // The rescan that uploads the files again runs once B's pull finds it
    // up to date; wait (bounded) until the server has them all, then for
    // both sides to settle.
    const auto deadline = std::chrono::steady_clock::now() + kQuietBound;
    while (ServerFiles(world) != all && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(ServerFiles(world), all) << world.Picture();
    ASSERT_TRUE(world.WaitQuiet(kQuietBound, error)) << error;
    EXPECT_EQ(LocalFiles(world.b().folder()), all);
    EXPECT_EQ(LocalFiles(world.a().folder()), all);
    ClientStatus status;
    ASSERT_TRUE(world.b().Status(status, error)) << error;
    EXPECT_NE(status.sessions.at(0).state, "held");
}

}  // namespace
}  // namespace tidewell::e2e
