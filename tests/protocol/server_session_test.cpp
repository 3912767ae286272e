/*
 * Exercises the session layer against a scripted server. It covers how RequestChannel runs each
 * handshake form (syncer two-step or one-step, worker, progress syncer) and how connect answers
 * and server error codes become local results. It also covers how RunProtocol treats keep-alive
 * notices, time limits, the request deadline and malformed or oversized answers, and how
 * RunPooledRequest reuses, reopens and expires pooled channels. One CA and one server certificate
 * for sync.test serve the whole suite. Each fixture test gets a fresh ScriptedServer, a fresh
 * debug-level log file that its checks search as text, and the CA path set again. Pooled alive
 * times run on an injected clock that tests advance by hand, while waits are timed on the steady
 * clock.
 */
#include "protocol/server_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/logger.h"
#include "net/error_codes.h"
#include "protocol/proto_common.h"
#include "protocol/server_error.h"
#include "route/connection.h"
#include "stream/pstream.h"
#include "support/scripted_server.h"
#include "support/ssl_test_pki.h"
#include "support/temp_dir.h"

namespace {

using tidewell::testing::Answer;
using tidewell::testing::CloseConnection;
using tidewell::testing::KeepAliveNotice;
using tidewell::testing::RawBytes;
using tidewell::testing::ReceivedRequest;
using tidewell::testing::Reply;
using tidewell::testing::ScriptedServer;
using tidewell::testing::TempDir;
using tidewell::testing::TestCert;
using Clock = std::chrono::steady_clock;

// The view id every handshake here sends; the connect checks compare the request's view_id with
// it.
constexpr uint64_t kViewId = 42;

// Elapsed seconds on the steady clock, which wall-clock changes cannot move. The timing checks use
// it for a lower bound near the limit under test and an upper bound well below the server's own
// pace.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// An answer map holding only "alive"; the connect cases show that 0 is taken as a refusal, while
// 300 admits.
PObject Alive(uint64_t seconds) {
    PObject v;
    v["alive"] = seconds;
    return v;
}

// An error answer that still carries a nonzero alive, so the result comes from the error code and
// not from a missing or zero alive.
PObject ErrorAnswer(uint64_t code) {
    PObject v;
    v["error"]["code"] = code;
    v["alive"] = uint64_t{300};
    return v;
}

// Builds a request through InitRequest for the given action; the scripted server picks its script
// by that action.
PObject Request(const char* action) {
    PObject request;
    InitRequest(request, action);
    return request;
}

// Records every time limit the code under test sets.
class RecordingChannel : public Channel {
public:
    // Records the limit and then passes it on, so the channel still times out as the base class
    // would. Tests compare the recorded list to see which limits the runner set and in what order.
    void SetTimeout(uint32_t seconds) override {
        limits.push_back(seconds);
        Channel::SetTimeout(seconds);
    }
    // In call order; tests clear it after RequestChannel so only the runner's own settings remain.
    std::vector<uint32_t> limits;
};

// A fixed starting second that tests move forward by hand; atomic, so a read through FakeNow on
// any thread sees each step.
std::atomic<uint32_t> g_now{1'700'000'000};
// Installed as ChannelStat's clock by the pooled alive-time test and removed again in TearDown.
uint32_t FakeNow() {
    return g_now.load();
}

// A scripted server per test, TLS with a certificate for "sync.test" from a
// test CA that the client trusts, and the log of the session components in
// a file.
class ServerSessionTest : public ::testing::Test {
protected:
    // The CA and server TestCert objects are locals, but the files they write stay in dir_ until
    // TearDownTestSuite. UseCertificate is called on the class before any test's server member
    // exists.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        TestCert ca({"Tidewell Test CA", {}, -3600, 86400, true}, nullptr);
        TestCert server({"sync.test", {"sync.test"}}, &ca);
        ca_file_ = ca.WriteCert(dir_->file("ca.pem"));
        ScriptedServer::UseCertificate(server.WriteCert(dir_->file("server.pem")),
                                       server.WriteKey(dir_->file("server.key")));
    }
    static void TearDownTestSuite() { delete dir_; }

    // The log is set up while no server thread can write to it.
    void SetUp() override {
        // The CA path is process-wide, so each test sets it again rather than relying on what ran
        // before.
        Channel::SetVerifyCAPath(ca_file_.c_str());
        log_ = dir_->file("session.log");
        // Removing the previous test's log leaves Logged and LogText seeing only this test's
        // lines.
        std::remove(log_.c_str());
        // Level 7 for each of the four components lets their debug lines, such as the server build
        // and the progress syncer's debug tag, reach the file.
        std::string levels = dir_->write(
            "levels", "syncer_debug=7\nprogress_syncer_debug=7\nworker_debug=7\nconnection_debug=7\n");
        ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, log_.c_str(), levels.c_str(), 50), 0);
    }
    void TearDown() override {
        // The server is stopped before the logger goes back to stderr and the fake clock is
        // removed, the reverse of the order in which they were put in place.
        server.Stop();
        Logger::Initialize(Logger::STDERR_LOGGER, "", "", 50);
        ChannelStat::SetClockForTesting(nullptr);
        // gtest evaluates the streamed message only when the check fails, so front() is never
        // called on an empty list.
        EXPECT_TRUE(server.problems().empty()) << server.problems().front();
    }

    // Fills every field the handshake reads: sync.test matches the suite's certificate,
    // ssl_allow_untrust false makes that match count, and tok-123 is the token the connect checks
    // look for. The port is this test's server; the handshake cases point it at their own peer
    // instead.
    ConnectionInfo Info(bool use_ssl) const {
        ConnectionInfo info;
        info.conn_id = 1;
        info.server_ip = "127.0.0.1";
        info.server_port = server.port();
        info.server_name = "sync.test";
        info.session = "tok-123";
        info.use_ssl = use_ssl;
        info.ssl_allow_untrust = false;
        return info;
    }
    std::string LogText() const { return TempDir::read(log_); }
    // Reads the whole log file again on each call and searches it for a substring, so lines from
    // earlier cases in the same test also count.
    bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

    // dir_ and ca_file_ are shared by the whole suite; log_ and server belong to one test.
    static TempDir* dir_;
    static std::string ca_file_;
    std::string log_;
    ScriptedServer server;
};

