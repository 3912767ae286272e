// "get_status" through the control socket of a daemon in this process.
#include <gtest/gtest.h>

#include "support/control_daemon.h"
#include "support/scripted_server.h"
#include "support/server_views.h"
#include "session/registry.h"
#include "store/set_aside_list.h"

namespace tidewell::testing {
namespace {

// This is the reply of an idle daemon: an acknowledgement with all four lists explicitly null. It
// is compared whole, so any extra member in the reply fails.
PObject NullLists() {
    PObject reply = AckOnly();
    reply["session_list"] = PObject();
    reply["connection_list"] = PObject();
    reply["worker_list"] = PObject();
    reply["set_aside_list"] = PObject();
    return reply;
}

// The daemon is built in SetUp with fake workers, so each test starts with a daemon that is not
// yet linked.
class StatusActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        views.Attach(server);
        daemon = std::make_unique<ControlDaemon>(TestTaskFactory(&workers));
    }
    // The session is found by its session_id; when it is absent, a null PObject is returned and
    // the comparisons that follow fail.
    PObject Session(const PObject& status, uint64_t id) {
        for (const PObject& s : status["session_list"].asArray())
            if (s["session_id"].asUInt64() == id) return s;
        return PObject();
    }
    FakeWorker::Control workers;
    ScriptedServer server;
    ServerViews views;
    TempDir root;
    std::unique_ptr<ControlDaemon> daemon;
};

// get_status before and after link both give null lists.
TEST_F(StatusActionTest, IdleDaemonReportsNullLists) {
    EXPECT_EQ(daemon->Action("get_status"), NullLists()) << "before link";
    ASSERT_EQ(daemon->Action("link"), AckOnly());
    EXPECT_EQ(daemon->Action("get_status"), NullLists()) << "linked, idle workers are not listed";
}

// One held upload keeps the session with an unfinished file through the paused and syncing phases,
// until the workers complete it.
TEST_F(StatusActionTest, SessionsReportPausedSyncingAndUpToDate) {
    ASSERT_EQ(daemon->Action("link"), AckOnly());
    ASSERT_EQ(daemon->Request(ConnectionRequest(1, server.port())), AckOnly());
    SessionDirs dirs(root, "s5");
    ASSERT_EQ(daemon->Request(SessionRequest(5, dirs)), AckOnly());
    // kHold keeps the upload unfinished, so it is counted while the session is paused and after it
    // resumes.
    workers.mode = FakeWorker::kHold;
    PObject upload = Msg({{"action", "add_event"}, {"session_id", uint64_t{5}}, {"type", "upload"}, {"path", "/a"}});
    ASSERT_EQ(daemon->Request(upload), AckOnly());

    PObject expected;
    expected["connection_id"] = uint64_t{1};
    expected["session_id"] = uint64_t{5};
    expected["unfinished_files"] = uint64_t{1};
    expected["status"] = "pause";
    // Beside the plain status, the judged state, its reason, the folder and
    // when the session was last found up to date (never, so far).
    expected["state"] = "paused";
    expected["reason"] = "";
    expected["folder"] = ustring(dirs.folder);
    expected["last_uptodate"] = uint64_t{0};
    expected["skipped"] = uint64_t{0};
    // Every folder of it has an inotify watch.
    expected["watch_limited"] = uint64_t{0};
    // What moved and is left: nothing yet, and no speed known.
    expected["files_synced"] = uint64_t{0};
    expected["bytes_synced"] = uint64_t{0};
    expected["bytes_left"] = uint64_t{0};
    expected["speed"] = uint64_t{0};
    expected["seconds_left"] = uint64_t{0};
    // The session entry is compared whole, so a new status member requires updating the expected
    // object.
    EXPECT_EQ(Session(daemon->Action("get_status"), 5), expected) << "paused with an event pending";

    ASSERT_EQ(daemon->Request(Msg({{"action", "resume"}, {"session_id", uint64_t{5}}})), AckOnly());
    PObject syncing = Session(daemon->Action("get_status"), 5);
    EXPECT_EQ(syncing["status"].asString(), ustring("syncing"));
    EXPECT_GE(syncing["unfinished_files"].asUInt64(), 1u);

    // Once the worker completes, the session reaches uptodate with no unfinished files and a last
    // up-to-date time above 0.
    workers.mode = FakeWorker::kComplete;
    ASSERT_TRUE(Eventually([&] { return Session(daemon->Action("get_status"), 5)["status"].asString() == "uptodate"; }));
    PObject done = Session(daemon->Action("get_status"), 5);
    EXPECT_EQ(done["unfinished_files"].asUInt64(), 0u);
    EXPECT_EQ(done["state"].asString(), ustring("uptodate"));
    EXPECT_GT(done["last_uptodate"].asInt64(), 0);
}

