// "list_recycled" and "restore_recycled": the user's way to find an item
// that a server removal moved into a session's recycle bin, by the path it
// had, and to put it back before the bin is purged.
//
// "list_recycled" takes "session_id" (0 or none: every session) and answers
// "recycled_list", one entry an item, the newest first in each session:
// "session_id", "path" (where it was; "" when not known), "name" (its name
// in the recycle folder), "time" (when it was recycled), "is_dir" (1 for a
// folder), "size" (a file's size, or the total of the files recorded in a
// folder) and "files" (the files recorded in a folder).
//
// "restore_recycled" takes "path" (an event path, or a full path below the
// session folder) and "session_id" (0 or none: the one session whose bin
// holds it). The answer names "session_id", "path", "restored_to" and
// "renamed" (1 when the path was taken and the item went beside it).
// Failures answer "error": "Invalid session.", "No such recycled item.", a
// path held by the bins of several sessions, or the move refused.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "daemon/recycle_bin.h"
#include "daemon/tidewell_app.h"
#include "sync/event_generator.h"

namespace {

const char* const kComponent = "client_debug";

// The sessions a request names: the one of "session_id", or every one
// without it. False (the reply's error set) for an unknown session.
bool RequestedSessions(const PObject& msg, const char* action, std::vector<Registry::Entry>& entries,
                       PObject& reply) {
    const uint64_t sess_id = msg["session_id"].asUInt64();
    if (sess_id == 0) {
        Registry::getInstance().GetAll(entries);
        return true;
    }
    Registry::Entry entry;
    if (Registry::getInstance().Find(sess_id, entry) != 1) {
        TW_ERROR(kComponent, "%s: invalid session %llu\n", action, static_cast<unsigned long long>(sess_id));
        reply["error"] = "Invalid session.";
        return false;
    }
    entries.push_back(entry);
    return true;
}

std::string SessionText(uint64_t sess_id) {
    return std::to_string(static_cast<unsigned long long>(sess_id));
}

}  // namespace

void TidewellApp::list_recycled(const PObject& msg, PObject& reply) {
    std::vector<Registry::Entry> entries;
    if (!RequestedSessions(msg, "list_recycled", entries, reply)) return;
    PObject& list = reply["recycled_list"];
    for (const Registry::Entry& entry : entries) {
        std::vector<recycle_bin::ListedItem> items;
        if (recycle_bin::List(entry, items) != 0) {
            reply["error"] = ustring("Cannot read the recycle bin of session " + SessionText(entry.sess_id) + ".");
            return;
        }
        for (const recycle_bin::ListedItem& item : items) {
            PObject one;
            one["session_id"] = entry.sess_id;
            one["path"] = item.row.origin;
            one["name"] = item.row.recycled_as;
            one["time"] = item.row.time;
            one["is_dir"] = static_cast<uint64_t>(item.is_dir ? 1 : 0);
            one["size"] = item.is_dir ? item.row.size_below : item.row.size;
            one["files"] = item.is_dir ? item.row.files_below : uint64_t{0};
            list.asArray().push_back(one);
        }
    }
    // An empty bin answers an empty list, not a missing one.
    if (list.isNull()) list.asArray();
}

void TidewellApp::restore_recycled(const PObject& msg, PObject& reply) {
    const ustring asked = msg["path"].asString();
    if (asked.empty()) {
        reply["error"] = "No path given.";
        return;
    }
    std::vector<Registry::Entry> entries;
    if (!RequestedSessions(msg, "restore_recycled", entries, reply)) return;

    // The session whose bin holds the path; with more than one, the user
    // must say which.
    std::vector<std::pair<const Registry::Entry*, ustring>> holders;
    for (const Registry::Entry& entry : entries) {
        ustring path = recycle_bin::ToEventPath(entry, asked);
        if (recycle_bin::Holds(entry, path) == 1) holders.emplace_back(&entry, std::move(path));
    }
    if (holders.size() != 1) {
        if (holders.empty()) {
            reply["error"] = "No such recycled item.";
            return;
        }
        std::string ids;
        for (const auto& holder : holders) ids += (ids.empty() ? "" : ", ") + SessionText(holder.first->sess_id);
        reply["error"] = ustring("The recycle bins of sessions " + ids + " hold that path; name the session.");
        return;
    }
    const Registry::Entry* chosen = holders[0].first;
    const ustring origin = holders[0].second;
    const recycle_bin::Restored restored = recycle_bin::Restore(*chosen, origin);
    switch (restored.result) {
        case recycle_bin::Restored::kNoSuchItem:
            reply["error"] = "No such recycled item.";
            return;
        case recycle_bin::Restored::kRefused:
            reply["error"] = ustring(std::string("The move was refused: ") + std::strerror(restored.error));
            return;
        case recycle_bin::Restored::kRestored:
            break;
    }
    // The item comes out of the working directory, the way the workers put
    // their downloads in place, which the detector takes for the daemon's
    // own: the change is announced here so that it syncs whatever the
    // detector makes of the move.
    Registry::Entry session = *chosen;
    PushUploadEvent(session, restored.restored_to, restored.is_dir);
    reply["session_id"] = chosen->sess_id;
    reply["path"] = origin;
    reply["restored_to"] = restored.restored_to;
    reply["renamed"] = static_cast<uint64_t>(restored.restored_to != origin ? 1 : 0);
    reply["is_dir"] = static_cast<uint64_t>(restored.is_dir ? 1 : 0);
}
