// Many small new files coming down to a daemon: they arrive whole and
// recorded, whether the server offers one-request downloads (the files then
// go to disk and into the records in groups) or not; and a daemon killed
// while such files arrive has recorded no file that is not on its disk as
// recorded, and converges after its restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>

#include "harness/io_util.h"
#include "harness/ledger.h"
#include "harness/tree.h"
#include "harness/world.h"

namespace tidewell::e2e {
namespace {

constexpr std::chrono::seconds kQuietBound(300);

// Writes `folders` x `per_folder` files of about 4 KiB, each holding a fresh
// token, into a staging folder beside the sync folders, and moves the whole
// tree into A's folder at `top` in one rename (as a copy from elsewhere
// arrives).
bool PlantTree(World& world, Ledger& ledger, const std::string& top, int folders, int per_folder,
               std::string& error) {
    const std::string stage = world.base() + "/stage-" + top.substr(1);
    if (mkdir(stage.c_str(), 0755) != 0) {
        error = "cannot make " + stage;
        return false;
    }
    for (int d = 0; d < folders; ++d) {
        const std::string dir = "/d" + std::to_string(d);
        if (mkdir((stage + dir).c_str(), 0755) != 0) {
            error = "cannot make " + stage + dir;
            return false;
        }
        for (int f = 0; f < per_folder; ++f) {
            const std::string path = top + dir + "/f" + std::to_string(f) + ".txt";
            std::string bytes = ledger.NewToken("A", path, "create");
            bytes.append(4096 - bytes.size() % 4096, static_cast<char>('a' + (d + f) % 26));
            if (!WriteFile(stage + dir + "/f" + std::to_string(f) + ".txt", bytes)) {
                error = "cannot write " + path;
                return false;
            }
        }
    }
    if (rename(stage.c_str(), (world.a().folder() + top).c_str()) != 0) {
        error = "cannot move the tree into A";
        return false;
    }
    return true;
}

// The files of B's folder below `top`, without hashes.
size_t CountArrived(World& world, const std::string& top) {
    std::vector<std::string> problems;
    Tree tree = ScanFolder(world.b().folder(), [](const std::string&) { return false; }, problems, false);
    size_t n = 0;
    for (const auto& [path, item] : tree)
        if (item.kind == Kind::kFile && path.rfind(top + "/", 0) == 0) ++n;
    return n;
}

struct Offer {
    const char* name;
    bool withhold_direct_download;
    bool grouped;  // B finishes the files in groups
};

void PrintTo(const Offer& offer, std::ostream* os) { *os << offer.name; }

class SmallFilesE2ETest : public ::testing::TestWithParam<Offer> {};

TEST_P(SmallFilesE2ETest, ManySmallFilesArriveWholeAndRecorded) {
    const Offer& offer = GetParam();
    World world;
    if (offer.withhold_direct_download) world.WithholdServerFeature("direct_download");
    std::string error;
    ASSERT_TRUE(world.Start(error)) << error;
    Ledger ledger;
    ASSERT_TRUE(PlantTree(world, ledger, "/small", 6, 80, error)) << error;
    std::string why;
    ASSERT_TRUE(world.WaitQuiet(kQuietBound, why)) << why;
    EXPECT_EQ(CountArrived(world, "/small"), 480u);
    EXPECT_EQ(world.Check(ledger), "");
    const bool grouped = ReadFile(world.b().log_path()).find("placed and recorded as a group") != std::string::npos;
    EXPECT_EQ(grouped, offer.grouped);
    EXPECT_EQ(world.Shutdown(), "");
}

INSTANTIATE_TEST_SUITE_P(Offers, SmallFilesE2ETest,
                         ::testing::Values(Offer{"OneRequestDownloads", false, true},
                                           Offer{"ResumableDownloadsOnly", true, false}),
                         [](const ::testing::TestParamInfo<Offer>& info) { return std::string(info.param.name); });

// B is killed (SIGKILL) while a thousand small files come down, at whatever
// step of a group it is: every record it kept names a file on its disk with
// the recorded size and content, and after its restart both sides converge
// with everything recorded.
TEST(SmallFilesCrashE2ETest, KillDuringGroupsKeepsOnlyRecordsOfFilesOnDisk) {
    World world;
    std::string error;
    ASSERT_TRUE(world.Start(error)) << error;
    Ledger ledger;
    ASSERT_TRUE(PlantTree(world, ledger, "/many", 10, 100, error)) << error;

    // Killed once files have begun to arrive, and before all have.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    size_t arrived = 0;
    while ((arrived = CountArrived(world, "/many")) < 150 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(arrived, 150u) << "the files did not begin to arrive in B";
    world.b().Kill();

    Tree records;
    uint64_t sync_id = 0;
    ASSERT_TRUE(ReadEventDb(world.b().event_db(), records, sync_id, error)) << error;
    size_t recorded_files = 0;
    for (const auto& [path, item] : records) {
        if (item.kind != Kind::kFile || path.rfind("/many/", 0) != 0) continue;
        ++recorded_files;
        const std::string bytes = ReadFile(world.b().folder() + path);
        EXPECT_EQ(bytes.size(), item.size) << path << " is recorded but not on disk as recorded";
        EXPECT_EQ(Md4Of(bytes), item.md4) << path << " is recorded with other content";
    }
    // Where the kill landed (all recorded: it proves less, but nothing false).
    ::testing::Test::RecordProperty("recorded_before_kill", static_cast<int>(recorded_files));

    ASSERT_TRUE(world.b().Start(true, error)) << error;
    std::string why;
    ASSERT_TRUE(world.WaitQuiet(kQuietBound, why)) << why;
    EXPECT_EQ(CountArrived(world, "/many"), 1000u);
    EXPECT_EQ(world.Check(ledger), "");
    EXPECT_EQ(world.Shutdown(), "");
}

}  // namespace
}  // namespace tidewell::e2e
