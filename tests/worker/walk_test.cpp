// The directory walk and the rescan's list builder on real folders.
#include "worker/walk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "event/file_list.h"
#include "event/string_buffer.h"
#include "session/skipped_entries.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/without_dac_override.h"
#include "worker/file_list_builder.h"

namespace {

using tidewell::testing::TempDir;
using tidewell::testing::WithoutDacOverride;

// AT_SYMLINK_NOFOLLOW sets the time of a link itself rather than of its target.
void SetTime(const std::string& path, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Records every call as "<path relative to the root>" with a "+" for answers
// that descend; shared between the copies the walk makes.
struct CallRecorder {
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    size_t root_len = 0;
    bool refuse_dirs_named_skip = false;
    // The walk receives true for every entry except a folder named "skip" when refusals are on.
    bool operator()(const DIR_ENTRY& e, const ustring& path) {
        // Cutting root_len characters turns ".../root/sub/b" into "/sub/b".
        calls->push_back(path.str().substr(root_len));
        return !(refuse_dirs_named_skip && e.name == "skip");
    }
};

// Entries are read in reverse order and printed as "path[/] mtime size", with a slash marking
// folders.
std::vector<std::string> ListOf(const FileList& list) {
    std::vector<std::string> out;
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        out.push_back(it->path.str() + (it->is_dir() ? "/" : "") + " " + std::to_string(it->attr.mtime) + " " +
                      std::to_string(it->attr.size));
    return out;
}

class WalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.file("root");
        std::filesystem::create_directories(root + "/sub/deep");
        dir.write("root/a.txt", "12345");
        dir.write("root/sub/b", "xy");
        dir.write("root/sub/deep/c", "");
        SetTime(root + "/a.txt", 1700000001);
        SetTime(root + "/sub/b", 1700000002);
        SetTime(root + "/sub/deep/c", 1700000004);
        // Folder times are set after their contents exist and deepest first, because creating c
        // would otherwise move deep's mtime away from 1700000005.
        SetTime(root + "/sub/deep", 1700000005);
        SetTime(root + "/sub", 1700000007);
        // Kinds that are never listed nor followed.
        ASSERT_EQ(symlink("/", (root + "/link-to-root").c_str()), 0);
        ASSERT_EQ(symlink("sub", (root + "/link-to-sub").c_str()), 0);
        ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    }

    TempDir dir;
    std::string root;
};

TEST_F(WalkTest, BuilderListsFilesAndFoldersWithTimesAndSizesAndNothingElse) {
    StringBuffer buf;
    FileList list(buf);
    FileListBuilder builder{&list, 0, root.size(), 1};
    WalkReport report;
    ASSERT_EQ(Walk(root, builder, WALK_WITH_STAT, nullptr, &report), 0);
    EXPECT_TRUE(report.unlisted.empty());
    EXPECT_FALSE(report.root_missing);
    // Folders list with size 0. Only the three files and two folders appear; the links and the
    // FIFO do not.
    EXPECT_EQ(ListOf(list), (std::vector<std::string>{"/sub/deep/c 1700000004 0", "/sub/deep/ 1700000005 0",
                                                      "/sub/b 1700000002 2", "/sub/ 1700000007 0",
                                                      "/a.txt 1700000001 5"}));
}

// What the builder leaves out is named in the log, its path escaped, and
// counted once per path for the session however often it is walked.
TEST_F(WalkTest, BuilderNamesAndCountsWhatItSkips) {
    // The byte in this name makes it invalid UTF-8, and the log shows it escaped as "\xe9".
    dir.write("root/sub/caf\xe9.txt", "latin-1 name");
    tidewell::testing::LogCapture log("worker_debug = 5\n");
    // Counts already held for session 77 are dropped first, so only this test's skips are counted.
    SkippedEntries::getInstance().Forget(77);
    // Two passes over the same tree must leave the count at 4 (two links, the FIFO, the bad name),
    // which shows each path is counted once.
    for (int pass = 0; pass < 2; ++pass) {
        StringBuffer buf;
        FileList list(buf);
        FileListBuilder builder{&list, 0, root.size(), 1};
        builder.sess_id = 77;
        builder.event_root_len = root.size();
        ASSERT_EQ(Walk(root, builder, WALK_WITH_STAT, nullptr), 0);
        EXPECT_EQ(ListOf(list).size(), 5u) << "the same files and folders as before";
    }
    EXPECT_EQ(SkippedEntries::getInstance().Count(77), 4u);
    for (const char* line : {
             "[NOTE] ", "local list: session 77: skipped symbolic link '/link-to-root': only files and folders are synchronised",
             "local list: session 77: skipped symbolic link '/link-to-sub': only files and folders are synchronised",
             "local list: session 77: skipped FIFO '/fifo': only files and folders are synchronised",
             "local list: session 77: skipped '/sub/caf\\xe9.txt': the name is not valid UTF-8"})
        EXPECT_NE(log.text().find(line), std::string::npos) << line << "\n" << log.text();
    // Skipped entries are logged as notes, never as errors.
    EXPECT_EQ(log.count("[ERROR]"), 0u);
    SkippedEntries::getInstance().Forget(77);
    EXPECT_EQ(SkippedEntries::getInstance().Count(77), 0u);
}

