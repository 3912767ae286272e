// The recycle bin cleaner on a real session folder and database, with an
// injected clock.
#include "worker/recycle_cleaner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/working_directory.h"
#include "session/registry.h"
#include "store/file_event_db.h"
#include "support/temp_dir.h"

namespace {

using tidewell::testing::TempDir;

// Sets or clears the immutable attribute: even root cannot remove such a
// file. False when the file system does not allow it.
bool SetImmutable(const std::string& path, bool on) {
    // Read-only access is enough for the flag ioctls, and O_NONBLOCK keeps open from waiting on a
    // FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // Only the immutable bit changes; every other flag is written back as it was read.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        // Setting the flag usually needs privilege, so failure returns false and the caller can
        // skip.
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

class RecycleCleanerTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.file("s");
        // bin is the session's recycle folder inside the session folder.
        bin = folder + kRecycleFolderPath;
        std::filesystem::create_directories(bin);
        entry.sess_id = 3;
        entry.local_path = folder;
        entry.event_db = std::make_shared<FileEventDB>();
        ASSERT_EQ(entry.event_db->initialize(dir.file("event-db.sqlite")), 0);
        // The cleaner reads the session from the registry, so LiveRecycleTime checks the
        // registry's entry rather than this fixture's copy.
        registry.Set(entry);
    }
    void TearDown() override {
        // Clears the attribute so the files can be removed after the test.
        for (const std::string& p : immutable) SetImmutable(p, false);
    }

