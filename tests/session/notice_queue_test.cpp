/*
 * Tests NoticeQueue, a bounded queue of PObject notices that is open only between Open and Close.
 * When it is full, Push removes the oldest droppable notice: only "syncing_file" and "recent_file"
 * are droppable. Other notices are never dropped, and they may grow the queue past capacity. Push
 * still returns true when something is dropped. dropped() counts both evictions and whatever Close
 * discards.
 */
#include "session/notice_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A notice of `kind` named by `tag` (in "path"), for telling them apart.
PObject Notice(const std::string& kind, const std::string& tag) {
    PObject n;
    n["notify"] = ustring(kind);
    n["path"] = ustring(tag);
    return n;
}

std::vector<std::string> Drain(NoticeQueue& queue) {
    std::vector<std::string> tags;
    PObject n;
    while (queue.size() > 0 && queue.Pop(n)) tags.push_back(n["path"].asString().str());
    return tags;
}

TEST(NoticeQueueTest, OnlyProgressNoticesAreDropped) {
    EXPECT_TRUE(NoticeQueue::Droppable(Notice("syncing_file", "")));
    EXPECT_TRUE(NoticeQueue::Droppable(Notice("recent_file", "")));
    for (const char* kept : {"readonly_file", "locked_file", "error", "mass_removal"}) {
        EXPECT_FALSE(NoticeQueue::Droppable(Notice(kept, ""))) << kept;
    }
}

// Pushes into a queue of capacity 3, in order; what comes out, in order, and
// how many were dropped. "s" and "r" are progress notices, "E" and "L" are
// not.
TEST(NoticeQueueTest, AFullQueueDropsTheOldestProgressNotice) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> pushes;  // kind, tag
        std::vector<std::string> out;
        uint64_t dropped;
    };
    const Case cases[] = {
        {"within capacity", {{"syncing_file", "s1"}, {"error", "E1"}, {"recent_file", "r1"}}, {"s1", "E1", "r1"}, 0},
        {"the oldest progress notice goes first",
         {{"syncing_file", "s1"}, {"recent_file", "r1"}, {"syncing_file", "s2"}, {"recent_file", "r2"},
          {"syncing_file", "s3"}},
         {"s2", "r2", "s3"},
         2},
        {"errors ahead are kept, the progress behind them goes",
         {{"error", "E1"}, {"syncing_file", "s1"}, {"locked_file", "L1"}, {"recent_file", "r1"}},
         {"E1", "L1", "r1"},
         1},
        {"an error on a full queue pushes out a progress notice",
         {{"syncing_file", "s1"}, {"syncing_file", "s2"}, {"syncing_file", "s3"}, {"error", "E1"}},
         {"s2", "s3", "E1"},
         1},
        {"errors are never dropped, even beyond capacity",
         {{"error", "E1"}, {"error", "E2"}, {"error", "E3"}, {"locked_file", "L1"}, {"syncing_file", "s1"},
          {"mass_removal", "M1"}},
         {"E1", "E2", "E3", "L1", "M1"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NoticeQueue queue(3);
        queue.Open();
        // Push reports true even when the push causes a drop.
        for (const auto& [kind, tag] : c.pushes) EXPECT_TRUE(queue.Push(Notice(kind, tag)));
        EXPECT_EQ(Drain(queue), c.out);
        EXPECT_EQ(queue.dropped(), c.dropped);
    }
}

TEST(NoticeQueueTest, ClosedRefusesPushesAndCountsWhatItDiscards) {
    NoticeQueue queue(8);
    // Before Open, pushes are refused and not counted as dropped.
    EXPECT_FALSE(queue.Push(Notice("error", "before open")));
    queue.Open();
    EXPECT_TRUE(queue.Push(Notice("error", "E1")));
    EXPECT_TRUE(queue.Push(Notice("syncing_file", "s1")));
    queue.Close();
    PObject n;
    EXPECT_FALSE(queue.Pop(n));  // closed: returns at once
    EXPECT_FALSE(queue.Push(Notice("error", "after close")));
    EXPECT_EQ(queue.size(), 0u);
    // Close discarded both queued notices, so both are counted. The refused pushes before Open and
    // after Close are not.
    EXPECT_EQ(queue.dropped(), 2u);
}

}  // namespace
