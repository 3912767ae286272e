// A TCP relay on loopback that forwards every connection to a target port
// and counts the bytes each way: what a client really puts on the wire.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "support/loopback_server.h"

namespace tidewell::testing {

class CountingRelay {
public:
    explicit CountingRelay(int target_port)
        : target_(target_port), server_([this](int fd) { Forward(fd); }) {}

    int port() const { return server_.port(); }
    // Bytes from the clients to the target, and back.
    uint64_t sent() const { return sent_.load(); }
    uint64_t received() const { return received_.load(); }
    void Reset() {
        sent_ = 0;
        received_ = 0;
    }

private:
    void Forward(int client) {
        int up = ConnectLoopback(target_);
        if (up < 0) return;
        char buf[65536];
        for (;;) {
            pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!p[i].revents) continue;
                ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0 || !SendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) {
                    done = true;
                    break;
                }
                (i == 0 ? sent_ : received_) += static_cast<uint64_t>(n);
            }
            if (done) break;
        }
        close(up);
    }

    int target_;
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> received_{0};
    LoopbackServer server_;  // last: its threads use the members above
};

}  // namespace tidewell::testing
