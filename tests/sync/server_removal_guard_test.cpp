#include "sync/server_removal_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/held_removal_db.h"
#include "sync_fixture.h"

namespace tidewell::testing {
namespace {

PObject Change(const std::string& path, bool is_removed, bool is_dir = false) {
    PObject c;
    c["path"] = ustring(path);
    c["is_dir"] = is_dir;
    c["is_removed"] = is_removed;
    c["sync_id"] = uint64_t(50);
    c["max_id"] = uint64_t(60);
    return c;
}

class ServerRemovalGuardTest : public ::testing::Test {
protected:
    ServerRemovalGuardTest() : session(dir, 1) {
        em.SetSyncingNotifier([](const Event&) {});
        em.SetSyncingMarker([](const ustring&, bool) { return 0; });
        session.Record("/d", true);
        for (int i = 0; i < 10; ++i) session.Record("/d/f" + std::to_string(i), false);
    }
    int64_t Count(const char* direction) { return held_removal_db::Count(session.entry.event_db->getDBPath(), direction); }

    TempDir dir;
    TestSession session;
    EventManager em;
    RecordingTask task;
    // Settles at once; the limits are small so that a session of ten files
    // shows every branch.
    ServerRemovalGuard guard{0};
    MassRemovalLimits limits{50, 3};
};

struct PageCase {
    const char* name;
    std::vector<std::string> removed;  // "/d" removes the folder
    int64_t held;
    int pushed;
};

TEST_F(ServerRemovalGuardTest, AStagedBatchIsCarriedOutOrHeldByItsSize) {
    const PageCase cases[] = {
        {"two files: under the count", {"/d/f0", "/d/f1"}, 0, 2},
        {"four files: under the share", {"/d/f0", "/d/f1", "/d/f2", "/d/f3"}, 0, 4},
        {"five files: half and the count", {"/d/f0", "/d/f1", "/d/f2", "/d/f3", "/d/f4"}, 5, 0},
        {"the folder with every file", {"/d"}, 1, 0},
        {"an unrecorded path is no removal here", {"/elsewhere"}, 0, 0},
    };
    for (const PageCase& c : cases) {
        std::vector<PObject> page{Change("/d/new", false)};
        for (const std::string& path : c.removed) page.push_back(Change(path, true, path == "/d"));
        std::vector<const PObject*> pass;
        ASSERT_EQ(guard.Filter(session.entry, page, pass), 0) << c.name;
        // The other changes go on; recorded removals wait.
        size_t unrecorded = c.removed.size() == 1 && c.removed[0] == "/elsewhere" ? 1 : 0;
        EXPECT_EQ(pass.size(), 1 + unrecorded) << c.name;
        EXPECT_EQ(guard.Settle(session.entry, limits, em), c.pushed) << c.name;
        EXPECT_EQ(Count(held_removal_db::kServer), c.held) << c.name;
        EXPECT_EQ(Count(held_removal_db::kStaged), 0) << c.name;
        EXPECT_EQ(DrainAll(em, task).size(), size_t(c.pushed)) << c.name;
        ASSERT_EQ(held_removal_db::Clear(session.entry.event_db->getDBPath(), held_removal_db::kServer), 0);
    }
}

TEST_F(ServerRemovalGuardTest, LaterRemovalsJoinTheHeldOnesAndARecreationDropsOne) {
    std::vector<const PObject*> pass;
    std::vector<PObject> first;
    for (int i = 0; i < 6; ++i) first.push_back(Change("/d/f" + std::to_string(i), true));
    ASSERT_EQ(guard.Filter(session.entry, first, pass), 0);
    ASSERT_EQ(guard.Settle(session.entry, limits, em), 0);
    ASSERT_EQ(Count(held_removal_db::kServer), 6);

    // One more removal joins at once, a file made again is no longer held.
    std::vector<PObject> second{Change("/d/f9", true), Change("/d/f0", false)};
    ASSERT_EQ(guard.Filter(session.entry, second, pass), 0);
    ASSERT_EQ(pass.size(), 1u);
    EXPECT_EQ((*pass[0])["path"].asString(), ustring("/d/f0"));
    EXPECT_EQ(Count(held_removal_db::kServer), 6);
    EXPECT_EQ(Count(held_removal_db::kStaged), 0);
    EXPECT_FALSE(guard.Waiting());
    EXPECT_EQ(DrainAll(em, task).size(), 0u);
}

// A guard that has seen the session hold nothing still notices what it
// stages later: a path made again drops its staged removal, and the batch
// is judged once it settles.
TEST_F(ServerRemovalGuardTest, RemovalsStagedAfterPagesWithoutAnyAreStillTracked) {
    ServerRemovalGuard slow(3600);
    std::vector<const PObject*> pass;
    ASSERT_EQ(slow.Filter(session.entry, {Change("/d/f1", false)}, pass), 0);
    ASSERT_EQ(slow.Settle(session.entry, limits, em), 0);
    ASSERT_EQ(slow.Filter(session.entry, {Change("/d/f0", true), Change("/d/f2", true)}, pass), 0);
    EXPECT_EQ(Count(held_removal_db::kStaged), 2);
    ASSERT_EQ(slow.Filter(session.entry, {Change("/d/f0", false)}, pass), 0);
    EXPECT_EQ(Count(held_removal_db::kStaged), 1);
    // A restarted daemon's guard judges the rest at once.
    EXPECT_EQ(guard.Settle(session.entry, limits, em), 1);
    EXPECT_EQ(Count(held_removal_db::kStaged), 0);
}

TEST_F(ServerRemovalGuardTest, AStagedBatchWaitsUntilItSettles) {
    ServerRemovalGuard slow(3600);
    std::vector<const PObject*> pass;
    ASSERT_EQ(slow.Filter(session.entry, {Change("/d/f0", true)}, pass), 0);
    EXPECT_TRUE(slow.Waiting());
    EXPECT_EQ(slow.Settle(session.entry, limits, em), 0);
    EXPECT_EQ(Count(held_removal_db::kStaged), 1);
    // A new guard (a restarted daemon) judges what was staged at once.
    EXPECT_EQ(guard.Settle(session.entry, limits, em), 1);
    EXPECT_EQ(Count(held_removal_db::kStaged), 0);
}

}  // namespace
}  // namespace tidewell::testing
