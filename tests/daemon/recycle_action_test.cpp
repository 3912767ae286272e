// "list_recycled" and "restore_recycled" through the control socket of a
// daemon in this process, on items put into the sessions' recycle folders
// the way the worker leaves them (the item under a fresh name, its rows).
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/working_directory.h"
#include "session/registry.h"
#include "store/file_event_db.h"
#include "support/control_daemon.h"
#include "support/scripted_server.h"
#include "support/server_views.h"
#include "sync/event_manager.h"

namespace tidewell::testing {
namespace {

namespace fs = std::filesystem;

// Truncates or creates the file in binary mode. The temporary stream closes at the end of the
// statement, so the content is on disk when the function returns.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

class RecycleActionTest : public ::testing::Test {
protected:
    // Every test starts with connection 1 linked and sessions 5 and 6, each with its own folder
    // under `root`.
    void SetUp() override {
        views.Attach(server);
        daemon = std::make_unique<ControlDaemon>(TestTaskFactory(&workers));
        ASSERT_EQ(daemon->Action("link"), AckOnly());
        ASSERT_EQ(daemon->Request(ConnectionRequest(1, server.port())), AckOnly());
        ASSERT_EQ(daemon->Request(SessionRequest(5, s5)), AckOnly());
        ASSERT_EQ(daemon->Request(SessionRequest(6, s6)), AckOnly());
    }
    // Registry::Find returns 1 when the session exists. Any other result is recorded as a failure,
    // and the caller receives the default-constructed entry.
    static Registry::Entry Entry(uint64_t id) {
        Registry::Entry e;
        EXPECT_EQ(Registry::getInstance().Find(id, e), 1) << "session " << id;
        return e;
    }
    // Names passed in begin with "/", so they are appended directly to the bin path.
    static std::string Bin(const SessionDirs& dirs) { return dirs.folder + kRecycleFolderPath; }
    // A file recycled from `origin` as `name`, with its row.
    void RecycleFile(uint64_t id, const SessionDirs& dirs, const std::string& name, const std::string& origin,
                     const std::string& content) {
        // Mimics what the worker leaves behind: the content under `name` inside the bin, plus a
        // row whose size is the content's length and whose origin is `origin`. An empty origin
        // stands for a row from an older database.
        fs::create_directories(Bin(dirs));
        WriteFile(Bin(dirs) + name, content);
        ASSERT_EQ(Entry(id).event_db->addFileToRecycleBin(name, content.size(), "h", "", origin), 0);
    }
    PObject List(uint64_t id = 0) {
        PObject msg = Msg({{"action", "list_recycled"}});
        // With id 0, no session_id is sent, so the daemon answers for every session, or searches
        // all of them for a restore.
        if (id != 0) msg["session_id"] = id;
        return daemon->Request(msg);
    }
    PObject Restore(const std::string& path, uint64_t id = 0) {
        PObject msg = Msg({{"action", "restore_recycled"}, {"path", ustring(path)}});
        if (id != 0) msg["session_id"] = id;
        return daemon->Request(msg);
    }
    // Builds one list entry the way the reply shapes it. `time` is a fixed placeholder, because
    // the real recycle time is overwritten by WithTime before comparing.
    static PObject Item(uint64_t id, const char* path, const char* name, bool is_dir, uint64_t size, uint64_t files,
                        uint64_t time) {
        PObject item;
        item["session_id"] = id;
        item["path"] = path;
        item["name"] = name;
        item["time"] = time;
        item["is_dir"] = uint64_t{is_dir ? 1u : 0u};
        item["size"] = size;
        item["files"] = files;
        return item;
    }
    // The reply's list with each item's time replaced by `time`, when set.
    static PObject WithTime(PObject reply, uint64_t time) {
        // Overwrites every item's time so the rest of the reply can be compared exactly.
        for (PObject& item : reply["recycled_list"].asArray()) item["time"] = time;
        return reply;
    }

