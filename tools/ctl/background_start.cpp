// "start --background": the same start, detached. The supervising
// tidewell-ctl (which starts the daemon, puts the setup back and takes the
// notices) runs in a process of its own session, its output appended to the
// daemon's log; the command itself returns once the daemon answers on its
// control socket, or tells why it did not come up.
//
// The processes: this one forks a child that starts a new session and forks
// the supervisor, then exits at once (so that the supervisor is no session
// leader and never gets a controlling terminal again). The supervisor writes
// its pid into a pipe whose write end it keeps, close-on-exec, for its life:
// the pipe's end of file says that it exited, whatever the reason.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/settings.h"
#include "commands.h"
#include "daemon_client.h"
#include "json_convert.h"
#include "session/ipc_sender.h"

namespace ctl {

namespace {

// The supervisor gives up on a daemon that is not ready after 30 s; this
// waits a little longer so that its reason is in the log when told.
constexpr int kReadyTimeoutSeconds = 35;

// Where the supervisor's output goes: the daemon's log, or beside the
// configuration when the daemon logs elsewhere.
std::string output_path(const std::string& config) {
    std::string log = Settings::getInstance().getLogFilePath().str();
    return log.empty() ? absolute(config) + ".log" : log;
}

// The daemon recorded in `spath` by the supervisor `ctl_pid` answers a
// request on its control socket.
bool answers(const std::string& spath, long ctl_pid, State& s) {
    if (read_state(spath, s) != 1 || s.ctl_pid != ctl_pid) return false;
    std::string error;
    int fd = connect_daemon(s, error);
    if (fd < 0) return false;
    // An empty request: the daemon answers it with {"ack": "ok"}.
    IPCSender sender;
    PObject empty_request;
    empty_request.asMap();
    PObject reply;
    return sender.assign(fd) == 0 && sender.send(empty_request, true, reply) == 0;
}

// The error lines the supervisor wrote to `path` from `offset` on, which
// say why the daemon did not come up.
std::string reasons_since(const std::string& path, off_t offset) {
    std::string text;
    if (read_file(path, text) != 1 || static_cast<off_t>(text.size()) < offset) return "";
    std::string reasons;
    size_t pos = static_cast<size_t>(offset);
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (line.rfind("tidewell-ctl: ", 0) == 0) reasons += (reasons.empty() ? "" : "; ") + line.substr(14);
        pos = end + 1;
    }
    return reasons;
}

// In the supervisor: the descriptors set up, then the start run to its end.
[[noreturn]] void run_supervisor(const Options& o, int log_fd, int ready_fd) {
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    close(log_fd);
    long pid = getpid();
    if (write(ready_fd, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) _exit(1);
    // ready_fd stays open (close-on-exec, so the daemon does not hold it)
    // until this process exits.
    std::fflush(nullptr);
    int code = CmdStart(o);
    std::fflush(nullptr);
    _exit(code);
}

}  // namespace

int CmdStartInBackground(const Options& o) {
    Settings& settings = Settings::getInstance();
    if (settings.loadConfigSettings(ustring(o.config)) != 0) {
        fail("cannot use the configuration " + o.config + " (missing, unreadable, or holding an invalid line)");
        return 1;
    }
    // Told here, where the user sees it, rather than in the log.
    const std::string spath = state_path(o.config);
    State old;
    if (read_state(spath, old) == 1 && process_alive(old.daemon_pid)) {
        fail("a daemon is already running for " + o.config + " (pid " + std::to_string(old.daemon_pid) +
             "); stop it with: tidewell-ctl stop --config " + o.config);
        return 1;
    }
    const std::string log = output_path(o.config);
    int log_fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log_fd < 0) {
        fail("cannot open the log " + log + ": " + std::strerror(errno));
        return 1;
    }
    struct stat st;
    off_t log_start = fstat(log_fd, &st) == 0 ? st.st_size : 0;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        fail(std::string("pipe: ") + std::strerror(errno));
        close(log_fd);
        return 1;
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        fail(std::string("fork: ") + std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        close(ready[0]);
        setsid();
        pid_t supervisor = fork();
        if (supervisor == 0) run_supervisor(o, log_fd, ready[1]);
        _exit(supervisor < 0 ? 1 : 0);
    }
    close(ready[1]);
    close(log_fd);
    int child_status = 0;
    waitpid(child, &child_status, 0);

    long supervisor = 0;
    bool got_pid = read(ready[0], &supervisor, sizeof supervisor) == static_cast<ssize_t>(sizeof supervisor);
    State s;
    bool up = false;
    bool exited = !got_pid;
    for (int i = 0; i < kReadyTimeoutSeconds * 10 && !up && !exited; ++i) {
        up = answers(spath, supervisor, s);
        if (up) break;
        pollfd p = {ready[0], POLLIN, 0};
        char byte;
        // Readable with nothing to read: the supervisor has exited.
        if (poll(&p, 1, 100) > 0 && read(ready[0], &byte, 1) <= 0) exited = true;
    }
    close(ready[0]);
    if (!up) {
        std::string reasons = reasons_since(log, log_start);
        if (!exited) {
            // Neither up nor gone: the supervisor stops its daemon on SIGTERM.
            kill(static_cast<pid_t>(supervisor), SIGTERM);
            fail("the daemon did not answer within " + std::to_string(kReadyTimeoutSeconds) + " s; stopping it" +
                 (reasons.empty() ? "" : ": " + reasons) + " (see " + log + ")");
        } else {
            fail("the daemon did not come up: " + (reasons.empty() ? std::string("no reason given") : reasons) +
                 (reasons.find(log) == std::string::npos ? " (see " + log + ")" : ""));
        }
        return 1;
    }

    const std::string where = s.socket_path.empty() ? "127.0.0.1:" + std::to_string(s.daemon_port) : s.socket_path;
    if (o.json) {
        Json j = Json::object();
        j["started"] = Json::object();
        j["started"]["daemon_pid"] = s.daemon_pid;
        j["started"]["ctl_pid"] = s.ctl_pid;
        if (s.socket_path.empty())
            j["started"]["daemon_port"] = s.daemon_port;
        else
            j["started"]["socket_path"] = s.socket_path;
        j["started"]["log"] = log;
        std::printf("%s\n", j.dump().c_str());
    } else {
        const std::string stop =
            "tidewell-ctl stop" + (o.config_source == ConfigSource::kOption ? " --config " + o.config : std::string());
        std::printf("tidewell-daemon started in the background (pid %ld), control socket %s; notices go to %s; "
                    "stop it with: %s\n",
                    s.daemon_pid, where.c_str(), log.c_str(), stop.c_str());
    }
    return 0;
}

}  // namespace ctl