TempDir* ServerSessionTest::dir_ = nullptr;
std::string ServerSessionTest::ca_file_;

// The syncer form switched to the one-step handshake. The handshake cases show it sending connect
// in clear with do_ssl set instead of a separate encrypt_channel step.
SessionForm OneStepForm() {
    SessionForm form = SyncerSessionForm(nullptr);
    form.handshake = HandshakeForm::kOneStep;
    return form;
}

// ---------------------------------------------------------------- handshakes

TEST_F(ServerSessionTest, HandshakeFormsSendTheirRequestsAndEndOnTheRightChannel) {
    // One request the peer must have seen: its action, its command number, whether it arrived
    // after TLS was up, and whether it carried do_ssl.
    struct Step {
        const char* action;
        uint8_t cmd;
        bool under_tls;
        bool do_ssl;
    };
    struct Case {
        const char* name;
        SessionForm form;
        bool use_ssl;
        std::vector<Step> steps;
    } cases[] = {
        {"two-step plain", SyncerSessionForm(nullptr), false, {{"connect", 14, false, false}}},
        {"two-step ssl", SyncerSessionForm(nullptr), true,
         {{"encrypt_channel", 22, false, false}, {"connect", 14, true, false}}},
        {"one-step plain", OneStepForm(), false, {{"connect", 14, false, false}}},
        {"one-step ssl", OneStepForm(), true, {{"connect", 14, false, true}}},
        {"worker plain", WorkerSessionForm(2, nullptr, nullptr, nullptr), false, {{"connect", 14, false, false}}},
        // The worker's form keeps the session token off the wire in clear.
        {"worker ssl", WorkerSessionForm(2, nullptr, nullptr, nullptr), true,
         {{"encrypt_channel", 22, false, false}, {"connect", 14, true, false}}},
    };
    // Each case gets its own peer, so the request list and connection count belong to that case
    // alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer;
        ConnectionInfo info = Info(c.use_ssl);
        info.server_port = peer.port();
        Channel ch;
        // The form and use_ssl decide the handshake. Two-step forms with SSL send encrypt_channel
        // in clear and then connect under TLS, while the one-step form sends a single connect with
        // do_ssl.
        ASSERT_EQ(RequestChannel(ch, info, kViewId, c.form), 0);
        PObject response;
        ASSERT_EQ(RunProtocol(ch, SCMD_EVT_PULL, Request("pull_event"), response, c.form), 0);
        EXPECT_EQ(response["alive"].asInteger(), 300u);
        ch.Close();
        peer.Stop();

        std::vector<ReceivedRequest> got = peer.requests();
        // The handshake steps plus the one pull_event sent afterwards.
        ASSERT_EQ(got.size(), c.steps.size() + 1);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& want = c.steps[i];
            EXPECT_EQ(got[i].request["action"].asString(), want.action);
            EXPECT_EQ(got[i].cmd, want.cmd);
            EXPECT_EQ(got[i].under_tls, want.under_tls) << want.action;
            EXPECT_EQ(got[i].request.hasMember("do_ssl"), want.do_ssl) << want.action;
            if (std::string(want.action) == "connect") {
                EXPECT_EQ(got[i].request["session"].asString(), "tok-123");
                EXPECT_EQ(got[i].request["view_id"].asInteger(), kViewId);
                if (want.do_ssl) {
                    EXPECT_EQ(got[i].request["do_ssl"].asInteger(), 1u);
                }
            }
        }
        // The request after the handshake travels encrypted exactly when the
        // connection uses SSL.
        EXPECT_EQ(got.back().request["action"].asString(), "pull_event");
        EXPECT_EQ(got.back().under_tls, c.use_ssl);
        // One connection: the conversion to TLS happens on the socket already open, without a
        // reconnect.
        EXPECT_EQ(peer.connections(), 1);
        EXPECT_TRUE(peer.problems().empty());
    }
}

