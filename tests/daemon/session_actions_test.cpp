// The session actions through the control socket of a daemon in this
// process: the real detector and syncers, fake workers, a scripted server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "base/task.h"
#include "base/working_directory.h"
#include "filter/black_list2.h"
#include "fs/session_nesting.h"
#include "session/registry.h"
#include "store/file_event_db.h"
#include "store/progress_cache.h"
#include "support/control_daemon.h"
#include "support/scripted_server.h"
#include "support/server_views.h"
#include "sync/event_manager.h"
#include "watch/detector.h"

namespace tidewell::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets fresh fake-worker controls, a scripted server with its views attached, a
// temporary root and no daemon until Start is called, so every test must call Start before any
// other helper.
class SessionActionsTest : public ::testing::Test {
protected:
    // The views are attached before the daemon is built. Passing false hands the task factory a
    // null worker control, so no fake workers run; the tests that pull or count queued events
    // themselves start this way, so nothing drains the queue under them.
    void Start(bool with_workers = true) {
        views.Attach(server);
        daemon = std::make_unique<ControlDaemon>(TestTaskFactory(with_workers ? &workers : nullptr));
    }
    // The link action comes first, then connection 1 pointing at the scripted server's port. An
    // ASSERT failure here only returns from this helper, so the calling test goes on with a
    // recorded failure.
    void LinkWithConnection() {
        ASSERT_EQ(daemon->Action("link"), AckOnly());
        ASSERT_EQ(daemon->Request(ConnectionRequest(1, server.port())), AckOnly());
    }
    // Find returns 1 when the id is registered. EXPECT is used because ASSERT cannot return a
    // value; on a miss the caller gets a default-built entry and the failure names the session.
    Registry::Entry Entry(uint64_t id) {
        Registry::Entry e;
        EXPECT_EQ(Registry::getInstance().Find(id, e), 1) << "session " << id;
        return e;
    }
    // The resume request selects a single session by its id, as opposed to the connection or
    // all-sessions forms used in the pause tests.
    PObject Resume(uint64_t id) { return daemon->Request(Msg({{"action", "resume"}, {"session_id", id}})); }
    // Only the direct children of dir are listed, by file name, with no recursion. A set makes the
    // comparisons ignore order. directory_iterator throws if dir does not exist.
    static std::set<std::string> Names(const std::string& dir) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }

    // These controls are shared with the fake workers: tests switch mode between kHold and
    // kComplete and read the taken and aborted counters they update.
    FakeWorker::Control workers;
    ScriptedServer server;
    ServerViews views;
    TempDir root;
    // Declared last, so it is destroyed first, before the server, views and temporary root it
    // uses.
    std::unique_ptr<ControlDaemon> daemon;
};

// A task pointer for pulling from the event manager in the test itself.
class Puller : public Task {};

