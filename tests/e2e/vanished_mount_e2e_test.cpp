// Two clients and one server, A's sync folder on a drive that goes away
// (unmounted, leaving an empty mount point; here an empty folder
// bind-mounted over it stands in, which A sees the same way: the same path,
// another and empty folder): A must neither take the empty folder for
// "every file removed" nor fill it from the server; nothing is removed on
// the server or on B, A's status says why it waits, and once the drive is
// back A goes on as before.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>

#include "harness/client.h"
#include "harness/io_util.h"
#include "harness/tree.h"
#include "harness/world.h"

namespace tidewell::e2e {
namespace {

namespace fs = std::filesystem;
constexpr std::chrono::seconds kQuietBound(180);
constexpr int kFiles = 40;

size_t ServerFiles(World& world) {
    Tree tree;
    std::string error;
    if (!world.ServerTree(tree, error)) return 0;
    size_t n = 0;
    for (const auto& [path, item] : tree) n += item.kind == Kind::kFile ? 1 : 0;
    return n;
}

TEST(VanishedMountE2ETest, AnEmptiedMountPointRemovesNothing) {
    World world;
    std::string error;
    ASSERT_TRUE(world.Start(error)) << error;
    const std::string a = world.a().folder();
    for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(WriteFile(a + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i)));
    ASSERT_TRUE(world.WaitQuiet(kQuietBound, error)) << error;
    ASSERT_EQ(ServerFiles(world), size_t(kFiles));

    const std::string empty = world.base() + "/empty-drive";
    fs::create_directories(empty);
    if (mount(empty.c_str(), a.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        EXPECT_EQ(world.Shutdown(), "");
        GTEST_SKIP() << "cannot bind-mount (needs root and CAP_SYS_ADMIN): " << std::strerror(errno);
    }
    // A sees its folder replaced by an empty one and says why it waits.
    SessionStatus seen;
    const auto deadline = std::chrono::steady_clock::now() + kQuietBound;
    while (std::chrono::steady_clock::now() < deadline) {
        ClientStatus status;
        if (world.a().Status(status, error) && !status.sessions.empty()) seen = status.sessions[0];
        if (seen.state == "error") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(seen.state, "error");
    EXPECT_NE(seen.reason.find("as a drive that is not mounted leaves it"), std::string::npos) << seen.reason;
    // Nothing was put into the empty folder, and nothing went anywhere.
    EXPECT_TRUE(fs::is_empty(a)) << world.Picture();
    ASSERT_TRUE(world.WaitSideQuiet(1, kQuietBound, error)) << error;
    EXPECT_EQ(ServerFiles(world), size_t(kFiles)) << world.Picture();

    // The drive is back: A goes on, with every file where it was.
    ASSERT_EQ(umount2(a.c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(WriteFile(a + "/after.txt", "after the drive came back"));
    ASSERT_TRUE(world.WaitQuiet(kQuietBound, error)) << error;
    EXPECT_EQ(ServerFiles(world), size_t(kFiles + 1)) << world.Picture();
    EXPECT_EQ(ReadFile(world.b().folder() + "/f7.txt"), "file 7");
    EXPECT_EQ(ReadFile(world.b().folder() + "/after.txt"), "after the drive came back");
    EXPECT_EQ(world.Shutdown(), "");
}

}  // namespace
}  // namespace tidewell::e2e