// The first attempt has its encrypt_channel refused by an error answer. The second is refused by
// the client itself because the certificate names sync.test, not other.test. Both end as ERR_IO,
// and the closing counts show that connect, the request carrying the session token, was never
// sent.
TEST_F(ServerSessionTest, RefusedEncryptionAndRejectedCertificateNeverSendTheToken) {
    server.Script("encrypt_channel", {Answer(ErrorAnswer(2))});
    Channel ch;
    EXPECT_EQ(RequestChannel(ch, Info(true), kViewId, SyncerSessionForm(nullptr)), ERR_IO);
    EXPECT_TRUE(Logged("Syncer: request SSL: "));

    // A certificate that does not name the server.
    ConnectionInfo wrong_name = Info(true);
    wrong_name.server_name = "other.test";
    EXPECT_EQ(RequestChannel(ch, wrong_name, kViewId, SyncerSessionForm(nullptr)), ERR_IO);
    EXPECT_TRUE(Logged("Syncer: Convert to SSL channel failed ("));
    ch.Close();
    server.Stop();
    EXPECT_EQ(server.CountAction("encrypt_channel"), 2u);
    EXPECT_EQ(server.CountAction("connect"), 0u);
}

// For each answer, the syncer and worker forms connect once each, and the log must carry the line
// naming the cause. Their results differ only where their error tables differ, as in the upload
// case.
TEST_F(ServerSessionTest, ConnectAnswersAndTheirResults) {
    struct Case {
        const char* name;
        PObject answer;
        int syncer;
        int worker;
        const char* logged;
    } cases[] = {
        {"alive 0", Alive(0), ERR_IO, ERR_IO, "connection refused by server."},
        {"no alive", [] {
             PObject v;
             // asMap turns the empty value into an empty map, so the answer is a map that lacks
             // alive rather than a non-map.
             v.asMap();
             return v;
         }(), ERR_IO, ERR_IO, "connection refused by server."},
        {"session missing", ErrorAnswer(8193), ERR_AUTH, ERR_AUTH, "request channel: "},
        {"version too low", ErrorAnswer(20481), ERR_VERSION, ERR_VERSION, "request channel: "},
        {"read only", ErrorAnswer(12292), ERR_PERMISS_READ_ONLY, ERR_PERMISS_READ_ONLY, "request channel: "},
        // No translation is not admission.
        {"internal", ErrorAnswer(28672), ERR_SERVER, ERR_SERVER, "server error: 28672"},
        {"upload base changed", ErrorAnswer(36866), ERR_SERVER, ERR_INT, "unhandled error code: 36866"},
        {"resume no token", ErrorAnswer(45057), ERR_SERVER, ERR_SERVER, "unhandled error code: 45057"},
        {"error without code", [] {
             PObject v = Alive(300);
             // An error member that is a string, not a map with a code: still a refusal, reported
             // as ERR_SERVER.
             v["error"] = "no";
             return v;
         }(), ERR_SERVER, ERR_SERVER, "request channel: "},
        {"not a map", PObject("welcome"), ERR_PROTO, ERR_PROTO, "the answer is not a map: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two answers queued, one for each RequestChannel below.
        server.Script("connect", {Answer(c.answer)});
        server.Script("connect", {Answer(c.answer)});
        Channel ch;
        EXPECT_EQ(RequestChannel(ch, Info(false), kViewId, SyncerSessionForm(nullptr)), c.syncer);
        EXPECT_EQ(RequestChannel(ch, Info(false), kViewId, WorkerSessionForm(1, nullptr, nullptr, nullptr)),
                  c.worker);
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
}

// Two connects in a row on the syncer form each log the build the scripted server reports and the
// address connected to. The progress syncer's connect carries its own name and a debug tag from
// server_session.cpp, but no build.
TEST_F(ServerSessionTest, ServerBuildIsLoggedByTheFormsThatLogIt) {
    PObject old_server = Alive(300);
    server.Script("connect", {Answer(old_server)});
    Channel ch;
    ASSERT_EQ(RequestChannel(ch, Info(false), kViewId, SyncerSessionForm(nullptr)), 0);
    EXPECT_TRUE(Logged("Connect with Tidewell server build 2402\n"));
    ASSERT_EQ(RequestChannel(ch, Info(false), kViewId, SyncerSessionForm(nullptr)), 0);
    EXPECT_TRUE(Logged("Connect with Tidewell server build 4242\n"));
    EXPECT_TRUE(Logged("Syncer: Connect to server (127.0.0.1:" + std::to_string(server.port()) + ").\n"));

    // The progress syncer names itself on connecting and logs no build.
    const size_t before = LogText().size();
    ASSERT_EQ(RequestChannel(ch, Info(false), kViewId, ProgressSyncerSessionForm(nullptr)), 0);
    // Only the text appended after the earlier connects, so the build lines already in the file
    // cannot match.
    const std::string progress = LogText().substr(before);
    EXPECT_NE(progress.find("[DEBUG] server_session.cpp("), std::string::npos);
    EXPECT_NE(progress.find("ProgressSyncer: Connect to server (127.0.0.1:"), std::string::npos);
    EXPECT_EQ(progress.find("server build"), std::string::npos);
}

// ---------------------------------------------------------------- errors

TEST(ServerErrorTest, TranslationTablesOfSyncersAndWorker) {
    // Each server code with its syncer and worker translation, where 0 means the table leaves the
    // code untranslated. The syncer table leaves the download, upload-base and remove codes at 0
    // where the worker's gives ERR_INT. Codes outside both tables, like 0x7ABC and 0xF000, stay 0
    // in both.
    struct Case {
        uint32_t code;
        int syncer;
        int worker;
    } cases[] = {
        {SPROTO_ERR_ACCESS_DENY, ERR_PERMISS, ERR_PERMISS},
        {SPROTO_ERR_VIEW_INVALID_PATH, ERR_VIEW_PATH, ERR_VIEW_PATH},
        {SPROTO_ERR_READ_ONLY, ERR_PERMISS_READ_ONLY, ERR_PERMISS_READ_ONLY},
        {SPROTO_ERR_QUOTA, ERR_QUOTA, ERR_QUOTA},
        {SPROTO_ERR_DISKFULL, ERR_DISKFULL, ERR_DISKFULL},
        {SPROTO_ERR_USER_PASSWD, ERR_AUTH, ERR_AUTH},
        {SPROTO_ERR_SESSION_MISS, ERR_AUTH, ERR_AUTH},
        {SPROTO_ERR_INVALID_VIEW_ID, ERR_VIEW, ERR_VIEW},
        {SPROTO_ERR_VERSION_TOO_HIGH, ERR_VERSION, ERR_VERSION},
        {SPROTO_ERR_INTERNAL, 0, 0},
        {0x7ABC, 0, 0},
        {SPROTO_ERR_ERR, 0, 0},
        {SPROTO_ERR_SYSTEM, 0, 0},
        {SPROTO_ERR_CONFLICT, 0, 0},
        {SPROTO_ERR_DOWNLOAD_NOFILE, 0, ERR_INT},
        {SPROTO_ERR_UPLOAD_BASE_CHANGED, 0, ERR_INT},
        {SPROTO_ERR_REMOVE_MODIFIED, 0, ERR_INT},
        {SPROTO_ERR_RESUME_NOTOKEN, 0, 0},
        {0xF000, 0, 0},
    };
    // ServerErrorResult is the table's translation with 0 replaced by ERR_SERVER; for example
    // SPROTO_ERR_CONFLICT gives 0 from either table and so ERR_SERVER.
    for (const Case& c : cases) {
        EXPECT_EQ(ProtoResp2ErrorCode(c.code, ServerErrorTable::kSyncer, "syncer_debug"), c.syncer) << c.code;
        EXPECT_EQ(ProtoResp2ErrorCode(c.code, ServerErrorTable::kWorker, "worker_debug"), c.worker) << c.code;
        // The rule every caller uses: a refusal is never 0.
        EXPECT_EQ(ServerErrorResult(c.code, ServerErrorTable::kSyncer, "syncer_debug"), c.syncer ? c.syncer : ERR_SERVER);
        EXPECT_EQ(ServerErrorResult(c.code, ServerErrorTable::kWorker, "worker_debug"), c.worker ? c.worker : ERR_SERVER);
    }
    // A map without error gives 0; with an error code, the code goes through the same table.
    EXPECT_EQ(ResponseErrorCode(Alive(300), ServerErrorTable::kSyncer, "syncer_debug"), 0);
    EXPECT_EQ(ResponseErrorCode(ErrorAnswer(8193), ServerErrorTable::kSyncer, "syncer_debug"), ERR_AUTH);
    PObject wide;
    wide["error"]["code"] = uint64_t{0x100001000};  // not to be cut down to 4096
    // 0x100001000 is 2^32 + 4096, so only its low 32 bits equal 4096; the full value is treated as
    // untranslated and gives ERR_SERVER.
    EXPECT_EQ(ResponseErrorCode(wide, ServerErrorTable::kSyncer, "syncer_debug"), ERR_SERVER);
}

// ---------------------------------------------------------------- the runner

TEST_F(ServerSessionTest, KeepAlivesAreSkippedAndLeaveNothingBehind) {
    // A bare notice, then an answer that looks like a notice through its type member, then the
    // real answer. The result must hold the real answer's members alongside the preset, with none
    // of the notice's.
    PObject notice;
    notice["type"] = "keep_alive";
    notice["progress"] = uint64_t{50};
    PObject answer = Alive(300);
    answer["next_sync_id"] = uint64_t{3};
    server.Script("pull_event", {KeepAliveNotice(), Answer(notice), Answer(answer)});
    Channel ch;
    SessionForm form = SyncerSessionForm(nullptr);
    // The first limit is the answer limit and the second the send limit, as the recorded sequences
    // in the timing tests show.
    form.limits = {5, 5};
    ASSERT_EQ(RequestChannel(ch, Info(false), kViewId, form), 0);

    PObject response;
    response["preset"] = "kept";  // a preset such as where a file body goes
    ASSERT_EQ(RunProtocol(ch, SCMD_EVT_PULL, Request("pull_event"), response, form), 0);
    EXPECT_EQ(response["next_sync_id"].asInteger(), 3u);
    EXPECT_EQ(response["preset"].asString(), "kept");
    EXPECT_FALSE(response.hasMember("type"));
    EXPECT_FALSE(response.hasMember("progress"));
}

// Five notices 2000 ms apart keep the request open about 10 s, past the 4 s answer limit and the 2
// s send limit, because each notice restarts the wait. The recorded list shows the answer limit
// set once and the send limit restored once, not one setting per notice.
TEST_F(ServerSessionTest, KeepAlivesHoldARequestOpenPastBothLimits) {
    Reply reply;
    for (int i = 0; i < 5; ++i) reply.push_back(KeepAliveNotice(2000));
    reply.push_back(Answer(Alive(300)));
    server.Script("pull_event", reply);
    SessionForm form = WorkerSessionForm(4, nullptr, nullptr, nullptr);
    form.limits = {4, 2};
    RecordingChannel ch;
    ASSERT_EQ(RequestChannel(ch, Info(false), kViewId, form), 0);
    ch.limits.clear();

    PObject response;
    Clock::time_point start = Clock::now();
    ASSERT_EQ(RunProtocol(ch, SCMD_EVT_PULL, Request("pull_event"), response, form), 0);
    EXPECT_GE(SecondsSince(start), 9.5);
    EXPECT_EQ(response["alive"].asInteger(), 300u);
    EXPECT_EQ(ch.limits, (std::vector<uint32_t>{4, 2}));
    EXPECT_TRUE(Logged("Worker (4): get keepalive message\n"));
}

// The answer comes after 8 s against a 2 s answer limit, so each form fails after about 2 s and
// then restores its 5 s send limit. The syncer reports ERR_IO, while the worker returns what its
// stream error translator makes of the failure, here ERR_TIMEOUT; both log stream error -2.
TEST_F(ServerSessionTest, SilencePastTheAnswerLimitFailsAndRestoresTheSendLimit) {
    server.Script("pull_event", {Answer(Alive(300), 8000)});
    server.Script("pull_event", {Answer(Alive(300), 8000)});
    struct Case {
        const char* name;
        SessionForm form;
        int expected;
    } cases[] = {
        {"syncer", SyncerSessionForm(nullptr), ERR_IO},
        // The worker's own stream error translation decides its result.
        {"worker", WorkerSessionForm(1, nullptr, nullptr, [](int) { return ERR_TIMEOUT; }), ERR_TIMEOUT},
    };
    // Non-const so each case's limits can be set on its own form.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.form.limits = {2, 5};
        RecordingChannel ch;
        ASSERT_EQ(RequestChannel(ch, Info(false), kViewId, c.form), 0);
        ch.limits.clear();
        PObject response;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(RunProtocol(ch, SCMD_EVT_PULL, Request("pull_event"), response, c.form), c.expected);
        const double waited = SecondsSince(start);
        EXPECT_GE(waited, 1.9);
        EXPECT_LT(waited, 7.5);  // well before the server's answer
        EXPECT_EQ(ch.limits, (std::vector<uint32_t>{2, 5}));
    }
    EXPECT_TRUE(Logged("Syncer: RunProtocol(pull_event): failed to recv response (-2)\n"));
    EXPECT_TRUE(Logged("Worker (1): failed to recv response. stream error code = -2.\n"));
}

TEST_F(ServerSessionTest, BadAnswersGiveAClearCodeAndALogLine) {
    // An array holding a map is still not a map as an answer.
    PObject list;
    list.asArray().push_back(Alive(300));
    // Broken or cut-off byte streams end as ERR_IO with stream error -2; well-formed values that
    // are not maps end as ERR_PROTO.
    struct Case {
        const char* name;
        Reply reply;
        int expected;
        const char* logged;
    } cases[] = {
        {"closed mid-answer", {RawBytes(std::string("\x42\x10\x00\x05" "ali", 7)), CloseConnection()}, ERR_IO,
         "failed to recv response (-2)"},
        {"closed before answering", {CloseConnection(100)}, ERR_IO, "failed to recv response (-2)"},
        {"garbage", {RawBytes("\xff\xfe garbage follows")}, ERR_IO, "failed to recv response (-2)"},
        {"truncated integer", {RawBytes(std::string("\x42\x10\x00\x05" "alive\x01\x09", 11))}, ERR_IO,
         "failed to recv response (-2)"},
        {"a string", {Answer(PObject("hello"))}, ERR_PROTO, "the answer is not a map: "},
        {"an integer", {Answer(PObject(uint64_t{7}))}, ERR_PROTO, "the answer is not a map: "},
        {"an array", {Answer(list)}, ERR_PROTO, "the answer is not a map: "},
    };
    SessionForm form = SyncerSessionForm(nullptr);
    form.limits = {5, 5};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.Script("pull_event", c.reply);
        Channel ch;
        ASSERT_EQ(RequestChannel(ch, Info(false), kViewId, form), 0);
        PObject response;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(RunProtocol(ch, SCMD_EVT_PULL, Request("pull_event"), response, form), c.expected);
        // The bound is the 5 s answer limit plus 10 s, so a bad answer must not leave the runner
        // waiting much beyond what silence alone would allow.
        EXPECT_LT(SecondsSince(start), 5.0 + 10.0);
        EXPECT_TRUE(Logged(c.logged));
    }
}

