// The channel types of a route and the proxy channels: ProxyChannel and
// ProxyTunnelChannel through proxies written for the test (the real squid
// has its own tests), with the lines they log.
#include "route/route_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "base/logger.h"
#include "protocol/server_session.h"
#include "proxy/proxy_channel.h"
#include "relay/proxy_tunnel_channel.h"
#include "relay/tunnel_channel.h"
#include "support/loopback_server.h"
#include "support/route_test_util.h"
#include "support/stand_in_relay.h"
#include "support/temp_dir.h"
#include "support/test_proxies.h"

namespace {

using tidewell::testing::ExpectRoundTrip;
using tidewell::testing::LoopbackProxy;
using tidewell::testing::LoopbackTunnel;
using tidewell::testing::EchoServer;
using tidewell::testing::RelayScript;
using tidewell::testing::BasicAuthResponder;
using tidewell::testing::ScriptedProxy;
using tidewell::testing::StandInRelay;
using tidewell::testing::TempDir;


// Each test gets its own log file in dir_, so Logged only ever scans lines written during that
// test, and echo_ is the target that every round trip through a proxy or relay finally reaches.
class RouteChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The assertion stops the test if the file logger cannot start, since every Logged check
        // afterwards would then read an empty or absent file.
        ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir_.file("log").c_str(), "", 50), 0);
    }
    // Logging goes back to stderr, so nothing keeps writing into this test's directory once the
    // fixture is gone.
    void TearDown() override { Logger::Initialize(Logger::STDERR_LOGGER, "", "", 50); }

    // Whether the log holds a line matching `pattern` (a regular
    // expression over one line).
    bool Logged(const std::string& pattern) const {
        // The whole file is read on each call, so a check sees every line since SetUp, including
        // those of earlier Opens in the same test.
        std::string log = TempDir::read(dir_.file("log"));
        // regex_search scans the full text, not one line at a time; the patterns end in "\n" to
        // pin the match to the end of a log line.
        return std::regex_search(log, std::regex(pattern));
    }

    TempDir dir_;
    EchoServer echo_;
};

// MakeRouteChannel picks the channel class only from which of the two record pointers are
// non-null.
TEST_F(RouteChannelTest, TheRecordsPresentChooseTheType) {
    ProxyInfo proxy;
    TunnelInfo tunnel;
    // Only presence counts, not the flags.
    proxy.use_proxy = false;
    tunnel.use_tunnel = false;
    auto both = MakeRouteChannel(&proxy, &tunnel);
    auto proxy_only = MakeRouteChannel(&proxy, nullptr);
    auto tunnel_only = MakeRouteChannel(nullptr, &tunnel);
    auto direct = MakeRouteChannel(nullptr, nullptr);
    // Both records give the combined proxy-then-relay channel.
    EXPECT_NE(dynamic_cast<ProxyTunnelChannel*>(both.get()), nullptr);
    EXPECT_NE(dynamic_cast<ProxyChannel*>(proxy_only.get()), nullptr);
    // A proxy record alone must not give the combined type, even though the ProxyChannel check
    // above already passed.
    EXPECT_EQ(dynamic_cast<ProxyTunnelChannel*>(proxy_only.get()), nullptr);
    EXPECT_NE(dynamic_cast<TunnelChannel*>(tunnel_only.get()), nullptr);
    // With neither record the channel is neither a proxy nor a tunnel channel: a plain direct one.
    EXPECT_EQ(dynamic_cast<ProxyChannel*>(direct.get()), nullptr);
    EXPECT_EQ(dynamic_cast<TunnelChannel*>(direct.get()), nullptr);
    // Building a channel opens nothing: all four start closed.
    for (Channel* c : {both.get(), proxy_only.get(), tunnel_only.get(), direct.get()}) EXPECT_TRUE(c->IsClosed());
}

