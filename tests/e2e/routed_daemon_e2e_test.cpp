// A daemon whose connection to tidewell-server is routed through a real
// squid with Basic authentication, through the stand-in relay, or through
// squid and then the relay, set up with tidewell-ctl as a user would. Its
// folder syncs both ways with a second daemon on the direct route; squid's
// access log (the CONNECT, the user, the bytes of each tunnel) and the
// relay's counters show that the routed daemon's traffic took its route. A
// wrong proxy password is reported, syncs nothing, and the reload with the
// right one makes the folder sync.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ctl_client.h"
#include "support/server_process.h"
#include "support/squid_proxy.h"
#include "support/ssl_test_pki.h"
#include "support/stand_in_relay.h"

namespace tidewell::e2e {
namespace {

using testing::SquidOptions;
using testing::SquidProxy;
using testing::StandInRelay;

const char* const kToken = "routed-token";
const char* const kProxyUser = "alice";
const char* const kProxyPassword = "secret";

SquidOptions BasicSquid() {
    SquidOptions options;
    options.basic = true;
    options.users = {{kProxyUser, kProxyPassword}};
    return options;
}

// Bytes that no layer on the way could shrink.
std::string Noise(size_t size) {
    std::string out(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

std::string Loopback(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// The lines of `log` that hold `key`.
std::vector<std::string> LinesWith(const std::string& log, const std::string& key) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(key) != std::string::npos) out.push_back(line);
    return out;
}

// The bytes squid took from the client over the tunnels of `lines`.
uint64_t BytesFromClient(const std::vector<std::string>& lines) {
    uint64_t sum = 0;
    for (const std::string& line : lines) {
        size_t at = line.find(" bytes=");
        if (at != std::string::npos) sum += std::strtoull(line.c_str() + at + 7, nullptr, 10);
    }
    return sum;
}

// The server, the proxy and relay a test asks for, a daemon on the route
// under test and one on the direct route, all on loopback.
class RouteWorld {
protected:
    // Whether squid and its Basic helper are installed; `why` says what is
    // missing.
    static bool SquidAvailable(std::string& why) { return SquidProxy::Available(BasicSquid(), &why); }

    // With `tls` the server also takes TLS, under a certificate made here,
    // and the routed daemon asks for it (without checking the certificate).
    bool StartServer(bool with_tls = false) {
        server = std::make_unique<testing::ServerProcess>(kBin + "/tidewell-server", server_dir.file("root"));
        std::vector<std::string> args = {"--token", kToken, "--no-fsync"};
        tls = with_tls;
        if (tls) {
            testing::TestCert cert({"localhost", {"localhost"}, -3600, 86400, false}, nullptr);
            args.insert(args.end(), {"--tls-cert", cert.WriteCert(server_dir.file("cert.pem")), "--tls-key",
                                     cert.WriteKey(server_dir.file("key.pem"))});
        }
        return server->Start(args);
    }
    // Squid with user alice (Basic), and the relay; either may be left out.
    void StartRoute(bool with_proxy, bool with_relay) {
        if (with_proxy) squid = std::make_unique<SquidProxy>(BasicSquid());
        if (with_relay) relay = std::make_unique<StandInRelay>();
    }

    // "tidewell-ctl sync" on the direct route.
    ::testing::AssertionResult LinkDirect() {
        if (!direct.start.start(direct.config, false)) return ::testing::AssertionFailure() << "start failed";
        return Ok(direct.ctl({"sync", direct.folder, "--server", Loopback(server->port()), "--token", kToken}));
    }
    // Connection 1 through whatever of squid and the relay runs, the proxy
    // password given, then session 1 for the folder, resumed.
    ::testing::AssertionResult LinkRouted(const std::string& proxy_password) {
        if (!routed.start.start(routed.config, false)) return ::testing::AssertionFailure() << "start failed";
        std::vector<std::string> add = {"connection", "add", "1", "--server", Loopback(server->port()), "--token", kToken};
        if (squid) {
            add.insert(add.end(), {"--proxy", Loopback(squid->port()), "--proxy-user", kProxyUser, "--proxy-password",
                                   proxy_password});
        }
        if (relay) add.insert(add.end(), {"--tunnel", Loopback(relay->port())});
        if (tls) add.insert(add.end(), {"--tls", "--allow-untrusted"});
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"link"}, add,
              std::vector<std::string>{"session", "add", "1", "--connection", "1", "--folder", routed.folder},
              std::vector<std::string>{"session", "resume", "1"}}) {
            ::testing::AssertionResult r = Ok(routed.ctl(step));
            if (!r) return r << " (step " << step[0] << " " << (step.size() > 1 ? step[1] : "") << ")";
        }
        return ::testing::AssertionSuccess();
    }
    static ::testing::AssertionResult Ok(const Output& o) {
        if (o.status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "tidewell-ctl exited " << o.status << ": " << o.out << o.err;
    }

    // Stops both daemons; each must have ended cleanly (a sanitizer finding
    // ends a sanitized daemon with another status).
    void StopClients(bool failed) {
        for (CtlClient* c : {&routed, &direct}) {
            if (c->start.pid() > 0) {
                c->ctl({"stop"});
                EXPECT_EQ(c->start.wait_exit(), 0);
            }
            if (!c->start.out_path.empty()) {
                EXPECT_NE(c->start.output().find("tidewell-daemon exited (status 0)"), std::string::npos)
                    << c->start.output();
            }
            if (failed) {
                const std::string log = c->conf.log();
                std::fprintf(stderr, "--- %s daemon log (tail) ---\n%s\n--- its notices ---\n%s\n",
                             c == &routed ? "routed" : "direct",
                             log.size() > 8000 ? log.substr(log.size() - 8000).c_str() : log.c_str(),
                             c->start.output().c_str());
            }
        }
    }

    bool ServerHas(const std::string& content) {
        const std::string md4 = Md4Hex(content);
        return WaitUntil([&] { return ServerListing(*server).find(md4) != std::string::npos; });
    }
    static bool Arrives(const CtlClient& c, const std::string& content) {
        return WaitUntil([&] { return Holds(Tree(c), content); });
    }
    // Waits until squid's access log holds a line with `key`; those lines.
    std::vector<std::string> SquidLines(const std::string& key) {
        std::vector<std::string> lines;
        WaitUntil([&] { return !(lines = LinesWith(squid->AccessLog(), key)).empty(); }, std::chrono::seconds(30));
        return lines;
    }
    // The "get_status" reply as JSON.
    std::string Status(const CtlClient& c) { return c.ctl({"status", "--json"}).out; }

    testing::TempDir server_dir;
    std::unique_ptr<testing::ServerProcess> server;
    bool tls = false;
    std::unique_ptr<SquidProxy> squid;
    std::unique_ptr<StandInRelay> relay;
    CtlClient routed;
    CtlClient direct;
};

struct Route {
    const char* name;
    bool proxy;
    bool relay;
    bool tls;  // the routed daemon's channels carry TLS with the server
};

class RoutedSyncTest : public ::testing::TestWithParam<Route>, protected RouteWorld {
protected:
    void SetUp() override {
        std::string why;
        if (GetParam().proxy && !SquidAvailable(why)) GTEST_SKIP() << why;
        ASSERT_TRUE(StartServer(GetParam().tls)) << server->log();
        StartRoute(GetParam().proxy, GetParam().relay);
        if (squid) {
            ASSERT_TRUE(squid->ok()) << squid->error();
        }
        ASSERT_TRUE(LinkDirect());
        ASSERT_TRUE(LinkRouted(kProxyPassword));
    }
    void TearDown() override {
        StopClients(HasFailure());
        if (server) {
            EXPECT_EQ(server->Stop(), 0);
        }
    }
};

TEST_P(RoutedSyncTest, AFolderSyncsBothWaysOverTheRoute) {
    const std::string big = Noise(300 * 1024);
    WriteFile(routed.Path("/up/big.bin"), big);
    WriteFile(routed.Path("/up/note.txt"), "written beside the routed daemon");
    ASSERT_TRUE(ServerHas(big)) << ServerListing(*server);
    ASSERT_TRUE(ServerHas("written beside the routed daemon")) << ServerListing(*server);
    ASSERT_TRUE(Arrives(direct, "written beside the routed daemon"));

    WriteFile(direct.Path("/down/reply.txt"), "written beside the direct daemon");
    ASSERT_TRUE(Arrives(routed, "written beside the direct daemon")) << ::testing::PrintToString(Tree(routed));
    ASSERT_TRUE(WaitUntil([&] { return Tree(routed) == Tree(direct); }))
        << ::testing::PrintToString(Tree(routed)) << "\n" << ::testing::PrintToString(Tree(direct));

    if (tls) {
        EXPECT_NE(routed.conf.log().find("channel is now encrypted using SSL"), std::string::npos)
            << "TLS with the server inside the route";
    }
    if (relay) {
        EXPECT_GE(relay->TunnelsOpened(), 1);
        EXPECT_GE(relay->BytesToTargets(), big.size()) << "the upload went through the relay";
        EXPECT_GE(relay->BytesFromTargets(), std::string("written beside the direct daemon").size());
    }
    // Squid logs a tunnel, and the relay records a connection, when it ends:
    // stopping the routed daemon closes its channels.
    ASSERT_EQ(routed.ctl({"stop"}).status, 0);
    ASSERT_EQ(routed.start.wait_exit(), 0);
    if (relay) {
        ASSERT_TRUE(relay->WaitConnectionsDone(relay->TunnelsOpened()));
        for (const testing::RelaySeen& seen : relay->Seen()) {
            if (seen.status_sent != 0) continue;
            EXPECT_TRUE(seen.token_ok) << seen.head;
            EXPECT_EQ(seen.target_host, "127.0.0.1");
            EXPECT_EQ(seen.target_port, server->port()) << "the relay reached the sync server";
        }
    }
    if (squid) {
        // Through the relay, squid's tunnels lead to the relay.
        const int target = relay ? relay->port() : server->port();
        const std::vector<std::string> tunnels =
            SquidLines("TCP_TUNNEL/200 CONNECT " + Loopback(target) + " user=alice auth=Basic");
        ASSERT_FALSE(tunnels.empty()) << squid->AccessLog();
        EXPECT_GE(BytesFromClient(tunnels), big.size()) << "the upload went through squid:\n" << squid->AccessLog();
        if (relay) {
            EXPECT_TRUE(LinesWith(squid->AccessLog(), "CONNECT " + Loopback(server->port()) + " ").empty())
                << "behind the relay, squid never sees the server's address:\n" << squid->AccessLog();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, RoutedSyncTest,
                         ::testing::Values(Route{"SquidBasic", true, false, false}, Route{"Relay", false, true, false},
                                           Route{"SquidThenRelay", true, true, false},
                                           Route{"SquidThenRelayWithTls", true, true, true}),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

class WrongProxyPasswordTest : public ::testing::Test, protected RouteWorld {
protected:
    void SetUp() override {
        std::string why;
        if (!SquidAvailable(why)) GTEST_SKIP() << why;
        ASSERT_TRUE(StartServer()) << server->log();
        StartRoute(true, false);
        ASSERT_TRUE(squid->ok()) << squid->error();
        ASSERT_TRUE(LinkDirect());
    }
    void TearDown() override {
        StopClients(HasFailure());
        if (server) {
            EXPECT_EQ(server->Stop(), 0);
        }
    }
};

TEST_F(WrongProxyPasswordTest, IsReportedSyncsNothingAndTheReloadWithTheRightOneSyncs) {
    WriteFile(routed.Path("/early.txt"), "written while the password was wrong");
    ASSERT_TRUE(LinkRouted("not-the-password"));

    // Squid refused the daemon's credentials, and the daemon says so.
    ASSERT_FALSE(SquidLines("TCP_DENIED/407 CONNECT " + Loopback(server->port()) + " user=alice auth=Basic").empty())
        << squid->AccessLog();
    const std::string notice = "connection error: connection 1 (session 1): error -6 (Authentication failure)";
    ASSERT_TRUE(WaitUntil([&] { return routed.start.output().find(notice) != std::string::npos; }))
        << routed.start.output();
    const std::string refused = Status(routed);
    EXPECT_NE(refused.find(R"("connection_list":[{"connection_id":1,"features":[],)"
                           R"x("reason":"authentication refused (error -6: Authentication failure)","since":)x"),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find(R"("status":"disconnected"}])"), std::string::npos) << refused;
    EXPECT_NE(refused.find(R"("state":"offline")"), std::string::npos) << refused;

    // The direct daemon's change reaches the server, not the routed folder;
    // nothing of the routed folder reaches the server.
    WriteFile(direct.Path("/meanwhile.txt"), "written beside the direct daemon meanwhile");
    ASSERT_TRUE(ServerHas("written beside the direct daemon meanwhile"));
    EXPECT_EQ(ServerListing(*server).find(Md4Hex("written while the password was wrong")), std::string::npos);
    EXPECT_FALSE(Holds(Tree(routed), "written beside the direct daemon meanwhile"));
    EXPECT_TRUE(LinesWith(squid->AccessLog(), "TCP_TUNNEL/200").empty()) << squid->AccessLog();

    ASSERT_TRUE(Ok(routed.ctl({"connection", "reload", "1", "--proxy-password", kProxyPassword})));
    ASSERT_TRUE(ServerHas("written while the password was wrong")) << ServerListing(*server);
    ASSERT_TRUE(Arrives(routed, "written beside the direct daemon meanwhile"));
    ASSERT_TRUE(Arrives(direct, "written while the password was wrong"));
    const std::string admitted = Status(routed);
    EXPECT_NE(admitted.find(R"("connection_list":[{"connection_id":1,"features":["held_pull"],"reason":"","since":)"),
              std::string::npos)
        << admitted;
    EXPECT_NE(admitted.find(R"("status":"connected"}])"), std::string::npos) << admitted;
    ASSERT_EQ(routed.ctl({"stop"}).status, 0);
    ASSERT_EQ(routed.start.wait_exit(), 0);
    EXPECT_FALSE(SquidLines("TCP_TUNNEL/200 CONNECT " + Loopback(server->port()) + " user=alice auth=Basic").empty())
        << squid->AccessLog();
}

}  // namespace
}  // namespace tidewell::e2e
