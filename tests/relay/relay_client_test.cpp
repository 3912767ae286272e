// The relay client and TunnelChannel against the stand-in relay: the reply
// cases over TLS 1.3 and 1.2, the faults a relay can show, the refusal of
// a target too long for the request, and a TLS session with the target
// running inside the tunnel.
#include "relay/relay_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "base/logger.h"
#include "relay/relay_upgrade.h"
#include "relay/tunnel_channel.h"
#include "protocol/proto_common.h"
#include "protocol/server_session.h"
#include "route/connection.h"
#include "support/ssl_test_pki.h"
#include "support/closed_port.h"
#include "support/loopback_server.h"
#include "support/scripted_server.h"
#include "support/route_test_util.h"
#include "support/ssl_test_server.h"
#include "support/stand_in_relay.h"
#include "support/temp_dir.h"

namespace {

using tidewell::testing::ExpectRoundTrip;
using tidewell::testing::LoopbackTunnel;
using tidewell::testing::CertOptions;
using tidewell::testing::ConnectLoopback;
using tidewell::testing::EchoServer;
using tidewell::testing::LoopbackServer;
using tidewell::testing::RelayScript;
using tidewell::testing::ScriptedServer;
using tidewell::testing::RelaySeen;
using tidewell::testing::StandInRelay;
using tidewell::testing::TempDir;
using tidewell::testing::TestCert;
using tidewell::testing::TlsTestServer;
using Clock = std::chrono::steady_clock;
using Reply = RelayScript::Reply;

// Returns the elapsed time as fractional seconds, for the timing bounds below.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class RelayClientTest : public ::testing::Test {
protected:
    // Logging goes to a file in the temporary directory so that TunnelChannelFailures can read the
    // error lines back. TearDown points the logger at stderr again.
    void SetUp() override {
        ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir_.file("log").c_str(), "", 50), 0);
    }
    void TearDown() override { Logger::Initialize(Logger::STDERR_LOGGER, "", "", 50); }

    std::string Log() const { return TempDir::read(dir_.file("log")); }

    // The relay part of a tunnel open, on a fresh connection to `relay`.
    static int Upgrade(const StandInRelay& relay, const char* host, int port, uint32_t channel_timeout = 20) {
        // Each call opens a new connection, so every case appears as one entry in relay.Seen().
        // The fd is made non-blocking before RunRelayUpgrade, which gets a 1 s timeval and
        // channel_timeout. The progress callback ignores every step, and the fd is closed whatever
        // the outcome.
        int fd = ConnectLoopback(relay.port());
        EXPECT_GE(fd, 0);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        int code = RunRelayUpgrade(fd, host, port, timeval{1, 0}, channel_timeout, nullptr,
                                   [](RelayUpgradeStep, int) {});
        close(fd);
        return code;
    }

    TempDir dir_;
    EchoServer echo_;
};

TEST_F(RelayClientTest, ReplyCases) {
    // ClosedPort supplies a port with nothing listening, which serves as a target the relay cannot
    // reach. A port of 0 would mean none was found.
    tidewell::testing::ClosedPort nothing_listens;
    const int unreachable = nothing_listens.port();
    ASSERT_NE(unreachable, 0);
    // The result is whatever the upgrade returned. This is 0 on success, the relay's own status
    // unchanged (for example 5, or the unreachable-target status), or a negative RELAY_ code for
    // faults on the client side.
    struct Case {
        const char* name;
        RelayScript script;
        int port;
        int result;
    } cases[] = {
        {"status 0 over TLS 1.3", {Reply::kNormal, 0, TLS1_3_VERSION}, echo_.port(), 0},
        {"status 0 over TLS 1.2", {Reply::kNormal, 0, TLS1_2_VERSION}, echo_.port(), 0},
        {"status 5", {Reply::kStatus, 5, 0}, echo_.port(), 5},
        {"the relay cannot reach the target", {Reply::kNormal, 0, 0}, unreachable,
         tidewell::testing::kRelayStatusTargetUnreachable},
        {"close before the reply", {Reply::kCloseBeforeReply, 0, 0}, echo_.port(), RELAY_ERR_IO},
        {"no status line", {Reply::kNoStatusLine, 0, 0}, echo_.port(), RELAY_NO_STATUS},
        {"status header in lower case", {Reply::kLowerCaseHeader, 0, 0}, echo_.port(), RELAY_NO_STATUS},
        {"one byte per TLS record", {Reply::kOneBytePerRecord, 0, TLS1_3_VERSION}, echo_.port(), 0},
    };
    for (const Case& c : cases) {
        StandInRelay relay(c.script);
        EXPECT_EQ(Upgrade(relay, "127.0.0.1", c.port), c.result) << c.name;
        // The test waits until the relay has finished the connection before reading Seen(), so the
        // record is complete. Every case, including the failing ones, must show that the relay
        // parsed the request, the token, the host and the port as sent.
        ASSERT_TRUE(relay.WaitConnectionsDone(1)) << c.name;
        RelaySeen seen = relay.Seen()[0];
        EXPECT_TRUE(seen.request) << c.name;
        EXPECT_TRUE(seen.token_ok) << c.name << ": the relay read the token";
        EXPECT_EQ(seen.target_host, "127.0.0.1") << c.name;
        EXPECT_EQ(seen.target_port, c.port) << c.name;
    }
}

