/*
 * A loopback TCP server that runs a handler on a thread of its own for each accepted connection,
 * plus socket helpers for tests. The constructor binds a kernel-chosen loopback port, listens and
 * starts the accept thread. That thread and the handler threads share live_, workers_ and
 * stopping_ under mu_. Stop sets stopping_, wakes the acceptor through a pipe, joins it, shuts
 * down the sockets still open so blocked handlers return, then joins the handlers. The free
 * functions connect, send fully, read an HTTP head, pick a header value, pipe two sockets both
 * ways and drain one.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tidewell::testing {

namespace {

// The signal mask is per thread, so each server thread blocks SIGPIPE itself; a send to a closed
// peer then fails instead of ending the process.
void BlockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Port 0 lets the kernel choose; any failure in setup aborts, since a test cannot run without the
// server.
LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        abort();
    }
    socklen_t len = sizeof addr;
    // Reads back the port the kernel chose.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread(&LoopbackServer::AcceptLoop, this);
}

LoopbackServer::~LoopbackServer() {
    Stop();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool LoopbackServer::WaitAccepted(int n, int timeout_ms) const {
    return WaitFor([&] { return accepted_.load() >= n; }, timeout_ms);
}

// stopping_ makes Stop run once; the destructor calls it again. The acceptor is joined before
// workers_ is taken, so no handler thread can be added after the swap. Sockets are only shut down,
// not closed: Serve still owns each descriptor and closes it.
void LoopbackServer::Stop() {
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(mu_);
        for (int fd : live_) shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
}

void LoopbackServer::AcceptLoop() {
    BlockSigpipe();
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> guard(mu_);
        // A connection accepted while Stop runs is closed here, so it gets no handler Stop would
        // miss.
        if (stopping_) {
            close(fd);
            return;
        }
        live_.push_back(fd);
        accepted_.fetch_add(1);
        workers_.emplace_back(&LoopbackServer::Serve, this, fd);
    }
}

// The descriptor leaves live_ under the lock before it is closed, so Stop can never shut down a
// number the system has already reused.
void LoopbackServer::Serve(int fd) {
    BlockSigpipe();
    handler_(fd);
    std::lock_guard<std::mutex> guard(mu_);
    for (size_t i = 0; i < live_.size(); ++i) {
        if (live_[i] == fd) {
            live_.erase(live_.begin() + static_cast<long>(i));
            break;
        }
    }
    close(fd);
}

int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // On any failure the socket is closed and -1 returned.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; EINTR is retried, and a send of 0
        // bytes counts as failure.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads one byte at a time so nothing after the blank line is taken from the socket, leaving the
// body for the caller. The timeout applies to each byte, and a head reaching 65536 bytes gives
// false.
bool ReadHttpHead(int fd, std::string& head, int timeout_ms) {
    head.clear();
    while (head.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char c;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        head.push_back(c);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return true;
    }
    return false;
}

// Skips the first line (the request or status line) and stops at the blank line ending the head,
// whose empty text can never match. Names compare without case; leading spaces of the value are
// cut, trailing ones kept: "Content-Length:  12" with name "content-length" gives "12". An absent
// header gives "", the same as an empty value.
std::string HttpHeaderValue(const std::string& head, std::string_view name) {
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        size_t start = at + 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos) break;
        std::string_view line(head.data() + start, end - start);
        if (line.size() > name.size() && line[name.size()] == ':') {
            bool same = true;
            for (size_t i = 0; i < name.size() && same; ++i) same = Lower(line[i]) == Lower(name[i]);
            if (same) {
                std::string_view value = line.substr(name.size() + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                return std::string(value);
            }
        }
        at = end;
    }
    return "";
}

// Returns when either side closes or fails, without closing either socket; a null counter is
// skipped, and bytes are counted only once fully forwarded.
void PipeBoth(int a, int b, std::atomic<uint64_t>* a_to_b, std::atomic<uint64_t>* b_to_a) {
    std::atomic<uint64_t>* counters[2] = {a_to_b, b_to_a};
    char buf[16384];
    for (;;) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!p[i].revents) continue;
            ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0 || !SendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
            if (counters[i] != nullptr) *counters[i] += static_cast<uint64_t>(n);
        }
    }
}

// Discards whatever arrives until the peer closes or recv fails.
void DrainUntilClosed(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

// Sends each received chunk back until the peer closes or a send fails.
EchoServer::EchoServer()
    : server_([](int fd) {
          char buf[16384];
          for (;;) {
              ssize_t n = recv(fd, buf, sizeof buf, 0);
              if (n < 0 && errno == EINTR) continue;
              if (n <= 0 || !SendAll(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
          }
      }) {}

}  // namespace tidewell::testing
