// The check that a local folder holds only what the database records below it.
#include "worker/subtree_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "delta/md4.h"
#include "filter/force_hash_check_list_cpp.h"
#include "store/file_event_db.h"
#include "support/temp_dir.h"
#include "support/without_dac_override.h"

namespace {

using tidewell::testing::TempDir;
using tidewell::testing::WithoutDacOverride;

// A session folder with /top, /top/sub, /top/a.txt and /top/sub/b.cfg, all
// recorded as they are on disk; "cfg" files are on the forced-hash list.
struct RecordedTree {
    // Builds the folder tree and the event database, then loads a filter whose force_hash_ext
    // lists "cfg", so b.cfg is checked by hash. Every item is recorded exactly as it is on disk.
    RecordedTree() {
        folder = dir.file("s");
        std::filesystem::create_directories(folder + "/top/sub");
        EXPECT_EQ(db.initialize(dir.file("event-db.sqlite")), 0);
        EXPECT_EQ(hash_list.Load(dir.write("force.filter", "[File]\nforce_hash_ext = \"cfg\"\n")), 0);
        Write("/top/a.txt", "alpha");
        Write("/top/sub/b.cfg", "beta");
        RecordAsOnDisk("/top");
        RecordAsOnDisk("/top/sub");
        RecordAsOnDisk("/top/a.txt");
        RecordAsOnDisk("/top/sub/b.cfg");
    }

    void Write(const std::string& path, const std::string& content) {
        dir.write("s" + path, content);
        // Access and modification times are both pinned to 1700000000, so rewriting a file with
        // bytes of the same length leaves size and time unchanged.
        struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
        utimensat(AT_FDCWD, (folder + path).c_str(), times, 0);
    }

    // Every record has syncID and maxSyncID 5. A folder carries only its type, while a file also
    // carries its size, mtime seconds and the hex MD4 of its content.
    void RecordAsOnDisk(const std::string& path) {
        struct stat st;
        ASSERT_EQ(lstat((folder + path).c_str(), &st), 0) << path;
        DBFileInfo info;
        info.isExist = 1;
        info.path = path;
        info.syncID = 5;
        info.maxSyncID = 5;
        info.fileType = S_ISDIR(st.st_mode) ? 1 : 0;
        if (!S_ISDIR(st.st_mode)) {
            info.fileSize = static_cast<uint64_t>(st.st_size);
            info.fileModTime = static_cast<uint32_t>(st.st_mtim.tv_sec);
            std::string content = TempDir::read(folder + path);
            uint8_t digest[Md4::DIGEST_SIZE];
            Md4::digest(content.data(), content.size(), digest);
            info.fileCheckSum = Md4::toHex(digest);
        }
        ASSERT_EQ(db.setEventInfo(info), 0);
    }

    // FolderFullySynced returns 1 when /top matches its records and 0 when it does not, with a
    // reason placed in `why`.
    int Check(ustring* why = nullptr) {
        SubtreeCheck check;
        check.full_path = folder + "/top";
        check.event_path = "/top";
        check.db = &db;
        check.force_hash = &hash_list;
        return FolderFullySynced(check, why);
    }

    TempDir dir;
    std::string folder;
    FileEventDB db;
    ForceHashCheckListCpp hash_list;
};

class SubtreeCheckTest : public ::testing::Test, public RecordedTree {};

// Only what is on disk and unrecorded counts, so a record whose file has since been removed still
// leaves the tree synced.
TEST_F(SubtreeCheckTest, ATreeAsRecordedIsFullySyncedEvenWithRecordsOfVanishedItems) {
    EXPECT_EQ(Check(), 1);
    Write("/top/gone.txt", "g");
    RecordAsOnDisk("/top/gone.txt");
    std::filesystem::remove(folder + "/top/gone.txt");
    EXPECT_EQ(Check(), 1);
}

TEST_F(SubtreeCheckTest, AnythingTheDatabaseDoesNotHoldMakesItNotSynced) {
    struct Case {
        const char* name;
        std::function<void(RecordedTree&)> change;
    };
    const Case cases[] = {
        {"a new file", [](RecordedTree& t) { t.Write("/top/sub/new.txt", "n"); }},
        {"a new folder", [](RecordedTree& t) { std::filesystem::create_directory(t.folder + "/top/newdir"); }},
        {"an edit of another size", [](RecordedTree& t) { t.Write("/top/a.txt", "alphabet"); }},
        {"an edit of the same size at another time",
         [](RecordedTree& t) {
             // "ALPHA" has the same 5 bytes' length as "alpha", so only the time, moved to
             // 1700000002, reveals the edit.
             t.dir.write("s/top/a.txt", "ALPHA");
             struct timespec times[2] = {{1700000002, 0}, {1700000002, 0}};
             utimensat(AT_FDCWD, (t.folder + "/top/a.txt").c_str(), times, 0);
         }},
        {"a forced-hash file edited at the same size and time", [](RecordedTree& t) { t.Write("/top/sub/b.cfg", "BETA"); }},
        {"a symbolic link", [](RecordedTree& t) { symlink("/etc", (t.folder + "/top/sub/l").c_str()); }},
        {"a FIFO", [](RecordedTree& t) { mkfifo((t.folder + "/top/p").c_str(), 0600); }},
        {"a file where a folder is recorded",
         [](RecordedTree& t) {
             std::filesystem::remove_all(t.folder + "/top/sub");
             t.Write("/top/sub", "x");
         }},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh tree because its change is not undone. The first Check proves the
        // tree was synced before the change.
        RecordedTree t;
        ASSERT_EQ(t.Check(), 1) << c.name;
        c.change(t);
        ustring why;
        EXPECT_EQ(t.Check(&why), 0) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

TEST_F(SubtreeCheckTest, AForcedHashFileWithItsRecordedContentIsSynced) {
    Write("/top/sub/b.cfg", "beta");  // the same bytes again, same size and time
    EXPECT_EQ(Check(), 1);
}

TEST_F(SubtreeCheckTest, AFolderThatCannotBeListedIsNotSynced) {
    // Mode 0 makes /top/sub unreadable, but only when the process cannot bypass permission checks;
    // otherwise the test is skipped.
    ASSERT_EQ(chmod((folder + "/top/sub").c_str(), 0), 0);
    {
        WithoutDacOverride no_override;
        if (!no_override.active()) GTEST_SKIP() << "cannot lower CAP_DAC_OVERRIDE here";
        ustring why;
        EXPECT_EQ(Check(&why), 0);
        EXPECT_NE(why.str().find("cannot be listed"), std::string::npos) << why;
    }
    // Permissions are restored after the scope so the temporary folder can be removed.
    chmod((folder + "/top/sub").c_str(), 0700);
}

// The abort flag is set before the check starts. The result -1 is neither synced (1) nor not
// synced (0).
TEST_F(SubtreeCheckTest, AnAbortIsNoVerdict) {
    SubtreeCheck check;
    check.full_path = folder + "/top";
    check.event_path = "/top";
    check.db = &db;
    int abort_flag = 1;
    check.abort_flag = &abort_flag;
    EXPECT_EQ(FolderFullySynced(check), -1);
}

}  // namespace