TEST_F(RelayClientTest, SilentRelayTimesOutAfterTheChannelTimeout) {
    StandInRelay relay({Reply::kSilence, 0, 0});
    Clock::time_point start = Clock::now();
    // A channel_timeout of 2 s is used. An elapsed time of at least 1.9 s shows that the 1 s
    // timeval alone does not end the wait.
    EXPECT_EQ(Upgrade(relay, "127.0.0.1", echo_.port(), 2), RELAY_ERR_TIMEOUT);
    double elapsed = SecondsSince(start);
    EXPECT_GE(elapsed, 1.9);
    EXPECT_LT(elapsed, 6.0);
}

TEST_F(RelayClientTest, RequestTooLongForItsBufferIsRefusedBeforeSending) {
    StandInRelay relay;
    std::string host(400, 'h');
    // Both the 400-byte host and the host holding a CRLF are refused with RELAY_ERR_IO. The
    // relay's records show a finished handshake but no request.
    EXPECT_EQ(Upgrade(relay, host.c_str(), 443), RELAY_ERR_IO);
    std::string name_with_break = "a\r\nX-Target-Host: evil";
    EXPECT_EQ(Upgrade(relay, name_with_break.c_str(), 443), RELAY_ERR_IO);
    ASSERT_TRUE(relay.WaitConnectionsDone(2));
    for (const RelaySeen& seen : relay.Seen()) {
        EXPECT_TRUE(seen.handshake);
        EXPECT_FALSE(seen.request) << "nothing was sent";
    }
    // The longest host name DNS allows fits.
    char request[2048];
    size_t len = 0;
    // A 253-byte host with the largest port builds successfully. The length produced is checked
    // against kRelayRequestLimit separately from this 2048-byte buffer.
    EXPECT_EQ(CORVTunnelBuildRequest(std::string(253, 'h').c_str(), 65535, request, sizeof request, &len), 0);
    EXPECT_LE(len, kRelayRequestLimit);
}

TEST_F(RelayClientTest, TunnelChannelCarriesPlainBytesAndATlsSessionWithTheTarget) {
    TempDir pki;
    TestCert cert(CertOptions{"target.test", {"target.test"}}, nullptr);
    std::string cert_file = cert.WriteCert(pki.file("t.pem"));
    std::string key_file = cert.WriteKey(pki.file("t.key"));
    // For each relay TLS version, one relay serves two tunnels: plain echo bytes first, then a TLS
    // session with the target carried inside the tunnel.
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        StandInRelay relay({Reply::kNormal, 0, version});
        {
            TunnelChannel channel(LoopbackTunnel(relay.port()));
            ASSERT_EQ(channel.Open("127.0.0.1", echo_.port()), 0);
            ExpectRoundTrip(channel, "plain bytes through the relay");
            channel.Close();
        }
        {
            // The target speaks TLS of its own over the same TCP stream,
            // as the sync server does after the session asks for it.
            TlsTestServer target(cert_file, key_file);
            TunnelChannel channel(LoopbackTunnel(relay.port()));
            ASSERT_EQ(channel.Open("127.0.0.1", target.port()), 0);
            ASSERT_EQ(channel.ConvertToSSLChannel(false), 0);
            ExpectRoundTrip(channel, "inside the target's TLS");
            channel.Close();
            // Join must report success from the target's side of the inner TLS exchange.
            EXPECT_TRUE(target.Join());
        }
        ASSERT_TRUE(relay.WaitConnectionsDone(2));
        // The relay sent status 0 to both tunnels.
        for (const RelaySeen& seen : relay.Seen()) EXPECT_EQ(seen.status_sent, 0);
    }
}