// The request carries only the required members, so every other field checked below shows a
// default chosen by the add action itself.
TEST_F(SessionActionsTest, MinimalAddSessionTakesTheDefaultsStartsPausedAndQueuesAMergeRescan) {
    // With no workers, the events the resume queues stay pending for the test's own puller.
    Start(/*with_workers=*/false);
    LinkWithConnection();
    SessionDirs dirs(root, "s5");
    // What an earlier run left in the working directory goes.
    std::string working = dirs.folder + kWorkingDirectoryPath;
    // A stale subfolder in the recycle folder and a partial file in the working directory stand
    // for an earlier run. The user's own keep.txt sits beside the working directory and must
    // survive the add.
    fs::create_directories(working + "/#CorvRecycle/old");
    root.write("s5-folder" + std::string(kWorkingDirectoryPath) + "/partial.tmp", "x");
    root.write("s5-folder/keep.txt", "mine");

    // The arguments are session 5, connection 1 and view 44, as the entry checks below confirm.
    PObject add = SessionRequest(5, dirs, 1, 44);
    ASSERT_EQ(daemon->Request(add), AckOnly());

    Registry::Entry e = Entry(5);
    EXPECT_EQ(e.conn_id, 1u);
    EXPECT_EQ(e.view_id, 44u);
    EXPECT_EQ(e.node_id, 44u) << "node id defaults to the view id";
    EXPECT_TRUE(e.recursive);
    EXPECT_EQ(e.remote_path, ustring("/"));
    EXPECT_FALSE(e.read_only);
    EXPECT_EQ(e.perm_mode, PERM_SYNC_ALL);
    EXPECT_TRUE(e.pause) << "a new session waits for a resume";
    EXPECT_EQ(e.local_path, ustring(dirs.folder));
    // The working directory is emptied down to an empty recycle folder; nothing below it survives.
    EXPECT_EQ(Names(working), std::set<std::string>{"#CorvRecycle"});
    EXPECT_TRUE(Names(working + "/#CorvRecycle").empty());
    EXPECT_EQ(TempDir::read(dirs.folder + "/keep.txt"), "mine");
    // The add creates the event database file and the sign folder under the config path, not under
    // the sync folder.
    EXPECT_TRUE(fs::is_regular_file(dirs.config + "/db/event-db.sqlite"));
    EXPECT_TRUE(fs::is_directory(dirs.config + "/db/sign"));
    // The white list's "*" left one resume condition: cached once, not once
    // by the comparison and again from the database.
    std::vector<ProgressCache::Entry> conditions;
    // A count of exactly one is what shows the white list's condition was not cached twice.
    ProgressCache::getInstance().getProgressEntries(conditions);
    ASSERT_EQ(conditions.size(), 1u);
    EXPECT_EQ(conditions[0].condition.filter_desc, ustring("*"));

    // Paused: nothing is pulled. Resumed: the white list's resume condition
    // is fetched, then the session is up to date and its first rescan, in
    // merge mode, is issued once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // After 1.5 s of being paused, the server has seen no pull at all.
    EXPECT_TRUE(Pulls(server, false).empty());
    ASSERT_EQ(Resume(5), AckOnly());
    ASSERT_TRUE(daemon->WaitForLog("session #5 is up-to-date, issue rescan"));
    // Exactly one event is pending before anything is pulled; the rescan joins the queue only
    // later.
    ASSERT_TRUE(Eventually([] { return EventManager::getInstance().GetAllPendingEventCount(5) == 1; }));
    Puller puller;
    Event root_modify, rescan;
    // A return of 0 means an event was handed out. The first one is a plain modify of the root,
    // not the rescan.
    ASSERT_EQ(EventManager::getInstance().PullEvent(&puller, root_modify), 0);
    EXPECT_EQ(root_modify.m_path, ustring("/"));
    EXPECT_FALSE(root_modify.isRescan());
    EventManager::getInstance().DoneEvent(&puller, root_modify);
    // The rescan can be pulled only once the root modify is marked done, so the test polls for it.
    ASSERT_TRUE(Eventually([&] { return EventManager::getInstance().PullEvent(&puller, rescan) == 0; }));
    EXPECT_TRUE(rescan.isRescan());
    EXPECT_TRUE(rescan.isMerge()) << "sync_mode 0 asks for a merge";
    EventManager::getInstance().DoneEvent(&puller, rescan);

    // Waiting for at least two more pulls gives the session further up-to-date rounds. A second
    // "issue rescan" log line in any of them would fail the count.
    size_t pulls = Pulls(server, false).size();
    ASSERT_TRUE(Eventually([&] { return Pulls(server, false).size() >= pulls + 2; }));
    EXPECT_EQ(daemon->CountInLog("issue rescan"), 1u) << "the first rescan is issued once";
}

