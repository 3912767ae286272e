/*
 * Runs the end-to-end world: it builds the server and two clients in one temporary folder, starts
 * them, and can kill the server and start it again with the same arguments on the same port. Take
 * gathers a Snapshot of the server's last sync id and each daemon's status, stored sync id and
 * folder fingerprint. WaitQuiet accepts the world once two such snapshots a second apart are both
 * quiet and equal. Check then merges the problems from the checks of checks.h, and Picture and
 * Join turn state and problem lists into failure text.
 */
#include "world.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "checks.h"
#include "world_paths.h"

namespace tidewell::e2e {

namespace {

// At most `limit` lines, each ended by a newline, then a count of the rest; e.g. 75 lines give 60
// lines plus "... and 15 more". An empty list gives "", which Check returns to mean that every
// check held.
std::string Join(const std::vector<std::string>& lines, size_t limit = 60) {
    std::string text;
    for (size_t i = 0; i < lines.size() && i < limit; ++i) text += lines[i] + "\n";
    if (lines.size() > limit) text += "... and " + std::to_string(lines.size() - limit) + " more\n";
    return text;
}

}  // namespace

// One poll of the whole world; `stored`, `states` and `fingerprints` hold one entry per client, in
// the order of clients_.
struct World::Snapshot {
    uint64_t server_id = 0;
    std::vector<uint64_t> stored;
    std::vector<std::string> states;
    std::vector<std::string> fingerprints;
    bool quiet = false;
    std::string why;

