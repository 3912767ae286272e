// The directory walk of the rescan and the expansion: every entry below a
// directory handed to a handler, pre-order (a directory before its contents)
// unless asked otherwise.
//
// The handler is taken by value and copied for each entry; the copy made for
// a directory entry carries what its call changed (a list builder's current
// directory id, say) into the walk of that directory only, so the entries
// that follow in the parent see the parent's handler unchanged. A pre-order
// call that answers false keeps the walk out of that directory.
//
// A directory that cannot be listed (it exists but cannot be opened, or its
// listing breaks off) is logged and reported in the WalkReport, so that
// callers never take "could not read" for "empty". A directory that is gone
// when its turn comes (lstat says so) is simply empty.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/abort_flag.h"
#include "base/logger.h"
#include "base/ustring.h"
#include "fs/file_op.h"

// Bits of Walk's `flag`.
enum WalkFlag : int {
    WALK_POST_ORDER = 1,  // a directory's call after its contents; its answer does not decide the descent
    WALK_WITH_STAT = 2,   // list with modification times and sizes
    WALK_FAT_TIMES = 4,   // clear bit 0 of every mtime (FAT keeps times to two seconds)
};

// What a walk could not see.
struct WalkReport {
    // Full paths of the directories that exist but could not be listed, or
    // whose listing broke off; their contents are unknown.
    std::vector<ustring> unlisted;
    // The walked directory itself was not there.
    bool root_missing = false;
};

namespace walk_detail {

inline bool Aborted(int* abort_flag) {
    return AbortRequested(abort_flag);
}

// Whether `path` is known to be absent (as opposed to unreadable).
inline bool ConfirmedMissing(const ustring& path) {
    struct stat st;
    return lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

template <class Handler>
int WalkDirectory(const ustring& path, Handler& handler, int flag, int* abort_flag, WalkReport* report, bool is_root) {
    DIR_HANDLE dh;
    FSOpenDir(path, (flag & WALK_WITH_STAT) ? 1 : 0, dh);
    DIR_ENTRY entry;
    bool listed_any = false;
    int rc;
    while ((rc = FSReadDir(dh, entry)) >= 1) {
        listed_any = true;
        if (entry.name == "." || entry.name == "..") continue;
        if (Aborted(abort_flag)) {
            TW_NOTE("worker_debug", "Traversing '%s' ... abort\n", path.c_str());
            FSCloseDir(dh);
            return -1;
        }
        if (flag & WALK_FAT_TIMES) entry.mtime &= ~1u;
        const ustring child = path + "/" + entry.name;
        Handler copy = handler;
        if (entry.type == FT_DIR) {
            if (!(flag & WALK_POST_ORDER) && !copy(static_cast<const DIR_ENTRY&>(entry), child)) continue;
            if (WalkDirectory(child, copy, flag, abort_flag, report, false) < 0) {
                TW_NOTE("worker_debug", "Traversing '%s' ... abort\n", path.c_str());
                FSCloseDir(dh);
                return -1;
            }
            if (flag & WALK_POST_ORDER) copy(static_cast<const DIR_ENTRY&>(entry), child);
        } else {
            copy(static_cast<const DIR_ENTRY&>(entry), child);
        }
    }
    FSCloseDir(dh);
    if (rc < 0) {
        // The first read opens the directory; a failure there with nothing
        // at the path is an empty (vanished) directory, anything else is a
        // directory whose contents we do not know.
        if (!listed_any && ConfirmedMissing(path)) {
            if (is_root && report) report->root_missing = true;
            return 0;
        }
        TW_WARNING("worker_debug", "FSOpenDir(%s)\n", path.c_str());
        if (report) report->unlisted.push_back(path);
    }
    return 0;
}

}  // namespace walk_detail

// Walks everything below `path`: 0 when done, -1 when `abort_flag` (may be
// null) was set. `report` (may be null) receives what could not be listed.
template <class Handler>
int Walk(const ustring& path, Handler handler, int flag, int* abort_flag, WalkReport* report = nullptr) {
    return walk_detail::WalkDirectory(path, handler, flag, abort_flag, report, true);
}