// Every refused add must leave no registry entry and nothing on disk.
TEST_F(SessionActionsTest, AMissingRequiredMemberRepliesAtOnceAndCreatesNothing) {
    Start();
    LinkWithConnection();
    SessionDirs dirs(root, "s5");
    // Each required member is erased in turn from a fresh request, so each run misses exactly one
    // member.
    for (const char* member : {"connection_id", "session_id", "view_id", "config_path", "sync_folder"}) {
        PObject add = SessionRequest(5, dirs);
        add.asMap().erase(member);
        EXPECT_EQ(daemon->Request(add), ErrorReply("Invalid parameters.")) << member;
    }
    // Mistyped members and the id 0, which means "every session".
    PObject text_id = SessionRequest(5, dirs);
    // A session id sent as text is refused just like a missing one; the type is checked, not only
    // the presence.
    text_id["session_id"] = "5";
    // Id 0 is refused for an add, even though pause, resume and remove accept it as a selector.
    PObject zero = SessionRequest(0, dirs);
    PObject empty_folder = SessionRequest(5, dirs);
    // An empty sync folder counts as invalid even though the member is present.
    empty_folder["sync_folder"] = "";
    for (const PObject& add : {text_id, zero, empty_folder})
        EXPECT_EQ(daemon->Request(add), ErrorReply("Invalid parameters.")) << add.toString().c_str();
    // The three loops above together must leave nothing behind: no entry, no working directory, no
    // database folder.
    EXPECT_EQ(Registry::getInstance().Size(), 0u);
    EXPECT_FALSE(fs::exists(dirs.folder + kWorkingDirectoryPath));
    EXPECT_FALSE(fs::exists(dirs.config + "/db"));

    // A reload without a session id answers with its own text, "Invalid parameter" in the
    // singular. The replies are compared exactly, so the two wordings must not be merged.
    EXPECT_EQ(daemon->Request(Msg({{"action", "reload_session"}})), ErrorReply("Invalid parameter"));
    EXPECT_EQ(Registry::getInstance().Size(), 0u);
}

// Until link is done, every session action fails or does nothing.
TEST_F(SessionActionsTest, SessionActionsBeforeLinkAreRefused) {
    Start();
    SessionDirs dirs(root, "s5");
    // The add fails at registry creation, before any folder is prepared.
    EXPECT_EQ(daemon->Request(SessionRequest(5, dirs)), ErrorReply("Failed to create registry entry."));
    EXPECT_FALSE(fs::exists(dirs.folder + kWorkingDirectoryPath)) << "nothing is prepared on disk";
    EXPECT_EQ(daemon->Request(Msg({{"action", "remove_session"}, {"session_id", uint64_t{5}}})),
              ErrorReply("Invalid session."));
    EXPECT_EQ(daemon->Request(Msg({{"action", "remove_session"}})), ErrorReply("Invalid session."));
    EXPECT_EQ(daemon->Request(Msg({{"action", "reload_session"}, {"session_id", uint64_t{5}}})),
              ErrorReply("Invalid session."));
    PObject event = Msg({{"action", "add_event"}, {"session_id", uint64_t{5}}, {"type", "upload"}, {"path", "/a"}});
    EXPECT_EQ(daemon->Request(event), ErrorReply("Invalid session."));
    // Pause and resume with id 0 select every session. With none present they still acknowledge:
    // an empty selection is not an error.
    for (const char* action : {"pause", "resume"})
        EXPECT_EQ(daemon->Request(Msg({{"action", action}, {"session_id", uint64_t{0}}})), AckOnly()) << action;
    EXPECT_EQ(Registry::getInstance().Size(), 0u);
}

// Adding an id that is already live removes the old session first, including its workers, watches
// and queue.
TEST_F(SessionActionsTest, ReAddingALiveIdRemovesItFirst) {
    Start();
    LinkWithConnection();
    SessionDirs dirs(root, "s5");
    ASSERT_EQ(daemon->Request(SessionRequest(5, dirs)), AckOnly());
    auto* watcher = daemon->app().detector();
    ASSERT_NE(watcher, nullptr);
    // The watch count of the first add is the baseline; the re-add must end with the same count,
    // not double it.
    size_t watches = watcher->WatchCount(5);
    ASSERT_GT(watches, 0u);

    // A worker busy with the session while it is added again. (Sessions stay
    // paused in these tests, so that no first rescan gives the workers
    // events of their own; the fake workers take events of paused sessions.)
    workers.mode = FakeWorker::kHold;
    ASSERT_EQ(daemon->Request(Msg({{"action", "add_event"},
                                   {"session_id", uint64_t{5}},
                                   {"type", "upload"},
                                   {"path", "/a.txt"},
                                   {"is_dir", uint64_t{0}}})),
              AckOnly());
    // The re-add below must happen while a worker really holds the event.
    ASSERT_TRUE(Eventually([&] { return workers.taken >= 1; }));

    // The second add of id 5 is acknowledged, not refused as a duplicate.
    ASSERT_EQ(daemon->Request(SessionRequest(5, dirs)), AckOnly());
    EXPECT_GE(workers.aborted.load(), 1) << "the busy worker let go before the working directory was emptied";
    EXPECT_TRUE(daemon->Log().find("remove_one_session '5'.") != std::string::npos);
    EXPECT_EQ(watcher->WatchCount(5), watches) << "the old watch is gone, not kept beside the new one";
    EXPECT_EQ(EventManager::getInstance().GetAllPendingEventCount(5), 0u) << "its queued events went with it";
    EXPECT_TRUE(Entry(5).pause) << "the new session starts paused";
}

