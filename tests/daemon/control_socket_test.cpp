#include "daemon/control_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/logger.h"
#include "session/ipc_listener.h"
#include "support/stuck_listener.h"
#include "support/temp_dir.h"

namespace {

using tidewell::testing::StuckTcpListener;
using tidewell::testing::TempDir;

class PortHandBackTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring(log_), "", 2), 0); }
    void TearDown() override { Logger::Destroy(); }
    std::string Log() {
        Logger::Destroy();
        std::string text = TempDir::read(log_);
        Logger::Initialize(Logger::FILE_LOGGER, ustring(log_), "", 2);
        return text;
    }

    TempDir dir_;
    const std::string log_ = dir_.file("log");
};

TEST_F(PortHandBackTest, TheUIReceivesTheDaemonPort) {
    int port = 0;
    int fd = -1;
    for (int attempt = 0; attempt < 50 && fd < 0; ++attempt) {
        port = 20000 + (getpid() * 11 + attempt * 173) % 40000;
        fd = IPCListener::OpenSocket(port);
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send_port_back(port, 1025), 0);
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    int c = accept(fd, nullptr, nullptr);
    std::string bytes;
    char buf[256];
    for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    close(c);
    close(fd);
    EXPECT_EQ(bytes, std::string("\x42\x10\x00\x0b" "daemon_port" "\x01\x02\x04\x01\x40", 20));
}

// A UI that listens but does not accept, its queue full: the kernel drops
// the handshake and would retry it for as long as the connect lasts. The
// daemon gives up after its bound (seconds, not the channel's 20), says
// why, and stops as for an unreachable UI.
TEST_F(PortHandBackTest, AListenerThatNeverAcceptsCostsAtMostTheConnectBound) {
    StuckTcpListener stuck;
    ASSERT_TRUE(stuck.ready());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send_port_back(stuck.port(), 1025), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(15));
    const std::string text = Log();
    const std::string port = std::to_string(stuck.port());
    EXPECT_NE(text.find("the UI did not accept the port hand-back on port " + port + " within 5000 ms"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Failed to connect to port : " + port), std::string::npos) << text;
    EXPECT_NE(text.find("failed to send daemon port back to ui"), std::string::npos) << text;
}

}  // namespace
