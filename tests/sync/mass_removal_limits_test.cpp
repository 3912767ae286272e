/*
 * Checks IsMassRemoval, which decides from a removal count, the session's recorded file count and
 * limits given as a share percent and a count whether a removal batch is held, and checks the
 * default limits of 50 percent and 1000.
 */
#include "sync/mass_removal_limits.h"

#include <gtest/gtest.h>

namespace {

// One row: the removals, the files recorded, the two limits, and whether the batch is held.
struct Case {
    const char* name;
    uint64_t removals;
    uint64_t files;
    unsigned share;
    uint64_t count;
    bool held;
};

// A batch is held when its removals reach both the share and the count, as 1000 of 2000 does,
// while 1999 of 4000 is under half and passes. Removing every file holds a batch even in small
// sessions, but 0 of 0 does not. A limit of 0 turns its own test off.
TEST(MassRemovalLimitsTest, DecidesByShareCountAndAllFiles) {
    const Case cases[] = {
        {"no removal", 0, 2000, 50, 1000, false},
        {"no removal of an empty session", 0, 0, 50, 1000, false},
        {"below both limits", 10, 2000, 50, 1000, false},
        {"the count, under the share", 1000, 100000, 50, 1000, false},
        {"the share, under the count", 600, 1000, 50, 1000, false},
        {"exactly half and exactly the count", 1000, 2000, 50, 1000, true},
        {"one under half, over the count", 1999, 4000, 50, 1000, false},
        {"three quarters of 2000", 1500, 2000, 50, 1000, true},
        {"every file of a small session", 3, 3, 50, 1000, true},
        {"the only file", 1, 1, 50, 1000, true},
        {"all but one of a small session", 2, 3, 50, 1000, false},
        {"every file, both tests off", 5, 5, 0, 0, true},
        {"both tests off holds any removal", 1, 100, 0, 0, true},
        {"share off: the count alone", 1000, 100000, 0, 1000, true},
        {"count off: the share alone", 6, 10, 50, 0, true},
        {"count off, under the share", 4, 10, 50, 0, false},
        {"more than the records (a folder counted twice)", 2500, 2000, 50, 1000, true},
    };
    for (const Case& c : cases) {
        MassRemovalLimits limits;
        limits.share_percent = c.share;
        limits.count = c.count;
        EXPECT_EQ(IsMassRemoval(c.removals, c.files, limits), c.held) << c.name;
    }
}

TEST(MassRemovalLimitsTest, DefaultsAreHalfAndAThousand) {
    MassRemovalLimits limits;
    EXPECT_EQ(limits.share_percent, 50u);
    EXPECT_EQ(limits.count, 1000u);
}

}  // namespace