// Every refusal names the conflicting folder, whose session it is and the reason, and leaves the
// registry and disk untouched.
TEST_F(SessionActionsTest, NestedSessionFoldersAreRefusedSayingWhichAndWhy) {
    Start(/*with_workers=*/false);
    LinkWithConnection();
    SessionDirs a(root, "a");
    ASSERT_EQ(daemon->Request(SessionRequest(5, a)), AckOnly());
    // The expected texts use canonical paths, so they match however the folder was spelt in the
    // request.
    const std::string a_folder = fs::canonical(a.folder).string();
    const std::string top = fs::canonical(root.file("")).string();

    // Another daemon's sessions show by their locked working directories; a
    // lock of this process stands for one (flock locks belong to open files).
    SessionDirs other(root, "other");
    fs::create_directories(other.folder + kWorkingDirectoryPath);
    const std::string other_folder = fs::canonical(other.folder).string();
    const std::string other_wd = other_folder + kWorkingDirectoryPath;
    // The lock must be held for the other folder to count as another daemon's session; released,
    // it becomes a leftover.
    session_nesting::FolderLock other_daemon;
    ASSERT_EQ(other_daemon.Acquire(other_wd), 0);

    struct Case {
        std::string folder;  // the new session's
        std::string error;
    };
    // Every nesting refusal ends with this suffix. A refusal caused by another daemon's session
    // also carries the in-use clause before it.
    const std::string cannot = "; sessions cannot nest";
    const std::string in_use = " (its working directory " + other_wd + " is in use)";
    // The five cases cover a folder inside this daemon's session, the same folder, a folder inside
    // another daemon's session, that folder itself, and a folder holding both.
    const Case cases[] = {
        {a.folder + "/inner", a_folder + "/inner lies inside " + a_folder + ", the folder of session 5" + cannot},
        {a.folder, a_folder + " is already the folder of session 5" + cannot},
        {other.folder + "/deep/er",
         other_folder + "/deep/er lies inside " + other_folder + ", the folder of another daemon's session" + in_use +
             cannot},
        {other.folder, other_folder + " is already the folder of another daemon's session" + in_use + cannot},
        // The top folder holds both; this daemon's own session is named first.
        {root.file(""), top + " holds " + a_folder + ", the folder of session 5" + cannot},
    };
    // All cases ask for session 6, and the registry must still hold only session 5 after each one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // Each candidate folder exists before it is requested.
        fs::create_directories(c.folder);
        SessionDirs dirs(root, "new");
        dirs.folder = c.folder;
        EXPECT_EQ(daemon->Request(SessionRequest(6, dirs)), ErrorReply(c.error.c_str()));
        EXPECT_EQ(Registry::getInstance().Size(), 1u);
    }
    EXPECT_FALSE(fs::exists(a.folder + "/inner" + kWorkingDirectoryPath)) << "nothing is prepared on disk";
    // The refusal is also logged, with the session id that was not added.
    EXPECT_TRUE(daemon->Log().find("session 6 is not added: " + a_folder + "/inner lies inside") != std::string::npos);

    // A folder that holds only the other daemon's session.
    SessionDirs holder(root, "holder");
    // The other session's folder is moved inside holder. Its lock is released and taken again at
    // the new working-directory path so that it stays in use there.
    fs::rename(other.folder, holder.folder + "/other");
    other_daemon.Release();
    ASSERT_EQ(other_daemon.Acquire(holder.folder + "/other" + kWorkingDirectoryPath), 0);
    const std::string holder_folder = fs::canonical(holder.folder).string();
    EXPECT_EQ(daemon->Request(SessionRequest(6, holder)),
              ErrorReply((holder_folder + " holds " + holder_folder + "/other, the folder of another daemon's session" +
                          " (its working directory " + holder_folder + "/other" + kWorkingDirectoryPath +
                          " is in use)" + cannot)
                             .c_str()));

    // A working directory nobody holds is a leftover, not a session; and a
    // session of this daemon added again keeps its folder.
    other_daemon.Release();
    // With no lock held, the working directory under holder is a leftover, and holder becomes
    // session 6.
    EXPECT_EQ(daemon->Request(SessionRequest(6, holder)), AckOnly());
    // Re-adding session 5 at its own folder is not a nesting conflict with itself.
    EXPECT_EQ(daemon->Request(SessionRequest(5, a)), AckOnly());
    SessionDirs again = a;  // the same folder, spelt another way
    // "/inner/..//" resolves back to a's folder; inner exists, created by the loop above.
    again.folder = a.folder + "/inner/..//";
    EXPECT_EQ(daemon->Request(SessionRequest(5, again)), AckOnly());
    EXPECT_EQ(daemon->Request(SessionRequest(5, a)), AckOnly());
    // The re-adds replaced session 5 in place, so only sessions 5 and 6 remain.
    EXPECT_EQ(Registry::getInstance().Size(), 2u);
    // The daemon's own sessions hold their locks, for other daemons to see.
    EXPECT_TRUE(session_nesting::InUse(a_folder + kWorkingDirectoryPath));
    ASSERT_EQ(daemon->Request(Msg({{"action", "remove_session"}, {"session_id", uint64_t{5}}})), AckOnly());
    EXPECT_FALSE(session_nesting::InUse(a_folder + kWorkingDirectoryPath));
}

