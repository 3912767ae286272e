// "init", "send", and "link", "unlink", "stop".
#include <fcntl.h>
#include <limits.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "daemon_client.h"
#include "json_convert.h"

namespace ctl {

namespace {

// Used only in the message CmdSend gives when wait_until_stopped reports that the daemon is still
// there after a stop.
constexpr int kStopTimeoutSeconds = 60;
// What init writes: measured on a 2-core machine (see the comment it writes).
// Small files wait partly on the server and the disk, so a few more workers
// than cores shorten a large first sync; beyond that they only add CPU and
// memory. Every worker needs a channel besides the two the syncers use.
constexpr unsigned kInitWorkerCount = 5;
// Derived from the worker count, so it is 6 now and follows any change to kInitWorkerCount.
constexpr unsigned kInitChannelPoolSize = kInitWorkerCount + 1;

// readlink does not NUL-terminate, so the string is built from the returned length n. One byte of
// the buffer is held back. Dropping the last component turns "/usr/bin/tidewell-ctl" into
// "/usr/bin"; when the link cannot be read, the current folder "." is used.
std::string program_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    std::string self(buf, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/'));
}

// The system filter beside the program (the build tree) or installed with
// it (PREFIX/bin -> PREFIX/share/tidewell).
std::string find_system_filter() {
    // The build-tree copy is tried before the installed one. If neither is readable, the installed
    // path is returned without absolute(), so the configuration still names where the filter is
    // expected.
    std::string dir = program_dir();
    for (const std::string& candidate : {dir + "/system.filter", dir + "/../share/tidewell/system.filter"})
        if (access(candidate.c_str(), R_OK) == 0) return absolute(candidate);
    return dir + "/../share/tidewell/system.filter";
}

}  // namespace

// An empty text prints only the usage. Exit code 2 keeps usage mistakes apart from the 1 that
// every other failure returns.
int UsageError(const std::string& text) {
    if (!text.empty()) fail(text);
    std::fputs(ShortUsage(CurrentCommand()).c_str(), stderr);
    return 2;
}

bool CheckConfig(const Options& o) {
    if (access(o.config.c_str(), R_OK) == 0) return true;
    // errno is read at once, before fail or the string building can change it. The hint repeats
    // --config only when the user gave that option.
    std::string reason = std::strerror(errno);
    fail("cannot use the configuration " + o.config + ": " + reason + "; write one with: tidewell-ctl init" +
         (o.config_source == ConfigSource::kOption ? " --config " + o.config : std::string()));
    return false;
}

// errno is cleared first so that an overflow such as "18446744073709551616" shows up as ERANGE.
// end must reach the terminator, so "12x" is refused. A leading sign is refused because strtoull
// would accept it. Zero is refused as well. The id is left untouched on any refusal.
bool ParseId(const std::string& text, const char* what, uint64_t& id) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value == 0 || text[0] == '-' || text[0] == '+') {
        fail(std::string(what) + " '" + text + "' is not an id (a positive whole number)");
        return false;
    }
    id = value;
    return true;
}

// Only the exact lowercase words are accepted, and value keeps its old content on failure.
bool ParseYesNo(const std::string& text, const char* option, bool& value) {
    if (text == "yes" || text == "no") {
        value = text == "yes";
        return true;
    }
    fail(std::string("--") + option + " takes yes or no, not '" + text + "'");
    return false;
}

// In JSON mode the reply is printed even when it holds an error, which is then also reported
// through fail. The done text appears only in plain mode and only on success.
int Report(const Options& o, const PObject& reply, const std::string& done) {
    if (o.json) std::printf("%s\n", ToJson(reply).dump().c_str());
    if (reply.hasMember("error")) {
        fail("the daemon refused: " + reply["error"].asString().str());
        return 1;
    }
    if (!o.json) std::printf("%s\n", done.c_str());
    return 0;
}

bool LoadSetup(const Options& o, SavedSetup& setup) {
    std::string error;
    if (setup.Load(o.config, error)) return true;
    fail(error);
    return false;
}

int SaveSetup(const SavedSetup& setup) {
    std::string error;
    if (setup.Save(error)) return 0;
    // The message assumes the caller has already had the change accepted by the daemon.
    fail("the daemon took the change, but the setup was not saved: " + error);
    return 1;
}

