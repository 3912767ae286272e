// Rescan, expansion and the sub-directory rescans as the worker runs them:
// real folders against real records, the events they push taken out of the
// event manager before anything carries them out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/working_directory.h"
#include "net/error_codes.h"
#include "support/scripted_server.h"
#include "support/without_dac_override.h"
#include "two_sides.h"

namespace tidewell::testing {
namespace {

// Fixture for rescans of side A. Each test records items with Have or Record, changes the folder,
// then reads back what one rescan pushed as text lines.
class RescanTest : public TwoSidesTest {
protected:
    void SetUp() override {
        TwoSidesTest::SetUp();
        // The scripted server receives no requests here, yet SetUp connects before any test body
        // runs.
        Connect(scripted.port());  // nothing is sent; the context wants a connection
    }

    // Files and folders of A, recorded as they are.
    void Have(const std::vector<std::string>& paths) {
        for (const std::string& p : paths) {
            // A trailing slash marks a folder. It is stripped for both creating and recording, so
            // "/a/" is recorded as "/a".
            if (p.back() == '/') {
                fs::create_directories(A.Path(p.substr(0, p.size() - 1)));
            } else {
                Put(A, p, "content of " + p);
            }
        }
        // Records are written only after every item exists, so a record is never made for a path
        // that is still missing.
        for (const std::string& p : paths) Record(A, p.back() == '/' ? p.substr(0, p.size() - 1) : p);
    }

    // Runs a rescan of `path` of A and gives the events it pushed.
    std::vector<std::string> Rescan(const std::string& path, bool merge, int* result = nullptr) {
        // Queues the rescan, then RunOnce carries out one event of A at `path`. The result code
        // goes to `result` only when the caller passes a pointer.
        events.IssueRescan(A.id, path, merge);
        Outcome o = RunOnce(A, path);
        if (result) *result = o.result;
        // Describe renders events as "origin action path", and folders end with a slash, as in
        // "local modify /kind/".
        std::vector<std::string> got = Describe(TakeAll());
        // A rescan handed back comes out again: it is not something it pushed.
        got.erase(std::remove_if(got.begin(), got.end(),
                                 [](const std::string& s) { return s.find(" rescan") != std::string::npos; }),
                  got.end());
        return got;
    }

