// The "features" list of "connect" and the "held_pull" wait behind it.
#include <future>

#include "server_fixture.h"

namespace tidewell::server_test {
namespace {

// One watched session in a held_pull request. The answer's "changed" list gives back the ids of
// the watched sessions whose path has commits after their sync_id.
struct Watch {
    uint64_t id;
    std::string path;
    uint64_t sync_id;
};

class HeldPull : public ServerTest {
protected:
    // Two views are configured, so a commit in view 2 can be shown not to wake a watcher that
    // holds view 1.
    std::vector<std::string> ServerArgs() override { return {"--no-fsync", "--view", "1", "--view", "2"}; }

    PObject Request(const std::vector<Watch>& watches, uint64_t timeout, uint64_t view = 1) {
        // The request's own session always uses view 1; `view` sets only the view_id of each
        // watched entry. Every entry shares that view and is recursive.
        PObject m = Members(1);
        m["timeout"] = timeout;
        PObject::vector& list = m["sessions"].asArray();
        for (const Watch& w : watches) {
            PObject item;
            item["id"] = w.id;
            item["view_id"] = view;
            item["path"] = ustring(w.path);
            item["recursive"] = true;
            item["sync_id"] = w.sync_id;
            list.push_back(item);
        }
        return m;
    }

    PObject Wait(SyncClient& c, const PObject& request) {
        PObject answer;
        // Run does not return until the final answer arrives, so it blocks the calling thread for
        // the whole wait; a test that has to commit meanwhile calls it through std::async.
        EXPECT_EQ(c.Run(SCMD_EVT_PULL, "held_pull", request, answer), 0);
        return answer;
    }

    static std::vector<uint64_t> Changed(const PObject& answer) {
        std::vector<uint64_t> ids;
        // The ids are read in the order the answer lists them, and tests compare the result
        // against an ordered vector.
        for (const PObject& id : answer["changed"].asArray()) ids.push_back(id.asUInt64());
        return ids;
    }
};

class HeldPullKeptAlive : public HeldPull {
protected:
    // This replaces the parent's arguments, so the "--view" flags are not passed. A one-second
    // keep-alive makes a notice arrive soon after a wait begins.
    std::vector<std::string> ServerArgs() override { return {"--no-fsync", "--keepalive-seconds", "1"}; }

