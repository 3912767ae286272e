// "connection add|reload|remove": the daemon's connections, kept in the
// setup so that "start" adds them again.
#include <cstdio>

#include "commands.h"
#include "daemon_client.h"
#include "known_ids.h"
#include "setup_requests.h"
#include "setup_state.h"

namespace ctl {

namespace {

// The connection options over `c`: false (told) on a bad value.
bool apply_options(const Options& o, ConnectionSetup& c) {
    // Each option overwrites only the field it names, so on reload the saved values of the others
    // stay. --tls and --allow-untrusted can only switch their setting on; nothing here clears
    // them. The first bad host:port stops the rest.
    std::string error;
    if (o.has("server") && !ParseHostPort(o.value("server"), c.server, c.port, error)) {
        fail("--server: " + error);
        return false;
    }
    if (o.has("token")) c.token = o.value("token");
    if (o.flag("tls")) c.tls = true;
    if (o.flag("allow-untrusted")) c.allow_untrusted = true;
    if (o.has("server-name")) c.server_name = o.value("server-name");
    if (o.has("proxy") && !ParseHostPort(o.value("proxy"), c.proxy_host, c.proxy_port, error)) {
        fail("--proxy: " + error);
        return false;
    }
    if (o.has("proxy-user")) c.proxy_user = o.value("proxy-user");
    if (o.has("proxy-password")) c.proxy_password = o.value("proxy-password");
    if (o.has("tunnel") && !ParseHostPort(o.value("tunnel"), c.tunnel_host, c.tunnel_port, error)) {
        fail("--tunnel: " + error);
        return false;
    }
    // Checked after merging, so a reload passes with the saved server and token without repeating
    // them, while an add must give both.
    if (c.server.empty() || c.token.empty()) {
        fail("a connection needs --server HOST:PORT and --token TOKEN");
        return false;
    }
    return true;
}

// The text printed after "added:" or "reloaded:", e.g. "host:443 (TLS) through proxy p:3128". A
// proxy or tunnel is shown only when its host is set.
std::string describe(const ConnectionSetup& c) {
    std::string text = c.server + ":" + std::to_string(c.port) + (c.tls ? " (TLS)" : "");
    if (!c.proxy_host.empty()) text += " through proxy " + c.proxy_host + ":" + std::to_string(c.proxy_port);
    if (!c.tunnel_host.empty()) text += " through tunnel " + c.tunnel_host + ":" + std::to_string(c.tunnel_port);
    return text;
}

// Here args[0] is "add" or "reload" and args[1] is the id. The daemon is asked first, and the
// setup is written only after its reply was reported as success, so a refused change leaves the
// saved setup as it was.
int add_or_reload(const Options& o, SavedSetup& setup, bool reload) {
    if (o.args.size() != 2) return UsageError(std::string("connection ") + (reload ? "reload" : "add") + " takes an ID");
    ConnectionSetup c;
    if (!ParseId(o.args[1], "connection", c.id)) return 2;
    if (reload) {
        // The daemon neither reloads nor removes an id it does not have, nor
        // says so: ask it first (or the setup, for one whose restore failed).
        if (RequireKnownId(o.config, IdKind::kConnection, c.id, &setup) != 0) return 1;
        // Reload starts from the saved entry, so omitted options keep their values. An id the
        // daemon has but the setup lacks starts blank and so needs --server and --token.
        if (const ConnectionSetup* old = setup.FindConnection(c.id)) c = *old;
    } else if (setup.FindConnection(c.id)) {
        fail("connection " + std::to_string(c.id) + " is set up already; change it with: tidewell-ctl connection reload " +
             std::to_string(c.id) + " ...");
        return 1;
    }
    // Returns exit code 2 for a bad option value, the same code used for usage errors.
    if (!apply_options(o, c)) return 2;
    PObject reply;
    if (call(o.config, ConnectionRequest(c, reload ? "reload_connection" : "link_connection"), reply) != 0) return 1;
    int rc = Report(o, reply, "connection " + std::to_string(c.id) + (reload ? " reloaded: " : " added: ") + describe(c));
    if (rc != 0) return rc;
    // The entry is stored only once the daemon accepted it, which keeps "start" from re-adding a
    // connection the daemon refused.
    setup.Put(c);
    return SaveSetup(setup);
}

// Without an ID the request carries no connection_id, the message speaks of every connection, and
// 0 is what ForgetConnection is given.
int remove(const Options& o, SavedSetup& setup) {
    if (o.args.size() > 2) return UsageError("connection remove takes at most an ID");
    uint64_t id = 0;
    if (o.args.size() == 2 && !ParseId(o.args[1], "connection", id)) return 2;
    // A named id must be known to the daemon or the setup before anything is sent.
    if (id != 0 && RequireKnownId(o.config, IdKind::kConnection, id, &setup) != 0) return 1;
    PObject msg;
    msg["action"] = "unlink_connection";
    if (id != 0) msg["connection_id"] = id;
    PObject reply;
    if (call(o.config, msg, reply) != 0) return 1;
    std::string done = id != 0 ? "connection " + std::to_string(id) + " removed" : "every connection removed";
    int rc = Report(o, reply, done + " (its sessions stay; they sync again once the connection is added back)");
    if (rc != 0) return rc;
    setup.ForgetConnection(id);
    return SaveSetup(setup);
}

}  // namespace

// Loads the setup once and hands it to the sub-command named by args[0]; each sub-command saves it
// itself on success.
int CmdConnection(const Options& o) {
    if (o.args.empty()) return UsageError("connection needs add, reload or remove");
    SavedSetup setup;
    if (!LoadSetup(o, setup)) return 1;
    const std::string& what = o.args[0];
    if (what == "add") return add_or_reload(o, setup, false);
    if (what == "reload") return add_or_reload(o, setup, true);
    if (what == "remove") return remove(o, setup);
    return UsageError("unknown connection command " + what);
}

}  // namespace ctl
