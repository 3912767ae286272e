// One sync client of an end-to-end test: a tidewell-daemon run by
// `tidewell-ctl start` (as a user runs it), with its own configuration,
// owner-only control and notice sockets, log and databases in a folder of
// its own, and one sync folder linked to a server view through
// `tidewell-ctl connection add` and `session add`.
//
// Everything goes through the programs a user has: tidewell-ctl for set-up,
// restarts and stops, the control socket for "get_status". A daemon killed
// or stopped comes back with `Start`, which puts its connection and session
// back from tidewell-ctl's saved setup.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/daemon_process.h"

namespace tidewell::e2e {

struct SessionStatus {
    uint64_t session_id = 0;
    uint64_t unfinished = 0;
    std::string status;  // "pause", "syncing", "uptodate"
    std::string state;   // the user's terms: "held", "syncing", "uptodate", ...
    std::string reason;  // "" when there is nothing to say
};

struct ClientStatus {
    std::vector<SessionStatus> sessions;
    std::vector<std::string> transfers;  // one "path status progress/total" per busy worker
    std::vector<std::string> connections;  // one "id status" each
};

class Client {
public:
    // `name` ("A", "B") names the folders under `base`: base/NAME (the
    // configuration and the daemon's files) and base/NAME-sync (the folder).
    Client(std::string name, const std::string& base);
    ~Client();  // kills what still runs
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Before Init: tidewell-ctl and the daemon run as `uid`/`gid` (a test
    // run by root lets file modes bind the daemon so), and the client's
    // folders belong to that user.
    void RunAs(uid_t uid, gid_t gid) {
        run_uid_ = uid;
        run_gid_ = gid;
    }
    // Before Init: lines ("key = value\n") added to the configuration that
    // tidewell-ctl init writes.
    void AddSettings(const std::string& lines) { extra_settings_ += lines; }
    // Writes the configuration (tidewell-ctl init) and the log levels.
    bool Init(std::string& error);
    // Starts the daemon through `tidewell-ctl start` and waits until it
    // answers; after a restart also until its session is back and resumed
    // when `expect_session` is set.
    bool Start(bool expect_session, std::string& error);
    // Links the daemon, sets up connection 1 to the server and session 1 for
    // the folder, and resumes it.
    bool Link(int server_port, const std::string& token, std::string& error);
    // `tidewell-ctl stop`, then waits for `start` to end with the daemon.
    bool Stop(std::string& error);
    // `tidewell-ctl session pause 1` or `session resume 1`.
    bool SetPaused(bool paused, std::string& error);
    // SIGKILL to the daemon (not to tidewell-ctl: that one sees its daemon
    // go and ends, as it does when a daemon crashes).
    void Kill();
    bool running() const { return daemon_pid_ > 0; }
    pid_t daemon_pid() const { return daemon_pid_; }

    bool Status(ClientStatus& status, std::string& error);
    // The stored sync id of session 1, read from its file event database.
    bool StoredSyncId(uint64_t& id, std::string& error) const;

    const std::string& name() const { return name_; }
    const std::string& folder() const { return folder_; }
    const std::string& config() const { return config_; }
    std::string session_dir() const { return config_ + ".sessions/1"; }
    std::string event_db() const { return session_dir() + "/db/event-db.sqlite"; }
    std::string log_path() const { return dir_ + "/tidewell-daemon.log"; }
    // Lines of the daemon's standard error (every run) that report a
    // sanitizer finding, or "".
    std::string SanitizerReports() const;
    // The last `lines` lines of the daemon's log.
    std::string LogTail(size_t lines) const;

private:
    // Waits (a minute at most, then SIGKILL) for tidewell-ctl to end, as it
    // does once its daemon has.
    void Reap();
    int Ctl(const std::vector<std::string>& args, std::string& out, std::string& err) const;

    std::string name_;
    std::string dir_;
    std::string folder_;
    std::string config_;
    std::string extra_settings_;
    std::string out_path_;
    std::string err_path_;
    testing::DaemonProcess ctl_;  // tidewell-ctl start, the daemon's parent
    pid_t daemon_pid_ = -1;
    int starts_ = 0;
    uid_t run_uid_ = static_cast<uid_t>(-1);
    gid_t run_gid_ = static_cast<gid_t>(-1);
};

// Runs tidewell-ctl with `args` to its end: its exit status, its output.
// With `uid` given it runs as that user and group.
int RunCtl(const std::vector<std::string>& args, std::string& out, std::string& err,
           uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));

// In a child between fork and exec: takes on `uid`/`gid` (no supplementary
// groups) unless uid is -1; false when the kernel refused.
bool BecomeUser(uid_t uid, gid_t gid);

// Finds sanitizer findings in a log: the report lines, or "".
std::string FindSanitizerReports(const std::string& text);

}  // namespace tidewell::e2e
