#include "sync/server_removal_guard.h"

#include <set>

#include "base/logger.h"
#include "session/ui_ipc.h"
#include "store/db_file_info.h"
#include "store/file_event_db.h"
#include "store/held_removal_db.h"

namespace {

const char* const kLog = "syncer_debug";

using ull = unsigned long long;

}  // namespace

int HoldServerRemovals(Registry::Entry& entry, const std::vector<PObject>& changes, const MassRemovalLimits& limits,
                       std::vector<const PObject*>& pass) {
    pass.clear();
    std::vector<HeldRemoval> removals;
    uint64_t removed_files = 0;
    const ustring db = entry.event_db ? entry.event_db->getDBPath() : ustring();
    for (const PObject& change : changes) {
        // Only removals of what the session holds can delete anything here;
        // the rest (echoes, malformed records) go on to be dropped as usual.
        if (db.empty() || !change.isMap() || !change["is_removed"].asBool() || !change["path"].isString()) continue;
        const ustring path = change["path"].asString();
        DBFileInfo info;
        if (entry.event_db->getEventInfo(path, info) != 1) continue;
        HeldRemoval r;
        r.path = path;
        r.is_dir = change["is_dir"].asBool();
        r.sync_id = change["sync_id"].asUInt64();
        r.max_id = change["max_id"].asUInt64();
        removals.push_back(r);
        if (!r.is_dir) {
            ++removed_files;
        } else {
            int64_t below = held_removal_db::CountFilesUnder(db, path);
            if (below > 0) removed_files += static_cast<uint64_t>(below);
        }
    }
    auto pass_all = [&]() {
        for (const PObject& change : changes) pass.push_back(&change);
        return 0;
    };
    if (removals.empty()) return pass_all();

    const int64_t already = held_removal_db::Count(db, held_removal_db::kServer);
    if (already < 0) return -1;
    const int64_t files = held_removal_db::CountFiles(db);
    if (files < 0) return -1;
    if (already == 0 && !IsMassRemoval(removed_files, static_cast<uint64_t>(files), limits)) return pass_all();

    if (held_removal_db::Add(db, held_removal_db::kServer, removals) < 0) return -1;
    TW_WARNING(kLog,
               "session %llu: %zu server removals (%llu of %lld files) are held until "
               "\"tidewell-ctl removals confirm|reject %llu\"\n",
               (ull)entry.sess_id, removals.size(), (ull)removed_files, (long long)files, (ull)entry.sess_id);
    if (already == 0)
        UI_IPC::ReportMassRemovalToUI(entry.sess_id, held_removal_db::kServer, removals.size(),
                                      static_cast<uint64_t>(files));
    std::set<ustring> held_paths;
    for (const HeldRemoval& r : removals) held_paths.insert(r.path);
    for (const PObject& change : changes) {
        const bool held = change.isMap() && change["is_removed"].asBool() && change["path"].isString() &&
                          held_paths.count(change["path"].asString()) != 0;
        if (!held) pass.push_back(&change);
    }
    return static_cast<int>(removals.size());
}