// Removing an unknown id changes nothing; id 0 removes every session but keeps their files on
// disk.
TEST_F(SessionActionsTest, RemoveOneUnknownAndAll) {
    Start();
    LinkWithConnection();
    SessionDirs a(root, "a"), b(root, "b");
    ASSERT_EQ(daemon->Request(SessionRequest(5, a)), AckOnly());
    ASSERT_EQ(daemon->Request(SessionRequest(6, b)), AckOnly());

    EXPECT_EQ(daemon->Request(Msg({{"action", "remove_session"}, {"session_id", uint64_t{9}}})),
              ErrorReply("Invalid session."));
    EXPECT_EQ(Registry::getInstance().Size(), 2u);

    // Id 0 removes both sessions at once, together with their progress cache entries and watches.
    EXPECT_EQ(daemon->Request(Msg({{"action", "remove_session"}, {"session_id", uint64_t{0}}})), AckOnly());
    EXPECT_EQ(Registry::getInstance().Size(), 0u);
    EXPECT_FALSE(ProgressCache::getInstance().isInProgrssCache(5));
    EXPECT_FALSE(ProgressCache::getInstance().isInProgrssCache(6));
    EXPECT_EQ(daemon->app().detector()->WatchCount(5), 0u);
    EXPECT_TRUE(fs::exists(a.config + "/db/event-db.sqlite")) << "folders and databases stay on disk";
    // With no sessions left, get_status reports a null session list rather than an empty array.
    EXPECT_TRUE(daemon->Action("get_status")["session_list"].isNull());
}

