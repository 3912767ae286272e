// A loopback TCP listener that never accepts, with its accept queue already
// full: the kernel drops every further handshake, so a connect to it neither
// completes nor fails until the connecting side gives up. The queue is
// filled by connections of its own, each counted in by the listener (its
// TCP_INFO) before the next one, so the state does not hang on timing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tidewell::testing {

class StuckTcpListener {
public:
    StuckTcpListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(fd_, 0) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        // For a listener, TCP_INFO gives the accept queue's length in
        // tcpi_unacked and its limit in tcpi_sacked; it is full once the
        // length exceeds the limit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < 16 && !full_; ++i) {
            const unsigned before = QueueLength();
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                if (c >= 0) close(c);
                return;
            }
            fillers_.push_back(c);
            while (QueueLength() == before && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            full_ = QueueFull();
        }
    }
    ~StuckTcpListener() {
        for (int c : fillers_) close(c);
        if (fd_ >= 0) close(fd_);
    }
    StuckTcpListener(const StuckTcpListener&) = delete;
    StuckTcpListener& operator=(const StuckTcpListener&) = delete;

    // The port, 0 when the listener could not be made; ready() once its
    // queue is full.
    int port() const { return port_; }
    bool ready() const { return port_ != 0 && full_; }

private:
    bool Info(tcp_info& info) const {
        socklen_t len = sizeof info;
        return getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0;
    }
    unsigned QueueLength() const {
        tcp_info info = {};
        return Info(info) ? info.tcpi_unacked : 0;
    }
    bool QueueFull() const {
        tcp_info info = {};
        return Info(info) && info.tcpi_unacked > info.tcpi_sacked;
    }

    int fd_ = -1;
    int port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

}  // namespace tidewell::testing