TEST_F(StatusActionTest, ConnectionsAndTransfersAreListed) {
    ASSERT_EQ(daemon->Action("link"), AckOnly());
    ASSERT_EQ(daemon->Request(ConnectionRequest(1, server.port())), AckOnly());
    ASSERT_EQ(daemon->Request(ConnectionRequest(2, 1)), AckOnly());  // nothing listens there
    SessionDirs dirs(root, "s5");
    ASSERT_EQ(daemon->Request(SessionRequest(5, dirs)), AckOnly());
    ASSERT_EQ(daemon->Request(Msg({{"action", "resume"}, {"session_id", uint64_t{5}}})), AckOnly());
    ASSERT_TRUE(Eventually([&] { return !Pulls(server, true).empty(); }));

    PObject connections;
    // The connections are listed in id order. The test waits until connection 1 has connected.
    ASSERT_TRUE(Eventually([&] {
        connections = daemon->Action("get_status")["connection_list"];
        return connections.asArray().size() == 2 && connections[0]["status"].asString() == "connected";
    })) << connections.toString().c_str();
    EXPECT_EQ(connections[0]["connection_id"].asUInt64(), 1u);
    EXPECT_EQ(connections[1]["connection_id"].asUInt64(), 2u);
    EXPECT_EQ(connections[1]["status"].asString(), ustring("disconnected"));

    // One worker holds an upload with 300 of 1000 bytes sent.
    ASSERT_EQ(daemon->Request(Msg({{"action", "pause"}, {"session_id", uint64_t{5}}})), AckOnly());
    workers.mode = FakeWorker::kHold;
    workers.type = WorkerTask::W_TYPE_UPLOAD;
    workers.sent = 300;
    workers.total = 1000;
    ASSERT_EQ(daemon->Request(Msg({{"action", "add_event"},
                                   {"session_id", uint64_t{5}},
                                   {"type", "upload"},
                                   {"path", "/big.bin"}})),
              AckOnly());
    PObject transfers;
    ASSERT_TRUE(Eventually([&] {
        transfers = daemon->Action("get_status")["worker_list"];
        return transfers.asArray().size() == 1 && transfers[0]["path"].asString() == "/big.bin";
    })) << transfers.toString().c_str();
    PObject expected;
    expected["session_id"] = uint64_t{5};
    expected["path"] = "/big.bin";
    expected["status"] = "uploading";
    expected["progress"] = uint64_t{300};
    expected["total_size"] = uint64_t{1000};
    EXPECT_EQ(transfers[0], expected);
    // The bytes left are 1000 − 300 = 700.
    EXPECT_EQ(Session(daemon->Action("get_status"), 5)["bytes_left"].asUInt64(), 700u);

    // Progress read at two moments gives the session a speed, and with it
    // the time left; the daemon reads the workers on its own as well.
    workers.sent = 600;
    PObject session;
    ASSERT_TRUE(Eventually([&] {
        session = Session(daemon->Action("get_status"), 5);
        return session["speed"].asUInt64() > 0;
    })) << session.toString().c_str();
    EXPECT_EQ(session["bytes_left"].asUInt64(), 400u);
    EXPECT_GE(session["seconds_left"].asUInt64(), 1u);

    // The phases that read the disk instead of moving bytes.
    const std::pair<WorkerTask::WorkingType, const char*> phases[] = {{WorkerTask::W_TYPE_HASH, "hashing"},
                                                                      {WorkerTask::W_TYPE_VERIFY, "verifying"},
                                                                      {WorkerTask::W_TYPE_DOWNLOAD, "downloading"}};
    // Changing only the reported type of the held worker changes its status word at the next
    // get_status.
    for (const auto& [type, name] : phases) {
        workers.type = type;
        EXPECT_EQ(daemon->Action("get_status")["worker_list"][0]["status"].asString(), ustring(name));
    }
    // kComplete lets the held upload finish.
    workers.mode = FakeWorker::kComplete;
}

