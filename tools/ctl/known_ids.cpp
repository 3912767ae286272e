/*
 * Checks a command's session or connection id against what the running daemon has, read from the
 * session and connection lists of its "get_status" reply. When a setup is passed, an id found only
 * there also counts. ReadDaemonIds fills both id sets through collect, and RequireKnownId uses it,
 * then words the refusal with the ids the daemon does have.
 */
#include "known_ids.h"

#include "daemon_client.h"
#include "value/pobject.h"

namespace ctl {

namespace {

// A missing or non-array list leaves `ids` unchanged; entries that are not maps or lack `key` are
// skipped.
void collect(const PObject& list, const char* key, std::set<uint64_t>& ids) {
    if (!list.isArray()) return;
    for (const PObject& entry : list.asArray())
        if (entry.isMap() && entry.hasMember(key)) ids.insert(entry[key].asUInt64());
}

}  // namespace

int ReadDaemonIds(const std::string& config, DaemonIds& ids) {
    PObject msg;
    msg["action"] = "get_status";
    PObject reply;
    if (call(config, msg, reply) != 0) return 1;
    collect(reply["session_list"], "session_id", ids.sessions);
    collect(reply["connection_list"], "connection_id", ids.connections);
    return 0;
}

int RequireKnownId(const std::string& config, IdKind kind, uint64_t id, const SavedSetup* setup) {
    DaemonIds ids;
    if (ReadDaemonIds(config, ids) != 0) return 1;
    const bool session = kind == IdKind::kSession;
    // The daemon's ids are checked first; the setup is consulted only when one is passed.
    if ((session ? ids.sessions : ids.connections).count(id)) return 0;
    if (setup) {
        for (const SessionSetup& s : setup->sessions)
            if (session && s.id == id) return 0;
        for (const ConnectionSetup& c : setup->connections)
            if (!session && c.id == id) return 0;
    }
    const std::set<uint64_t>& known = session ? ids.sessions : ids.connections;
    std::string list;
    // std::set iterates in ascending order, so the message lists ids as, e.g., "3, 7, 12".
    for (uint64_t k : known) list += (list.empty() ? "" : ", ") + std::to_string(k);
    const char* what = session ? "session" : "connection";
    fail(std::string("there is no ") + what + " " + std::to_string(id) + " (" +
         (known.empty() ? std::string("the daemon has none") : "the daemon has " + list) +
         "; tidewell-ctl status lists them)");
    return 1;
}

}  // namespace ctl
