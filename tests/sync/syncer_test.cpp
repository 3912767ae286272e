// The server event puller in a daemon in this process, driven through its
// control socket, against a scripted server; fake workers carry the events
// out.
#include <gtest/gtest.h>

#include "net/error_codes.h"
#include "session/registry.h"
#include "store/file_event_db.h"
#include "store/progress_cache.h"
#include "support/control_daemon.h"
#include "support/scripted_server.h"
#include "support/server_views.h"
#include "sync/event_manager.h"
#include "sync/progress_syncer.h"
#include "sync/syncer.h"

namespace tidewell::testing {
namespace {

// Each test gets a daemon with connection 1 to the scripted server, whose pulls are answered from
// `views`, and fake workers it steers through `workers`.
class SyncerTest : public ::testing::Test {
protected:
    // The views are attached before the daemon exists, so the first pull any session makes already
    // finds an answer. Each ASSERT here ends only SetUp, and gtest then skips the test body.
    void SetUp() override {
        views.Attach(server);
        daemon = std::make_unique<ControlDaemon>(Factory());
        ASSERT_EQ(daemon->Action("link"), AckOnly());
        ASSERT_EQ(daemon->Request(ConnectionRequest(1, server.port())), AckOnly());
    }
    // Virtual so that StalledServerTest can give the daemon a syncer with short deadlines; every
    // factory hands the workers the fixture's `workers`, which tests switch between modes.
    virtual TaskFactory Factory() { return TestTaskFactory(&workers); }
    // A session whose white list's resume condition is fetched already, so
    // that the event puller serves it.
    void AddSession(uint64_t id, uint64_t view, bool resume = true, bool recursive = true) {
        // A unique_ptr keeps each SessionDirs at one address while the vector grows, and the
        // fixture keeps the folders alive for the whole test.
        dirs.push_back(std::make_unique<SessionDirs>(root, "s" + std::to_string(id)));
        PObject add = SessionRequest(id, *dirs.back(), 1, view);
        // Only non-recursive sessions touch the request; otherwise its `recursive` member stays as
        // SessionRequest built it.
        if (!recursive) add["recursive"] = uint64_t{0};
        ASSERT_EQ(daemon->Request(add), AckOnly());
        if (resume) {
            ASSERT_EQ(daemon->Request(Msg({{"action", "resume"}, {"session_id", id}})), AckOnly());
            ASSERT_TRUE(Eventually([id] { return !ProgressCache::getInstance().isInProgrssCache(id); }));
        }
    }
    // Find answers 1 when the session is registered and getSyncId 0 on success; a failed lookup
    // still returns 0, with an EXPECT failure logged.
    uint64_t StoredSyncId(uint64_t id) {
        Registry::Entry e;
        EXPECT_EQ(Registry::getInstance().Find(id, e), 1);
        uint64_t sync_id = 0;
        EXPECT_EQ(e.event_db->getSyncId(sync_id), 0);
        return sync_id;
    }
    // ASSERT in a void helper leaves only the helper, so the calling test goes on after a failure
    // here.
    void SetStoredSyncId(uint64_t id, uint64_t sync_id) {
        Registry::Entry e;
        ASSERT_EQ(Registry::getInstance().Find(id, e), 1);
        ASSERT_EQ(e.event_db->setSyncId(sync_id), 0);
    }
    // Both sessions may share one server, so `view_id` tells their pulls apart.
    std::vector<PObject> PullsOf(uint64_t view) {
        std::vector<PObject> out;
        for (const PObject& p : Pulls(server, false))
            if (p["view_id"].asUInt64() == view) out.push_back(p);
        return out;
    }
    // Waits for `n` more event-puller pulls of `view` than now.
    bool WaitForPulls(uint64_t view, size_t n) {
        // The count is taken now, so pulls already made never satisfy the wait: with 4 pulls now
        // and n = 2 it waits for 6.
        size_t now = PullsOf(view).size();
        return Eventually([&] { return PullsOf(view).size() >= now + n; });
    }

