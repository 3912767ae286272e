/*
 * Turns the facts gathered for one session into a single state and reason that a user reads,
 * checking them in a fixed order: pause first, then the folder, the connection's admission and the
 * disk, and only then the pending count. Notes that leave the session in step (set-aside items, a
 * watch limit) do not change the state. They are joined into the reason of "syncing" or
 * "uptodate". AdmissionFailureText puts a connection's error code into words for the "offline"
 * reason.
 */
#include "daemon/session_state.h"

#include "base/working_directory.h"
#include "net/error_codes.h"

std::string AdmissionFailureText(int code) {
    // Any code not listed keeps this default text. The code and GetErrorString's text are appended
    // in every case, so ERR_AUTH reads "authentication refused (error <code>: <its text>)".
    const char* what = "cannot reach the server";
    switch (code) {
        case ERR_AUTH: what = "authentication refused"; break;
        case ERR_SSL_VERIFY_FAIL: what = "TLS verification failed"; break;
        case ERR_VERSION: what = "the server's version is not supported"; break;
        case ERR_VIEW:
        case ERR_VIEW_PATH: what = "the server refused the view"; break;
        case ERR_TIMEOUT: what = "the server did not answer in time"; break;
        case ERR_PERMISS: what = "the server refused access"; break;
        default: break;
    }
    return std::string(what) + " (error " + std::to_string(code) + ": " + GetErrorString(code) + ")";
}

SessionJudgement JudgeSession(const SessionFacts& facts) {
    // The first check that matches wins, so a paused session reports "paused" even when its folder
    // is missing or its connection fails.
    if (facts.paused) return {"paused", ""};
    if (!facts.folder_present) return {"error", "the sync folder " + facts.folder + " is missing"};
    if (facts.folder_unmounted)
        return {"error", "the sync folder " + facts.folder +
                             " is empty, as a drive that is not mounted leaves it: mount the drive, or mkdir " +
                             facts.folder + "/" + kWorkingDirectoryName + " to fill it from the server"};
    // Only an admission that was tried and failed with a negative result makes the session
    // offline. An untried one falls through to the disk checks.
    if (facts.admission.tried && facts.admission.last_result < 0)
        return {"offline", "connection " + std::to_string(facts.connection_id) + ": " +
                               AdmissionFailureText(facts.admission.last_result)};
    if (facts.disk_full) return {"error", "the disk of " + facts.folder + " is full"};
    if (!facts.no_room_for.empty())
        return {"error", "the disk of " + facts.folder + " has no room for " + facts.no_room_for +
                             " (its download found the disk full; it is tried again)"};
    std::string notes;
    // Joins notes with "; ", so a single note has no separator and two read "A; B".
    auto note = [&notes](const std::string& text) { notes += (notes.empty() ? "" : "; ") + text; };
    if (facts.set_aside != 0)
        note(std::to_string(facts.set_aside) + (facts.set_aside == 1 ? " item" : " items") +
             " set aside (tidewell-ctl retry tries again)");
    // Still in step, only later: what the watches miss, the rescans find.
    if (facts.watch_limited)
        note("watch limit reached: " + std::to_string(facts.watched) +
             " folders watched, the others rescanned every " + std::to_string(facts.rescan_seconds) +
             " s (raise the sysctl fs.inotify.max_user_watches, e.g. sysctl -w fs.inotify.max_user_watches=524288)");
    // Notes never change the state here; they only become the reason.
    if (facts.pending != 0) return {"syncing", notes};
    return {"uptodate", notes};
}