    ScriptedServer scripted;
};

TEST_F(RescanTest, EqualTreesGiveNoEvents) {
    // The names mix spaces, dots, dashes and multi-byte sequences. An unchanged tree must still
    // give nothing, in both modes and for a sub-folder rescan.
    Have({"/a/", "/a/x", "/a.txt", "/a-b", "/a b/", "/a b/c d", "/a.d/", "/a.d/.e", "/\xc3\xa9.txt", "/e\xcc\x81.txt",
          "/\xe2\x82\xac/", "/\xe2\x82\xac/-"});
    EXPECT_EQ(Rescan("/", false), std::vector<std::string>{});
    EXPECT_EQ(Rescan("/", true), std::vector<std::string>{});
    EXPECT_EQ(Rescan("/a b", false), std::vector<std::string>{});
}

TEST_F(RescanTest, AFileBesideARecordedFolderOfItsStemIsOneUpload) {
    Have({"/a/", "/a/x"});
    Put(A, "/a.txt", "new");
    // "/a.txt" shares its stem with the recorded folder "/a", yet it gives only its own upload and
    // no removal of "/a/x".
    EXPECT_EQ(Rescan("/", false), std::vector<std::string>{"local modify /a.txt"});
    EXPECT_EQ(Rescan("/", true), std::vector<std::string>{"local modify /a.txt"});
}

TEST_F(RescanTest, ChangedNewAndMissingItemsInBothModes) {
    Have({"/changed.txt", "/same.txt", "/dir/", "/dir/kept"});
    Put(A, "/changed.txt", "edited, longer than before");
    Put(A, "/new.txt", "new");
    Record(A, "/missing.txt");
    Record(A, "/dir/gone");
    Record(A, "/kind");  // a file when recorded ...
    fs::create_directories(A.Path("/kind"));  // ... a folder now
    // In normal mode, recorded items that are missing become local removals. A record whose kind
    // changed gives an upload of the folder.
    EXPECT_EQ(Rescan("/", false), (std::vector<std::string>{"local modify /changed.txt", "local modify /kind/",
                                                            "local modify /new.txt", "local remove /dir/gone",
                                                            "local remove /missing.txt"}));
    // In merge mode, the same missing records become server modifies, so they are fetched back.
    // The changed kind also gets "server modify /kind".
    EXPECT_EQ(Rescan("/", true), (std::vector<std::string>{"local modify /changed.txt", "local modify /kind/",
                                                           "local modify /new.txt", "server modify /dir/gone",
                                                           "server modify /kind", "server modify /missing.txt"}));
}

TEST_F(RescanTest, AFolderThatCannotBeListedKeepsItsRecords) {
    Have({"/locked/", "/locked/a", "/locked/sub/", "/locked/sub/b", "/open/"});
    Record(A, "/open/gone");
    // Mode 0 makes /locked unlistable, but only once the DAC override is dropped below.
    ASSERT_EQ(chmod(A.Path("/locked").c_str(), 0), 0);
    std::vector<std::string> normal, merge;
    {
        WithoutDacOverride no_override;
        if (!no_override.active()) {
            // The mode is restored before skipping, so teardown can still remove the folder.
            chmod(A.Path("/locked").c_str(), 0700);
            GTEST_SKIP() << "cannot lower CAP_DAC_OVERRIDE here";
        }
        normal = Rescan("/", false);
        merge = Rescan("/", true);
    }
    chmod(A.Path("/locked").c_str(), 0700);
    // Records under /locked and /locked/sub give no events at all. Only /open/gone is reported.
    EXPECT_EQ(normal, std::vector<std::string>{"local remove /open/gone"});
    EXPECT_EQ(merge, std::vector<std::string>{"server modify /open/gone"});
}

TEST_F(RescanTest, ASessionFolderThatIsGoneGivesNoRemovalsAndTheRescanWaits) {
    Have({"/a.txt", "/d/", "/d/b"});
    // With the session folder itself gone, no rescan may report its records as removed.
    fs::rename(A.local, A.local + ".away");
    int result = 0;
    EXPECT_EQ(Rescan("/", false, &result), std::vector<std::string>{});
    // The rescan ends with ERR_INT instead of success.
    EXPECT_EQ(result, ERR_INT);
    EXPECT_EQ(Rescan("/", true, &result), std::vector<std::string>{});
    EXPECT_EQ(Rescan("/d", false, &result), std::vector<std::string>{});
    fs::rename(A.local + ".away", A.local);
    // Once the folder is back, the same rescan succeeds with result 0 and still gives no events.
    EXPECT_EQ(Rescan("/", false, &result), std::vector<std::string>{});
    EXPECT_EQ(result, 0);
}

TEST_F(RescanTest, AFolderThatIsGoneWhileTheSessionFolderIsThereIsEmpty) {
    Have({"/gone/", "/gone/f"});
    fs::remove_all(A.Path("/gone"));
    // A sub-folder that is gone, while its session folder is there, counts as empty, so each
    // record below it is removed.
    EXPECT_EQ(Rescan("/gone", false), std::vector<std::string>{"local remove /gone/f"});
}

TEST_F(RescanTest, OnAFatSessionBitZeroOfTheTimeIsNoChange) {
    A.entry.isMSDOS = true;
    A.Update();
    Put(A, "/t.txt", "text");
    // 1700000000 and 1700000001 differ only in bit zero, so on a FAT session the first rescan sees
    // no change.
    SetMtime(A.Path("/t.txt"), 1700000000);
    Record(A, "/t.txt");
    SetMtime(A.Path("/t.txt"), 1700000001);
    EXPECT_EQ(Rescan("/", false), std::vector<std::string>{});
    SetMtime(A.Path("/t.txt"), 1700000002);
    // 1700000002 differs in bit one, so it is reported as a modification.
    EXPECT_EQ(Rescan("/", false), std::vector<std::string>{"local modify /t.txt"});
}

TEST_F(RescanTest, AnExpansionUploadsEverythingBelowButLinks) {
    Put(A, "/new/a.txt", "a");
    Put(A, "/new/sub/b.txt", "b");
    // The link is left out of the expansion. Folders are pushed before the files they hold.
    ASSERT_EQ(symlink("/etc", A.Path("/new/link").c_str()), 0);
    events.IssueExpand(A.id, "/new");
    RunOnce(A, "/new");
    EXPECT_EQ(Describe(TakeAll()),
              (std::vector<std::string>{"local modify /new/a.txt", "local modify /new/sub/", "local modify /new/sub/b.txt"}));
}

TEST_F(RescanTest, TheWorkingDirectoryIsNeverListed) {
    Have({"/a.txt"});
    // Files inside the working directory and the recycle folder must appear neither in the rescan
    // nor in the expansion.
    Put(A, std::string(kWorkingDirectoryPath) + "/scratch", "x");
    Put(A, std::string(kRecycleFolderPath) + "/ABCDEFGH", "y");
    EXPECT_EQ(Rescan("/", false), std::vector<std::string>{});
    events.IssueExpand(A.id, "/");
    RunOnce(A, "/");
    EXPECT_EQ(Describe(TakeAll()), std::vector<std::string>{"local modify /a.txt"});
}

TEST_F(RescanTest, ASubDirectoryRescanComparesOneLevelThenHandlesTheFolderAgain) {
    Have({"/sd/", "/sd/kept", "/sd/inner/"});
    Record(A, "/sd/gone");
    Put(A, "/sd/new", "n");
    Event e = LocalEvent(A, "/sd", true, Event::EV_REMOVE);
    // The removal event of /sd is flagged for a one-level sub-directory rescan. Because /sd still
    // exists, the folder's own upload follows its contents.
    e.setLocalSubDirRescanWithStat();
    events.PushLocalEvent(e);
    RunOnce(A, "/sd");
    // The folder is there, so after its contents it is uploaded again.
    EXPECT_EQ(Describe(TakeAll()),
              (std::vector<std::string>{"local modify /sd/", "local modify /sd/new", "local remove /sd/gone"}));
}

}  // namespace
}  // namespace tidewell::testing