TEST_F(WalkTest, FatTimesLoseBitZeroAndPlainListingsHaveNoTimes) {
    StringBuffer buf;
    FileList fat(buf), plain(buf);
    // With FAT times each odd time loses bit 0: 1700000005 becomes 1700000004, 1700000007 becomes
    // 1700000006 and 1700000001 becomes 1700000000. Even times stay as they are.
    ASSERT_EQ(Walk(root, FileListBuilder{&fat, 0, root.size(), 1}, WALK_WITH_STAT | WALK_FAT_TIMES, nullptr), 0);
    EXPECT_EQ(ListOf(fat), (std::vector<std::string>{"/sub/deep/c 1700000004 0", "/sub/deep/ 1700000004 0",
                                                     "/sub/b 1700000002 2", "/sub/ 1700000006 0",
                                                     "/a.txt 1700000000 5"}));
    // Without WALK_WITH_STAT no stat is taken, so every time and size is listed as 0.
    ASSERT_EQ(Walk(root, FileListBuilder{&plain, 0, root.size(), 1}, 0, nullptr), 0);
    EXPECT_EQ(ListOf(plain), (std::vector<std::string>{"/sub/deep/c 0 0", "/sub/deep/ 0 0", "/sub/b 0 0",
                                                       "/sub/ 0 0", "/a.txt 0 0"}));
}

TEST_F(WalkTest, PreOrderVisitsAFolderBeforeItsContentsAndHonoursARefusal) {
    std::filesystem::create_directories(root + "/skip/inner");
    CallRecorder pre;
    pre.root_len = root.size();
    pre.refuse_dirs_named_skip = true;
    ASSERT_EQ(Walk(root, pre, 0, nullptr), 0);
    const auto& calls = *pre.calls;
    // `at` returns calls.size() for a path that was never visited.
    auto at = [&](const std::string& p) { return std::find(calls.begin(), calls.end(), p) - calls.begin(); };
    EXPECT_LT(at("/sub"), at("/sub/deep"));
    EXPECT_LT(at("/sub/deep"), at("/sub/deep/c"));
    EXPECT_NE(at("/skip"), static_cast<long>(calls.size()));
    EXPECT_EQ(at("/skip/inner"), static_cast<long>(calls.size())) << "a refused folder is not entered";

    CallRecorder post;
    post.root_len = root.size();
    post.refuse_dirs_named_skip = true;  // post-order answers do not decide the descent
    ASSERT_EQ(Walk(root, post, WALK_POST_ORDER, nullptr), 0);
    const auto& pcalls = *post.calls;
    auto pat = [&](const std::string& p) { return std::find(pcalls.begin(), pcalls.end(), p) - pcalls.begin(); };
    EXPECT_GT(pat("/sub"), pat("/sub/deep"));
    EXPECT_GT(pat("/sub/deep"), pat("/sub/deep/c"));
    // In post order, "/skip/inner" is still visited even though "skip" is refused.
    EXPECT_LT(pat("/skip/inner"), pat("/skip"));
}

TEST_F(WalkTest, AbortFlagEndsTheWalk) {
    CallRecorder rec;
    int abort_flag = 1;
    // An abort set before the start returns -1 before any entry is visited.
    EXPECT_EQ(Walk(root, rec, 0, &abort_flag), -1);
    EXPECT_TRUE(rec.calls->empty());
}

TEST_F(WalkTest, AFolderThatCannotBeListedIsReportedNotEmpty) {
    std::filesystem::create_directories(root + "/locked/inside");
    dir.write("root/locked/f", "1");
    ASSERT_EQ(chmod((root + "/locked").c_str(), 0), 0);
    {
        WithoutDacOverride no_override;
        if (!no_override.active()) GTEST_SKIP() << "cannot lower CAP_DAC_OVERRIDE here";
        StringBuffer buf;
        FileList list(buf);
        WalkReport report;
        ASSERT_EQ(Walk(root, FileListBuilder{&list, 0, root.size(), 1}, WALK_WITH_STAT, nullptr, &report), 0);
        // The walk still returns 0. Only the locked folder itself is reported, and nothing inside
        // it.
        EXPECT_EQ(report.unlisted, (std::vector<ustring>{ustring(root + "/locked")}));
        EXPECT_FALSE(report.root_missing);
    }
    // Permissions are restored so the temporary folder can be cleaned up.
    chmod((root + "/locked").c_str(), 0700);
}

TEST_F(WalkTest, AMissingRootIsReportedAsMissing) {
    CallRecorder rec;
    WalkReport report;
    // A missing root is not an error: the walk returns 0, sets root_missing and visits nothing.
    EXPECT_EQ(Walk(ustring(root + "/nothing-here"), rec, 0, nullptr, &report), 0);
    EXPECT_TRUE(report.root_missing);
    EXPECT_TRUE(report.unlisted.empty());
    EXPECT_TRUE(rec.calls->empty());
}

}  // namespace
