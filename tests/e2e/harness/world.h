// The end-to-end world: one tidewell-server and two clients (A and B), each
// a daemon with its own configuration, sockets and sync folder, both linked
// to view 1 of the server, in one temporary folder.
//
// After changes, WaitQuiet waits until the world has settled: no pending
// events on either daemon (get_status), no transfer in flight, both
// sessions' stored sync ids equal to the server's last sync id (so each has
// pulled and carried out everything up to the latest change, its own
// uploads included), and the same picture — sync ids, statuses and both
// folders' paths, sizes and times — over two polls a second apart. Then
// Check runs the checks of checks.h on everything.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "ledger.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "tree.h"

namespace tidewell::e2e {

class World {
public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The server, both daemons, their connections and sessions.
    bool Start(std::string& error);
    // Before Start: the server's own log lines down to `level` (7: each
    // request with the bytes it moved).
    void SetServerLogLevel(int level);
    // Before Start: the server withholds a protocol extension (--withhold),
    // at every start, so the daemons speak the plain protocol with it.
    void WithholdServerFeature(const std::string& name) { withheld_.push_back(name); }
    // Before Start: both daemons (and their tidewell-ctl) run as this user;
    // the world's folder is opened to it. The server stays as it is.
    void RunDaemonsAs(uid_t uid, gid_t gid);

    Client& a() { return *clients_[0]; }
    Client& b() { return *clients_[1]; }
    Client& client(size_t i) { return *clients_[i]; }
    static constexpr size_t kClients = 2;

    // The server: killed with SIGKILL, started again on its port.
    void KillServer();
    bool RestartServer(std::string& error);
    bool server_running() { return server_.running(); }
    int server_port() const { return port_; }
    pid_t server_pid() const { return server_.pid(); }
    const std::string& server_root() const { return server_root_; }
    // Replaces the server's fault rules (one a line; "" clears them).
    void SetFaults(const std::string& rules);
    // The server's live tree of the view.
    bool ServerTree(Tree& tree, std::string& error);

    // Waits until the world is quiet (see above) or `bound` has passed
    // (scaled for slow builds); false with `why` and a picture of both
    // daemons.
    bool WaitQuiet(std::chrono::seconds bound, std::string& why);
    // Waits (bounded) until client `side` alone is quiet: its session up to
    // date with nothing pending or moving, and its stored sync id the
    // server's last, over two polls. The other side may be paused.
    bool WaitSideQuiet(size_t side, std::chrono::seconds bound, std::string& why);

    // The checks, on a quiet world; the problems, one a line ("" when all
    // hold).
    std::string Check(const Ledger& ledger);

    // Stops both daemons and the server in order and says what went wrong
    // on the way (exit failures, sanitizer findings in any process's
    // output); "" when nothing did.
    std::string Shutdown();

    // What a failure message shows: both statuses and the last log lines.
    std::string Picture();

    const std::string& base() const { return base_; }
    // Names that never synchronise, by the system filter (a check leaves
    // them out); schedules make such names with kFilteredSuffix.
    static bool Filtered(const std::string& path);
    static constexpr const char* kFilteredSuffix = ".tmp";

private:
    std::vector<std::string> ServerArgs() const;

    std::vector<std::string> withheld_;
    struct Snapshot;
    bool Take(Snapshot& s, std::string& why);

    testing::TempDir dir_;
    std::string base_;
    std::string server_root_;
    testing::ServerProcess server_;
    int port_ = 0;
    std::string token_ = "e2e-session-token";
    std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace tidewell::e2e