// Neither notices for ever nor an answer that comes a byte at a time can
// hold a request open past its deadline, though each keeps the channel's
// progress limit from ever running out.
TEST_F(ServerSessionTest, NoticesOrATrickleCannotHoldARequestPastItsDeadline) {
    // 100 notices 200 ms apart run for 20 s, and the trickle sends each byte of an answer 200 ms
    // apart. Either keeps every gap far below the 5 s limits, so only the 2 s request deadline can
    // end them.
    Reply notices;
    for (int i = 0; i < 100; ++i) notices.push_back(KeepAliveNotice(200));
    Reply trickle;
    // 10 + 100 + 1 = 111 bytes at 200 ms each, so the trickle would last about 22 s.
    const std::string answer = std::string("\x42\x10\x00\x04" "text\x10\x00\x64", 10) + std::string(100, 't') + "\x40";
    for (char byte : answer) trickle.push_back(RawBytes(std::string(1, byte), 200));
    struct Case {
        const char* name;
        Reply reply;
        SessionForm form;
        int expected;
    } cases[] = {
        {"notices for ever, syncer", notices, SyncerSessionForm(nullptr), ERR_IO},
        {"a trickle, syncer", trickle, SyncerSessionForm(nullptr), ERR_IO},
        {"notices for ever, worker", notices, WorkerSessionForm(2, nullptr, nullptr, nullptr), ERR_IO},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.Script("pull_event", c.reply);
        c.form.limits = {5, 5};
        // Set after limits is replaced, since assigning {5, 5} gives every other member of the
        // limits its default again.
        c.form.limits.request_seconds = 2;
        RecordingChannel ch;
        ASSERT_EQ(RequestChannel(ch, Info(false), kViewId, c.form), 0);
        ch.limits.clear();
        PObject response;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(RunProtocol(ch, SCMD_EVT_PULL, Request("pull_event"), response, c.form), c.expected);
        const double waited = SecondsSince(start);
        EXPECT_GE(waited, 1.9);
        EXPECT_LT(waited, 10.0);  // the server would go on for 20 s
        // Each case must end with the recorded limits {5, 5} and no deadline left on the channel,
        // so a later exchange on it is not cut short by this request's deadline.
        EXPECT_EQ(ch.limits, (std::vector<uint32_t>{5, 5}));
        EXPECT_EQ(ch.Deadline(), 0) << "the channel is left without the request's deadline";
    }
    EXPECT_TRUE(Logged("Syncer: RunProtocol(pull_event): no answer within the request's deadline (2 s)\n"));
    EXPECT_TRUE(Logged("Worker (2): RunProtocol(pull_event): no answer within the request's deadline (2 s)\n"));
}

