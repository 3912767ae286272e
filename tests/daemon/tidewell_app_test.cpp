/*
 * These tests drive TidewellApp through its message loop. run starts the loop once, and
 * send_message hands a request to it and fills the caller's reply. Each reply that is sent gets
 * "ack" set to "ok". A "stop" request ends the loop, and after it sends fail at once. "link" and
 * "unlink" build and tear down the task table from settings that LinkTest loads from a config in a
 * temp dir. A failure comes back as an "error" member next to the ack.
 */
#include "daemon/tidewell_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "route/connection_manager.h"
#include "session/registry.h"
#include "support/temp_dir.h"
#include "sync/event_manager.h"
#include "watch/detector.h"
#include "worker/recycle_cleaner.h"

namespace {

using tidewell::testing::TempDir;

// This is the whole reply for a request that is accepted and has no other result.
PObject ack_only() {
    PObject reply;
    reply["ack"] = "ok";
    return reply;
}

TEST(TidewellAppTest, RequestsWithoutOrWithUnknownActionGetAckOnly) {
    TidewellApp app;
    ASSERT_EQ(app.run(), 0);
    // A second run while the loop exists is refused.
    EXPECT_EQ(app.run(), -1) << "the loop runs once";

    PObject no_action;
    no_action["session_id"] = uint64_t{4};
    PObject unknown;
    unknown["action"] = "frobnicate";
    // An empty object, a request with a session id but no action, and an unknown action each get
    // exactly the ack.
    for (const PObject& request : {PObject(), no_action, unknown}) {
        PObject reply;
        ASSERT_EQ(app.send_message(request, reply), 0);
        EXPECT_EQ(reply, ack_only()) << request.toString().c_str();
    }
    app.kill();
}

// Eight threads each send 200 requests, 1600 in all. Each reply must come back with its own "mine"
// value, so replies never cross between callers.
TEST(TidewellAppTest, ConcurrentSendersEachGetTheirOwnReply) {
    TidewellApp app;
    ASSERT_EQ(app.run(), 0);
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&app, &answered, t] {
            for (int i = 0; i < 200; ++i) {
                PObject request;
                request["action"] = "nothing";
                request["n"] = static_cast<uint64_t>(t * 1000 + i);
                // A reply that already holds a member keeps it: the loop only
                // adds "ack".
                PObject reply;
                reply["mine"] = static_cast<uint64_t>(t * 1000 + i);
                if (app.send_message(request, reply) == 0 && reply["ack"].asString() == "ok" &&
                    reply["mine"].asUInt64() == static_cast<uint64_t>(t * 1000 + i))
                    ++answered;
            }
        });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(answered.load(), 1600);
    app.kill();
}

TEST(TidewellAppTest, AfterStopSendFailsAtOnceAndKillReturns) {
    TidewellApp app;
    PObject request;
    request["action"] = "stop";
    PObject reply;
    // With no loop running, the send fails and leaves the reply untouched and null.
    EXPECT_EQ(app.send_message(request, reply), -1) << "no loop yet";
    EXPECT_TRUE(reply.isNull());

    ASSERT_EQ(app.run(), 0);
    ASSERT_EQ(app.send_message(request, reply), 0);
    EXPECT_EQ(reply, ack_only());

    // After the stop has been handled, further sends fail at once with a null reply. kill returns
    // within a second because the loop has already ended.
    PObject late;
    EXPECT_EQ(app.send_message(request, late), -1);
    EXPECT_TRUE(late.isNull());
    auto start = std::chrono::steady_clock::now();
    app.kill();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(TidewellAppTest, KillWithoutRunAndUnlinkBeforeLink) {
    // kill on an app whose loop never ran still returns.
    TidewellApp idle;
    idle.kill();

    TidewellApp app;
    ASSERT_EQ(app.run(), 0);
    PObject unlink;
    unlink["action"] = "unlink";
    PObject reply;
    // An unlink with nothing linked is still acked and leaves no tasks.
    ASSERT_EQ(app.send_message(unlink, reply), 0);
    EXPECT_EQ(reply, ack_only());
    EXPECT_FALSE(app.is_linked());
    EXPECT_EQ(app.get_task_count(), 0u);
}

}  // namespace

namespace {

class LinkTest : public ::testing::Test {
protected:
    // The config points the filter and fstat databases into the temp dir and sets the given system
    // filter path. An ASSERT failing here returns only from this helper.
    void configure(const std::string& system_filter) {
        std::string conf = "filter_db_path = \"" + dir.file("filter.sqlite") + "\"\n" + "fstat_db_path = \"" +
                           dir.file("fstat.sqlite") + "\"\n" + "system_filter_path = \"" + system_filter + "\"\n";
        ASSERT_EQ(Settings::getInstance().loadConfigSettings(dir.write("link.conf", conf)), 0);
    }
    // Settings is one instance for the whole process, so each test gets its defaults back for the
    // next one.
    void TearDown() override { Settings::getInstance().resetToDefaults(); }

    // Every request here is expected to be delivered. Only the reply's content varies.
    PObject send(TidewellApp& app, const char* action) {
        PObject request;
        request["action"] = action;
        PObject reply;
        EXPECT_EQ(app.send_message(request, reply), 0);
        return reply;
    }

