/*
 * Runs a squid proxy for one test. It picks a free loopback port, writes a squid configuration
 * (and an htpasswd file for Basic) into a temporary folder, starts squid in the foreground as a
 * child, and polls until the port accepts a connection or squid exits. The constructor tries this
 * start up to three times, and ok() then reports whether pid_ is set. Stop sends SIGTERM and falls
 * back to SIGKILL after a bounded wait. AccessLog reads the log squid writes into the same folder.
 */
#include "support/squid_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/loopback_server.h"

namespace tidewell::testing {

namespace {

const char* const kSquid = "/usr/sbin/squid";
const char* const kBasicHelper = "/usr/lib/squid/basic_ncsa_auth";
const char* const kNtlmHelper = "/usr/lib/squid/ntlm_fake_auth";

// access() checks the permissions of the real user id.
bool Executable(const char* path) {
    return access(path, X_OK) == 0;
}

// A port that was free a moment ago.
int FreePort() {
    // Binding to port 0 lets the kernel choose a port. The socket is closed before returning so
    // that squid can bind that port; -1 when socket, bind or getsockname fails.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
}

// `openssl passwd -apr1` of `password`, or "".
std::string Apr1Hash(const std::string& password) {
    // Only the first line of output is kept, with its trailing CR/LF removed; "" when popen fails,
    // no line comes, or openssl exits non-zero.
    std::string command = "openssl passwd -apr1 '" + password + "'";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return "";
    char line[256] = {};
    bool got = fgets(line, sizeof line, out) != nullptr;
    if (pclose(out) != 0 || !got) return "";
    std::string hash(line);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    return hash;
}

// Combined with the pid in Start, so that each squid started by this process gets its own -n name.
std::atomic<int> g_instance{0};

}  // namespace

bool SquidProxy::Available(const SquidOptions& options, std::string* why) {
    std::string missing;
    // Every missing path is collected, not only the first. For example, Basic requested with squid
    // present but its helper absent gives " /usr/lib/squid/basic_ncsa_auth".
    if (!Executable(kSquid)) missing += std::string(" ") + kSquid;
    if (options.basic && !Executable(kBasicHelper)) missing += std::string(" ") + kBasicHelper;
    if (options.ntlm && !Executable(kNtlmHelper)) missing += std::string(" ") + kNtlmHelper;
    if (missing.empty()) return true;
    if (why) *why = "squid is not installed (missing:" + missing + "); install the Debian package squid";
    return false;
}

// Squid switches from root to the "proxy" user, which must be able to write into this folder.
SquidProxy::SquidProxy(const SquidOptions& options) {
    // Squid drops root for the "proxy" user, which must reach the folder.
    chmod(dir_.path().c_str(), 0777);
    // The port is chosen free but only taken by squid later; should another
    // process take it meanwhile, squid fails to bind and exits: try again.
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
        // Each failing Start leaves pid_ at -1 (unchanged, reset after an exit, or reset by Stop),
        // so the loop goes on; after three failures error_ holds the last reason.
        if (Start(options)) return;
    }
}

SquidProxy::~SquidProxy() {
    Stop();
}

bool SquidProxy::Start(const SquidOptions& options) {
    // A new port is chosen for each attempt, since the previous one may have been taken.
    port_ = FreePort();
    if (port_ <= 0) {
        error_ = "no free port";
        return false;
    }
    std::string d = dir_.path().string();
    std::string conf = "http_port 127.0.0.1:" + std::to_string(port_) + "\n";
    conf += "pid_filename " + d + "/squid.pid\n";
    conf += "logformat tidewell %ts %Ss/%03>Hs %rm %ru user=%un auth=%{Proxy-Authorization}>h bytes=%>st/%<st\n";
    conf += "access_log stdio:" + d + "/access.log tidewell\n";
    conf += "cache_log " + d + "/cache.log\n";
    // shutdown_lifetime 0 lets squid exit on SIGTERM without waiting for its clients, which keeps
    // Stop short.
    conf +=
        "cache_store_log none\n"
        "cache deny all\n"
        "cache_mem 1 MB\n"
        "icp_port 0\n"
        "htcp_port 0\n"
        "pinger_enable off\n"
        "netdb_filename none\n"
        "shutdown_lifetime 0 seconds\n";
    conf += "coredump_dir " + d + "\n";
    if (options.basic) {
        std::string htpasswd;
        // Each user becomes one "user:hash" line; a single failed hash abandons the whole start.
        for (const auto& [user, password] : options.users) {
            std::string hash = Apr1Hash(password);
            if (hash.empty()) {
                error_ = "openssl passwd -apr1 failed";
                return false;
            }
            htpasswd += user + ":" + hash + "\n";
        }
        std::string file = dir_.write("htpasswd", htpasswd);
        // The Basic helper runs as the proxy user, so the file must be readable by others.
        chmod(file.c_str(), 0644);
        conf += std::string("auth_param basic program ") + kBasicHelper + " " + file + "\n";
        conf += "auth_param basic children 2\nauth_param basic realm tidewell\n";
    }
    if (options.ntlm) {
        conf += std::string("auth_param ntlm program ") + kNtlmHelper + "\n";
        conf += "auth_param ntlm children 2\nauth_param ntlm keep_alive on\n";
    }
    if (options.basic || options.ntlm) {
        // With either kind of authentication on, only requests that authenticate are allowed.
        conf += "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n";
    } else {
        conf += "http_access allow all\n";
    }
    std::string conf_file = dir_.write("squid.conf", conf);
    std::string output = dir_.file("squid.out");
    // For example, pid 4242 starting its second proxy gets a name ending in "4242x1".
    std::string name = "tidewell" + std::to_string(getpid()) + "x" + std::to_string(g_instance.fetch_add(1));

    pid_t pid = fork();
    if (pid < 0) {
        error_ = "fork failed";
        return false;
    }
    if (pid == 0) {
        // Squid's stdout and stderr go to squid.out, which each attempt truncates; if it cannot be
        // opened, the child keeps the test's streams.
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // -N keeps squid in the foreground, so pid_ is squid itself and waitpid sees its exit.
        execl(kSquid, kSquid, "-N", "-n", name.c_str(), "-f", conf_file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_ = pid;

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        // A connection that succeeds proves squid is listening; it is closed at once.
        int fd = ConnectLoopback(port_);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // The reason includes squid's own output and its cache.log, where bind and
            // configuration errors appear.
            error_ = "squid exited at start: " + TempDir::read(output) + TempDir::read(dir_.file("cache.log"));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "squid did not accept connections within 30 s";
    // Stop sets pid_ to -1, so ok() reports false.
    Stop();
    return false;
}

void SquidProxy::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int status = 0;
    // waitpid returns 0 while squid still runs; the loop ends once it has been reaped.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
}

std::string SquidProxy::AccessLog(int lines) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::string log = TempDir::read(dir_.file("access.log"));
        // With lines = 0 this returns at once. With lines = 2 and one line written so far, it
        // keeps polling for up to 20 s, then returns whatever is there.
        if (std::count(log.begin(), log.end(), '\n') >= lines || std::chrono::steady_clock::now() > until) {
            return log;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tidewell::testing