    // `quiet` and `why` are left out, so equality compares only what was observed and not the
    // explanation text.
    bool operator==(const Snapshot& o) const {
        return server_id == o.server_id && stored == o.stored && states == o.states && fingerprints == o.fingerprints;
    }
};

// The members are built in their declared order, so dir_ exists before base_ reads its path.
// Clients are pushed A then B, so clients_[0] is what a() returns.
World::World() : base_(dir_.path().string()), server_root_(base_ + "/server"), server_(ServerProgram(), server_root_) {
    for (const char* name : {"A", "B"}) clients_.push_back(std::make_unique<Client>(name, base_));
}

World::~World() {
    // TIDEWELL_E2E_KEEP=1 keeps the world's folder for a look afterwards.
    const char* keep = std::getenv("TIDEWELL_E2E_KEEP");
    // Unset, empty or "0" leaves the folder alone; any other value renames it.
    if (!keep || !*keep || std::string(keep) == "0") return;
    // The clients go first, before the folder they live in is moved to "<base>-kept".
    clients_.clear();
    std::string kept = base_ + "-kept";
    if (std::rename(base_.c_str(), kept.c_str()) == 0) std::fprintf(stderr, "world kept in %s\n", kept.c_str());
}

// A plain suffix match: "/x/a.tmp" and ".tmp" match, "/x/a.tmpx" does not.
bool World::Filtered(const std::string& path) {
    size_t n = std::char_traits<char>::length(kFilteredSuffix);
    return path.size() >= n && path.compare(path.size() - n, n, kFilteredSuffix) == 0;
}

// The server starts first, because its port is what each client links to. The clients are set up
// one at a time, and the first failure stops the loop with the client's name put in front of the
// error; the server and any earlier clients are left running.
bool World::Start(std::string& error) {
    if (!server_.Start(ServerArgs())) {
        error = "tidewell-server did not start: " + server_.log();
        return false;
    }
    port_ = server_.port();
    for (auto& c : clients_) {
        if (!c->Init(error) || !c->Start(false, error) || !c->Link(port_, token_, error)) {
            error = c->name() + ": " + error;
            return false;
        }
    }
    return true;
}

void World::RunDaemonsAs(uid_t uid, gid_t gid) {
    // mkdtemp made it owner-only; the daemons must reach their folders in it.
    chmod(base_.c_str(), 0755);
    for (auto& c : clients_) c->RunAs(uid, gid);
}

void World::SetServerLogLevel(int level) {
    std::filesystem::create_directories(server_root_);
    // Creates the server root if needed, because this runs before Start; the level applies from
    // the next server start.
    std::ofstream(server_root_ + "/log-levels") << "server=" << level << "\n";
}

std::vector<std::string> World::ServerArgs() const {
    // No flushes: a killed server must still lose nothing it answered, but
    // power loss is not what these tests are about.
    std::vector<std::string> args = {"--token", token_, "--no-fsync"};
    // Each withheld name becomes its own "--withhold NAME" pair. RestartServer builds the same
    // list again, so a restart keeps the withholding.
    for (const std::string& name : withheld_) {
        args.push_back("--withhold");
        args.push_back(name);
    }
    return args;
}

void World::KillServer() { server_.Kill(); }

bool World::RestartServer(std::string& error) {
    // The port was the server's a moment ago; a client connecting meanwhile
    // holds no listening socket on it, so binding it again works at once.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // 50 attempts 100 ms apart give the port about 5 s to become free.
        if (server_.Start(ServerArgs(), port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error = "tidewell-server did not start again on port " + std::to_string(port_) + ": " + server_.log();
    return false;
}

void World::SetFaults(const std::string& rules) {
    // Written aside and renamed, so that the server never reads half a file.
    std::string path = server_root_ + "/faults";
    {
        std::ofstream out(path + ".new", std::ios::trunc);
        out << rules;
    }
    // The rename replaces the old file in one step, so the server sees either the old rules or the
    // new ones.
    std::rename((path + ".new").c_str(), path.c_str());
}

bool World::ServerTree(Tree& tree, std::string& error) {
    int status = 0;
    std::string out =
        testing::ServerProcess::RunTool(ServerProgram(), {"ls", "--root", server_root_, "--view", "1"}, status);
    // Only view 1 is listed. A non-zero exit or any unparsable line fails the call, and `tree` may
    // already have been assigned when problems are found.
    if (status != 0) {
        error = "tidewell-server ls failed (" + std::to_string(status) + ")";
        return false;
    }
    std::vector<std::string> problems;
    tree = ParseServerListing(out, problems);
    if (!problems.empty()) {
        error = Join(problems);
        return false;
    }
    return true;
}

// Returns false only when a value cannot be read at all. Otherwise `s.quiet` says whether every
// client is settled and caught up, and `s.why` collects one line for each reason it is not.
bool World::Take(Snapshot& s, std::string& why) {
    s = Snapshot{};
    std::string error;
    if (!ReadServerLastSyncId(server_root_, 1, s.server_id, error)) {
        why = "server: " + error;
        return false;
    }
    // Starts true and is ANDed with each client's result, so a single busy or lagging client makes
    // the snapshot not quiet.
    s.quiet = true;
    for (auto& c : clients_) {
        ClientStatus status;
        uint64_t stored = 0;
        if (!c->Status(status, error) || !c->StoredSyncId(stored, error)) {
            why = error;
            return false;
        }
        std::string state;
        for (const SessionStatus& ss : status.sessions)
            state += std::to_string(ss.session_id) + ":" + ss.status + ":" + std::to_string(ss.unfinished) + " ";
        for (const std::string& t : status.transfers) state += "[" + t + "] ";
        s.stored.push_back(stored);
        s.states.push_back(state);
        // Settled needs exactly one session, that session "uptodate" with nothing unfinished, and
        // no transfer in flight.
        bool settled = status.sessions.size() == 1 && status.sessions[0].status == "uptodate" &&
                       status.sessions[0].unfinished == 0 && status.transfers.empty();
        if (!settled) s.why += c->name() + " is busy: " + state + "\n";
        if (stored != s.server_id)
            s.why += c->name() + " stored sync id " + std::to_string(stored) + ", the server is at " +
                     std::to_string(s.server_id) + "\n";
        s.quiet = s.quiet && settled && stored == s.server_id;
        std::vector<std::string> problems;
        std::ostringstream print;
        // No skip filter and no hashing: the fingerprint is each path's kind, size and mtime,
        // which is enough to see that a folder is still changing.
        for (const auto& [path, item] : ScanFolder(c->folder(), nullptr, problems, false))
            print << path << ' ' << KindName(item.kind) << ' ' << item.size << ' ' << item.mtime << '\n';
        s.fingerprints.push_back(print.str());
    }
    return true;
}

bool World::WaitSideQuiet(size_t side, std::chrono::seconds bound, std::string& why) {
    auto deadline = std::chrono::steady_clock::now() + SlowBound(bound);
    Client& c = client(side);
    int quiet_polls = 0;
    while (true) {
        ClientStatus status;
        uint64_t stored = 0, server_id = 0;
        std::string error;
        // Short-circuits in order, so `error` holds the text of the first read that failed. A
        // failed read counts as a poll that is not quiet.
        bool quiet = ReadServerLastSyncId(server_root_, 1, server_id, error) && c.Status(status, error) &&
                     c.StoredSyncId(stored, error) && status.sessions.size() == 1 &&
                     status.sessions[0].status == "uptodate" && status.sessions[0].unfinished == 0 &&
                     status.transfers.empty() && stored == server_id;
        // A poll that is not quiet resets the count, so two consecutive quiet polls, about 500 ms
        // apart, are needed.
        quiet_polls = quiet ? quiet_polls + 1 : 0;
        if (quiet_polls >= 2) return true;
        if (std::chrono::steady_clock::now() > deadline) {
            why = c.name() + " not quiet after " + std::to_string(SlowBound(bound).count()) + " s" +
                  (error.empty() ? "" : ": " + error) + "\n" + Picture();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

bool World::WaitQuiet(std::chrono::seconds bound, std::string& why) {
    auto deadline = std::chrono::steady_clock::now() + SlowBound(bound);
    Snapshot last;
    bool have_last = false;
    while (true) {
        Snapshot now;
        std::string error;
        bool taken = Take(now, error);
        // Success needs the previous snapshot as well: both taken, both quiet and equal, so at
        // least two polls about a second apart.
        if (taken && now.quiet && have_last && last.quiet && now == last) return true;
        // A failed Take clears `have_last`, so the next successful snapshot cannot be matched
        // against a stale one.
        have_last = taken;
        // `last` is kept even when it is not quiet, so the next poll compares against the latest
        // state.
        if (taken) last = now;
        if (std::chrono::steady_clock::now() > deadline) {
            why = "not quiet after " + std::to_string(SlowBound(bound).count()) + " s: " +
                  (taken ? now.why : error) + "\n" + Picture();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

std::string World::Check(const Ledger& ledger) {
    std::vector<std::string> problems;
    Tree server;
    std::string error;
    // Without the server's tree there is nothing to converge on, so this returns early.
    if (!ServerTree(server, error)) return "cannot read the server's tree: " + error;
    std::map<std::string, Tree> folders;
    std::map<std::string, TokenIndex> tokens;
    for (auto& c : clients_) {
        std::vector<std::string> scan_problems;
        Tree tree = ScanFolder(c->folder(), [](const std::string& p) { return Filtered(p); }, scan_problems);
        problems.insert(problems.end(), scan_problems.begin(), scan_problems.end());
        tokens[c->name()] = IndexTokens(c->folder(), tree);
        Tree records;
        uint64_t stored = 0;
        // If the event database cannot be read, that becomes a problem, but the folder scan is
        // still kept for the convergence and ledger checks.
        if (!ReadEventDb(c->event_db(), records, stored, error)) {
            problems.push_back(c->name() + ": " + error);
        } else {
            for (const std::string& p : CheckRecords(c->name(), tree, records)) problems.push_back(p);
        }
        for (const std::string& p : CheckWorkingDirectory(c->name(), c->folder())) problems.push_back(p);
        folders[c->name()] = std::move(tree);
    }
    for (const std::string& p : CheckConvergence(folders, server)) problems.push_back(p);
    for (const std::string& p : CheckNothingLost(ledger, tokens)) problems.push_back(p);
    return Join(problems);
}

std::string World::Shutdown() {
    std::string problems;
    for (auto& c : clients_) {
        std::string error;
        // Only a running daemon is stopped. Every client's sanitizer reports are read, whether it
        // was running or not.
        if (c->running() && !c->Stop(error)) problems += c->name() + ": " + error + "\n";
        std::string found = c->SanitizerReports();
        if (!found.empty()) problems += c->name() + " (daemon): " + found;
    }
    if (server_.running()) {
        // The server is stopped after both daemons, so they do not lose their connection while
        // they are still running.
        int rc = server_.Stop();
        if (rc != 0) problems += "tidewell-server exited with " + std::to_string(rc) + "\n";
    }
    // One log for every run of the server.
    std::string found = FindSanitizerReports(server_.log());
    if (!found.empty()) problems += "tidewell-server: " + found;
    return problems;
}

// Goes on past read errors, because it only describes state: a failed status shows the error text,
// and an unreadable stored sync id or server id just leaves out that line.
std::string World::Picture() {
    std::string text;
    for (auto& c : clients_) {
        ClientStatus status;
        std::string error;
        uint64_t stored = 0;
        text += "--- " + c->name() + " (" + c->folder() + ")\n";
        if (c->Status(status, error)) {
            for (const SessionStatus& s : status.sessions)
                text += "session " + std::to_string(s.session_id) + " " + s.status + " unfinished " +
                        std::to_string(s.unfinished) + "\n";
            for (const std::string& t : status.transfers) text += "transfer " + t + "\n";
            for (const std::string& t : status.connections) text += "connection " + t + "\n";
        } else {
            text += error + "\n";
        }
        if (c->StoredSyncId(stored, error)) text += "stored sync id " + std::to_string(stored) + "\n";
        text += "log tail:\n" + c->LogTail(25);
    }
    uint64_t last = 0;
    std::string error;
    if (ReadServerLastSyncId(server_root_, 1, last, error)) text += "--- server last sync id " + std::to_string(last) + "\n";
    return text;
}

}  // namespace tidewell::e2e
