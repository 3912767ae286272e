// "removals confirm|reject SESSION": the user's decision on the removals the
// daemon holds back for a session because they would remove too many of its
// files at once.
#include <string>

#include "commands.h"
#include "daemon_client.h"

namespace ctl {

int CmdRemovals(const Options& o) {
    if (o.args.size() != 2) return UsageError("removals takes confirm or reject and a SESSION");
    const std::string& decision = o.args[0];
    if (decision != "confirm" && decision != "reject")
        return UsageError("removals are confirmed or rejected, not " + decision);
    uint64_t id = 0;
    if (!ParseId(o.args[1], "session", id)) return 2;
    PObject msg;
    msg["action"] = decision == "confirm" ? "confirm_removals" : "reject_removals";
    msg["session_id"] = id;
    PObject reply;
    if (call(o.config, msg, reply) != 0) return 1;
    const std::string count = std::to_string(reply["removals"].asUInt64());
    return Report(o, reply,
                  decision == "confirm"
                      ? count + " held removals of session " + std::to_string(id) + " are carried out"
                      : count + " held removals of session " + std::to_string(id) + " are undone (the files go back)");
}

}  // namespace ctl
