// "conflicts [SESSION]": the conflict copies in the folders of the sessions
// set up, each beside the entry it was moved aside from. Reads the disk
// only: no daemon needs to run.
#include <cstdio>

#include "commands.h"
#include "conflict_copies.h"
#include "daemon_client.h"
#include "json_convert.h"

namespace ctl {

namespace {

// Builds one indented line per copy under its session's heading. A directory gets a trailing "/",
// a gone original is flagged, and an empty computer name reads "an unnamed computer". For example:
// "  /a/report_PC_Dec-13-101500-2026_Conflict.docx: Conflict copy of /a/report.docx, from PC at
// Dec-13-101500-2026".
std::string describe(const ConflictCopy& c) {
    std::string text = "  " + c.path + (c.is_dir ? "/" : "") + ": " + c.reason + " copy of " + c.original;
    if (!c.original_exists) text += " (no longer there)";
    return text + ", from " + (c.computer.empty() ? "an unnamed computer" : c.computer) + " at " + c.time;
}

// Emits the struct's fields under their own names, so --json output also carries the counter,
// which the text line leaves out.
Json to_json(const ConflictCopy& c) {
    Json j = Json::object();
    j["path"] = c.path;
    j["original"] = c.original;
    j["original_exists"] = c.original_exists;
    j["is_dir"] = c.is_dir;
    j["reason"] = c.reason;
    j["computer"] = c.computer;
    j["time"] = c.time;
    j["counter"] = c.counter;
    return j;
}

}  // namespace

// An id of 0 means every session in the setup. A named id is checked against the saved setup only,
// not the daemon, because the copies are read from disk.
int CmdConflicts(const Options& o) {
    if (o.args.size() > 1) return UsageError("conflicts takes at most a SESSION");
    uint64_t id = 0;
    if (!o.args.empty() && !ParseId(o.args[0], "session", id)) return 2;
    SavedSetup setup;
    if (!LoadSetup(o, setup)) return 1;
    if (id != 0 && !setup.FindSession(id)) {
        fail("session " + std::to_string(id) + " is not set up");
        return 1;
    }
    Json all = Json::array();
    bool unreadable = false;
    for (const SessionSetup& s : setup.sessions) {
        if (id != 0 && s.id != id) continue;
        std::vector<ConflictCopy> copies;
        std::string error;
        // An unreadable folder is reported and skipped so the other sessions are still listed; the
        // failure only shows in the exit code of 1 at the end.
        if (!FindConflictCopies(s.folder, copies, error)) {
            fail("session " + std::to_string(s.id) + ": " + error);
            unreadable = true;
            continue;
        }
        // With --json nothing is printed per session; one object holding a "sessions" array is
        // printed after the loop, so the output stays a single JSON document.
        if (o.json) {
            Json j = Json::object();
            j["session_id"] = s.id;
            j["folder"] = s.folder;
            j["conflicts"] = Json::array();
            for (const ConflictCopy& c : copies) j["conflicts"].push_back(to_json(c));
            all.push_back(j);
            continue;
        }
        const std::string count = copies.empty()      ? "no conflict copies"
                                  : copies.size() == 1 ? "1 conflict copy"
                                                       : std::to_string(copies.size()) + " conflict copies";
        std::printf("session %llu: %s: %s\n", static_cast<unsigned long long>(s.id), s.folder.c_str(), count.c_str());
        for (const ConflictCopy& c : copies) std::printf("%s\n", describe(c).c_str());
    }
    if (o.json) {
        Json j = Json::object();
        j["sessions"] = all;
        std::printf("%s\n", j.dump().c_str());
    } else if (setup.sessions.empty()) {
        std::printf("no sessions are set up\n");
    }
    return unreadable ? 1 : 0;
}

}  // namespace ctl