    // A recycled file: on disk and in the table, at the database's "now".
    void RecycleFile(const std::string& name, const std::string& content = "x") {
        dir.write("s" + std::string(kRecycleFolderPath) + name, content);
        // The row is stamped with the database's current time; SetRowTime overwrites it with a
        // fixed one.
        ASSERT_EQ(entry.event_db->addFileToRecycleBin(name, content.size(), "h", ""), 0);
    }
    // A recycled folder with a file below it, both rows at time `t`.
    void RecycleFolder(const std::string& name) {
        std::filesystem::create_directories(bin + name + "/sub");
        dir.write("s" + std::string(kRecycleFolderPath) + name + "/sub/f", "f");
        // The folder and the file below it get separate rows, and the folder's size is 0.
        ASSERT_EQ(entry.event_db->addFileToRecycleBin(name, 0, "", ""), 0);
        ASSERT_EQ(entry.event_db->addFileToRecycleBin(name + "/sub/f", 1, "h", ""), 0);
    }
    void SetRowTime(const std::string& like, uint32_t t) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(dir.file("event-db.sqlite").c_str(), &raw), SQLITE_OK);
        // Matches the exact path and every path below it, so a folder's contents take the same
        // time as the folder.
        std::string sql = "UPDATE recycle_bin_table SET time = " + std::to_string(t) + " WHERE path = '" + like +
                          "' OR path LIKE '" + like + "/%';";
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    std::vector<std::string> Rows() {
        sqlite3* raw = nullptr;
        std::vector<std::string> rows;
        EXPECT_EQ(sqlite3_open(dir.file("event-db.sqlite").c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, "SELECT path FROM recycle_bin_table ORDER BY path;", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        sqlite3_close(raw);
        return rows;
    }
    uint32_t LiveRecycleTime() {
        Registry::Entry e;
        registry.Find(entry.sess_id, e);
        return e.recycle_time;
    }
    bool InBin(const std::string& name) { return std::filesystem::exists(std::filesystem::symlink_status(bin + name)); }

    // A cleaner whose clock reads `now`, serving the session as the registry holds it.
    int RotateAt(uint32_t at) {
        // Each call builds a fresh cleaner whose clock reads now and returns what Rotate returns.
        now = at;
        RecycleCleaner::Options o;
        o.registry = &registry;
        o.clock = [this] { return now.load(); };
        RecycleCleaner cleaner(o);
        // UpdateContext must succeed before Rotate is called.
        EXPECT_EQ(cleaner.UpdateContext(), 0);
        return cleaner.Rotate();
    }

    TempDir dir;
    std::string folder, bin;
    Registry registry;
    Registry::Entry entry;
    std::atomic<uint32_t> now{0};
    std::vector<std::string> immutable;
};

// A base time far above the 1800-second retention, so subtracting the retention cannot wrap.
constexpr uint32_t kT0 = 1700000000;

TEST_F(RecycleCleanerTest, NothingBeforeTheRetentionAndEverythingDueAtIt) {
    RecycleFolder("/AAAAAAAA");
    RecycleFile("/BBBBBBBB");
    RecycleFile("/CCCCCCCC");
    SetRowTime("/AAAAAAAA", kT0);
    SetRowTime("/BBBBBBBB", kT0);
    SetRowTime("/CCCCCCCC", kT0 + 600);
    // Sets the session's recycle time to the oldest row; a session without one is skipped, as the
    // next test shows.
    registry.InitRecycleTime(entry, kT0);

    // At kT0 + 1799 nothing is yet 1800 seconds old, so all four rows stay and the recycle time is
    // unchanged.
    EXPECT_EQ(RotateAt(kT0 + 1799), 0);
    EXPECT_TRUE(InBin("/AAAAAAAA/sub/f"));
    EXPECT_TRUE(InBin("/BBBBBBBB"));
    EXPECT_EQ(Rows().size(), 4u);
    EXPECT_EQ(LiveRecycleTime(), kT0);

    // At kT0 + 1800 both kT0 items are due, while C is only 1200 seconds old.
    EXPECT_EQ(RotateAt(kT0 + 1800), 0);
    EXPECT_FALSE(InBin("/AAAAAAAA"));
    EXPECT_FALSE(InBin("/BBBBBBBB"));
    EXPECT_TRUE(InBin("/CCCCCCCC"));
    EXPECT_EQ(Rows(), std::vector<std::string>{"/CCCCCCCC"});  // the row below the folder went with it
    EXPECT_EQ(LiveRecycleTime(), kT0 + 600);                    // the oldest left

    EXPECT_EQ(RotateAt(kT0 + 2400), 0);
    EXPECT_FALSE(InBin("/CCCCCCCC"));
    EXPECT_TRUE(Rows().empty());
    // With no rows left, the recycle time drops to 0, but the bin folder itself stays.
    EXPECT_EQ(LiveRecycleTime(), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(bin));
}

TEST_F(RecycleCleanerTest, ASessionWithoutRecycleTimeIsNotTouched) {
    RecycleFile("/AAAAAAAA");
    SetRowTime("/AAAAAAAA", kT0);
    // The recycle time is 0, so even 100000 seconds later nothing is removed.
    EXPECT_EQ(RotateAt(kT0 + 100000), 0);
    EXPECT_TRUE(InBin("/AAAAAAAA"));
    EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(RecycleCleanerTest, AClockBelowTheRetentionPurgesNothing) {
    RecycleFile("/AAAAAAAA");
    SetRowTime("/AAAAAAAA", 500);
    registry.InitRecycleTime(entry, 500);
    // The item is only 500 seconds old, so it must stay.
    EXPECT_EQ(RotateAt(1000), 0);  // 1000 - 1800 would wrap to "everything is old"
    EXPECT_TRUE(InBin("/AAAAAAAA"));
}

TEST_F(RecycleCleanerTest, AnUnremovableItemDoesNotStopTheOthers) {
    RecycleFolder("/AAAAAAAA");  // holds an immutable file: cannot go
    RecycleFile("/BBBBBBBB");
    RecycleFile("/CCCCCCCC");
    // A link to a file outside the bin: only the link may be removed.
    ASSERT_EQ(symlink("/etc/passwd", (bin + "/LLLLLLLL").c_str()), 0);
    ASSERT_EQ(entry.event_db->addFileToRecycleBin("/LLLLLLLL", 0, "", ""), 0);
    // A FIFO must also be removed as a plain entry, without being opened.
    ASSERT_EQ(mkfifo((bin + "/FFFFFFFF").c_str(), 0600), 0);
    ASSERT_EQ(entry.event_db->addFileToRecycleBin("/FFFFFFFF", 0, "", ""), 0);
    const std::string stuck = bin + "/AAAAAAAA/sub/f";
    // Where the attribute cannot be set, for example without privilege, the test is skipped.
    if (!SetImmutable(stuck, true)) GTEST_SKIP() << "no immutable attribute on this file system";
    immutable.push_back(stuck);
    for (const char* p : {"/AAAAAAAA", "/BBBBBBBB", "/CCCCCCCC", "/LLLLLLLL", "/FFFFFFFF"}) SetRowTime(p, kT0);
    registry.InitRecycleTime(entry, kT0);

    // -1 reports that something could not be removed, yet every other due item is gone.
    EXPECT_EQ(RotateAt(kT0 + 1800), -1);
    EXPECT_TRUE(InBin("/AAAAAAAA/sub/f"));
    EXPECT_FALSE(InBin("/BBBBBBBB"));
    EXPECT_FALSE(InBin("/CCCCCCCC"));
    EXPECT_FALSE(InBin("/LLLLLLLL"));  // the link itself, not what it names
    EXPECT_FALSE(InBin("/FFFFFFFF"));
    EXPECT_TRUE(std::filesystem::exists("/etc/passwd"));
    // Both the folder's row and its child's row stay, so the folder is tried again as a whole.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"/AAAAAAAA", "/AAAAAAAA/sub/f"}));
    // The recycle time stays at kT0 because the stuck rows remain.
    EXPECT_EQ(LiveRecycleTime(), kT0);

    // Once it can go, the next turn takes it.
    SetImmutable(stuck, false);
    // At kT0 + 1900 the folder is still due and now goes along with both rows.
    EXPECT_EQ(RotateAt(kT0 + 1900), 0);
    EXPECT_FALSE(InBin("/AAAAAAAA"));
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(LiveRecycleTime(), 0u);
}

TEST_F(RecycleCleanerTest, AnItemWithoutARowGoesAfterItsAgeToo) {
    // Left by a process that ended between the move into the bin and the
    // row: a file and a folder, in a session whose recycle time is 0.
    dir.write("s" + std::string(kRecycleFolderPath) + "/ORPHAN01", "left behind");
    std::filesystem::create_directories(bin + "/ORPHAN02/sub");
    dir.write("s" + std::string(kRecycleFolderPath) + "/ORPHAN02/sub/f", "f");
    RecycleFile("/RECORDED");  // its row decides for it
    // Items without a row are judged by the real time they were made, so the injected clock is set
    // relative to moved.
    const uint32_t moved = static_cast<uint32_t>(time(nullptr));

    EXPECT_EQ(RotateAt(moved + 60), 0);  // young: it stays
    EXPECT_TRUE(InBin("/ORPHAN01"));
    EXPECT_TRUE(InBin("/ORPHAN02/sub/f"));

    // 1801 gives one second of margin for the real clock moving between the writes and
    // time(nullptr).
    EXPECT_EQ(RotateAt(moved + 1801), 0);
    EXPECT_FALSE(InBin("/ORPHAN01"));
    EXPECT_FALSE(InBin("/ORPHAN02"));
    // RECORDED stays: with a recycle time of 0, its row keeps it even though it is as old as the
    // orphans.
    EXPECT_TRUE(InBin("/RECORDED"));
    EXPECT_EQ(Rows(), std::vector<std::string>{"/RECORDED"});
    EXPECT_TRUE(std::filesystem::is_directory(bin));
}

TEST_F(RecycleCleanerTest, RowsThatCouldLeaveTheBinAreRefused) {
    dir.write("s" + std::string(kWorkingDirectoryPath) + "/keep", "k");
    dir.write("s/keep-too", "k");
    for (const char* p : {"", "/", "/..", "..", "/a..b"})
        ASSERT_EQ(entry.event_db->addFileToRecycleBin(p, 0, "", ""), 0) << p;
    RecycleFile("/BBBBBBBB");
    for (const char* p : {"", "/", "/..", "..", "/a..b", "/BBBBBBBB"}) SetRowTime(p, kT0);
    registry.InitRecycleTime(entry, kT0);

    // -1 signals the refused rows. Nothing outside the bin and not the bin itself is removed, the
    // valid item goes, and every row is dropped.
    EXPECT_EQ(RotateAt(kT0 + 1800), -1);
    EXPECT_TRUE(std::filesystem::exists(folder + kWorkingDirectoryPath + "/keep"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/keep-too"));
    EXPECT_TRUE(std::filesystem::is_directory(bin));
    EXPECT_FALSE(InBin("/BBBBBBBB"));
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(LiveRecycleTime(), 0u);
}

TEST_F(RecycleCleanerTest, TheTaskServesSessionsInTurnAndStops) {
    // A second session, so that the walk over the registry wraps round.
    Registry::Entry other = entry;
    // A copy of the first entry with its own id, folder and database.
    other.sess_id = 9;
    other.local_path = dir.file("other");
    std::filesystem::create_directories(other.local_path.str());
    other.event_db = std::make_shared<FileEventDB>();
    ASSERT_EQ(other.event_db->initialize(dir.file("other.sqlite")), 0);
    registry.Set(other);

    RecycleFile("/AAAAAAAA");
    SetRowTime("/AAAAAAAA", kT0);
    registry.InitRecycleTime(entry, kT0);
    // now is set once, well past the retention; the cleaner's own thread reads it through the
    // clock.
    now = kT0 + 5000;
    RecycleCleaner::Options o;
    o.registry = &registry;
    o.clock = [this] { return now.load(); };
    RecycleCleaner cleaner(o);
    // Run starts the background task and returns at once; the loop below waits up to 30 seconds
    // for the item to go.
    ASSERT_EQ(cleaner.Run(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (InBin("/AAAAAAAA") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(InBin("/AAAAAAAA"));
    const auto stop_started = std::chrono::steady_clock::now();
    cleaner.Stop();
    cleaner.Join();
    // Stop followed by Join must finish within 5 seconds, so the task must not sleep through a
    // stop request.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_started, std::chrono::seconds(5));
}

}  // namespace