    // The request on its way, without waiting for the answer.
    static int Send(SyncClient& c, const PObject& members) {
        PObject request;
        InitRequest(request, "held_pull");
        for (const auto& [key, value] : members.asMap()) request[key] = value;
        // The same framing as Encode, written straight onto the client's channel: a header, then
        // the request. The method returns without reading, so the test reads the keep-alive
        // notices itself; it returns -1 if the header cannot be written.
        if (ProtoWriteHeader(c.channel(), 0, SCMD_EVT_PULL) < 0) return -1;
        PStream stream;
        return stream.Send(c.channel(), request);
    }
};

class HeldPullWithheld : public HeldPull {
protected:
    std::vector<std::string> ServerArgs() override { return {"--no-fsync", "--withhold", "held_pull"}; }
};

class HeldPullShort : public HeldPull {
protected:
    std::vector<std::string> ServerArgs() override {
        // The server caps a wait at 2 seconds, far below the 600 that the test asks for.
        return {"--no-fsync", "--held-pull-seconds", "2", "--keepalive-seconds", "1"};
    }
};

TEST_F(HeldPull, ConnectOffersTheFeature) {
    SyncClient c(server_->port());
    PObject answer;
    ASSERT_EQ(c.Connect(kToken, 1, false, SyncClient::Handshake::TwoStep, &answer), 0);
    // The features are listed in this order, held_pull first.
    ASSERT_EQ(answer["features"].asArray().size(), 2u) << answer.toString().c_str();
    EXPECT_EQ(answer["features"][size_t{0}].asString(), "held_pull");
    EXPECT_EQ(answer["features"][size_t{1}].asString(), "direct_download");
}

TEST_F(HeldPullWithheld, NeitherOfferedNorServed) {
    SyncClient c(server_->port());
    PObject answer;
    ASSERT_EQ(c.Connect(kToken, 1, false, SyncClient::Handshake::TwoStep, &answer), 0);
    ASSERT_EQ(answer["features"].asArray().size(), 1u) << answer.toString().c_str();
    EXPECT_EQ(answer["features"][size_t{0}].asString(), "direct_download");
    // Answered as by a server that never knew it, and the connection goes on.
    EXPECT_EQ(Code(Wait(c, Request({{1, "/", 0}}, 5))), 20480u);
    // A Pull on the same connection still gets an answer after the refusal, which shows the
    // channel was kept.
    EXPECT_EQ(Pull(c, 0)["next_sync_id"].asInteger(), 0u);
}

TEST_F(HeldPull, AnswersAtOnceNamingOnlyTheSessionsBehind) {
    auto c = Client();
    ASSERT_FALSE(UploadFolder(*c, "/a").hasMember("error"));
    // `now` is taken after the folder /a but before /b.txt, so only the file upload lies beyond
    // it.
    const uint64_t now = Pull(*c, 0)["next_sync_id"].asUInt64();
    ASSERT_FALSE(UploadFile(*c, "/b.txt", "b").hasMember("error"));
    // Session 7 watches /a, which nothing changed since; 8 watches the root.
    PObject answer = Wait(*c, Request({{7, "/a", now}, {8, "/", now}}, 30));
    EXPECT_EQ(Changed(answer), std::vector<uint64_t>{8}) << answer.toString().c_str();
}

TEST_F(HeldPull, WokenByACommitOfAnotherConnection) {
    auto waiting = Client();
    auto writer = Client();
    const uint64_t now = Pull(*waiting, 0)["next_sync_id"].asUInt64();
    // The wait runs on another thread while `writer`, a separate connection, commits.
    auto answer = std::async(std::launch::async, [&] { return Wait(*waiting, Request({{3, "/", now}}, 30)); });
    // A change of another view must not answer it.
    ASSERT_FALSE(UploadFile(*writer, "/other.txt", "x", 0, 1000, 2).hasMember("error"));
    ASSERT_FALSE(UploadFile(*writer, "/new.txt", "n").hasMember("error"));
    // Only a wake-up names the session: a timeout (30 s) would name none.
    PObject got = answer.get();
    EXPECT_EQ(Changed(got), std::vector<uint64_t>{3}) << got.toString().c_str();
    // "alive" is present and above zero in the answer to a wait that was woken.
    EXPECT_GT(got["alive"].asInteger(), 0u);
}

TEST_F(HeldPullShort, TimesOutWithNothingChangedAndKeepsTheChannel) {
    auto c = Client();
    auto start = std::chrono::steady_clock::now();
    // The client asks for more than the server allows; the server's limit wins.
    PObject answer = Wait(*c, Request({{1, "/", 0}}, 600));
    EXPECT_TRUE(answer["changed"].isArray());
    EXPECT_TRUE(Changed(answer).empty());
    // Thirty seconds is a loose bound; it only shows that the client's 600 was not honoured.
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The same connection still answers a Pull after the timeout.
    EXPECT_EQ(Pull(*c, 0)["next_sync_id"].asInteger(), 0u);
}

TEST_F(HeldPullKeptAlive, KeepAlivesWhileWaitingAndAStopAnswers) {
    auto hung_up = Client();
    auto c = Client();
    PObject request = Request({{1, "/", 0}}, 30);
    PStream stream;
    PObject notice;
    // A client that gives its wait up closes the channel.
    ASSERT_EQ(Send(*hung_up, request), 0);
    // The first notice shows that this wait has begun; closing right after it leaves the server
    // holding a wait whose client is gone.
    ASSERT_GE(stream.Recv(hung_up->channel(), notice), 0);
    hung_up->Close();
    // A notice proves the wait has begun: the server sends them only while
    // it works on a request.
    ASSERT_EQ(Send(*c, request), 0);
    ASSERT_GE(stream.Recv(c->channel(), notice), 0);
    EXPECT_EQ(notice["type"].asString(), "keep_alive") << notice.toString().c_str();
    // The server stops within its grace time only if the waits end at once.
    auto start = std::chrono::steady_clock::now();
    // Stop has to end both waits: the one whose client left and the one still connected.
    EXPECT_EQ(server_->Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    PObject answer;
    do {
        // Each read starts from an empty object.
        answer = PObject();
        ASSERT_GE(stream.Recv(c->channel(), answer), 0);
    } while (answer["type"].asString() == "keep_alive");
    EXPECT_TRUE(answer["changed"].isArray()) << answer.toString().c_str();
    EXPECT_TRUE(Changed(answer).empty());
}

TEST_F(HeldPull, RefusesWhatAPullWouldRefuse) {
    struct Case {
        const char* name;
        std::function<void(PObject&)> edit;
        uint64_t code;
    };
    // Each case changes one thing in a request that is otherwise valid; the codes are compared as
    // numbers and not given a meaning here.
    const std::vector<Case> cases = {
        {"no sessions", [](PObject& m) { m["sessions"].asArray().clear(); }, 20480},
        {"sessions not an array", [](PObject& m) { m["sessions"] = ustring("x"); }, 20480},
        {"sync id missing", [](PObject& m) { m["sessions"][size_t{0}].asMap().erase("sync_id"); }, 20480},
        {"unknown view", [](PObject& m) { m["sessions"][size_t{0}]["view_id"] = uint64_t{9}; }, 12289},
        {"bad path", [](PObject& m) { m["sessions"][size_t{0}]["path"] = ustring("/a/../b"); }, 12291},
        {"unknown token", [](PObject& m) { m["session"] = ustring("nope"); }, 8193},
    };
    // All cases share one client, so each refusal must also leave the connection usable for the
    // next case.
    auto c = Client();
    for (const Case& k : cases) {
        // Every case starts again from a fresh request, so edits never carry over from one case to
        // the next.
        PObject m = Request({{1, "/", 0}}, 30);
        k.edit(m);
        EXPECT_EQ(Code(Wait(*c, m)), k.code) << k.name;
    }
}

}  // namespace
}  // namespace tidewell::server_test
