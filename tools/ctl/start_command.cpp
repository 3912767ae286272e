// "start": listens where the daemon sends its notices, starts the daemon,
// waits until it listens, records where (FILE.state), puts back the
// connections and sessions that were set up (linking the daemon first), and
// prints one line per notice until the daemon exits.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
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
#include "net/channel.h"
#include "notice_text.h"
#include "session/ipc_listener.h"
#include "session/ipc_sender.h"
#include "session_folders.h"
#include "setup_requests.h"
#include "setup_state.h"
#include "stream/pstream.h"

namespace ctl {

namespace {

// The readiness loop waits about 250 ms per round, so 30 seconds allows 30 * 4 = 120 rounds.
constexpr int kStartTimeoutSeconds = 30;

// A self-pipe: on_signal writes a byte to the write end, and accept_within and drain_signals watch
// the read end. Both ends stay -1 until pipe2 in CmdStart creates them non-blocking, so a write to
// a full pipe cannot block the handler.
int g_signal_pipe[2] = {-1, -1};

// Only write() is called here. If the pipe is already full, a byte is already pending, so the
// result can be ignored.
void on_signal(int) {
    char byte = 1;
    ssize_t ignored = write(g_signal_pipe[1], &byte, 1);
    (void)ignored;
}

// Looks for the daemon in the directory of this program's own executable. Example:
// /usr/local/bin/tidewell-ctl leads to /usr/local/bin/tidewell-daemon. If /proc/self/exe cannot be
// read, the bare name is returned.
std::string default_daemon_program() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "tidewell-daemon";
    std::string self(buf, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + "tidewell-daemon";
}

// Flushes after every line so that a reader on a pipe sees each notice as soon as it arrives.
void print_line(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Where the daemon's notifications arrive: a TCP port or a socket file.
struct UiListener {
    // A value of -1 means nothing was opened, and the destructor then does nothing.
    int fd = -1;
    // Stays empty in TCP mode, so no file is unlinked.
    std::string path;
    // The socket file as bound: removed at the end only while it is still
    // this one, not another UI's that took the path over meanwhile.
    dev_t dev = 0;
    ino_t ino = 0;

    // Compares the device and inode recorded at bind time with the file now at the path, so a
    // socket that another UI re-created there is left in place.
    ~UiListener() {
        if (fd < 0) return;
        close(fd);
        struct stat st;
        if (!path.empty() && lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            unlink(path.c_str());
    }
    // Waits up to `ms` for a connection (or a signal); the accepted socket
    // or -1.
    int accept_within(int ms) {
        // Also watches the signal pipe so that a signal ends the wait early. The pipe byte is left
        // unread so that drain_signals can still see it.
        pollfd fds[2] = {{fd, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, ms) <= 0 || !(fds[0].revents & POLLIN)) return -1;
        // SOCK_CLOEXEC keeps the accepted socket from being inherited by any later exec.
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Reads one value from an accepted connection; false when none arrives.
bool read_one(int fd, PObject& msg) {
    Channel c;
    // When Open fails, the descriptor is closed here, so the caller never has to close it.
    if (c.Open(fd, true) < 0) {
        close(fd);
        return false;
    }
    // Bounds the wait on a peer that connects but sends nothing.
    c.SetTimeout(5);
    PStream stream;
    return stream.Recv(c, msg) == 0;
}

// One line of what the restore did.
void restore_line(const Options& o, const char* kind, uint64_t id, const std::string& what, const PObject& reply) {
    // An empty error means the step succeeded.
    std::string error = reply.hasMember("error") ? reply["error"].asString().str() : "";
    if (o.json) {
        Json j = Json::object();
        j["restored"] = Json::object();
        j["restored"]["kind"] = kind;
        // Id 0 marks the daemon itself, which has no id to print. Text form example: kind
        // "connection", id 2, what "h:443 added" and error "x" give "connection 2: h:443 added
        // failed: x".
        if (id != 0) j["restored"]["id"] = id;
        j["restored"]["what"] = what;
        if (!error.empty()) j["restored"]["error"] = error;
        print_line(j.dump());
        return;
    }
    std::string head = std::string(kind) + (id != 0 ? " " + std::to_string(id) : "");
    print_line(error.empty() ? head + ": " + what : head + ": " + what + " failed: " + error);
}

// Puts the setup back into the daemon just started: link, every
// connection, every session (resumed unless it was paused).
void restore_setup(const Options& o, const State& s) {
    SavedSetup setup;
    std::string error;
    // If the saved setup cannot be loaded, the daemon keeps running with nothing restored.
    if (!setup.Load(o.config, error)) {
        print_line("tidewell-ctl: the setup is not restored: " + error);
        return;
    }
    // With nothing saved, not even the link request is sent.
    if (setup.connections.empty() && setup.sessions.empty()) return;
    // A failed request that carries no error of its own gets one here, so restore_line and the
    // checks below treat it as a failure.
    auto send = [&](const PObject& msg, PObject& reply) {
        int rc = request(s, o.config, msg, reply);
        if (rc != 0 && !reply.hasMember("error")) reply["error"] = "no reply from the daemon";
    };
    PObject link;
    link["action"] = "link";
    PObject reply;
    send(link, reply);
    restore_line(o, "daemon", 0, "linked", reply);
    // Any link error other than "Already linked" ends the restore before any connection or session
    // is sent.
    if (reply.hasMember("error") && reply["error"].asString() != "Already linked") return;
    for (const ConnectionSetup& c : setup.connections) {
        PObject r;
        send(ConnectionRequest(c, "link_connection"), r);
        restore_line(o, "connection", c.id, c.server + ":" + std::to_string(c.port) + " added", r);
    }
    for (const SessionSetup& session : setup.sessions) {
        PObject r;
        std::string prepare_error;
        // The config directory is prepared first. If that fails, the failure becomes the reply's
        // error and no request is sent.
        if (!PrepareConfigDir(session.config_dir, prepare_error)) r["error"] = ustring(prepare_error);
        else
            send(AddSessionRequest(session), r);
        restore_line(o, "session", session.id, session.folder + " added", r);
        // Only sessions that were added without an error and were not saved as paused are resumed.
        if (r.hasMember("error") || session.paused) continue;
        PObject resumed;
        send(PauseRequest(session.id, false), resumed);
        restore_line(o, "session", session.id, "resumed", resumed);
    }
}

}  // namespace

int CmdStart(const Options& o) {
    Settings& settings = Settings::getInstance();
    // The UI port or socket and the control socket all come from these settings, so nothing can
    // start without them.
    if (settings.loadConfigSettings(ustring(o.config)) != 0) {
        fail("cannot use the configuration " + o.config + " (missing, unreadable, or holding an invalid line)");
        return 1;
    }
    std::string spath = state_path(o.config);
    State old;
    // A result of 1 means a state file was read. If its daemon is dead, the stale file is removed
    // and the start goes on.
    if (read_state(spath, old) == 1) {
        if (process_alive(old.daemon_pid)) {
            fail("a daemon is already running for " + o.config + " (pid " + std::to_string(old.daemon_pid) +
                 "); stop it with: tidewell-ctl stop --config " + o.config);
            return 1;
        }
        unlink(spath.c_str());
    }

    std::string ui_socket = settings.getUISocketPath().str();
    std::string control_socket = settings.getSocketPath().str();
    int ui_port = settings.getUIPort();

    // The listener exists before the fork. In TCP mode the daemon's port hand-back arrives on it,
    // and it must already be listening when that is sent.
    UiListener ui;
    if (ui_socket.empty()) {
        ui.fd = IPCListener::OpenSocket(ui_port);
        if (ui.fd < 0) {
            fail("cannot listen on 127.0.0.1:" + std::to_string(ui_port) +
                 " (ui_port); is another UI or program using that port?");
            return 1;
        }
    } else {
        ui.fd = IPCListener::OpenDomainSocket(ui_socket);
        if (ui.fd < 0) {
            fail("cannot listen on the UI socket " + ui_socket +
                 " (a file that is not a socket, a live socket, or a path too long)");
            return 1;
        }
        ui.path = ui_socket;
        // The socket's identity is recorded right after binding, for the destructor's check.
        struct stat st;
        if (lstat(ui_socket.c_str(), &st) == 0) {
            ui.dev = st.st_dev;
            ui.ino = st.st_ino;
        }
    }

    // The pipe is created before the handlers are installed, so on_signal never writes to -1.
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail(std::string("pipe: ") + std::strerror(errno));
        return 1;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, a write to a closed socket or to a gone stdout reader returns an error
    // instead of killing this process.
    signal(SIGPIPE, SIG_IGN);

    // Readiness is judged by a successful connection to this socket, so a listener that is already
    // there would be taken for the new daemon.
    if (!control_socket.empty()) {
        // Readiness is seen by connecting there: nobody else may answer.
        State other;
        other.socket_path = control_socket;
        std::string error;
        int fd = connect_daemon(other, error);
        if (fd >= 0) {
            close(fd);
            fail("another process already listens on the control socket " + control_socket);
            return 1;
        }
    }

    std::string program = o.has("daemon") ? o.value("daemon") : default_daemon_program();
    pid_t child = fork();
    if (child < 0) {
        fail(std::string("fork: ") + std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        // The daemon's own output goes to standard error, so that standard
        // output carries the notification lines only.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        execl(program.c_str(), program.c_str(), o.config.c_str(), static_cast<char*>(nullptr));
        std::fprintf(stderr, "tidewell-ctl: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
        // _exit avoids flushing stdio buffers copied from the parent. The parent reports status
        // 127 as an exit before the daemon was ready.
        _exit(127);
    }

    State s;
    s.daemon_pid = child;
    // ctl_pid lets the end of this run remove the state file only if that file is still its own.
    s.ctl_pid = getpid();
    s.socket_path = control_socket;
    int status = 0;
    bool exited = false;
    bool stop_sent = false;

    // Reaps the child at most once and keeps its status. `exited` stays true, so the pid is not
    // waited on again.
    auto check_child = [&]() {
        if (!exited && waitpid(child, &status, WNOHANG) == child) exited = true;
        return exited;
    };
    // Reads until the non-blocking pipe is empty. It returns true if any signal arrived since the
    // last call.
    auto drain_signals = [&]() {
        char buf[16];
        bool any = false;
        while (read(g_signal_pipe[0], buf, sizeof(buf)) > 0) any = true;
        return any;
    };

    // Wait until the daemon listens: its port hand-back in TCP mode, its
    // socket accepting connections in domain-socket mode.
    bool ready = false;
    // Each round takes about 250 ms, through either usleep or accept_within. The loop stops when
    // the daemon is ready, when the child has exited, or after 120 rounds.
    for (int i = 0; i < kStartTimeoutSeconds * 4 && !ready && !check_child(); ++i) {
        // A signal during startup sends SIGTERM, and the loop then runs on until check_child sees
        // the exit.
        if (drain_signals()) {
            kill(child, SIGTERM);
            continue;
        }
        if (!control_socket.empty()) {
            std::string error;
            int fd = connect_daemon(s, error);
            if (fd >= 0) {
                // An empty request: the daemon answers it with {"ack": "ok"}.
                IPCSender probe;
                PObject empty_request;
                empty_request.asMap();
                PObject reply;
                // The daemon counts as ready only once the empty request has been sent and
                // answered.
                ready = probe.assign(fd) == 0 && probe.send(empty_request, true, reply) == 0;
            }
            if (!ready) usleep(250 * 1000);
            continue;
        }
        // In TCP mode, a message without an integer "daemon_port" is dropped, and the wait goes
        // on.
        int fd = ui.accept_within(250);
        PObject msg;
        if (fd >= 0 && read_one(fd, msg) && msg["daemon_port"].isInteger()) {
            s.daemon_port = static_cast<int>(msg["daemon_port"].asUInt64());
            ready = true;
        }
    }
    // Exit codes follow the shell convention: a daemon killed by SIGTERM (15) is reported as 128 +
    // 15 = 143.
    if (!ready) {
        if (!exited) {
            fail("the daemon did not become ready within " + std::to_string(kStartTimeoutSeconds) + " s; stopping it");
            kill(child, SIGTERM);
            waitpid(child, &status, 0);
        } else {
            fail("tidewell-daemon exited (status " +
                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                 ") before it was ready; its log is " + settings.getLogFilePath().str());
        }
        return 1;
    }
    // Without the state file, other commands cannot find this daemon, so it is stopped instead of
    // being left unreachable.
    if (!write_state(spath, s)) {
        fail("cannot write the state file " + spath + ": " + std::strerror(errno));
        kill(child, SIGTERM);
        waitpid(child, &status, 0);
        return 1;
    }

    std::string where = control_socket.empty() ? "127.0.0.1:" + std::to_string(s.daemon_port) : control_socket;
    if (o.json) {
        Json j = Json::object();
        j["started"] = Json::object();
        j["started"]["daemon_pid"] = s.daemon_pid;
        if (control_socket.empty())
            j["started"]["daemon_port"] = s.daemon_port;
        else
            j["started"]["socket_path"] = control_socket;
        print_line(j.dump());
    } else {
        print_line("tidewell-daemon started (pid " + std::to_string(child) + "), control socket " + where);
    }
    // The restore runs only after the state is written, because its requests reach the daemon
    // through `s`.
    restore_setup(o, s);

    while (!check_child()) {
        // `stop_sent` lets only the first signal send a stop, and later signals are just drained.
        // If connecting or sending fails, SIGTERM is used instead.
        if (drain_signals() && !stop_sent) {
            // The same orderly stop as "tidewell-ctl stop".
            stop_sent = true;
            PObject stop;
            stop["action"] = "stop";
            PObject reply;
            std::string error;
            int fd = connect_daemon(s, error);
            IPCSender sender;
            if (fd < 0 || sender.assign(fd) < 0 || sender.send(stop) < 0) kill(child, SIGTERM);
        }
        // Each notice arrives on its own connection, and a connection that yields no value is
        // skipped.
        int fd = ui.accept_within(250);
        PObject notice;
        if (fd < 0 || !read_one(fd, notice)) continue;
        print_line(o.json ? ctl::ToJson(notice, true).dump() : ctl::NoticeText(notice));
    }

    State current;
    // The file is removed only if it still names this process; another start may have replaced it
    // meanwhile.
    if (read_state(spath, current) == 1 && current.ctl_pid == s.ctl_pid) unlink(spath.c_str());
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (o.json) {
        Json j = Json::object();
        j["exited"] = Json::object();
        j["exited"]["daemon_pid"] = s.daemon_pid;
        j["exited"]["status"] = code;
        print_line(j.dump());
    } else {
        print_line("tidewell-daemon exited (status " + std::to_string(code) + ")");
    }
    // Any non-zero daemon status, including death by a signal, becomes exit code 1.
    return code == 0 ? 0 : 1;
}


}  // namespace ctl
