// How a test starts tidewell-daemon as a real process, one way for every
// test: the program itself on a configuration (DaemonLaunch::Program), or
// "tidewell-ctl start" on it as a user starts it (DaemonLaunch::CtlStart;
// that process stays with its daemon and ends with it). A DaemonProcess is
// the one started process: a child of the test, whose standard streams go
// where the launch says, ended with the launch's signal and reaped when the
// object goes, unless it ended before. (A daemon in the test's own process
// is support/control_daemon.h.)
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tidewell::testing {

struct DaemonLaunch {
    std::string program;
    std::vector<std::string> args;
    std::string out_path = "/dev/null";  // standard output
    std::string err_path;                // standard error; empty: the test's own
    bool null_stdin = false;             // standard input from /dev/null
    // SIGTERM to the started process when the test process dies first.
    bool end_with_test = false;
    // Sent to the process by ~DaemonProcess when it still runs.
    int end_signal = SIGKILL;
    // The user and group the process runs as (no supplementary groups);
    // uid -1: the test's own.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);

    // `daemon` (the tidewell-daemon program) on the configuration file.
    static DaemonLaunch Program(const std::string& daemon, const std::string& config) {
        DaemonLaunch launch;
        launch.program = daemon;
        launch.args = {config};
        return launch;
    }
    // "`ctl` start --config `config`", with "--json" when `json`.
    static DaemonLaunch CtlStart(const std::string& ctl, const std::string& config, bool json) {
        DaemonLaunch launch;
        launch.program = ctl;
        launch.args = {"start", "--config", config};
        if (json) launch.args.push_back("--json");
        return launch;
    }
};

class DaemonProcess {
public:
    // WaitExit's result while the process still runs.
    static constexpr int kRunning = -1000;

    DaemonProcess() = default;
    ~DaemonProcess() {
        if (pid_ > 0) {
            kill(pid_, end_signal_);
            waitpid(pid_, nullptr, 0);
        }
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Starts the launch's program: false when the fork fails or a process
    // of this object still runs. A program that cannot be run ends with 127.
    bool Start(const DaemonLaunch& launch) {
        if (pid_ > 0) return false;
        // Made before the fork: the child of a process with threads may not
        // allocate.
        std::vector<char*> argv{const_cast<char*>(launch.program.c_str())};
        for (const std::string& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (launch.null_stdin) dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
            dup2(open(launch.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
            if (!launch.err_path.empty())
                dup2(open(launch.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
            if (launch.uid != static_cast<uid_t>(-1) &&
                (setgroups(0, nullptr) != 0 || setgid(launch.gid) != 0 || setuid(launch.uid) != 0))
                _exit(126);
            // After the change of user, which clears it.
            if (launch.end_with_test) prctl(PR_SET_PDEATHSIG, SIGTERM);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid < 0) return false;
        pid_ = pid;
        end_signal_ = launch.end_signal;
        return true;
    }

    // Waits up to `timeout_ms` for the process to end: its exit code, 1000 +
    // the signal that ended it, or kRunning. Once it has ended (or when none
    // was started) the object is free for another Start, and the result is
    // -1 from then on.
    int WaitExit(int timeout_ms = 15000) {
        if (pid_ <= 0) return -1;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || r < 0) {
                pid_ = -1;
                if (r < 0) return -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end) return kRunning;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Sends `sig` to the process, if one runs.
    void Signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }

    // The running process's id, or -1.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int end_signal_ = SIGKILL;
};

}  // namespace tidewell::testing
