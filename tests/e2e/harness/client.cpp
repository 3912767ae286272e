/*
 * Drives one tidewell-daemon through tidewell-ctl child processes and the daemon's control socket.
 * Init makes the client's directories, runs `tidewell-ctl init`, appends the extra settings and
 * writes the log levels. Start launches `tidewell-ctl start` under ctl_, reads the daemon's pid
 * from its output and can then wait for the first session to resume; Link adds the connection and
 * the session. Stop and Kill end the daemon, and Reap waits for tidewell-ctl and resets
 * daemon_pid_ to -1. starts_ numbers each start's output files, which SanitizerReports reads back.
 * RunAs and AddSettings must come before Init, and Init before Start.
 */
#include "client.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "session/ipc_sender.h"
#include "tree.h"
#include "value/pobject.h"
#include "world_paths.h"

namespace tidewell::e2e {

namespace {

// Returns the whole file as bytes, or "" when the file cannot be opened. Start relies on this
// while it polls an output file that may not exist yet.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Log thresholds: the worker's, the pullers' and the control actions' INFO
// lines, enough to follow a failed run.
constexpr char kLevels[] =
    "client_debug = 6\nworker_debug = 6\nsyncer_debug = 6\nprogress_syncer_debug = 6\n"
    "conflict_rename_debug = 6\ndetector_debug = 5\n";

}  // namespace

// A uid of -1 means keep the current identity. The groups and the gid are changed before the uid,
// because once root is given up they can no longer be changed.
bool BecomeUser(uid_t uid, gid_t gid) {
    if (uid == static_cast<uid_t>(-1)) return true;
    return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

// The child's output goes to two mkstemp files, which are read once the child is reaped and then
// removed. The child exits with 126 when the identity change fails and with 127 when execv does. A
// child killed by a signal yields 128 plus the signal number, so SIGKILL gives 137.
int RunCtl(const std::vector<std::string>& args, std::string& out, std::string& err, uid_t uid, gid_t gid) {
    char out_name[] = "/tmp/tidewell-ctl-out-XXXXXX";
    char err_name[] = "/tmp/tidewell-ctl-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    std::string program = CtlProgram();
    // Made before the fork: the child of a process with threads may not allocate.
    std::vector<char*> argv{program.data()};
    // Works on a copy because execv wants writable char pointers and `args` is const.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        if (!BecomeUser(uid, gid)) _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The child holds its own duplicates of these descriptors; the parent reads the output back by
    // path.
    close(out_fd);
    close(err_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    out = ReadText(out_name);
    err = ReadText(err_name);
    unlink(out_name);
    unlink(err_name);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A line is added only once, even when it carries several marks.
std::string FindSanitizerReports(const std::string& text) {
    static const char* const kMarks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                         "runtime error:", "ThreadSanitizer: reported"};
    std::string found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        for (const char* mark : kMarks)
            if (line.find(mark) != std::string::npos) {
                found += line + "\n";
                break;
            }
    }
    return found;
}

int Client::Ctl(const std::vector<std::string>& args, std::string& out, std::string& err) const {
    return RunCtl(args, out, err, run_uid_, run_gid_);
}

// Name "A" with base "/t" gives /t/A, /t/A-sync and /t/A/tidewell.conf.
Client::Client(std::string name, const std::string& base)
    : name_(std::move(name)),
      dir_(base + "/" + name_),
      folder_(base + "/" + name_ + "-sync"),
      config_(dir_ + "/tidewell.conf") {}

Client::~Client() {
    if (daemon_pid_ > 0) kill(daemon_pid_, SIGKILL);
    // tidewell-ctl sees its daemon go and ends; ctl_'s destructor kills it
    // should it not.
    ctl_.WaitExit(10000);
}

bool Client::Init(std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    std::filesystem::create_directories(folder_, ec);
    if (ec) {
        error = "cannot create " + dir_ + ": " + ec.message();
        return false;
    }
    std::string out, err;
    // Runs only when RunAs gave a user. lchown changes the entry itself rather than the target of
    // a symlink.
    if (run_uid_ != static_cast<uid_t>(-1)) {
        for (const std::string& d : {dir_, folder_}) {
            if (lchown(d.c_str(), run_uid_, run_gid_) != 0) {
                error = "cannot give " + d + " to the daemon's user";
                return false;
            }
        }
    }
    // Goes through Ctl, so the configuration is created as the daemon's user.
    if (Ctl({"init", "--config", config_}, out, err) != 0) {
        error = "tidewell-ctl init: " + err;
        return false;
    }
    // The extra lines go after everything init wrote: the file is read and then rewritten whole.
    if (!extra_settings_.empty() && !WriteText(config_, ReadText(config_) + extra_settings_)) {
        error = "cannot add settings to " + config_;
        return false;
    }
    // TIDEWELL_E2E_VERBOSE=1: every component's DEBUG lines.
    const char* verbose = std::getenv("TIDEWELL_E2E_VERBOSE");
    std::string levels = kLevels;
    // Any non-empty value other than "0" switches to the full set of DEBUG thresholds.
    if (verbose && *verbose && std::string(verbose) != "0")
        levels = "client_debug = 7\nworker_debug = 7\nsyncer_debug = 7\nprogress_syncer_debug = 7\n"
                 "conflict_rename_debug = 7\ndetector_debug = 7\nevent_list_debug = 7\nevent_mgr_debug = 7\n"
                 "flist_debug = 7\nevent_db_debug = 6\n";
    if (!WriteText(dir_ + "/tidewell-daemon.levels", levels)) {
        error = "cannot write the log levels";
        return false;
    }
    return true;
}

bool Client::Start(bool expect_session, std::string& error) {
    // A tidewell-ctl left over from an earlier start is reaped first. That also sets daemon_pid_
    // to -1, so the loop below waits for the new pid.
    if (ctl_.pid() > 0) Reap();
    // Each start gets its own output files, start-1.out for the first, so SanitizerReports can
    // read every run.
    ++starts_;
    out_path_ = dir_ + "/start-" + std::to_string(starts_) + ".out";
    err_path_ = dir_ + "/start-" + std::to_string(starts_) + ".err";
    testing::DaemonLaunch launch = testing::DaemonLaunch::CtlStart(CtlProgram(), config_, true);
    launch.out_path = out_path_;
    launch.err_path = err_path_;
    launch.null_stdin = true;
    launch.end_with_test = true;  // tidewell-ctl goes with the test that started it
    launch.uid = run_uid_;
    launch.gid = run_gid_;
    if (!ctl_.Start(launch)) {
        error = "fork failed";
        return false;
    }
    // tidewell-ctl prints the pid as "daemon_pid":N; for example, "daemon_pid":4242 gives 4242.
    static const std::regex kStarted("\"daemon_pid\":([0-9]+)");
    // One deadline covers both waits: the wait for the pid and the wait for the session.
    auto deadline = std::chrono::steady_clock::now() + SlowBound(std::chrono::seconds(60));
    while (daemon_pid_ <= 0) {
        std::smatch m;
        std::string text = ReadText(out_path_);
        if (std::regex_search(text, m, kStarted)) {
            daemon_pid_ = static_cast<pid_t>(std::stol(m[1]));
            break;
        }
        // WaitExit(0) polls without waiting. A tidewell-ctl that ended before printing a pid means
        // the start failed.
        if (ctl_.WaitExit(0) != testing::DaemonProcess::kRunning) {
            error = "tidewell-ctl start ended: " + ReadText(err_path_) + ReadText(out_path_);
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            error = "tidewell-ctl start did not start the daemon: " + ReadText(err_path_);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!expect_session) return true;
    // After a restart: the saved session is added back and resumed.
    while (true) {
        ClientStatus status;
        std::string why;
        // Finishes once the socket answers with at least one session and the first one is not
        // "pause". A failed Status is retried, and its last reason goes into the error.
        if (Status(status, why) && !status.sessions.empty() && status.sessions[0].status != "pause") return true;
        if (std::chrono::steady_clock::now() > deadline) {
            error = "the session did not come back after the restart: " + why + "\n" + ReadText(out_path_);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool Client::Link(int server_port, const std::string& token, std::string& error) {
    std::string out, err;
    std::vector<std::vector<std::string>> steps = {
        {"link"},
        {"connection", "add", "1", "--server", "127.0.0.1:" + std::to_string(server_port), "--token", token},
        {"session", "add", "1", "--connection", "1", "--folder", folder_},
        {"session", "resume", "1"},
    };
    // The steps run in order, each with the configuration appended, and the first failure stops
    // the rest.
    for (std::vector<std::string>& step : steps) {
        step.push_back("--config");
        step.push_back(config_);
        if (Ctl(step, out, err) != 0) {
            // With "--config" and its path added, the "link" step has three words, so only its
            // name is shown. The other steps show two words, for example "session add".
            error = "tidewell-ctl " + step[0] + (step.size() > 3 ? " " + step[1] : "") + ": " + err + out;
            return false;
        }
    }
    return true;
}

bool Client::SetPaused(bool paused, std::string& error) {
    std::string out, err;
    if (Ctl({"session", paused ? "pause" : "resume", "1", "--config", config_}, out, err) != 0) {
        error = std::string("tidewell-ctl session ") + (paused ? "pause" : "resume") + ": " + err + out;
        return false;
    }
    return true;
}

bool Client::Stop(std::string& error) {
    if (daemon_pid_ <= 0) return true;
    std::string out, err;
    int rc = Ctl({"stop", "--config", config_}, out, err);
    // Reaps even when stop failed, so daemon_pid_ is -1 either way.
    Reap();
    if (rc != 0) {
        error = "tidewell-ctl stop: " + err + out;
        return false;
    }
    return true;
}

// Only the daemon is signalled; Reap then waits for tidewell-ctl to see it gone.
void Client::Kill() {
    if (daemon_pid_ > 0) kill(daemon_pid_, SIGKILL);
    Reap();
}

void Client::Reap() {
    // Waits up to 60000 ms, then sends SIGKILL and waits again. daemon_pid_ is reset whatever the
    // outcome.
    if (ctl_.WaitExit(60000) == testing::DaemonProcess::kRunning) {
        ctl_.Signal(SIGKILL);
        ctl_.WaitExit(60000);
    }
    daemon_pid_ = -1;
}

bool Client::Status(ClientStatus& status, std::string& error) {
    // Cleared first, so a failure leaves no stale entries.
    status = ClientStatus{};
    IPCSender sender;
    if (sender.connect(dir_ + "/tidewell-control.sock", 5000) != 0) {
        error = name_ + ": cannot reach the control socket";
        return false;
    }
    sender.set_timeout(30);
    PObject request, reply;
    request["action"] = "get_status";
    if (sender.send(request, true, reply) != 0) {
        error = name_ + ": no reply to get_status";
        return false;
    }
    PObject& sessions = reply["session_list"];
    // A list that is missing from the reply leaves its vector empty.
    if (sessions.isArray())
        for (size_t i = 0; i < sessions.asArray().size(); ++i) {
            PObject& s = sessions[i];
            SessionStatus one;
            one.session_id = s["session_id"].asUInt64();
            one.unfinished = s["unfinished_files"].asUInt64();
            one.status = s["status"].asString().str();
            one.state = s["state"].asString().str();
            one.reason = s["reason"].asString().str();
            status.sessions.push_back(one);
        }
    PObject& workers = reply["worker_list"];
    if (workers.isArray())
        for (size_t i = 0; i < workers.asArray().size(); ++i) {
            PObject& w = workers[i];
            status.transfers.push_back(w["path"].asString().str() + " " + w["status"].asString().str() + " " +
                                       std::to_string(w["progress"].asUInt64()) + "/" +
                                       std::to_string(w["total_size"].asUInt64()));
        }
    PObject& connections = reply["connection_list"];
    if (connections.isArray())
        for (size_t i = 0; i < connections.asArray().size(); ++i)
            status.connections.push_back(std::to_string(connections[i]["connection_id"].asUInt64()) + " " +
                                         connections[i]["status"].asString().str());
    return true;
}

bool Client::StoredSyncId(uint64_t& id, std::string& error) const {
    return ReadStoredSyncId(event_db(), id, error);
}

std::string Client::SanitizerReports() const {
    std::string found;
    // Reads every start so far, 1 to starts_, so a finding from before a restart is still
    // reported.
    for (int i = 1; i <= starts_; ++i)
        found += FindSanitizerReports(ReadText(dir_ + "/start-" + std::to_string(i) + ".err"));
    return found;
}

std::string Client::LogTail(size_t lines) const {
    std::string text = ReadText(log_path());
    size_t at = text.size();
    // Counts back lines+1 newlines, because the last line ends with one. For "a\nb\nc\n" and 2
    // lines, it stops at the first newline and returns "b\nc\n". Text with fewer newlines than
    // that comes back whole, and lines = 0 returns "".
    for (size_t n = 0; n <= lines && at > 0; ++n) {
        size_t nl = text.rfind('\n', at - 1);
        if (nl == std::string::npos) return text;
        at = nl;
        if (n == lines) return text.substr(at + 1);
    }
    return text;
}

}  // namespace tidewell::e2e