TEST_F(RouteChannelTest, ProxyChannelOpensThroughTheProxy) {
    // The scripted proxy demands basic authentication for one user and password, and LoopbackProxy
    // with only a port carries credentials it accepts, as the successful Open shows.
    ScriptedProxy proxy(BasicAuthResponder("alice", "secret"));
    ProxyChannel channel(LoopbackProxy(proxy.port()));
    ASSERT_EQ(channel.Open("127.0.0.1", echo_.port()), 0);
    // The method reported is the one the proxy actually required, here basic authentication.
    EXPECT_EQ(channel.ProxyMethod(), PROXY_BASIC_AUTH);
    ExpectRoundTrip(channel, "through the proxy");
    // A second Open on a channel that is already open fails with ERR_IO.
    EXPECT_EQ(channel.Open("127.0.0.1", echo_.port()), ERR_IO) << "already open";
    channel.Close();
    EXPECT_TRUE(channel.IsClosed());
    // The channel is reused for the next connection.
    ASSERT_EQ(channel.Open("127.0.0.1", echo_.port()), 0);
    ExpectRoundTrip(channel, "again");
    // The successful connect to the proxy leaves a warning-level line naming the proxy's address
    // and port.
    EXPECT_TRUE(Logged("\\[WARNING\\] proxy_channel\\.cpp\\([0-9]+\\): ProxyChannel::Open: socket [0-9]+ has been "
                       "connect to proxy \\(127\\.0\\.0\\.1:" +
                       std::to_string(proxy.port()) + "\\)\n"));
}

TEST_F(RouteChannelTest, ProxyChannelRefusedEverywhere) {
    ScriptedProxy proxy(BasicAuthResponder("alice", "secret"));
    // Same proxy but the wrong password, so the proxy refuses the credentials.
    ProxyChannel channel(LoopbackProxy(proxy.port(), "alice", "wrong"));
    EXPECT_EQ(channel.Open("127.0.0.1", echo_.port()), ERR_IO);
    EXPECT_TRUE(channel.IsClosed());
    EXPECT_TRUE(Logged("\\[ERROR\\] proxy_channel\\.cpp\\([0-9]+\\): ProxyChannel::Open: fail to connect to proxy "
                       "server \\(127\\.0\\.0\\.1:" +
                       std::to_string(proxy.port()) + "\\)\n"));
    // A null host or a zero port also fails with plain ERR_IO, the same result as a refusal, which
    // is why callers need OpenFailure to tell the two apart.
    EXPECT_EQ(channel.Open(nullptr, 1), ERR_IO);
    EXPECT_EQ(channel.Open("127.0.0.1", 0), ERR_IO);
}

// What the caller of a failed Open reports: a refused password is the
// connection's trouble (ERR_AUTH, which the UI is told of), anything else a
// transient ERR_IO. The session handshake hands it on, and a later Open
// that fails for another reason forgets the refusal.
TEST_F(RouteChannelTest, AFailedOpenSaysWhetherTheProxyRefusedTheCredentials) {
    ScriptedProxy proxy(BasicAuthResponder("alice", "secret"));
    StandInRelay relay;
    ConnectionInfo info;
    info.server_ip = "127.0.0.1";
    info.server_port = echo_.port();
    info.session = "token";
    info.use_ssl = false;
    const ProxyInfo wrong = LoopbackProxy(proxy.port(), "alice", "wrong");
    const TunnelInfo tunnel = LoopbackTunnel(relay.port());
    // The loop runs once with a ProxyChannel alone and once with a ProxyTunnelChannel, and both
    // must report the refusal the same way.
    for (const TunnelInfo* through : {static_cast<const TunnelInfo*>(nullptr), &tunnel}) {
        const char* name = through ? "proxy, then relay" : "proxy";
        auto channel = MakeRouteChannel(&wrong, through);
        // Open itself returns only ERR_IO; the refusal is carried solely by OpenFailure.
        EXPECT_EQ(channel->Open(info.server_ip.c_str(), info.server_port), ERR_IO) << name;
        EXPECT_EQ(channel->OpenFailure(), ERR_AUTH) << name;
        // RequestChannel does not turn the refusal into ERR_IO: its result is ERR_AUTH for both
        // channel kinds.
        EXPECT_EQ(RequestChannel(*channel, info, 1, SyncerSessionForm(nullptr)), ERR_AUTH) << name;
        EXPECT_TRUE(channel->IsClosed()) << name;
    }
    // The error line names the refused user but carries no password.
    EXPECT_TRUE(Logged("\\[ERROR\\] proxy_channel\\.cpp\\([0-9]+\\): ProxyChannel::Open: the proxy refused the "
                       "credentials of user 'alice'\n"));

    // The refusal belongs to the last Open only.
    std::unique_ptr<ScriptedProxy> refusing = std::make_unique<ScriptedProxy>(BasicAuthResponder("alice", "secret"));
    ProxyChannel channel(LoopbackProxy(refusing->port(), "alice", "wrong"));
    EXPECT_EQ(channel.Open("127.0.0.1", echo_.port()), ERR_IO);
    EXPECT_EQ(channel.OpenFailure(), ERR_AUTH);
    // Destroying the proxy leaves its port unreachable, so the next Open fails for a reason other
    // than the credentials.
    refusing.reset();
    EXPECT_EQ(channel.Open("127.0.0.1", echo_.port()), ERR_IO);
    EXPECT_EQ(channel.OpenFailure(), ERR_IO) << "a proxy out of reach is no refusal";
    EXPECT_EQ(RequestChannel(channel, info, 1, SyncerSessionForm(nullptr)), ERR_IO);
    // A plain channel that was never opened reports ERR_IO: ERR_AUTH only ever comes from a proxy
    // refusal.
    Channel direct;
    EXPECT_EQ(direct.OpenFailure(), ERR_IO);
}