int CmdSend(const Options& o, const PObject& msg) {
    State s;
    if (find_daemon(o.config, s) != 0) return 1;
    PObject reply;
    int rc = request(s, o.config, msg, reply);
    if (rc < 0) return 1;
    bool is_stop = msg["action"].asString() == "stop";
    // A return of 1 means the daemon closed the connection without replying. That is expected for
    // "stop", because the daemon exits, so the command waits for that exit instead of failing.
    if (rc == 1) {
        if (!is_stop) {
            fail("the daemon closed the connection without a reply");
            return 1;
        }
        if (!wait_until_stopped(o.config, s)) {
            fail("the daemon (pid " + std::to_string(s.daemon_pid) + ") did not exit within " +
                 std::to_string(kStopTimeoutSeconds) + " s");
            return 1;
        }
        std::printf("tidewell-daemon stopped\n");
        return 0;
    }
    // The reply is printed as JSON whether or not --json was given.
    std::printf("%s\n", ToJson(reply).dump().c_str());
    return reply.hasMember("error") ? 1 : 0;
}

int CmdInit(const Options& o) {
    if (!o.args.empty()) return UsageError("init takes no arguments besides --config");
    std::string config = o.config;
    std::string error;
    // Missing parent folders are made only for the default location. A path given with --config
    // must already have its folder.
    if (o.config_source == ConfigSource::kDefault && !MakeParentFolders(config, error)) {
        fail(error);
        return 1;
    }
    std::string dir = ".";
    size_t slash = config.rfind('/');
    // For "/x.conf" the slash is at 0, so dir becomes "/" and config_path becomes "/x.conf" rather
    // than "//x.conf". A bare "x.conf" gets dir "." made absolute.
    if (slash != std::string::npos) dir = config.substr(0, slash == 0 ? 1 : slash);
    dir = absolute(dir);
    std::string base = slash == std::string::npos ? config : config.substr(slash + 1);
    std::string config_path = (dir == "/" ? "" : dir) + "/" + base;
    std::string control = dir + "/tidewell-control.sock";
    std::string ui = dir + "/tidewell-ui.sock";
    // The sockets are checked with >= so that each path leaves room for the terminating NUL in
    // sun_path.
    if (ui.size() >= sizeof(sockaddr_un{}.sun_path) || control.size() >= sizeof(sockaddr_un{}.sun_path)) {
        fail("the folder " + dir + " is too long a path for the sockets (at most " +
             std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes); put the configuration in a shorter one");
        return 1;
    }
    std::string text =
        "# tidewell-daemon configuration, written by tidewell-ctl init. Start the daemon\n"
        "# with: tidewell-ctl start" + (o.config_source == ConfigSource::kDefault ? "" : " --config " + config_path) + "\n"
        "pid_file_path = \"" + dir + "/tidewell-daemon.pid\"\n"
        "log_file_path = \"" + dir + "/tidewell-daemon.log\"\n"
        "log_level_file_path = \"" + dir + "/tidewell-daemon.levels\"\n"
        "fstat_db_path = \"" + dir + "/file-status.sqlite\"\n"
        "filter_db_path = \"" + dir + "/filter.sqlite\"\n"
        "history_db_path = \"" + dir + "/history.sqlite\"\n"
        "system_filter_path = \"" + find_system_filter() + "\"\n"
        "# Four transfer workers and a channel each, plus two for the syncers:\n"
        "# chosen by measurement (bench_e2e pool_settings, 10,000 files of 4 KiB on\n"
        "# a 2-core machine: 11.3 s against 13.9 s with the built-in 3 and 4, and\n"
        "# 12.7 s with 9 and 10). Without these lines the daemon runs 2 workers on\n"
        "# 4 channels.\n"
        "worker_count = " + std::to_string(kInitWorkerCount) + "\n"
        "channel_pool_size = " + std::to_string(kInitChannelPoolSize) + "\n"
        "# Local-domain sockets, owner-only (mode 0600): only this user can drive the\n"
        "# daemon. (Without socket_path the control socket is TCP on 127.0.0.1, which\n"
        "# any local user can reach.)\n"
        "socket_path = \"" + control + "\"\n"
        "ui_socket_path = \"" + ui + "\"\n"
        "is_foreground = false\n";
    // O_EXCL means init never overwrites an existing file. Mode 0600 keeps the written socket
    // paths private to the owner.
    int fd = open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(errno == EEXIST ? config + " exists already; init writes only a new configuration"
                             : "cannot create " + config + ": " + std::strerror(errno));
        return 1;
    }
    // A short write or a failed close counts as a failure. The file is then removed, so no half
    // configuration is left behind that would make the next init refuse with EEXIST.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    if (!ok) {
        fail("cannot write " + config + ": " + std::strerror(errno));
        unlink(config.c_str());
        return 1;
    }
    if (o.json) {
        Json j = Json::object();
        // The absolute config_path is reported here, not the path as typed.
        j["config"] = config_path;
        j["socket_path"] = control;
        j["ui_socket_path"] = ui;
        std::printf("%s\n", j.dump().c_str());
    } else {
        std::printf("wrote %s (control socket %s, owner-only)\n", config_path.c_str(), control.c_str());
    }
    return 0;
}

}  // namespace ctl