// An item as the workers set it aside: a server change of `path` that the
// server refused three times.
SetAsideList::Item SetAsideDownload(const std::string& path) {
    SetAsideList::Item item;
    item.event.m_type = Event::EV_MODIFY;
    item.event.m_path = path;
    item.event.setServerEvent();
    item.event.m_sync_id = 7;
    item.code = -1;
    item.cause = 32768;
    item.reason = "the server refuses it (code 32768)";
    item.failures = 3;
    item.since = 1700000000;
    item.next_try = 4000000000;
    // Only items with set_aside true are listed; the failing item below is stored with it false
    // and does not appear.
    item.set_aside = true;
    return item;
}

TEST_F(StatusActionTest, SetAsideItemsAreListedSurviveTheSessionAndGoBackOnRetry) {
    ASSERT_EQ(daemon->Action("link"), AckOnly());
    ASSERT_EQ(daemon->Request(ConnectionRequest(1, server.port())), AckOnly());
    SessionDirs dirs(root, "s5");
    ASSERT_EQ(daemon->Request(SessionRequest(5, dirs)), AckOnly());
    Registry::Entry entry;
    ASSERT_EQ(Registry::getInstance().Find(5, entry), 1);
    // A newly added session already has a set-aside list.
    ASSERT_TRUE(entry.set_aside);
    ASSERT_EQ(entry.set_aside->Put(SetAsideDownload("/refused.txt")), 0);
    // A failure not yet set aside is still queued, and not listed.
    SetAsideList::Item failing = SetAsideDownload("/once.txt");
    failing.failures = 1;
    failing.set_aside = false;
    ASSERT_EQ(entry.set_aside->Put(failing), 0);
    entry.clear();

    // is_dir is 0 and side is "server" for this item built from a server event. The other fields
    // come straight from the stored item.
    PObject expected;
    expected["session_id"] = uint64_t{5};
    expected["path"] = "/refused.txt";
    expected["is_dir"] = uint64_t{0};
    expected["side"] = "server";
    expected["code"] = int64_t{-1};
    expected["reason"] = "the server refuses it (code 32768)";
    expected["failures"] = uint64_t{3};
    expected["since"] = uint64_t{1700000000};
    expected["next_try"] = uint64_t{4000000000};
    PObject listed = daemon->Action("get_status")["set_aside_list"];
    ASSERT_EQ(listed.asArray().size(), 1u) << listed.toString().c_str();
    EXPECT_EQ(listed[0], expected);

    // The session goes and comes back (as after a restart): the list is on
    // disk beside its file event database.
    ASSERT_EQ(daemon->Request(Msg({{"action", "remove_session"}, {"session_id", uint64_t{5}}})), AckOnly());
    // With the session removed, the set-aside list is null.
    EXPECT_TRUE(daemon->Action("get_status")["set_aside_list"].isNull());
    // Adding the same id with the same directories brings the stored item back unchanged.
    ASSERT_EQ(daemon->Request(SessionRequest(5, dirs)), AckOnly());
    listed = daemon->Action("get_status")["set_aside_list"];
    ASSERT_EQ(listed.asArray().size(), 1u) << listed.toString().c_str();
    EXPECT_EQ(listed[0], expected);

    // "retry" of an unknown session is refused; of this one (paused), the
    // item goes back into its queue.
    PObject refused = daemon->Request(Msg({{"action", "retry"}, {"session_id", uint64_t{9}}}));
    EXPECT_EQ(refused["error"].asString(), ustring("Invalid session."));
    // kHold keeps the retried item unfinished, so it shows up in unfinished_files.
    workers.mode = FakeWorker::kHold;
    PObject retried = daemon->Request(Msg({{"action", "retry"}, {"session_id", uint64_t{5}}}));
    EXPECT_FALSE(retried.hasMember("error")) << retried.toString().c_str();
    // One item is retried: the set-aside one, not the failure still waiting in the queue.
    EXPECT_EQ(retried["retried"].asUInt64(), 1u);
    PObject session = Session(daemon->Action("get_status"), 5);
    EXPECT_EQ(session["unfinished_files"].asUInt64(), 1u) << session.toString().c_str();
    // Without a session: every session's items.
    EXPECT_EQ(daemon->Request(Msg({{"action", "retry"}}))["retried"].asUInt64(), 1u);
    workers.mode = FakeWorker::kComplete;
}

}  // namespace
}  // namespace tidewell::testing