    TempDir dir;
};

TEST_F(LinkTest, LinkUnlinkLinkAndASecondLinkIsRefused) {
    configure(TIDEWELL_BINARY_DIR "/bin/system.filter");
    TidewellApp app;
    ASSERT_EQ(app.run(), 0);

    EXPECT_EQ(send(app, "link"), ack_only());
    EXPECT_TRUE(app.is_linked());
    EXPECT_EQ(app.get_task_count(), 6u) << "worker_count 3: four fixed slots and two workers";

    // A second link is reported in "error" but still acked, and the first link stays in force.
    PObject refused = send(app, "link");
    EXPECT_EQ(refused["error"].asString(), "Already linked");
    EXPECT_EQ(refused["ack"].asString(), "ok");
    EXPECT_TRUE(app.is_linked()) << "the first environment stays in force";

    // After unlink the table is empty and a new link works again.
    EXPECT_EQ(send(app, "unlink"), ack_only());
    EXPECT_FALSE(app.is_linked());
    EXPECT_EQ(app.get_task_count(), 0u);
    EXPECT_EQ(send(app, "link"), ack_only());
    EXPECT_TRUE(app.is_linked());
    app.kill();
    EXPECT_FALSE(app.is_linked()) << "the stop at kill() unlinks";
}

TEST_F(LinkTest, LinkRunsTheDetectorAndTheCleanerAndUnlinkEmptiesTheEventManager) {
    configure(TIDEWELL_BINARY_DIR "/bin/system.filter");
    TidewellApp app;
    ASSERT_EQ(app.run(), 0);
    ASSERT_EQ(send(app, "link"), ack_only());
    // The fixed slots hold the real detector and recycle cleaner types after a link.
    auto* detector = dynamic_cast<Detector*>(app.get_task(TaskTable::TASK_DETECTOR));
    ASSERT_NE(detector, nullptr);
    EXPECT_EQ(detector->GetState(), Task::RUN);
    auto* cleaner = dynamic_cast<RecycleCleaner*>(app.get_task(TaskTable::TASK_RECYCLE_CLEANER));
    ASSERT_NE(cleaner, nullptr);
    EXPECT_EQ(cleaner->GetState(), Task::RUN);

    // The workers are running: a paused session of a known connection
    // keeps the event queued (they hand it back) until the unlink.
    ConnectionInfo info;
    info.conn_id = 77;
    // The connection must be known, and the session is paused, so the workers keep handing the
    // event back and it stays pending.
    ASSERT_EQ(ConnectionManager::getInstance().add(info, nullptr, nullptr), 0);
    Registry::Entry session;
    session.sess_id = 5;
    session.conn_id = 77;
    session.pause = true;
    session.local_path = dir.file("folder");
    Registry::getInstance().Set(session);
    Event e;
    e.m_sess_id = 5;
    e.m_type = Event::EV_MODIFY;
    e.m_path = "/f.txt";
    EventManager::getInstance().PushLocalEvent(e);
    // The pending event is counted until the unlink clears the event manager.
    EXPECT_EQ(EventManager::getInstance().GetAllPendingEventCount(5), 1u);

    EXPECT_EQ(send(app, "unlink"), ack_only());
    EXPECT_EQ(EventManager::getInstance().GetAllPendingEventCount(5), 0u);
    app.kill();
    // The connection manager is one instance for the whole process, so the connection is removed
    // to keep it from later tests.
    ConnectionManager::getInstance().remove(77);
}

TEST_F(LinkTest, LinkWithoutALoadableSystemFilterFailsAndCanBeRetried) {
    std::string filter = dir.file("system.filter");
    configure(filter);
    TidewellApp app;
    ASSERT_EQ(app.run(), 0);

    // In the first pass the null content skips the write, so the filter file is missing. In the
    // second pass the file has a malformed line. Both fail with the ack and no link. A valid file
    // then links, so a failed link can be retried.
    for (const char* content : {static_cast<const char*>(nullptr), "[Version]\nmajor = 1\nbroken line\n"}) {
        if (content) dir.write("system.filter", content);
        PObject reply = send(app, "link");
        EXPECT_EQ(reply["error"].asString(), "Failed to initialize environment");
        EXPECT_EQ(reply["ack"].asString(), "ok");
        EXPECT_FALSE(app.is_linked());
    }
    dir.write("system.filter", "[Version]\nmajor = 1\nminor = 1\n");
    EXPECT_EQ(send(app, "link"), ack_only());
    EXPECT_TRUE(app.is_linked());
}

// The filter database path lies in a directory that does not exist, so opening it fails and the
// link fails with it.
TEST_F(LinkTest, LinkFailsWhenTheFilterDatabaseCannotBeOpened) {
    std::string conf = "filter_db_path = \"" + dir.file("no/such/dir/filter.sqlite") + "\"\n" + "fstat_db_path = \"" +
                       dir.file("fstat.sqlite") + "\"\n" +
                       "system_filter_path = \"" TIDEWELL_BINARY_DIR "/bin/system.filter\"\n";
    ASSERT_EQ(Settings::getInstance().loadConfigSettings(dir.write("bad.conf", conf)), 0);
    TidewellApp app;
    ASSERT_EQ(app.run(), 0);
    EXPECT_EQ(send(app, "link")["error"].asString(), "Failed to initialize environment");
    EXPECT_FALSE(app.is_linked());
}

}  // namespace