    FakeWorker::Control workers;
    ScriptedServer server;
    ServerViews views;
    TempDir root;
    std::vector<std::unique_ptr<SessionDirs>> dirs;
    std::unique_ptr<ControlDaemon> daemon;
};

TEST_F(SyncerTest, TwoSessionsAreServedInTurn) {
    AddSession(5, 50);
    AddSession(6, 60);
    // Pulls made before both sessions were added may all belong to session 5, so the alternation
    // is checked only from here.
    size_t from = Pulls(server, false).size();
    ASSERT_TRUE(Eventually([&] { return Pulls(server, false).size() >= from + 8; }));
    std::vector<PObject> pulls = Pulls(server, false);
    // Eight pulls give seven neighbouring pairs, each of which must name two different views.
    for (size_t i = from + 1; i < from + 8; ++i)
        EXPECT_NE(pulls[i]["view_id"].asUInt64(), pulls[i - 1]["view_id"].asUInt64())
            << "pull " << i << " serves the same session twice in a row";
    const PObject& pull = pulls[from];
    EXPECT_EQ(pull["session"].asString(), ustring("token-of-the-test"));
    EXPECT_EQ(pull["path"].asString(), ustring("/"));
    EXPECT_TRUE(pull["recursive"].asBool());
    EXPECT_EQ(pull["file"]["offset"].asUInt64(), 0u);
    EXPECT_EQ(pull["mtime"]["offset"].asUInt64(), 0u);
    // The pull names the view's root by the view's own id.
    EXPECT_EQ(pull["node_id"].asUInt64(), pull["view_id"].asUInt64());
}

TEST_F(SyncerTest, ANewIdIsStoredOnlyAfterTheWorkersCarriedOutItsEvents) {
    AddSession(5, 50);
    ASSERT_TRUE(WaitForPulls(50, 1));
    // From here the workers keep what they are handed, so the three events stay pending.
    workers.mode = FakeWorker::kHold;
    for (uint64_t id : {1, 2, 3}) views.Add(50, "/f" + std::to_string(id) + ".txt", id);
    ASSERT_TRUE(Eventually([] { return EventManager::getInstance().GetPendingServerEvent(5) == 3; }));
    // Held by the workers: pulled, not stored.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(StoredSyncId(5), 0u);
    EXPECT_EQ(EventManager::getInstance().GetPendingServerEvent(5), 3u);

    workers.mode = FakeWorker::kComplete;
    ASSERT_TRUE(Eventually([&] { return StoredSyncId(5) == 3; }));
    ASSERT_TRUE(WaitForPulls(50, 1));
    // The stored 3 is the id the next pull sends.
    EXPECT_EQ(PullsOf(50).back()["sync_id"].asUInt64(), 3u) << "the next pull starts from the stored id";
}

TEST_F(SyncerTest, AnErrorAnswerOrAMissingNextSyncIdStoresNothing) {
    AddSession(5, 50);
    SetStoredSyncId(5, 5);
    PObject internal;
    internal["error"]["code"] = uint64_t{28672};  // the internal group: no translation
    PObject no_next;
    no_next["alive"] = uint64_t{300};
    // An event list without `next_sync_id`.
    no_next["event_list"].asArray().push_back(PObject());
    no_next["event_list"][0]["path"] = "/x";
    no_next["event_list"][0]["sync_id"] = uint64_t{9};
    PObject text_next = no_next;
    // The same answer with `next_sync_id` as text rather than a number.
    text_next["next_sync_id"] = "9";
    PObject no_list;
    // A `next_sync_id` with no event list.
    no_list["next_sync_id"] = uint64_t{9};
    for (const PObject& answer : {internal, no_next, text_next, no_list}) {
        server.Script("pull_event", {Answer(answer)});
        // The scripted answer goes to the next pull; the one after it shows
        // that the pass is over.
        ASSERT_TRUE(WaitForPulls(50, 2)) << answer.toString().c_str();
        // Each malformed answer leaves the id set to 5 above.
        EXPECT_EQ(StoredSyncId(5), 5u) << answer.toString().c_str();
        EXPECT_EQ(PullsOf(50).back()["sync_id"].asUInt64(), 5u);
        EXPECT_EQ(EventManager::getInstance().GetPendingServerEvent(5), 0u) << "nothing of it was taken";
    }
    EXPECT_EQ(daemon->notices->Count([](const PObject& n) { return n["notify"].asString() == "error"; }), 0u)
        << "a malformed or untranslatable answer is not the UI's business";
    // One log line per answer at least, four answers in all.
    EXPECT_GE(daemon->CountInLog("HandleError: -7."), 4u) << "each one is a server error";

    // A proper answer afterwards is taken and stored.
    views.Add(50, "/new.txt", 9);
    ASSERT_TRUE(Eventually([&] { return StoredSyncId(5) == 9; }));
}

TEST_F(SyncerTest, RefusalsAreReportedByKind) {
    AddSession(5, 50);
    struct Case {
        uint64_t server_code;
        int error;
        const char* member;  // which id the notice names
    };
    // Refusals of a session name the session, those of the connection name the connection; each
    // notice carries both ids regardless.
    const Case cases[] = {
        {12292, ERR_PERMISS_READ_ONLY, "session_id"},  // a read-only view
        {12290, ERR_PERMISS, "session_id"},
        {8193, ERR_AUTH, "connection_id"},
        {20481, ERR_VERSION, "connection_id"},
    };
    for (const Case& c : cases) {
        PObject refusal;
        refusal["error"]["code"] = c.server_code;
        server.Script("pull_event", {Answer(refusal)});
        // A notice matches only with the right kind, the expected id member, and session 5 on
        // connection 1.
        auto notice = [&](const PObject& n) {
            return n["notify"].asString() == "error" && n.hasMember(c.member) &&
                   static_cast<int>(n["error_type"].asInt64()) == c.error && n["sess_id"].asUInt64() == 5 &&
                   n["conn_id"].asUInt64() == 1;
        };
        EXPECT_TRUE(daemon->notices->WaitFor(notice)) << c.server_code;
    }
    ASSERT_TRUE(WaitForPulls(50, 1)) << "the puller goes on after each";
    // No refusal stores an id.
    EXPECT_EQ(StoredSyncId(5), 0u);
}

TEST_F(SyncerTest, AStuckSessionDoesNotStopAnother) {
    AddSession(5, 50);
    AddSession(6, 60);
    workers.stuck_session = 5;  // its events are handed back for ever
    views.Add(50, "/full-disk.bin", 4);
    // Session 5 now holds one event that the workers keep handing back.
    ASSERT_TRUE(Eventually([] { return EventManager::getInstance().GetPendingServerEvent(5) == 1; }));
    // The other session goes on being served, while 5 waits.
    views.Add(60, "/a.txt", 7);
    ASSERT_TRUE(Eventually([&] { return StoredSyncId(6) == 7; }));
    views.Add(60, "/b.txt", 8);
    ASSERT_TRUE(Eventually([&] { return StoredSyncId(6) == 8; }));
    // Three further pulls of session 6 while session 5 is stuck.
    ASSERT_TRUE(WaitForPulls(60, 3));
    EXPECT_EQ(StoredSyncId(5), 0u) << "nothing is stored for the stuck session";
    // The warning is logged once however long the session stays stuck.
    EXPECT_EQ(daemon->CountInLog("session 5: its server events made no progress"), 1u) << "one warning";

    // Once its events go through, it is ready again and pulls from its
    // stored id.
    workers.stuck_session = 0;
    // The id 4 of the event that was stuck is stored once the workers let it through.
    ASSERT_TRUE(Eventually([&] { return StoredSyncId(5) == 4; }));
}

TEST_F(SyncerTest, AResetToZeroSurvivesASyncerWaitingForWorkers) {
    AddSession(5, 50, /*resume=*/true, /*recursive=*/false);
    SetStoredSyncId(5, 5);
    ASSERT_TRUE(WaitForPulls(50, 1));
    workers.mode = FakeWorker::kHold;
    views.Add(50, "/top.txt", 6);
    ASSERT_TRUE(Eventually([] { return EventManager::getInstance().GetPendingServerEvent(5) == 1; }));
    // A worker holds the event when the reload comes, so its completion arrives after the reset.
    ASSERT_TRUE(Eventually([&] { return workers.taken >= 1; }));

    // Recursion on: everything is to be fetched again, from 0.
    size_t before = PullsOf(50).size();
    ASSERT_EQ(daemon->Request(Msg({{"action", "reload_session"}, {"session_id", uint64_t{5}}, {"recursive", uint64_t{1}}})),
              AckOnly());
    // The reload resets the stored id to 0 before it acknowledges.
    EXPECT_EQ(StoredSyncId(5), 0u);
    workers.mode = FakeWorker::kComplete;
    // The late store is refused, so the next pull starts from 0, recursive.
    ASSERT_TRUE(daemon->WaitForLog("session 5: sync id changed while its events were carried out, 6 is not stored"));
    ASSERT_TRUE(Eventually([&] {
        std::vector<PObject> pulls = PullsOf(50);
        for (size_t i = before; i < pulls.size(); ++i)
            if (pulls[i]["sync_id"].asUInt64() == 0 && pulls[i]["recursive"].asBool()) return true;
        return false;
    }));
    // The pull from 0 brings the same event, and its id 6 is stored this time.
    ASSERT_TRUE(Eventually([&] { return StoredSyncId(5) == 6; })) << "then the pull from 0 is stored";
}

TEST_F(SyncerTest, ASessionWithoutItsConnectionDoesNotHoldUpTheOthers) {
    SessionDirs orphan(root, "orphan");
    // Connection 9 was never made; only connection 1 exists.
    ASSERT_EQ(daemon->Request(SessionRequest(4, orphan, /*conn_id=*/9, 40)), AckOnly());
    ASSERT_EQ(daemon->Request(Msg({{"action", "resume"}, {"session_id", uint64_t{4}}})), AckOnly());
    AddSession(5, 50);
    views.Add(50, "/a.txt", 3);
    ASSERT_TRUE(Eventually([&] { return StoredSyncId(5) == 3; }));
    // Session 4 has no connection, so its view is never pulled, while session 5 is served.
    EXPECT_TRUE(PullsOf(40).empty());
}

// The event puller with a request deadline of 2 s, and a second server whose
// every event-puller pull gets keep-alive notices for ever (the progress
// syncer's pulls are answered).
class StalledServerTest : public SyncerTest {
protected:
    // The 2 s request deadline is the one the stalled test's log line names.
    TaskFactory Factory() override {
        TaskFactory f = TestTaskFactory(&workers);
        SessionLimits limits;
        limits.answer_seconds = 20;
        limits.send_seconds = 10;
        limits.request_seconds = 2;
        Syncer::Options so;
        so.uptodate_rest = 1;
        so.short_wait = 1;
        so.long_wait = 2;
        so.stuck_seconds = 2;
        so.limits = limits;
        // The lambda holds a copy of the options, so each syncer the factory builds gets the same
        // values.
        f.syncer = [so] { return std::make_unique<Syncer>(so); };
        return f;
    }
    // The stalled server answers before the base SetUp starts the daemon.
    void SetUp() override {
        stalled_views.Attach(stalled);
        stalled.Respond("pull_event", [this](const PObject& request) {
            // Pulls carrying a `condition` member are answered from the stalled views; all others
            // get only keep-alive notices.
            if (request.hasMember("condition")) return stalled_views.AnswerPull(request);
            Reply notices;
            // 300 notices per pull, which the class comment puts at 60 s, far past the 2 s
            // deadline.
            for (int i = 0; i < 300; ++i) notices.push_back(KeepAliveNotice(200));
            return notices;
        });
        // The base SetUp runs last, once both servers can answer.
        SyncerTest::SetUp();
    }

