/*
 * Tests EventList2, a tree of pending events keyed by path, in which a local and a server event
 * for the same path merge into one. Workers take events out with Pop and give them back with
 * DoneEvent or Redo. A fixture builds the tree with a status-remover callback that records every
 * path it is asked to drop, so tests can see which entries a directory removal discards. Each test
 * pushes events made by Ev, then checks node status through Snapshot, the local and server
 * counters, and the order in which Pop hands events out.
 */
#include "event/event_list2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "support/temp_dir.h"

namespace {

// Mode flags as the tests use them: an event with kS counts as a server event and one without it
// as local; kD makes it a directory event.
constexpr uint32_t kS = Event::F_SERVER;
constexpr uint32_t kD = Event::F_DIR;
// The largest signed 64-bit value, used as a sync id that the merge table treats as made up. By
// the made_up cases it never outranks a newer server event in either push order.
constexpr uint64_t kMadeUp = 9223372036854775807ULL;

// Sets only the fields the tests vary. The hash is used purely as a tag that shows which event won
// a merge.
Event Ev(Event::Type type, uint32_t mode, const std::string& path, uint64_t sync_id = 0, const char* hash = "") {
    Event e;
    e.m_type = type;
    e.m_mode = mode;
    e.m_path = path;
    e.m_sync_id = sync_id;
    e.m_data_hash = hash;
    return e;
}

class EventTreeTest : public ::testing::Test {
protected:
    // The callback returns 0 for success and records the path it gets. The expected lists show
    // these are full paths under the watch path set here, e.g. "/home/u/sync/d/old.txt".
    EventTreeTest()
        : tree([this](const ustring& path) {
              removed.push_back(path.str());
              return 0;
          }) {
        tree.SetWatchPath("/home/u/sync");
    }

    // Returns "-" when Pop fails, so a run of pops reads as a list that ends in "-".
    std::string PopPath() {
        Event e;
        if (tree.Pop(e) != 0) return "-";
        return e.m_path.str();
    }

    Event PopEvent() {
        Event e;
        EXPECT_EQ(tree.Pop(e), 0);
        return e;
    }

    // Status of the node at `path` (files and directories are told apart by
    // `is_dir`), or -1 when there is none.
    int StatusOf(const std::string& path, bool is_dir = false) {
        for (const auto& n : tree.Snapshot()) {
            if (n.path == path.c_str() && n.is_dir == is_dir) return n.status;
        }
        return -1;
    }

    // On a miss this records a test failure and returns a default NodeInfo, so the caller can
    // still read fields.
    EventList2::NodeInfo NodeAt(const std::string& path, bool is_dir = false) {
        for (const auto& n : tree.Snapshot()) {
            if (n.path == path.c_str() && n.is_dir == is_dir) return n;
        }
        ADD_FAILURE() << "no node " << path;
        return {};
    }