// Pause selects sessions by connection and resume by session; in each case id 0 means every one.
TEST_F(SessionActionsTest, PauseByConnectionAndResumeBySession) {
    Start();
    ASSERT_EQ(daemon->Action("link"), AckOnly());
    ASSERT_EQ(daemon->Request(ConnectionRequest(1, server.port())), AckOnly());
    ASSERT_EQ(daemon->Request(ConnectionRequest(2, server.port())), AckOnly());
    SessionDirs a(root, "a"), b(root, "b"), c(root, "c");
    ASSERT_EQ(daemon->Request(SessionRequest(5, a, 1)), AckOnly());
    ASSERT_EQ(daemon->Request(SessionRequest(6, b, 1)), AckOnly());
    ASSERT_EQ(daemon->Request(SessionRequest(7, c, 2)), AckOnly());
    // The lambda reads the pause flags of sessions 5, 6 and 7 in that order, one letter each. For
    // example, "PPr" means 5 and 6 are paused and 7 is running.
    auto paused = [&] {
        std::string out;
        for (uint64_t id : {5, 6, 7}) out += Entry(id).pause ? "P" : "r";
        return out;
    };
    ASSERT_EQ(paused(), "PPP");
    // A resume with neither session_id nor connection_id is acknowledged but selects no session.
    EXPECT_EQ(daemon->Request(Msg({{"action", "resume"}})), AckOnly());
    EXPECT_EQ(paused(), "PPP") << "neither member selects nothing";
    EXPECT_EQ(daemon->Request(Msg({{"action", "resume"}, {"session_id", uint64_t{0}}})), AckOnly());
    EXPECT_EQ(paused(), "rrr");

    // A recycle time recorded before the pause stays (the race itself, a
    // worker recycling while the action holds its copy, is shown by the
    // recursion switch and the registry test).
    Registry::getInstance().InitRecycleTime(Entry(5), 1234);
    // Connection 1 owns sessions 5 and 6, so only those two pause; session 7 on connection 2 keeps
    // running.
    EXPECT_EQ(daemon->Request(Msg({{"action", "pause"}, {"connection_id", uint64_t{1}}})), AckOnly());
    EXPECT_EQ(paused(), "PPr");
    EXPECT_EQ(Entry(5).recycle_time, 1234u);
    EXPECT_EQ(Resume(5), AckOnly());
    EXPECT_EQ(paused(), "rPr");
    EXPECT_EQ(daemon->Request(Msg({{"action", "pause"}, {"connection_id", uint64_t{0}}})), AckOnly());
    EXPECT_EQ(paused(), "PPP") << "connection 0 is every connection";
}

// Both sessions have a held worker, and pausing session 5 must abort exactly one of them.
TEST_F(SessionActionsTest, PauseInterruptsTheWorkersOfTheSelectedSessionsOnly) {
    Start();
    LinkWithConnection();
    SessionDirs a(root, "a"), b(root, "b");
    ASSERT_EQ(daemon->Request(SessionRequest(5, a)), AckOnly());
    ASSERT_EQ(daemon->Request(SessionRequest(6, b)), AckOnly());
    workers.mode = FakeWorker::kHold;
    for (uint64_t id : {5, 6})
        ASSERT_EQ(daemon->Request(Msg({{"action", "add_event"},
                                       {"session_id", id},
                                       {"type", "upload"},
                                       {"path", "/f.txt"}})),
                  AckOnly());
    // Both held events must be taken before the pause, so that each session has a busy worker.
    ASSERT_TRUE(Eventually([&] { return workers.taken >= 2; }));
    ASSERT_EQ(daemon->Request(Msg({{"action", "pause"}, {"session_id", uint64_t{5}}})), AckOnly());
    EXPECT_EQ(workers.aborted.load(), 1) << "only the worker on session 5 let go";
    // Switching back to kComplete lets the event still held for session 6 finish instead of
    // staying held.
    workers.mode = FakeWorker::kComplete;
}