TEST_F(RouteChannelTest, ProxyTunnelChannelThroughProxyAndRelay) {
    ScriptedProxy proxy(BasicAuthResponder("alice", "secret"));
    StandInRelay relay;
    ProxyTunnelChannel channel(LoopbackProxy(proxy.port()), LoopbackTunnel(relay.port()));
    ASSERT_EQ(channel.Open("127.0.0.1", echo_.port()), 0);
    ExpectRoundTrip(channel, "proxy, then relay, then the target");
    channel.Close();
    // Close is followed by a wait for the relay to finish its one connection, so Seen() is
    // complete before it is inspected.
    ASSERT_TRUE(relay.WaitConnectionsDone(1));
    // The relay accepted the token carried by the tunnel record.
    EXPECT_TRUE(relay.Seen()[0].token_ok);
    EXPECT_EQ(proxy.Seen().back().head.compare(0, 18 + std::to_string(relay.port()).size(),
                                               "CONNECT 127.0.0.1:" + std::to_string(relay.port())),
              0)
        << "the proxy was asked for the relay";
    // Success is logged at error level too, with the line number twice.
    EXPECT_TRUE(Logged("\\[ERROR\\] proxy_tunnel_channel\\.cpp\\(([0-9]+)\\): ProxyTunnelChannel\\[\\1\\]: ret = 0\n"));
}

TEST_F(RouteChannelTest, ProxyTunnelChannelFailures) {
    ScriptedProxy proxy(BasicAuthResponder("alice", "secret"));
    // The relay is scripted to answer the handshake with status 5, which the log line below
    // repeats as "code: 5".
    StandInRelay refusing({RelayScript::Reply::kStatus, 5, 0});
    {
        // Each block builds its channel in its own scope, so the first channel is destroyed before
        // the second one opens.
        ProxyTunnelChannel channel(LoopbackProxy(proxy.port()), LoopbackTunnel(refusing.port()));
        EXPECT_EQ(channel.Open("127.0.0.1", echo_.port()), ERR_IO);
        EXPECT_TRUE(channel.IsClosed());
        EXPECT_TRUE(Logged("\\[ERROR\\] proxy_tunnel_channel\\.cpp\\([0-9]+\\): CORVTunnelClientHandshake: failed, "
                           "code: 5\n"));
        // The result logged inside the channel is -2, while Open still returns ERR_IO to its
        // caller.
        EXPECT_TRUE(Logged("ProxyTunnelChannel\\[[0-9]+\\]: ret = -2\n"));
    }
    {
        // With the wrong password the proxy stage already fails, and the log says so rather than
        // reporting the relay's status.
        ProxyTunnelChannel channel(LoopbackProxy(proxy.port(), "alice", "wrong"), LoopbackTunnel(refusing.port()));
        EXPECT_EQ(channel.Open("127.0.0.1", echo_.port()), ERR_IO);
        EXPECT_TRUE(Logged("\\[ERROR\\] proxy_tunnel_channel\\.cpp\\([0-9]+\\): Open proxy failed\n"));
    }
}

}  // namespace
