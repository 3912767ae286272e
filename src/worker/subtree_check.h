// Whether a local folder holds exactly what the file event database records
// below it, so that it may leave the session as a whole (into the recycle
// bin) without losing anything the server does not have.
//
// Fully synced means: every entry below the folder is a file or a folder
// recorded with the same kind; every file has its recorded size and time (on
// a FAT session, times to two seconds), and a file whose name is on the
// forced-hash list, or whose record's time cannot vouch for its content
// (TimeVouchesForContent), also its recorded content hash; there is no link, FIFO,
// device or socket; and every folder could be listed. Records of entries
// that are gone locally do not matter: those entries are not lost by moving
// the folder.
#pragma once

#include "base/ustring.h"
#include "session/registry.h"

class FileEventDB;
class ForceHashCheckListCpp;

struct SubtreeCheck {
    // The check of the session folder's `event_path` (at `full_path`) against
    // the session's own database and forced-hash list.
    static SubtreeCheck Of(const Registry::Entry& reg, const ustring& full_path, const ustring& event_path,
                           int* abort_flag);

    ustring full_path;   // the folder on disk
    ustring event_path;  // the same folder as an event path
    FileEventDB* db = nullptr;
    ForceHashCheckListCpp* force_hash = nullptr;  // may be null
    bool is_msdos = false;
    int* abort_flag = nullptr;  // may be null
};

// 1 fully synced, 0 not (the first reason in `why` when given), -1 when
// interrupted or the records could not be read.
int FolderFullySynced(const SubtreeCheck& check, ustring* why = nullptr);