    FakeWorker::Control workers;
    ScriptedServer server;
    ServerViews views;
    TempDir root;
    // s5 and s6 are declared after `root`, so it is already constructed when they are built from
    // it.
    SessionDirs s5{root, "s5"};
    SessionDirs s6{root, "s6"};
    std::unique_ptr<ControlDaemon> daemon;
};

TEST_F(RecycleActionTest, ListShowsTheItemsByTheirPathsPerSessionOrAll) {
    PObject empty = AckOnly();
    // asArray on the absent member creates the empty list the reply is compared with.
    empty["recycled_list"].asArray();
    EXPECT_EQ(List(), empty) << "empty bins answer an empty list";

    RecycleFile(5, s5, "/AAAAAAAA", "/docs/report.txt", "12345");
    // A folder with two recorded files, recycled later.
    fs::create_directories(Bin(s5) + "/BBBBBBBB/sub");
    WriteFile(Bin(s5) + "/BBBBBBBB/a.txt", "aa");
    WriteFile(Bin(s5) + "/BBBBBBBB/sub/b.txt", "bbb");
    Registry::Entry e5 = Entry(5);
    // The folder's own row has size 0. The listed size of 5 and file count of 2 come from the rows
    // under it (2 + 3 bytes).
    ASSERT_EQ(e5.event_db->addFileToRecycleBin("/BBBBBBBB", 0, "", "", "/photos"), 0);
    ASSERT_EQ(e5.event_db->addFileToRecycleBin("/BBBBBBBB/a.txt", 2, "h", "", "/photos/a.txt"), 0);
    ASSERT_EQ(e5.event_db->addFileToRecycleBin("/BBBBBBBB/sub/b.txt", 3, "h", "", "/photos/sub/b.txt"), 0);
    // A row whose item is gone, and one of an older database (no origin).
    ASSERT_EQ(e5.event_db->addFileToRecycleBin("/GONEGONE", 9, "h", "", "/gone.txt"), 0);
    RecycleFile(6, s6, "/CCCCCCCC", "", "old");

    PObject expected = AckOnly();
    PObject::vector& items = expected["recycled_list"].asArray();
    // The folder was recycled after the report within the same second, so it comes first. The
    // report's size is 5, the length of "12345". Session 6's item has no origin, so its path is
    // empty.
    items.push_back(Item(5, "/photos", "/BBBBBBBB", true, 5, 2, 7));
    items.push_back(Item(5, "/docs/report.txt", "/AAAAAAAA", false, 5, 0, 7));
    items.push_back(Item(6, "", "/CCCCCCCC", false, 3, 0, 7));
    PObject all = List();
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    ASSERT_EQ(all["recycled_list"].asArray().size(), 3u) << all.toString().c_str();
    for (const PObject& item : all["recycled_list"].asArray()) {
        // Each real time must fall within the last minute and not in the future.
        EXPECT_LE(item["time"].asUInt64(), now);
        EXPECT_GE(item["time"].asUInt64() + 60, now);
    }
    // Recycled within the same second: the later row first.
    EXPECT_EQ(WithTime(all, 7), expected);

    PObject only6 = AckOnly();
    only6["recycled_list"].asArray().push_back(Item(6, "", "/CCCCCCCC", false, 3, 0, 7));
    EXPECT_EQ(WithTime(List(6), 7), only6);
    // An unknown session is refused rather than answered with an empty list.
    EXPECT_EQ(List(9), ErrorReply("Invalid session."));
}

TEST_F(RecycleActionTest, RestorePutsTheItemBackOrBesideItAndTheDetectorSeesIt) {
    RecycleFile(5, s5, "/OLDEROLD", "/docs/report.txt", "first");
    RecycleFile(5, s5, "/NEWERNEW", "/docs/report.txt", "second");
    // Held, so that the change stays counted until it is looked at.
    workers.mode = FakeWorker::kHold;
    // Baseline taken before the restore, so any rise below comes from the restored file.
    const uint64_t pending = EventManager::getInstance().GetAllPendingEventCount(5);

    // The newest item from the path, into the folder it had (made again).
    PObject expected = AckOnly();
    expected["session_id"] = uint64_t{5};
    expected["path"] = "/docs/report.txt";
    expected["restored_to"] = "/docs/report.txt";
    expected["renamed"] = uint64_t{0};
    expected["is_dir"] = uint64_t{0};
    // No session is named, and only session 5 holds the path. Of its two items, the newer one is
    // restored, and the missing /docs folder is created for it.
    EXPECT_EQ(Restore("/docs/report.txt"), expected);
    EXPECT_EQ(TempDir::read(s5.folder + "/docs/report.txt"), "second");
    EXPECT_FALSE(fs::exists(Bin(s5) + "/NEWERNEW"));
    PObject left = List(5);
    ASSERT_EQ(left["recycled_list"].asArray().size(), 1u);
    EXPECT_EQ(left["recycled_list"][0]["name"].asString(), "/OLDEROLD");
    // The restored file shows up as a pending local change; the held worker keeps it counted.
    ASSERT_TRUE(Eventually([&] { return EventManager::getInstance().GetAllPendingEventCount(5) > pending; }))
        << "the restored file is a local change";
    workers.mode = FakeWorker::kComplete;

    // The path is taken now: the older one goes beside it, named by the full
    // local path this time.
    expected["restored_to"] = "/docs/report (restored).txt";
    expected["renamed"] = uint64_t{1};
    EXPECT_EQ(Restore(s5.folder + "/docs/report.txt", 5), expected);
    EXPECT_EQ(TempDir::read(s5.folder + "/docs/report.txt"), "second") << "never overwritten";
    EXPECT_EQ(TempDir::read(s5.folder + "/docs/report (restored).txt"), "first");
    EXPECT_EQ(List(5)["recycled_list"].asArray().size(), 0u);
    std::set<ustring> rows;
    // Both restored files have had their rows removed, so no rows are left.
    ASSERT_EQ(Entry(5).event_db->getRotateList(UINT32_MAX, rows), 0);
    EXPECT_TRUE(rows.empty());

    // A folder comes back whole, and its rows go with it.
    fs::create_directories(Bin(s5) + "/DIRDIRDI/sub");
    WriteFile(Bin(s5) + "/DIRDIRDI/sub/b.txt", "bbb");
    ASSERT_EQ(Entry(5).event_db->addFileToRecycleBin("/DIRDIRDI", 0, "", "", "/photos"), 0);
    ASSERT_EQ(Entry(5).event_db->addFileToRecycleBin("/DIRDIRDI/sub/b.txt", 3, "h", "", "/photos/sub/b.txt"), 0);
    // A relative "photos" resolves to the folder's origin "/photos". The whole tree is restored,
    // and the rows for the folder and its file are removed.
    PObject folder = Restore("photos", 5);
    EXPECT_EQ(folder["restored_to"].asString(), "/photos") << folder.toString().c_str();
    EXPECT_EQ(folder["is_dir"].asUInt64(), 1u);
    EXPECT_EQ(TempDir::read(s5.folder + "/photos/sub/b.txt"), "bbb");
    ASSERT_EQ(Entry(5).event_db->getRotateList(UINT32_MAX, rows), 0);
    EXPECT_TRUE(rows.empty());
}

TEST_F(RecycleActionTest, RestoreErrorsSayWhyAndMoveNothing) {
    RecycleFile(5, s5, "/IN5IN5IN", "/both.txt", "five");
    RecycleFile(6, s6, "/IN6IN6IN", "/both.txt", "six");
    // The file written at /blocked stands where the item's parent folder should be, so the move
    // fails with the system's "Not a directory" message.
    RecycleFile(5, s5, "/BLOCKEDX", "/blocked/x.txt", "x");
    WriteFile(s5.folder + "/blocked", "a file where the folder was");
    // An item without an origin can only be asked for by the empty path, which is refused as "No
    // path given."
    RecycleFile(5, s5, "/UNKNOWN1", "", "no origin");
    struct Case {
        const char* name;
        std::string path;
        uint64_t session;
        const char* error;
    } cases[] = {
        {"unknown session", "/both.txt", 9, "Invalid session."},
        {"no such item", "/never.txt", 5, "No such recycled item."},
        {"in another session's bin", "/blocked/x.txt", 6, "No such recycled item."},
        {"an item without a known path", "", 5, "No path given."},
        {"held by two sessions", "/both.txt", 0,
         "The recycle bins of sessions 5, 6 hold that path; name the session."},
        {"a file where its folder was", "/blocked/x.txt", 5, "The move was refused: Not a directory"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Restore(c.path, c.session), ErrorReply(c.error)) << c.name;
    }
    // The four items are IN5IN5IN, IN6IN6IN, BLOCKEDX and UNKNOWN1. None of the failed restores
    // moved anything.
    EXPECT_EQ(List()["recycled_list"].asArray().size(), 4u) << "every item stays in its bin";
    EXPECT_EQ(TempDir::read(Bin(s5) + "/BLOCKEDX"), "x");

    // Named, each session's own comes back.
    EXPECT_EQ(Restore("/both.txt", 6)["restored_to"].asString(), "/both.txt");
    // With the session named, the same path that was ambiguous above restores session 6's own
    // copy.
    EXPECT_EQ(TempDir::read(s6.folder + "/both.txt"), "six");
}

}  // namespace
}  // namespace tidewell::testing
