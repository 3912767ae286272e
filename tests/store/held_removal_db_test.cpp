/*
 * Tests the held_removal_db functions, which take a database file path rather than an open object,
 * against event databases built with FileEventDB in a temporary directory. Held removals are kept
 * per direction and replaced by path. The listing returns "/a" before "/b" although "/b" was added
 * first. They can be counted across two directions at once and are cleared one direction at a
 * time. The file-counting functions read the records FileEventDB writes and count a path as under
 * a folder only when it continues with "/". A missing database gives -1.
 */
#include "store/held_removal_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store/db_file_info.h"
#include "store/file_event_db.h"
#include "support/temp_dir.h"

using tidewell::testing::TempDir;

namespace {

// Builds a record with sync ids fixed at 1. Only type 0 gets a 32-character checksum, and every
// record here uses type 0.
DBFileInfo record(const std::string& path, int type) {
    DBFileInfo info;
    info.path = path;
    info.fileType = type;
    info.syncID = 1;
    info.maxSyncID = 1;
    info.fileCheckSum = type == 0 ? "0123456789abcdef0123456789abcdef" : "";
    return info;
}

// max_id is always sync_id + 1, so held("/a", true, 5) lists back with max_id 6.
HeldRemoval held(const std::string& path, bool is_dir, uint64_t sync_id) {
    HeldRemoval r;
    r.path = path;
    r.is_dir = is_dir;
    r.sync_id = sync_id;
    r.max_id = sync_id + 1;
    return r;
}

TEST(HeldRemovalDBTest, HeldRemovalsOutliveTheConnectionAndClearByDirection) {
    TempDir dir;
    const ustring db = dir.file("event.sqlite");
    {
        // A database made before the table existed: opened by the event
        // database alone, it reads as nothing held.
        FileEventDB events;
        ASSERT_EQ(events.initialize(db), 0);
        // A database without the held-removal table counts 0 rather than failing.
        EXPECT_EQ(held_removal_db::Count(db, held_removal_db::kServer), 0);
    }
    ASSERT_EQ(held_removal_db::Add(db, held_removal_db::kServer, {held("/b", false, 7), held("/a", true, 5)}), 0);
    ASSERT_EQ(held_removal_db::Add(db, held_removal_db::kLocal, {held("/c", false, 0)}), 0);
    // The same path again replaces its row.
    ASSERT_EQ(held_removal_db::Add(db, held_removal_db::kServer, {held("/b", false, 9)}), 0);

    std::vector<HeldRemoval> out;
    ASSERT_EQ(held_removal_db::List(db, held_removal_db::kServer, out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].path, ustring("/a"));
    EXPECT_TRUE(out[0].is_dir);
    EXPECT_EQ(out[0].sync_id, 5u);
    EXPECT_EQ(out[0].max_id, 6u);
    EXPECT_EQ(out[1].path, ustring("/b"));
    EXPECT_EQ(out[1].sync_id, 9u);
    // Two directions counted in one look; a direction with none adds none.
    EXPECT_EQ(held_removal_db::Count(db, held_removal_db::kServer, held_removal_db::kLocal), 3);
    // kStaged has no rows, so the total is just kServer's 2.
    EXPECT_EQ(held_removal_db::Count(db, held_removal_db::kStaged, held_removal_db::kServer), 2);

    ASSERT_EQ(held_removal_db::Clear(db, held_removal_db::kServer), 0);
    EXPECT_EQ(held_removal_db::Count(db, held_removal_db::kServer), 0);
    EXPECT_EQ(held_removal_db::Count(db, held_removal_db::kLocal), 1);
}

TEST(HeldRemovalDBTest, CountsRecordedFilesNotFolders) {
    TempDir dir;
    const ustring db = dir.file("event.sqlite");
    FileEventDB events;
    ASSERT_EQ(events.initialize(db), 0);
    for (const char* path : {"/d/x", "/d/y", "/d/sub/z", "/d0", "/e"}) ASSERT_EQ(events.setEventInfo(record(path, 0)), 0);

    // All five records count.
    EXPECT_EQ(held_removal_db::CountFiles(db), 5);
    // "/d0" sorts right after "/d/..." but is not below "/d".
    EXPECT_EQ(held_removal_db::CountFilesUnder(db, "/d"), 3);
    EXPECT_EQ(held_removal_db::CountFilesUnder(db, "/d/sub"), 1);
    EXPECT_EQ(held_removal_db::CountFilesUnder(db, "/e"), 1);
    EXPECT_EQ(held_removal_db::CountFilesUnder(db, "/none"), 0);
}

// A removed folder often comes with removals of what it held: its files
// count once, or the removal of two trees out of three reads as every file.
TEST(HeldRemovalDBTest, FilesTakenCountsAFoldersFilesOnce) {
    TempDir dir;
    const ustring db = dir.file("event.sqlite");
    FileEventDB events;
    ASSERT_EQ(events.initialize(db), 0);
    for (const char* path : {"/d/x", "/d/sub/z", "/d0", "/e"}) ASSERT_EQ(events.setEventInfo(record(path, 0)), 0);
    auto removal = [](const char* path, bool is_dir) {
        HeldRemoval r;
        r.path = path;
        r.is_dir = is_dir;
        return r;
    };
    struct Case {
        const char* name;
        std::vector<HeldRemoval> removals;
        uint64_t files;
    } cases[] = {
        {"files", {removal("/d/x", false), removal("/e", false)}, 2},
        {"a folder", {removal("/d", true)}, 2},
        {"a folder and what it held", {removal("/d/x", false), removal("/d/sub/z", false), removal("/d/sub", true),
                                        removal("/d", true)}, 2},
        // "/d0" only begins like "/d".
        {"a name that begins like the folder", {removal("/d", true), removal("/d0", false)}, 3},
    };
    // "a folder and what it held" gives 2, not 4, because "/d/x" and "/d/sub/z" are already inside
    // "/d". The last case gives 2 under "/d" plus 1 for "/d0", so 3.
    for (const Case& c : cases) EXPECT_EQ(held_removal_db::FilesTaken(db, c.removals), c.files) << c.name;
}

TEST(HeldRemovalDBTest, AMissingDatabaseFails) {
    TempDir dir;
    const ustring db = dir.file("absent/event.sqlite");
    // The parent directory is absent, so both counting and adding return -1.
    EXPECT_EQ(held_removal_db::Count(db, held_removal_db::kServer), -1);
    EXPECT_EQ(held_removal_db::Add(db, held_removal_db::kServer, {held("/a", false, 1)}), -1);
}

}  // namespace
