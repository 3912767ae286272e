// Removals both ways against a real tidewell-server: what a server removal
// recycles, keeps or renames aside, and what a local removal sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "net/error_codes.h"
#include "protocol/server_error.h"
#include "support/scripted_server.h"
#include "support/without_dac_override.h"
#include "two_sides.h"

namespace tidewell::testing {
namespace {

class ServerRemovalTest : public TwoSidesTest {
protected:
    void SetUp() override {
        TwoSidesTest::SetUp();
        StartServer();
    }
};

TEST_F(ServerRemovalTest, AnUnchangedFileGoesToTheBinWithItsRow) {
    Put(A, "/f.txt", "content of f");
    Share(A, {{"/f.txt", false}});
    ASSERT_EQ(ReadFile(B.Path("/f.txt")), "content of f");
    const DBFileInfo before = B.Record("/f.txt");
    ASSERT_GT(before.syncID, 0u);

    fs::remove(A.Path("/f.txt"));
    events.PushLocalEvent(LocalEvent(A, "/f.txt", false, Event::EV_REMOVE));
    ASSERT_TRUE(Run());
    EXPECT_EQ(ServerTree().count("/f.txt"), 0u);
    PullInto(B);

    EXPECT_FALSE(fs::exists(B.Path("/f.txt")));
    EXPECT_EQ(B.Record("/f.txt").syncID, 0u);
    const std::vector<std::string> bin = Names(Bin(B));
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_EQ(ReadFile(Bin(B) + "/" + bin[0]), "content of f");
    EXPECT_EQ(RecycleRows(B), std::vector<std::string>{"/" + bin[0] + " 12 " + before.fileCheckSum.str()});
    Registry::Entry live;
    Registry::getInstance().Find(B.id, live);
    EXPECT_GT(live.recycle_time, 0u);
}

TEST_F(ServerRemovalTest, AReadOnlyFileIsReplacedAndRecycledWithoutWritePermission) {
    // The daemon may not write a read-only file, and needs not: a new
    // version and the recycle bin reach it by renames in its folder.
    Put(A, "/ro.txt", "first");
    Share(A, {{"/ro.txt", false}});
    ASSERT_EQ(chmod(B.Path("/ro.txt").c_str(), 0444), 0);
    auto mode_of = [](const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };

    Put(A, "/ro.txt", "second version");
    events.PushLocalEvent(LocalEvent(A, "/ro.txt"));
    ASSERT_TRUE(Run());
    {
        WithoutDacOverride unprivileged;
        if (!unprivileged.active()) GTEST_SKIP() << "cannot drop CAP_DAC_OVERRIDE: permissions would not apply";
        SyncOf(B) = Pull(B, SyncOf(B));
        ASSERT_TRUE(Run());
    }
    EXPECT_EQ(ReadFile(B.Path("/ro.txt")), "second version");
    EXPECT_EQ(mode_of(B.Path("/ro.txt")), 0444u);  // still read-only
    EXPECT_EQ(B.Record("/ro.txt").fileCheckSum, Md4Hex("second version"));

    fs::remove(A.Path("/ro.txt"));
    events.PushLocalEvent(LocalEvent(A, "/ro.txt", false, Event::EV_REMOVE));
    ASSERT_TRUE(Run());
    {
        WithoutDacOverride unprivileged;
        SyncOf(B) = Pull(B, SyncOf(B));
        ASSERT_TRUE(Run());
    }
    EXPECT_FALSE(fs::exists(B.Path("/ro.txt")));
    // Both versions are in the bin, read-only as they were: the first one
    // replaced by the download, the second one removed by the server.
    std::map<std::string, mode_t> bin;
    for (const std::string& name : Names(Bin(B)))
        bin[ReadFile(Bin(B) + "/" + name)] = mode_of(Bin(B) + "/" + name);
    EXPECT_EQ(bin, (std::map<std::string, mode_t>{{"first", 0444u}, {"second version", 0444u}}));
    EXPECT_EQ(RecycleRows(B).size(), 2u);
}

TEST_F(ServerRemovalTest, AFileMadeInAFolderWhileItIsRecycledStays) {
    Put(A, "/d/a.txt", "a");
    Share(A, {{"/d", true}, {"/d/a.txt", false}});
    fs::remove_all(A.Path("/d"));
    events.PushLocalEvent(LocalEvent(A, "/d", true, Event::EV_REMOVE));
    ASSERT_TRUE(Run());

    // B's user saves a file into the folder after the worker found it
    // fully synced, just before it moves into the bin.
    Worker::Options o = Options();
    bool made = false;
    o.checkpoint = [&](const char* point) {
        if (!made && std::string(point) == "recycling") {
            made = true;
            WriteFile(B.Path("/d/new.txt"), "saved just now");
        }
    };
    TestWorker& w = MakeWorker(o);
    w.stand_ins = false;
    SyncOf(B) = Pull(B, SyncOf(B));
    ASSERT_TRUE(Settle(w));
    ASSERT_TRUE(made);

    EXPECT_EQ(ReadFile(B.Path("/d/new.txt")), "saved just now");
    EXPECT_FALSE(fs::exists(B.Path("/d/a.txt")));  // the recorded file went on its own
    const std::vector<std::string> bin = Names(Bin(B));
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_EQ(ReadFile(Bin(B) + "/" + bin[0]), "a");
    EXPECT_EQ(RecycleRows(B).size(), 1u);
    EXPECT_EQ(B.Record("/d/a.txt").syncID, 0u);
}

TEST_F(ServerRemovalTest, ALocallyEditedFileIsKeptAsAConflictCopyAndUploaded) {
    Put(A, "/f.txt", "original");
    Share(A, {{"/f.txt", false}});
    Put(B, "/f.txt", "edited on B");  // not uploaded yet

    fs::remove(A.Path("/f.txt"));
    events.PushLocalEvent(LocalEvent(A, "/f.txt", false, Event::EV_REMOVE));
    ASSERT_TRUE(Run());
    PullInto(B);

    EXPECT_FALSE(fs::exists(B.Path("/f.txt")));
    EXPECT_EQ(B.Record("/f.txt").syncID, 0u);
    EXPECT_TRUE(Names(Bin(B)).empty());
    const std::string copy = ConflictName(B.local, "f");
    ASSERT_FALSE(copy.empty()) << ::testing::PrintToString(Names(B.local));
    EXPECT_EQ(ReadFile(B.Path("/" + copy)), "edited on B");

    // The copy is a new local entry: uploaded, and fetched by A.
    events.PushLocalEvent(LocalEvent(B, "/" + copy));
    ASSERT_TRUE(Run());
    PullInto(A);
    EXPECT_EQ(ReadFile(A.Path("/" + copy)), "edited on B");
    EXPECT_EQ(ServerTree().count("/" + copy), 1u);
}

TEST_F(ServerRemovalTest, ALocalChangeThatIsNoneDoesNotSwallowTheRemoval) {
    // The detector reports B's file (say, the echo of the worker's own
    // download) while the server's removal of it is pending, before or
    // after the removal arrives: the change wins the merge, finds nothing
    // to upload, and the removal is carried out all the same.
    for (bool removal_first : {true, false}) {
        SCOPED_TRACE(removal_first ? "removal first" : "change first");
        const std::string path = removal_first ? "/first.txt" : "/second.txt";
        Put(A, path, "content of " + path);
        Share(A, {{path, false}});
        ASSERT_EQ(ReadFile(B.Path(path)), "content of " + path);

        fs::remove(A.Path(path));
        events.PushLocalEvent(LocalEvent(A, path, false, Event::EV_REMOVE));
        ASSERT_TRUE(Run());
        ASSERT_EQ(ServerTree().count(path), 0u);

        if (!removal_first) events.PushLocalEvent(LocalEvent(B, path));
        SyncOf(B) = Pull(B, SyncOf(B));
        if (removal_first) events.PushLocalEvent(LocalEvent(B, path));
        ASSERT_TRUE(Run());

        EXPECT_FALSE(fs::exists(B.Path(path)));
        EXPECT_EQ(B.Record(path).syncID, 0u);
        EXPECT_EQ(ServerTree().count(path), 0u);
    }
    EXPECT_EQ(Names(Bin(B)).size(), 2u);
}

TEST_F(ServerRemovalTest, ALocalEditThatHeldAgainstTheRemovalIsUploadedAgain) {
    Put(A, "/f.txt", "original");
    Share(A, {{"/f.txt", false}});
    fs::remove(A.Path("/f.txt"));
    events.PushLocalEvent(LocalEvent(A, "/f.txt", false, Event::EV_REMOVE));
    ASSERT_TRUE(Run());

    Put(B, "/f.txt", "edited on B");
    events.PushLocalEvent(LocalEvent(B, "/f.txt"));
    SyncOf(B) = Pull(B, SyncOf(B));
    ASSERT_TRUE(Run());
    EXPECT_EQ(ReadFile(B.Path("/f.txt")), "edited on B");
    ASSERT_EQ(ServerTree().count("/f.txt"), 1u);
    PullInto(A);
    EXPECT_EQ(ReadFile(A.Path("/f.txt")), "edited on B");
}

TEST_F(ServerRemovalTest, AFolderWithUnsyncedContentLosesOnlyItsUnchangedRecordedChildren) {
    B.entry.black_list = std::make_shared<BlackList2>();
    ASSERT_EQ(B.entry.black_list->Load(dir.write("black-b.filter", "[File]\nblack_ext = \"tmp\"\n")), 0);
    B.Update();
    Put(A, "/d/synced.txt", "synced");
    Put(A, "/d/edited.txt", "before edit");
    Put(A, "/d/sub/deep.txt", "deep");
    Share(A, {{"/d", true}, {"/d/synced.txt", false}, {"/d/edited.txt", false}, {"/d/sub", true},
              {"/d/sub/deep.txt", false}});
    ASSERT_EQ(ReadFile(B.Path("/d/sub/deep.txt")), "deep");

    Put(B, "/d/edited.txt", "edited on B, never sent");
    Put(B, "/d/new.txt", "new on B, never sent");
    Put(B, "/d/scratch.tmp", "filtered on B");

    fs::remove_all(A.Path("/d"));
    events.PushLocalEvent(LocalEvent(A, "/d", true, Event::EV_REMOVE));
    ASSERT_TRUE(Run());
    ASSERT_EQ(ServerTree().count("/d"), 0u);
    PullInto(B);

    // Nothing B had that the server lacked is gone.
    EXPECT_EQ(ReadFile(B.Path("/d/new.txt")), "new on B, never sent");
    EXPECT_EQ(ReadFile(B.Path("/d/scratch.tmp")), "filtered on B");
    EXPECT_EQ(ConflictCopies(B.Path("/d"), "edited"), std::vector<std::string>{"edited on B, never sent"});
    // The unchanged recorded children went to the bin, with their rows.
    EXPECT_FALSE(fs::exists(B.Path("/d/synced.txt")));
    EXPECT_FALSE(fs::exists(B.Path("/d/sub")));
    std::vector<std::string> recycled;
    for (const std::string& n : Names(Bin(B))) {
        if (fs::is_directory(Bin(B) + "/" + n)) {
            recycled.push_back("dir:" + ReadFile(Bin(B) + "/" + n + "/deep.txt"));
        } else {
            recycled.push_back(ReadFile(Bin(B) + "/" + n));
        }
    }
    std::sort(recycled.begin(), recycled.end());
    EXPECT_EQ(recycled, (std::vector<std::string>{"dir:deep", "synced"}));
    EXPECT_EQ(RecycleRows(B).size(), 3u);  // synced.txt, the folder sub and the file below it
    EXPECT_EQ(B.Record("/d/synced.txt").syncID, 0u);
    EXPECT_EQ(B.Record("/d/sub/deep.txt").syncID, 0u);
    EXPECT_EQ(B.Record("/d/edited.txt").syncID, 0u);
}

TEST_F(ServerRemovalTest, TheMaxIdRuleRemovesOnlyChildrenAtOrBelowTheBound) {
    // Records as a sync would leave them: /m synced at 9, /m/old.txt at 5,
    // /m/new.txt at 9.
    Put(B, "/m/old.txt", "old");
    Put(B, "/m/new.txt", "new");
    Record(B, "/m", 3);
    Record(B, "/m/old.txt", 5);
    Record(B, "/m/new.txt", 9);
    Event removal = ServerEvent(B, "/m", 7, true);
    removal.m_type = Event::EV_REMOVE;
    removal.setServerEvent();
    events.PushServerEvent(removal);
    EXPECT_EQ(RunOnce(B, "/m").result, 0);

    EXPECT_TRUE(fs::exists(B.Path("/m/old.txt")));  // not yet: it got an event of its own
    EXPECT_EQ(Describe(TakeAll()), std::vector<std::string>{"server remove /m/old.txt"});
    EXPECT_TRUE(fs::exists(B.Path("/m")));
    EXPECT_EQ(B.Record("/m").syncID, 3u);
}

TEST_F(ServerRemovalTest, ALinkWhereAFileIsRecordedStaysAndOnlyTheRecordGoes) {
    Put(A, "/l", "file");
    Share(A, {{"/l", false}});
    fs::remove(B.Path("/l"));
    ASSERT_EQ(symlink("/etc/hostname", B.Path("/l").c_str()), 0);
    fs::remove(A.Path("/l"));
    events.PushLocalEvent(LocalEvent(A, "/l", false, Event::EV_REMOVE));
    ASSERT_TRUE(Run());
    PullInto(B);
    EXPECT_TRUE(fs::is_symlink(B.Path("/l")));
    EXPECT_EQ(B.Record("/l").syncID, 0u);
    EXPECT_TRUE(Names(Bin(B)).empty());
}

TEST_F(ServerRemovalTest, AFailedRowMovesTheItemBackAndTheBinIsMadeWhenMissing) {
    Put(A, "/g.txt", "g");
    Share(A, {{"/g.txt", false}});
    fs::remove_all(B.WorkingDirectory());
    fs::remove(A.Path("/g.txt"));
    events.PushLocalEvent(LocalEvent(A, "/g.txt", false, Event::EV_REMOVE));
    ASSERT_TRUE(Run());
    b_sync = Pull(B, b_sync);  // the removal is pending on B

    // Another writer holds B's database: the row cannot be written.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((B.config + "/db/event-db.sqlite").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(RunOnce(B, "/g.txt").result, ERR_SYS);
    EXPECT_EQ(ReadFile(B.Path("/g.txt")), "g");  // back in place
    EXPECT_GT(B.Record("/g.txt").syncID, 0u);     // and still recorded
    EXPECT_TRUE(Names(Bin(B)).empty());
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    ASSERT_TRUE(Run());
    EXPECT_FALSE(fs::exists(B.Path("/g.txt")));
    ASSERT_EQ(Names(Bin(B)).size(), 1u);
    EXPECT_EQ(ReadFile(Bin(B) + "/" + Names(Bin(B))[0]), "g");
    EXPECT_EQ(RecycleRows(B).size(), 1u);
    EXPECT_EQ(B.Record("/g.txt").syncID, 0u);
}

// Local removals, answered by a scripted server where the answer matters.
class LocalRemovalTest : public TwoSidesTest {
protected:
    Outcome RemoveOn(Side& side, const std::string& path, bool is_dir = false) {
        events.PushLocalEvent(LocalEvent(side, path, is_dir, Event::EV_REMOVE));
        return RunOnce(side, path);
    }
    ScriptedServer scripted;
};

TEST_F(LocalRemovalTest, WithoutARecordNothingIsSent) {
    Connect(scripted.port());
    Outcome o = RemoveOn(A, "/never-synced.txt");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(scripted.CountAction("remove"), 0u);
}

TEST_F(LocalRemovalTest, AReadOnlySessionSendsNothingAndKeepsTheRecord) {
    Connect(scripted.port());
    Record(A, "/ro.txt", 4);
    A.entry.read_only = true;
    A.Update();
    Outcome o = RemoveOn(A, "/ro.txt");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(scripted.CountAction("remove"), 0u);
    EXPECT_EQ(A.Record("/ro.txt").syncID, 4u);
}

TEST_F(LocalRemovalTest, AnItemThatExistsAgainIsNotRemoved) {
    Connect(scripted.port());
    WriteFile(A.Path("/back.txt"), "x");
    Record(A, "/back.txt", 4);
    EXPECT_EQ(RemoveOn(A, "/back.txt").result, 0);
    EXPECT_EQ(A.Record("/back.txt").syncID, 4u);
    // A folder made again: its children that are gone are removed one by one.
    Put(A, "/dir/kept.txt", "k");  // written well before it was recorded
    Record(A, "/dir", 2);
    Record(A, "/dir/kept.txt", 2);
    Record(A, "/dir/gone.txt", 2);
    EXPECT_EQ(RemoveOn(A, "/dir", true).result, 0);
    EXPECT_EQ(scripted.CountAction("remove"), 0u);
    EXPECT_EQ(Describe(TakeAll()), std::vector<std::string>{"local remove /dir/gone.txt"});
}

TEST_F(LocalRemovalTest, TheServersAnswersDecideTheRecord) {
    Connect(scripted.port());
    auto refusal = [](uint64_t code) {
        PObject answer;
        answer["alive"] = uint64_t{300};
        answer["error"]["code"] = code;
        return Reply{Answer(answer)};
    };
    struct Case {
        const char* name;
        bool is_dir;
        uint64_t code;  // 0: success
        bool record_kept;
        bool rescan;
        int result;
    };
    const Case cases[] = {
        {"removed", false, 0, false, false, 0},
        {"the server never had it", false, SPROTO_ERR_REMOVE_NOFILE, false, false, 0},
        {"a file changed on the server: its new version comes as new", false, SPROTO_ERR_REMOVE_MODIFIED, false,
         false, 0},
        {"a folder changed on the server: rescanned, record kept", true, SPROTO_ERR_REMOVE_MODIFIED, true, true, 0},
        {"a refusal without a translation is handed back", false, SPROTO_ERR_REMOVE, true, false, ERR_INT},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = "/item" + std::to_string(++n);
        Record(A, path, 7, c.is_dir);
        scripted.Script("remove", c.code ? refusal(c.code) : Reply{Answer([] {
                                                                PObject ok;
                                                                ok["alive"] = uint64_t{300};
                                                                return ok;
                                                            }())});
        Outcome o = RemoveOn(A, path, c.is_dir);
        EXPECT_EQ(o.result, c.result) << c.name;
        EXPECT_EQ(A.Record(path).syncID != 0, c.record_kept) << c.name;
        std::vector<Event> left = TakeAll();
        bool rescan = std::any_of(left.begin(), left.end(), [&](const Event& e) { return e.isRescan(); });
        EXPECT_EQ(rescan, c.rescan) << c.name;
        worker->context.clear();  // a handed-back event is not retried here
    }
    // Each request named the recorded version.
    std::vector<ReceivedRequest> sent = scripted.requests();
    size_t removes = 0;
    for (const ReceivedRequest& r : sent) {
        if (r.request["action"].asString() != "remove") continue;
        ++removes;
        EXPECT_EQ(r.cmd, 15);
        EXPECT_EQ(r.request["sync_id"].asUInt64(), 7u);
        EXPECT_EQ(r.request["max_id"].asUInt64(), 7u);
        EXPECT_EQ(r.request["path"].asString().str().rfind("/item", 0), 0u);
    }
    EXPECT_EQ(removes, 5u);
}

TEST_F(LocalRemovalTest, NothingIsSentWhileTheSessionFolderIsMissing) {
    Connect(scripted.port());
    Record(A, "/x.txt", 4);
    fs::rename(A.local, A.local + ".away");
    EXPECT_EQ(RemoveOn(A, "/x.txt").result, ERR_INT);
    EXPECT_EQ(scripted.CountAction("remove"), 0u);
    EXPECT_EQ(A.Record("/x.txt").syncID, 4u);
    fs::rename(A.local + ".away", A.local);
}

// The worker's own uses of the bin and the working directory.
struct BinWorker : TestWorker {
    using TestWorker::TestWorker;
    using Worker::moveFileToRecycleBin;
    using Worker::RemoveDirectoryW;
};

TEST_F(LocalRemovalTest, AKeptDownloadIsInTheBinOnlyWithItsRowAndAFolderTreeGoesAtOnce) {
    Connect(scripted.port());
    BinWorker w(Options());
    w.SetState(Task::RUN);
    w.stand_ins = false;
    w.context.current_event = LocalEvent(A, "/x.txt");
    ASSERT_EQ(w.UpdateContext(), 0);

    WriteFile(A.WorkingDirectory() + "/received", "body");
    ASSERT_EQ(w.moveFileToRecycleBin(A.WorkingDirectory() + "/received", 4, "hash4", ""), 0);
    const std::vector<std::string> bin = Names(Bin(A));
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_EQ(ReadFile(Bin(A) + "/" + bin[0]), "body");
    EXPECT_EQ(RecycleRows(A), std::vector<std::string>{"/" + bin[0] + " 4 hash4"});
    Registry::Entry live;
    Registry::getInstance().Find(A.id, live);
    EXPECT_GT(live.recycle_time, 0u);  // so that the cleaner purges it in time

    // A row that cannot be written: the moved copy does not stay unrecorded.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((A.config + "/db/event-db.sqlite").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    WriteFile(A.WorkingDirectory() + "/received2", "b2");
    EXPECT_EQ(w.moveFileToRecycleBin(A.WorkingDirectory() + "/received2", 2, "hash2", ""), -1);
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(Names(Bin(A)), bin);
    EXPECT_FALSE(fs::exists(A.WorkingDirectory() + "/received2"));

    // A folder tree leaves its place at once and is removed whole.
    Put(A, "/tree/a/b", "x");
    Put(A, "/tree/c", "y");
    EXPECT_EQ(w.RemoveDirectoryW(ustring(A.Path("/tree"))), 0);
    EXPECT_FALSE(fs::exists(A.Path("/tree")));
    EXPECT_EQ(Names(A.WorkingDirectory()), std::vector<std::string>{"#CorvRecycle"});
    // Nothing outside the session folder is touched.
    EXPECT_EQ(w.RemoveDirectoryW(ustring(dir.file("elsewhere"))), -1);
}

// A folder removed here while the other side added to it on the server.
class FolderRemovalRaceTest : public TwoSidesTest {
protected:
    void SetUp() override {
        TwoSidesTest::SetUp();
        StartServer();
    }
};

TEST_F(FolderRemovalRaceTest, ARemovalRefusedAsModifiedKeepsTheRecordAndRescans) {
    Put(A, "/shared/a.txt", "a");
    Share(A, {{"/shared", true}, {"/shared/a.txt", false}});
    Put(B, "/shared/b.txt", "b from B");
    events.PushLocalEvent(LocalEvent(B, "/shared/b.txt"));
    ASSERT_TRUE(Run());  // on the server now; A has not pulled it

    fs::remove_all(A.Path("/shared"));
    events.PushLocalEvent(LocalEvent(A, "/shared/a.txt", false, Event::EV_REMOVE));
    events.PushLocalEvent(LocalEvent(A, "/shared", true, Event::EV_REMOVE));
    ASSERT_TRUE(Run());
    EXPECT_EQ(ServerTree().count("/shared/b.txt"), 1u);  // B's file survives
    EXPECT_GT(A.Record("/shared").syncID, 0u);

    // A's next pull brings B's file (and the folder) back.
    PullInto(A);
    EXPECT_EQ(ReadFile(A.Path("/shared/b.txt")), "b from B");
}

}  // namespace
}  // namespace tidewell::testing