// An answer is refused as it arrives once it passes the byte or the value
// limit; an ordinary large page passes the default limits.
TEST_F(ServerSessionTest, AnAnswerPastItsLimitsIsRefusedAsItArrives) {
    // 40 members of 60000 bytes: some 2.4 MB, in steps a channel buffer holds.
    Reply big{RawBytes("\x42")};
    for (int i = 0; i < 40; ++i) {
        // Each member is built by hand as bytes and sent as its own chunk, so the byte limit is
        // checked while the answer is still arriving.
        std::string member = std::string("\x10\x00\x03", 3) + "m" + std::to_string(10 + i) + "\x10\xEA\x60";
        big.push_back(RawBytes(member + std::string(60000, 'v')));
    }
    big.push_back(RawBytes("\x40"));
    PObject many = Alive(300);
    // 2000 integers in one list, twice the value cap used below.
    for (int i = 0; i < 2000; ++i) many["list"].asArray().push_back(PObject(uint64_t{1}));
    PObject page = Alive(300);
    page["next_sync_id"] = uint64_t{5000};
    for (uint64_t id = 1; id <= 5000; ++id) {
        PObject change;
        // About 205 bytes of path per change, so the paths alone come to about 1 MB across 5000
        // changes; with the hashes added, the page needs more than a 1 MiB cap would allow.
        change["path"] = ustring("/" + std::string(200, 'p') + std::to_string(id));
        change["sync_id"] = id;
        change["max_id"] = id;
        change["is_dir"] = false;
        change["file"]["hash"] = "0123456789abcdef0123456789abcdef";
        change["file"]["size"] = uint64_t{3};
        change["mtime"]["mtime"] = uint64_t{1700000000};
        page["event_list"].asArray().push_back(change);
    }
    // The expected log lines show the defaults for the limit left unset: 33554432 bytes (32 MiB)
    // and 1048576 values.
    SessionLimits small_bytes;
    small_bytes.answer_bytes = 1 << 20;
    SessionLimits few_values;
    few_values.answer_values = 1000;
    // Checked case by case: the debug lines of the page fill the log.
    struct Case {
        const char* name;
        Reply reply;
        SessionLimits limits;
        int expected;
        const char* logged;
    } cases[] = {
        {"2.4 MB past a cap of 1 MiB", big, small_bytes, ERR_PROTO,
         "Syncer: RunProtocol(pull_event): the answer passes its limits of 1048576 bytes and 1048576 values, "
         "refused\n"},
        {"2000 values past a cap of 1000", {Answer(many)}, few_values, ERR_PROTO,
         "Syncer: RunProtocol(pull_event): the answer passes its limits of 33554432 bytes and 1000 values, "
         "refused\n"},
        {"a page of 5000 changes within the defaults", {Answer(page)}, SessionLimits(), 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.Script("pull_event", c.reply);
        SessionForm form = SyncerSessionForm(nullptr);
        form.limits = c.limits;
        Channel ch;
        ASSERT_EQ(RequestChannel(ch, Info(false), kViewId, form), 0);
        PObject response;
        EXPECT_EQ(RunProtocol(ch, SCMD_EVT_PULL, Request("pull_event"), response, form), c.expected);
        // A refused case is checked by its log line, the accepted page by its full list of 5000
        // changes.
        if (c.logged != nullptr) {
            EXPECT_TRUE(Logged(c.logged));
        } else {
            EXPECT_EQ(response["event_list"].asArray().size(), 5000u);
        }
    }
}

TEST_F(ServerSessionTest, ARequestOnAChannelThatIsNotOpenFailsAtTheHeader) {
    // A Channel never opened: the runner fails at the header, before any body is sent, with ERR_IO
    // for both forms and a log line in each form's own wording.
    Channel ch;
    PObject response;
    EXPECT_EQ(RunProtocol(ch, SCMD_EVT_PULL, Request("pull_event"), response, SyncerSessionForm(nullptr)), ERR_IO);
    EXPECT_TRUE(Logged("Syncer: RunProtocol(pull_event): failed to send header (-2)\n"));
    EXPECT_EQ(RunProtocol(ch, SCMD_EVT_PULL, Request("pull_event"), response,
                          WorkerSessionForm(5, nullptr, nullptr, nullptr)),
              ERR_IO);
    EXPECT_TRUE(Logged("Worker (5): RunProtocol(pull_event): failed to send header, stream error code = -2.\n"));
}

// ---------------------------------------------------------------- pooled requests

TEST_F(ServerSessionTest, AliveTimeDecidesReuseAndAFailureExpiresTheSlot) {
    // From here ChannelStat reads the fake clock, so the alive time is measured in the seconds the
    // test adds.
    ChannelStat::SetClockForTesting(&FakeNow);
    // Three answers that grant 60 s each, then a close for the fourth request.
    for (int i = 0; i < 3; ++i) server.Script("pull_event", {Answer(Alive(60))});
    server.Script("pull_event", {CloseConnection()});
    Connection connection(Info(true), nullptr, nullptr);
    SessionForm form = SyncerSessionForm(nullptr);
    EXPECT_FALSE(connection.isConnected2());

    PObject response;
    SessionStage failed;
    ASSERT_EQ(RunPooledRequest(connection, kViewId, SCMD_EVT_PULL, Request("pull_event"), response, form, &failed),
              0);
    EXPECT_EQ(failed, SessionStage::kNone);
    EXPECT_TRUE(connection.isConnected2());
    EXPECT_EQ(server.CountAction("connect"), 1u);

    // Within the alive time the admitted channel is used as it is.
    g_now += 59;
    ASSERT_EQ(RunPooledRequest(connection, kViewId, SCMD_EVT_PULL, Request("pull_event"), response, form), 0);
    EXPECT_EQ(server.CountAction("connect"), 1u);
    EXPECT_EQ(server.connections(), 1);

    // Past it, the next request opens and admits the channel again.
    g_now += 61;
    // The further 61 s is past 60 s whether the alive time counts from the first admission or from
    // the answer at 59 s, so a second connection and connect follow.
    ASSERT_EQ(RunPooledRequest(connection, kViewId, SCMD_EVT_PULL, Request("pull_event"), response, form), 0);
    EXPECT_EQ(server.CountAction("connect"), 2u);
    EXPECT_EQ(server.connections(), 2);

    // A failed request closes the only admitted channel.
    EXPECT_EQ(RunPooledRequest(connection, kViewId, SCMD_EVT_PULL, Request("pull_event"), response, form, &failed),
              ERR_IO);
    EXPECT_EQ(failed, SessionStage::kRequest);
    EXPECT_FALSE(connection.isConnected2());
    EXPECT_EQ(connection.getPool()->idleCount(), 4u);
    // Four pull_events reached the server, the failing one included: the failure came while
    // receiving, after the request went out.
    EXPECT_EQ(server.CountAction("pull_event"), 4u);
    // Every request was encrypted.
    for (const ReceivedRequest& r : server.requests()) {
        // encrypt_channel is sent before TLS is up; every other request, each connect included,
        // must have arrived under TLS.
        if (r.request["action"].asString() != "encrypt_channel") {
            EXPECT_TRUE(r.under_tls);
        }
    }
}

TEST_F(ServerSessionTest, AFailedHandshakeLeavesTheSlotExpiredAndSkipsTheRequest) {
    // A connect answered with alive 0 is refused, so the handshake fails and the pooled request is
    // never sent.
    server.Script("connect", {Answer(Alive(0))});
    Connection connection(Info(false), nullptr, nullptr);
    SessionForm form = SyncerSessionForm(nullptr);
    PObject response;
    SessionStage failed;
    EXPECT_EQ(RunPooledRequest(connection, kViewId, SCMD_EVT_PULL, Request("pull_event"), response, form, &failed),
              ERR_IO);
    EXPECT_EQ(failed, SessionStage::kHandshake);
    EXPECT_FALSE(connection.isConnected2());
    EXPECT_EQ(server.CountAction("pull_event"), 0u);
    // The next request reconnects.
    ASSERT_EQ(RunPooledRequest(connection, kViewId, SCMD_EVT_PULL, Request("pull_event"), response, form), 0);
    // The second connect has no script, and the test expects it to admit, on a new connection.
    EXPECT_EQ(server.CountAction("connect"), 2u);
    EXPECT_EQ(server.connections(), 2);

    // A connection without a pool fails on the bad channel, and says so.
    Connection none;
    EXPECT_EQ(RunPooledRequest(none, kViewId, SCMD_EVT_PULL, Request("pull_event"), response, form, &failed),
              ERR_IO);
    EXPECT_EQ(failed, SessionStage::kHandshake);
    EXPECT_TRUE(Logged("bad function in use"));
}

// Channels held elsewhere (by tasks stuck on a stalled server) cannot keep
// a request waiting for one past its deadline.
TEST_F(ServerSessionTest, NoChannelFreeWithinTheDeadlineEndsTheWait) {
    // Taking every slot out by hand leaves none for the request, as tasks stuck on a stalled
    // server would.
    Connection connection(Info(false), nullptr, nullptr);
    std::vector<ChannelStat> held;
    for (size_t i = 0; i < Connection::kPoolSize; ++i) held.push_back(connection.pop());
    SessionForm form = SyncerSessionForm(nullptr);
    // A 1 s deadline: the wait for a free slot must end with ERR_TIMEOUT in the channel stage,
    // well before the 10 s bound.
    form.limits.request_seconds = 1;
    PObject response;
    SessionStage failed;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(RunPooledRequest(connection, kViewId, SCMD_EVT_PULL, Request("pull_event"), response, form, &failed),
              ERR_TIMEOUT);
    EXPECT_GE(SecondsSince(start), 0.9);
    EXPECT_LT(SecondsSince(start), 10.0);
    EXPECT_EQ(failed, SessionStage::kChannel);
    EXPECT_TRUE(Logged("Syncer: no channel came free within the request's deadline (1 s)\n"));
    for (const ChannelStat& slot : held) connection.push(slot);
    // With the slots returned, the same request succeeds, so the wait left the pool usable.
    EXPECT_EQ(RunPooledRequest(connection, kViewId, SCMD_EVT_PULL, Request("pull_event"), response, form), 0);
}

// A server that answers the TLS handshake a byte at a time keeps the socket
// ready often enough for the progress limit; the deadline ends it.
TEST_F(ServerSessionTest, ATrickledTlsHandshakeEndsAtTheDeadline) {
    PObject accepted;
    // An empty map accepts encrypt_channel, so the client goes on to the TLS handshake.
    accepted.asMap();
    Reply reply{Answer(accepted)};
    const std::string record("\x16\x03\x03\x40\x00", 5);
    // 100 single bytes 200 ms apart, cycling through the five bytes of record, for about 20 s.
    // Each gap is short enough that only the 2 s deadline ends the handshake.
    for (int i = 0; i < 100; ++i) reply.push_back(RawBytes(std::string(1, record[i % 5]), 200));
    server.Script("encrypt_channel", reply);
    Connection connection(Info(true), nullptr, nullptr);
    SessionForm form = SyncerSessionForm(nullptr);
    form.limits.request_seconds = 2;
    PObject response;
    SessionStage failed;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(RunPooledRequest(connection, kViewId, SCMD_EVT_PULL, Request("pull_event"), response, form, &failed),
              ERR_IO);
    EXPECT_EQ(failed, SessionStage::kHandshake);
    EXPECT_GE(SecondsSince(start), 1.9);
    EXPECT_LT(SecondsSince(start), 10.0);  // the server would go on for 20 s
    // The handshake never completed, so no pull_event reached the server.
    EXPECT_EQ(server.CountAction("pull_event"), 0u);
}

// A task's abort flag governs the channel only while the task holds it: a
// task that pauses after giving its channel back must not break the next
// holder's exchange.
TEST_F(ServerSessionTest, AbortFlagLeavesTheChannelWithItsTask) {
    // The first request runs with a flag that is set right after, as a task that pauses after
    // giving its channel back would do.
    Connection connection(Info(false), nullptr, nullptr);
    int paused_task_flag = 0;
    PObject response;
    ASSERT_EQ(RunPooledRequest(connection, kViewId, SCMD_EVT_PULL, Request("pull_event"), response,
                               SyncerSessionForm(&paused_task_flag)),
              0);
    paused_task_flag = 1;

    // The admitted channel, taken by hand: it must still send and receive.
    ChannelStat slot = connection.pop();
    // Not expired means the channel admitted by the first request is handed out again, not a fresh
    // one.
    ASSERT_FALSE(slot.isExpired());
    Channel& ch = slot.getChannel();
    PStream stream;
    // Header, request and answer are exchanged by hand with no abort flag given, and they must
    // succeed although the earlier task's flag is now set.
    ASSERT_EQ(ProtoWriteHeader(ch, 0, SCMD_EVT_PULL), 0);
    EXPECT_EQ(stream.Send(ch, Request("pull_event")), 0);
    PObject answer;
    EXPECT_EQ(stream.Recv(ch, answer), 0);
    connection.push(slot);

    int other_task_flag = 0;
    ASSERT_EQ(RunPooledRequest(connection, kViewId, SCMD_EVT_PULL, Request("pull_event"), response,
                               SyncerSessionForm(&other_task_flag)),
              0);
    // Still one connect, so the channel admitted by the first request served all three
    // pull_events, the hand-made one included.
    EXPECT_EQ(server.CountAction("connect"), 1u);
    EXPECT_EQ(server.CountAction("pull_event"), 3u);
}

}  // namespace
