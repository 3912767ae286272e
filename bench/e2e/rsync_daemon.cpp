/*
 * Runs an rsync daemon as a child process on a loopback port and drives rsync clients against it
 * for benchmarks. Start writes a config with one writable module backed by dest_, forks rsync
 * --daemon and polls the port until it accepts. port_ and pid_ hold the chosen port and the
 * daemon's pid, which Send and the destructor rely on, so Send needs a successful Start first.
 * Send forks a client against the module URL, collects its output through a pipe, times it and
 * parses the byte totals from the --stats text.
 */
#include "e2e/rsync_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace tidewell::bench {

namespace {

// Binding port 0 lets the kernel pick an unused loopback port, read back with getsockname before
// the socket is closed; returns 0 when bind or getsockname fails.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// True when something listens on the port: a plain connect that succeeds, closed at once.
bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Finds "NAME: digits" in rsync's --stats output, drops the thousands separators and parses the
// rest, so "Total bytes sent: 1,234" gives 1234. Returns 0 when the line is absent, as when rsync
// failed before printing its stats.
uint64_t Stat(const std::string& text, const char* name) {
    std::smatch m;
    std::regex re(std::string(name) + ": ([0-9,]+)");
    if (!std::regex_search(text, m, re)) return 0;
    std::string digits = m[1];
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return std::stoull(digits);
}

}  // namespace

RsyncDaemon::RsyncDaemon(std::string dir) : dir_(std::move(dir)), dest_(dir_ + "/dest") {}

// Reaps the daemon after SIGTERM so no zombie is left; pid_ is -1 when Start never succeeded.
RsyncDaemon::~RsyncDaemon() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

bool RsyncDaemon::Start(std::string& error) {
    std::filesystem::create_directories(dest_);
    // Five attempts, each with a fresh port and config; a daemon that failed is killed and reaped
    // before the next one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreePort();
        std::string conf = dir_ + "/rsyncd.conf";
        {
            std::ofstream out(conf);
            out << "use chroot = no\nuid = 0\ngid = 0\npid file = " << dir_ << "/rsyncd.pid\nlog file = " << dir_
                << "/rsyncd.log\n[dest]\npath = " << dest_ << "\nread only = no\n";
        }
        // Made before the fork: the child of a process with threads may not allocate.
        const std::string config_arg = "--config=" + conf;
        const std::string port_arg = "--port=" + std::to_string(port_);
        pid_ = fork();
        if (pid_ == 0) {
            // The daemon gets SIGKILL when its parent dies, so an aborted benchmark leaves no
            // daemon running.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // stdin and stdout go to /dev/null; stderr is left as it is.
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            // --no-detach keeps the daemon in this child, so pid_ is the process to poll, signal
            // and reap.
            execlp("rsync", "rsync", "--daemon", "--no-detach", config_arg.c_str(), port_arg.c_str(), "--address=127.0.0.1", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Polls for up to about 5 s (100 × 50 ms), and gives up early once the child has exited,
        // e.g. with 127 when rsync is missing.
        for (int i = 0; i < 100; ++i) {
            if (Accepts(port_)) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    error = "the rsync daemon did not start (is rsync installed?)";
    return false;
}

RsyncDaemon::Run RsyncDaemon::Send(const std::string& source, const std::string& target) {
    Run run;
    std::string url = "rsync://127.0.0.1:" + std::to_string(port_) + "/dest/" + target;
    int pipefd[2];
    if (pipe(pipefd) != 0) return run;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        // stdout and stderr share the pipe, so output holds both the stats and any error text.
        dup2(pipefd[1], STDOUT_FILENO);
        dup2(pipefd[1], STDERR_FILENO);
        execlp("rsync", "rsync", "-a", "--stats", source.c_str(), url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent's write end must be closed, or the read loop below never sees EOF.
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // ok only for a normal exit with status 0; seconds also includes the fork and exec of the
    // client.
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.sent = Stat(run.output, "Total bytes sent");
    run.received = Stat(run.output, "Total bytes received");
    return run;
}

}  // namespace tidewell::bench
