/*
 * Tests DiskShortages, which keeps a per-session mark of the path last found short of disk space,
 * by its timestamp. Found sets the mark. Stored clears it only for the same path. Current returns
 * the path until the mark goes stale, and returns an empty string otherwise. Forget drops the
 * session.
 */
#include "session/disk_shortages.h"

#include <gtest/gtest.h>

namespace {

TEST(DiskShortagesTest, AMarkLastsUntilItsPathIsStoredOrItGoesStale) {
    const int64_t t0 = 1000;
    struct Case {
        const char* name;
        const char* stored;  // nullptr: nothing stored after the mark
        int64_t read_at;
        const char* current;
    } cases[] = {
        {"fresh", nullptr, t0 + 10, "/video.mkv"},
        {"another file stored", "/notes.txt", t0 + 10, "/video.mkv"},
        {"the file stored", "/video.mkv", t0 + 10, ""},
        {"last fresh second", nullptr, t0 + DiskShortages::kFreshSeconds, "/video.mkv"},
        {"stale", nullptr, t0 + DiskShortages::kFreshSeconds + 1, ""},
    };
    for (const Case& c : cases) {
        DiskShortages marks;
        marks.Found(4, "/video.mkv", t0);
        if (c.stored != nullptr) marks.Stored(4, c.stored);
        EXPECT_EQ(marks.Current(4, c.read_at), c.current) << c.name;
        // Marks belong to one session id, so session 5 never sees the mark set for session 4.
        EXPECT_EQ(marks.Current(5, c.read_at), "") << c.name << ": another session";
    }
}

TEST(DiskShortagesTest, ARetryRenewsTheMarkAndAForgottenSessionHasNone) {
    DiskShortages marks;
    marks.Found(4, "/video.mkv", 1000);
    // This renewal restarts freshness from its own time, so a read 60 s past the first mark's
    // limit still returns the path.
    marks.Found(4, "/video.mkv", 1000 + DiskShortages::kFreshSeconds);
    EXPECT_EQ(marks.Current(4, 1000 + DiskShortages::kFreshSeconds + 60), "/video.mkv");
    marks.Forget(4);
    EXPECT_EQ(marks.Current(4, 1000 + DiskShortages::kFreshSeconds + 60), "");
}

}  // namespace