TEST_F(RelayClientTest, SyncHandshakeAndPooledRequestsRunOverTheTunnel) {
    // The test builds a CA and a sync.test leaf signed by it. With ssl_allow_untrust false, the
    // TLS session is accepted only because SetVerifyCAPath names this CA.
    TestCert ca({"Tidewell Test CA", {}, -3600, 86400, true}, nullptr);
    TestCert cert({"sync.test", {"sync.test"}}, &ca);
    std::string ca_file = ca.WriteCert(dir_.file("ca.pem"));
    ScriptedServer::UseCertificate(cert.WriteCert(dir_.file("sync.pem")), cert.WriteKey(dir_.file("sync.key")));
    Channel::SetVerifyCAPath(ca_file.c_str());
    // Four combinations run: two relay TLS versions, each with a plain and a TLS session. Each
    // combination gets a new server and a new relay.
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        for (bool use_ssl : {false, true}) {
            SCOPED_TRACE(std::string(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2") + " relay, " +
                         (use_ssl ? "TLS" : "plain") + " session");
            ScriptedServer server;
            StandInRelay relay({Reply::kNormal, 0, version});
            ConnectionInfo info;
            info.conn_id = 1;
            info.server_ip = "127.0.0.1";
            info.server_port = server.port();
            info.server_name = "sync.test";
            info.session = "tok-9";
            info.use_ssl = use_ssl;
            info.ssl_allow_untrust = false;
            TunnelInfo tunnel = LoopbackTunnel(relay.port());

            TunnelChannel channel(tunnel);
            // The handshake first runs on a channel built by hand, then again through a
            // Connection's pool on the same tunnel route. For that reason the server counts two
            // "connect" actions.
            EXPECT_EQ(RequestChannel(channel, info, 3, SyncerSessionForm(nullptr)), 0);
            channel.Close();

            // The pool builds tunnel channels for the connection's route.
            Connection connection(info, nullptr, &tunnel);
            PObject request;
            InitRequest(request, "list");
            PObject response;
            EXPECT_EQ(RunPooledRequest(connection, 3, SCMD_EVT_PULL, request, response, SyncerSessionForm(nullptr)),
                      0);
            EXPECT_EQ(AliveSeconds(response), 300u);
            server.Stop();
            EXPECT_TRUE(server.problems().empty());
            std::vector<std::string> actions = server.actions();
            EXPECT_EQ(std::count(actions.begin(), actions.end(), "connect"), 2);
            for (const auto& r : server.requests()) {
                // When use_ssl is set, every request except encrypt_channel must arrive under TLS.
                // encrypt_channel itself comes before the switch and stays plain.
                bool before_tls = r.request["action"].asString() == "encrypt_channel";
                EXPECT_EQ(r.under_tls, use_ssl && !before_tls) << r.request.toString().c_str();
            }
            EXPECT_TRUE(relay.WaitConnectionsDone(1));
        }
    }
}

TEST_F(RelayClientTest, TunnelChannelFailures) {
    tidewell::testing::ClosedPort nothing_listens;
    const int closed_port = nothing_listens.port();
    ASSERT_NE(closed_port, 0);
    StandInRelay refusing({Reply::kStatus, 5, 0});
    StandInRelay closing({Reply::kCloseBeforeReply, 0, 0});
    StandInRelay normal;
    std::string long_host(400, 'h');
    struct Case {
        const char* name;
        int relay_port;
        const char* target;
        const char* logged;  // the text after "[ERROR] tunnel_channel.cpp(<line>): "
    } cases[] = {
        {"status 5", refusing.port(), "127.0.0.1", "CORVTunnelClientHandshake: failed, code: 5\n"},
        {"close before the reply", closing.port(), "127.0.0.1", "CORVTunnelClientHandshake: failed, code: -402\n"},
        {"host too long", normal.port(), long_host.c_str(), "CORVTunnelClientHandshake: failed, code: -402\n"},
        {"no relay", closed_port, "127.0.0.1", "Connect failed"},
        {"no target", normal.port(), nullptr, "Open: no target to reach through the tunnel\n"},
    };
    for (const Case& c : cases) {
        TunnelChannel channel(LoopbackTunnel(c.relay_port));
        // A failed Open must leave the channel closed, and a later Write must still return ERR_IO.
        EXPECT_EQ(channel.Open(c.target, echo_.port()), ERR_IO) << c.name;
        EXPECT_TRUE(channel.IsClosed()) << c.name;
        EXPECT_EQ(channel.Write("x", 1), ERR_IO) << c.name;
        std::string log = Log();
        std::string line = std::string("): ") + c.logged;
        size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << log;
        size_t start = log.rfind("[ERROR] tunnel_channel.cpp(", at);
        EXPECT_NE(start, std::string::npos) << c.name;
        // The "[ERROR] tunnel_channel.cpp(" prefix and the message must end at the same newline,
        // so they sit on one log line.
        EXPECT_EQ(log.find('\n', start), log.find('\n', at)) << c.name << ": on one line";
    }
}

TEST_F(RelayClientTest, AbortFlagEndsAWaitForTheRelay) {
    StandInRelay relay({Reply::kSilence, 0, 0});
    TunnelChannel channel(LoopbackTunnel(relay.port()));
    // The 60 s timeout is far beyond the abort time, so only the flag can end the silent wait
    // early.
    channel.SetTimeout(60);
    int abort_flag = 0;
    channel.SetFlag(&abort_flag);
    Clock::time_point set_at;
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        set_at = Clock::now();
        // The store is atomic because Open reads the flag on the test thread while this thread
        // writes it.
        __atomic_store_n(&abort_flag, 1, __ATOMIC_RELAXED);
    });
    EXPECT_EQ(channel.Open("127.0.0.1", echo_.port()), ERR_IO);
    aborter.join();
    // Open returned within 1.5 s of the flag being set, well before its 60 s timeout.
    EXPECT_LT(SecondsSince(set_at), 1.5);
    EXPECT_TRUE(channel.IsClosed());
}

}  // namespace