// Turning recursion off moves every sub-folder into the recycle folder, leaves top-level files and
// links in place, and records the moves in the event database.
TEST_F(SessionActionsTest, RecursionOffMovesSubFoldersIntoTheRecycleFolder) {
    Start();
    LinkWithConnection();
    SessionDirs dirs(root, "s5");
    ASSERT_EQ(daemon->Request(SessionRequest(5, dirs)), AckOnly());
    root.write("s5-folder/top.txt", "top");
    fs::create_directories(dirs.folder + "/a/deep");
    root.write("s5-folder/a/x.txt", "x");
    fs::create_directories(dirs.folder + "/b");
    TempDir outside;
    outside.write("precious.txt", "not the session's");
    // The link points outside the session, so moving or following it would touch files that are
    // not the session's.
    fs::create_directory_symlink(outside.path(), dirs.folder + "/link");
    Registry::Entry e = Entry(5);
    DBFileInfo record;
    record.path = "/a/x.txt";
    record.syncID = 3;
    // The database record for /a/x.txt is checked again at the end, once its folder has been moved
    // away.
    ASSERT_EQ(e.event_db->setEventInfo(record), 0);

    // A worker busy in the session is interrupted before anything moves.
    // (The detector's events of the files above may have been carried out
    // already: only an event taken from now on is held.)
    workers.mode = FakeWorker::kHold;
    // Detector events may already have raised taken, so the test waits for a count strictly above
    // this snapshot.
    int taken = workers.taken;
    ASSERT_EQ(daemon->Request(Msg({{"action", "add_event"},
                                   {"session_id", uint64_t{5}},
                                   {"type", "upload"},
                                   {"path", "/a/x.txt"}})),
              AckOnly());
    ASSERT_TRUE(Eventually([&] { return workers.taken > taken; }));

    // Recursion is switched off through reload_session with recursive set to 0.
    ASSERT_EQ(daemon->Request(Msg({{"action", "reload_session"}, {"session_id", uint64_t{5}}, {"recursive", uint64_t{0}}})),
              AckOnly());
    // At least one worker was aborted before the folders moved.
    EXPECT_GE(workers.aborted.load(), 1);
    workers.mode = FakeWorker::kComplete;
    EXPECT_FALSE(Entry(5).recursive);
    // Sub-folders a and b are gone from the sync folder; the working directory, the link and
    // top.txt stay.
    EXPECT_EQ(Names(dirs.folder), (std::set<std::string>{kWorkingDirectoryName, "link", "top.txt"}));
    EXPECT_EQ(TempDir::read(outside.file("precious.txt")), "not the session's") << "a link is never followed";
    std::string recycle = dirs.folder + kRecycleFolderPath;
    std::set<std::string> recycled = Names(recycle);
    // Exactly two entries are recycled, a and b. Their names are not fixed by the test, so it
    // finds the one holding x.txt by content.
    ASSERT_EQ(recycled.size(), 2u);
    int with_x = 0;
    for (const std::string& name : recycled)
        if (TempDir::read(recycle + "/" + name + "/x.txt") == "x") ++with_x;
    EXPECT_EQ(with_x, 1) << "the files of a sub-folder are recoverable";
    std::set<ustring> rows;
    // Asking with a bound ten seconds past now returns both moved folders, one row each.
    ASSERT_EQ(e.event_db->getRotateList(static_cast<uint32_t>(std::time(nullptr)) + 10, rows), 0);
    EXPECT_EQ(rows.size(), 2u) << "both folders are recorded, for the retention time";
    // The move sets the session's recycle time in the registry.
    EXPECT_NE(Entry(5).recycle_time, 0u);
    DBFileInfo gone;
    EXPECT_EQ(e.event_db->getEventInfo("/a/x.txt", gone), 0);
}