    ScriptedServer stalled;
    ServerViews stalled_views;
};

TEST_F(StalledServerTest, AStalledConnectionDoesNotKeepAnotherFromBeingPulled) {
    // Connection 2 goes to the stalled server, next to connection 1 from SetUp.
    ASSERT_EQ(daemon->Request(ConnectionRequest(2, stalled.port())), AckOnly());
    dirs.push_back(std::make_unique<SessionDirs>(root, "s5"));
    // Session 5 is added by hand because AddSession always uses connection 1.
    ASSERT_EQ(daemon->Request(SessionRequest(5, *dirs.back(), /*conn_id=*/2, 50)), AckOnly());
    ASSERT_EQ(daemon->Request(Msg({{"action", "resume"}, {"session_id", uint64_t{5}}})), AckOnly());
    ASSERT_TRUE(Eventually([] { return !ProgressCache::getInstance().isInProgrssCache(5); }));
    AddSession(6, 60);

    // Each pull of the stalled session ends at its deadline and the other
    // session is served in between: the new change arrives while the
    // stalled server goes on sending notices (60 s of them per pull).
    ASSERT_TRUE(Eventually([&] { return Pulls(stalled, false).size() >= 2; }));
    views.Add(60, "/a.txt", 7);
    ASSERT_TRUE(Eventually([&] { return StoredSyncId(6) == 7; }));
    // Two more stalled pulls show the puller keeps returning to session 5 after each deadline.
    ASSERT_TRUE(Eventually([&] { return Pulls(stalled, false).size() >= 4; }));
    EXPECT_GE(PullsOf(60).size(), 3u);
    // Keep-alive notices never carry events, so nothing is stored for session 5.
    EXPECT_EQ(StoredSyncId(5), 0u);
    EXPECT_GE(daemon->CountInLog("RunProtocol(pull_event): no answer within the request's deadline (2 s)"), 2u);
}

TEST_F(SyncerTest, AServerBehindTheStoredIdIsPulledAgainFromZeroAndMerged) {
    AddSession(5, 50);
    ASSERT_TRUE(daemon->WaitForLog("session #5 is up-to-date, issue rescan"));
    for (uint64_t id : {1, 2, 3}) views.Add(50, "/f" + std::to_string(id) + ".txt", id);
    ASSERT_TRUE(Eventually([&] { return StoredSyncId(5) == 3; }));
    // Records of a newer server life, then the server is found at id 3
    // while the session stood at 40.
    Registry::Entry e;
    ASSERT_EQ(Registry::getInstance().Find(5, e), 1);
    // A record with id 40, beyond the server's last id 3.
    DBFileInfo record;
    record.path = "/from-the-lost-future.txt";
    record.syncID = 40;
    record.isExist = 1;
    ASSERT_EQ(e.event_db->setEventInfo(record), 0);
    // Stored id 40 while the server answers from 3 makes the server look behind.
    SetStoredSyncId(5, 40);
    ASSERT_TRUE(daemon->WaitForLog("the server was restored or its view replaced"));
    ASSERT_TRUE(Eventually([&] { return StoredSyncId(5) == 3; })) << "pulled again from 0";
    EXPECT_GE(PullsOf(50).size(), 1u);
    bool from_zero = false;
    for (const PObject& p : PullsOf(50)) from_zero = from_zero || p["sync_id"].asUInt64() == 0;
    EXPECT_TRUE(from_zero);
    DBFileInfo gone;
    // getEventInfo answers 1 when the record exists; anything else means it was removed.
    EXPECT_NE(e.event_db->getEventInfo("/from-the-lost-future.txt", gone), 1) << "the old records are forgotten";
    // The first log came when the session was added; the second follows the pull from 0.
    EXPECT_TRUE(Eventually([&] { return daemon->CountInLog("session #5 is up-to-date, issue rescan") == 2; }))
        << "then both sides are merged";
}

TEST_F(SyncerTest, TheFirstRescanIsIssuedOnceAndEveryUpToDateRoundRests) {
    AddSession(5, 50);
    ASSERT_TRUE(daemon->WaitForLog("session #5 is up-to-date, issue rescan"));
    // Three more up-to-date rounds after the first rescan.
    ASSERT_TRUE(WaitForPulls(50, 3));
    // One rescan in total, however many rounds follow.
    EXPECT_EQ(daemon->CountInLog("issue rescan"), 1u);
    // At least two up-to-date rounds logged, each resting before the next pull.
    EXPECT_GE(daemon->CountInLog("all session is uptodate"), 2u);
}

}  // namespace
}  // namespace tidewell::testing
