/*
 * Feeds each entry of a directory walk into a FileList. A file is added below dir_id, and the walk
 * does not go into it. A folder is added and becomes the new dir_id, so the walk goes into it.
 * Entries of a skipped kind, or with a name that is not valid, are reported to SkippedEntries
 * under their event path and are not added. Entries the list refuses are logged, and their full
 * path is appended to unlisted when that is set.
 */
#include "worker/file_list_builder.h"

#include "base/logger.h"
#include "event/file_list.h"
#include "fs/skipped_entry.h"
#include "session/skipped_entries.h"

namespace {
const char kComponent[] = "worker_debug";
}

bool FileListBuilder::operator()(const DIR_ENTRY& entry, const ustring& path) {
    if (IsSkippedKind(entry.type) || !ustring::is_valid(entry.name)) {
        // When event_root_len lies past the end of the path, the whole path serves as the event
        // path.
        const ustring event_path(path.view().substr(event_root_len <= path.length() ? event_root_len : 0));
        if (IsSkippedKind(entry.type)) {
            SkippedEntries::getInstance().Note(kComponent, "local list", sess_id, event_path, entry.type);
        } else {
            SkippedEntries::getInstance().NoteInvalidName(kComponent, "local list", sess_id, event_path);
        }
        return false;
    }
    FileList::Attribute attr;
    attr.mtime = entry.mtime;
    attr.size = entry.type == FT_FILE ? entry.size : 0;
    // When root_len exceeds the path's length this points at the terminating byte, so the log line
    // shows an empty name.
    const char* shown = path.c_str() + (root_len <= path.length() ? root_len : path.length());
    if (entry.type == FT_FILE) {
        if (list->AddFile(dir_id, entry.name.c_str(), attr) < 0) {
            TW_WARNING(kComponent, "Worker (%d): local list: cannot add file '%s'\n", worker_id, shown);
            if (unlisted) unlisted->push_back(path);
            return false;
        }
        TW_DEBUG(kComponent, "Worker (%d): local list: add file '%s'\n", worker_id, shown);
        return true;
    }
    int id = list->AddDirectory(dir_id, entry.name.c_str(), attr);
    if (id < 0) {
        TW_WARNING(kComponent, "Worker (%d): local list: add dir '%s'\n", worker_id, shown);
        if (unlisted) unlisted->push_back(path);
        return false;
    }
    // Entries passed to this same object afterwards go below the folder just added.
    dir_id = id;
    TW_DEBUG(kComponent, "Worker (%d): local list: add directory '%s'\n", worker_id, shown);
    return true;
}