// Every malformed add_event is refused without queueing anything. The two valid ones stay queued
// because no workers run.
TEST_F(SessionActionsTest, AddEventErrors) {
    Start(/*with_workers=*/false);
    LinkWithConnection();
    SessionDirs dirs(root, "s5");
    ASSERT_EQ(daemon->Request(SessionRequest(5, dirs)), AckOnly());
    // The builder always sends is_dir 0 and leaves the path member out when given a null PObject.
    auto event = [](uint64_t session, const char* type, const PObject& path) {
        PObject msg = Msg({{"action", "add_event"}, {"session_id", session}, {"type", type}, {"is_dir", uint64_t{0}}});
        if (!path.isNull()) msg["path"] = path;
        return msg;
    };
    struct Case {
        PObject msg;
        const char* error;
    };
    // The refused cases are an unknown session, an unknown type, a missing path, a relative path,
    // a path that climbs above the root, a trailing slash and a removal of the root itself.
    const Case cases[] = {
        {event(9, "upload", "/a.txt"), "Invalid session."},
        {event(5, "rename", "/a.txt"), "Invalid parameters."},
        {event(5, "upload", PObject()), "Invalid parameters."},
        {event(5, "upload", "a.txt"), "Invalid parameters."},
        {event(5, "upload", "/a/../../etc/passwd"), "Invalid parameters."},
        {event(5, "upload", "/a/"), "Invalid parameters."},
        {event(5, "remove", "/"), "Invalid parameters."},
    };
    // Each case must fail with its exact error text.
    for (const Case& c : cases) EXPECT_EQ(daemon->Request(c.msg), ErrorReply(c.error)) << c.msg.toString().c_str();
    EXPECT_EQ(EventManager::getInstance().GetAllPendingEventCount(5), 0u);

    EXPECT_EQ(daemon->Request(event(5, "upload", "/a.txt")), AckOnly());
    EXPECT_EQ(daemon->Request(event(5, "remove", "/b.txt")), AckOnly());
    // One upload and one removal are both queued, giving 2.
    EXPECT_EQ(EventManager::getInstance().GetAllPendingEventCount(5), 2u);
}

// A filter file that fails to parse leaves the live black list as it was, while a good file
// updates that same list.
TEST_F(SessionActionsTest, AReloadWithABrokenFilterFileKeepsTheLiveLists) {
    Start();
    LinkWithConnection();
    SessionDirs dirs(root, "s5");
    dirs.WriteBlackList("[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"iso\"\n");
    ASSERT_EQ(daemon->Request(SessionRequest(5, dirs)), AckOnly());
    Registry::Entry e = Entry(5);
    // A negative result means the path is excluded.
    ASSERT_LT(e.black_list->TestFilePath("/disk.iso"), 0);

    // The closing quote is missing, so this file does not load.
    dirs.WriteBlackList("[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"iso\n");
    EXPECT_EQ(daemon->Request(Msg({{"action", "reload_session"},
                                   {"session_id", uint64_t{5}},
                                   {"do_reload_filter", uint64_t{1}}})),
              ErrorReply("Failed to load black list."));
    // e was copied before the reload, yet it reads the daemon's list through its black_list
    // pointer, so this checks the live list.
    EXPECT_LT(e.black_list->TestFilePath("/disk.iso"), 0) << "the shared list still excludes what it did";

    dirs.WriteBlackList("[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"mkv\"\n");
    EXPECT_EQ(daemon->Request(Msg({{"action", "reload_session"},
                                   {"session_id", uint64_t{5}},
                                   {"do_reload_filter", uint64_t{1}}})),
              AckOnly());
    // The same pointer now excludes mkv and no longer excludes iso.
    EXPECT_EQ(e.black_list->TestFilePath("/disk.iso"), 0) << "a good file replaces the list in place";
    EXPECT_LT(e.black_list->TestFilePath("/film.mkv"), 0);
}

// Switching a read-only session to writable queues one rescan of the root.
TEST_F(SessionActionsTest, ReadOnlyBackToWritableRescansTheSession) {
    Start(/*with_workers=*/false);
    LinkWithConnection();
    SessionDirs dirs(root, "s5");
    PObject add = SessionRequest(5, dirs);
    // read_only is set to 1 at add time, so the reload below turns it back to writable.
    add["read_only"] = uint64_t{1};
    ASSERT_EQ(daemon->Request(add), AckOnly());
    EXPECT_TRUE(Entry(5).read_only);
    ASSERT_EQ(daemon->Request(Msg({{"action", "reload_session"}, {"session_id", uint64_t{5}}, {"read_only", uint64_t{0}}})),
              AckOnly());
    EXPECT_FALSE(Entry(5).read_only);
    // No workers run, so the queued rescan stays pending and can be counted.
    EXPECT_EQ(EventManager::getInstance().GetAllPendingEventCount(5), 1u) << "a rescan of / is queued";
    EXPECT_TRUE(daemon->Log().find("to read write") != std::string::npos);
}

}  // namespace
}  // namespace tidewell::testing
