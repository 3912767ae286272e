// The worker's look at a local item before it is replaced: two snapshots
// are equal only when nothing can have touched the item between them.
#include "worker/worker_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "support/temp_dir.h"

namespace {

using tidewell::testing::TempDir;

TEST(SnapshotTest, EqualOnlyWhenNoChangeCanHideBetweenTheLooks) {
    TempDir dir;
    const std::string path = dir.write("f", "AAAA");
    struct timespec old_times[2] = {{1650000000, 0}, {1650000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    worker_fs::Snapshot look;
    ASSERT_EQ(worker_fs::TakeSnapshot(path, look), 0);
    ASSERT_TRUE(look.exists);
    EXPECT_GE(look.taken.tv_sec, look.ctim.tv_sec);
    // As if the look came two seconds after the file's last change.
    look.taken = look.ctim;
    look.taken.tv_sec += 2;

    // Each case changes the later look (`now`), or both looks alike.
    struct Case {
        const char* name;
        void (*change)(worker_fs::Snapshot& first, worker_fs::Snapshot& now);
        bool equal;
    };
    const Case cases[] = {
        {"untouched", [](worker_fs::Snapshot&, worker_fs::Snapshot&) {}, true},
        {"another size", [](worker_fs::Snapshot&, worker_fs::Snapshot& n) { n.size += 1; }, false},
        {"another inode", [](worker_fs::Snapshot&, worker_fs::Snapshot& n) { n.ino += 1; }, false},
        {"another change time", [](worker_fs::Snapshot&, worker_fs::Snapshot& n) { n.ctim.tv_nsec ^= 1; }, false},
        {"gone", [](worker_fs::Snapshot&, worker_fs::Snapshot& n) { n.exists = false; }, false},
        // The item changed in the very tick the first look was taken: the
        // same stamps could hide a second change in that tick.
        {"changed in the tick of the first look",
         [](worker_fs::Snapshot& f, worker_fs::Snapshot& n) {
             f.ctim = f.mtim = f.taken;
             n.ctim = n.mtim = f.taken;
         },
         false},
        // Stamped well after the first look: a clock set back since, not a
        // change in its tick; the stamps tell any change apart.
        {"stamped a minute after the first look",
         [](worker_fs::Snapshot& f, worker_fs::Snapshot& n) {
             f.ctim.tv_sec = f.taken.tv_sec + 60;
             n.ctim = f.ctim;
         },
         true},
    };
    for (const Case& c : cases) {
        worker_fs::Snapshot first = look;
        worker_fs::Snapshot now = look;
        now.taken.tv_sec += 5;  // the last look, later
        c.change(first, now);
        EXPECT_EQ(first == now, c.equal) << c.name;
        EXPECT_EQ(now == first, c.equal) << c.name;
    }
}

}  // namespace
