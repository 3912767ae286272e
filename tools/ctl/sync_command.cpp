// "sync FOLDER --server HOST:PORT --token TOKEN [--view N] [--tls]": the
// one-line way in. Checks first that the server admits the token to the view
// (the probe's handshake), so that a typo is told at once and nothing is set
// up for it; then links the daemon unless it is linked already, sets up a
// connection to the server (or takes the one set up before for the same
// server, giving it the new token), adds a session for the folder with the
// defaults unless the folder already syncs with that view there, resumes
// it, and says what it did at each step.
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "daemon_client.h"
#include "json_convert.h"
#include "probe.h"
#include "session_folders.h"
#include "setup_requests.h"
#include "setup_state.h"

namespace ctl {

namespace {

struct Steps {
    const Options& o;
    Json record = Json::object();

    void say(const std::string& key, const Json& value, const std::string& text) {
        record[key] = value;
        if (!o.json) std::printf("%s\n", text.c_str());
    }
    // The daemon's refusal, told; 1.
    int refused(const std::string& step, const PObject& reply) {
        std::string error = reply["error"].asString().str();
        record["failed"] = step;
        record["error"] = error;
        if (o.json) std::printf("%s\n", record.dump().c_str());
        fail(step + ": the daemon refused: " + error);
        return 1;
    }
};

// The same server: the token may have changed since.
bool same_server(const ConnectionSetup& c, const std::string& host, int port, bool tls) {
    return c.server == host && c.port == port && c.tls == tls;
}

// What the user has to change when the server check failed.
std::string check_failure(const ProbeOutcome& outcome, const std::string& where, uint64_t view) {
    switch (outcome.failure) {
        case ProbeFailure::kAuthRefused:
            return "authentication refused: the server at " + where + " does not admit this token (check --token)";
        case ProbeFailure::kUnknownView:
            return "unknown view: the server at " + where + " has no view " + std::to_string(view) + " (check --view)";
        case ProbeFailure::kUnreachable:
            return "unreachable: nothing answers at " + where + " (check the host and port of --server)";
        case ProbeFailure::kUnresolved:
            return "unreachable: " + outcome.what + " (check the host of --server)";
        case ProbeFailure::kTls:
            return "TLS failure: no TLS session with the server at " + where +
                   " (does it speak TLS, and does its certificate verify?)";
        default:
            return outcome.what + " at " + where;
    }
}

}  // namespace

int CmdSync(const Options& o) {
    if (o.args.size() != 1) return UsageError("sync takes one FOLDER");
    if (!o.has("server") || !o.has("token")) return UsageError("sync needs --server HOST:PORT and --token TOKEN");
    std::string host, error;
    int port = 0;
    if (!ParseHostPort(o.value("server"), host, port, error)) {
        fail("--server: " + error);
        return 2;
    }
    uint64_t view = 1;
    if (o.has("view") && !ParseId(o.value("view"), "view", view)) return 2;
    bool tls = o.flag("tls");
    std::string token = o.value("token");

    SavedSetup setup;
    if (!LoadSetup(o, setup)) return 1;
    std::string folder = ResolveSyncFolder(o.args[0], error);
    if (folder.empty()) {
        fail(error);
        return 1;
    }
    const ConnectionSetup* known = nullptr;
    for (const ConnectionSetup& c : setup.connections)
        if (same_server(c, host, port, tls)) known = &c;
    // Run again for a folder that already syncs with this view of this
    // server (a new token, a paused session): the session stays, and is
    // resumed.
    const SessionSetup* again = nullptr;
    for (const SessionSetup& s : setup.sessions)
        if (known && s.folder == folder && s.connection == known->id && s.view == view) again = &s;
    std::string conflict = FolderConflict(setup, folder, again ? again->id : 0);
    // The daemon's own session holds its folder's working directory.
    if (conflict.empty()) conflict = RunningSessionConflict(folder, again == nullptr);
    if (!conflict.empty()) {
        fail(conflict + "; sessions cannot nest");
        return 1;
    }
    State daemon;
    if (find_daemon(o.config, daemon) != 0) return 1;

    std::string where = host + ":" + std::to_string(port) + (tls ? " (TLS)" : "");
    Steps steps{o};
    ProbeOptions check;
    check.server_host = host;
    check.server_port = port;
    check.token = token;
    check.view = view;
    check.tls = tls;
    ProbeOutcome outcome = ProbeServer(check, o.verbose ? stdout : nullptr);
    if (outcome.failure != ProbeFailure::kNone) {
        std::string why = check_failure(outcome, host + ":" + std::to_string(port), view);
        steps.record["failed"] = "check";
        steps.record["error"] = why;
        if (o.json) std::printf("%s\n", steps.record.dump().c_str());
        fail("sync: " + why + "; nothing was set up");
        return 1;
    }
    steps.say("checked", true, "the server at " + where + " admits the token to view " + std::to_string(view));

    PObject link;
    link["action"] = "link";
    PObject reply;
    if (call(o.config, link, reply) != 0) return 1;
    if (!reply.hasMember("error"))
        steps.say("linked", true, "linked the daemon");
    else if (reply["error"].asString() == "Already linked")
        steps.say("linked", false, "the daemon was linked already");
    else
        return steps.refused("link", reply);

    ConnectionSetup connection;
    const bool reused = known != nullptr;
    const bool new_token = reused && known->token != token;
    if (reused) {
        connection = *known;
    } else {
        connection.id = setup.NextConnectionId();
        connection.server = host;
        connection.port = port;
    }
    connection.token = token;
    connection.tls = tls;
    PObject added;
    if (call(o.config, ConnectionRequest(connection, "link_connection"), added) != 0) return 1;
    // A connection set up before is normally in the daemon already; a new
    // token reaches it by a reload.
    if (added.hasMember("error") && !reused) return steps.refused("connection", added);
    if (added.hasMember("error") && new_token) {
        PObject reloaded;
        if (call(o.config, ConnectionRequest(connection, "reload_connection"), reloaded) != 0) return 1;
        if (reloaded.hasMember("error")) return steps.refused("connection", reloaded);
    }
    Json cj = Json::object();
    cj["id"] = connection.id;
    cj["added"] = !reused;
    cj["token_updated"] = new_token;
    std::string id_text = std::to_string(connection.id);
    steps.say("connection", cj,
              !reused     ? "connection " + id_text + " added: " + where
              : new_token ? "using connection " + id_text + " to " + where + " with the new token"
                          : "using connection " + id_text + " to " + where);
    if (!reused || new_token) {
        setup.Put(connection);
        if (SaveSetup(setup) != 0) return 1;
    }

    SessionSetup session;
    if (again) {
        session = *again;
        Json sj = Json::object();
        sj["id"] = session.id;
        sj["folder"] = folder;
        sj["view"] = view;
        sj["config_dir"] = session.config_dir;
        sj["added"] = false;
        steps.say("session", sj,
                  "session " + std::to_string(session.id) + " set up already: " + folder + " <-> view " +
                      std::to_string(view));
    } else {
        session.id = setup.NextSessionId();
        session.connection = connection.id;
        session.view = view;
        session.folder = folder;
        session.config_dir = DefaultConfigDir(o.config, session.id);
        if (!PrepareConfigDir(session.config_dir, error)) {
            fail(error);
            return 1;
        }
        PObject created;
        if (call(o.config, AddSessionRequest(session), created) != 0) return 1;
        if (created.hasMember("error")) return steps.refused("session", created);
        Json sj = Json::object();
        sj["id"] = session.id;
        sj["folder"] = folder;
        sj["view"] = view;
        sj["config_dir"] = session.config_dir;
        sj["added"] = true;
        steps.say("session", sj,
                  "session " + std::to_string(session.id) + " added: " + folder + " <-> view " + std::to_string(view) +
                      " (filters in " + session.config_dir + "/conf)");
        setup.Put(session);
        if (SaveSetup(setup) != 0) return 1;
    }

    PObject resumed;
    if (call(o.config, PauseRequest(session.id, false), resumed) != 0) return 1;
    if (resumed.hasMember("error")) return steps.refused("resume", resumed);
    steps.say("resumed", true,
              "session " + std::to_string(session.id) + " resumed: " + folder + " syncs with " + where +
                  "; follow it with: tidewell-ctl status --watch");
    session.paused = false;
    setup.Put(session);
    if (SaveSetup(setup) != 0) return 1;
    if (o.json) std::printf("%s\n", steps.record.dump().c_str());
    return 0;
}

}  // namespace ctl