    // Filled by the callback in call order; tests sort it before comparing, so the order of drops
    // is left open.
    std::vector<std::string> removed;
    // Declared after removed, so removed is built before the tree that captures it and is
    // destroyed after it.
    EventList2 tree;
};

// ---------------------------------------------------------------------------
// Merging

struct MergeCase {
    // Case names read "old_new", e.g. lc_sr is a local change pushed first and a server removal
    // second.
    const char* name;
    Event::Type old_type;
    uint32_t old_mode;
    uint64_t old_sync;
    Event::Type new_type;
    uint32_t new_mode;
    uint64_t new_sync;
    // Tells whether Pop returns the second pushed event rather than the first.
    bool new_wins;
    uint32_t added;  // flags added to the winner
};

class FileMergeTest : public EventTreeTest, public ::testing::WithParamInterface<MergeCase> {};

// Pushes the old event, then merges the new one with the two-argument Push, which hands back the
// event already held. The test then checks that exactly one event is left and that it is counted
// on the winner's side.
TEST_P(FileMergeTest, MergesByTheTable) {
    const MergeCase& c = GetParam();
    Event old_e = Ev(c.old_type, c.old_mode, "/d/f", c.old_sync, "old");
    Event new_e = Ev(c.new_type, c.new_mode, "/d/f", c.new_sync, "new");
    ASSERT_EQ(tree.Push(old_e), 0);
    Event previous;
    ASSERT_EQ(tree.Push(new_e, previous), 0);
    EXPECT_EQ(previous.m_data_hash, "old");

    Event got = PopEvent();
    const Event& winner = c.new_wins ? new_e : old_e;
    EXPECT_EQ(got.m_data_hash, winner.m_data_hash);
    EXPECT_EQ(got.m_type, winner.m_type);
    EXPECT_EQ(got.m_mode, winner.m_mode | c.added);
    EXPECT_EQ(tree.GetServerEventCount(), winner.isServerEvent() ? 1 : 0);
    EXPECT_EQ(tree.GetLocalEventCount(), winner.isServerEvent() ? 0 : 1);
}

// Short names for the table. The side an event comes from is set by kS in its mode, not by its
// type, so SC with mode 0 is a local creation.
constexpr Event::Type LC = Event::EV_MODIFY;
constexpr Event::Type SC = Event::EV_CREATE;
constexpr Event::Type RM = Event::EV_REMOVE;

// A local change and a server removal of one file meet. Either way round, the change is handed out
// as a conflict carrying the removal's ids.
TEST_F(EventTreeTest, ALocalChangeKeepsTheServerRemovalItHeldAgainst) {
    // Either order: the local change is handed out, carrying the removal's
    // ids; pushed again while the change is processed, the removal follows.
    for (bool removal_first : {true, false}) {
        SCOPED_TRACE(removal_first ? "removal first" : "change first");
        // Clear empties the tree, so the second pass starts from the same empty tree as the first.
        tree.Clear();
        Event removal = Ev(RM, kS, "/d/f", 19);
        removal.m_max_id = 21;
        const Event change = Ev(LC, 0, "/d/f");
        ASSERT_EQ(tree.Push(removal_first ? removal : change), 0);
        ASSERT_EQ(tree.Push(removal_first ? change : removal), 0);
        // A second local change (the detector sees a file more than once)
        // keeps what the first one carries.
        ASSERT_EQ(tree.Push(change), 0);

        Event got = PopEvent();
        EXPECT_FALSE(got.isServerEvent());
        EXPECT_EQ(got.m_type, LC);
        EXPECT_TRUE(got.isConflict());
        EXPECT_EQ(got.m_sync_id, 19u);
        EXPECT_EQ(got.m_max_id, 21u);

        // While the change is out, the removal comes in again: the node goes to RETRY. DoneEvent
        // on the change is then refused, and the merged removal can only be fetched by path.
        ASSERT_EQ(tree.Push(removal), 0);
        EXPECT_EQ(StatusOf("/d/f"), EventList2::RETRY);
        EXPECT_NE(tree.DoneEvent(got), 0);
        Event next;
        ASSERT_EQ(tree.Pop(ustring("/d/f"), next), 0);
        EXPECT_TRUE(next.isServerEvent());
        EXPECT_EQ(next.m_type, RM);
        EXPECT_EQ(next.m_sync_id, 19u);
        EXPECT_EQ(tree.GetLocalEventCount(), 0);
        EXPECT_EQ(tree.GetServerEventCount(), 1);
    }
}

// Rules read from the table: against a server event, a local change always survives; sr_lc and
// lc_sr both keep the change with F_CONFLICT. A server creation replaces a local change and is
// flagged too. A local removal loses to any server event. Between two server events, the higher
// sync id wins and a tie keeps the old one; e.g. sc_sc_older_new keeps 7 over 5.
INSTANTIATE_TEST_SUITE_P(
    Table, FileMergeTest,
    ::testing::Values(
        MergeCase{"lc_lc", LC, 0, 0, LC, 0, 0, true, 0}, MergeCase{"lc_lr", LC, 0, 0, RM, 0, 0, true, 0},
        MergeCase{"lc_sc", LC, 0, 0, SC, kS, 5, true, Event::F_CONFLICT},
        MergeCase{"lc_sr", LC, 0, 0, RM, kS, 5, false, Event::F_CONFLICT}, MergeCase{"lr_lc", RM, 0, 0, LC, 0, 0, true, 0},
        MergeCase{"lr_lr", RM, 0, 0, RM, 0, 0, true, 0}, MergeCase{"lr_sc", RM, 0, 0, SC, kS, 5, true, 0},
        MergeCase{"lr_sr", RM, 0, 0, RM, kS, 5, true, 0},
        MergeCase{"sc_lc", SC, kS, 5, LC, 0, 0, false, Event::F_CONFLICT},
        MergeCase{"sc_lr", SC, kS, 5, RM, 0, 0, false, 0}, MergeCase{"sr_lc", RM, kS, 5, LC, 0, 0, true, Event::F_CONFLICT},
        MergeCase{"sr_lr", RM, kS, 5, RM, 0, 0, false, 0},
        // server against server: the higher sync id, old kept on a tie
        MergeCase{"sc_sc_older_new", SC, kS, 7, SC, kS, 5, false, 0},
        MergeCase{"sc_sc_newer_new", SC, kS, 5, SC, kS, 7, true, 0},
        MergeCase{"sc_sc_tie", SC, kS, 7, SC, kS, 7, false, 0}, MergeCase{"sc_sr", SC, kS, 9, RM, kS, 10, true, 0},
        MergeCase{"sr_sc_older_new", RM, kS, 9, SC, kS, 3, false, 0}, MergeCase{"sr_sr", RM, kS, 2, RM, kS, 3, true, 0},
        // a made-up sync id never wins against a newer server event
        MergeCase{"made_up_old", SC, kS, kMadeUp, SC, kS, 5, true, 0},
        MergeCase{"made_up_old_remove", SC, kS, kMadeUp, RM, kS, 1, true, 0},
        MergeCase{"made_up_new", SC, kS, 5, SC, kS, kMadeUp, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class DirMergeTest : public EventTreeTest, public ::testing::WithParamInterface<MergeCase> {};

// Same shape as the file table at directory /d, with kD added to both modes. Only the hash and the
// mode are checked.
TEST_P(DirMergeTest, MergesDirectories) {
    const MergeCase& c = GetParam();
    Event old_e = Ev(c.old_type, c.old_mode | kD, "/d", c.old_sync, "old");
    Event new_e = Ev(c.new_type, c.new_mode | kD, "/d", c.new_sync, "new");
    ASSERT_EQ(tree.Push(old_e), 0);
    ASSERT_EQ(tree.Push(new_e), 0);
    Event got = PopEvent();
    const Event& winner = c.new_wins ? new_e : old_e;
    EXPECT_EQ(got.m_data_hash, winner.m_data_hash);
    EXPECT_EQ(got.m_mode, winner.m_mode | c.added);
}

// A removal followed by a creation marks the creation for a subdirectory rescan of the side the
// removal came from. So sr_lc gets the server flag although the creation is local. Unlike the file
// table, a server removal here beats a local creation and carries no conflict flag.
INSTANTIATE_TEST_SUITE_P(Table, DirMergeTest,
                         ::testing::Values(MergeCase{"lr_lc", RM, 0, 0, SC, 0, 0, true, Event::F_LOCAL_SUBDIR_RESCAN},
                                           MergeCase{"sr_sc", RM, kS, 3, SC, kS, 5, true,
                                                     Event::F_SERVER_SUBDIR_RESCAN},
                                           MergeCase{"sr_sc_older", RM, kS, 9, SC, kS, 5, false, 0},
                                           MergeCase{"sr_lc", RM, kS, 3, SC, 0, 0, true, Event::F_SERVER_SUBDIR_RESCAN},
                                           MergeCase{"lc_sr", SC, 0, 0, RM, kS, 1, true, 0},
                                           MergeCase{"sc_lc", SC, kS, 4, LC, 0, 0, true, 0},
                                           MergeCase{"sc_sc_older", SC, kS, 7, SC, kS, 5, false, 0},
                                           MergeCase{"lr_lr", RM, 0, 0, RM, 0, 0, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two local changes to one file merge into one event that carries the later hash, and nothing else
// is left.
TEST_F(EventTreeTest, RepeatedLocalChangesLeaveOneEvent) {
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/a.txt", 0, "1")), 0);
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/a.txt", 0, "2")), 0);
    EXPECT_EQ(tree.GetLocalEventCount(), 1);
    EXPECT_EQ(PopEvent().m_data_hash, "2");
    EXPECT_EQ(PopPath(), "-");
}

// A file and a directory named /n live side by side, each with its own WAITING event.
TEST_F(EventTreeTest, FileAndDirectoryOfOneNameAreSeparateNodes) {
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/n")), 0);
    ASSERT_EQ(tree.Push(Ev(SC, kD, "/n")), 0);
    EXPECT_EQ(tree.GetLocalEventCount(), 2);
    EXPECT_EQ(StatusOf("/n", false), EventList2::WAITING);
    EXPECT_EQ(StatusOf("/n", true), EventList2::WAITING);
}

// ---------------------------------------------------------------------------
// Refused input

TEST_F(EventTreeTest, RefusesBadPathsWithoutChange) {
    tidewell::testing::TempDir dir;
    const std::string log = dir.file("log");
    // The log goes to a file so the warnings can be counted afterwards.
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, log.c_str(), "", 50), 0);

    // Pushed first, so the snapshot can show that no refused call adds or removes anything.
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/keep")), 0);
    const std::string long_name(1024, 'n');
    // Everything the shared event-path check refuses, each with a warning:
    // paths that would leave the session folder or name it ambiguously, and
    // those beyond the length limits.
    const std::string cases[] = {
        "/a/",
        "",
        "/" + long_name,
        "/" + long_name + "/f",
        "/" + std::string(4095, 'p'),
        "/../../x",
        "/a/../../b",
        "/a/./b",
        "/..",
        "a/b",
        "/a//b",
        "//",
    };
    // Each path is tried as a file, a directory and a server event through Push, Pop by path,
    // DoneEvent and Redo. Every one of these calls must return -1.
    for (const std::string& path : cases) {
        for (uint32_t mode : {0u, kD, kS}) {
            EXPECT_EQ(tree.Push(Ev(LC, mode, path)), -1) << path.substr(0, 40);
            Event e;
            EXPECT_EQ(tree.Pop(ustring(path), e), -1);
            EXPECT_EQ(tree.DoneEvent(Ev(LC, mode, path)), -1);
            EXPECT_EQ(tree.Redo(Ev(LC, mode, path)), -1);
        }
    }
    EXPECT_EQ(tree.GetLocalEventCount(), 1);
    EXPECT_EQ(tree.GetServerEventCount(), 0);
    EXPECT_EQ(tree.Snapshot().size(), 2u);  // the root and /keep
    // The longest accepted forms.
    EXPECT_EQ(tree.Push(Ev(LC, 0, "/" + std::string(1023, 'n'))), 0);

    Logger::Initialize(Logger::STDERR_LOGGER, "", "", 50);
    const std::string text = tidewell::testing::TempDir::read(log);
    size_t warnings = 0;
    // Counts lines that start with a warning from event_list2.cpp.
    for (size_t pos = text.find("[WARNING] event_list2.cpp("); pos != std::string::npos;
         pos = text.find("[WARNING] event_list2.cpp(", pos + 1)) {
        ++warnings;
    }
    // 12 paths times 3 modes is 36, one warning per refused Push. So the refused Pop, DoneEvent
    // and Redo calls must log nothing.
    EXPECT_EQ(warnings, std::size(cases) * 3);  // one per refused push
}

TEST_F(EventTreeTest, EmptyEventStoresNothingOnItsOwn) {
    // An empty event alone is refused and adds no node; the snapshot keeps only the root.
    EXPECT_EQ(tree.Push(Ev(Event::EV_EMPTY, 0, "/a/b")), -1);
    EXPECT_EQ(tree.Push(Ev(Event::EV_EMPTY, kD, "/")), -1);
    EXPECT_EQ(tree.Snapshot().size(), 1u);
    EXPECT_EQ(PopPath(), "-");
    // Merged into a pending event it keeps that event.
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/a/b", 0, "h")), 0);
    // Merged into a pending event, the empty event is accepted and leaves that event as it was.
    EXPECT_EQ(tree.Push(Ev(Event::EV_EMPTY, 0, "/a/b")), 0);
    EXPECT_EQ(tree.GetLocalEventCount(), 1);
    EXPECT_EQ(PopEvent().m_data_hash, "h");
}

// ---------------------------------------------------------------------------
// Drops under a directory removal

TEST_F(EventTreeTest, ServerDirectoryRemovalDropsOlderWaitingServerEvents) {
    // Popped right away, so busy.txt is PROCESSING when the removal arrives and must survive it.
    ASSERT_EQ(tree.Push(Ev(SC, kS, "/d/busy.txt", 3)), 0);
    ASSERT_EQ(PopPath(), "/d/busy.txt");
    ASSERT_EQ(tree.Push(Ev(SC, kS, "/d/old.txt", 5)), 0);
    ASSERT_EQ(tree.Push(Ev(SC, kS, "/d/new.txt", 12)), 0);
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/d/local.txt")), 0);
    ASSERT_EQ(tree.Push(Ev(SC, kS | kD, "/d/sub", 4)), 0);  // its own event goes, the kept file holds it
    ASSERT_EQ(tree.Push(Ev(SC, kS, "/d/sub/keep.txt", 11)), 0);
    ASSERT_EQ(tree.Push(Ev(SC, kS, "/d/gone/x.txt", 2)), 0);  // a whole sub-tree goes
    ASSERT_EQ(tree.Push(Ev(SC, kS, "/d/gone/y.txt", 9)), 0);

    removed.clear();

    // The server removes /d with sync id 10. Waiting server events below it with lower ids go:
    // old.txt at 5, gone/x.txt at 2 and gone/y.txt at 9. Newer, local and processing ones stay,
    // and /d/sub's own event at 4 becomes a DONE empty node kept only for keep.txt at 11.
    ASSERT_EQ(tree.Push(Ev(RM, kS | kD, "/d", 10)), 0);

    EXPECT_EQ(StatusOf("/d/old.txt"), -1);
    EXPECT_EQ(StatusOf("/d/new.txt"), EventList2::WAITING);
    EXPECT_EQ(StatusOf("/d/local.txt"), EventList2::WAITING);
    EXPECT_EQ(StatusOf("/d/busy.txt"), EventList2::PROCESSING);
    EXPECT_EQ(StatusOf("/d/sub", true), EventList2::DONE);
    EXPECT_EQ(NodeAt("/d/sub", true).event.m_type, Event::EV_EMPTY);
    EXPECT_EQ(StatusOf("/d/sub/keep.txt"), EventList2::WAITING);
    EXPECT_EQ(StatusOf("/d/gone", true), -1);
    EXPECT_EQ(StatusOf("/d/gone/y.txt"), -1);
    EXPECT_EQ(StatusOf("/d", true), EventList2::WAITING);

    // Server: /d, new.txt, busy.txt, keep.txt; local: local.txt.
    EXPECT_EQ(tree.GetServerEventCount(), 4);
    EXPECT_EQ(tree.GetLocalEventCount(), 1);

    // One callback per dropped event, with its full path. The structural /d/gone had no event and
    // so gets no call.
    std::vector<std::string> expected = {"/home/u/sync/d/sub", "/home/u/sync/d/gone/x.txt", "/home/u/sync/d/gone/y.txt",
                                         "/home/u/sync/d/old.txt"};
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> got = removed;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);  // the structural /d/gone had no entry of its own
}

// A local directory removal drops the waiting local events below it, both file and directory, but
// keeps the server event /d/a/y.
TEST_F(EventTreeTest, LocalDirectoryRemovalDropsOnlyWaitingLocalEvents) {
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/d/a/x")), 0);
    ASSERT_EQ(tree.Push(Ev(SC, kS, "/d/a/y", 1)), 0);
    ASSERT_EQ(tree.Push(Ev(LC, kD, "/d/b")), 0);
    ASSERT_EQ(tree.Push(Ev(RM, kD, "/d")), 0);
    EXPECT_EQ(StatusOf("/d/a/x"), -1);
    EXPECT_EQ(StatusOf("/d/a/y"), EventList2::WAITING);
    EXPECT_EQ(StatusOf("/d/b", true), -1);
    EXPECT_EQ(tree.GetLocalEventCount(), 1);  // the removal itself
    EXPECT_EQ(tree.GetServerEventCount(), 1);
}

// The remover fails both times, yet both drops still happen and Push still succeeds; only the root
// and /d are left.
TEST_F(EventTreeTest, FailingStatusRemovalIsLoggedAndDropsGoOn) {
    int calls = 0;
    tree.SetFileStatusRemover([&](const ustring&) {
        ++calls;
        return -1;
    });
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/d/a")), 0);
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/d/b")), 0);
    ASSERT_EQ(tree.Push(Ev(RM, kD, "/d")), 0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(tree.Snapshot().size(), 2u);
}

// A directory created again after a local removal comes out as a creation with only the local
// rescan flag.
TEST_F(EventTreeTest, DirectoryCreationAfterLocalRemovalIsMarkedForRescan) {
    ASSERT_EQ(tree.Push(Ev(RM, kD, "/d")), 0);
    ASSERT_EQ(tree.Push(Ev(SC, kD, "/d")), 0);
    Event e = PopEvent();
    EXPECT_EQ(e.m_type, SC);
    EXPECT_TRUE(e.isLocalSubDirRescan());
    EXPECT_FALSE(e.isServerSubDirRescan());
}

// The server file at 20 is newer than the removal at 10, so it stays. The removal is then handed
// out first and marked for a server rescan with stat.
TEST_F(EventTreeTest, RemovalHandedOutWithNonRemovalsInsideIsMarkedWithStat) {
    ASSERT_EQ(tree.Push(Ev(SC, kS, "/d/f", 20)), 0);
    ASSERT_EQ(tree.Push(Ev(RM, kS | kD, "/d", 10)), 0);  // f is newer and stays
    Event e = PopEvent();
    EXPECT_EQ(e.m_path, "/d");
    EXPECT_TRUE(e.isServerSubDirRescanWithStat());

    // Only removals inside: no mark.
    EventList2 other;
    ASSERT_EQ(other.Push(Ev(RM, kS, "/d/f", 20)), 0);
    ASSERT_EQ(other.Push(Ev(RM, kS | kD, "/d", 10)), 0);
    Event f;
    ASSERT_EQ(other.Pop(f), 0);
    EXPECT_EQ(f.m_path, "/d");
    EXPECT_FALSE(f.isSubDirRescan());
}

// The server file is out when the local removal of /d arrives. The Pop that finds nothing still
// marks /d, which is handed out once the file is done.
TEST_F(EventTreeTest, WaitingRemovalPassedWhileOtherSideIsProcessingInsideIsMarked) {
    ASSERT_EQ(tree.Push(Ev(SC, kS, "/d/f", 1)), 0);
    Event f = PopEvent();
    ASSERT_EQ(tree.Push(Ev(RM, kD, "/d")), 0);  // a local removal; the server file is out
    EXPECT_EQ(PopPath(), "-");                  // passes /d and marks it
    ASSERT_EQ(tree.DoneEvent(f), 0);
    Event d = PopEvent();
    EXPECT_EQ(d.m_path, "/d");
    EXPECT_TRUE(d.isLocalSubDirRescanWithStat());
}

// ---------------------------------------------------------------------------
// Handing out

TEST_F(EventTreeTest, RootEventGoesFirstAndBlocksEverything) {
    // Files at a level go before that level's directories, so /b comes out before /a/f.
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/a/f")), 0);
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/b")), 0);
    Event f = PopEvent();
    EXPECT_EQ(f.m_path, "/b");
    // A root event is handed out even while /b is still being processed.
    ASSERT_EQ(tree.Push(Ev(SC, kS | kD, "/", 3)), 0);
    Event r = PopEvent();
    EXPECT_EQ(r.m_path, "/");  // while /b is still processing
    // While the root event is out, nothing else comes out, not even after /b is done.
    EXPECT_EQ(PopPath(), "-");
    ASSERT_EQ(tree.DoneEvent(f), 0);
    EXPECT_EQ(PopPath(), "-");
    // Redo puts the root event back to waiting, and it comes out again before anything else.
    ASSERT_EQ(tree.Redo(r), 0);
    EXPECT_EQ(PopPath(), "/");
    ASSERT_EQ(tree.DoneEvent(r), 0);
    EXPECT_EQ(PopPath(), "/a/f");
    EXPECT_EQ(tree.GetServerEventCount(), 0);
}

// DoneEvent and Redo on the root need it to be PROCESSING and need the event to come from the same
// side.
TEST_F(EventTreeTest, RootDoneChecksOriginAndStatus) {
    ASSERT_EQ(tree.Push(Ev(SC, kS | kD, "/", 3)), 0);
    EXPECT_EQ(tree.DoneEvent(Ev(SC, kS | kD, "/")), -1);  // not processing
    EXPECT_EQ(tree.Redo(Ev(SC, kS | kD, "/")), -1);
    Event r = PopEvent();
    EXPECT_EQ(tree.DoneEvent(Ev(SC, kD, "/")), -1);  // other origin
    EXPECT_EQ(tree.DoneEvent(r), 0);
    EXPECT_TRUE(tree.IsEmpty());
}

// A directory event waits while a file inside it is out, and nothing below it comes out while the
// directory itself is being processed.
TEST_F(EventTreeTest, WaitingDirectoryWithProcessingFileInsideWaits) {
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/d/f")), 0);
    Event f = PopEvent();
    ASSERT_EQ(tree.Push(Ev(LC, kD, "/d")), 0);
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/d/g")), 0);
    EXPECT_EQ(PopPath(), "-");
    ASSERT_EQ(tree.DoneEvent(f), 0);
    EXPECT_EQ(PopPath(), "/d");
    EXPECT_EQ(PopPath(), "-");  // nothing inside a processing directory
}

// A directory whose items are all busy or blocked does not stop Pop from going on to later
// siblings.
TEST_F(EventTreeTest, BusyFirstSubdirectoryDoesNotStopLaterSiblings) {
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/a/long.bin")), 0);
    Event busy = PopEvent();
    ASSERT_EQ(tree.Push(Ev(LC, kD, "/a/blocked")), 0);
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/a/blocked/in")), 0);
    Event blocked_dir = PopEvent();
    EXPECT_EQ(blocked_dir.m_path, "/a/blocked");
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/b/one")), 0);
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/c/deep/two")), 0);
    // /a holds only busy or blocked items; /b and /c get their turn.
    EXPECT_EQ(PopPath(), "/b/one");
    EXPECT_EQ(PopPath(), "/c/deep/two");
    EXPECT_EQ(PopPath(), "-");
    ASSERT_EQ(tree.DoneEvent(blocked_dir), 0);
    EXPECT_EQ(PopPath(), "/a/blocked/in");
    ASSERT_EQ(tree.DoneEvent(busy), 0);
}

// At each level, waiting files come out first in push order, then directories in the order they
// were first made. /z was made before /a, and /m is a directory event pushed last.
TEST_F(EventTreeTest, HandsOutInInsertionOrderFilesFirst) {
    for (const char* p : {"/z/1", "/y", "/a/2", "/x", "/z/0"}) ASSERT_EQ(tree.Push(Ev(LC, 0, p)), 0);
    ASSERT_EQ(tree.Push(Ev(LC, kD, "/m")), 0);
    std::vector<std::string> order;
    for (std::string p = PopPath(); p != "-"; p = PopPath()) order.push_back(p);
    EXPECT_EQ(order, (std::vector<std::string>{"/y", "/x", "/z/1", "/z/0", "/a/2", "/m"}));
}

// A push onto a node that is out puts it in RETRY and counts as a second local event. Plain Pop
// skips that node, and only Pop by path returns it, once.
TEST_F(EventTreeTest, RetriedEventIsHandedOutOnlyByPath) {
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/d/f", 0, "1")), 0);
    ASSERT_EQ(tree.Push(Ev(LC, kD, "/e")), 0);
    Event first = PopEvent();
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/d/f", 0, "2")), 0);
    EXPECT_EQ(StatusOf("/d/f"), EventList2::RETRY);
    EXPECT_EQ(tree.GetLocalEventCount(), 2);
    EXPECT_EQ(PopPath(), "/e");
    EXPECT_EQ(PopPath(), "-");  // the RETRY node is skipped
    // Once the node is in RETRY, DoneEvent on the event first handed out is refused.
    EXPECT_EQ(tree.DoneEvent(first), -1);
    Event again;
    EXPECT_EQ(tree.Pop(ustring("/e"), again), -1);  // not RETRY
    ASSERT_EQ(tree.Pop(ustring("/d/f"), again), 0);
    EXPECT_EQ(again.m_data_hash, "2");
    EXPECT_EQ(tree.Pop(ustring("/d/f"), again), -1);
    EXPECT_EQ(tree.DoneEvent(again), 0);
    // Finishing the last event below /d also removes the node /d itself.
    EXPECT_EQ(StatusOf("/d", true), -1);  // pruned
}

TEST_F(EventTreeTest, RetriedEventOfOneKindLeavesTheOtherKindAlone) {
    // A file /n and a directory /n, both out, both merged into.
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/n", 0, "f1")), 0);
    ASSERT_EQ(tree.Push(Ev(LC, kD, "/n", 0, "d1")), 0);
    Event file = PopEvent();
    Event dir = PopEvent();
    ASSERT_TRUE(file.isFile());
    ASSERT_TRUE(dir.isDir());
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/n", 0, "f2")), 0);
    ASSERT_EQ(tree.Push(Ev(LC, kD, "/n", 0, "d2")), 0);

    Event again;
    // Pop by path also takes the kind, so the file's merged event comes out while the directory's
    // stays in RETRY.
    ASSERT_EQ(tree.Pop(ustring("/n"), false, again), 0);
    EXPECT_EQ(again.m_data_hash, "f2");
    EXPECT_EQ(StatusOf("/n", true), EventList2::RETRY) << "the directory's worker still owns its merge";
    EXPECT_EQ(tree.Pop(ustring("/n"), false, again), -1);
    ASSERT_EQ(tree.Pop(ustring("/n"), true, again), 0);
    EXPECT_EQ(again.m_data_hash, "d2");
    EXPECT_EQ(tree.Pop(ustring("/"), false, again), -1);
}

// The server directory event /d waits behind its file /d/f. The file's merged server event, taken
// by path, must be done before /d comes out.
TEST_F(EventTreeTest, RetriedItemKeepsItsDirectoryFromRunning) {
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/d/f", 0, "1")), 0);
    Event f = PopEvent();
    ASSERT_EQ(tree.Push(Ev(SC, kS | kD, "/d", 4)), 0);
    ASSERT_EQ(tree.Push(Ev(SC, kS, "/d/f", 5)), 0);  // the worker still has /d/f
    EXPECT_EQ(PopPath(), "-");
    EXPECT_EQ(tree.DoneEvent(f), -1);
    Event merged;
    ASSERT_EQ(tree.Pop(ustring("/d/f"), merged), 0);
    EXPECT_TRUE(merged.isServerEvent());
    EXPECT_EQ(PopPath(), "-");
    ASSERT_EQ(tree.DoneEvent(merged), 0);
    EXPECT_EQ(PopPath(), "/d");
    // The first Snapshot entry is the root; its counters show the one server event left below it,
    // /d.
    auto root = tree.Snapshot().front();
    EXPECT_EQ(root.refServerCount, 1);
    EXPECT_EQ(root.refLocalCount, 0);
}

// Redo puts the event back and moves its node and every ancestor behind their siblings. It fails
// for a missing node, a missing parent or a root that holds no event.
TEST_F(EventTreeTest, RedoMovesNodeAndAncestorsToTheBack) {
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/x/y")), 0);
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/x/z")), 0);
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/w/v")), 0);
    Event y = PopEvent();
    ASSERT_EQ(y.m_path, "/x/y");
    ASSERT_EQ(tree.Redo(y), 0);
    // /x went behind /w, and y behind z.
    EXPECT_EQ(PopPath(), "/w/v");
    EXPECT_EQ(PopPath(), "/x/z");
    EXPECT_EQ(PopPath(), "/x/y");
    EXPECT_EQ(tree.Redo(Ev(LC, 0, "/x/missing")), -1);
    EXPECT_EQ(tree.Redo(Ev(LC, 0, "/q/y")), -1);
    EXPECT_EQ(tree.Redo(Ev(LC, kD, "/")), -1);
}

// A failed Redo leaves the order alone, so /x/y still comes out first.
TEST_F(EventTreeTest, RedoOfMissingNodeChangesNoOrder) {
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/x/y")), 0);
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/w/v")), 0);
    EXPECT_EQ(tree.Redo(Ev(LC, 0, "/x/nothing")), -1);
    EXPECT_EQ(tree.Redo(Ev(LC, kD, "/x")), -1);  // structural: nothing to retry
    EXPECT_EQ(PopPath(), "/x/y");
}

// A directory with its own event comes out before its contents, and once done it stays as a DONE
// node. Nodes left with nothing pending are removed up the tree, down to just the root.
TEST_F(EventTreeTest, DonePrunesEmptyStructuralDirectories) {
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/a/b/c/f")), 0);
    ASSERT_EQ(tree.Push(Ev(LC, kD, "/a")), 0);  // /a has an event: it stays after its file is done
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/a/b/other")), 0);
    Event f = PopEvent();
    EXPECT_EQ(f.m_path, "/a");
    ASSERT_EQ(tree.DoneEvent(f), 0);
    EXPECT_EQ(StatusOf("/a", true), EventList2::DONE);
    Event g = PopEvent();
    Event h = PopEvent();
    EXPECT_EQ(g.m_path, "/a/b/other");
    EXPECT_EQ(h.m_path, "/a/b/c/f");
    ASSERT_EQ(tree.DoneEvent(h), 0);
    EXPECT_EQ(StatusOf("/a/b/c", true), -1);
    EXPECT_EQ(StatusOf("/a/b", true), EventList2::DONE);
    ASSERT_EQ(tree.DoneEvent(g), 0);
    EXPECT_EQ(tree.Snapshot().size(), 1u);  // only the root is left
    EXPECT_TRUE(tree.IsEmpty());
}

// DoneEvent must find an existing node of the same kind that is PROCESSING and came from the same
// side. A second DoneEvent on the same event fails.
TEST_F(EventTreeTest, DoneFailures) {
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/d/f")), 0);
    ASSERT_EQ(tree.Push(Ev(LC, kD, "/e")), 0);
    EXPECT_EQ(tree.DoneEvent(Ev(LC, 0, "/d/f")), -1);  // waiting
    Event f = PopEvent();
    EXPECT_EQ(tree.DoneEvent(Ev(LC, 0, "/x/f")), -1);      // no parent
    EXPECT_EQ(tree.DoneEvent(Ev(LC, 0, "/d/g")), -1);      // no node
    EXPECT_EQ(tree.DoneEvent(Ev(LC, kS, "/d/f")), -1);     // other origin
    EXPECT_EQ(tree.DoneEvent(Ev(LC, kD, "/d/f")), -1);     // no such directory
    EXPECT_EQ(tree.DoneEvent(Ev(LC, kD | kS, "/e")), -1);  // other origin
    EXPECT_EQ(tree.DoneEvent(f), 0);
    EXPECT_EQ(tree.DoneEvent(f), -1);
    EXPECT_EQ(tree.GetLocalEventCount(), 1);
}

// Clear also drops events that are out; the tree then works as if new.
TEST_F(EventTreeTest, ClearDropsEverything) {
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/a/b")), 0);
    ASSERT_EQ(tree.Push(Ev(SC, kS, "/c", 1)), 0);
    PopEvent();
    tree.Clear();
    EXPECT_TRUE(tree.IsEmpty());
    EXPECT_EQ(tree.Snapshot().size(), 1u);
    EXPECT_EQ(PopPath(), "-");
    ASSERT_EQ(tree.Push(Ev(LC, 0, "/a/b")), 0);
    EXPECT_EQ(PopPath(), "/a/b");
}

// Each level is indented two spaces. Directory nodes start with "*" and show ref, file nodes start
// with "+". A node without an event of its own shows mode local and an empty path.
TEST_F(EventTreeTest, PrintShowsTheTree) {
    ASSERT_EQ(tree.Push(Ev(SC, kS | Event::F_CONFLICT, "/d/f", 2)), 0);
    ASSERT_EQ(tree.Push(Ev(RM, kD, "/e")), 0);
    PopEvent();
    std::ostringstream out;
    tree.Print(out);
    EXPECT_EQ(out.str(),
              "* /, ref = (0, 1), mode = local, status = DONE, path = \n"
              "  * d, ref = (0, 1), mode = local, status = DONE, path = \n"
              "    + f, mode = server,conflict, status = PROCESSING, path = /d/f\n"
              "  * e, ref = (0, 0), mode = local, status = WAITING, path = /e\n");
}

}  // namespace
